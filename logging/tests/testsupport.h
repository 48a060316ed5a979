/*
 * Test helpers: Gunzip inflates one gzip stream, and GelfServer listens on a loopback UDP port the
 * kernel picks. ReadJson calls ReadMessage, which reads datagrams until one message is whole.
 * Chunks of unfinished messages stay in pending_ across calls.
 */
#pragma once
// Helpers shared by the logging tests: gunzip, and a GELF server on a real
// UDP socket. The capture of a file descriptor and an Output that keeps what
// it was given are the shared ones of testsupport/logcapture.h.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "logcore/logger.h"

namespace logging::testsupport {

using namespace std::chrono_literals;

inline std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // 15 window bits plus 16 makes zlib accept only a gzip header and trailer.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // An empty or truncated input ends in Z_BUF_ERROR, so it throws here rather than looping.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw std::runtime_error("not gzip data");
    }
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// A GELF server on a UDP socket of 127.0.0.1.
class GelfServer {
 public:
  struct Chunk {
    std::string id;
    int seq = 0;
    int count = 0;
    std::string payload;
    size_t datagramSize = 0;
  };

  GelfServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // 4 << 20 is 4 MiB of receive buffer.
    int big = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    // Port 0 from the zeroed address lets the kernel choose a port; getsockname below reads the
    // choice back.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~GelfServer() { ::close(fd_); }
  GelfServer(const GelfServer&) = delete;
  GelfServer& operator=(const GelfServer&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  std::optional<std::string> ReadDatagram(std::chrono::milliseconds timeout = 5s) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    // 65536 bytes holds any UDP payload, so recv never truncates.
    std::string buf(65536, '\0');
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  // The next whole message, decompressed, with the chunks it came in (none
  // for a message in one datagram).
  std::optional<std::string> ReadMessage(std::vector<Chunk>* chunksOut = nullptr,
                                         std::chrono::milliseconds timeout = 5s) {
    for (;;) {
      // Each datagram gets the full time-out, so a chunked message can take longer than timeout in
      // total.
      auto d = ReadDatagram(timeout);
      if (!d) return std::nullopt;
      // A datagram that does not start with the two chunk-marker bytes is a whole compressed
      // message.
      if (d->size() < 2 || (*d)[0] != '\x1e' || (*d)[1] != '\x0f') return Gunzip(*d);
      // The chunk header is 12 bytes: 2 marker bytes, an 8-byte message id, the sequence number
      // and the chunk count.
      if (d->size() < 12) throw std::runtime_error("short chunk");
      Chunk c;
      c.id = d->substr(2, 8);
      c.seq = static_cast<unsigned char>((*d)[10]);
      c.count = static_cast<unsigned char>((*d)[11]);
      c.payload = d->substr(12);
      c.datagramSize = d->size();
      auto& parts = pending_[c.id];
      parts.push_back(c);
      // A message is complete once as many chunks as the header's count have arrived; e.g. count 3
      // arriving as seq 2, 0, 1 is sorted to 0, 1, 2 before the payloads are joined.
      if (static_cast<int>(parts.size()) == c.count) {
        std::vector<Chunk> ordered = parts;
        pending_.erase(c.id);
        std::sort(ordered.begin(), ordered.end(), [](const Chunk& a, const Chunk& b) { return a.seq < b.seq; });
        std::string whole;
        for (const auto& p : ordered) whole += p.payload;
        if (chunksOut) *chunksOut = ordered;
        return Gunzip(whole);
      }
    }
  }

  std::optional<boost::json::object> ReadJson(std::vector<Chunk>* chunksOut = nullptr,
                                              std::chrono::milliseconds timeout = 5s) {
    auto m = ReadMessage(chunksOut, timeout);
    if (!m) return std::nullopt;
    // parse throws on malformed JSON, and as_object throws when the top level is not an object.
    return boost::json::parse(*m).as_object();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::map<std::string, std::vector<Chunk>> pending_;
};

}  // namespace logging::testsupport
