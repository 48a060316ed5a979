/*
 * Turns logger values into JSON and writes GELF documents. GelfValue maps each alternative of a
 * value and recurses into maps. GelfSeconds cuts a time to a given number of decimals. Encode
 * copies the name-sorted members into a JSON object and hands it to jsonenc.
 */
#include "gelfJson.h"

#include <boost/json/object.hpp>
#include <cmath>
#include <variant>

#include "jsonenc/jsonenc.h"

namespace logging {

boost::json::value GelfValue(const logcore::Value& value) {
  // whole lets the double case fall back on the value's own text form.
  struct Visitor {
    const logcore::Value& whole;
    boost::json::value operator()(const std::string& s) const { return boost::json::string(s); }
    boost::json::value operator()(std::int64_t i) const { return i; }
    boost::json::value operator()(std::uint64_t u) const { return u; }
    boost::json::value operator()(double d) const {
      // JSON has no NaN or infinity, so such numbers are sent as text.
      if (!std::isfinite(d)) return boost::json::string(whole.Text());
      return d;
    }
    boost::json::value operator()(bool b) const { return b; }
    boost::json::value operator()(const logcore::Value::ErrorText& e) const { return boost::json::string(e.text); }
    boost::json::value operator()(const std::shared_ptr<const logcore::Map>& m) const {
      boost::json::object out;
      // A null map pointer becomes an empty object.
      if (m)
        for (const auto& [k, v] : *m) out[k] = GelfValue(v);
      return out;
    }
  };
  return std::visit(Visitor{value}, value.Get());
}

double GelfSeconds(std::chrono::system_clock::time_point t, int digits) {
  using namespace std::chrono;
  std::int64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  // Truncates to whole units of 10^-digits seconds: with digits 3, 1700000000123456 µs divided by
  // 1000 gives 1700000000123, which becomes 1700000000.123.
  const std::int64_t units = duration_cast<microseconds>(t.time_since_epoch()).count() / (1000000 / scale);
  return static_cast<double>(units) / static_cast<double>(scale);
}

std::string GelfDocument::Encode() const {
  boost::json::object object;
  object.reserve(members_.size());
  // The std::map already holds the members in name order and has no duplicate names.
  for (const auto& [name, value] : members_) object.emplace(name, value);
  return jsonenc::Encode(object);
}

}  // namespace logging
