#pragma once
// The service's settings records and their environment twins.
//
// The settings library fills each record from the tag texts of its fields
// (descriptors below the records). The twins name environment variables and
// default to the sentinels, so after filling a twin field still holding a
// sentinel means "no variable gave a value"; mergeAppConfig and
// mergeLogConfig then lay the twins over the main records.
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "configure/descriptor.h"
#include "configure/utils.h"
#include "errors/error.h"

namespace configuration {

// The settings library's "no value" sentinels, as the records' fields hold them.
inline constexpr std::int32_t NotANumber = static_cast<std::int32_t>(configure::NotANumberSentinel);
inline constexpr std::string_view NotAString = configure::NotAStringSentinel;

struct ApplicationConfiguration {
  std::int32_t ServicePort = 0;
  std::string Environment;
  std::int32_t SleepDaemonQueueTime = 0;
  std::int32_t FoulTime = 0;
  std::string DatabaseName;
  std::string MongoConnectionString;
  bool GelfEnabled = false;
  // Seconds the requests in progress get to finish once a stop is asked for.
  std::int32_t ShutdownTimeout = 0;
  // "off": one instance alone; "capped": changes cross between instances on
  // one database through a capped collection of ChangeFeedSize bytes.
  std::string ChangeFeed{};
  std::int32_t ChangeFeedSize = 0;
};

struct LoggerConfiguration {
  std::string LogLevel;
  std::string FileLog;
  std::int32_t MaxSize = 0;
  std::int32_t MaxAge = 0;
  std::int32_t MaxBackups = 0;
  bool Compress = false;
  std::string GelfHostWithPort;
};

struct EnvironmentApplicationConfiguration {
  std::int32_t ServicePort = 0;
  std::string Environment;
  std::int32_t SleepDaemonQueueTime = 0;
  std::int32_t FoulTime = 0;
  std::string DatabaseName;
  std::string MongoConnectionString;
  bool GelfEnabled = false;
  // Seconds the requests in progress get to finish once a stop is asked for.
  std::int32_t ShutdownTimeout = 0;
  // "off": one instance alone; "capped": changes cross between instances on
  // one database through a capped collection of ChangeFeedSize bytes.
  std::string ChangeFeed{};
  std::int32_t ChangeFeedSize = 0;
};

struct EnvironmentLoggerConfiguration {
  std::string LogLevel;
  std::string FileLog;
  std::int32_t MaxSize = 0;
  std::int32_t MaxAge = 0;
  std::int32_t MaxBackups = 0;
  bool Compress = false;
  std::string GelfHostWithPort;
};

// Lays the twin over the main record: an integer unless it is NotANumber, a
// text unless it is exactly the text sentinel, a boolean always.
void mergeAppConfig(ApplicationConfiguration& appConfig, const EnvironmentApplicationConfiguration& envConfig);
void mergeLogConfig(LoggerConfiguration& logConfig, const EnvironmentLoggerConfiguration& envConfig);

// The two main records as start-up fills them.
struct Settings {
  ApplicationConfiguration App;
  LoggerConfiguration Log;
};

// Fills both twins from the environment; checks the settings file and, when
// the check passes, parses it; fills both main records from it (or from the
// defaults alone when the check failed) and merges the twins into them. An
// error comes back only for a file that passed the check but could not be
// read or parsed; it names the file, line and column.
std::pair<Settings, errors::Error> LoadSettings(const std::string& configPath);

// The field values in declaration order, separated by blanks, with a
// password in MongoConnectionString masked.
std::ostream& operator<<(std::ostream& os, const ApplicationConfiguration& c);

}  // namespace configuration

template <>
struct configure::Descriptor<configuration::ApplicationConfiguration> {
  static const RecordDescriptor& Get();
};
template <>
struct configure::Descriptor<configuration::LoggerConfiguration> {
  static const RecordDescriptor& Get();
};
template <>
struct configure::Descriptor<configuration::EnvironmentApplicationConfiguration> {
  static const RecordDescriptor& Get();
};
template <>
struct configure::Descriptor<configuration::EnvironmentLoggerConfiguration> {
  static const RecordDescriptor& Get();
};
