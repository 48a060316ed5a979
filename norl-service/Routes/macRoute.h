#pragma once
// The MAC list handlers and the connected-devices handler. Read-only after
// construction; any number of requests use one MacRoute at once. Store calls
// run on the store's executor (Dao::RunOnStore), never on an I/O thread.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "Dao/mac.h"
#include "Middlewares/apHub.h"
#include "Middlewares/responser.h"
#include "Models/macList.h"
#include "router/router.h"

namespace Routes {

class MacRoute : public std::enable_shared_from_this<MacRoute> {
 public:
  MacRoute(Middlewares::Responser responser, Dao::MacDao dao, std::shared_ptr<Middlewares::Hub> hub)
      : Responser(responser), Dao(std::move(dao)), hub(std::move(hub)) {}

  Middlewares::Responser Responser;
  Dao::MacDao Dao;

  // Registers the MAC list routes and "/connected/devices", in the service's
  // route order. The router keeps this object alive.
  void SettingRouter(router::Router& router);

  // Each answers its request exactly once. A change is queued only after the
  // store accepted it, and answered after it is queued.
  boost::asio::awaitable<void> CreateNewMacList(httpserver::ResponseWriter& w, httpserver::Request& r);
  boost::asio::awaitable<void> UpdateMacList(httpserver::ResponseWriter& w, httpserver::Request& r);
  boost::asio::awaitable<void> RemoveMacList(httpserver::ResponseWriter& w, httpserver::Request& r);
  boost::asio::awaitable<void> GetAllMacList(httpserver::ResponseWriter& w, httpserver::Request& r);
  boost::asio::awaitable<void> GetAllNames(httpserver::ResponseWriter& w, httpserver::Request& r);
  boost::asio::awaitable<void> GetMacList(httpserver::ResponseWriter& w, httpserver::Request& r);
  // Remote addresses of the connected access points.
  boost::asio::awaitable<void> getConnectedApps(httpserver::ResponseWriter& w, httpserver::Request& r);

  // Appends the list, stamped with the monotonic clock, to the hub's
  // retransmission queue. Never fails.
  void pushToQueue(const Models::MacList& model);
  // The lists' names, in order, duplicates kept.
  static std::vector<std::string> transform(const std::vector<Models::MacList>& lists);

 private:
  std::shared_ptr<Middlewares::Hub> hub;
};

// Decodes a request body into a fresh MacList: only the first JSON value is
// read and whatever follows is ignored; an empty body is an error.
errors::Error DecodeMacList(const std::string& body, Models::MacList& out);

}  // namespace Routes
