/*
 * Encodes {"version": Version} once, when /getVersion is registered. Every request then writes
 * those same bytes without re-encoding.
 */
#include "Routes/simpleRoute.h"

#include "jsonenc/jsonenc.h"

namespace Routes {

void SimpleRoute::SettingRouter(router::Router& router) {
  VersionBody = jsonenc::Encode(boost::json::object{{"version", Version}});
  router
      .HandleFunc("/getVersion",
                  [self = shared_from_this()](httpserver::ResponseWriter& w, httpserver::Request& r) {
                    return self->getVersion(w, r);
                  })
      .Methods("GET");
}

boost::asio::awaitable<void> SimpleRoute::getVersion(httpserver::ResponseWriter& w, httpserver::Request& r) {
  co_await Responser.ResponseWithEncodedJSON(w, r, 200, VersionBody);
}

}  // namespace Routes
