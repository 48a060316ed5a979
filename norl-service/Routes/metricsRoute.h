#pragma once
// GET /metrics: the service's metrics for a Prometheus scrape.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "Middlewares/apHub.h"
#include "Middlewares/metrics.h"
#include "router/router.h"

namespace Routes {

// Read-only once serving starts; any thread.
class MetricsRoute : public std::enable_shared_from_this<MetricsRoute> {
 public:
  explicit MetricsRoute(std::shared_ptr<const Middlewares::Hub> hub) : hub_(std::move(hub)) {}

  // Registers GET "/metrics". The router keeps this object alive.
  void SettingRouter(router::Router& router);
  // The request counts to expose; set at start-up, before serving.
  void SetHttpMetrics(std::shared_ptr<const Middlewares::HttpMetrics> http) { http_ = std::move(http); }

  // 200 with the text exposition format (version 0.0.4).
  boost::asio::awaitable<void> metrics(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  const std::shared_ptr<const Middlewares::Hub> hub_;
  std::shared_ptr<const Middlewares::HttpMetrics> http_;
};

}  // namespace Routes
