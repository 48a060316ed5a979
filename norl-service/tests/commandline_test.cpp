/*
 * Checks ParseCommandLine against a table of argument lists, comparing ok, config, version and the
 * exact message. It then runs the built service binary to check its exit status and output for
 * help, an unknown option and version.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>

#include "configuration/app/commandLine.h"
#include "testsupport/service.h"

namespace {

// Must match Usage for the program name "prog" character for character, because every failing case
// compares whole messages.
const std::string kUsage =
    "Usage of prog:\n"
    "  -config string\n"
    "    \tconfiguration file path (default \"/etc/korvu-norl-service/config.hocon\")\n";

TEST(CommandLine, Table) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool ok;
    std::string config;
    std::string message;
    // Cases that leave version out expect false, so a stray true from parsing fails them.
    bool version = false;
  } cases[] = {
      {"no arguments: default", {}, true, "/etc/korvu-norl-service/config.hocon", ""},
      {"one dash, value next", {"-config", "/tmp/a.hocon"}, true, "/tmp/a.hocon", ""},
      {"two dashes, value after =", {"--config=/tmp/b.hocon"}, true, "/tmp/b.hocon", ""},
      {"one dash, value after =", {"-config=/tmp/c"}, true, "/tmp/c", ""},
      {"empty value after =", {"-config="}, true, "", ""},
      {"last one wins", {"-config", "a", "--config", "b"}, true, "b", ""},
      {"after the first non-option all is ignored", {"x", "-bogus"}, true,
       "/etc/korvu-norl-service/config.hocon", ""},
      {"after -- all is ignored", {"--", "-config", "x"}, true, "/etc/korvu-norl-service/config.hocon", ""},
      {"lone dash is a non-option", {"-", "-bogus"}, true, "/etc/korvu-norl-service/config.hocon", ""},
      {"value may start with a dash", {"-config", "-x"}, true, "-x", ""},
      {"help", {"-help"}, false, "", kUsage},
      {"h", {"--h"}, false, "", kUsage},
      {"unknown option", {"-port", "1"}, false, "", "flag provided but not defined: -port\n" + kUsage},
      {"missing value", {"-config"}, false, "", "flag needs an argument: -config\n" + kUsage},
      {"three dashes", {"---config", "x"}, false, "", "bad flag syntax: ---config\n" + kUsage},
      {"option after a good one", {"-config", "a", "-x"}, false, "", "flag provided but not defined: -x\n" + kUsage},
      {"version", {"-version"}, true, "/etc/korvu-norl-service/config.hocon", "", true},
      {"version, two dashes", {"--version"}, true, "/etc/korvu-norl-service/config.hocon", "", true},
      {"version with config", {"-config", "a", "--version"}, true, "a", "", true},
      {"version=true", {"-version=true"}, true, "/etc/korvu-norl-service/config.hocon", "", true},
      {"version=false", {"-version=false"}, true, "/etc/korvu-norl-service/config.hocon", "", false},
      {"version takes no value next", {"-version", "x"}, true, "/etc/korvu-norl-service/config.hocon", "", true},
      {"version with a bad value", {"-version=yes"}, false, "", "invalid boolean value \"yes\" for -version: parse error\n" + kUsage},
      {"version then an unknown option", {"-version", "-x"}, false, "", "flag provided but not defined: -x\n" + kUsage},
  };
  for (const auto& c : cases) {
    // Every case uses the program name "prog" so that the messages can be compared with kUsage.
    app::CommandLine got = app::ParseCommandLine("prog", c.args);
    EXPECT_EQ(got.ok, c.ok) << c.name;
    // Config and version are compared only for successful parses; a failure is judged by ok and
    // message alone.
    if (c.ok) {
      EXPECT_EQ(got.config, c.config) << c.name;
      EXPECT_EQ(got.version, c.version) << c.name;
    }
    // A successful parse must leave the message empty.
    EXPECT_EQ(got.message, c.message) << c.name;
  }
}

// The built service: usage on standard error and exit status 2.
TEST(CommandLine, ServiceHelpExitsWithUsage) {
  // -nope is an unknown option, so it gets the same usage text and status 2 as the two help
  // options.
  for (const char* option : {"--help", "-h", "-nope"}) {
    const auto run = testsupport::RunService({NORL_SERVICE_BINARY, {option}, {}});
    EXPECT_EQ(run.status, 2) << option;
    // Looks for parts of the usage rather than the whole text, because the usage starts with the
    // program name as the process received it.
    EXPECT_NE(run.err.find("-config string"), std::string::npos) << option << ": " << run.err;
    EXPECT_NE(run.err.find("configuration file path (default \"/etc/korvu-norl-service/config.hocon\")"),
              std::string::npos)
        << option;
  }
}

// The built service: the version on standard output, nothing on standard
// error, exit status 0, no settings read.
TEST(CommandLine, ServiceVersionPrintsTheVersionAndExitsZero) {
  for (const char* option : {"-version", "--version"}) {
    // The config path does not exist, so status 0 and an empty standard error show that the
    // version is printed before any settings are loaded.
    const auto run = testsupport::RunService({NORL_SERVICE_BINARY, {option, "-config", "/nonexistent/x.hocon"}, {}});
    EXPECT_EQ(run.status, 0) << option;
    EXPECT_EQ(run.out, "1.28-643\n") << option;  // the build's default version text
    EXPECT_EQ(run.err, "") << option;
  }
}

}  // namespace
