/*
 * Turns log entries into text lines and puts them on outputs. Event::Emit builds an Entry, with
 * the caller's function, file and line when the logger reports callers, and passes it to
 * Logger::Write. Logger::Write fires the matching hooks, then formats and writes the entry while
 * holding the logger's mutex. That mutex also guards the formatter, the output and the hook list.
 * TextFormatter writes key=value pairs and quotes and escapes any value that holds other than
 * plain characters. FdOutput joins entries into chunks of at most PIPE_BUF bytes. Per-thread
 * caches in TimeText, TextFormatter::Format and Event::Emit save repeated work for runs of similar
 * entries.
 */
#include "logcore/logger.h"

#include <limits.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "posixfd/posixfd.h"
#include "utf8/utf8.h"

namespace logcore {

namespace {

// The order must match the Level enum, because LevelName indexes this array by the level's value
// and ParseLevel casts an index back to a Level. Panic comes lowest, so level <= Fatal selects
// panic and fatal.
constexpr std::array<std::string_view, 7> kLevelNames = {"panic", "fatal", "error", "warning",
                                                         "info",  "debug", "trace"};

// Lowers ASCII letters only and leaves every other byte as it is, so "WARN" becomes "warn".
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Shortest round-trip form as %g prints it: an exponent ("1e+06") when the
// decimal exponent is below -4 or at least 6, plain digits otherwise.
std::string FloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Scientific form with no precision gives the shortest text that reads back to the same double.
  // For example, 1e6 gives "1e+06" with exponent 6 and is returned, while 0.001 gives "1e-03" with
  // exponent -3 and falls through to the fixed form "0.001".
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
  if (d != 0 && (exp < -4 || exp >= 6)) return sci;
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

void AppendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  static const char* kHex = "0123456789abcdef";
  out += prefix;
  // Emits nibbles from the most significant down. For example, value 0x1b with 2 digits uses
  // shifts 4 and 0 and gives "1b".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

std::string RFC3339(std::chrono::system_clock::time_point tp) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  // Uses local time to the whole second, so fractions of a second never appear.
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  // tm_gmtoff is seconds east of UTC. For example, -19800 gives sign '-', 19800/3600 = 5 and
  // (19800%3600)/60 = 30, so "-05:30"; an offset of zero is written as "Z".
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    off = std::labs(off);
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

// RFC3339 of the entry's second; the text of the last second is kept per
// thread, as most entries share their second with the one before.
const std::string& TimeText(std::chrono::system_clock::time_point tp) {
  // The text depends only on the whole second, so reuse is exact. The returned reference stays
  // valid until this thread's next call.
  thread_local std::time_t second = -1;
  thread_local std::string text;
  const std::time_t t = std::chrono::system_clock::to_time_t(tp);
  if (t != second) {
    text = RFC3339(tp);
    second = t;
  }
  return text;
}

void WriteStderr(const std::string& text) {
  FdOutput(STDERR_FILENO).Write(text);
}

}  // namespace

std::string_view LevelName(Level level) {
  auto i = static_cast<int>(level);
  // Values outside the array, such as a cast from an out-of-range int, print as "unknown" rather
  // than indexing past the end.
  if (i < 0 || i >= static_cast<int>(kLevelNames.size())) return "unknown";
  return kLevelNames[i];
}

std::optional<Level> ParseLevel(std::string_view text) {
  std::string lower = Lower(text);
  // "warn" is accepted as an alias and is checked before the table, which holds only "warning".
  if (lower == "warn") return Level::Warning;
  for (size_t i = 0; i < kLevelNames.size(); ++i)
    if (lower == kLevelNames[i]) return static_cast<Level>(i);
  return std::nullopt;
}

// ---------------------------------------------------------------------------

std::string Value::Text() const {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return FloatText(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const ErrorText& e) const { return e.text; }
    std::string operator()(const std::shared_ptr<const Map>& m) const {
      std::string out = "map[";
      bool first = true;
      // Keys come in the map's own iteration order and are not quoted, and nested maps recurse.
      // For example, {a:1, b:{c:x}} prints map[a:1 b:map[c:x]].
      for (const auto& [k, v] : *m) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        out += v.Text();
      }
      out += ']';
      return out;
    }
  };
  return std::visit(Visitor{}, v_);
}

bool Value::operator==(const Value& other) const {
  // Different alternatives never compare equal, so int64 1 and uint64 1 differ.
  if (v_.index() != other.v_.index()) return false;
  // Maps compare by their contents, not by the shared pointer.
  if (auto* m = std::get_if<std::shared_ptr<const Map>>(&v_)) {
    const auto& o = std::get<std::shared_ptr<const Map>>(other.v_);
    return **m == *o;
  }
  return v_ == other.v_;
}

// ---------------------------------------------------------------------------

bool TextFormatter::NeedsQuoting(std::string_view text) {
  // An empty value has no character to reject, so it is not quoted and prints as "key=".
  for (char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

std::string TextFormatter::Quote(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

void TextFormatter::AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  // Runs of plain printable ASCII are copied in one append. Everything else is decoded and escaped
  // one code point at a time.
  for (size_t i = 0; i < text.size();) {
    // Printable ASCII other than the two escaped characters goes as it is.
    size_t plain = i;
    while (plain < text.size() && text[plain] >= 0x20 && text[plain] < 0x7F && text[plain] != '"' &&
           text[plain] != '\\')
      ++plain;
    if (plain > i) {
      out.append(text.data() + i, plain - i);
      i = plain;
      continue;
    }
    char32_t cp;
    size_t n = utf8::Decode(text, i, cp);
    // An invalid UTF-8 byte becomes \xNN, and decoding resumes at the very next byte.
    if (n == 0) {
      AppendHex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    i += n;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          AppendHex(out, "\\x", static_cast<unsigned>(cp), 2);
        } else if (cp >= 0x80 && cp < 0xA0) {
          AppendHex(out, "\\u", static_cast<unsigned>(cp), 4);
        } else {
          utf8::Append(out, cp);
        }
    }
  }
  out += '"';
}

std::string TextFormatter::Format(const Entry& entry) {
  // An entry without fields that repeats the last one of this thread within
  // the same second (level, message and place alike) is the same line: a
  // burst of one error costs a comparison per line, not a formatting.
  struct Last {
    const TextFormatter* formatter = nullptr;
    std::time_t second = -1;
    Level level = Level::Info;
    std::string message;
    std::optional<Caller> caller;
    std::string line;
  };
  // The cache belongs to the thread and is keyed by formatter address, so two formatters never
  // hand out each other's lines. Entries with fields neither use the cache nor replace it.
  thread_local Last last;
  const std::time_t second = std::chrono::system_clock::to_time_t(entry.time);
  const bool repeatable = entry.fields.empty();
  if (repeatable && last.formatter == this && last.second == second && last.level == entry.level &&
      last.message == entry.message && last.caller.has_value() == entry.caller.has_value() &&
      (!entry.caller || (last.caller->line == entry.caller->line && last.caller->file == entry.caller->file &&
                         last.caller->function == entry.caller->function)))
    return last.line;
  std::string line;
  line.reserve(128 + entry.message.size());
  auto append = [&line](std::string_view key, std::string_view value) {
    if (!line.empty()) line += ' ';
    line += key;
    line += '=';
    if (NeedsQuoting(value))
      AppendQuoted(line, value);
    else
      line += value;
  };
  append("time", TimeText(entry.time));
  append("level", LevelName(entry.level));
  if (!entry.message.empty()) append("msg", entry.message);
  if (entry.caller) {
    append("func", entry.caller->function);
    // The ':' is not a plain character, so the place is always quoted, as in file="main.cpp:42".
    append("file", entry.caller->file + ":" + std::to_string(entry.caller->line));
  }
  // Fields follow the iteration order of entry.fields.
  for (const auto& [key, value] : entry.fields) append(key, value.Text());
  line += '\n';
  if (repeatable) {
    last.formatter = this;
    last.second = second;
    last.level = entry.level;
    last.message = entry.message;
    last.caller = entry.caller;
    last.line = line;
  }
  return line;
}

std::vector<errors::Error> Output::WriteEntries(std::string_view bytes, std::span<const std::size_t> sizes) {
  std::vector<errors::Error> failures;
  // sizes splits bytes into entries. Each entry gets its own Write and, on failure, its own error.
  for (const std::size_t size : sizes) {
    if (auto err = Write(bytes.substr(0, size))) failures.push_back(std::move(err));
    bytes.remove_prefix(size);
  }
  return failures;
}

std::vector<errors::Error> FdOutput::WriteEntries(std::string_view bytes, std::span<const std::size_t> sizes) {
  std::vector<errors::Error> failures;
  size_t i = 0;
  while (i < sizes.size()) {
    size_t len = sizes[i];
    size_t j = i + 1;
    while (j < sizes.size() && len + sizes[j] <= PIPE_BUF) len += sizes[j++];
    if (auto err = Write(bytes.substr(0, len))) {
      // What part reached the descriptor is unknown: count every entry of
      // the chunk as lost, as separate writes would have.
      for (; i < j; ++i) failures.push_back(err);
    }
    bytes.remove_prefix(len);
    i = j;
  }
  return failures;
}

errors::Error FdOutput::Write(std::string_view bytes) {
  // result.error holds an errno value, which is turned into text with strerror.
  if (const auto result = posixfd::WriteAll(fd_, bytes); result.error)
    return errors::Error::New(std::string("write: ") + std::strerror(result.error), errors::Code::IO);
  return {};
}

// Reduces a pretty function signature to its qualified name. For example, "void
// ns::Foo<int>::bar(int) const" becomes "ns::Foo<int>::bar". When no parameter list is found, the
// text is returned as it came.
std::string QualifiedFunctionName(std::string_view pretty) {
  // Find the '(' that opens the parameter list: the first one at template
  // depth 0 that follows a name character.
  int angle = 0;
  size_t open = std::string_view::npos;
  for (size_t i = 0; i < pretty.size(); ++i) {
    char c = pretty[i];
    if (c == '<') {
      ++angle;
    } else if (c == '>') {
      if (angle > 0) --angle;
    } else if (c == '(' && angle == 0 && i > 0) {
      char p = pretty[i - 1];
      // A '(' preceded by a space, ':' or another '(' is not taken as the parameter list, and the
      // scan goes on past it.
      if (std::isalnum(static_cast<unsigned char>(p)) || p == '_' || p == '>') {
        open = i;
        break;
      }
    }
  }
  if (open == std::string_view::npos) return std::string(pretty);
  // Walk back to the blank that separates the return type, at depth 0.
  size_t start = 0;
  angle = 0;
  for (size_t i = open; i-- > 0;) {
    char c = pretty[i];
    if (c == '>') {
      ++angle;
    } else if (c == '<') {
      if (angle > 0) --angle;
    } else if (c == ' ' && angle == 0) {
      start = i + 1;
      break;
    }
  }
  std::string name(pretty.substr(start, open - start));
  // Leading pointer or reference marks of the return type.
  while (!name.empty() && (name[0] == '*' || name[0] == '&')) name.erase(0, 1);
  return name;
}

// ---------------------------------------------------------------------------

Logger::Logger()
    : level_(static_cast<int>(Level::Info)),
      formatter_(std::make_shared<TextFormatter>()),
      output_(std::make_shared<FdOutput>(STDERR_FILENO)) {}

void Logger::SetFormatter(std::shared_ptr<Formatter> formatter) {
  std::lock_guard lock(mutex_);
  // The old formatter ends up in the parameter and is released when the function returns, after
  // the lock is gone.
  formatter_.swap(formatter);
}

void Logger::SetOutput(std::shared_ptr<Output> output) {
  {
    std::lock_guard lock(mutex_);
    output_.swap(output);
  }
  // The old output may be a buffer that flushes as it goes: not under the lock.
  output.reset();
}

void Logger::Flush() {
  std::shared_ptr<Output> output;
  std::vector<std::shared_ptr<Hook>> hooks;
  {
    std::lock_guard lock(mutex_);
    // Copies are taken under the lock, and the flushes run outside it. Hooks flush first, then the
    // output.
    output = output_;
    hooks = hooks_;
  }
  for (const auto& hook : hooks) hook->Flush();
  output->Flush();
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard lock(mutex_);
  hooks_.push_back(std::move(hook));
}

void Logger::Write(Entry entry) {
  std::vector<std::shared_ptr<Hook>> hooks;
  {
    std::lock_guard lock(mutex_);
    // Hooks run on a copy, outside the lock, so a hook added meanwhile is first seen by the next
    // entry. Hook failures go to stderr and never stop the write.
    hooks = hooks_;
  }
  for (const auto& hook : hooks) {
    if (!hook->Fires(entry.level)) continue;
    if (auto err = hook->Fire(entry)) WriteStderr("Failed to fire hook: " + err.Text() + "\n");
  }

  std::shared_ptr<Output> output;
  {
    std::lock_guard lock(mutex_);
    // Formatting and writing happen under one lock, so entries from many threads reach the output
    // one at a time and are never interleaved. A write error goes to stderr and is not returned.
    std::string bytes = formatter_->Format(entry);
    if (auto err = output_->Write(bytes)) WriteStderr("Failed to write to log, " + err.Text() + "\n");
    if (entry.level <= Level::Fatal) output = output_;
  }
  // The last words before a crash or an abrupt end must not wait in a buffer.
  if (output) output->Flush();
}

Logger& StandardLogger() {
  // A heap object that is never freed, so it stays usable from exit handlers and other static
  // destructors.
  static Logger* logger = new Logger();  // never destroyed: used until exit
  return *logger;
}

void Flush() { StandardLogger().Flush(); }

void Event::Emit(std::string message) {
  Entry entry;
  entry.time = std::chrono::system_clock::now();
  entry.level = level_;
  entry.message = std::move(message);
  // The fields are moved out, so an Event carries its fields into one entry only.
  entry.fields = std::move(fields_);
  if (logger_->ReportCaller()) {
    // Entries from one place often follow each other: its name is kept.
    thread_local const char* lastFunction = nullptr;
    thread_local std::string lastName;
    // Compares pointers, not text, which works because source_location's strings are static. Equal
    // text at a different address only costs one more parse.
    if (loc_.function_name() != lastFunction) {
      lastName = QualifiedFunctionName(loc_.function_name());
      lastFunction = loc_.function_name();
    }
    entry.caller = Caller{lastName, loc_.file_name(), static_cast<int>(loc_.line())};
  }
  logger_->Write(std::move(entry));
}

}  // namespace logcore
