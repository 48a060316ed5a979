/*
 * Registers GET /metrics. Each request sets the exposition content type and writes text built from
 * the HTTP request counts and the shared hub.
 */
#include "Routes/metricsRoute.h"

namespace Routes {

void MetricsRoute::SettingRouter(router::Router& router) {
  router
      .HandleFunc("/metrics",
                  [self = shared_from_this()](httpserver::ResponseWriter& w, httpserver::Request& r) {
                    return self->metrics(w, r);
                  })
      .Methods("GET");
}

boost::asio::awaitable<void> MetricsRoute::metrics(httpserver::ResponseWriter& w, httpserver::Request&) {
  w.Header().set(httpserver::http::field::content_type, ::metrics::kContentType);
  co_await w.Write(200, Middlewares::Exposition(http_.get(), hub_.get()));
}

}  // namespace Routes
