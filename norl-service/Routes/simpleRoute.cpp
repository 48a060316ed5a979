#include "Routes/simpleRoute.h"

namespace Routes {

void SimpleRoute::SettingRouter(router::Router& router) {
  router
      .HandleFunc("/getVersion",
                  [self = shared_from_this()](httpserver::ResponseWriter& w, httpserver::Request& r) {
                    return self->getVersion(w, r);
                  })
      .Methods("GET");
}

boost::asio::awaitable<void> SimpleRoute::getVersion(httpserver::ResponseWriter& w, httpserver::Request& r) {
  boost::json::object body;
  body["version"] = Version;
  co_await Responser.ResponseWithJSON(w, r, 200, std::move(body));
}

}  // namespace Routes
