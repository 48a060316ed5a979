/*
 * Configures a logger's level, caller reporting, formatters, outputs and hooks from a
 * Configuration and a list of hook numbers. Each overload without a logger acts on
 * logcore::StandardLogger(). The stdout and file hooks each call SetFormatter and SetOutput, and
 * the GELF hook calls SetFormatter, so the order of the hook list decides what the logger ends up
 * with. Each sink's output is wrapped in a BufferedOutput. The ones installed on the standard
 * logger are recorded by hook number, so DroppedEntries can report how many entries each has
 * dropped.
 */
#include "logging/logging.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>

#include "logcore/buffered.h"
#include "logging/formatters.h"
#include "logging/gelf.h"
#include "logging/rotatingfile.h"

namespace logging {

namespace {
// Entries waiting for a sink's writer thread: some 20,000 lines of 200 bytes.
constexpr std::size_t kSinkBufferBytes = logcore::BufferedOutput::kDefaultMaxBytes;

// The buffered outputs installed on the standard logger, for their drop counts.
std::mutex installedMutex;
// Weak pointers leave ownership with the logger. Once an output is destroyed, its entry no longer
// locks, and DroppedEntries reports 0. Installing the same hook again replaces the entry.
std::map<std::int64_t, std::weak_ptr<logcore::BufferedOutput>> installed;  // GUARDED_BY(installedMutex)

// Wraps `target` in a BufferedOutput of kSinkBufferBytes. Only outputs made for the standard
// logger are recorded, so outputs of other loggers never show up in DroppedEntries.
std::shared_ptr<logcore::BufferedOutput> buffered(logcore::Logger& logger, std::int64_t hook,
                                                  std::shared_ptr<logcore::Output> target,
                                                  logcore::BufferedOutput::DropReport report) {
  auto output = std::make_shared<logcore::BufferedOutput>(std::move(target), kSinkBufferBytes, std::move(report));
  if (&logger == &logcore::StandardLogger()) {
    std::lock_guard lock(installedMutex);
    installed[hook] = output;
  }
  return output;
}
}  // namespace

void ConfigureLogging(const std::vector<std::int64_t>& hooks, const Configuration& config) {
  ConfigureLogging(logcore::StandardLogger(), hooks, config);
}

void ConfigureLogging(logcore::Logger& logger, const std::vector<std::int64_t>& hooks,
                      const Configuration& config) {
  // An unknown level name ends the process with exit status 2. Before exiting, the quoted name is
  // written to standard error and flushed, because nothing is logged yet.
  const auto level = logcore::ParseLevel(config.LogLevel);
  if (!level) {
    const std::string text = "not a valid log Level: " + logcore::TextFormatter::Quote(config.LogLevel) + "\n";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    std::exit(2);
  }
  logger.SetLevel(*level);
  // Caller reporting is on for every configuration, whatever hooks follow.
  logger.SetReportCaller(true);
  hooksConfiguration(logger, hooks, config);
}

void hooksConfiguration(const std::vector<std::int64_t>& hooks, const Configuration& config) {
  hooksConfiguration(logcore::StandardLogger(), hooks, config);
}

void hooksConfiguration(logcore::Logger& logger, const std::vector<std::int64_t>& hooks,
                        const Configuration& config) {
  // Hook numbers other than the three known ones are skipped. A number listed twice runs its setup
  // twice.
  for (const std::int64_t hook : hooks) {
    switch (hook) {
      case StdoutHook: addStdoutHook(logger, config); break;
      case FileHook: addFileHook(logger, config); break;
      case GelfHook: addGelfHook(logger, config); break;
      default: break;
    }
  }
}

void addStdoutHook(const Configuration& config) { addStdoutHook(logcore::StandardLogger(), config); }

void addStdoutHook(logcore::Logger& logger, const Configuration& /*config*/) {
  auto formatter = std::make_shared<logcore::TextFormatter>();
  // The same formatter formats both the logger's lines and the buffered output's drop reports, so
  // drop notices look like ordinary lines.
  logger.SetOutput(buffered(logger, StdoutHook, std::make_shared<logcore::FdOutput>(STDOUT_FILENO),
                            logcore::ReportDropsWith(formatter)));
  logger.SetFormatter(std::move(formatter));
}

void addFileHook(const Configuration& config) { addFileHook(logcore::StandardLogger(), config); }

void addFileHook(logcore::Logger& logger, const Configuration& config) {
  // The file formatter prints the caller, so caller reporting is switched on here too, in case
  // this is called without ConfigureLogging.
  logger.SetReportCaller(true);
  auto formatter = std::make_shared<PlainFormatter>();
  formatter->TimestampFormat = "%Y-%m-%d %H:%M:%S";
  formatter->CallerPrettyfier = CallerFormatter;
  logger.SetFormatter(formatter);
  auto file = std::make_shared<RotatingFile>(RotatingFileSettings{
      .Filename = config.FileLog,
      .MaxSize = config.MaxSize,
      .MaxAge = config.MaxAge,
      .MaxBackups = config.MaxBackups,
      .Compress = config.Compress,
  });
  logger.SetOutput(buffered(logger, FileHook, std::move(file), logcore::ReportDropsWith(std::move(formatter))));
}

void addGelfHook(const Configuration& config) { addGelfHook(logcore::StandardLogger(), config); }

void addGelfHook(logcore::Logger& logger, const Configuration& config) {
  // With no GELF address this hook does nothing at all, and the formatter set by an earlier hook
  // is left in place.
  if (config.GelfHostWithPort.empty()) return;
  logger.SetFormatter(std::make_shared<GelfFormatter>(config.GelfHostWithPort));
  // GelfSender::New can return a sender together with an error. The error is logged through this
  // same logger.
  auto [sender, err] = GelfSender::New(config.GelfHostWithPort, getExtraGelfFields(config));
  if (err) {
    logcore::Event(logger, logcore::Level::Error, std::source_location::current())
        .With("error", err)
        .Msg("Can't create Gelf logger");
  }
  // The sender is added even when creating it failed.
  logger.AddHook(std::move(sender));
}

// The lock is held only while looking up the output. Dropped() is called outside it, on a shared
// pointer that keeps the output alive. An unknown hook or an output already destroyed gives 0.
std::uint64_t DroppedEntries(std::int64_t hook) {
  std::shared_ptr<logcore::BufferedOutput> output;
  {
    std::lock_guard lock(installedMutex);
    auto it = installed.find(hook);
    if (it != installed.end()) output = it->second.lock();
  }
  return output ? output->Dropped() : 0;
}

// These fields are handed to the GELF sender, which sends them with every message.
logcore::Map getExtraGelfFields(const Configuration& config) {
  return logcore::Map{
      {"facility", logcore::Value(config.Facility)},
      {"process_id", logcore::Value(static_cast<std::int64_t>(::getpid()))},
  };
}

}  // namespace logging
