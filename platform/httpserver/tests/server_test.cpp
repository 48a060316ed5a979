// The HTTP server over real sockets: keep-alive, limits, refusals, the head
// time-out, hijacking and listening.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/read.hpp>

#include "httpserver/testing.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using httpserver::testing::Client;
using httpserver::testing::RawRequest;
using httpserver::testing::TestServer;

// Answers "<method> <target> <body>".
asio::awaitable<void> Echo(httpserver::ResponseWriter& w, httpserver::Request& r) {
  std::string out = std::string(r.message.method_string()) + " " + std::string(r.message.target()) + " " +
                    r.message.body();
  co_await w.Write(200, out);
}

httpserver::Limits SmallLimits() {
  httpserver::Limits l;
  l.bodyLimit = 16;
  l.headTimeout = std::chrono::milliseconds(300);
  return l;
}

TEST(Server, KeepAliveAndPipelining) {
  TestServer server(Echo);
  Client c(server.Loopback());
  EXPECT_EQ(c.Exchange(RawRequest("GET", "/a")).body(), "GET /a ");
  EXPECT_EQ(c.Exchange(RawRequest("PUT", "/b", "xyz")).body(), "PUT /b xyz");
  // Two requests in one write are answered in order.
  c.Send(RawRequest("GET", "/1") + RawRequest("GET", "/2"));
  EXPECT_EQ(c.Read().body(), "GET /1 ");
  EXPECT_EQ(c.Read().body(), "GET /2 ");
  EXPECT_FALSE(c.Closed(std::chrono::milliseconds(100)));
}

TEST(Server, ConnectionCloseIsHonoured) {
  TestServer server(Echo);
  Client c(server.Loopback());
  auto res = c.Exchange(RawRequest("GET", "/a", "", true));
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_TRUE(c.Closed());
}

TEST(Server, HandlerWritingNothingAnswers200Empty) {
  TestServer server([](httpserver::ResponseWriter&, httpserver::Request&) -> asio::awaitable<void> { co_return; });
  auto res = httpserver::testing::Exchange(server.Loopback(), RawRequest("GET", "/"));
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), "");
  EXPECT_EQ(res[http::field::content_length], "0");
}

TEST(Server, SecondWriteIsRefused) {
  std::atomic<bool> secondFailed{false};
  TestServer server([&](httpserver::ResponseWriter& w, httpserver::Request&) -> asio::awaitable<void> {
    co_await w.Write(201, "first");
    secondFailed = static_cast<bool>(co_await w.Write(500, "second"));
  });
  Client c(server.Loopback());
  auto res = c.Exchange(RawRequest("GET", "/"));
  EXPECT_EQ(res.result_int(), 201u);
  EXPECT_EQ(res.body(), "first");
  EXPECT_EQ(c.Exchange(RawRequest("GET", "/")).body(), "first");  // the connection is still in step
  EXPECT_TRUE(secondFailed);
}

TEST(Server, HeadAnswerHasLengthButNoBody) {
  TestServer server(Echo);
  Client c(server.Loopback());
  c.Send(RawRequest("HEAD", "/x"));
  auto res = c.Read(true);
  EXPECT_EQ(res[http::field::content_length], "8");  // "HEAD /x "
  EXPECT_EQ(c.Exchange(RawRequest("GET", "/y")).body(), "GET /y ");  // no stray body bytes
}

TEST(Server, HandlerExceptionClosesOnlyThatConnection) {
  TestServer server([](httpserver::ResponseWriter& w, httpserver::Request& r) -> asio::awaitable<void> {
    if (r.message.target() == "/throw") throw std::runtime_error("boom");
    co_await w.Write(200, "fine");
  });
  Client c(server.Loopback());
  c.Send(RawRequest("GET", "/throw"));
  EXPECT_TRUE(c.Closed());
  EXPECT_EQ(httpserver::testing::Exchange(server.Loopback(), RawRequest("GET", "/")).body(), "fine");
}

struct Refusal {
  const char* name;
  std::string raw;  // bytes sent; the rest of any body is never sent
  unsigned status;
  const char* body;
};

TEST(Server, RefusalsAnswerAndClose) {
  const std::string tooLong = R"({"status":"Request body too large"})";
  const Refusal rows[] = {
      {"declared_length_over_limit", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 17\r\n\r\n", 413, tooLong.c_str()},
      {"declared_length_far_over_limit", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999\r\n\r\n", 413,
       tooLong.c_str()},
      {"chunked_over_limit",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\nx\r\n", 413,
       tooLong.c_str()},
      {"garbage_request_line", "HELLO THERE\r\n\r\n", 400, "400 Bad Request"},
      {"bad_header_line", "GET / HTTP/1.1\r\nHost t\r\n\r\n", 400, "400 Bad Request"},
      {"bad_content_length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", 400, "400 Bad Request"},
      {"bad_chunk_size", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
       "400 Bad Request"},
      {"bad_path_escape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400, "400 Bad Request"},
      {"target_not_a_path", "GET abc HTTP/1.1\r\nHost: t\r\n\r\n", 400, "400 Bad Request"},
  };
  TestServer server(Echo, SmallLimits());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Client c(server.Loopback());
    c.Send(row.raw);
    auto res = c.Read();
    EXPECT_EQ(res.result_int(), row.status);
    EXPECT_EQ(res.body(), row.body);
    EXPECT_FALSE(res.keep_alive());
    EXPECT_TRUE(c.Closed());
  }
}

TEST(Server, BodyAtTheLimitIsAccepted) {
  TestServer server(Echo, SmallLimits());
  Client c(server.Loopback());
  EXPECT_EQ(c.Exchange(RawRequest("POST", "/", std::string(16, 'b'))).body(), "POST / " + std::string(16, 'b'));
}

TEST(Server, DefaultBodyLimitIs16MiB) {
  TestServer server(Echo);
  Client c(server.Loopback());
  c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string((16u << 20) + 1) + "\r\n\r\n");
  EXPECT_EQ(c.Read().result_int(), 413u);
}

TEST(Server, ExpectContinueGetsInterimAnswer) {
  TestServer server(Echo);
  Client c(server.Loopback());
  c.Send("PUT /e HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  std::string interim(25, '\0');
  asio::read(c.Socket(), asio::buffer(interim));
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("abc");
  EXPECT_EQ(c.Read().body(), "PUT /e abc");
}

TEST(Server, SlowHeadClosesConnection) {
  TestServer server(Echo, SmallLimits());
  Client partial(server.Loopback());
  partial.Send("GET / HTTP/1.1\r\nHost:");
  EXPECT_TRUE(partial.Closed());

  Client idle(server.Loopback());
  EXPECT_EQ(idle.Exchange(RawRequest("GET", "/")).result_int(), 200u);
  EXPECT_TRUE(idle.Closed());  // the next head never comes
}

TEST(Server, HijackHandsOverSocketAndBufferedBytes) {
  TestServer server([](httpserver::ResponseWriter& w, httpserver::Request&) -> asio::awaitable<void> {
    auto taken = w.Hijack();
    if (!taken) co_return;
    EXPECT_FALSE(w.Hijack().has_value());
    std::string early(static_cast<const char*>(taken->buffer.data().data()), taken->buffer.size());
    std::string reply = "raw:" + early;
    co_await asio::async_write(taken->stream, asio::buffer(reply), asio::use_awaitable);
    taken->stream.socket().shutdown(httpserver::tcp::socket::shutdown_send);
  });
  Client c(server.Loopback());
  c.Send(RawRequest("GET", "/up") + "EXTRA");
  std::string got;
  boost::system::error_code ec;
  asio::read(c.Socket(), asio::dynamic_buffer(got), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(got, "raw:EXTRA");
}

TEST(Server, ListensOnIpv4AndIpv6) {
  TestServer server(Echo);
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    httpserver::tcp::endpoint ep(asio::ip::make_address(host), server.Port());
    EXPECT_EQ(httpserver::testing::Exchange(ep, RawRequest("GET", "/")).result_int(), 200u);
  }
}

TEST(Server, PeerAddressAsText) {
  TestServer server([](httpserver::ResponseWriter& w, httpserver::Request& r) -> asio::awaitable<void> {
    co_await w.Write(200, httpserver::AddressText(r.remote));
  });
  for (const char* host : {"127.0.0.1", "::1"}) {
    Client c(httpserver::tcp::endpoint(asio::ip::make_address(host), server.Port()));
    auto local = c.Socket().local_endpoint();
    std::string want = std::string(local.address().is_v6() ? "[::1]" : "127.0.0.1") + ":" +
                       std::to_string(local.port());
    EXPECT_EQ(c.Exchange(RawRequest("GET", "/")).body(), want);
  }
}

TEST(ListenAddress, Forms) {
  struct Row {
    const char* addr;
    bool ok;
    unsigned short port;
  } rows[] = {
      {":9095", true, 9095},   {":1", true, 1},        {":65535", true, 65535}, {"127.0.0.1:80", true, 80},
      {"[::1]:80", true, 80},  {":0", false, 0},       {":65536", false, 0},    {":70000", false, 0},
      {":-1", false, 0},       {":", false, 0},        {"9095", false, 0},      {":90a", false, 0},
      {"host:80", false, 0},   {":+80", false, 0},
  };
  for (const auto& row : rows) {
    auto [ep, err] = httpserver::ParseListenAddress(row.addr);
    EXPECT_EQ(err.None(), row.ok) << row.addr << ": " << err.Text();
    if (row.ok) {
      EXPECT_EQ(ep.port(), row.port) << row.addr;
    }
  }
}

TEST(ListenAndServe, FailsAtOnce) {
  // A port that is taken.
  TestServer taken(Echo);
  struct Row {
    const char* name;
    std::string addr;
  } rows[] = {{"port_out_of_range", ":70000"}, {"negative_port", ":-5"}, {"port_taken", ":" + std::to_string(taken.Port())}};
  for (const auto& row : rows) {
    asio::io_context io;
    auto err = httpserver::ListenAndServe(io, row.addr, Echo, 1);
    EXPECT_TRUE(err) << row.name;
    EXPECT_NE(err.Text().find("listen tcp"), std::string::npos) << row.name << ": " << err.Text();
  }
}

}  // namespace
