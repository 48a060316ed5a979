#pragma once
// The JSON document of a GELF message: members by name, written in
// ascending name order with the service's JSON writer (jsonenc).
#include <boost/json/value.hpp>
#include <chrono>
#include <map>
#include <string>

#include "logcore/logger.h"

namespace logging {

// A field value as JSON: texts, numbers and truth values as themselves, an
// error as its text, a map as an object; a float that is not finite as its
// text form.
boost::json::value GelfValue(const logcore::Value& value);

// Seconds since the epoch with `digits` fraction digits (the rest cut off).
double GelfSeconds(std::chrono::system_clock::time_point t, int digits);

// Members by name; a later value for a name replaces the earlier one.
class GelfDocument {
 public:
  void Set(const std::string& name, boost::json::value value) { members_[name] = std::move(value); }
  // The compact JSON text, members in ascending name order.
  std::string Encode() const;

 private:
  std::map<std::string, boost::json::value> members_;
};

}  // namespace logging
