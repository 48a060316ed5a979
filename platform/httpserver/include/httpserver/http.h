#pragma once
// The handler interface of the HTTP/1.1 server: what a request handler sees
// of a request and how it answers. Handlers are coroutines running on the
// connection's strand of the server's I/O context; they must never block that
// thread (blocking work is awaited on an executor of its own).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errors/error.h"

namespace httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using RequestMessage = http::request<http::string_body>;

struct Request {
  RequestMessage message;  // method, target, headers and the whole body
  tcp::endpoint remote;    // the direct TCP peer; IPv4 peers as IPv4
  // Route variables: the query values the router matched, by name.
  std::map<std::string, std::string> vars;
  // The path pattern of the route whose path the request's path matched
  // (set by the router; empty when none did). Refers to the router's own
  // text, valid while the router lives.
  std::string_view route;
};

// A connection taken over by a handler (the WebSocket upgrade). The server
// no longer reads, writes or closes it.
struct Hijacked {
  beast::tcp_stream stream;
  // Bytes the server had already read beyond the end of the request.
  beast::flat_buffer buffer;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers of the response; set them before Write.
  virtual http::fields& Header() = 0;
  // Sends the whole response: status line, headers, Content-Length and body.
  // Returns the write error, if any. A second call does nothing and returns
  // an error. A handler that never calls Write answers 200 with no body.
  virtual asio::awaitable<errors::Error> Write(int status, std::string body) = 0;
  // Whether Write (or Hijack) has been called.
  virtual bool Written() const = 0;
  // Takes the connection away from the server; nullopt when that is no
  // longer possible (already written or taken).
  virtual std::optional<Hijacked> Hijack() = 0;
};

using Handler = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;

// "address:port" of an endpoint, an IPv6 address inside square brackets; an
// IPv4-mapped IPv6 address (an IPv4 peer of a dual-stack listener) is
// written as IPv4.
std::string AddressText(const tcp::endpoint& endpoint);

// Bounds the server puts on a request.
struct Limits {
  // Longest request body; a longer declared or sent body is refused with 413
  // and the connection closed, without reading the rest.
  std::uint64_t bodyLimit = 16u << 20;
  // Longest request head (request line and headers).
  std::uint32_t headerLimit = 1u << 20;
  // A request head that has not arrived in full within this time closes the
  // connection.
  std::chrono::steady_clock::duration headTimeout = std::chrono::seconds(60);
  // The whole body must arrive within this time after the head; a body that
  // is late (however slowly it trickles) closes the connection unanswered.
  std::chrono::steady_clock::duration bodyTimeout = std::chrono::seconds(60);
  // A response (or refusal) the peer has not taken in full within this time
  // is dropped with its connection.
  std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(60);
  // Bytes of request bodies being received, all connections of the server
  // together. A body longer than smallBody is charged its declared length
  // (a chunked one the whole bodyLimit, its length being unknown) from its
  // head until its request has been answered; one that does not fit in what
  // is left is refused at once, before it is read, with 503 and the status
  // reply kServerBusy, and the connection closed. Bodies up to smallBody are
  // neither charged nor refused.
  std::uint64_t bodyBudget = 64u << 20;
  std::uint64_t smallBody = 64u << 10;
};

// The body of the 503 answer to a body over the budget.
inline constexpr const char* kServerBusy = R"({"status":"Server busy"})";

// The body of the 503 answer to a request that arrives while the server
// shuts down.
inline constexpr const char* kShuttingDown = R"({"status":"Service is shutting down"})";

// The endpoint to listen on for an address "host:port", "[v6host]:port" or
// ":port" (no host: every local address, IPv6 and IPv4). The host must be an
// IP literal; the port must be a decimal number from 1 to 65535.
std::pair<tcp::endpoint, errors::Error> ParseListenAddress(const std::string& addr);

// Raises the soft limit of open files to the hard limit and returns the
// limit the process now runs with (0 when it cannot be read). For start-up
// code, before threads open descriptors.
std::uint64_t RaiseOpenFileLimit();

// CPUs this process may run on (its affinity mask), at least 1: the number
// of threads worth running for I/O.
unsigned UsableCores();

// An HTTP/1.1 server: one coroutine per connection, keep-alive, pipelined
// requests answered in order. Each request is handed to the one handler; a
// request is answered exactly once (200 with no body when the handler writes
// nothing).
//
// Listen and Serve are called once, from one thread. The handler is copied
// into every connection; the Server object may go away once Serve's
// coroutine has ended.
class Server {
 public:
  // Every connection on a strand of its own on io, which any number of
  // threads may run.
  Server(asio::io_context& io, Handler handler, Limits limits = {});
  // Connections spread over the loops in turn, each on its loop's plain
  // executor (no strand): REQUIRES each loop to be run by exactly one
  // thread. The listener is on the first loop.
  Server(std::vector<asio::io_context*> loops, Handler handler, Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket. An IPv6 "any" address listens on every local
  // address, IPv6 and IPv4 (IPv4 alone when the host has no IPv6). Port 0
  // takes an ephemeral port.
  errors::Error Listen(const tcp::endpoint& endpoint);
  // The bound endpoint, once listening.
  tcp::endpoint LocalEndpoint() const;
  // Accepts connections until accepting fails for good; returns that failure.
  // Running out of descriptors or memory is not for good: the connections
  // being served go on, and accepting is tried again every 100 ms at most
  // (logged at most once a second). Run it on the server's I/O context.
  asio::awaitable<errors::Error> Serve();

  // Starts the drain; may be called from any thread. From now on every answer
  // closes its connection (Connection: close); a request whose head arrived
  // before is served, one whose head arrives later is read in full and
  // refused with 503 and the status reply kShuttingDown. Connections are still accepted, so that a client that got
  // through to the listener is answered rather than reset; the owner ends the
  // process once ActiveRequests reaches 0 or its drain time is over.
  void Shutdown();
  bool ShuttingDown() const;
  // Requests whose head has arrived and whose answer has not been written
  // yet (a WebSocket connection counts until its handler returns).
  std::size_t ActiveRequests() const;

  // Called with the method (http::verb::unknown when the request line was
  // not read) and the status of every request the server answers itself,
  // before any handler: 400, 413, 431, and 503 for a body over the budget or
  // a request during the drain. Set it before Serve; it runs on the
  // connection's strand and must be quick and thread-safe.
  using RefusalObserver = std::function<void(http::verb method, unsigned status)>;
  void OnRefused(RefusalObserver observer);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Listens on addr and serves handler with `threads` threads (0: one per
// core) running io until serving fails, and returns the failure. An address
// that does not parse, or a port that cannot be bound, fails at once.
errors::Error ListenAndServe(asio::io_context& io, const std::string& addr, Handler handler,
                             unsigned threads = 0, Limits limits = {});

}  // namespace httpserver
