#pragma once
// Test support: a TCP relay on a loopback port in front of a real server, so
// that a test can make that server hang. Hang() stops forwarding in both
// directions without closing anything: open connections stay open and new
// ones are still accepted, but no byte moves until Resume(). HangAnswers()
// stops only the server's answers: requests still reach the server. The relay runs
// on a thread of its own; Hang() and Resume() may be called from any thread
// and take effect before they return. Destroying the relay closes every
// connection it holds.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>

namespace testsupport {

class TcpRelay {
 public:
  explicit TcpRelay(std::uint16_t upstreamPort)
      : upstream_(boost::asio::ip::make_address("127.0.0.1"), upstreamPort),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        resumed_(io_, std::chrono::steady_clock::time_point::max()) {
    boost::asio::co_spawn(io_, acceptLoop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TcpRelay() {
    io_.stop();
    thread_.join();
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

  void Hang() {
    onRelayThread([this] { hung_ = true; });
  }
  void HangAnswers() {
    onRelayThread([this] { answersHung_ = true; });
  }
  void Resume() {
    onRelayThread([this] {
      hung_ = false;
      answersHung_ = false;
      resumed_.cancel();
    });
  }

 private:
  using Socket = boost::asio::ip::tcp::socket;
  static constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

  template <typename F>
  void onRelayThread(F f) {
    std::promise<void> done;
    boost::asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Returns once forwarding is on for that direction.
  boost::asio::awaitable<void> forwarding(bool answers) {
    while (hung_ || (answers && answersHung_)) co_await resumed_.async_wait(kNoThrow);
  }

  boost::asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, client] = co_await acceptor_.async_accept(kNoThrow);
      if (ec) co_return;
      boost::asio::co_spawn(io_, relay(std::make_shared<Socket>(std::move(client))), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> relay(std::shared_ptr<Socket> client) {
    auto server = std::make_shared<Socket>(io_);
    auto [ec] = co_await server->async_connect(upstream_, kNoThrow);
    if (ec) co_return;  // the client's socket closes with this frame
    boost::asio::co_spawn(io_, pump(client, server, false), boost::asio::detached);
    boost::asio::co_spawn(io_, pump(server, client, true), boost::asio::detached);
  }

  // Moves bytes from one side to the other; either side's end or error
  // closes both.
  boost::asio::awaitable<void> pump(std::shared_ptr<Socket> from, std::shared_ptr<Socket> to, bool answers) {
    std::array<char, 16384> buffer;
    for (;;) {
      co_await forwarding(answers);
      auto [readEc, n] = co_await from->async_read_some(boost::asio::buffer(buffer), kNoThrow);
      if (readEc) break;
      co_await forwarding(answers);
      auto [writeEc, written] = co_await boost::asio::async_write(*to, boost::asio::buffer(buffer.data(), n), kNoThrow);
      if (writeEc) break;
    }
    boost::system::error_code ignored;
    from->close(ignored);
    to->close(ignored);
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::endpoint upstream_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer resumed_;  // cancelled by Resume() to wake every waiting pump
  bool hung_ = false;                  // touched on the relay's thread only
  bool answersHung_ = false;           // touched on the relay's thread only
  std::thread thread_;
};

}  // namespace testsupport
