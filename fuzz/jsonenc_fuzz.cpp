// JSON writer. Two properties on every input:
//   - the input read as JSON (when it is), encoded and parsed back by
//     Boost.JSON, is the same value, and encoding that gives the same text;
//     every double's text reads back exactly;
//   - the input taken as raw bytes, written as a string literal, parses back
//     to the bytes with every byte that starts no valid UTF-8 sequence
//     replaced by U+FFFD (checked against a plain decoder written here).
// Neither output holds a raw "<", ">", "&", U+2028 or U+2029.
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "jsonenc/jsonenc.h"

namespace {

namespace json = boost::json;

void CheckHtmlSafe(std::string_view text) {
  FUZZ_CHECK(text.find_first_of("<>&") == std::string_view::npos, text);
  FUZZ_CHECK(text.find("\xE2\x80\xA8") == std::string_view::npos, text);
  FUZZ_CHECK(text.find("\xE2\x80\xA9") == std::string_view::npos, text);
}

bool IsNumber(const json::value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }

// Whether b is within a few units in the last place of a. Boost.JSON 1.81
// does not round every decimal text to the nearest double (it reads 5e212 as
// 4.999999999999999e+212), so a double read back by it may be off by that
// much; CheckDoubles checks the writer's texts exactly.
bool Near(double a, double b) {
  for (int i = 0; i < 4 && a != b; ++i) a = std::nextafter(a, b);
  return a == b;
}

// Numbers compare by value whatever their kind: the writer prints a whole
// double without a fraction (1.0 as 1), which reads back as an integer.
bool SameNumber(const json::value& a, const json::value& b) {
  if (a.is_double() || b.is_double()) return Near(a.to_number<double>(), b.to_number<double>());
  if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
  if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
  const json::value& s = a.is_int64() ? a : b;
  const json::value& u = a.is_int64() ? b : a;
  return s.get_int64() >= 0 && static_cast<std::uint64_t>(s.get_int64()) == u.get_uint64();
}

bool Same(const json::value& a, const json::value& b) {
  // JSON has no infinity: the writer puts null (Boost.JSON reads 1e999 as
  // infinity).
  if (a.is_double() && !std::isfinite(a.get_double())) return b.is_null();
  if (IsNumber(a) && IsNumber(b)) return SameNumber(a, b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!Same(x[i], y[i])) return false;
      return true;
    }
    case json::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      if (x.size() != y.size()) return false;
      auto it = y.begin();
      for (const auto& m : x) {
        if (m.key() != it->key() || !Same(m.value(), it->value())) return false;
        ++it;
      }
      return true;
    }
    default:
      return a == b;
  }
}

// Every finite double of the value, written alone, reads back exactly with
// a correctly rounding reader; whether there is any double at all.
bool CheckDoubles(const json::value& v) {
  bool any = false;
  if (v.is_double()) {
    double d = v.get_double();
    if (!std::isfinite(d)) return true;
    std::string text = jsonenc::Encode(v);
    double back = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    FUZZ_CHECK(ec == std::errc() && end == text.data() + text.size() && back == d, text);
    return true;
  }
  if (v.is_array())
    for (const auto& item : v.get_array()) any = CheckDoubles(item) || any;
  if (v.is_object())
    for (const auto& member : v.get_object()) any = CheckDoubles(member.value()) || any;
  return any;
}

// The length of the well-formed UTF-8 sequence at text[i] (Unicode's table
// of well-formed byte sequences), 0 when none starts there.
size_t SequenceAt(std::string_view text, size_t i) {
  auto at = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0x100u; };
  auto in = [](unsigned c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
  unsigned b = at(0);
  if (b < 0x80) return 1;
  if (in(b, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (b == 0xE0) lo = 0xA0;
  if (b == 0xED) hi = 0x9F;
  if (in(b, 0xE0, 0xEF)) return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) ? 3 : 0;
  if (b == 0xF0) lo = 0x90;
  if (b == 0xF4) hi = 0x8F;
  if (in(b, 0xF0, 0xF4)) return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
  return 0;
}

std::string Repaired(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t n = SequenceAt(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

json::value ParseStrict(std::string_view text, boost::system::error_code& ec) {
  json::parse_options options;
  options.max_depth = 64;
  return json::parse(text, ec, json::storage_ptr(), options);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  boost::system::error_code ec;
  json::value value = ParseStrict(input, ec);
  if (!ec) {
    std::string encoded = jsonenc::Encode(value);
    CheckHtmlSafe(encoded);
    json::value back = ParseStrict(encoded, ec);
    FUZZ_CHECK(!ec, encoded + ": " + ec.message());
    FUZZ_CHECK(Same(value, back), encoded);
    if (!CheckDoubles(value)) FUZZ_CHECK(jsonenc::Encode(back) == encoded, encoded);
  }

  std::string literal;
  jsonenc::AppendString(literal, input);
  CheckHtmlSafe(literal);
  json::value text = ParseStrict(literal, ec);
  FUZZ_CHECK(!ec, literal + ": " + ec.message());
  FUZZ_CHECK(text.is_string() && text.get_string() == Repaired(input), literal);
  return 0;
}
