#pragma once
// The delivery hub: registry of connected access points, the retransmission
// queue, the hub loop and the queue daemon; and the access points' WebSocket
// connections (Client, ServeWs).
//
// Threads: Run and RunQueueDaemon are coroutines started once on the hub's
// executor (the service's I/O context). Mutex guards Queue and Clients and is
// held only for short work that never waits; it is never held across a
// hand-over, and the only lock taken under it is a send queue's own. Only
// the hub loop changes Clients and closes send queues.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Dao/mac.h"
#include "Middlewares/sendQueue.h"
#include "Models/queueMessage.h"
#include "httpserver/http.h"

namespace Middlewares {

class Hub;

// One connected access point and its send queue. The WebSocket connection
// itself lives in a subclass made by ServeWs; the hub sees only this part.
class Client {
 public:
  // executor: where the client's own tasks run (for a WebSocket connection,
  // the connection's strand). remoteAddress: "address:port" of the direct
  // TCP peer.
  Client(std::shared_ptr<Hub> hub, boost::asio::any_io_executor executor, std::string remoteAddress);
  virtual ~Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // "address:port" of the direct TCP peer, IPv6 inside square brackets; fixed
  // when the connection was accepted.
  const std::string& RemoteAddress() const { return remoteAddress_; }

  const std::shared_ptr<Hub> hub;
  const boost::asio::any_io_executor executor;
  SendQueue Send;  // capacity 256; closed by the hub loop only

 private:
  const std::string remoteAddress_;
};

class Hub {
 public:
  template <typename T>
  using HandOver = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

  Hub(boost::asio::any_io_executor executor, Dao::Database database);

  // Registry of connected access points (client -> true).
  std::unordered_map<std::shared_ptr<Client>, bool> Clients;  // GUARDED_BY(Mutex)
  // Retransmission queue, oldest first.
  std::deque<Models::QueueMessage> Queue;  // GUARDED_BY(Mutex)
  std::mutex Mutex;
  // Hand-over points of capacity 0; the hub loop is their only receiver.
  HandOver<SharedMessage> Broadcast;  // from the queue daemon
  HandOver<std::shared_ptr<Client>> Register;  // from a newly upgraded connection
  Dao::MacDao Dao;

  // The hub loop and the queue daemon; both run until the process ends.
  boost::asio::awaitable<void> Run();
  boost::asio::awaitable<void> RunQueueDaemon(std::int32_t timeIntMilliseconds, std::int32_t foulTime);

  // Removes the oldest queued change of that name.
  void DeleteFromQueue(const std::string& name);

  // Hands a client over to the hub loop for removal; returns once the loop
  // has taken it. Called by the client's reader on its way out.
  boost::asio::awaitable<void> Unregister(std::shared_ptr<Client> client);

  const boost::asio::any_io_executor& Executor() const { return executor_; }

 private:
  // Position of the oldest queued change of that name, or -1.
  // REQUIRES: Mutex held.
  long getIndex(const std::string& name) const;

  void addClient(std::shared_ptr<Client> client);
  void removeClient(const std::shared_ptr<Client>& client);
  void broadcast(const SharedMessage& message);

  boost::asio::any_io_executor executor_;
  HandOver<std::shared_ptr<Client>> unregister;
};

std::shared_ptr<Hub> NewHub(boost::asio::any_io_executor executor, Dao::Database database);

// Timing of a WebSocket connection. The service always uses the defaults;
// tests may shorten them.
struct ConnectionSettings {
  std::chrono::steady_clock::duration writeWait = std::chrono::seconds(60);
  std::chrono::steady_clock::duration pongWait = std::chrono::seconds(60);
  std::chrono::steady_clock::duration pingPeriod = std::chrono::seconds(54);
};

// The handler of "/MacLists": upgrades the request to a WebSocket connection
// (or refuses it), registers the client, starts its reader and writer and
// queues every stored list for it. Runs in the request's coroutine.
boost::asio::awaitable<void> ServeWs(std::shared_ptr<Hub> hub, httpserver::ResponseWriter& w,
                                     httpserver::Request& r, ConnectionSettings settings = {});

}  // namespace Middlewares
