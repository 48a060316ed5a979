// Entry point of the MAC list delivery service.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "configuration/app/app.h"
#include "configuration/app/commandLine.h"
#include "logcore/logger.h"

#ifndef NORL_VERSION
#define NORL_VERSION "1.28-643"
#endif

namespace {
const std::string version = NORL_VERSION;
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string program = argc > 0 ? argv[0] : "korvu-norl-service";
  app::CommandLine line = app::ParseCommandLine(program, args);
  if (!line.ok) {
    std::fputs(line.message.c_str(), stderr);
    return 2;
  }
  if (line.version) {
    std::printf("%s\n", version.c_str());
    return 0;
  }

  // Built once and never torn down: the hub's tasks and the store's threads
  // use it until the process ends.
  auto* application = new app::Application();
  application->StageConfigure(line.config, version);
  const int status = application->Serve();
  // Ends here, once the logs are out, without tearing down what the hub's
  // tasks and the store's threads may still hold.
  logcore::Flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
