#pragma once
// Small text helpers the service's modules share: integer parsing,
// percent-decoding, the password of a connection string and matching names
// without regard to letter case. Pure functions; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.h"

namespace textutil {

// A decimal 64-bit integer with an optional sign ("+5", "-0"), digits only.
// Errors (code InvalidInput) read
//   parsing "<text>": invalid syntax
//   parsing "<text>": value out of range
// a text with anything but digits after the sign being a syntax error even
// when its digits alone would be out of range.
std::pair<std::int64_t, errors::Error> ParseInt64(std::string_view text);

// Percent-decodes text; with plusAsBlank a "+" becomes a blank (the query
// form). nullopt when an escape is malformed ("%", "%4", "%zz").
enum class Plus { Kept, AsBlank };
std::optional<std::string> PercentDecode(std::string_view text, Plus plus = Plus::Kept);

// The password of a connection string's user information, as written: from
// the first ":" after "scheme://" to an "@", both before any "?". Which "@"
// ends the user information is ambiguous in a malformed string, so the first
// and the last "@" each give a candidate (one when they are the same); none
// without a password.
std::vector<std::string_view> ConnectionPasswords(std::string_view url);

// The text with the password of a connection string replaced by "xxxxx"
// (scheme://user:xxxxx@host...), the password ending at the last "@" before
// any "?"; other texts unchanged.
std::string MaskConnectionPassword(std::string_view url);

// Whether two texts are equal but for the letter case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

// The element of [first, last) named `key`: the one whose name (nameOf(element))
// is exactly `key`, else the last one whose name differs from it only in
// letter case; `last` when there is none.
template <typename It, typename NameOf>
It FindFold(It first, It last, std::string_view key, NameOf nameOf) {
  It folded = last;
  for (It it = first; it != last; ++it) {
    const std::string_view name = nameOf(*it);
    if (name == key) return it;
    if (EqualFold(name, key)) folded = it;
  }
  return folded;
}

}  // namespace textutil
