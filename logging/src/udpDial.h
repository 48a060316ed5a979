#pragma once
// Opening a connected UDP socket to a "host:port" address (the GELF server).
#include <boost/asio/ip/udp.hpp>
#include <string>

#include "errors/error.h"

namespace logging {

// Splits "host:port" ("[v6]:port" for an IPv6 literal; an empty host is
// "localhost"), resolves it and connects `socket` to the first address that
// takes it, IPv4 addresses first. Errors read "address A: missing port in
// address", "address A: too many colons in address" or "dial udp A: why".
// Blocking (name resolution).
errors::Error DialUdp(const std::string& address, boost::asio::ip::udp::socket& socket);

}  // namespace logging
