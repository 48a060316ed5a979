/*
 * Captures what a logcore logger emits and what is written to a file descriptor, so tests can
 * check it. LogCapture installs one shared Sink as both the logger's formatter and its output: the
 * formatter half records each entry, with its text rendering, under a mutex and returns empty
 * text, and the output half ignores what it is given. Lines copies the record, Take empties it,
 * and the string and counting helpers build on one or the other. FdCapture points a descriptor at
 * a pipe and reads it back line by line. LinesBefore writes a marker through that descriptor to
 * find where earlier output ends.
 */
#include "testsupport/logcapture.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <utility>

namespace testsupport {

// Joins the level's name and the message with '|', the form that Short and TakeShort return.
std::string LogLine::Short() const { return std::string(logcore::LevelName(level)) + "|" + message; }

// Formats nothing for the logger to write; records the entry instead.
class LogCapture::Sink : public logcore::Formatter, public logcore::Output {
 public:
  std::string Format(const logcore::Entry& entry) override {
    std::string text = text_.Format(entry);
    // Drops one trailing newline, so the stored text is a single line.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::lock_guard lock(mutex);
    lines.push_back(LogLine{entry.level, entry.message, entry.fields, std::move(text)});
    // The entry is already recorded, so empty text is returned and Write gets nothing to keep.
    return {};
  }
  errors::Error Write(std::string_view) override { return {}; }

  mutable std::mutex mutex;
  std::vector<LogLine> lines;  // GUARDED_BY(mutex)

 private:
  logcore::TextFormatter text_;
};

// The same Sink object is handed to the logger as formatter and as output, so both roles share its
// record for the capture's lifetime.
LogCapture::LogCapture(logcore::Level level, logcore::Logger& logger)
    : logger_(logger), sink_(std::make_shared<Sink>()) {
  logger_.SetFormatter(sink_);
  logger_.SetOutput(sink_);
  logger_.SetLevel(level);
}

// Sets a text formatter on descriptor 2 at Info, not whatever the logger had before the capture;
// no earlier settings are kept.
LogCapture::~LogCapture() {
  logger_.SetFormatter(std::make_shared<logcore::TextFormatter>());
  logger_.SetOutput(std::make_shared<logcore::FdOutput>(2));
  logger_.SetLevel(logcore::Level::Info);
}

std::vector<LogLine> LogCapture::Lines() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->lines;
}

std::vector<LogLine> LogCapture::Take() {
  std::lock_guard lock(sink_->mutex);
  // Leaves the record empty, so a later Take or Lines sees only entries logged after this call.
  return std::exchange(sink_->lines, {});
}

std::vector<std::string> LogCapture::Short() const {
  std::vector<std::string> out;
  for (const auto& line : Lines()) out.push_back(line.Short());
  return out;
}

std::vector<std::string> LogCapture::TakeShort() {
  std::vector<std::string> out;
  for (const auto& line : Take()) out.push_back(line.Short());
  return out;
}

// Matches on the message alone; level and fields play no part.
size_t LogCapture::CountPrefix(std::string_view prefix) const {
  size_t n = 0;
  for (const auto& line : Lines())
    if (line.message.starts_with(prefix)) ++n;
  return n;
}

std::vector<std::string> LogCapture::TakeMessages(logcore::Level level) {
  std::vector<std::string> out;
  for (const auto& line : Take())
    if (line.level == level) out.push_back(line.message);
  return out;
}

// One capture per process, built on first use with LogCapture's default arguments; as a
// function-local static it is destroyed only at exit, so its restoring destructor runs then.
LogCapture& ProcessCapture() {
  static LogCapture capture;
  return capture;
}

// Each call is kept as its own string, so tests can tell separate writes apart.
errors::Error KeptOutput::Write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  writes_.emplace_back(bytes);
  return {};
}

std::vector<std::string> KeptOutput::Writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

FdCapture::FdCapture(int fd) : fd_(fd) {
  // Flushing before the swap sends output that stdio has already buffered to the old target, not
  // into the pipe.
  std::fflush(nullptr);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  saved_ = ::dup(fd_);
  read_ = p[0];
  ::dup2(p[1], fd_);
  ::close(p[1]);
}

FdCapture::~FdCapture() {
  // Flushing first sends buffered output into the pipe before fd_ is pointed back at saved_;
  // anything still unread is lost when read_ closes.
  std::fflush(nullptr);
  ::dup2(saved_, fd_);
  ::close(saved_);
  ::close(read_);
}

// Returns one buffered line per call, without its newline: with buffer "a\nb", it returns "a" and
// keeps "b". It gives nullopt on timeout, on a poll error or at end of stream.
std::optional<std::string> FdCapture::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{read_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(read_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

std::vector<std::string> FdCapture::LinesBefore(const std::string& marker) {
  const std::string line = marker + "\n";
  (void)!::write(fd_, line.data(), line.size());
  std::vector<std::string> lines;
  while (auto l = ReadLine()) {
    if (*l == marker) return lines;
    lines.push_back(*l);
  }
  // Reached when ReadLine gives up before a line equal to the marker arrives.
  throw std::runtime_error("marker not seen");
}

}  // namespace testsupport
