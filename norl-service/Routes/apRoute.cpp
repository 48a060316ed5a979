#include "Routes/apRoute.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace Routes {

void ApRoute::SettingRouter(router::Router& router, std::int32_t pause, std::int32_t foulTime) {
  namespace asio = boost::asio;
  asio::co_spawn(hub->Executor(), hub->Run(), asio::detached);
  asio::co_spawn(hub->Executor(), hub->RunQueueDaemon(pause, foulTime), asio::detached);
  // Not a coroutine itself: ServeWs keeps its own copy of the hub, so the
  // request does not depend on this handler object's lifetime.
  router.HandleFunc("/MacLists", [hub = hub](httpserver::ResponseWriter& w, httpserver::Request& r) {
    return Middlewares::ServeWs(hub, w, r);
  });
}

}  // namespace Routes
