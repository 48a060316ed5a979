// Settings value parsers: the integer and boolean texts of the environment,
// the settings file and the defaults, against plain reference parsers
// written here. The error texts are checked whole.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "configure/utils.h"

namespace {

enum class Outcome { Ok, Syntax, Range };

// Optional sign, then one or more decimal digits; the value must fit in a
// signed 64-bit integer.
Outcome ReferenceInteger(std::string_view text, std::int64_t& value) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return Outcome::Syntax;
  for (char c : text)
    if (c < '0' || c > '9') return Outcome::Syntax;
  while (text.size() > 1 && text[0] == '0') text.remove_prefix(1);
  if (text.size() > 19) return Outcome::Range;
  __int128 magnitude = 0;
  for (char c : text) magnitude = magnitude * 10 + (c - '0');
  __int128 v = negative ? -magnitude : magnitude;
  if (v < INT64_MIN || v > INT64_MAX) return Outcome::Range;
  value = static_cast<std::int64_t>(v);
  return Outcome::Ok;
}

Outcome ReferenceBoolean(std::string_view text, bool& value) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == t) return value = true, Outcome::Ok;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == f) return value = false, Outcome::Ok;
  return Outcome::Syntax;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string quoted = "parsing \"" + std::string(text) + "\": ";

  std::int64_t want = 0;
  Outcome outcome = ReferenceInteger(text, want);
  auto [n, err] = configure::ParseInteger(text);
  switch (outcome) {
    case Outcome::Ok:
      FUZZ_CHECK(!err, err.Text());
      FUZZ_CHECK(n == want, quoted + std::to_string(n) + " != " + std::to_string(want));
      break;
    case Outcome::Syntax:
      FUZZ_CHECK(err && err.Text() == "ParseInt: " + quoted + "invalid syntax", err.Text());
      break;
    case Outcome::Range:
      FUZZ_CHECK(err && err.Text() == "ParseInt: " + quoted + "value out of range", err.Text());
      break;
  }

  bool wantBool = false;
  Outcome boolOutcome = ReferenceBoolean(text, wantBool);
  auto [b, berr] = configure::ParseBoolean(text);
  if (boolOutcome == Outcome::Ok) {
    FUZZ_CHECK(!berr && b == wantBool, quoted);
  } else {
    FUZZ_CHECK(berr && berr.Text() == "ParseBool: " + quoted + "invalid syntax", berr.Text());
  }

  // The tag reader the settings records are described by takes any text.
  (void)configure::LookupTag(text, "default");
  (void)configure::LookupTag(text, "environment");
  return 0;
}
