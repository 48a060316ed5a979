/*
 * Splits the address at its last colon, unbrackets an IPv6 literal and resolves the host. It then
 * tries every resolved endpoint, IPv4 first, until one opens and connects. If all fail, the socket
 * is closed and the last failure is returned.
 */
#include "udpDial.h"

#include <fcntl.h>

#include <vector>

namespace logging {

errors::Error DialUdp(const std::string& address, boost::asio::ip::udp::socket& socket) {
  using boost::asio::ip::udp;
  // The split is at the last colon. "[::1]:12201" gives host "[::1]", which becomes "::1". An
  // unbracketed "::1:12201" leaves colons in the host and is refused. ":12201" gives an empty
  // host, which becomes "localhost".
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return errors::Error::New("address " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find(':') != std::string::npos && address.front() != '[') {
    return errors::Error::New("address " + address + ": too many colons in address");
  }
  if (port.empty()) return errors::Error::New("address " + address + ": missing port in address");
  if (host.empty()) host = "localhost";

  udp::resolver resolver(socket.get_executor());
  boost::system::error_code ec;
  // No flags: every address of the name, whatever interfaces are configured.
  const auto results = resolver.resolve(host, port, udp::resolver::flags(), ec);
  if (ec) return errors::Error::New("dial udp " + address + ": " + ec.message(), errors::Code::Unavailable);

  // IPv4 addresses first: "localhost" often resolves to ::1 before
  // 127.0.0.1, while GELF servers commonly listen on IPv4 only, and a
  // connected UDP socket never tells which one is right.
  std::vector<udp::endpoint> candidates;
  for (const auto& entry : results)
    if (entry.endpoint().address().is_v4()) candidates.push_back(entry.endpoint());
  for (const auto& entry : results)
    if (!entry.endpoint().address().is_v4()) candidates.push_back(entry.endpoint());
  // This text is returned only when resolution yields no endpoint at all. Otherwise the last open
  // or connect error replaces it.
  std::string failure = "dial udp " + address + ": no address";
  for (const auto& endpoint : candidates) {
    boost::system::error_code ignored;
    // The socket is closed before each attempt, so a socket opened for one protocol is not reused
    // for an endpoint of the other.
    if (socket.is_open()) socket.close(ignored);
    socket.open(endpoint.protocol(), ec);
    if (!ec) socket.connect(endpoint, ec);
    if (ec) {
      failure = "dial udp " + address + ": " + ec.message();
      continue;
    }
    (void)::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    return {};
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  return errors::Error::New(failure, errors::Code::Unavailable);
}

}  // namespace logging
