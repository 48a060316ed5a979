#pragma once
// Capturing log output in tests.
//
// LogCapture records every entry that reaches a logger (the process-wide one
// unless another is given): its level, message, fields and the key=value
// line the standard formatter makes of it. It installs itself as that
// logger's formatter and output and sets its level; when it goes, the
// logger is back in its initial state (key=value lines on standard error,
// level info). Any thread may log while a test reads.
//
// KeptOutput is an Output that keeps every write, for tests that give a
// logger or a sink their own formatter.
//
// FdCapture redirects a file descriptor (standard output or error) into a
// pipe for its lifetime, so that a test reads what really was written there.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logcore/logger.h"

namespace testsupport {

struct LogLine {
  logcore::Level level = logcore::Level::Info;
  std::string message;
  logcore::Fields fields;
  std::string text;  // the key=value line, without its line feed

  // "level|message", the form tests compare.
  std::string Short() const;
};

class LogCapture {
 public:
  explicit LogCapture(logcore::Level level = logcore::Level::Trace,
                      logcore::Logger& logger = logcore::StandardLogger());
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every entry since the start or the last Take, in order.
  std::vector<LogLine> Lines() const;
  // The same, and forgets them.
  std::vector<LogLine> Take();
  // "level|message" of every entry so far; TakeShort also forgets them.
  std::vector<std::string> Short() const;
  std::vector<std::string> TakeShort();
  // How many entries so far have a message starting with `prefix`.
  size_t CountPrefix(std::string_view prefix) const;

  // The messages of one level, in order, and forgets every entry.
  std::vector<std::string> TakeMessages(logcore::Level level);

 private:
  class Sink;
  logcore::Logger& logger_;
  std::shared_ptr<Sink> sink_;
};

// One capture of the process-wide logger for the whole process, every
// level: for tests whose subject logs from anywhere at any time.
LogCapture& ProcessCapture();

class KeptOutput : public logcore::Output {
 public:
  errors::Error Write(std::string_view bytes) override;
  std::vector<std::string> Writes() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> writes_;  // GUARDED_BY(mutex_)
};

class FdCapture {
 public:
  explicit FdCapture(int fd);
  ~FdCapture();
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // The next line without its line feed, or nullopt when none comes in time.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Writes `marker` to the captured descriptor and returns every line that
  // came before it.
  std::vector<std::string> LinesBefore(const std::string& marker);

 private:
  int fd_;
  int saved_ = -1;
  int read_ = -1;
  std::string buffer_;
};

}  // namespace testsupport
