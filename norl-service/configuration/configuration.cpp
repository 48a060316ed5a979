/*
 * Builds the service's settings in three layers: the defaults written in each record's descriptor,
 * then the HOCON file's sections serviceConfiguration and logs, then environment variables read
 * through the twin records. LoadSettings fills the twins first and parses the file only when the
 * check passes. It then fills each main record from the document, or from defaults alone when
 * there is none, and merges its twin over it. So an environment variable beats the file, which
 * beats the default. The four descriptor specialisations give the settings library each field's
 * name, validator, default and, for twins, the variable to read.
 */
#include "configuration/configuration.h"

#include "configure/configurator.h"
#include "configure/utils.h"
#include "hocon/hocon.h"
#include "textutil/textutil.h"

namespace configuration {

namespace {

// A twin value equal to the sentinel keeps what the file or default gave. Any other value,
// including 0 or a negative number, replaces it.
void MergeInt(std::int32_t& into, std::int32_t from) {
  if (from != NotANumber) into = from;
}
// The whole text is compared, so a value that merely contains the sentinel text still replaces the
// field.
void MergeText(std::string& into, const std::string& from) {
  if (from != NotAString) into = from;
}

}  // namespace

// Must run after the main record is filled from the file or defaults, or the file would overwrite
// the environment's values.
void mergeAppConfig(ApplicationConfiguration& appConfig, const EnvironmentApplicationConfiguration& envConfig) {
  MergeInt(appConfig.ServicePort, envConfig.ServicePort);
  MergeText(appConfig.Environment, envConfig.Environment);
  MergeInt(appConfig.SleepDaemonQueueTime, envConfig.SleepDaemonQueueTime);
  MergeInt(appConfig.FoulTime, envConfig.FoulTime);
  MergeInt(appConfig.ShutdownTimeout, envConfig.ShutdownTimeout);
  MergeText(appConfig.DatabaseName, envConfig.DatabaseName);
  MergeText(appConfig.MongoConnectionString, envConfig.MongoConnectionString);
  MergeText(appConfig.ChangeFeed, envConfig.ChangeFeed);
  MergeInt(appConfig.ChangeFeedSize, envConfig.ChangeFeedSize);
  appConfig.GelfEnabled = envConfig.GelfEnabled;
}

void mergeLogConfig(LoggerConfiguration& logConfig, const EnvironmentLoggerConfiguration& envConfig) {
  MergeText(logConfig.LogLevel, envConfig.LogLevel);
  MergeText(logConfig.FileLog, envConfig.FileLog);
  MergeInt(logConfig.MaxSize, envConfig.MaxSize);
  MergeInt(logConfig.MaxAge, envConfig.MaxAge);
  MergeInt(logConfig.MaxBackups, envConfig.MaxBackups);
  logConfig.Compress = envConfig.Compress;
  MergeText(logConfig.GelfHostWithPort, envConfig.GelfHostWithPort);
}

std::pair<Settings, errors::Error> LoadSettings(const std::string& configPath) {
  // The twins are filled with no document and an empty prefix, so their values come only from
  // their environment variables or their descriptor defaults.
  EnvironmentApplicationConfiguration envApp;
  configure::ConfiguringByHandWithoutConfiguringFunctions(&envApp, nullptr, "");
  EnvironmentLoggerConfiguration envLog;
  configure::ConfiguringByHandWithoutConfiguringFunctions(&envLog, nullptr, "");

  // A file that fails the check is as good as absent; its error is not logged.
  std::shared_ptr<const hocon::Document> doc;
  // A false result from the check lets the file be parsed. A true one leaves doc null, so the main
  // records come from defaults and the environment.
  if (!configure::CheckConfigFile(configPath)) {
    auto [parsed, err] = hocon::ParseFile(configPath);
    // On a parse failure the returned Settings are empty records, so the caller must test the
    // error before using them.
    if (err) return {Settings{}, err};
    doc = std::move(parsed);
  }

  Settings settings;
  // The prefix selects the document's section, so ServicePort is read from
  // serviceConfiguration.ServicePort.
  configure::ConfiguringByHandWithoutConfiguringFunctions(&settings.App, doc.get(), "serviceConfiguration.");
  mergeAppConfig(settings.App, envApp);
  configure::ConfiguringByHandWithoutConfiguringFunctions(&settings.Log, doc.get(), "logs.");
  mergeLogConfig(settings.Log, envLog);
  return {settings, errors::Error()};
}

// Prints seven of the ten fields; ShutdownTimeout, ChangeFeed and ChangeFeedSize are left out.
// With the descriptor defaults, the line starts "{9095 production 5 60 norl" and ends "false}".
std::ostream& operator<<(std::ostream& os, const ApplicationConfiguration& c) {
  return os << "{" << c.ServicePort << " " << c.Environment << " " << c.SleepDaemonQueueTime << " " << c.FoulTime
            << " " << c.DatabaseName << " " << textutil::MaskConnectionPassword(c.MongoConnectionString) << " "
            << (c.GelfEnabled ? "true" : "false") << "}";
}

}  // namespace configuration

using configure::Field;
using configure::MakeRecord;
using configure::RecordDescriptor;

const RecordDescriptor& configure::Descriptor<configuration::ApplicationConfiguration>::Get() {
  using C = configuration::ApplicationConfiguration;
  // Built once, on the first call, as a function-local static and then shared by every caller.
  // Each Field binds a member pointer to its name and to a tag text holding its validator and its
  // default. The default is written as text even for integers and booleans.
  static const RecordDescriptor d = MakeRecord<C>(
      "ApplicationConfiguration",
      {
          Field<&C::ServicePort>("ServicePort", R"(valid:"notANumberValidator" default:"9095")"),
          Field<&C::Environment>("Environment", R"(valid:"notAStringValidator" default:"production")"),
          Field<&C::SleepDaemonQueueTime>("SleepDaemonQueueTime", R"(valid:"notANumberValidator" default:"5")"),
          Field<&C::FoulTime>("FoulTime", R"(valid:"notANumberValidator" default:"60")"),
          Field<&C::DatabaseName>("DatabaseName", R"(valid:"notAStringValidator" default:"norl")"),
          Field<&C::MongoConnectionString>("MongoConnectionString",
                                           R"(valid:"notAStringValidator" default:"mongodb://127.0.0.1:27017")"),
          Field<&C::GelfEnabled>("GelfEnabled", R"(valid:"notAStringValidator" default:"false")"),
          Field<&C::ShutdownTimeout>("ShutdownTimeout", R"(valid:"notANumberValidator" default:"10")"),
          Field<&C::ChangeFeed>("ChangeFeed", R"(valid:"notAStringValidator" default:"off")"),
          Field<&C::ChangeFeedSize>("ChangeFeedSize", R"(valid:"notANumberValidator" default:"16777216")"),
      });
  return d;
}

// With no file and no variables, these defaults give level error, the log file under
// /var/log/korvu-norl, and compression on.
const RecordDescriptor& configure::Descriptor<configuration::LoggerConfiguration>::Get() {
  using C = configuration::LoggerConfiguration;
  static const RecordDescriptor d = MakeRecord<C>(
      "LoggerConfiguration",
      {
          Field<&C::LogLevel>("LogLevel", R"(valid:"notAStringValidator" default:"error")"),
          Field<&C::FileLog>("FileLog", R"(valid:"notAStringValidator" default:"/var/log/korvu-norl/norl.log")"),
          Field<&C::MaxSize>("MaxSize", R"(valid:"notANumberValidator" default:"5")"),
          Field<&C::MaxAge>("MaxAge", R"(valid:"notANumberValidator" default:"30")"),
          Field<&C::MaxBackups>("MaxBackups", R"(valid:"notANumberValidator" default:"10")"),
          Field<&C::Compress>("Compress", R"(valid:"notAStringValidator" default:"true")"),
          Field<&C::GelfHostWithPort>("GelfHostWithPort", R"(valid:"notAStringValidator" default:"localhost:12201")"),
      });
  return d;
}

// The environment tag names the variable read for each field, which is not always the field's
// name. Environment comes from LogEnvironment, DatabaseName from DBName and MongoConnectionString
// from MongoUrl.
const RecordDescriptor& configure::Descriptor<configuration::EnvironmentApplicationConfiguration>::Get() {
  using C = configuration::EnvironmentApplicationConfiguration;
  static const RecordDescriptor d = MakeRecord<C>(
      "EnvironmentApplicationConfiguration",
      {
          Field<&C::ServicePort>("ServicePort",
                                 R"(valid:"notANumberValidator" default:"-9999192" environment:"ServicePort")"),
          Field<&C::Environment>("Environment",
                                 R"(valid:"notAStringValidator" default:"-912notAString" environment:"LogEnvironment")"),
          Field<&C::SleepDaemonQueueTime>(
              "SleepDaemonQueueTime",
              R"(valid:"notANumberValidator" default:"-9999192" environment:"SleepDaemonQueueTime")"),
          Field<&C::FoulTime>("FoulTime", R"(valid:"notANumberValidator" default:"-9999192" environment:"FoulTime")"),
          Field<&C::DatabaseName>("DatabaseName",
                                  R"(valid:"notAStringValidator" default:"-912notAString" environment:"DBName")"),
          Field<&C::MongoConnectionString>(
              "MongoConnectionString", R"(valid:"notAStringValidator" default:"-912notAString" environment:"MongoUrl")"),
          Field<&C::GelfEnabled>("GelfEnabled",
                                 R"(valid:"notAStringValidator" default:"false" environment:"GelfEnabled")"),
          Field<&C::ShutdownTimeout>(
              "ShutdownTimeout", R"(valid:"notANumberValidator" default:"-9999192" environment:"ShutdownTimeout")"),
          Field<&C::ChangeFeed>("ChangeFeed",
                                R"(valid:"notAStringValidator" default:"-912notAString" environment:"ChangeFeed")"),
          Field<&C::ChangeFeedSize>(
              "ChangeFeedSize", R"(valid:"notANumberValidator" default:"-9999192" environment:"ChangeFeedSize")"),
      });
  return d;
}

// The rotation numbers come from MaxSizeFileLog, MaxAgeFileLog and MaxBackupsFileLog, and Compress
// comes from CompressLogs. LogLevel and FileLog share their names with their variables.
const RecordDescriptor& configure::Descriptor<configuration::EnvironmentLoggerConfiguration>::Get() {
  using C = configuration::EnvironmentLoggerConfiguration;
  static const RecordDescriptor d = MakeRecord<C>(
      "EnvironmentLoggerConfiguration",
      {
          Field<&C::LogLevel>("LogLevel",
                              R"(valid:"notAStringValidator" default:"-912notAString" environment:"LogLevel")"),
          Field<&C::FileLog>("FileLog", R"(valid:"notAStringValidator" default:"-912notAString" environment:"FileLog")"),
          Field<&C::MaxSize>("MaxSize",
                             R"(valid:"notANumberValidator" default:"-9999192" environment:"MaxSizeFileLog")"),
          Field<&C::MaxAge>("MaxAge", R"(valid:"notANumberValidator" default:"-9999192" environment:"MaxAgeFileLog")"),
          Field<&C::MaxBackups>("MaxBackups",
                                R"(valid:"notANumberValidator" default:"-9999192" environment:"MaxBackupsFileLog")"),
          Field<&C::Compress>("Compress", R"(valid:"notAStringValidator" default:"true" environment:"CompressLogs")"),
          Field<&C::GelfHostWithPort>(
              "GelfHostWithPort",
              R"(valid:"notAStringValidator" default:"-912notAString" environment:"GelfHostWithPort")"),
      });
  return d;
}
