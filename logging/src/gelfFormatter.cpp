// GelfFormatter: an entry as one GELF document on a line.
#include <string_view>

#include "gelfJson.h"
#include "logging/gelf.h"

namespace logging {
namespace {

// Indexed by syslog severity 0 to 7, this gives the _level_name for each value formatterSeverity
// returns.
constexpr std::string_view kLevelNames[] = {"EMERGENCY", "ALERT",   "CRITICAL",      "ERROR",
                                            "WARNING",   "NOTICE",  "INFORMATIONAL", "DEBUGGING"};

// Syslog severity of the formatter: panic is an emergency here (the
// sender's is an alert).
int formatterSeverity(logcore::Level level) {
  // Trace maps to 6, informational, rather than debug's 7. The 6 after the switch covers values
  // outside the enumeration.
  switch (level) {
    case logcore::Level::Panic: return 0;
    case logcore::Level::Fatal: return 2;
    case logcore::Level::Error: return 3;
    case logcore::Level::Warning: return 4;
    case logcore::Level::Info: return 6;
    case logcore::Level::Debug: return 7;
    case logcore::Level::Trace: return 6;
  }
  return 6;
}

// These are names GELF defines itself; such fields keep their name and are then overwritten by the
// members Format sets after them. A field named full_message is the exception, because Format does
// not set that member.
bool isReservedField(std::string_view key) {
  return key == "version" || key == "host" || key == "short_message" || key == "full_message" ||
         key == "timestamp" || key == "level";
}

}  // namespace

std::string GelfFormatter::Format(const logcore::Entry& entry) {
  const int severity = formatterSeverity(entry.level);
  GelfDocument doc;
  for (const auto& [k, v] : entry.fields) doc.Set(isReservedField(k) ? k : "_" + k, GelfValue(v));
  doc.Set("version", "1.1");
  doc.Set("short_message", boost::json::string(entry.message));
  doc.Set("level", severity);
  // Unlike the sender, the formatter uses the entry's own time, kept to the microsecond.
  doc.Set("timestamp", GelfSeconds(entry.time, 6));
  doc.Set("host", boost::json::string(host_));
  doc.Set("_level_name", boost::json::string(kLevelNames[severity]));
  return doc.Encode() + "\n";
}

}  // namespace logging
