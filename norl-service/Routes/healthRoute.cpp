/*
 * Serves liveness and readiness. /healthz answers without touching the store. /readyz joins the
 * running Round, or creates one and spawns ping on the route's executor. Every caller adds a
 * one-slot channel to the round's waiting list and races it against a PingWait timer. ping clears
 * running_ before publishing its result, so the next request starts a fresh ping. Locks are taken
 * as mutex_ then round->mutex, never the other way round.
 */
#include "Routes/healthRoute.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "Middlewares/metrics.h"
#include "httpserver/http.h"

namespace Routes {

namespace asio = boost::asio;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

namespace {
const char kShuttingDownText[] = "Service is shutting down";
const char kPingTimedOut[] = "store ping timed out";
}  // namespace

// One ping of the store and the callers waiting for its answer.
struct HealthRoute::Round {
  std::mutex mutex;
  // done and result are written once, by ping; waiting is emptied by ping when it signals.
  bool done = false;                             // GUARDED_BY(mutex)
  errors::Error result;                          // GUARDED_BY(mutex)
  std::vector<std::shared_ptr<Signal>> waiting;  // GUARDED_BY(mutex)
};

void HealthRoute::SettingRouter(router::Router& router) {
  router
      .HandleFunc("/healthz",
                  [self = shared_from_this()](httpserver::ResponseWriter& w, httpserver::Request& r) {
                    return self->healthz(w, r);
                  })
      .Methods("GET");
  router
      .HandleFunc("/readyz",
                  [self = shared_from_this()](httpserver::ResponseWriter& w, httpserver::Request& r) {
                    return self->readyz(w, r);
                  })
      .Methods("GET");
}

asio::awaitable<void> HealthRoute::healthz(httpserver::ResponseWriter& w, httpserver::Request& r) {
  co_await Responser.ResponseWithJSON(w, r, 200, Middlewares::StatusReply("ok"));
}

asio::awaitable<void> HealthRoute::ping(std::shared_ptr<Round> round) {
  auto call = [database = database_] { return database.Ping(); };
  auto run = Middlewares::TimedStoreCall(Middlewares::StoreOp::Ping, database_, std::move(call));
  errors::Error err = co_await std::move(run);
  {
    std::lock_guard lock(mutex_);
    // A request arriving after this point starts a new round rather than joining one whose answer
    // is already settled.
    if (running_ == round) running_.reset();
  }
  std::lock_guard lock(round->mutex);
  round->done = true;
  round->result = err;
  // Each channel holds one message, so try_send never blocks, and clearing waiting means no signal
  // is sent twice.
  for (const auto& signal : round->waiting) signal->try_send(boost::system::error_code());
  round->waiting.clear();
}

asio::awaitable<void> HealthRoute::readyz(httpserver::ResponseWriter& w, httpserver::Request& r) {
  using namespace asio::experimental::awaitable_operators;
  if (shuttingDown_.load()) {
    co_await Responser.ResponseWithError(w, r, 503, Middlewares::StatusReply(kShuttingDownText));
    co_return;
  }
  const auto executor = co_await asio::this_coro::executor;
  // Capacity 1 lets ping's send succeed even after this caller timed out and stopped receiving.
  auto signal = std::make_shared<Signal>(executor, 1);
  std::shared_ptr<Round> round;
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    if (!running_) {
      running_ = std::make_shared<Round>();
      start = true;
    }
    round = running_;
    // The signal is added under both locks while running_ still points at this round. ping cannot
    // have cleared running_ yet, so it will see and signal this entry.
    std::lock_guard roundLock(round->mutex);
    round->waiting.push_back(signal);
  }
  // The ping is detached, so it outlives a caller that gives up; the shared Round stays alive
  // through the pointers held by ping and the callers.
  if (start) asio::co_spawn(executor_, ping(round), asio::detached);

  asio::steady_timer timer(executor, PingWait);
  auto answered = signal->async_receive(asio::as_tuple(asio::use_awaitable));
  auto timedOut = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Whichever completes first ends the wait, and the other operation is cancelled.
  co_await (std::move(answered) || std::move(timedOut));

  errors::Error err;
  {
    std::lock_guard lock(round->mutex);
    // A ping that finished just as the timer fired still counts. One taking 2.5 s leaves done
    // false and yields "store ping timed out".
    err = round->done ? round->result : errors::Error::New(kPingTimedOut);
  }
  // Checked again after the wait, so a shutdown begun during the ping still answers 503.
  if (shuttingDown_.load()) err = errors::Error::New(kShuttingDownText);
  if (err) {
    co_await Responser.ResponseWithError(w, r, 503, Middlewares::StatusReply(err.Text()));
    co_return;
  }
  co_await Responser.ResponseWithJSON(w, r, 200, Middlewares::StatusReply("ok"));
}

}  // namespace Routes
