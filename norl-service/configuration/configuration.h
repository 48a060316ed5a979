#pragma once
// The service's settings records and their environment twins.
#include <cstdint>
#include <string>

namespace configuration {

constexpr std::int32_t NotANumber = -9999192;

struct ApplicationConfiguration {
  std::int32_t ServicePort = 0;
  std::string Environment;
  std::int32_t SleepDaemonQueueTime = 0;
  std::int32_t FoulTime = 0;
  std::string DatabaseName;
  std::string MongoConnectionString;
  bool GelfEnabled = false;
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

}  // namespace configuration
