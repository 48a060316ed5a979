#pragma once
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "Middlewares/responser.h"
#include "router/router.h"

namespace Routes {

// Holds the version endpoint. Read-only after construction.
class SimpleRoute : public std::enable_shared_from_this<SimpleRoute> {
 public:
  SimpleRoute(Middlewares::Responser responser, std::string version)
      : Responser(responser), Version(std::move(version)) {}

  Middlewares::Responser Responser;
  std::string Version;
  // The answer's body, encoded once by SettingRouter.
  std::string VersionBody;

  // Registers GET "/getVersion". The router keeps this object alive.
  // Version must not change afterwards.
  void SettingRouter(router::Router& router);

  // Answers 200 {"version": Version}.
  boost::asio::awaitable<void> getVersion(httpserver::ResponseWriter& w, httpserver::Request& r);
};

}  // namespace Routes
