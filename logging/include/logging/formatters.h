#pragma once
// The plain line form of the log file:
//   2024-03-05 14:07:09 ERROR mac FindAllMacListWithLimit:47 Can't get MAC list. err: connection refused
//
// Format keeps no state between calls and only reads Fields, so one
// PlainFormatter may be used from several threads at once.
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "logcore/logger.h"

namespace logging {

// Level word printed for a level's lower-case name. Warning, panic and trace
// have no row: their word is the empty text. Never changed after start-up.
extern const std::map<std::string, std::string, std::less<>> Fields;

// The bare function name and the file's base name without its source
// extension: {"FindAllMacListWithLimit", "mac"} for a caller in
// Dao::MacDao::FindAllMacListWithLimit of .../Dao/mac.cpp.
std::pair<std::string, std::string> CallerFormatter(const logcore::Caller& caller);

// Formats an entry as one plain line; based on the standard text formatter,
// of whose settings it reads only the two below.
class PlainFormatter : public logcore::TextFormatter {
 public:
  using CallerPrettyfierFunc = std::function<std::pair<std::string, std::string>(const logcore::Caller&)>;

  // strftime layout of the entry's local time, e.g. "%Y-%m-%d %H:%M:%S".
  std::string TimestampFormat = "%Y-%m-%d %H:%M:%S";
  // Gives {function text, file text} for the caller frame.
  CallerPrettyfierFunc CallerPrettyfier = CallerFormatter;

  std::string Format(const logcore::Entry& entry) override;
};

}  // namespace logging
