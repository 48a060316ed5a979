#pragma once
// The process-wide leveled logger.
//
// One Logger (StandardLogger()) is shared by the whole process. It has exactly
// one Formatter, one Output and any number of Hooks. Its level is stored
// atomically; formatter, output and hooks are changed under its lock. An entry
// is formatted and written under that lock as one write, so lines from several
// threads never interleave. A BufferedOutput (logcore/buffered.h) takes the
// system call off that path; Flush waits for what it holds. An entry whose level is filtered out is never
// built: the Event returned by Error(), Info(), ... is inert then, and its
// With()/Msg() calls neither format nor allocate.
//
// Usage:
//   logcore::Error().With("err", err).Msg("Can't get MAC list");
//   logcore::Debug().Msg("Write message to aps ", payload);
//
// Initial state: standard error, the key=value TextFormatter, level info, no
// caller reporting.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "errors/error.h"

namespace logcore {

enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

// Lower-case name of a level ("panic" ... "trace"); "unknown" outside 0..6.
std::string_view LevelName(Level level);
// Parses a level name without regard to case; "warn" and "warning" both give
// Warning. Any other text, the empty one included, gives nullopt.
std::optional<Level> ParseLevel(std::string_view text);

// ---------------------------------------------------------------------------
// Field values.

class Value;
using Map = std::map<std::string, Value>;

// A field value: a text, a whole number, a float, a truth value, an error or
// a map of such values. Text() gives its default text form.
class Value {
 public:
  struct ErrorText {
    std::string text;
    bool operator==(const ErrorText&) const = default;
  };
  using Storage = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, ErrorText,
                               std::shared_ptr<const Map>>;

  Value() : v_(std::string()) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s ? s : "")) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  Value(float d) : v_(static_cast<double>(d)) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>)
  Value(I i) : v_(static_cast<std::int64_t>(i)) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>)
  Value(I i) : v_(static_cast<std::uint64_t>(i)) {}
  // An error is kept as its text; none reads "<nil>".
  Value(const errors::Error& e) : v_(ErrorText{e ? e.Text() : std::string("<nil>")}) {}
  Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}

  const Storage& Get() const { return v_; }
  bool IsText() const { return std::holds_alternative<std::string>(v_); }
  bool IsError() const { return std::holds_alternative<ErrorText>(v_); }
  // Default text form: a text unchanged, numbers in decimal (floats in their
  // shortest form), true/false, an error's text, a map as
  // "map[k1:v1 k2:v2]" in ascending key order.
  std::string Text() const;

  bool operator==(const Value& other) const;

 private:
  Storage v_;
};

using Fields = Map;

// ---------------------------------------------------------------------------
// Entries and the pluggable parts.

struct Caller {
  std::string function;  // fully qualified, e.g. "Dao::MacDao::FindAllMacListWithLimit"
  std::string file;      // full source path
  int line = 0;
};

struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string message;
  Fields fields;
  std::optional<Caller> caller;  // set while caller reporting is on
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  // Returns the bytes to write for one entry.
  virtual std::string Format(const Entry& entry) = 0;
};

class Output {
 public:
  virtual ~Output() = default;
  // Writes the bytes of one entry; returns an error when they could not be
  // written. Called under the logger's lock, one entry at a time.
  virtual errors::Error Write(std::string_view bytes) = 0;
  // Writes several whole entries in order: `bytes` holds them back to back,
  // `sizes` gives their lengths. Returns one error for each entry that could
  // not be written (none when all were). Called by a BufferedOutput's writer
  // thread; the default writes the entries one by one through Write, an
  // output that can write many at once overrides it.
  virtual std::vector<errors::Error> WriteEntries(std::string_view bytes, std::span<const std::size_t> sizes);
  // Returns once every entry written so far has reached the output's target.
  // Direct outputs have nothing to wait for.
  virtual void Flush() {}
};

class Hook {
 public:
  virtual ~Hook() = default;
  // Whether the hook wants entries of this level.
  virtual bool Fires(Level level) const = 0;
  // Called for every entry that passes the logger's filter and whose level
  // the hook wants, before the entry is formatted. Must not block for long.
  virtual errors::Error Fire(const Entry& entry) = 0;
  // Returns once what the hook still holds of earlier entries has gone out,
  // or after a bound of the hook's own. Logger::Flush calls it.
  virtual void Flush() {}
};

// The standard key=value formatter: time=... level=... msg=... func=...
// file=... then the fields in ascending key order.
class TextFormatter : public Formatter {
 public:
  std::string Format(const Entry& entry) override;
  // Whether a value must be written in double quotes: true unless it holds
  // only letters, digits and - . / @ ^ _ + (the empty text is written bare).
  static bool NeedsQuoting(std::string_view text);
  // The text in double quotes with backslash escapes.
  static std::string Quote(std::string_view text);
  static void AppendQuoted(std::string& out, std::string_view text);
};

// Writes to a file descriptor (standard output or standard error).
class FdOutput : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  errors::Error Write(std::string_view bytes) override;
  // Whole entries, as many as fit in PIPE_BUF bytes per system call, so that
  // on a pipe no line is split by another writer (a longer entry goes alone).
  std::vector<errors::Error> WriteEntries(std::string_view bytes, std::span<const std::size_t> sizes) override;

 private:
  int fd_;
};

// Extracts "ns::Type::function" from a compiler's pretty function signature.
std::string QualifiedFunctionName(std::string_view pretty);

// ---------------------------------------------------------------------------

class Logger {
 public:
  Logger();  // initial state, see the header comment

  void SetLevel(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
  Level GetLevel() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  bool IsLevelEnabled(Level level) const {
    return static_cast<int>(level) <= level_.load(std::memory_order_relaxed);
  }
  void SetReportCaller(bool on) { report_caller_.store(on, std::memory_order_relaxed); }
  bool ReportCaller() const { return report_caller_.load(std::memory_order_relaxed); }

  void SetFormatter(std::shared_ptr<Formatter> formatter);
  void SetOutput(std::shared_ptr<Output> output);
  void AddHook(std::shared_ptr<Hook> hook);

  // Runs the hooks, formats the entry and writes it. Failures go to standard
  // error as "Failed to fire hook: %v\n" and "Failed to write to log, %v\n".
  // A panic or fatal entry is flushed to the output's target before Write
  // returns.
  void Write(Entry entry);

  // Waits until every entry written so far has reached the output's target
  // (see BufferedOutput) and has left the hooks (Hook::Flush). Any thread;
  // not from an Output or Hook.
  void Flush();

 private:
  std::atomic<int> level_;
  std::atomic<bool> report_caller_{false};
  std::mutex mutex_;
  std::shared_ptr<Formatter> formatter_;       // GUARDED_BY(mutex_)
  std::shared_ptr<Output> output_;             // GUARDED_BY(mutex_)
  std::vector<std::shared_ptr<Hook>> hooks_;   // GUARDED_BY(mutex_)
};

// The one process-wide logger.
Logger& StandardLogger();

// StandardLogger().Flush(): for an orderly end of the process.
void Flush();

// ---------------------------------------------------------------------------
// Building messages from operands.

namespace detail {

template <typename T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;

template <typename T>
concept Streamable = requires(std::ostream& os, const T& t) { os << t; };

// Appends the default text form of one operand.
template <typename T>
void AppendOperand(std::string& out, const T& v) {
  using D = std::decay_t<T>;
  if constexpr (TextLike<D>) {
    out += std::string_view(v);
  } else if constexpr (std::is_same_v<D, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<D, errors::Error> || std::is_same_v<D, Value> ||
                       std::is_arithmetic_v<D>) {
    out += Value(v).Text();
  } else if constexpr (Streamable<D>) {
    std::ostringstream os;
    os << v;
    out += os.str();
  } else {
    static_assert(Streamable<D>, "operand has no text form: give it an operator<<");
  }
}

}  // namespace detail

// Joins operands into one message: their default text forms with no
// separator, except a blank between two neighbouring operands when neither is
// a text.
template <typename... Ops>
std::string Sprint(const Ops&... ops) {
  std::string out;
  bool prev_text = true;
  bool first = true;
  auto one = [&](const auto& op) {
    constexpr bool is_text = detail::TextLike<std::decay_t<decltype(op)>>;
    if (!first && !prev_text && !is_text) out += ' ';
    detail::AppendOperand(out, op);
    prev_text = is_text;
    first = false;
  };
  (one(ops), ...);
  return out;
}

// One log entry under construction. Inert when its level is filtered out.
class Event {
 public:
  Event(Logger& logger, Level level, std::source_location loc)
      : logger_(logger.IsLevelEnabled(level) ? &logger : nullptr), level_(level), loc_(loc) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  Event(Event&&) = default;

  bool Enabled() const { return logger_ != nullptr; }

  template <typename T>
  Event& With(std::string_view key, const T& value) & {
    if (logger_) fields_.insert_or_assign(std::string(key), Value(value));
    return *this;
  }
  template <typename T>
  Event&& With(std::string_view key, const T& value) && {
    if (logger_) fields_.insert_or_assign(std::string(key), Value(value));
    return std::move(*this);
  }
  Event& WithFields(const Fields& fields) & {
    if (logger_)
      for (const auto& [k, v] : fields) fields_.insert_or_assign(k, v);
    return *this;
  }
  Event&& WithFields(const Fields& fields) && { return std::move(WithFields(fields)); }

  // Logs the entry with the operands joined as Sprint does.
  template <typename... Ops>
  void Msg(const Ops&... ops) {
    if (!logger_) return;
    Emit(Sprint(ops...));
  }

 private:
  void Emit(std::string message);

  Logger* logger_;
  Level level_;
  std::source_location loc_;
  Fields fields_;
};

inline Event Panic(std::source_location loc = std::source_location::current()) {
  return Event(StandardLogger(), Level::Panic, loc);
}
inline Event Fatal(std::source_location loc = std::source_location::current()) {
  return Event(StandardLogger(), Level::Fatal, loc);
}
inline Event Error(std::source_location loc = std::source_location::current()) {
  return Event(StandardLogger(), Level::Error, loc);
}
inline Event Warn(std::source_location loc = std::source_location::current()) {
  return Event(StandardLogger(), Level::Warning, loc);
}
inline Event Info(std::source_location loc = std::source_location::current()) {
  return Event(StandardLogger(), Level::Info, loc);
}
inline Event Debug(std::source_location loc = std::source_location::current()) {
  return Event(StandardLogger(), Level::Debug, loc);
}
inline Event Trace(std::source_location loc = std::source_location::current()) {
  return Event(StandardLogger(), Level::Trace, loc);
}
inline Event At(Level level, std::source_location loc = std::source_location::current()) {
  return Event(StandardLogger(), level, loc);
}

}  // namespace logcore
