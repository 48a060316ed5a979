#pragma once
// The delivery hub: registry of connected access points, the retransmission
// queue, the hub loop and the queue daemon; and the access points' WebSocket
// connections (Client, ServeWs).
//
// Threads: Run and RunQueueDaemon are coroutines started once on the
// service's I/O context. Mutex guards Queue and Clients and is held only for
// short work that never waits. Only the hub loop changes Clients.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Dao/mac.h"
#include "Models/queueMessage.h"
#include "httpserver/http.h"

namespace Middlewares {

// One connected access point: its WebSocket connection and send queue.
class Client {
 public:
  virtual ~Client() = default;
  // "address:port" of the direct TCP peer, IPv6 inside square brackets; fixed
  // when the connection was accepted.
  virtual const std::string& RemoteAddress() const = 0;
};

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  // Registry of connected access points (client -> true).
  std::unordered_map<std::shared_ptr<Client>, bool> Clients;  // GUARDED_BY(Mutex)
  // Retransmission queue, oldest first.
  std::deque<Models::QueueMessage> Queue;  // GUARDED_BY(Mutex)
  std::mutex Mutex;
  Dao::MacDao Dao;

  // The hub loop and the queue daemon; both run until the process ends.
  boost::asio::awaitable<void> Run();
  boost::asio::awaitable<void> RunQueueDaemon(std::int32_t timeIntMilliseconds, std::int32_t foulTime);

  // Removes the oldest queued change of that name.
  void DeleteFromQueue(const std::string& name);
};

std::shared_ptr<Hub> NewHub(boost::asio::any_io_executor executor, Dao::Database database);

}  // namespace Middlewares
