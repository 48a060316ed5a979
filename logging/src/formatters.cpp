/*
 * Builds the plain log line from the entry's local time, the level word from Fields, the caller's
 * short file and function names, the caller's line number, and the message with its fields
 * appended. The caller names come from CallerPrettyfier, or from CallerFormatter when that is
 * empty. CallerFormatter strips directories, one source extension and any qualifiers. Format keeps
 * no cache, so each call reads only the entry, Fields and the two settings.
 */
#include "logging/formatters.h"

#include <ctime>

namespace logging {

const std::map<std::string, std::string, std::less<>> Fields = {
    {"error", "ERROR"},
    {"debug", "DEBUG"},
    {"info", "INFO"},
    {"fatal", "FATAL"},
};

namespace {

// Source extensions cut from a file's base name, tried in this order.
constexpr std::string_view kSourceExtensions[] = {".cpp", ".hpp", ".h"};

// Gives the text after the last separator, or the whole text when the separator does not occur:
// afterLast("a::b::c", "::") is "c".
std::string_view afterLast(std::string_view text, std::string_view separator) {
  const auto at = text.rfind(separator);
  return at == std::string_view::npos ? text : text.substr(at + separator.size());
}

// Renders t in local time with the strftime layout into a 128-byte buffer; strftime returns 0 when
// the result does not fit, so an over-long result becomes the empty text.
std::string timeText(std::chrono::system_clock::time_point t, const std::string& layout) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[128];
  const size_t n = std::strftime(buf, sizeof buf, layout.c_str(), &tm);
  return std::string(buf, n);
}

}  // namespace

std::pair<std::string, std::string> CallerFormatter(const logcore::Caller& caller) {
  std::string_view file = afterLast(caller.file, "/");
  // Only the first extension found is cut, and each is searched from the right: "mac.cpp" gives
  // "mac", and "x.h.cpp" gives "x.h" because .cpp is tried before .h.
  for (std::string_view ext : kSourceExtensions) {
    if (const auto at = file.rfind(ext); at != std::string_view::npos) {
      file = file.substr(0, at);
      break;
    }
  }
  // Strips namespaces first and then any dot-qualified prefix:
  // "Dao::MacDao::FindAllMacListWithLimit" becomes "FindAllMacListWithLimit".
  const std::string_view function = afterLast(afterLast(caller.function, "::"), ".");
  return {std::string(function), std::string(file)};
}

std::string PlainFormatter::Format(const logcore::Entry& entry) {
  const std::string time = timeText(entry.time, TimestampFormat);

  // An entry without a caller uses a default-constructed frame, so the line still has its file,
  // function and line slots.
  static const logcore::Caller kNoCaller;
  const logcore::Caller& caller = entry.caller ? *entry.caller : kNoCaller;
  auto [function, file] = CallerPrettyfier ? CallerPrettyfier(caller) : CallerFormatter(caller);

  std::string message = entry.message;
  // Fields follow ". " as key: value pairs joined by commas, in the entry's field order: message
  // "boom" with field err=refused gives "boom. err: refused".
  if (!entry.fields.empty()) {
    std::string fieldText;
    for (const auto& [key, value] : entry.fields) {
      if (!fieldText.empty()) fieldText += ", ";
      fieldText += key;
      fieldText += ": ";
      fieldText += value.Text();
    }
    message += ". ";
    message += fieldText;
  }

  // A level with no row in Fields leaves the word empty, so a warning line has two spaces between
  // the time and the file.
  std::string_view word;
  if (auto it = Fields.find(logcore::LevelName(entry.level)); it != Fields.end()) word = it->second;

  std::string line;
  line.reserve(time.size() + word.size() + file.size() + function.size() + message.size() + 16);
  line += time;
  line += ' ';
  line += word;
  line += ' ';
  line += file;
  line += ' ';
  line += function;
  line += ':';
  line += std::to_string(caller.line);
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

}  // namespace logging
