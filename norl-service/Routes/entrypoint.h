#pragma once
// Builds, once at start-up, the hub, the handler objects and the router with
// the service's route table.
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "Dao/changeFeed.h"
#include "Dao/entrydao.h"
#include "router/router.h"

namespace Middlewares {
class Hub;
class HttpMetrics;
}

namespace Routes {

class HealthRoute;

class EntryPointRoute {
 public:
  // Set by SettingRouterAll: the hub and the health routes, which the
  // service's shutdown reaches.
  std::shared_ptr<Middlewares::Hub> Hub;
  std::shared_ptr<HealthRoute> Health;
  // Set by SettingRouterAll: counts the requests of the router's routes;
  // the server's handler is its Instrument of the router.
  std::shared_ptr<Middlewares::HttpMetrics> Http;

  // Makes the hub on executor over database, registers every route in order
  // and starts the hub loop and the queue daemon (pause in milliseconds, age
  // limit of queued changes in seconds) before returning the router. The
  // MAC list handlers append their changes to feed (when it is on).
  std::shared_ptr<router::Router> SettingRouterAll(boost::asio::any_io_executor executor, Dao::Database database,
                                                   std::int32_t pause, std::int32_t foulTime,
                                                   const std::string& version, Dao::ChangeFeed feed = {});
};

}  // namespace Routes
