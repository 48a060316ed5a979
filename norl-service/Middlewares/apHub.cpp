#include "Middlewares/apHub.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>

#include "Middlewares/metrics.h"
#include "logcore/logger.h"

namespace Middlewares {

namespace asio = boost::asio;

Client::Client(std::shared_ptr<Hub> hub, asio::any_io_executor executor, std::string remoteAddress)
    : hub(std::move(hub)), executor(std::move(executor)), remoteAddress_(std::move(remoteAddress)) {
  if (this->hub) this->hub->liveClients_.fetch_add(1);
}

Client::~Client() {
  if (hub) hub->liveClients_.fetch_sub(1);
}

Hub::Hub(asio::any_io_executor executor, Dao::Database database)
    : Broadcast(executor, 0),
      Register(executor, 0),
      Dao(std::move(database)),
      executor_(executor),
      unregister(executor, 0),
      dumpStrand_(asio::make_strand(executor)) {}

std::shared_ptr<Hub> NewHub(asio::any_io_executor executor, Dao::Database database) {
  return std::make_shared<Hub>(std::move(executor), std::move(database));
}

// ---------------------------------------------------------------------------
// The hub loop and the registry.

asio::awaitable<void> Hub::Run() {
  // Keep one receive pending on each hand-over point and wait for the first
  // to complete. The others are cancelled, but a receive that had already
  // taken an item completes normally and its item is handled here as well,
  // so nothing handed over is lost and no point has priority.
  for (;;) {
    auto [order, registerError, registered, unregisterError, unregistered, broadcastError, message] =
        co_await asio::experimental::make_parallel_group(Register.async_receive(asio::deferred),
                                                         unregister.async_receive(asio::deferred),
                                                         Broadcast.async_receive(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    if (!registerError) addClient(std::move(registered));
    if (!unregisterError) removeClient(unregistered);
    if (!broadcastError) broadcast(message);
  }
}

namespace {

// The loop a client's executor belongs to when it is a loop's plain
// executor; null for a strand.
const asio::io_context* loopOf(const asio::any_io_executor& executor) {
  const auto* plain = executor.target<asio::io_context::executor_type>();
  return plain ? &plain->context() : nullptr;
}

}  // namespace

void Hub::addClient(std::shared_ptr<Client> client) {
  Partition* partition = nullptr;
  {
    std::lock_guard lock(mutex_);
    const asio::io_context* loop = loopOf(client->executor);
    for (const auto& p : partitions_) {
      const asio::io_context* own = p->loop ? loopOf(p->loop) : nullptr;
      if (own == loop) partition = p.get();
    }
    if (!partition) {
      partitions_.push_back(std::make_unique<Partition>());
      partition = partitions_.back().get();
      if (loop) partition->loop = client->executor;
    }
  }
  client->partition_.store(partition);
  std::lock_guard lock(partition->mutex);
  partition->Add(std::move(client));
}

void Partition::Add(std::shared_ptr<Client> client) {
  client->slot_ = clients.size();
  clients.push_back(std::move(client));
}

bool Partition::Remove(Client& client) {
  const std::size_t slot = client.slot_;
  if (slot >= clients.size() || clients[slot].get() != &client) return false;
  client.slot_ = static_cast<std::size_t>(-1);
  if (slot + 1 != clients.size()) {
    clients[slot] = std::move(clients.back());
    clients[slot]->slot_ = slot;
  }
  clients.pop_back();
  return true;
}

void Hub::removeClient(const std::shared_ptr<Client>& client) {
  Partition* partition = client->partition_.load();
  if (!partition) return;
  std::lock_guard lock(partition->mutex);
  // A client dropped at a broadcast is gone already; its queue stays closed once.
  if (partition->Remove(*client)) client->Send.Close();
}

std::vector<Partition*> Hub::partitions() const {
  std::lock_guard lock(mutex_);
  std::vector<Partition*> out;
  out.reserve(partitions_.size());
  for (const auto& p : partitions_) out.push_back(p.get());
  return out;
}

void Hub::broadcast(const SharedMessage& message) {
  {
    std::lock_guard lock(mutex_);
    // From now on an acknowledgement may remove this entry.
    if (auto it = byMessage_.find(message.get()); it != byMessage_.end() && !it->second->sent) {
      it->second->sent = true;
      sentQueued_.fetch_add(1, std::memory_order_release);
    }
  }
  for (Partition* partition : partitions()) {
    const auto* plain = partition->loop ? partition->loop.target<asio::io_context::executor_type>() : nullptr;
    if (!plain || plain->running_in_this_thread()) {
      fanOut(*partition, message);
    } else {
      // Partitions live as long as the hub.
      asio::post(partition->loop, [self = shared_from_this(), partition, message] { fanOut(*partition, message); });
    }
  }
}

void Hub::fanOut(Partition& partition, const SharedMessage& message) {
  const auto* plain = partition.loop ? partition.loop.target<asio::io_context::executor_type>() : nullptr;
  const bool onOwnLoop = plain && plain->running_in_this_thread();
  std::lock_guard lock(partition.mutex);
  auto& clients = partition.clients;
  // Each client is a few cache misses; they are fetched a few clients ahead.
  constexpr std::size_t ahead = 4;
  for (std::size_t i = 0; i < std::min(clients.size(), ahead); ++i) clients[i]->Prefetch();
  for (std::size_t i = 0; i < clients.size();) {
    if (i + ahead < clients.size()) clients[i + ahead]->Prefetch();
    Client& client = *clients[i];
    if (client.Deliver(message, onOwnLoop)) {
      ++i;
    } else {
      // The last client moves into this place and is offered the message next.
      const std::shared_ptr<Client> dropped = clients[i];
      dropped->droppedForFullQueue_.store(true, std::memory_order_relaxed);
      dropped->Send.Close();
      partition.Remove(*dropped);
    }
  }
}

asio::awaitable<void> Hub::Unregister(std::shared_ptr<Client> client) {
  co_await unregister.async_send(boost::system::error_code(), std::move(client),
                                 asio::as_tuple(asio::use_awaitable));
}

std::vector<std::string> Hub::ConnectedAddresses() const {
  std::vector<std::string> addresses;
  for (Partition* partition : partitions()) {
    std::lock_guard lock(partition->mutex);
    addresses.reserve(addresses.size() + partition->clients.size());
    for (const auto& client : partition->clients) addresses.push_back(client->RemoteAddress());
  }
  return addresses;
}

bool Hub::IsRegistered(const std::shared_ptr<Client>& client) const {
  Partition* partition = client->partition_.load();
  if (!partition) return false;
  std::lock_guard lock(partition->mutex);
  return client->slot_ < partition->clients.size() && partition->clients[client->slot_] == client;
}

std::size_t Hub::ClientCount() const {
  std::size_t count = 0;
  for (Partition* partition : partitions()) {
    std::lock_guard lock(partition->mutex);
    count += partition->clients.size();
  }
  return count;
}

Hub::Snapshot Hub::Numbers() const {
  Snapshot numbers{ClientCount(), 0, std::nullopt};
  std::lock_guard lock(mutex_);
  numbers.queued = queue_.size();
  if (!queue_.empty()) numbers.oldest = queue_.front().CreatedAt;
  return numbers;
}

void Hub::CloseAll() { CloseAll(0); }

void Hub::CloseAll(std::uint16_t closeCode) {
  for (Partition* partition : partitions()) {
    std::lock_guard lock(partition->mutex);
    for (const auto& client : partition->clients) {
      client->closeCode_.store(closeCode);
      client->Send.Close();
      client->slot_ = static_cast<std::size_t>(-1);
    }
    partition->clients.clear();
  }
}

// ---------------------------------------------------------------------------
// The retransmission queue.

void Hub::Append(Models::MacList list) { Append(std::move(list), Clock::time_point::min()); }

void Hub::Append(Models::MacList list, Clock::time_point createdAt) {
  // Encoded before the lock is taken; the sweeps only copy the pointer.
  SharedMessage message = MakeMessage(std::move(list));
  std::lock_guard lock(mutex_);
  // Read under the lock, so that time stamps never decrease along the queue.
  if (createdAt == Clock::time_point::min()) createdAt = Clock::now();
  auto it = queue_.insert(queue_.end(), QueueMessage{message, createdAt, false});
  byMessage_.emplace(message.get(), it);
  byName_[message->Data.Name].push_back(it);
  Counters().changesQueued.Add();
}

void Hub::erase(Entries::iterator it) {
  const OutgoingMessage* message = it->message.get();
  if (it->sent) sentQueued_.fetch_sub(1, std::memory_order_relaxed);
  byMessage_.erase(message);
  auto named = byName_.find(message->Data.Name);
  if (named != byName_.end()) {
    named->second.remove(it);
    if (named->second.empty()) byName_.erase(named);
  }
  queue_.erase(it);
}

bool Hub::removeEntry(const OutgoingMessage* message) {
  std::lock_guard lock(mutex_);
  auto it = byMessage_.find(message);
  if (it == byMessage_.end()) return false;
  erase(it->second);
  return true;
}

void Hub::DeleteFromQueue(const std::string& name) {
  logcore::Debug().Msg("Delete from queue");
  bool found = false;
  // Only a change that a sweep has sent can be acknowledged. With none
  // queued (the usual case: the first acknowledgement of a fan-out removes
  // the change, and the rest of the fleet acknowledges it too) there is
  // nothing to look up. The count went up before the change was written to
  // any socket, so an acknowledgement of it finds it up.
  if (sentQueued_.load(std::memory_order_acquire) != 0) {
    std::lock_guard lock(mutex_);
    auto named = byName_.find(name);
    // Entries of a name are broadcast oldest first, so the sent ones come
    // first: the oldest entry either was sent or none was.
    if (named != byName_.end() && named->second.front()->sent) {
      erase(named->second.front());
      found = true;
    }
  }
  acksHandled_.fetch_add(1, std::memory_order_relaxed);
  (found ? Counters().acksMatched : Counters().acksNotFound).Add();
  if (!found) logcore::Error().Msg("Can't find such element");
}

std::vector<std::string> Hub::QueuedNames() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  names.reserve(queue_.size());
  for (const auto& entry : queue_) names.push_back(entry.message->Data.Name);
  return names;
}

std::vector<Models::MacList> Hub::QueuedLists() const {
  std::lock_guard lock(mutex_);
  std::vector<Models::MacList> lists;
  lists.reserve(queue_.size());
  for (const auto& entry : queue_) lists.push_back(entry.message->Data);
  return lists;
}

void Hub::ClearQueue() {
  std::lock_guard lock(mutex_);
  byMessage_.clear();
  byName_.clear();
  queue_.clear();
  sentQueued_.store(0, std::memory_order_relaxed);
}

asio::awaitable<void> Hub::RunQueueDaemon(std::int32_t timeIntMilliseconds, std::int32_t foulTime) {
  const auto pause = std::chrono::nanoseconds(static_cast<std::int64_t>(timeIntMilliseconds) * 1'000'000);
  const auto foulAge = std::chrono::nanoseconds(static_cast<std::int64_t>(foulTime) * 1'000'000'000);
  // The timer and the pauses on whatever executor the daemon was started on.
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  struct Copy {
    SharedMessage message;
    Clock::time_point CreatedAt;
  };
  std::vector<Copy> entries;
  for (;;) {
    if (pause > pause.zero()) {
      timer.expires_after(pause);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    } else {
      // No pause, but give the executor's other work a turn.
      co_await asio::post(executor, asio::use_awaitable);
    }

    // Pointers only: the changes were encoded when they were queued. True
    // when a change already sent is among them.
    auto copyQueue = [&] {
      entries.clear();
      std::lock_guard lock(mutex_);
      for (const auto& entry : queue_) entries.push_back(Copy{entry.message, entry.CreatedAt});
      return sentQueued_.load(std::memory_order_relaxed) != 0;
    };
    if (copyQueue()) {
      // A change sent before may have been acknowledged already, by bytes
      // that wait in a socket behind the timer's turn (a loop takes a bounded
      // number of ready sockets per look, and a fan-out of thousands keeps
      // it from looking for a while). Those are read first, as long as
      // acknowledgements keep coming and a sent change is still queued, so
      // that it does not go to every access point again for nothing. Two
      // turns of the loop span at least one look at the sockets.
      const auto giveUp = Clock::now() + ackCatchUp;
      while (Clock::now() < giveUp) {
        const std::uint64_t before = acksHandled_.load(std::memory_order_relaxed);
        co_await asio::post(executor, asio::use_awaitable);
        co_await asio::post(executor, asio::use_awaitable);
        if (acksHandled_.load(std::memory_order_relaxed) == before || !copyQueue()) break;
      }
    }
    for (const auto& entry : entries) {
      if (entry.CreatedAt + foulAge < Clock::now()) {
        logcore::Debug().Msg("Delete from queue");
        // This very entry goes, never a newer one of the same name.
        if (removeEntry(entry.message.get()))
          Counters().changesFoul.Add();
        else
          logcore::Error().Msg("Can't find such element");
        logcore::Debug().Msg("Delete foul element", entry.message->Data);
        continue;
      }
      co_await Broadcast.async_send(boost::system::error_code(), entry.message,
                                    asio::as_tuple(asio::use_awaitable));
    }
    // Let go of the messages between sweeps.
    entries.clear();
  }
}

// ---------------------------------------------------------------------------
// Stored lists for newly connected access points.

void Hub::RequestStoredLists(std::shared_ptr<Client> client) {
  asio::post(dumpStrand_, [self = shared_from_this(), client = std::move(client)]() mutable {
    self->dumpWaiting_.push_back(std::move(client));
    if (self->dumpRunning_) return;
    self->dumpRunning_ = true;
    asio::co_spawn(self->dumpStrand_, self->readStoredLists(), asio::detached);
  });
}

asio::awaitable<void> Hub::readStoredLists() {
  auto self = shared_from_this();
  // Each read serves every client that asked before it started; those that
  // ask while it runs wait for the next one.
  while (!dumpWaiting_.empty()) {
    std::vector<std::shared_ptr<Client>> batch;
    for (auto& waiting : std::exchange(dumpWaiting_, {}))
      if (auto client = waiting.lock(); client && !client->Send.Closed()) batch.push_back(std::move(client));
    if (batch.empty()) continue;
    // From here on a broadcast may be newer than what the read returns.
    for (auto& client : batch) client->Send.Hold();

    storedListReads_.fetch_add(1, std::memory_order_relaxed);
    Dao::MacDao dao = Dao;
    auto call = [dao] { return dao.FindAllMacList(); };
    // On the store's lane for these reads, never ahead of the HTTP API's calls.
    auto [lists, err] = co_await TimedStoreCall(StoreOp::FindAll, dao.Database, std::move(call), Dao::Lane::Dump);
    if (err) {
      logcore::Error().Msg("Error while get lists from maaDao", err);
      for (auto& client : batch) {
        auto release = [self, client]() -> asio::awaitable<void> {
          if (co_await client->Send.Release()) self->retryLater(client);
        };
        asio::co_spawn(client->executor, std::move(release), asio::detached);
      }
      continue;
    }

    // Encoded once for every client of this read.
    auto messages = std::make_shared<std::vector<SharedMessage>>();
    messages->reserve(lists.size());
    for (auto& list : lists) messages->push_back(MakeMessage(std::move(list)));
    for (auto& client : batch) {
      client->dumpRetry_ = {};
      auto deliver = [client, messages]() -> asio::awaitable<void> {
        for (const auto& message : *messages)
          if (!co_await client->Send.Put(message)) co_return;
        // Then what the client was offered while the read ran.
        co_await client->Send.Release();
      };
      asio::co_spawn(client->executor, std::move(deliver), asio::detached);
    }
  }
  dumpRunning_ = false;
}

void Hub::retryLater(std::shared_ptr<Client> client) {
  asio::post(dumpStrand_, [weak = weak_from_this(), client = std::move(client)]() mutable {
    auto& pause = client->dumpRetry_;
    pause = pause == Clock::duration::zero() ? FirstDumpRetry : std::min(pause * 2, LastDumpRetry);
    auto timer = std::make_shared<asio::steady_timer>(client->executor, pause);
    std::weak_ptr<Client> waiting = client;
    timer->async_wait([timer, weak, waiting](boost::system::error_code ec) {
      auto self = weak.lock();
      auto client = waiting.lock();
      if (ec || !self || !client || client->Send.Closed()) return;
      self->RequestStoredLists(std::move(client));
    });
  });
}

}  // namespace Middlewares
