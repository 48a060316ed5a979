#pragma once
// The one start-up object. Its fields are written only during the
// initialisation phase (StageConfigure) and only read afterwards.
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "Dao/entrydao.h"
#include "configuration/configuration.h"
#include "router/router.h"

namespace app {

// Ends start-up: the text goes to standard error, the process exits with 2.
[[noreturn]] void FailStartup(const std::string& text);

class Application {
 public:
  // The I/O context that serves HTTP and runs the hub's tasks; made by
  // ConfigureRoutes, run by Serve. Declared first so that it outlives
  // everything whose tasks run on it.
  std::shared_ptr<boost::asio::io_context> Io;

  std::shared_ptr<router::Router> Router;  // the HTTP handler of the whole service
  Dao::Database Database;                  // the shared database handle
  std::string Addr;                        // ":" + ServicePort
  std::string Version;                     // the build's version text

  // The whole initialisation phase after the command line.
  configuration::ApplicationConfiguration StageConfigure(const std::string& configPath,
                                                         const std::string& version);
  void configureLogging(const configuration::ApplicationConfiguration& appConfig,
                        const configuration::LoggerConfiguration& logConfig);
  void connectToDb(const configuration::ApplicationConfiguration& appConfig);
  void initAddress(const configuration::ApplicationConfiguration& appConfig);
  void initVersion(const std::string& version);
  void ConfigureRoutes(const configuration::ApplicationConfiguration& appConfig);

  // The serving phase: banner, then serve HTTP on Addr until that fails.
  // Returns the process's exit status.
  int Serve();
};

}  // namespace app
