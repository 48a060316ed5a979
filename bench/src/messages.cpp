/*
 * Builds and scans the JSON-like text of MAC list messages for the simulator, and parses its
 * command-line values. A round list carries its round number in its first black-list address,
 * 02:a5:SS:SS:SS:SS. ScanListMessage reads that number back with plain substring searches, not a
 * JSON parser. Stored lists use 02:5a addresses, so their bodies never match that prefix.
 * ParseSources, ParseCountOrPercent and ParseUrl turn option text into addresses, a count and a
 * host/port, and return nullopt on malformed input.
 */
#include "apsim/messages.h"

#include <charconv>
#include <cstdio>

namespace apsim {

namespace {

// Matches the first two bytes of RoundAddress (0x02, 0xa5) in the lower-case form that Mac prints.
constexpr std::string_view kRoundPrefix = "02:a5:";

// The whole text must be an unsigned 32-bit number in `base`. Empty text, a sign, blanks, trailing
// characters or overflow give nullopt.
std::optional<std::uint32_t> ParseUint(std::string_view s, int base = 10) {
  std::uint32_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The end-pointer check rejects a partial parse such as "12ab", which from_chars alone would
  // accept as 12.
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The string value after `key` (which ends with the opening quote), up to
// its closing quote; escapes are skipped over, not decoded.
std::optional<std::string_view> StringAfter(std::string_view text, std::size_t start, bool& escaped) {
  escaped = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] == '\\') {
      escaped = true;
      // Skips the character after a backslash, so \" does not end the string. The returned view
      // keeps the backslashes, and text with no closing quote gives nullopt.
      ++i;
    } else if (text[i] == '"') {
      return text.substr(start, i - start);
    }
  }
  return std::nullopt;
}

// "SS:SS:SS:SS" as four hexadecimal bytes.
std::optional<std::uint32_t> ParseRoundBytes(std::string_view s) {
  // Needs at least 11 characters, "00:00:00:07"; anything after them, such as the closing quote,
  // is ignored.
  if (s.size() < 11) return std::nullopt;
  std::uint32_t v = 0;
  for (int b = 0; b < 4; ++b) {
    // The separators must sit at offsets 2, 5 and 8.
    if (b > 0 && s[b * 3 - 1] != ':') return std::nullopt;
    auto byte = ParseUint(s.substr(b * 3, 2), 16);
    if (!byte) return std::nullopt;
    // The bytes are big-endian, so "01:02:0a:ff" gives 0x01020aff.
    v = (v << 8) | *byte;
  }
  return v;
}

// The first two bytes come from a and b, the last four from low, most significant first. For
// example, Mac(0x02, 0xa5, 7) gives "02:a5:00:00:00:07".
std::string Mac(unsigned a, unsigned b, std::uint32_t low) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", a & 0xff, b & 0xff, (low >> 24) & 0xff,
                (low >> 16) & 0xff, (low >> 8) & 0xff, low & 0xff);
  return buf;
}

// The name and the entries are copied in as given, and WhiteList is always written empty.
std::string Body(std::string_view name, const std::vector<std::string>& black) {
  std::string out = R"({"Name":")";
  out += name;
  out += R"(","BlackList":[)";
  for (std::size_t i = 0; i < black.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    out += black[i];
    out += '"';
  }
  out += R"(],"WhiteList":[]})";
  return out;
}

std::optional<boost::asio::ip::address_v4> ParseV4(std::string_view s) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address_v4(std::string(s), ec);
  if (ec) return std::nullopt;
  return a;
}

}  // namespace

// Tries "Name" before "name". at + 8 is the length of "Name":" and points at the first character
// of the value.
std::optional<ListMessage> ScanListMessage(std::string_view text) {
  ListMessage m;
  std::size_t at = text.find(R"("Name":")");
  if (at == std::string_view::npos) at = text.find(R"("name":")");
  if (at == std::string_view::npos) return std::nullopt;
  auto name = StringAfter(text, at + 8, m.name_escaped);
  if (!name) return std::nullopt;
  m.name = *name;
  constexpr std::string_view black = R"("BlackList":[")";
  // The search starts after the name's value, so text inside the name cannot match. seq is set
  // only when the list opens directly with a quoted 02:a5 entry whose bytes parse; [] or null
  // leave it unset.
  std::size_t b = text.find(black, at + 8 + name->size());
  if (b != std::string_view::npos) {
    std::string_view first = text.substr(b + black.size());
    if (first.starts_with(kRoundPrefix)) m.seq = ParseRoundBytes(first.substr(kRoundPrefix.size()));
  }
  return m;
}

// raw_name goes in verbatim, so an escaped name from ScanListMessage is sent back with the same
// escapes.
std::string AckText(std::string_view raw_name) {
  std::string out;
  out.reserve(raw_name.size() + 12);
  out += R"({"Name":")";
  out += raw_name;
  out += R"("})";
  return out;
}

std::string RoundAddress(std::uint32_t seq) { return Mac(0x02, 0xa5, seq); }

std::string RoundListBody(std::string_view name, std::uint32_t seq, std::size_t macs) {
  std::vector<std::string> black{RoundAddress(seq)};
  // Entries after the first are 02:a6 addresses: bytes 3 and 4 hold the entry index, and the last
  // two hold seq's low 16 bits. With seq 7 and macs 2 this gives 02:a5:00:00:00:07 and
  // 02:a6:00:01:00:07. A macs of 0 still writes one entry.
  for (std::size_t i = 1; i < macs; ++i) black.push_back(Mac(0x02, 0xa6, (static_cast<std::uint32_t>(i) << 16) | (seq & 0xffff)));
  return Body(name, black);
}

std::string StoredListBody(std::string_view name, std::uint32_t index, std::size_t macs) {
  std::vector<std::string> black;
  // Uses 02:5a, so ScanListMessage never finds a round here. A macs of 0 gives an empty black
  // list.
  for (std::size_t i = 0; i < macs; ++i) black.push_back(Mac(0x02, 0x5a, (static_cast<std::uint32_t>(i) << 16) | (index & 0xffff)));
  return Body(name, black);
}

std::optional<std::vector<boost::asio::ip::address_v4>> ParseSources(std::string_view text) {
  std::vector<boost::asio::ip::address_v4> out;
  // "none" is the only text that yields an empty list; empty text reaches the check below and
  // fails.
  if (text == "none") return out;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // After the last item the text becomes empty, which ends the loop.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    std::size_t dash = item.find('-');
    auto first = ParseV4(item.substr(0, dash));
    if (!first) return std::nullopt;
    if (dash == std::string_view::npos) {
      out.push_back(*first);
      continue;
    }
    std::string_view last_text = item.substr(dash + 1);
    std::optional<boost::asio::ip::address_v4> last;
    if (last_text.find('.') == std::string_view::npos) {
      // "127.0.0.2-9": the last byte only.
      auto low = ParseUint(last_text);
      if (!low || *low > 255) return std::nullopt;
      last = boost::asio::ip::address_v4((first->to_uint() & 0xffffff00u) | *low);
    } else {
      last = ParseV4(last_text);
    }
    // Reversed ranges are rejected, and one range spans at most 65536 addresses.
    if (!last || last->to_uint() < first->to_uint() || last->to_uint() - first->to_uint() > 65535) return std::nullopt;
    for (std::uint32_t a = first->to_uint(); a <= last->to_uint(); ++a) out.emplace_back(a);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::size_t> ParseCountOrPercent(std::string_view text, std::size_t n) {
  if (text.ends_with('%')) {
    text.remove_suffix(1);
    double pct = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), pct);
    if (text.empty() || ec != std::errc{} || p != text.data() + text.size() || pct < 0 || pct > 100)
      return std::nullopt;
    double count = pct * static_cast<double>(n) / 100.0;
    auto whole = static_cast<std::size_t>(count);
    // Rounds the share up: 1% of 150 is 1.5, which becomes 2.
    return whole + (static_cast<double>(whole) < count ? 1 : 0);
  }
  auto v = ParseUint(text);
  // A plain count may not exceed n.
  if (!v || *v > n) return std::nullopt;
  return *v;
}

std::optional<HostPort> ParseUrl(std::string_view url) {
  std::uint16_t port = 80;
  if (auto s = url.find("://"); s != std::string_view::npos) {
    std::string_view scheme = url.substr(0, s);
    // Only http and ws are accepted; a text with no scheme is accepted too.
    if (scheme == "https" || scheme == "wss") return std::nullopt;  // no TLS here
    if (scheme != "http" && scheme != "ws") return std::nullopt;
    url = url.substr(s + 3);
  }
  // Drops any path. The port is taken after the last colon, and an empty or zero port fails.
  url = url.substr(0, url.find('/'));
  HostPort hp;
  std::size_t colon = url.rfind(':');
  if (colon != std::string_view::npos) {
    auto p = ParseUint(url.substr(colon + 1));
    if (!p || *p == 0 || *p > 65535) return std::nullopt;
    port = static_cast<std::uint16_t>(*p);
    url = url.substr(0, colon);
  }
  if (url.empty()) return std::nullopt;
  hp.host = std::string(url);
  hp.port = port;
  return hp;
}

}  // namespace apsim
