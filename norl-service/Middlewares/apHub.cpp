#include "Middlewares/apHub.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "Payload/sendApPayload.h"
#include "logcore/logger.h"

namespace Middlewares {

namespace asio = boost::asio;

Client::Client(std::shared_ptr<Hub> hub, asio::any_io_executor executor, std::string remoteAddress)
    : hub(std::move(hub)), executor(std::move(executor)), remoteAddress_(std::move(remoteAddress)) {}

Hub::Hub(asio::any_io_executor executor, Dao::Database database)
    : Broadcast(executor, 0),
      Register(executor, 0),
      Dao(std::move(database)),
      executor_(executor),
      unregister(executor, 0) {}

std::shared_ptr<Hub> NewHub(asio::any_io_executor executor, Dao::Database database) {
  return std::make_shared<Hub>(std::move(executor), std::move(database));
}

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

void Hub::addClient(std::shared_ptr<Client> client) {
  std::lock_guard lock(Mutex);
  Clients.emplace(std::move(client), true);
}

void Hub::removeClient(const std::shared_ptr<Client>& client) {
  std::lock_guard lock(Mutex);
  // A client dropped at a broadcast is gone already; its queue stays closed once.
  if (Clients.erase(client) > 0) client->Send.Close();
}

void Hub::broadcast(const SharedMessage& message) {
  std::lock_guard lock(Mutex);
  for (auto it = Clients.begin(); it != Clients.end();) {
    if (it->first->Send.Offer(message)) {
      ++it;
    } else {
      it->first->Send.Close();
      it = Clients.erase(it);
    }
  }
}

asio::awaitable<void> Hub::Unregister(std::shared_ptr<Client> client) {
  co_await unregister.async_send(boost::system::error_code(), std::move(client),
                                 asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> Hub::RunQueueDaemon(std::int32_t timeIntMilliseconds, std::int32_t foulTime) {
  const auto pause = std::chrono::nanoseconds(static_cast<std::int64_t>(timeIntMilliseconds) * 1'000'000);
  const auto foulAge = std::chrono::nanoseconds(static_cast<std::int64_t>(foulTime) * 1'000'000'000);
  asio::steady_timer timer(executor_);
  for (;;) {
    if (pause > pause.zero()) {
      timer.expires_after(pause);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    } else {
      // No pause, but give the executor's other work a turn.
      co_await asio::post(executor_, asio::use_awaitable);
    }

    std::vector<Models::QueueMessage> entries;
    {
      std::lock_guard lock(Mutex);
      entries.assign(Queue.begin(), Queue.end());
    }
    for (const auto& entry : entries) {
      if (entry.CreatedAt + foulAge < std::chrono::steady_clock::now()) {
        DeleteFromQueue(entry.Data.Name);
        logcore::Debug().Msg("Delete foul element", entry.Data);
        continue;
      }
      // Encoded once here; every client's send queue shares these bytes.
      SharedMessage message = MakeMessage(entry.Data);
      co_await Broadcast.async_send(boost::system::error_code(), message, asio::as_tuple(asio::use_awaitable));
    }
  }
}

long Hub::getIndex(const std::string& name) const {
  for (size_t i = 0; i < Queue.size(); ++i)
    if (Queue[i].Data.Name == name) return static_cast<long>(i);
  return -1;
}

void Hub::DeleteFromQueue(const std::string& name) {
  logcore::Debug().Msg("Delete from queue");
  bool found = false;
  {
    std::lock_guard lock(Mutex);
    const long index = getIndex(name);
    if (index >= 0) {
      Queue.erase(Queue.begin() + index);
      found = true;
    }
  }
  if (!found) logcore::Error().Msg("Can't find such element");
}

}  // namespace Middlewares
