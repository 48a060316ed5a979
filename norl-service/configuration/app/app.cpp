/*
 * Boots and runs the service. StageConfigure runs a fixed order: settings, logging, address,
 * version, database, feed, routes, follower. Later steps use members set by earlier ones: Database
 * before Feed, and Feed and Hub before the follower. Serve listens and runs one io_context per
 * usable core, the first also carrying the signal handler and the serve loop. It returns 0 only
 * after a signal-driven drain, and 1 on a listen or serve failure. Startup failures exit with
 * status 2.
 */
#include "configuration/app/app.h"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "Routes/entrypoint.h"
#include "httpserver/http.h"
#include "logcore/logger.h"
#include "logging/logging.h"

namespace app {

// Never returns, so callers go on as if the failing step had succeeded only in code that can no
// longer run.
void FailStartup(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::exit(2);
}

configuration::ApplicationConfiguration Application::StageConfigure(const std::string& configPath,
                                                                    const std::string& version) {
  // Twins from the environment, the settings file, main records, merged.
  auto [settings, err] = configuration::LoadSettings(configPath);
  if (err) FailStartup(err.Text());
  configuration::ApplicationConfiguration appConfig = settings.App;
  const configuration::LoggerConfiguration& logConfig = settings.Log;

  configureLogging(appConfig, logConfig);
  logcore::Info().Msg("Open files limit: ", httpserver::RaiseOpenFileLimit());

  // The record's text form masks a password in MongoConnectionString.
  logcore::Debug().Msg("Application configuration: ", appConfig);

  initAddress(appConfig);
  initVersion(version);
  connectToDb(appConfig);
  configureFeed(appConfig);
  ConfigureRoutes(appConfig);
  startFollower();
  return appConfig;
}

void Application::configureLogging(const configuration::ApplicationConfiguration& appConfig,
                                   const configuration::LoggerConfiguration& logConfig) {
  std::vector<std::int64_t> hooks;
  // Hooks by environment: "production" with GELF gets GELF and file; "k8s" gets stdout only; any
  // other value gets file only.
  if (appConfig.Environment == "production") {
    if (appConfig.GelfEnabled) {
      hooks = {logging::GelfHook, logging::FileHook};
    } else {
      hooks = {logging::FileHook};
    }
  } else if (appConfig.Environment == "k8s") {
    hooks = {logging::StdoutHook};
  } else {
    hooks = {logging::FileHook};
  }

  logging::Configuration config;
  config.LogLevel = logConfig.LogLevel;
  config.FileLog = logConfig.FileLog;
  config.MaxSize = logConfig.MaxSize;
  config.MaxAge = logConfig.MaxAge;
  config.MaxBackups = logConfig.MaxBackups;
  config.Compress = logConfig.Compress;
  config.GelfHostWithPort = logConfig.GelfHostWithPort;
  config.Facility = "korvu-norl-service";
  logging::ConfigureLogging(hooks, config);
}

void Application::connectToDb(const configuration::ApplicationConfiguration& appConfig) {
  Dao::SettingsDao settings{appConfig.MongoConnectionString, appConfig.DatabaseName};
  auto [database, err] = settings.Connect();  // logs a refused connection string itself
  if (err) FailStartup(err.Text());
  Database = std::move(database);
  // The first round trip; waits at most the client's server-selection time-out.
  if (auto pingErr = Database.Ping()) {
    logcore::Error().With("err", pingErr).Msg("Can't connect to MongoDB");
    FailStartup(pingErr.Text());
  }
}

void Application::configureFeed(const configuration::ApplicationConfiguration& appConfig) {
  // "off" is silent and an unknown value warns; both leave Feed as constructed. Only "capped"
  // builds a feed, and a size of 0 or below falls back to DefaultChangeFeedSize.
  if (appConfig.ChangeFeed == "off") return;
  if (appConfig.ChangeFeed != "capped") {
    logcore::Warn().With("ChangeFeed", appConfig.ChangeFeed).Msg("Unknown change feed; the feed stays off");
    return;
  }
  std::int64_t size = appConfig.ChangeFeedSize;
  if (size <= 0) {
    logcore::Warn().With("ChangeFeedSize", size).Msg("Change feed size is not positive; the default applies");
    size = Dao::DefaultChangeFeedSize;
  }
  Feed = Dao::ChangeFeed(Database, size);
}

void Application::startFollower() {
  if (!Feed.On()) return;
  // The callback owns a copy of the hub pointer, so the hub lives as long as the follower can call
  // it.
  auto hub = Hub;
  // A change from another instance is queued exactly as one made here.
  Follower = std::make_unique<Dao::FeedFollower>(Feed, [hub](Models::MacList list) { hub->Append(std::move(list)); });
  Follower->Start();
}

void Application::initAddress(const configuration::ApplicationConfiguration& appConfig) {
  // A ServicePort of 8080 gives ":8080".
  Addr = ":" + std::to_string(appConfig.ServicePort);
}

void Application::initVersion(const std::string& version) { Version = version; }

void Application::ConfigureRoutes(const configuration::ApplicationConfiguration& appConfig) {
  const unsigned loops = httpserver::UsableCores();
  // Each loop gets concurrency hint 1. The first one, Io, carries the hub and the route objects'
  // executors.
  for (unsigned i = 0; i < loops; ++i) Loops.push_back(std::make_shared<boost::asio::io_context>(1));
  Io = Loops.front();
  Routes::EntryPointRoute entryPoint;
  Router = entryPoint.SettingRouterAll(Io->get_executor(), Database, appConfig.SleepDaemonQueueTime,
                                       appConfig.FoulTime, Version, Feed);
  Hub = entryPoint.Hub;
  Health = entryPoint.Health;
  Http = entryPoint.Http;
  // A negative ShutdownTimeout is clamped to 0, which makes the request drain return at once.
  ShutdownTimeout = std::max<std::int32_t>(0, appConfig.ShutdownTimeout);
}

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Access points get this long for their side of the closing handshake.
constexpr auto kCloseHandshakeWait = std::chrono::seconds(3);
constexpr auto kPollPeriod = std::chrono::milliseconds(10);

// Waits, polling, until done() or the deadline.
template <typename Done>
asio::awaitable<void> waitUntil(Clock::time_point deadline, Done done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // done is checked before the deadline, and then every 10 ms. With a deadline already reached,
  // done runs once and the wait returns without sleeping.
  while (!done() && Clock::now() < deadline) {
    timer.expires_after(kPollPeriod);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

asio::awaitable<void> Application::shutdownOnSignal(asio::signal_set& signals, httpserver::Server& server,
                                                    std::atomic<int>& status) {
  auto [ec, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  // An error means the wait was cancelled rather than signalled; status stays 1.
  if (ec) co_return;
  // A second signal does not wait for the drain.
  signals.async_wait([](boost::system::error_code secondError, int second) {
    // Exits at once with 128 plus the signal number, so a second SIGINT (2) gives 130. _Exit skips
    // destructors and flushing.
    if (!secondError) std::_Exit(128 + second);
  });
  logcore::Info().Msg("Signal ", signal, " received; shutting down within ", ShutdownTimeout, " s");
  // Readiness turns to 503 before the server stops accepting, so load balancers stop routing here.
  if (Health) Health->StartShutdown();
  server.Shutdown();
  co_await waitUntil(Clock::now() + std::chrono::seconds(ShutdownTimeout),
                     [&server] { return server.ActiveRequests() == 0; });
  if (const auto left = server.ActiveRequests(); left > 0)
    logcore::Error().Msg("Shutdown: ", left, " requests still in progress after the drain time");
  if (Hub) {
    // Closing again on every poll reaches a connection whose registration
    // was still on its way to the hub loop.
    auto hub = Hub;
    co_await waitUntil(Clock::now() + kCloseHandshakeWait, [hub] {
      // CloseAll is repeated on each 10 ms poll until no clients remain or the wait ends.
      hub->CloseAll(1001);
      return hub->LiveClients() == 0;
    });
  }
  // The only place status becomes 0. Stopping every loop ends Io->run and the worker threads.
  status = 0;
  for (auto& loop : Loops) loop->stop();
}

int Application::Serve() {
  logcore::Error().Msg("Starting Korvu NORL/VASK Service. Version ", Version);
  auto [endpoint, addrErr] = httpserver::ParseListenAddress(Addr);
  if (addrErr) {
    logcore::Error().Msg("listen tcp: " + addrErr.Text());
    return 1;
  }
  // Caught from before the port is open, so that a stop asked for as soon
  // as the service can be reached is never the default one.
  asio::signal_set signals(*Io, SIGTERM, SIGINT);
  std::vector<asio::io_context*> loops;
  for (auto& loop : Loops) loops.push_back(loop.get());
  // Every routed request passes through the HTTP metrics' instrumentation around the router.
  httpserver::Server server(loops, Http->Instrument(Router));
  // Refused requests are recorded too, with an empty first argument and no final value.
  server.OnRefused([http = Http](httpserver::http::verb method, unsigned status) {
    http->Record({}, method, status, std::nullopt);
  });
  if (auto listenErr = server.Listen(endpoint)) {
    logcore::Error().Msg("listen tcp " + Addr + ": " + listenErr.Text());
    return 1;
  }

  std::atomic<int> status{1};
  asio::co_spawn(*Io, shutdownOnSignal(signals, server, status), asio::detached);
  errors::Error serveErr;
  // Any end of Serve stops all loops. An exception becomes a fixed error text, and status stays 1
  // unless the shutdown already set it.
  asio::co_spawn(*Io, server.Serve(), [this, &serveErr](std::exception_ptr e, errors::Error err) {
    serveErr = e ? errors::Error::New("http: server failed") : err;
    for (auto& loop : Loops) loop->stop();
  });

  // The other loops have no work of their own until connections come.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < Loops.size(); ++i) {
    // The work guards are never reset, so these loops end only through stop().
    keep.push_back(asio::make_work_guard(*Loops[i]));
    threads.emplace_back([loop = Loops[i]] { loop->run(); });
  }
  Io->run();
  for (auto& t : threads) t.join();

  if (status != 0) {
    // Serving ends only with a failure; a supervisor must see it.
    logcore::Error().Msg(serveErr.Text());
  }
  // Logs are flushed before returning, so the last records are written before the exit code is
  // seen.
  logcore::Flush();
  std::fflush(nullptr);
  return status;
}

}  // namespace app
