#include "textutil/textutil.h"

#include <charconv>
#include <limits>

namespace textutil {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

errors::Error ParseError(std::string_view text, std::string_view reason) {
  return errors::Error::New("parsing \"" + std::string(text) + "\": " + std::string(reason),
                            errors::Code::InvalidInput);
}

// The user information of a connection string without its scheme and
// options, or nullopt when the text has no "://".
std::optional<std::string_view> Authority(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  auto rest = url.substr(scheme + 3);
  return rest.substr(0, rest.find('?'));
}

}  // namespace

std::pair<std::int64_t, errors::Error> ParseInt64(std::string_view text) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  bool negative = false;
  if (begin != end && (*begin == '+' || *begin == '-')) {
    negative = *begin == '-';
    ++begin;
  }
  // from_chars would take a second sign; digits must follow at once.
  if (begin == end || *begin < '0' || *begin > '9') return {0, ParseError(text, "invalid syntax")};
  // Parsed as an unsigned magnitude so that the most negative value fits.
  std::uint64_t magnitude = 0;
  const auto [stop, ec] = std::from_chars(begin, end, magnitude);
  if (stop != end) return {0, ParseError(text, "invalid syntax")};
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || magnitude > limit) return {0, ParseError(text, "value out of range")};
  if (negative)
    return {magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude),
            {}};
  return {static_cast<std::int64_t>(magnitude), {}};
}

std::optional<std::string> PercentDecode(std::string_view text, Plus plus) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus == Plus::AsBlank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string_view> ConnectionPasswords(std::string_view url) {
  const auto rest = Authority(url);
  if (!rest) return {};
  const auto colon = rest->find(':');
  const auto first = rest->find('@');
  const auto last = rest->rfind('@');
  std::vector<std::string_view> out;
  for (auto at : {first, last}) {
    if (at == std::string_view::npos || colon >= at) continue;
    if (at == last && first == last && !out.empty()) continue;
    out.push_back(rest->substr(colon + 1, at - colon - 1));
  }
  return out;
}

std::string MaskConnectionPassword(std::string_view url) {
  const auto rest = Authority(url);
  if (!rest) return std::string(url);
  const auto colon = rest->find(':');
  const auto at = rest->rfind('@');
  if (at == std::string_view::npos || colon >= at) return std::string(url);
  const auto start = static_cast<size_t>(rest->data() - url.data());
  return std::string(url.substr(0, start + colon + 1)) + "xxxxx" + std::string(url.substr(start + at));
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace textutil
