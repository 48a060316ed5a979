#pragma once
// The MAC list handlers and the connected-devices handler. Read-only after
// construction; any number of requests use one MacRoute at once. Store calls
// run on the store's executor (Dao::RunOnStore), never on an I/O thread.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "Dao/changeFeed.h"
#include "Dao/mac.h"
#include "Middlewares/apHub.h"
#include "Middlewares/metrics.h"
#include "Middlewares/responser.h"
#include "Models/macList.h"
#include "router/router.h"

namespace Routes {

class MacRoute : public std::enable_shared_from_this<MacRoute> {
 public:
  MacRoute(Middlewares::Responser responser, Dao::MacDao dao, std::shared_ptr<Middlewares::Hub> hub,
           Dao::ChangeFeed feed = {})
      : Responser(responser), Dao(std::move(dao)), Feed(std::move(feed)), hub(std::move(hub)) {}

  Middlewares::Responser Responser;
  Dao::MacDao Dao;
  // With the feed on, every change the store accepted is also appended to
  // it, in the same store call, before the answer; off, nothing is.
  Dao::ChangeFeed Feed;

  // Registers the MAC list routes and "/connected/devices", in the service's
  // route order. The router keeps this object alive.
  void SettingRouter(router::Router& router);

  // Each answers its request exactly once. A change is queued only after the
  // store accepted it, and answered after it is queued. A change the store
  // accepted but the feed did not is queued here and answered with the
  // store's failure reply, so that the caller repeats it.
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
  // Runs the store write and, when it succeeded, appends the change to the
  // feed, in one store call: {stored, error of the write or of the feed}.
  template <typename Write>
  boost::asio::awaitable<std::pair<bool, errors::Error>> storeAndAppend(Middlewares::StoreOp op, Write write,
                                                                        Models::MacList change);
  // The lists' names, in order, duplicates kept.
  static std::vector<std::string> transform(const std::vector<Models::MacList>& lists);

 private:
  std::shared_ptr<Middlewares::Hub> hub;
};

// Decodes a request body into a fresh MacList: only the first JSON value is
// read and whatever follows is ignored; an empty body is an error.
errors::Error DecodeMacList(const std::string& body, Models::MacList& out);

}  // namespace Routes
