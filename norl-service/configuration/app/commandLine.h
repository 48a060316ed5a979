#pragma once
// The service's command line: the options config and version.
#include <string>
#include <vector>

namespace app {

inline constexpr const char* kDefaultConfigPath = "/etc/korvu-norl-service/config.hocon";

struct CommandLine {
  bool ok = true;           // false: print usage (already in `message`) and exit 2
  std::string config = kDefaultConfigPath;
  bool version = false;     // print the version to standard output and exit 0
  std::string message;      // what goes to standard error when !ok
};

// Parses the arguments after the program name. An option is written with
// one or two dashes, config's value next or after "="; version takes no
// value next, but may be given one after "=" (1, t, true, 0, f, false, any
// letter case of true and false as in "True"). Parsing stops at the first
// argument that is not an option, and "--" ends the options.
CommandLine ParseCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace app
