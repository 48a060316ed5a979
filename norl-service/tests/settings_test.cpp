// The service's settings records, their merge rule, and the settings steps
// of start-up: a settings file and environment variables in, settings out.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "configuration/configuration.h"
#include "configure/descriptor.h"
#include "configure/utils.h"
#include "testsupport/service.h"

namespace {

using configuration::ApplicationConfiguration;
using configuration::EnvironmentApplicationConfiguration;
using configuration::EnvironmentLoggerConfiguration;
using configuration::LoggerConfiguration;
using configuration::Settings;
using configure::Kind;

void ClearEnvironment() {
  for (const auto& name : testsupport::kSettingVariables) unsetenv(name.c_str());
}

struct FieldRow {
  const char* name;
  Kind kind;
  const char* tag;
};

void ExpectFields(const configure::RecordDescriptor& d, const char* typeName, const std::vector<FieldRow>& rows) {
  SCOPED_TRACE(typeName);
  EXPECT_EQ(d.TypeName, typeName);
  ASSERT_EQ(d.Fields.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(d.Fields[i].Name, rows[i].name);
    EXPECT_EQ(d.Fields[i].FieldKind, rows[i].kind) << rows[i].name;
    EXPECT_EQ(d.Fields[i].Tag, rows[i].tag) << rows[i].name;
  }
}

TEST(SettingsRecords, DescriptorsCarryTheTagTexts) {
  ExpectFields(configure::Descriptor<ApplicationConfiguration>::Get(), "ApplicationConfiguration",
               {
                   {"ServicePort", Kind::Int32, R"(valid:"notANumberValidator" default:"9095")"},
                   {"Environment", Kind::Text, R"(valid:"notAStringValidator" default:"production")"},
                   {"SleepDaemonQueueTime", Kind::Int32, R"(valid:"notANumberValidator" default:"5")"},
                   {"FoulTime", Kind::Int32, R"(valid:"notANumberValidator" default:"60")"},
                   {"DatabaseName", Kind::Text, R"(valid:"notAStringValidator" default:"norl")"},
                   {"MongoConnectionString", Kind::Text,
                    R"(valid:"notAStringValidator" default:"mongodb://127.0.0.1:27017")"},
                   {"GelfEnabled", Kind::Boolean, R"(valid:"notAStringValidator" default:"false")"},
                   {"ShutdownTimeout", Kind::Int32, R"(valid:"notANumberValidator" default:"10")"},
                   {"ChangeFeed", Kind::Text, R"(valid:"notAStringValidator" default:"off")"},
                   {"ChangeFeedSize", Kind::Int32, R"(valid:"notANumberValidator" default:"16777216")"},
               });
  ExpectFields(configure::Descriptor<LoggerConfiguration>::Get(), "LoggerConfiguration",
               {
                   {"LogLevel", Kind::Text, R"(valid:"notAStringValidator" default:"error")"},
                   {"FileLog", Kind::Text, R"(valid:"notAStringValidator" default:"/var/log/korvu-norl/norl.log")"},
                   {"MaxSize", Kind::Int32, R"(valid:"notANumberValidator" default:"5")"},
                   {"MaxAge", Kind::Int32, R"(valid:"notANumberValidator" default:"30")"},
                   {"MaxBackups", Kind::Int32, R"(valid:"notANumberValidator" default:"10")"},
                   {"Compress", Kind::Boolean, R"(valid:"notAStringValidator" default:"true")"},
                   {"GelfHostWithPort", Kind::Text, R"(valid:"notAStringValidator" default:"localhost:12201")"},
               });
  ExpectFields(
      configure::Descriptor<EnvironmentApplicationConfiguration>::Get(), "EnvironmentApplicationConfiguration",
      {
          {"ServicePort", Kind::Int32, R"(valid:"notANumberValidator" default:"-9999192" environment:"ServicePort")"},
          {"Environment", Kind::Text,
           R"(valid:"notAStringValidator" default:"-912notAString" environment:"LogEnvironment")"},
          {"SleepDaemonQueueTime", Kind::Int32,
           R"(valid:"notANumberValidator" default:"-9999192" environment:"SleepDaemonQueueTime")"},
          {"FoulTime", Kind::Int32, R"(valid:"notANumberValidator" default:"-9999192" environment:"FoulTime")"},
          {"DatabaseName", Kind::Text, R"(valid:"notAStringValidator" default:"-912notAString" environment:"DBName")"},
          {"MongoConnectionString", Kind::Text,
           R"(valid:"notAStringValidator" default:"-912notAString" environment:"MongoUrl")"},
          {"GelfEnabled", Kind::Boolean, R"(valid:"notAStringValidator" default:"false" environment:"GelfEnabled")"},
          {"ShutdownTimeout", Kind::Int32,
           R"(valid:"notANumberValidator" default:"-9999192" environment:"ShutdownTimeout")"},
          {"ChangeFeed", Kind::Text, R"(valid:"notAStringValidator" default:"-912notAString" environment:"ChangeFeed")"},
          {"ChangeFeedSize", Kind::Int32,
           R"(valid:"notANumberValidator" default:"-9999192" environment:"ChangeFeedSize")"},
      });
  ExpectFields(
      configure::Descriptor<EnvironmentLoggerConfiguration>::Get(), "EnvironmentLoggerConfiguration",
      {
          {"LogLevel", Kind::Text, R"(valid:"notAStringValidator" default:"-912notAString" environment:"LogLevel")"},
          {"FileLog", Kind::Text, R"(valid:"notAStringValidator" default:"-912notAString" environment:"FileLog")"},
          {"MaxSize", Kind::Int32, R"(valid:"notANumberValidator" default:"-9999192" environment:"MaxSizeFileLog")"},
          {"MaxAge", Kind::Int32, R"(valid:"notANumberValidator" default:"-9999192" environment:"MaxAgeFileLog")"},
          {"MaxBackups", Kind::Int32,
           R"(valid:"notANumberValidator" default:"-9999192" environment:"MaxBackupsFileLog")"},
          {"Compress", Kind::Boolean, R"(valid:"notAStringValidator" default:"true" environment:"CompressLogs")"},
          {"GelfHostWithPort", Kind::Text,
           R"(valid:"notAStringValidator" default:"-912notAString" environment:"GelfHostWithPort")"},
      });
  EXPECT_EQ(configuration::NotANumber, configure::NotANumberSentinel);
  EXPECT_EQ(configuration::NotAString, configure::NotAStringSentinel);
}

TEST(SettingsRecords, MergeRule) {
  ApplicationConfiguration base{9000, "production", 5, 60, "norl", "mongodb://a", true};
  LoggerConfiguration logBase{"error", "/f.log", 5, 30, 10, true, "h:1"};
  struct Case {
    const char* name;
    EnvironmentApplicationConfiguration env;
    ApplicationConfiguration want;
  } cases[] = {
      {"sentinels keep everything but the boolean",
       {-9999192, "-912notAString", -9999192, -9999192, "-912notAString", "-912notAString", false},
       {9000, "production", 5, 60, "norl", "mongodb://a", false}},
      {"values replace",
       {8080, "k8s", 7, 9, "db", "mongodb://b", true},
       {8080, "k8s", 7, 9, "db", "mongodb://b", true}},
      {"near-sentinels replace",
       {-9999191, "-912notAStrin", 0, -1, "-912notAString ", "", false},
       {-9999191, "-912notAStrin", 0, -1, "-912notAString ", "", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApplicationConfiguration a = base;
    configuration::mergeAppConfig(a, c.env);
    std::ostringstream got, want;
    got << a;
    want << c.want;
    EXPECT_EQ(got.str(), want.str());
  }
  LoggerConfiguration l = logBase;
  configuration::mergeLogConfig(l, {"-912notAString", "/g.log", -9999192, 1, -9999192, false, "-912notAString"});
  EXPECT_EQ(l.LogLevel, "error");
  EXPECT_EQ(l.FileLog, "/g.log");
  EXPECT_EQ(l.MaxSize, 5);
  EXPECT_EQ(l.MaxAge, 1);
  EXPECT_EQ(l.MaxBackups, 10);
  EXPECT_FALSE(l.Compress);
  EXPECT_EQ(l.GelfHostWithPort, "h:1");
}

TEST(SettingsRecords, TextFormMasksPassword) {
  ApplicationConfiguration a{9095, "production", 5, 60, "norl", "mongodb://norl:pw@db:27017", false};
  std::ostringstream os;
  os << a;
  EXPECT_EQ(os.str(), "{9095 production 5 60 norl mongodb://norl:xxxxx@db:27017 false}");
}

Settings Defaults() {
  Settings s;
  s.App = {9095, "production", 5, 60, "norl", "mongodb://127.0.0.1:27017", false, 10, "off", 16777216};
  s.Log = {"error", "/var/log/korvu-norl/norl.log", 5, 30, 10, false, "localhost:12201"};
  return s;
}

std::string Render(const Settings& s) {
  std::ostringstream os;
  os << s.App << " MongoConnectionString=" << s.App.MongoConnectionString
     << " ShutdownTimeout=" << s.App.ShutdownTimeout << " ChangeFeed=" << s.App.ChangeFeed
     << " ChangeFeedSize=" << s.App.ChangeFeedSize << " [" << s.Log.LogLevel << " "
     << s.Log.FileLog << " " << s.Log.MaxSize << " " << s.Log.MaxAge << " " << s.Log.MaxBackups << " "
     << s.Log.Compress << " " << s.Log.GelfHostWithPort << "]";
  return os.str();
}

class LoadSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearEnvironment();
    dir_ = std::filesystem::temp_directory_path() / ("norl_settings_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "folder");
  }
  void TearDown() override {
    ClearEnvironment();
    std::filesystem::remove_all(dir_);
  }
  std::string Write(const std::string& text, mode_t mode = 0644) {
    auto p = dir_ / ("config" + std::to_string(++files_) + ".hocon");
    std::ofstream(p) << text;
    chmod(p.c_str(), mode);
    return p.string();
  }
  std::filesystem::path dir_;
  int files_ = 0;
};

constexpr const char* kFullFile = R"(
# Settings as an operator writes them.
serviceConfiguration {
  ApplicationConfiguration {
    ServicePort = 9000          // the HTTP port
    Environment: k8s
    SleepDaemonQueueTime = 10,
    DatabaseName = "macs"
    MongoConnectionString = "mongodb://norl:pw@db:27017/?replicaSet=rs0"
    GelfEnabled = true
  }
}
serviceConfiguration.ApplicationConfiguration.FoulTime = 120
logs.LoggerConfiguration {
  LogLevel = debug
  FileLog = /tmp/norl.log
  MaxSize = 7, MaxAge = 8, MaxBackups = 9
  Compress = true
  GelfHostWithPort = "gelf:12201"
}
)";

TEST_F(LoadSettings, FileAndEnvironmentToSettings) {
  struct Case {
    const char* name;
    std::string file;  // the settings file's path
    std::map<std::string, std::string> env;
    std::function<void(Settings&)> want;  // changes to the defaults
  };
  const std::string full = Write(kFullFile);
  const std::string port9000 = Write("serviceConfiguration.ApplicationConfiguration.ServicePort = 9000\n");
  const std::vector<Case> cases = {
      {"no file, no environment: defaults", (dir_ / "none.hocon").string(), {}, [](Settings&) {}},
      {"full file",
       full,
       {},
       [](Settings& s) {
         s.App = {9000, "k8s", 10, 120, "macs", "mongodb://norl:pw@db:27017/?replicaSet=rs0", false, 10, "off",
                  16777216};
         s.Log = {"debug", "/tmp/norl.log", 7, 8, 9, false, "gelf:12201"};
       }},
      {"environment beats the file", port9000, {{"ServicePort", "8080"}}, [](Settings& s) { s.App.ServicePort = 8080; }},
      {"file beats the default", port9000, {}, [](Settings& s) { s.App.ServicePort = 9000; }},
      {"sentinel in the environment is no value", port9000, {{"ServicePort", "-9999192"}},
       [](Settings& s) { s.App.ServicePort = 9000; }},
      {"unreadable environment is no value", port9000, {{"ServicePort", "80 80"}},
       [](Settings& s) { s.App.ServicePort = 9000; }},
      {"text sentinel or empty text is no override", full, {{"LogEnvironment", "-912notAString"}, {"DBName", ""}},
       [](Settings& s) {
         s.App = {9000, "k8s", 10, 120, "macs", "mongodb://norl:pw@db:27017/?replicaSet=rs0", false, 10, "off",
                  16777216};
         s.Log = {"debug", "/tmp/norl.log", 7, 8, 9, false, "gelf:12201"};
       }},
      {"every variable",
       full,
       {{"ServicePort", "1"}, {"LogEnvironment", "dev"}, {"SleepDaemonQueueTime", "2"}, {"FoulTime", "3"},
        {"DBName", "d"}, {"MongoUrl", "mongodb://e"}, {"GelfEnabled", "true"}, {"LogLevel", "trace"},
        {"FileLog", "/f"}, {"MaxSizeFileLog", "4"}, {"MaxAgeFileLog", "5"}, {"MaxBackupsFileLog", "6"},
        {"CompressLogs", "1"}, {"GelfHostWithPort", "g:1"}, {"ShutdownTimeout", "11"}, {"ChangeFeed", "capped"},
        {"ChangeFeedSize", "65536"}},
       [](Settings& s) {
         s.App = {1, "dev", 2, 3, "d", "mongodb://e", true, 11, "capped", 65536};
         s.Log = {"trace", "/f", 4, 5, 6, true, "g:1"};
       }},
      {"booleans only from the environment", Write("logs.LoggerConfiguration.Compress = false\n"),
       {{"CompressLogs", "yes"}, {"GelfEnabled", "T"}}, [](Settings& s) { s.App.GelfEnabled = true; }},
      {"letter case of members counts", Write("serviceConfiguration.ApplicationConfiguration.serviceport = 1\n"), {},
       [](Settings&) {}},
      {"sentinel in the file is no value",
       Write("serviceConfiguration.ApplicationConfiguration { ServicePort = -9999192, Environment = \"-912notAString\" }\n"),
       {},
       [](Settings&) {}},
      {"substitution from the environment", Write("serviceConfiguration.ApplicationConfiguration.DatabaseName = ${NORL_TEST_SETTINGS_DB}\n"),
       {{"NORL_TEST_SETTINGS_DB", "from-env"}}, [](Settings& s) { s.App.DatabaseName = "from-env"; }},
      {"directory is no file", (dir_ / "folder").string(), {{"ServicePort", "7"}},
       [](Settings& s) { s.App.ServicePort = 7; }},
      {"file without owner-read bit is no file", Write("serviceConfiguration.ApplicationConfiguration.ServicePort = 1\n", 0244),
       {}, [](Settings&) {}},
      {"shutdown time-out from the file",
       Write("serviceConfiguration.ApplicationConfiguration.ShutdownTimeout = 30\n"), {},
       [](Settings& s) { s.App.ShutdownTimeout = 30; }},
      {"shutdown time-out: environment beats the file",
       Write("serviceConfiguration.ApplicationConfiguration.ShutdownTimeout = 30\n"), {{"ShutdownTimeout", "0"}},
       [](Settings& s) { s.App.ShutdownTimeout = 0; }},
      {"change feed from the file",
       Write("serviceConfiguration.ApplicationConfiguration { ChangeFeed = capped, ChangeFeedSize = 1048576 }\n"), {},
       [](Settings& s) {
         s.App.ChangeFeed = "capped";
         s.App.ChangeFeedSize = 1048576;
       }},
      {"change feed: environment beats the file",
       Write("serviceConfiguration.ApplicationConfiguration.ChangeFeed = capped\n"), {{"ChangeFeed", "off"}},
       [](Settings&) {}},
      {"port outside the range taken as it is", Write("serviceConfiguration.ApplicationConfiguration.ServicePort = 70000\n"),
       {}, [](Settings& s) { s.App.ServicePort = 70000; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearEnvironment();
    for (const auto& [k, v] : c.env) setenv(k.c_str(), v.c_str(), 1);
    auto [got, err] = configuration::LoadSettings(c.file);
    for (const auto& [k, v] : c.env) unsetenv(k.c_str());
    ASSERT_FALSE(err) << err.Text();
    Settings want = Defaults();
    c.want(want);
    EXPECT_EQ(Render(got), Render(want));
  }
}

TEST_F(LoadSettings, MalformedFileIsAnError) {
  const std::string bad = Write("serviceConfiguration {\n  ApplicationConfiguration {\n    ServicePort = 9000\n  }\n");
  auto [got, err] = configuration::LoadSettings(bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), bad + ":5:1: end of file inside an object (opened at line 1)");
}

// ---------------------------------------------------------------------------
// The built service, as an operator starts it.

// Runs the service with the given options and environment, stops it after
// 20 s at most, and returns what it wrote.
testsupport::ServiceRun RunService(const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env) {
  return testsupport::RunService({NORL_SERVICE_BINARY, args, env});
}

TEST_F(LoadSettings, ServiceStopsOnMalformedFileAfterWarningOfUnreadableVariable) {
  const std::string bad = Write("serviceConfiguration.ApplicationConfiguration {\n  ServicePort = 9000\n  Environment = = k8s\n}\n");
  const auto r = RunService({"-config", bad}, {{"ServicePort", "80x"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("WARNING:  Have any errors while reflection pipeline: ParseInt: parsing \\\"80x\\\": invalid syntax"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(bad + ":3:17: expected a value, found '='"), std::string::npos) << r.err;
}

TEST_F(LoadSettings, ServiceLogsItsSettingsWithPasswordMasked) {
  // The file sets the port, the environment beats it; the database is
  // unreachable, so start-up stops after the settings line.
  const std::string file = Write(
      "serviceConfiguration {\n"
      "  ApplicationConfiguration {\n"
      "    ServicePort = 9000 # port\n"
      "    MongoConnectionString = \"mongodb://norl:s3cret@127.0.0.1:1/?serverSelectionTimeoutMS=300\"\n"
      "  }\n"
      "}\n");
  const auto r =
      RunService({"--config=" + file}, {{"ServicePort", "8181"}, {"LogEnvironment", "k8s"}, {"LogLevel", "debug"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("Application configuration: {8181 k8s 5 60 norl "
                       "mongodb://norl:xxxxx@127.0.0.1:1/?serverSelectionTimeoutMS=300 false}"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << r.out;
}

}  // namespace
