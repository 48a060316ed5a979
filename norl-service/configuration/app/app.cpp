#include "configuration/app/app.h"

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <thread>

#include "Routes/entrypoint.h"
#include "httpserver/http.h"
#include "logcore/logger.h"
#include "logging/logging.h"

namespace app {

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
  ConfigureRoutes(appConfig);
  return appConfig;
}

void Application::configureLogging(const configuration::ApplicationConfiguration& appConfig,
                                   const configuration::LoggerConfiguration& logConfig) {
  std::vector<std::int64_t> hooks;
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

void Application::initAddress(const configuration::ApplicationConfiguration& appConfig) {
  Addr = ":" + std::to_string(appConfig.ServicePort);
}

void Application::initVersion(const std::string& version) { Version = version; }

void Application::ConfigureRoutes(const configuration::ApplicationConfiguration& appConfig) {
  Io = std::make_shared<boost::asio::io_context>(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  Router = Routes::EntryPointRoute().SettingRouterAll(Io->get_executor(), Database, appConfig.SleepDaemonQueueTime,
                                                      appConfig.FoulTime, Version);
}

int Application::Serve() {
  logcore::Error().Msg("Starting Korvu NORL/VASK Service. Version ", Version);
  auto router = Router;
  auto err = httpserver::ListenAndServe(
      *Io, Addr, [router](httpserver::ResponseWriter& w, httpserver::Request& r) { return router->ServeHTTP(w, r); });
  // Serving ends only with a failure; a supervisor must see it.
  logcore::Error().Msg(err.Text());
  return 1;
}

}  // namespace app
