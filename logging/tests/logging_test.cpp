/*
 * Tests ConfigureLogging, which parses the level, turns on caller reporting and installs sinks;
 * also checks the extra GELF fields and the defaults the settings library fills into a
 * Configuration. The fixture gives each test its own temporary folder with the log file inside it,
 * and points the logger at a KeptOutput first. A test can then tell whether ConfigureLogging left
 * that output in place (writes land in kept_) or replaced it (kept_ stays empty). The results
 * depend on the order of hook codes: a later stdout or file hook replaces an earlier one, while
 * GELF followed by file feeds both the GELF server and the file.
 */
#include "logging/logging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "configure/configurator.h"
#include "testsupport.h"
#include "testsupport/logcapture.h"

namespace logging {
namespace {

namespace fs = std::filesystem;
using ::testsupport::FdCapture;
using testsupport::GelfServer;
using ::testsupport::KeptOutput;

// The default argument captures the caller's location, so the func and file fields in the output
// name the test body and logging_test.cpp, which the regular expressions below match.
void logAt(logcore::Logger& logger, logcore::Level level, const std::string& message,
           std::source_location loc = std::source_location::current()) {
  logcore::Event(logger, level, loc).Msg(message);
}

class ConfigureLoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel test processes and separate tests apart;
    // remove_all clears what an earlier aborted run left behind.
    dir_ = fs::temp_directory_path() /
           ("logging-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    config_.LogLevel = "debug";
    // The file sits inside dir_, so fs::exists tells whether the file sink ever wrote.
    config_.FileLog = (dir_ / "norl.log").string();
    config_.MaxSize = 5;
    config_.Facility = "korvu-norl-service";
    logger_.SetOutput(kept_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns an empty vector when the file does not exist, because the stream fails and getline
  // never yields a line.
  std::vector<std::string> fileLines() const {
    std::ifstream in(config_.FileLog);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  fs::path dir_;
  Configuration config_;
  logcore::Logger logger_;
  std::shared_ptr<KeptOutput> kept_ = std::make_shared<KeptOutput>();
};

TEST_F(ConfigureLoggingTest, LevelNames) {
  struct Case {
    const char* text;
    logcore::Level want;
  };
  // Level names match without regard to case, and both "Warn" and "warning" give Warning.
  const Case cases[] = {
      {"DEBUG", logcore::Level::Debug}, {"Warn", logcore::Level::Warning},  {"warning", logcore::Level::Warning},
      {"panic", logcore::Level::Panic}, {"Fatal", logcore::Level::Fatal},   {"error", logcore::Level::Error},
      {"INFO", logcore::Level::Info},   {"trace", logcore::Level::Trace},
  };
  for (const auto& c : cases) {
    logcore::Logger logger;
    config_.LogLevel = c.text;
    ConfigureLogging(logger, {}, config_);
    EXPECT_EQ(logger.GetLevel(), c.want) << c.text;
    // Every accepted level also switches on caller reporting.
    EXPECT_TRUE(logger.ReportCaller()) << c.text;
  }
}

TEST_F(ConfigureLoggingTest, InvalidLevelEndsTheProcess) {
  // The threadsafe style runs the death statement in a re-executed copy of the test binary instead
  // of a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Empty text, a prefix, a longer word and a trailing space are all refused, so only an exact
  // name is accepted.
  const char* cases[] = {"", "err", "warnings", "debug "};
  for (const char* text : cases) {
    config_.LogLevel = text;
    // The message quotes the text exactly as given, so the pattern pins the rejected input,
    // trailing space included.
    const std::string pattern = "not a valid log Level: \"" + std::string(text) + "\"";
    // The standard output sink would print the line below if it were installed.
    EXPECT_EXIT(
        {
          ConfigureLogging({StdoutHook}, config_);
          logcore::Error().Msg("sink installed");
        },
        ::testing::ExitedWithCode(2), ::testing::ContainsRegex(pattern))
        << "level " << text;
  }
}

TEST_F(ConfigureLoggingTest, NoSinksChangeOnlyLevelAndCaller) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> hooks;
    std::string gelfHost;
  };
  // Unknown hook codes and a GELF hook with an empty host install nothing, so the entry still goes
  // to the kept output in its text form.
  const Case cases[] = {
      {"empty list", {}, "127.0.0.1:12201"},
      {"unknown codes", {0, 4, -1, 7}, "127.0.0.1:12201"},
      {"GELF without a host", {GelfHook}, ""},
  };
  for (const auto& c : cases) {
    logcore::Logger logger;
    auto kept = std::make_shared<KeptOutput>();
    logger.SetOutput(kept);
    config_.GelfHostWithPort = c.gelfHost;
    ConfigureLogging(logger, c.hooks, config_);
    logAt(logger, logcore::Level::Debug, "still text");
    auto writes = kept->Writes();
    ASSERT_EQ(writes.size(), 1u) << c.name;
    // rfind with position 0 succeeds only when the write starts with "time=".
    EXPECT_EQ(writes[0].rfind("time=", 0), 0u) << c.name << ": " << writes[0];
    EXPECT_NE(writes[0].find(" level=debug msg=\"still text\" func="), std::string::npos) << c.name << ": " << writes[0];
    EXPECT_FALSE(fs::exists(config_.FileLog)) << c.name;
  }
}

TEST_F(ConfigureLoggingTest, FileThenStdoutWritesToStandardOutputOnly) {
  std::vector<std::string> lines;
  {
    FdCapture out(STDOUT_FILENO);
    ConfigureLogging(logger_, {FileHook, StdoutHook}, config_);
    logAt(logger_, logcore::Level::Error, "to stdout");
    logger_.Flush();  // the sink writes from a thread of its own
    lines = out.LinesBefore("--marker--");
  }
  ASSERT_EQ(lines.size(), 1u);
  // The stdout form is key=value text with a quoted time and a file:line value.
  EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"(^time="[^"]+" level=error msg="to stdout" func="[^"]+TestBody" file="[^"]+logging_test\.cpp:\d+"$)")))
      << lines[0];
  EXPECT_FALSE(fs::exists(config_.FileLog)) << "the file writer opens its file only when it writes";
  EXPECT_TRUE(kept_->Writes().empty());
}

TEST_F(ConfigureLoggingTest, StdoutThenFileWritesPlainLinesToTheFileOnly) {
  std::vector<std::string> printed;
  {
    FdCapture out(STDOUT_FILENO);
    ConfigureLogging(logger_, {StdoutHook, FileHook}, config_);
    // The file form is date, time, upper-case level, module name, function:line, then the message.
    logAt(logger_, logcore::Level::Error, "Starting Korvu NORL/VASK Service. Version 1.28-643");
    logcore::Event(logger_, logcore::Level::Warning, std::source_location::current())
        .With("err", errors::Error::New("boom"))
        .Msg("warned");
    logger_.Flush();
    printed = out.LinesBefore("--marker--");
  }
  EXPECT_TRUE(printed.empty());
  const auto lines = fileLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ERROR logging_test TestBody:\d+ )"
                           R"(Starting Korvu NORL/VASK Service\. Version 1\.28-643)")))
      << lines[0];
  // A warning gets an empty level field, which leaves two spaces, and the error is appended after
  // ". err: ".
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  logging_test TestBody:\d+ warned\. err: boom)")))
      << lines[1];
}

TEST_F(ConfigureLoggingTest, GelfThenFile) {
  GelfServer server;
  // At trace, trace entries pass the logger's level, so any trace entry missing at the server was
  // filtered by the GELF sink itself.
  config_.LogLevel = "trace";
  config_.GelfHostWithPort = server.Address();
  ConfigureLogging(logger_, {GelfHook, FileHook}, config_);
  logAt(logger_, logcore::Level::Trace, "trace entry");
  logAt(logger_, logcore::Level::Info, "info entry");

  // The first datagram read is the info entry.
  auto m = server.ReadJson();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("short_message"), "info entry") << "trace entries never reach the GELF server";
  EXPECT_EQ(m->at("_facility"), "korvu-norl-service");
  EXPECT_EQ(m->at("_process_id"), ::getpid());
  // The GELF function field holds the fully qualified name, while the file form shows only
  // TestBody.
  EXPECT_EQ(m->at("_function"), "logging::{anonymous}::ConfigureLoggingTest_GelfThenFile_Test::TestBody");

  logger_.Flush();
  const auto lines = fileLines();
  ASSERT_EQ(lines.size(), 2u);
  // Trace entries also have an empty level name in the file form, shown by the two spaces.
  EXPECT_NE(lines[0].find("  logging_test TestBody:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" trace entry"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" INFO logging_test TestBody:"), std::string::npos) << lines[1];
  EXPECT_TRUE(kept_->Writes().empty()) << "nothing is written in the GELF form";
}

TEST_F(ConfigureLoggingTest, GelfSenderThatCannotBeCreated) {
  // A host without a port makes creating the GELF sender fail.
  config_.GelfHostWithPort = "graylog-without-port";
  std::vector<std::string> atSetUp, later;
  {
    FdCapture out(STDOUT_FILENO);
    ConfigureLogging(logger_, {GelfHook}, config_);
    // Nothing is printed while configuring; the failure goes to the kept output in GELF JSON form
    // instead.
    atSetUp = out.LinesBefore("--marker--");
    logAt(logger_, logcore::Level::Error, "later");
    later = out.LinesBefore("--marker--");
  }
  auto writes = kept_->Writes();
  ASSERT_EQ(writes.size(), 2u);
  const auto failure = boost::json::parse(writes[0]).as_object();
  EXPECT_EQ(failure.at("short_message"), "Can't create Gelf logger");
  EXPECT_EQ(failure.at("level"), 3);
  EXPECT_EQ(failure.at("host"), "graylog-without-port");
  EXPECT_TRUE(failure.at("_error").is_string());
  EXPECT_EQ(boost::json::parse(writes[1]).at("short_message"), "later");
  EXPECT_TRUE(atSetUp.empty());
  // Each later entry prints one connection message to stdout and is still written in GELF form to
  // the kept output.
  EXPECT_EQ(later, std::vector<std::string>{"Can't connect to Graylog"});
}

TEST_F(ConfigureLoggingTest, UnwritableLogFileIsReportedAndLoggingGoesOn) {
  // /proc refuses new folders, so creating the log file's folder fails.
  config_.FileLog = "/proc/norl-logging-test/norl.log";
  std::vector<std::string> lines;
  {
    FdCapture err(STDERR_FILENO);
    ConfigureLogging(logger_, {FileHook}, config_);
    logAt(logger_, logcore::Level::Error, "first");
    logAt(logger_, logcore::Level::Error, "second");
    logger_.Flush();
    lines = err.LinesBefore("--marker--");
  }
  // Each failing write reports one line to stderr and the process goes on, so two entries give two
  // lines.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.rfind("Failed to write to log, can't make directories for new logfile", 0), 0u) << l;
  }
}

TEST(ExtraGelfFieldsTest, FacilityAndProcessId) {
  Configuration config;
  config.Facility = "korvu-norl-service";
  // The keys carry no leading underscore, whereas the messages the server receives have _facility
  // and _process_id.
  const logcore::Map want = {{"facility", "korvu-norl-service"}, {"process_id", static_cast<std::int64_t>(::getpid())}};
  EXPECT_EQ(getExtraGelfFields(config), want);
}

TEST(ConfigurationTagsTest, FilledBySettingsLibrary) {
  struct Case {
    const char* name;
    const char* logLevelEnv;  // null: unset
    std::string wantLevel;
  };
  const Case cases[] = {
      {"defaults only", nullptr, "debug"},
      {"level from the environment", "warn", "warn"},
  };
  for (const auto& c : cases) {
    // LOG_LEVEL is set or cleared before configuring and cleared again afterwards, so no later
    // case or test sees it.
    if (c.logLevelEnv) {
      ::setenv("LOG_LEVEL", c.logLevelEnv, 1);
    } else {
      ::unsetenv("LOG_LEVEL");
    }
    Configuration config;
    configure::ConfiguringByHandWithoutConfiguringFunctions(&config, nullptr, "");
    ::unsetenv("LOG_LEVEL");
    // Only the level follows the environment; every other field keeps its default.
    EXPECT_EQ(config.LogLevel, c.wantLevel) << c.name;
    EXPECT_EQ(config.FileLog, "/var/log/log.log") << c.name;
    EXPECT_EQ(config.MaxSize, 5) << c.name;
    EXPECT_EQ(config.MaxAge, 30) << c.name;
    EXPECT_EQ(config.MaxBackups, 10) << c.name;
    EXPECT_FALSE(config.Compress) << c.name;
    EXPECT_EQ(config.GelfHostWithPort, "localhost:12201") << c.name;
    EXPECT_EQ(config.Facility, "service-go") << c.name;
  }
}

}  // namespace
}  // namespace logging
