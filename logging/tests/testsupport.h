#pragma once
// Helpers shared by the logging tests: a capture of a file descriptor through
// a pipe, a GELF server on a real UDP socket, and an Output that keeps lines.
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

// Redirects `fd` into a pipe for the capture's lifetime.
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read_ = p[0];
    ::dup2(p[1], fd_);
    ::close(p[1]);
  }
  ~FdCapture() {
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::close(read_);
  }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // The next line without its line feed, or nullopt when none comes in time.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{read_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(read_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  // Writes `marker` to the captured descriptor and returns every line that
  // came before it.
  std::vector<std::string> LinesBefore(const std::string& marker) {
    const std::string line = marker + "\n";
    (void)!::write(fd_, line.data(), line.size());
    std::vector<std::string> lines;
    while (auto l = ReadLine()) {
      if (*l == marker) return lines;
      lines.push_back(*l);
    }
    throw std::runtime_error("marker not seen");
  }

 private:
  int fd_;
  int saved_ = -1;
  int read_ = -1;
  std::string buffer_;
};

inline std::string Gunzip(const std::string& in) {
  z_stream zs{};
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
    int big = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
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
      auto d = ReadDatagram(timeout);
      if (!d) return std::nullopt;
      if (d->size() < 2 || (*d)[0] != '\x1e' || (*d)[1] != '\x0f') return Gunzip(*d);
      if (d->size() < 12) throw std::runtime_error("short chunk");
      Chunk c;
      c.id = d->substr(2, 8);
      c.seq = static_cast<unsigned char>((*d)[10]);
      c.count = static_cast<unsigned char>((*d)[11]);
      c.payload = d->substr(12);
      c.datagramSize = d->size();
      auto& parts = pending_[c.id];
      parts.push_back(c);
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
    return boost::json::parse(*m).as_object();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::map<std::string, std::vector<Chunk>> pending_;
};

// An Output that keeps what was written.
class KeptOutput : public logcore::Output {
 public:
  errors::Error Write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    writes_.emplace_back(bytes);
    return {};
  }
  std::vector<std::string> Writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> writes_;
};

}  // namespace logging::testsupport
