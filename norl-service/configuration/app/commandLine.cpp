/*
 * Turns the argument list into a CommandLine by one left-to-right scan that knows only config,
 * version, help and h. Any error ends the scan at once and returns ok false, with a message made
 * of the reason followed by the usage text.
 */
#include "configuration/app/commandLine.h"

#include <optional>

namespace app {
namespace {

std::string Usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -config string\n"
         "    \tconfiguration file path (default \"" +
         std::string(kDefaultConfigPath) + "\")\n";
}

CommandLine Fail(const std::string& program, const std::string& why) {
  CommandLine result;
  result.ok = false;
  // An empty reason, as for -help, gives the usage text alone, without a blank line before it.
  result.message = (why.empty() ? "" : why + "\n") + Usage(program);
  return result;
}

// The boolean texts a flag accepts; nullopt for any other.
std::optional<bool> ParseBool(const std::string& text) {
  for (const char* yes : {"1", "t", "T", "true", "TRUE", "True"})
    if (text == yes) return true;
  for (const char* no : {"0", "f", "F", "false", "FALSE", "False"})
    if (text == no) return false;
  return std::nullopt;
}

}  // namespace

CommandLine ParseCommandLine(const std::string& program, const std::vector<std::string>& args) {
  CommandLine result;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" also stops the scan, so {"-", "-bogus"} keeps the defaults.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option: the rest is ignored
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    // Three dashes leave a name that starts with '-', so "---config" fails here.
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(program, "bad flag syntax: " + arg);

    bool has_value = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "help" || name == "h") return Fail(program, "");
    if (name == "version") {
      // A bare -version never takes the next argument as its value, so in "-version x" the x ends
      // the scan.
      std::optional<bool> on = has_value ? ParseBool(value) : std::optional<bool>(true);
      if (!on) return Fail(program, "invalid boolean value \"" + value + "\" for -version: parse error");
      result.version = *on;
      continue;
    }
    if (name != "config") return Fail(program, "flag provided but not defined: -" + name);
    if (!has_value) {
      if (i + 1 >= args.size()) return Fail(program, "flag needs an argument: -" + name);
      // The next argument is taken as it is, even "-x". A later -config overwrites an earlier one.
      value = args[++i];
    }
    result.config = value;
  }
  return result;
}

}  // namespace app
