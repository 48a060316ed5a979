#pragma once
// WebSocket peers for tests, each over a real loopback TCP connection to
// the service's endpoint /MacLists:
//   AccessPoint  a Beast WebSocket client on a thread of its own, which
//                collects every message once reading and may acknowledge
//                each list as an access point does;
//   RawPeer      a plain socket that speaks frames byte by byte, for
//                closing handshakes and malformed input Beast will not send.
// Every blocking call waits 10 s at most, so a test fails rather than hangs.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

namespace websocketpeers_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
}  // namespace websocketpeers_detail
using namespace websocketpeers_detail;

// One access point: a WebSocket client on a thread of its own. Once reading,
// it collects every message until the connection ends.
class AccessPoint {
 public:
  AccessPoint(unsigned short port, const std::string& localAddress = "127.0.0.1", int receiveBuffer = 0)
      : work_(io_.get_executor()), ws_(io_), thread_([this] { io_.run(); }) {
    auto connected = asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<boost::system::error_code> {
          auto& socket = beast::get_lowest_layer(ws_).socket();
          boost::system::error_code ec;
          socket.open(tcp::v4(), ec);
          if (receiveBuffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receiveBuffer), ec);
          socket.bind({asio::ip::make_address(localAddress), 0}, ec);
          if (ec) co_return ec;
          auto [connectError] = co_await socket.async_connect(
              {asio::ip::make_address("127.0.0.1"), port}, asio::as_tuple(asio::use_awaitable));
          if (connectError) co_return connectError;
          address_ = localAddress + ":" + std::to_string(socket.local_endpoint().port());
          auto [handshakeError] = co_await ws_.async_handshake("127.0.0.1:" + std::to_string(port), "/MacLists",
                                                               asio::as_tuple(asio::use_awaitable));
          co_return handshakeError;
        },
        asio::use_future);
    if (connected.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "handshake timed out";
      return;
    }
    const auto ec = connected.get();
    EXPECT_FALSE(ec) << ec.message();
    ok_ = !ec;
  }
  ~AccessPoint() {
    asio::post(io_, [this] {
      boost::system::error_code ec;
      beast::get_lowest_layer(ws_).socket().close(ec);
    });
    work_.reset();
    io_.stop();
    thread_.join();
  }

  bool Ok() const { return ok_; }
  const std::string& Address() const { return address_; }

  // Reads every message; with `acknowledge`, answers each list with its name
  // as an access point does.
  void StartReading(bool acknowledge = false) {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::ping) return;
      std::lock_guard lock(mutex_);
      ++pings_;
    });
    asio::co_spawn(
        io_,
        [this, acknowledge]() -> asio::awaitable<void> {
          for (;;) {
            beast::flat_buffer buffer;
            auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            std::string text = beast::buffers_to_string(buffer.data());
            {
              std::lock_guard lock(mutex_);
              if (ec) {
                ended_ = true;
                endError_ = ec;
                endReason_ = ws_.reason();
                co_return;
              }
              messages_.push_back(text);
            }
            if (!acknowledge) continue;
            boost::system::error_code parseError;
            const auto value = boost::json::parse(text, parseError);
            if (parseError || !value.is_object() || !value.as_object().contains("Name")) continue;
            const std::string ack = boost::json::serialize(boost::json::object{{"Name", value.at("Name")}});
            ws_.text(true);
            auto [writeError, written] = co_await ws_.async_write(asio::buffer(ack), asio::as_tuple(asio::use_awaitable));
            if (writeError) co_return;
          }
        },
        asio::detached);
  }

  std::vector<std::string> Messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  size_t Count() {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }
  size_t CountOf(const std::string& message) {
    std::lock_guard lock(mutex_);
    return std::count(messages_.begin(), messages_.end(), message);
  }
  bool Ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  size_t Pings() {
    std::lock_guard lock(mutex_);
    return pings_;
  }
  boost::system::error_code EndError() {
    std::lock_guard lock(mutex_);
    return endError_;
  }
  websocket::close_reason EndReason() {
    std::lock_guard lock(mutex_);
    return endReason_;
  }

  void Send(const std::string& text) {
    const auto ec = TrySend(text);
    EXPECT_FALSE(ec) << ec.message();
  }
  boost::system::error_code TrySend(const std::string& text) {
    boost::system::error_code result;
    Run([&]() -> asio::awaitable<void> {
      ws_.text(true);
      auto [ec, n] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
      result = ec;
    });
    return result;
  }
  // Starts the closing handshake; the reader sees its end.
  void Close(websocket::close_reason reason) {
    asio::co_spawn(
        io_,
        [this, reason]() -> asio::awaitable<void> {
          co_await ws_.async_close(reason, asio::as_tuple(asio::use_awaitable));
        },
        asio::detached);
  }
  // Ends the TCP connection without a close frame.
  void Drop() {
    Run([&]() -> asio::awaitable<void> {
      boost::system::error_code ec;
      beast::get_lowest_layer(ws_).socket().close(ec);
      co_return;
    });
  }

 private:
  void Run(std::function<asio::awaitable<void>()> body) {
    auto done = asio::co_spawn(io_, body(), asio::use_future);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    done.get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  websocket::stream<beast::tcp_stream> ws_;
  bool ok_ = false;
  std::string address_;
  std::mutex mutex_;
  std::vector<std::string> messages_;  // GUARDED_BY(mutex_)
  bool ended_ = false;                 // GUARDED_BY(mutex_)
  boost::system::error_code endError_;  // GUARDED_BY(mutex_)
  websocket::close_reason endReason_;  // GUARDED_BY(mutex_)
  size_t pings_ = 0;                   // GUARDED_BY(mutex_)
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Frames on a plain socket.

// A frame as the service sends it (unmasked).
struct ServerFrame {
  int opcode = 0;
  std::string payload;
};

inline std::optional<ServerFrame> PopFrame(std::string& bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const auto b1 = static_cast<unsigned char>(bytes[1]) & 0x7F;
  size_t at = 2;
  uint64_t size = b1;
  if (b1 >= 126) {
    const size_t n = b1 == 126 ? 2 : 8;
    if (bytes.size() < at + n) return std::nullopt;
    size = 0;
    for (size_t i = 0; i < n; ++i) size = (size << 8) | static_cast<unsigned char>(bytes[at + i]);
    at += n;
  }
  if (bytes.size() < at + size) return std::nullopt;
  ServerFrame frame{static_cast<unsigned char>(bytes[0]) & 0x0F, bytes.substr(at, size)};
  bytes.erase(0, at + size);
  return frame;
}

// A masked client frame.
inline std::string ClientFrame(unsigned char b0, const std::string& payload) {
  std::string out(1, static_cast<char>(b0));
  if (payload.size() < 126) {
    out += static_cast<char>(0x80 | payload.size());
  } else {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  out.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ key[i & 3]);
  return out;
}

inline std::string CloseBody(unsigned code, const std::string& reason = "") {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
}

// Sends all of `bytes` on a blocking socket; false when the connection
// fails first.
inline bool SendAll(tcp::socket& socket, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const auto n = ::send(socket.native_handle(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Appends to `in` what arrives on the socket before `end`; false at the end
// of the stream, on an error or when the time is up.
inline bool ReadMore(tcp::socket& socket, std::string& in, std::chrono::steady_clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{socket.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[65536];
  const auto n = ::recv(socket.native_handle(), chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  in.append(chunk, static_cast<size_t>(n));
  return true;
}

class RawPeer {
 public:
  explicit RawPeer(unsigned short port, int receiveBuffer = 0) : socket_(io_) {
    boost::system::error_code ec;
    socket_.open(tcp::v4(), ec);
    if (receiveBuffer > 0) socket_.set_option(asio::socket_base::receive_buffer_size(receiveBuffer), ec);
    socket_.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    EXPECT_FALSE(ec) << ec.message();
    Send("GET /MacLists HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (in_.find("\r\n\r\n") == std::string::npos && ReadMore(limit)) {
    }
    const auto end = in_.find("\r\n\r\n");
    if (end == std::string::npos) {
      ADD_FAILURE() << "no answer to the upgrade: " << in_;
      return;
    }
    head_ = in_.substr(0, end + 4);
    in_.erase(0, end + 4);
  }

  const std::string& Head() const { return head_; }

  bool Send(const std::string& bytes) { return SendAll(socket_, bytes); }
  void SendClose(const std::string& body) { Send(ClientFrame(0x88, body)); }
  void Close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

  // The payload of the next close frame, skipping other frames; nullopt
  // when the stream ends or the time is up first.
  std::optional<std::string> ReadClose(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (auto frame = PopFrame(in_)) {
        ++frames_;
        if (frame->opcode == 0x8) return frame->payload;
        if (frame->opcode == 0x9) control_.push_back("ping:" + frame->payload);
        if (frame->opcode == 0xA) control_.push_back("pong:" + frame->payload);
      }
      if (!ReadMore(end)) return std::nullopt;
    }
  }
  size_t Frames() const { return frames_; }
  // The ping and pong frames skipped by ReadClose, as "ping:payload".
  const std::vector<std::string>& Control() const { return control_; }

  // Whether the service closed its socket within the limit: once it has, a
  // frame sent to it is answered with a reset. Until then the peer keeps
  // its own side open and answers nothing.
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!Send(ClientFrame(0x8A, ""))) return true;
      char chunk[4096];
      const auto n = ::recv(socket_.native_handle(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  bool ReadMore(std::chrono::steady_clock::time_point end) { return testsupport::ReadMore(socket_, in_, end); }

  asio::io_context io_;
  tcp::socket socket_;
  std::string head_;
  std::string in_;
  size_t frames_ = 0;
  std::vector<std::string> control_;
};

}  // namespace testsupport
