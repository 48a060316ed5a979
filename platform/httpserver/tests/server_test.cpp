// The HTTP server over real sockets: keep-alive, limits, refusals, the head,
// body and write time-outs, the body budget, hijacking and listening.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "httpserver/testing.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using httpserver::testing::Client;
using httpserver::testing::RawRequest;
using httpserver::testing::TestServer;

// Answers "<method> <target> <body>".
asio::awaitable<void> Echo(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // Method, target and body are joined with single blanks, so an empty body still leaves a
  // trailing blank, as in the "GET /a " expected below.
  std::string out = std::string(r.message.method_string()) + " " + std::string(r.message.target()) + " " +
                    r.message.body();
  co_await w.Write(200, out);
}

// With a 16-byte body cap, a declared length of 17 is the smallest one refused. The 300 ms head
// time-out keeps the slow-head tests short.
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
  // The two pipelined requests must be answered in the order they were sent, each as a separate
  // complete response.
  EXPECT_EQ(c.Read().body(), "GET /1 ");
  EXPECT_EQ(c.Read().body(), "GET /2 ");
  // After answering, the connection stays open: no close is seen within the 100 ms wait.
  EXPECT_FALSE(c.Closed(std::chrono::milliseconds(100)));
}

TEST(Server, ConnectionCloseIsHonoured) {
  TestServer server(Echo);
  Client c(server.Loopback());
  // The request is built with its last flag set; the test expects a 200 answer and then the server
  // closing the socket.
  auto res = c.Exchange(RawRequest("GET", "/a", "", true));
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_TRUE(c.Closed());
}

TEST(Server, HandlerWritingNothingAnswers200Empty) {
  // The handler returns without writing. The server must still send a complete answer, 200 with
  // Content-Length 0, so the client's read ends.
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
    // The second Write's result converts to true only when it reports an error, which is expected
    // here because the first Write already answered.
    secondFailed = static_cast<bool>(co_await w.Write(500, "second"));
  });
  Client c(server.Loopback());
  auto res = c.Exchange(RawRequest("GET", "/"));
  EXPECT_EQ(res.result_int(), 201u);
  EXPECT_EQ(res.body(), "first");
  // A second exchange on the same connection reads "first" again, so the refused 500 put no bytes
  // on the wire.
  EXPECT_EQ(c.Exchange(RawRequest("GET", "/")).body(), "first");  // the connection is still in step
  EXPECT_TRUE(secondFailed);
}

TEST(Server, HeadAnswerHasLengthButNoBody) {
  TestServer server(Echo);
  Client c(server.Loopback());
  c.Send(RawRequest("HEAD", "/x"));
  // The answer is read with true as the argument, for a HEAD answer whose Content-Length comes
  // without a body.
  auto res = c.Read(true);
  // Echo's text is counted as for a GET: "HEAD" is 4 bytes, plus a blank, "/x" and a blank, 8 in
  // all.
  EXPECT_EQ(res[http::field::content_length], "8");  // "HEAD /x "
  // Had the server sent the 8 body bytes, they would be parsed as the start of this next answer
  // and the check would fail.
  EXPECT_EQ(c.Exchange(RawRequest("GET", "/y")).body(), "GET /y ");  // no stray body bytes
}

TEST(Server, HandlerExceptionClosesOnlyThatConnection) {
  TestServer server([](httpserver::ResponseWriter& w, httpserver::Request& r) -> asio::awaitable<void> {
    // The exception leaves the handler; only this connection must close.
    if (r.message.target() == "/throw") throw std::runtime_error("boom");
    co_await w.Write(200, "fine");
  });
  Client c(server.Loopback());
  c.Send(RawRequest("GET", "/throw"));
  EXPECT_TRUE(c.Closed());
  // A fresh connection is still served after the failure, so the server as a whole keeps running.
  EXPECT_EQ(httpserver::testing::Exchange(server.Loopback(), RawRequest("GET", "/")).body(), "fine");
}

// One bad request, with the status and body expected; every row must also end with the server
// closing the connection.
struct Refusal {
  const char* name;
  std::string raw;  // bytes sent; the rest of any body is never sent
  unsigned status;
  const char* body;
};

TEST(Server, RefusalsAnswerAndClose) {
  const std::string tooLong = R"({"status":"Request body too large"})";
  // With the 16-byte limit, Content-Length 17 is one over. The chunked row sends a hex 10
  // (16-byte) chunk and then a 1-byte chunk, 17 bytes in all.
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
  // All rows share one server, but each row needs its own client because every refusal closes its
  // connection.
  TestServer server(Echo, SmallLimits());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Client c(server.Loopback());
    c.Send(row.raw);
    // The answer comes although the declared body never arrives, so refusals must follow from the
    // head or the bytes already sent.
    auto res = c.Read();
    EXPECT_EQ(res.result_int(), row.status);
    EXPECT_EQ(res.body(), row.body);
    // keep_alive false means the answer itself announces the close.
    EXPECT_FALSE(res.keep_alive());
    EXPECT_TRUE(c.Closed());
  }
}

TEST(Server, BodyAtTheLimitIsAccepted) {
  TestServer server(Echo, SmallLimits());
  Client c(server.Loopback());
  // A body of exactly 16 bytes is served, so the limit is inclusive.
  EXPECT_EQ(c.Exchange(RawRequest("POST", "/", std::string(16, 'b'))).body(), "POST / " + std::string(16, 'b'));
}

TEST(Server, DefaultBodyLimitIs16MiB) {
  TestServer server(Echo);
  Client c(server.Loopback());
  // 16u << 20 is 16777216. Declaring one byte more is refused with 413 before any body is sent.
  c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string((16u << 20) + 1) + "\r\n\r\n");
  EXPECT_EQ(c.Read().result_int(), 413u);
}

TEST(Server, ExpectContinueGetsInterimAnswer) {
  TestServer server(Echo);
  Client c(server.Loopback());
  // With Expect: 100-continue, the body is held back until the interim answer comes.
  c.Send("PUT /e HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  // "HTTP/1.1 100 Continue\r\n\r\n" is exactly 25 bytes, so this read takes the interim answer and
  // leaves the final one in the socket.
  std::string interim(25, '\0');
  asio::read(c.Socket(), asio::buffer(interim));
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("abc");
  EXPECT_EQ(c.Read().body(), "PUT /e abc");
}

TEST(Server, SlowHeadClosesConnection) {
  TestServer server(Echo, SmallLimits());
  Client partial(server.Loopback());
  // The head stops inside a header line; the server must close once the 300 ms head time-out
  // passes.
  partial.Send("GET / HTTP/1.1\r\nHost:");
  EXPECT_TRUE(partial.Closed());

  Client idle(server.Loopback());
  EXPECT_EQ(idle.Exchange(RawRequest("GET", "/")).result_int(), 200u);
  // After one answer, waiting for the next head is also bounded by the head time-out, so an idle
  // keep-alive connection is closed.
  EXPECT_TRUE(idle.Closed());  // the next head never comes
}

TEST(Server, BodyMustArriveWithinItsTime) {
  httpserver::Limits limits;
  limits.bodyTimeout = std::chrono::milliseconds(300);
  TestServer server(Echo, limits);
  // A body that stops, and one that trickles a byte every 50 ms: both are
  // cut off (the trickle would take 100 s).
  Client stalled(server.Loopback());
  // Only 3 of the 2000 declared bytes are sent; the 300 ms body time-out must close the
  // connection.
  stalled.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2000\r\n\r\nabc");
  EXPECT_TRUE(stalled.Closed(std::chrono::seconds(10)));

  Client trickle(server.Loopback());
  trickle.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2000\r\n\r\n");
  bool cut = false;
  // Each round writes one byte, then waits up to 50 ms for a close; 400 rounds cap the test at 20
  // s. A failing write also counts as cut, because the server may already have closed.
  for (int i = 0; i < 400 && !cut; ++i) {  // at most 20 s
    boost::system::error_code ec;
    asio::write(trickle.Socket(), asio::buffer("x", 1), ec);
    cut = ec || trickle.Closed(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(cut);
  // A body on time is served.
  Client prompt(server.Loopback());
  // A body sent promptly is still served, so the time-out closes only slow senders.
  EXPECT_EQ(prompt.Exchange(RawRequest("POST", "/", "quick")).body(), "POST / quick");
}

TEST(Server, BodiesOverTheBudgetAreRefusedBeforeTheyAreRead) {
  httpserver::Limits limits;
  // A chunked body, whose length is unknown, is charged the full bodyLimit; at 1000 it needs the
  // whole budget.
  limits.bodyLimit = 1000;  // a chunked body is charged this much
  limits.bodyBudget = 1000;
  limits.smallBody = 100;
  TestServer server(Echo, limits);
  auto head = [](size_t length) {
    return "POST / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  };
  auto readContinue = [](Client& c) {
    std::string interim(25, '\0');
    asio::read(c.Socket(), asio::buffer(interim));
    return interim;
  };
  // The first body holds 950 of the 1000 bytes once its interim answer came.
  Client holder(server.Loopback());
  // Only 10 of the 950 bytes are sent, so the request stays in its body read and keeps its
  // 950-byte share.
  holder.Send(head(950) + std::string(10, 'a'));
  ASSERT_EQ(readContinue(holder), "HTTP/1.1 100 Continue\r\n\r\n");

  struct Row {
    const char* name;
    size_t length;
    unsigned status;
  } rows[] = {{"large_body_over_budget", 300, 503}, {"chunked_body_over_budget", 0, 503}, {"small_body", 100, 200}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Client c(server.Loopback());
    // A length of 0 marks the chunked row.
    if (row.length == 0) {
      c.Send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
    } else if (row.status == 503) {
      c.Send(head(row.length));  // the body is never sent: the answer comes first
    } else {
      c.Send(RawRequest("POST", "/", std::string(row.length, 's')));
    }
    auto res = c.Read();
    EXPECT_EQ(res.result_int(), row.status);
    if (row.status == 503) {
      // A budget refusal answers with kServerBusy and closes the connection.
      EXPECT_EQ(res.body(), httpserver::kServerBusy);
      EXPECT_TRUE(c.Closed());
    }
  }
  // Once the first request is answered its share is free again (the server
  // gives it back just after the answer goes out, so wait for that).
  holder.Send(std::string(940, 'a'));
  EXPECT_EQ(holder.Read().body(), "POST / " + std::string(950, 'a'));
  unsigned status = 0;
  // Polls up to 200 times at 50 ms, because the share is returned just after the answer is sent.
  for (int i = 0; i < 200 && status != 200; ++i) {  // at most about 10 s
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Client later(server.Loopback());
    // 900 bytes is above smallBody, so it is charged against the budget; 900 + 950 would exceed
    // 1000 and is served only once the holder's share is free.
    status = later.Exchange(RawRequest("POST", "/", std::string(900, 'b'))).result_int();
  }
  EXPECT_EQ(status, 200u);
}

TEST(Server, ResponseNotReadIsDroppedAfterWriteTime) {
  httpserver::Limits limits;
  limits.writeTimeout = std::chrono::milliseconds(300);
  std::atomic<bool> done{false};
  std::string failure;
  TestServer server(
      [&](httpserver::ResponseWriter& w, httpserver::Request&) -> asio::awaitable<void> {
        // Far more than the socket buffers of both ends hold.
        auto err = co_await w.Write(200, std::string(64u << 20, 'r'));
        // The text stays empty unless Write returned an error.
        failure = err.Text();
        done = true;
      },
      limits);
  Client reader(server.Loopback());
  reader.Send(RawRequest("GET", "/"));  // and never reads
  // Polls up to 200 times at 50 ms, about 10 s.
  for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(done) << "the write is still waiting after 10 s";
  // A non-empty failure text shows the write gave up with an error once the write time-out passed,
  // instead of waiting for the reader.
  EXPECT_NE(failure, "");
  EXPECT_TRUE(reader.Closed(std::chrono::seconds(10)));
}

TEST(Server, HijackHandsOverSocketAndBufferedBytes) {
  TestServer server([](httpserver::ResponseWriter& w, httpserver::Request&) -> asio::awaitable<void> {
    // Hijack hands over the connection once; a second call yields nothing.
    auto taken = w.Hijack();
    if (!taken) co_return;
    EXPECT_FALSE(w.Hijack().has_value());
    // "EXTRA" came in the same write as the request, so the server has already read it into the
    // buffer; it is no longer in the socket.
    std::string early(static_cast<const char*>(taken->buffer.data().data()), taken->buffer.size());
    std::string reply = "raw:" + early;
    co_await asio::async_write(taken->stream, asio::buffer(reply), asio::use_awaitable);
    // Shutting down the send side gives the client an end of stream, which ends its read.
    taken->stream.socket().shutdown(httpserver::tcp::socket::shutdown_send);
  });
  Client c(server.Loopback());
  c.Send(RawRequest("GET", "/up") + "EXTRA");
  std::string got;
  boost::system::error_code ec;
  // Reads until the end of stream.
  asio::read(c.Socket(), asio::dynamic_buffer(got), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(got, "raw:EXTRA");
}

TEST(Server, ListensOnIpv4AndIpv6) {
  TestServer server(Echo);
  // The same port must answer over both IPv4 and IPv6 loopback.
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
    // The server sees the client's own endpoint: IPv6 in brackets, IPv4 bare, then a colon and the
    // port.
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
  // Ports 1 to 65535 after a colon are accepted, with or without an IP literal. Port 0, ports
  // above 65535, signs, an empty port, non-digits, a missing colon and a host name are refused.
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
    // Each row gets a fresh io_context. ListenAndServe must return an error at once, not run, and
    // its text must contain "listen tcp".
    auto err = httpserver::ListenAndServe(io, row.addr, Echo, 1);
    EXPECT_TRUE(err) << row.name;
    EXPECT_NE(err.Text().find("listen tcp"), std::string::npos) << row.name << ": " << err.Text();
  }
}

}  // namespace
