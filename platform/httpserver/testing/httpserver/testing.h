#pragma once
// Test support: a Server on an ephemeral loopback port with its own I/O
// threads, and a blocking raw HTTP exchange over a real socket. For tests
// only; nothing here is used by the service.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "httpserver/http.h"

namespace httpserver::testing {

// Serves handler on [::]:0 (every local address) until destroyed.
class TestServer {
 public:
  explicit TestServer(Handler handler, Limits limits = {}, unsigned threads = 2)
      : work_(asio::make_work_guard(io_)), server_(io_, std::move(handler), limits) {
    if (auto err = server_.Listen(tcp::endpoint(tcp::v6(), 0))) throw std::runtime_error(err.Text());
    asio::co_spawn(io_, server_.Serve(), asio::detached);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TestServer() { Stop(); }
  // Stops serving and joins the threads; the I/O context (and whatever still
  // lives on it) stays until the TestServer goes.
  void Stop() {
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  unsigned short Port() const { return server_.LocalEndpoint().port(); }
  tcp::endpoint Loopback() const { return tcp::endpoint(asio::ip::make_address("127.0.0.1"), Port()); }
  asio::io_context& Io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Server server_;
  std::vector<std::thread> threads_;
};

using Response = http::response<http::string_body>;

// A client connection for tests. Every call waits at most the receive
// time-out (10 s unless changed), so a test fails rather than hangs.
class Client {
 public:
  explicit Client(const tcp::endpoint& endpoint) : socket_(io_) { socket_.connect(endpoint); }

  void ReceiveTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

  void Send(const std::string& raw) { asio::write(socket_, asio::buffer(raw)); }
  // Reads one response; throws on a failure, time-out or end of stream. A
  // response to HEAD must be read with head = true (it has no body).
  Response Read(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(64u << 20);
    parser.skip(head);
    boost::system::error_code result = asio::error::timed_out;
    http::async_read(socket_, buffer_, parser,
                     [&](boost::system::error_code ec, std::size_t) { result = ec; });
    runFor(timeout_);
    if (result) throw boost::system::system_error(result);
    return parser.release();
  }
  Response Exchange(const std::string& raw) {
    Send(raw);
    return Read();
  }
  // Whether the server closes the connection within the wait: reads until
  // end of stream or a reset, discarding anything.
  bool Closed(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    bool closed = false;
    char sink[4096];
    std::function<void(boost::system::error_code, std::size_t)> onRead = [&](boost::system::error_code ec,
                                                                               std::size_t) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        closed = true;
        return;
      }
      socket_.async_read_some(asio::buffer(sink), onRead);
    };
    socket_.async_read_some(asio::buffer(sink), onRead);
    runFor(wait);
    return closed;
  }
  tcp::socket& Socket() { return socket_; }

 private:
  // Runs the pending operation; cancels it when the wait is over.
  void runFor(std::chrono::milliseconds wait) {
    io_.restart();
    io_.run_for(wait);
    if (!io_.stopped()) {
      socket_.cancel();
      io_.restart();
      io_.run();
    }
  }

  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::chrono::milliseconds timeout_{10000};
};

// One request on a fresh connection, written as raw bytes.
inline Response Exchange(const tcp::endpoint& endpoint, const std::string& raw) {
  Client c(endpoint);
  return c.Exchange(raw);
}

// A request with the given method and target, an optional body.
inline std::string RawRequest(const std::string& method, const std::string& target, const std::string& body = "",
                              bool close = false) {
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: test\r\n";
  if (!body.empty() || method == "POST" || method == "PUT") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (close) raw += "Connection: close\r\n";
  return raw + "\r\n" + body;
}

}  // namespace httpserver::testing
