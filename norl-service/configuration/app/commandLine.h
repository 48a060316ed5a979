#pragma once
// The service's command line: one option, config.
#include <string>
#include <vector>

namespace app {

inline constexpr const char* kDefaultConfigPath = "/etc/korvu-norl-service/config.hocon";

struct CommandLine {
  bool ok = true;           // false: print usage (already in `message`) and exit 2
  std::string config = kDefaultConfigPath;
  std::string message;      // what goes to standard error when !ok
};

// Parses the arguments after the program name. The option is written with
// one or two dashes, its value next or after "="; parsing stops at the first
// argument that is not an option, and "--" ends the options.
CommandLine ParseCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace app
