#pragma once
// Set-up of the process-wide logger: level, caller reporting and sinks.
//
// ConfigureLogging is called once, at start-up, before any other thread of
// the program logs. Each sink code installs one sink, in list order:
// StdoutHook and FileHook replace the logger's formatter and output, GelfHook
// replaces the formatter and adds a hook that sends every entry to a GELF
// server by itself. The objects created here live until the process ends.
//
// The outputs of StdoutHook and FileHook are logcore::BufferedOutputs of
// 4 MiB: entries are written by a thread of the sink's own, in order, whole,
// and out before the process ends normally (logcore::Flush for an orderly
// end). Entries that do not fit while the sink is stuck are dropped, and
// their count is logged at warning level once the sink takes entries again.
// GELF messages still queued are sent by logcore::Flush, which waits for
// them up to GelfSender::kFlushLimit.
//
// Every operation has an overload on an explicit logcore::Logger; the others
// work on logcore::StandardLogger().
#include <cstdint>
#include <string>
#include <vector>

#include "configure/descriptor.h"
#include "logcore/logger.h"

namespace logging {

// Sink codes.
constexpr std::int64_t StdoutHook = 1;  // key=value lines on standard output
constexpr std::int64_t FileHook = 2;    // plain lines in a rotating log file
constexpr std::int64_t GelfHook = 3;    // GELF messages over UDP

// The library's settings record.
struct Configuration {
  std::string LogLevel;          // level name, case ignored: panic ... trace
  std::string FileLog;           // path of the log file
  std::int32_t MaxSize = 0;      // megabytes; 0 means 100; negative: every write fails
  std::int32_t MaxAge = 0;       // days a backup is kept; 0 or less: no limit
  std::int32_t MaxBackups = 0;   // backups kept; 0 or less: no limit
  bool Compress = false;         // gzip rotated files
  std::string GelfHostWithPort;  // host:port of the GELF server; empty: no GELF
  std::string Facility;          // sent as the additional field facility
};

}  // namespace logging

// The tags by which the settings library can fill a Configuration.
template <>
struct configure::Descriptor<logging::Configuration> {
  static const configure::RecordDescriptor& Get() {
    using C = logging::Configuration;
    static const configure::RecordDescriptor d = configure::MakeRecord<C>(
        "Configuration",
        {
            configure::Field<&C::LogLevel>(
                "LogLevel", R"(default:"debug" valid:"notAStringValidator" environment:"LOG_LEVEL")"),
            configure::Field<&C::FileLog>("FileLog", R"(default:"/var/log/log.log" valid:"notAStringValidator")"),
            configure::Field<&C::MaxSize>("MaxSize", R"(default:"5" valid:"notANumberValidator")"),
            configure::Field<&C::MaxAge>("MaxAge", R"(default:"30" valid:"notANumberValidator")"),
            configure::Field<&C::MaxBackups>("MaxBackups", R"(default:"10" valid:"notANumberValidator")"),
            configure::Field<&C::Compress>("Compress", R"(default:"-")"),
            configure::Field<&C::GelfHostWithPort>(
                "GelfHostWithPort", R"(default:"localhost:12201" valid:"notAStringValidator")"),
            configure::Field<&C::Facility>("Facility", R"(default:"service-go" valid:"notAStringValidator")"),
        });
    return d;
  }
};

namespace logging {

// Sets the level from config.LogLevel, switches caller reporting on and
// installs the sinks. An invalid level name ends the process with status 2
// after a message on standard error; no sink is installed then.
void ConfigureLogging(const std::vector<std::int64_t>& hooks, const Configuration& config);
void ConfigureLogging(logcore::Logger& logger, const std::vector<std::int64_t>& hooks,
                      const Configuration& config);

// Installs the sinks in list order; unknown codes are skipped.
void hooksConfiguration(const std::vector<std::int64_t>& hooks, const Configuration& config);
void hooksConfiguration(logcore::Logger& logger, const std::vector<std::int64_t>& hooks,
                        const Configuration& config);

// Standard output with the standard key=value formatter.
void addStdoutHook(const Configuration& config);
void addStdoutHook(logcore::Logger& logger, const Configuration& config);

// The rotating log file with PlainFormatter; the file opens at its first write.
void addFileHook(const Configuration& config);
void addFileHook(logcore::Logger& logger, const Configuration& config);

// The GELF formatter and the asynchronous GELF sender as a hook; does nothing
// when config.GelfHostWithPort is empty.
void addGelfHook(const Configuration& config);
void addGelfHook(logcore::Logger& logger, const Configuration& config);

// {"facility": config.Facility, "process_id": the process id}.
logcore::Map getExtraGelfFields(const Configuration& config);

// Entries dropped so far by the standard logger's sink of that code
// (StdoutHook or FileHook) because its buffer was full; 0 when the sink was
// never installed there. Any thread.
std::uint64_t DroppedEntries(std::int64_t hook);

}  // namespace logging
