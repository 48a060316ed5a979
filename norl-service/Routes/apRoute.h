#pragma once
// The route of the access points' WebSocket endpoint.
#include <cstdint>
#include <memory>

#include "Middlewares/apHub.h"
#include "router/router.h"

namespace Routes {

// The access points' WebSocket endpoint, and the start of the hub's work.
// Used once, by start-up, on the start-up thread.
class ApRoute {
 public:
  explicit ApRoute(std::shared_ptr<Middlewares::Hub> hub) : hub(std::move(hub)) {}

  // Starts work: spawns the hub loop and the queue daemon (with the pause in
  // milliseconds and the age limit in seconds) as coroutines on the hub's
  // executor, where they run once that executor's I/O context is run by
  // its threads (Application::Serve), until the hub is closed. No thread
  // is started here. Then registers "/MacLists" for every method.
  void SettingRouter(router::Router& router, std::int32_t pause, std::int32_t foulTime);

 private:
  std::shared_ptr<Middlewares::Hub> hub;
};

}  // namespace Routes
