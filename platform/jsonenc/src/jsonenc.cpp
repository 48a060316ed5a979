#include "jsonenc/jsonenc.h"

#include <boost/json.hpp>
#include <charconv>
#include <cmath>

#include "utf8/utf8.h"

namespace jsonenc {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, char32_t cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

// Floats as their shortest round-trip text; exponent form outside
// [1e-6, 1e21), written like 1e+21 / 1e-07.
void AppendDouble(std::string& out, double d) {
  // JSON text has no NaN or infinity, so these are written as null.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  // Zero is kept in fixed form. 5e-7 falls below 1e-6 and is written as 5e-07, 1e21 is written as
  // 1e+21, and 0.5 stays 0.5. to_chars without a precision gives the shortest text that reads back
  // to the same double.
  auto fmt = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific
                                                  : std::chars_format::fixed;
  auto r = std::to_chars(buf, buf + sizeof buf, d, fmt);
  out.append(buf, r.ptr);
}

void AppendValue(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case boost::json::kind::double_: AppendDouble(out, v.get_double()); break;
    case boost::json::kind::string: AppendString(out, v.get_string()); break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out += ',';
        first = false;
        AppendValue(out, item);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& member : v.get_object()) {
        if (!first) out += ',';
        first = false;
        AppendString(out, member.key());
        out += ':';
        AppendValue(out, member.value());
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // ASCII is handled one byte at a time; any byte of 0x80 or above goes to the UTF-8 decoder
    // below.
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&': AppendU(out, c); break;
        default:
          if (c < 0x20)
            AppendU(out, c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t n = utf8::Decode(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029)
      AppendU(out, cp);
    else
      out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
}

std::string Encode(const boost::json::value& value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

}  // namespace jsonenc
