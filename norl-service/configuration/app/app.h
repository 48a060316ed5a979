#pragma once
// The one start-up object. Its fields are written only during the
// initialisation phase (StageConfigure) and only read afterwards.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Dao/changeFeed.h"
#include "Dao/entrydao.h"
#include "Middlewares/apHub.h"
#include "Middlewares/metrics.h"
#include "Routes/healthRoute.h"
#include "configuration/configuration.h"
#include "httpserver/http.h"
#include "router/router.h"

namespace app {

// Ends start-up: the text goes to standard error, the process exits with 2.
[[noreturn]] void FailStartup(const std::string& text);

class Application {
 public:
  // The I/O loops, one per usable CPU, each run by one thread of its own:
  // connections are spread over them. The first, Io, also runs the
  // listener, the hub's tasks and the shutdown. Made by ConfigureRoutes (it
  // does not start them), run by Serve. Declared first so that they outlive
  // everything whose tasks run on them.
  std::vector<std::shared_ptr<boost::asio::io_context>> Loops;
  std::shared_ptr<boost::asio::io_context> Io;

  std::shared_ptr<router::Router> Router;  // the HTTP handler of the whole service
  Dao::Database Database;                  // the shared database handle
  std::string Addr;                        // ":" + ServicePort
  std::string Version;                     // the build's version text
  std::shared_ptr<Middlewares::Hub> Hub;   // the delivery hub, closed at shutdown
  std::shared_ptr<Routes::HealthRoute> Health;
  std::shared_ptr<Middlewares::HttpMetrics> Http;  // counts every request the server answers
  std::int32_t ShutdownTimeout = 10;       // seconds of drain at shutdown
  // With ChangeFeed "capped": the feed the handlers append to, and its
  // follower, which queues the other instances' changes in Hub.
  Dao::ChangeFeed Feed;
  std::unique_ptr<Dao::FeedFollower> Follower;

  // The whole initialisation phase after the command line.
  configuration::ApplicationConfiguration StageConfigure(const std::string& configPath,
                                                         const std::string& version);
  void configureLogging(const configuration::ApplicationConfiguration& appConfig,
                        const configuration::LoggerConfiguration& logConfig);
  // Connects (starting the store's lane threads, see Dao::Lane) and pings
  // the server; a failure ends start-up.
  void connectToDb(const configuration::ApplicationConfiguration& appConfig);
  void initAddress(const configuration::ApplicationConfiguration& appConfig);
  void initVersion(const std::string& version);
  // Creates the I/O context (Io, sized for one thread per core; Serve runs
  // it), builds the route table on it and starts the hub's tasks on it
  // (they run once Serve runs the context). Starts no thread itself.
  void ConfigureRoutes(const configuration::ApplicationConfiguration& appConfig);
  // Sets Feed from ChangeFeed and ChangeFeedSize ("off" and unknown texts:
  // off, the latter with a warning).
  void configureFeed(const configuration::ApplicationConfiguration& appConfig);
  // Starts following the feed into Hub, when it is on.
  void startFollower();

  // The serving phase: banner, then serve HTTP on Addr until that fails
  // (status 1) or a SIGTERM or SIGINT has been handled (status 0): the
  // server drains (new requests are refused with 503) for at most
  // ShutdownTimeout seconds while the requests in progress finish, then
  // every access point is sent a close frame with 1001 and the closing
  // handshakes get a few seconds; the logs are flushed. A second signal
  // ends the process at once. Returns the process's exit status.
  int Serve();

 private:
  // Waits for the first signal, then drains and ends serving (status 0).
  boost::asio::awaitable<void> shutdownOnSignal(boost::asio::signal_set& signals, httpserver::Server& server,
                                                std::atomic<int>& status);
};

}  // namespace app
