#pragma once
// What the access-point simulator reads and writes besides the WebSocket
// framing: scanning a list message for its name and round number, the
// acknowledgement text, the request bodies it publishes, and the parsing of
// its command-line values. Plain functions without state; any thread.
#include <boost/asio/ip/address_v4.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace apsim {

// A list message as the service sends it: {"Name":"..","BlackList":[..],..}.
struct ListMessage {
  std::string_view name;          // the name as it stands in the JSON text (escapes kept)
  bool name_escaped = false;      // the text holds a backslash escape
  std::optional<std::uint32_t> seq;  // the round number a published list carries
};

// Finds the list's name and, when the black list starts with a round
// address, its round number. Nothing when the text has no "Name" string.
// Only scans: the service writes compact JSON with the name first.
std::optional<ListMessage> ScanListMessage(std::string_view text);

// The acknowledgement of a list, as an access point sends it; the name is
// the JSON text taken from the message, so escapes stay valid.
std::string AckText(std::string_view raw_name);

// The black-list address that carries a round number: 02:a5 followed by the
// number's four bytes (a locally administered address).
std::string RoundAddress(std::uint32_t seq);

// The body of PUT /mac/ for a published list: its first black-list address
// carries seq, the other macs - 1 addresses fill it up.
std::string RoundListBody(std::string_view name, std::uint32_t seq, std::size_t macs);

// The body of PUT /mac/ for the index-th list stored before connecting.
std::string StoredListBody(std::string_view name, std::uint32_t index, std::size_t macs);

// Source addresses: "127.0.0.2-127.0.0.9", "127.0.0.2-9", "127.0.0.2,127.0.0.5"
// (ranges and single addresses mixed), or "none" for the kernel's choice.
// Nothing when malformed or when a range runs backwards.
std::optional<std::vector<boost::asio::ip::address_v4>> ParseSources(std::string_view text);

// "90" or "1%" (of n, rounded up); nothing when malformed or above n.
std::optional<std::size_t> ParseCountOrPercent(std::string_view text, std::size_t n);

// "http://host:port", "ws://host:port/MacLists" or "host:port" into host and
// port (scheme default port 80 when none is given); nothing when malformed.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<HostPort> ParseUrl(std::string_view url);

}  // namespace apsim
