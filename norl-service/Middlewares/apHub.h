#pragma once
// The delivery hub: registry of connected access points, the retransmission
// queue, the hub loop, the queue daemon and the reads of the stored lists for
// newly connected access points; and the access points' WebSocket
// connections (Client, ServeWs).
//
// Threads: Run and RunQueueDaemon are coroutines started once on the hub's
// executor (the service's first I/O loop); every other member may be called
// from any thread. The hub's lock guards the queue and is held only for
// short work that never waits; it is never held across a hand-over. The
// registry is partitioned by I/O loop: the clients of a loop run by one
// thread (their executor is the loop's plain executor) form one partition,
// every other client (on strands) another. Each partition has a lock of its
// own; a broadcast is fanned out to a partition on the partition's own loop,
// one task and one lock per message and loop, so that a connection's frame
// can be written right there without a hand-over. Lock order: the hub's,
// then a partition's, then a send queue's. Only the hub loop adds and
// removes clients, except that a fan-out drops a client whose send queue is
// full; send queues are closed only by the two. No code outside the hub
// takes these locks.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Dao/mac.h"
#include "Middlewares/sendQueue.h"
#include "httpserver/http.h"

namespace Middlewares {

class Hub;
struct Partition;

// One connected access point and its send queue. The WebSocket connection
// itself lives in a subclass made by ServeWs; the hub sees only this part.
class Client {
 public:
  // executor: where the client's own tasks run (for a WebSocket connection,
  // the connection's strand). remoteAddress: "address:port" of the direct
  // TCP peer.
  Client(std::shared_ptr<Hub> hub, boost::asio::any_io_executor executor, std::string remoteAddress);
  virtual ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // "address:port" of the direct TCP peer, IPv6 inside square brackets; fixed
  // when the connection was accepted.
  const std::string& RemoteAddress() const { return remoteAddress_; }

  const std::shared_ptr<Hub> hub;
  const boost::asio::any_io_executor executor;
  SendQueue Send;  // capacity 256; closed by the hub only

  // A broadcast for this client, called by the hub's fan-out; onOwnLoop:
  // the call runs on the client's own loop (its executor is that loop's
  // plain executor, run by this thread). The default offers it to the send
  // queue; a connection on its own loop may write it at once instead when
  // nothing else is under way. False when the send queue is full or closed:
  // the hub drops the client.
  virtual bool Deliver(const SharedMessage& message, bool onOwnLoop) {
    (void)onOwnLoop;
    return Send.Offer(message);
  }

  // Brings into the cache ahead of Deliver what it reads: the object's
  // first line (its table pointer), the send queue's idle flag, and the
  // first lines behind the Client part, where a subclass keeps its own.
  void Prefetch() const {
    const char* self = reinterpret_cast<const char*>(this);
    __builtin_prefetch(self);
    __builtin_prefetch(Send.IdleFlag());
    __builtin_prefetch(self + sizeof(Client));
    __builtin_prefetch(self + sizeof(Client) + 64);
  }

  // The status code of the close frame the connection sends once its send
  // queue is closed; 0: an empty close frame. Set before the queue is closed.
  std::uint16_t CloseCode() const { return closeCode_.load(); }
  // Whether the hub closed the send queue because it was full when a change
  // was offered. Set before the queue is closed.
  bool DroppedForFullQueue() const { return droppedForFullQueue_.load(std::memory_order_relaxed); }

 private:
  friend class Hub;
  friend struct Partition;
  std::atomic<std::uint16_t> closeCode_{0};
  std::atomic<bool> droppedForFullQueue_{false};
  const std::string remoteAddress_;
  // Pause before the next attempt to read the stored lists for this client
  // after a failed one. Used on the hub's dump strand only.
  std::chrono::steady_clock::duration dumpRetry_{};
  // The registry partition it is in, set by the hub loop before it is added,
  // and its place in the partition's list (npos when not in it), guarded by
  // the partition's lock.
  std::atomic<Partition*> partition_{nullptr};
  std::size_t slot_ = static_cast<std::size_t>(-1);
};

// The clients of one I/O loop (or of every strand); see the hub's comment.
struct Partition {
  // The loop's executor; empty for the partition of clients on strands,
  // which the hub loop fans out to itself.
  boost::asio::any_io_executor loop;
  std::mutex mutex;
  // In no particular order; a client knows its place (Client::slot_).
  std::vector<std::shared_ptr<Client>> clients;  // GUARDED_BY(mutex)

  void Add(std::shared_ptr<Client> client);  // REQUIRES: mutex held
  // False when the client is not in the list. REQUIRES: mutex held.
  bool Remove(Client& client);
};

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  using Clock = std::chrono::steady_clock;
  template <typename T>
  using HandOver = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

  // Pauses between attempts to read the stored lists for a client while the
  // store fails: the first, then doubling up to the last.
  static constexpr Clock::duration FirstDumpRetry = std::chrono::seconds(1);
  static constexpr Clock::duration LastDumpRetry = std::chrono::seconds(60);

  Hub(boost::asio::any_io_executor executor, Dao::Database database);

  // Hand-over points of capacity 0; the hub loop is their only receiver.
  HandOver<SharedMessage> Broadcast;  // from the queue daemon
  HandOver<std::shared_ptr<Client>> Register;  // from a newly upgraded connection
  Dao::MacDao Dao;

  // The hub loop and the queue daemon; both run until the process ends.
  boost::asio::awaitable<void> Run();
  boost::asio::awaitable<void> RunQueueDaemon(std::int32_t timeIntMilliseconds, std::int32_t foulTime);

  // Appends a change to the retransmission queue, encoded once here, stamped
  // with the monotonic clock. Never fails; logs nothing.
  void Append(Models::MacList list);
  // The same with a given time stamp, which must not be earlier than the
  // newest entry's (tests use it to queue entries that are already old).
  void Append(Models::MacList list, Clock::time_point createdAt);

  // An acknowledgement: removes the oldest queued change of that name among
  // those already broadcast by a sweep. A change that no sweep has sent yet
  // is never removed by an acknowledgement, so a surplus acknowledgement of
  // an older version cannot take a newer one before anybody received it.
  void DeleteFromQueue(const std::string& name);

  // Hands a client over to the hub loop for removal; returns once the loop
  // has taken it. Called by the client's reader on its way out.
  boost::asio::awaitable<void> Unregister(std::shared_ptr<Client> client);

  // Reads every stored list for a registered client and queues them for it.
  // Broadcasts offered to the client while its read runs are held back and
  // follow the stored lists, so the last thing it gets for a name is never
  // older than the store (what was offered before the read began is in the
  // read's result anyway). Clients that ask while a read is waiting or
  // running share the next read. A failed read is logged, the held
  // broadcasts go out, and the read is tried again for each of its clients
  // after a pause (FirstDumpRetry doubling to LastDumpRetry) until it
  // succeeds or the client has gone. Returns at once.
  void RequestStoredLists(std::shared_ptr<Client> client);

  // Remote addresses of the registered clients, in no particular order.
  std::vector<std::string> ConnectedAddresses() const;
  bool IsRegistered(const std::shared_ptr<Client>& client) const;
  std::size_t ClientCount() const;
  // A few numbers for a scrape, read under one short hold of the lock.
  struct Snapshot {
    std::size_t clients = 0;  // registered clients
    std::size_t queued = 0;   // changes in the retransmission queue
    std::optional<Clock::time_point> oldest;  // the oldest queued change's time stamp
  };
  Snapshot Numbers() const;
  // The queued changes, oldest first, and their names.
  std::vector<Models::MacList> QueuedLists() const;
  std::vector<std::string> QueuedNames() const;
  // Drops every queued change.
  void ClearQueue();
  // Reads of the stored lists started so far (one serves many clients).
  std::uint64_t StoredListReads() const { return storedListReads_.load(std::memory_order_relaxed); }

  // Closes every registered client's send queue and empties the registry.
  void CloseAll();
  // The same, each connection then sending a close frame with that status
  // code (1001 when the service goes away).
  void CloseAll(std::uint16_t closeCode);
  // Client objects alive, registered or not: a connection's lives until both
  // its coroutines have ended and its socket is closed.
  std::size_t LiveClients() const { return liveClients_.load(); }

  const boost::asio::any_io_executor& Executor() const { return executor_; }

 private:
  friend class Client;
  struct QueueMessage {
    SharedMessage message;  // the change, encoded once
    Clock::time_point CreatedAt;
    bool sent = false;  // broadcast by at least one sweep
  };
  using Entries = std::list<QueueMessage>;

  // Removes that entry from the queue and its indexes. REQUIRES: mutex_ held.
  void erase(Entries::iterator it);
  // Removes the queued entry of that message; false when it is gone already.
  bool removeEntry(const OutgoingMessage* message);

  void addClient(std::shared_ptr<Client> client);
  void removeClient(const std::shared_ptr<Client>& client);
  void broadcast(const SharedMessage& message);
  // Offers the message to every client of the partition; runs on its loop.
  static void fanOut(Partition& partition, const SharedMessage& message);
  // The partitions as they are now (the list only grows).
  std::vector<Partition*> partitions() const;

  // The shared reads of the stored lists; run on dumpStrand_.
  boost::asio::awaitable<void> readStoredLists();
  // Asks again for the client's stored lists after its next pause.
  void retryLater(std::shared_ptr<Client> client);

  boost::asio::any_io_executor executor_;
  HandOver<std::shared_ptr<Client>> unregister;

  mutable std::mutex mutex_;
  // Registry of connected access points, by loop; partitions are never removed.
  std::vector<std::unique_ptr<Partition>> partitions_;  // GUARDED_BY(mutex_)
  // Retransmission queue, oldest first, with two indexes: by message (the
  // sweep's and the hub loop's handle on an entry) and by name (oldest first).
  Entries queue_;                                                          // GUARDED_BY(mutex_)
  std::unordered_map<const OutgoingMessage*, Entries::iterator> byMessage_;  // GUARDED_BY(mutex_)
  std::unordered_map<std::string, std::list<Entries::iterator>> byName_;     // GUARDED_BY(mutex_)
  // Queued entries that a sweep has sent; changed under mutex_, read without it.
  std::atomic<std::size_t> sentQueued_{0};

  boost::asio::strand<boost::asio::any_io_executor> dumpStrand_;
  std::vector<std::weak_ptr<Client>> dumpWaiting_;  // on dumpStrand_ only
  bool dumpRunning_ = false;                        // on dumpStrand_ only
  std::atomic<std::uint64_t> storedListReads_{0};
  std::atomic<std::size_t> liveClients_{0};
  // Acknowledgements handled so far, matched or not; the queue daemon
  // watches it to let those already received in before a sweep.
  std::atomic<std::uint64_t> acksHandled_{0};
  // How long a sweep waits at most for acknowledgements still coming in.
  static constexpr Clock::duration ackCatchUp = std::chrono::milliseconds(100);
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
