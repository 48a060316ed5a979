#pragma once
// Liveness and readiness for load balancers and supervisors.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "Dao/entrydao.h"
#include "Middlewares/responser.h"
#include "router/router.h"

namespace Routes {

// GET /healthz and GET /readyz. Thread-safe.
class HealthRoute : public std::enable_shared_from_this<HealthRoute> {
 public:
  // How long /readyz waits for the store's answer to a ping.
  static constexpr std::chrono::seconds PingWait{2};

  HealthRoute(Middlewares::Responser responser, boost::asio::any_io_executor executor, Dao::Database database)
      : Responser(responser), executor_(std::move(executor)), database_(std::move(database)) {}

  Middlewares::Responser Responser;

  // Registers GET "/healthz" and GET "/readyz". The router keeps this object alive.
  void SettingRouter(router::Router& router);

  // 200 {"status":"ok"} while the process serves; no store call.
  boost::asio::awaitable<void> healthz(httpserver::ResponseWriter& w, httpserver::Request& r);
  // 200 {"status":"ok"} when a ping of the store succeeds within PingWait;
  // else 503 with the store's error text (or the wait's) as the status
  // reply. One ping runs at a time: callers that come while one runs share
  // its answer. 503 {"status":"Service is shutting down"} once
  // StartShutdown has been called.
  boost::asio::awaitable<void> readyz(httpserver::ResponseWriter& w, httpserver::Request& r);

  // From now on the service is not ready.
  void StartShutdown() { shuttingDown_.store(true); }

 private:
  struct Round;
  boost::asio::awaitable<void> ping(std::shared_ptr<Round> round);

  const boost::asio::any_io_executor executor_;
  const Dao::Database database_;
  std::atomic<bool> shuttingDown_{false};
  std::mutex mutex_;
  std::shared_ptr<Round> running_;  // GUARDED_BY(mutex_); the ping under way, if any
};

}  // namespace Routes
