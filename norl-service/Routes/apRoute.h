#pragma once
#include <cstdint>
#include <memory>

#include "Middlewares/apHub.h"
#include "router/router.h"

namespace Routes {

// Starts the hub's two tasks and holds the access points' WebSocket endpoint.
class ApRoute {
 public:
  explicit ApRoute(std::shared_ptr<Middlewares::Hub> hub) : hub(std::move(hub)) {}

  // Starts the hub loop, then the queue daemon with the pause (milliseconds)
  // and the age limit (seconds), then registers "/MacLists" for every method.
  void SettingRouter(router::Router& router, std::int32_t pause, std::int32_t foulTime);

 private:
  std::shared_ptr<Middlewares::Hub> hub;
};

}  // namespace Routes
