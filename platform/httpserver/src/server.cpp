#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/string.hpp>
#include <sys/socket.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <charconv>
#include <ctime>
#include <exception>
#include <thread>
#include <vector>

#include "httpserver/http.h"
#include "logcore/logger.h"

namespace httpserver {

namespace {

using error_code = boost::system::error_code;
constexpr auto tupleAwaitable = asio::as_tuple(asio::use_awaitable);

// The value of the Date header for now, in the IMF-fixdate form; the text
// of the last second is kept per thread.
const std::string& httpDate() {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char out[64];
    const size_t n = std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(out, n);
    second = now;
  }
  return text;
}

// A line break inside a header value would split the header.
std::string headerValue(beast::string_view value) {
  std::string out(value);
  std::replace(out.begin(), out.end(), '\r', ' ');
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

bool hasLineBreak(beast::string_view value) {
  return value.find_first_of("\r\n") != beast::string_view::npos;
}

bool isParseError(const error_code& ec) {
  return &ec.category() == &make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// An IPv4 peer of a dual-stack listener shows as IPv4.
tcp::endpoint unmapped(const tcp::endpoint& e) {
  if (e.address().is_v6() && e.address().to_v6().is_v4_mapped())
    return tcp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, e.address().to_v6()), e.port());
  return e;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Origin form ("/path?query") or absolute form ("http://host/path"), with
// well-formed percent escapes in the path (the query is decoded, pair by
// pair, by whoever reads it).
bool validTarget(beast::string_view target) {
  if (target.empty()) return false;
  bool absolute = target.starts_with("http://") || target.starts_with("https://");
  if (target.front() != '/' && !absolute) return false;
  beast::string_view path = target.substr(0, target.find('?'));
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') continue;
    if (i + 2 >= path.size() || !isHexDigit(path[i + 1]) || !isHexDigit(path[i + 2])) return false;
    i += 2;
  }
  return true;
}

// The stream holds the connection's socket (and is what a hijacking handler
// takes over); reads and writes go to the socket itself, as the stream's own
// time-outs are not used.
//
// Bounds the time of a connection's reads and writes: the socket is closed
// when a deadline passes while armed. Cheaper per request than a stream's own
// time-outs: arming is a clock read, and the one timer is waited on again
// only when it fires before the deadline or the deadline moves earlier. Used
// on the connection's executor only.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Watchdog(beast::tcp_stream& stream) : state_(std::make_shared<State>(stream)) {}
  ~Watchdog() { Release(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Arm(Clock::duration limit) {
    State& s = *state_;
    s.deadline = Clock::now() + limit;
    if (!s.waiting) {
      s.timer.expires_at(s.deadline);
      wait(state_);
    } else if (s.deadline < s.timer.expiry()) {
      s.timer.expires_at(s.deadline);  // the cancelled wait's handler waits again
    }
  }
  void Disarm() { state_->deadline = Clock::time_point::max(); }
  // Whether a deadline has closed the socket.
  bool Expired() const { return state_->expired; }
  // Lets go of the stream for good (it is handed over or goes away).
  void Release() {
    state_->stream = nullptr;
    state_->timer.cancel();
  }

 private:
  struct State {
    explicit State(beast::tcp_stream& s) : stream(&s), timer(s.get_executor()) {}
    beast::tcp_stream* stream;
    asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();
    bool waiting = false;
    bool expired = false;
  };
  static void wait(std::shared_ptr<State> state) {
    state->waiting = true;
    State& s = *state;
    s.timer.async_wait([state = std::move(state)](error_code) mutable {
      State& s = *state;
      s.waiting = false;
      if (!s.stream || s.deadline == Clock::time_point::max()) return;
      if (Clock::now() >= s.deadline) {
        s.expired = true;
        error_code ignored;
        s.stream->socket().close(ignored);
        return;
      }
      s.timer.expires_at(s.deadline);
      wait(std::move(state));
    });
  }
  std::shared_ptr<State> state_;
};

// The error a failed operation reports: a time-out when the watchdog closed
// the socket.
error_code timedOut(Watchdog& watch, error_code ec) {
  return ec && watch.Expired() ? error_code(beast::error::timeout) : ec;
}

// Ends a connection after a refusal: the reply goes out, the write side is
// shut, and the socket is closed a little later without reading what the
// peer still sends, so the peer sees the reply before any reset.
asio::awaitable<void> closeAfterRefusal(beast::tcp_stream& stream) {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer linger(stream.get_executor(), std::chrono::milliseconds(500));
  co_await linger.async_wait(tupleAwaitable);
  stream.socket().close(ec);
}

// Answers a request the server refuses itself and closes the connection.
// `written` runs once the answer has been written (or failed).
asio::awaitable<void> refuse(beast::tcp_stream& stream, Watchdog& watch, const Limits& limits, http::status status,
                             std::string contentType, std::string body, std::function<void()> written = {}) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::date, httpDate());
  res.set(http::field::content_type, contentType);
  res.keep_alive(false);
  res.body() = std::move(body);
  res.prepare_payload();
  watch.Arm(limits.writeTimeout);
  auto [ec, n] = co_await http::async_write(stream.socket(), res, tupleAwaitable);
  (void)n;
  watch.Disarm();
  if (written) written();
  if (ec) {
    stream.socket().close(ec);
    co_return;
  }
  co_await closeAfterRefusal(stream);
}

// Writes the head of a plain response into out, byte for byte what Beast's
// serializer writes for the same message after keep_alive and
// prepare_payload: the status line, the handler's headers in their order,
// Date unless the handler set one, Connection when the version and
// keep-alive call for it, then Content-Length. False (out undefined) for
// what it does not cover, which then goes through Beast: a status without a
// body (1xx, 204, 304), a version other than 1.0 or 1.1, headers that touch
// the framing (Connection, Content-Length, Transfer-Encoding) or hold a line
// break.
bool plainHead(std::string& out, const http::fields& fields, unsigned version, unsigned status, bool keepAlive,
               std::size_t bodySize) {
  if (status < 200 || status == 204 || status == 304 || (version != 10 && version != 11)) return false;
  bool hasDate = false;
  for (const auto& f : fields) {
    const http::field name = f.name();
    if (name == http::field::connection || name == http::field::content_length ||
        name == http::field::transfer_encoding || hasLineBreak(f.value()))
      return false;
    hasDate = hasDate || name == http::field::date;
  }
  out.assign(version == 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  char code[4] = {static_cast<char>('0' + status / 100), static_cast<char>('0' + status / 10 % 10),
                  static_cast<char>('0' + status % 10), ' '};
  out.append(code, sizeof code);
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  auto line = [&out](beast::string_view name, beast::string_view value) {
    out.append(name.data(), name.size());
    out += ": ";
    out.append(value.data(), value.size());
    out += "\r\n";
  };
  for (const auto& f : fields) line(f.name_string(), f.value());
  if (!hasDate) line("Date", httpDate());
  if (version == 11 && !keepAlive) line("Connection", "close");
  if (version == 10 && keepAlive) line("Connection", "keep-alive");
  char length[24];
  const auto [end, ec] = std::to_chars(length, length + sizeof length, bodySize);
  (void)ec;
  line("Content-Length", beast::string_view(length, static_cast<std::size_t>(end - length)));
  out += "\r\n";
  return true;
}

class ConnectionWriter final : public ResponseWriter {
 public:
  // headText: the connection's buffer for a response head, kept between
  // requests so that its storage is reused.
  ConnectionWriter(beast::tcp_stream& stream, Watchdog& watch, beast::flat_buffer& buffer, std::string& headText,
                   const RequestMessage& req, std::chrono::steady_clock::duration writeTimeout,
                   const std::atomic<bool>& draining)
      : stream_(stream), watch_(watch), buffer_(buffer), headText_(headText), version_(req.version()),
        keepAlive_(req.keep_alive()), head_(req.method() == http::verb::head), writeTimeout_(writeTimeout),
        draining_(draining) {}

  http::fields& Header() override { return header_; }

  asio::awaitable<errors::Error> Write(int status, std::string body) override {
    if (written_) co_return errors::Error::New("http: response already written");
    written_ = true;
    if (status < 100 || status > 999) status = 500;
    // While the server drains, every answer is the connection's last.
    if (draining_.load()) keepAlive_ = false;
    if (!head_ && plainHead(headText_, header_, version_, static_cast<unsigned>(status), keepAlive_, body.size()))
      co_return co_await writePlain(body);
    http::response<http::string_body> res;
    res.version(version_);
    res.result(static_cast<unsigned>(status));
    for (const auto& f : header_) {
      if (hasLineBreak(f.value()))
        res.insert(f.name_string(), headerValue(f.value()));
      else
        res.insert(f.name_string(), f.value());
    }
    if (res.find(http::field::date) == res.end()) res.set(http::field::date, httpDate());
    res.keep_alive(keepAlive_);
    res.body() = std::move(body);
    res.prepare_payload();
    error_code ec;
    watch_.Arm(writeTimeout_);
    if (head_) {
      http::response_serializer<http::string_body> sr{res};
      std::tie(ec, std::ignore) = co_await http::async_write_header(stream_.socket(), sr, tupleAwaitable);
    } else {
      std::tie(ec, std::ignore) = co_await http::async_write(stream_.socket(), res, tupleAwaitable);
    }
    watch_.Disarm();
    co_return outcome(timedOut(watch_, ec));
  }

  bool Written() const override { return written_; }

  std::optional<Hijacked> Hijack() override {
    if (written_) return std::nullopt;
    written_ = true;
    hijacked_ = true;
    watch_.Release();
    return Hijacked{std::move(stream_), std::move(buffer_)};
  }

  bool Hijacked_() const { return hijacked_; }
  bool Failed() const { return failed_; }
  bool KeepAlive() const { return keepAlive_; }

 private:
  // Writes headText_ and the body: first straight to the socket, without
  // waiting (a small answer is usually taken whole); what the socket does
  // not take is written asynchronously under the write time-out.
  asio::awaitable<errors::Error> writePlain(const std::string& body) {
    const std::array<asio::const_buffer, 2> parts{asio::buffer(headText_), asio::buffer(body)};
    const std::size_t total = asio::buffer_size(parts);
    std::size_t sent = 0;
    std::array<iovec, 2> iov;
    for (std::size_t i = 0; i < parts.size(); ++i) iov[i] = {const_cast<void*>(parts[i].data()), parts[i].size()};
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = body.empty() ? 1 : 2;
    ssize_t n;
    do {
      n = ::sendmsg(stream_.socket().native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) sent = static_cast<std::size_t>(n);
    error_code ec;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = error_code(errno, asio::error::get_system_category());
    } else if (sent < total) {
      watch_.Arm(writeTimeout_);
      beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(parts);
      rest.consume(sent);
      std::tie(ec, std::ignore) = co_await asio::async_write(stream_.socket(), rest, tupleAwaitable);
      watch_.Disarm();
      ec = timedOut(watch_, ec);
    }
    co_return outcome(ec);
  }

  // What Write returns for a write's result; a failed write marks the
  // connection, which then closes.
  errors::Error outcome(error_code ec) {
    if (!ec) return errors::Error();
    failed_ = true;
    return errors::Error::New("write tcp: " + ec.message());
  }

  beast::tcp_stream& stream_;
  Watchdog& watch_;
  beast::flat_buffer& buffer_;
  std::string& headText_;
  unsigned version_;
  bool keepAlive_;
  bool head_;
  std::chrono::steady_clock::duration writeTimeout_;
  const std::atomic<bool>& draining_;
  http::fields header_;
  bool written_ = false;
  bool hijacked_ = false;
  bool failed_ = false;
};

// What the bodies being received hold of the server's budget. Shared by
// every connection of a server; lock-free.
class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t total) : total_(total) {}
  // Takes n bytes; false when they do not fit.
  bool Take(std::uint64_t n) {
    std::uint64_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > total_ || used > total_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void Give(std::uint64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  const std::uint64_t total_;
  std::atomic<std::uint64_t> used_{0};
};

// Bytes taken from a BodyBudget, given back when it goes.
class BudgetShare {
 public:
  BudgetShare() = default;
  BudgetShare(BodyBudget& budget, std::uint64_t n) : budget_(&budget), n_(n) {}
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(BudgetShare&& other) noexcept {
    std::swap(budget_, other.budget_);
    std::swap(n_, other.n_);
    return *this;
  }
  ~BudgetShare() {
    if (budget_) budget_->Give(n_);
  }

 private:
  BodyBudget* budget_ = nullptr;
  std::uint64_t n_ = 0;
};

// What every connection of a server shares besides the handler: the body
// budget, the drain flag and the count of requests in progress.
struct Shared {
  explicit Shared(std::uint64_t budgetTotal) : budget(budgetTotal) {}
  BodyBudget budget;
  std::atomic<bool> draining{false};
  // Requests from the arrival of their head until their answer has been
  // written (or their connection handed over or dropped).
  std::atomic<std::size_t> active{0};
  // Set before serving, then only read.
  Server::RefusalObserver refused;
};

// Counts one request in progress while it lives.
class ActiveRequest {
 public:
  explicit ActiveRequest(std::atomic<std::size_t>& count) : count_(count) { count_.fetch_add(1); }
  ~ActiveRequest() { count_.fetch_sub(1); }
  ActiveRequest(const ActiveRequest&) = delete;
  ActiveRequest& operator=(const ActiveRequest&) = delete;

 private:
  std::atomic<std::size_t>& count_;
};

const char kBadRequest[] = "400 Bad Request";
const char kBodyTooLarge[] = R"({"status":"Request body too large"})";

// Serves one connection: reads requests one after another and hands each to
// the handler, until the peer goes, a request asks to close, a refusal, or a
// handler takes the connection.
asio::awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<const Handler> handler,
                                      Limits limits, std::shared_ptr<Shared> shared) {
  BodyBudget* const budget = &shared->budget;
  beast::tcp_stream stream(std::move(socket));
  Watchdog watch(stream);
  beast::flat_buffer buffer;
  std::string headText;
  error_code ignored;
  tcp::endpoint remote = unmapped(stream.socket().remote_endpoint(ignored));

  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(limits.headerLimit);
    parser.body_limit(limits.bodyLimit);

    auto observeRefusal = [&shared, &parser](http::status status) {
      if (shared->refused) shared->refused(parser.get().method(), static_cast<unsigned>(status));
    };

    watch.Arm(limits.headTimeout);
    auto [ec, n] = co_await http::async_read_header(stream.socket(), buffer, parser, tupleAwaitable);
    (void)n;
    watch.Disarm();
    if (ec == http::error::body_limit) {
      observeRefusal(http::status::payload_too_large);
      co_await refuse(stream, watch, limits, http::status::payload_too_large, "application/json", kBodyTooLarge);
      co_return;
    }
    if (ec == http::error::header_limit) {
      observeRefusal(http::status::request_header_fields_too_large);
      co_await refuse(stream, watch, limits, http::status::request_header_fields_too_large, "text/plain; charset=utf-8",
                      "431 Request Header Fields Too Large");
      co_return;
    }
    if (isParseError(ec)) {
      observeRefusal(http::status::bad_request);
      co_await refuse(stream, watch, limits, http::status::bad_request, "text/plain; charset=utf-8", kBadRequest);
      co_return;
    }
    if (ec) {  // peer gone, time-out or socket failure
      stream.socket().close(ignored);
      co_return;
    }
    if (!validTarget(parser.get().target())) {
      observeRefusal(http::status::bad_request);
      co_await refuse(stream, watch, limits, http::status::bad_request, "text/plain; charset=utf-8", kBadRequest);
      co_return;
    }
    std::optional<ActiveRequest> inProgress(std::in_place, shared->active);
    // A request whose head came before the drain began is served.
    const bool refused = shared->draining.load();

    BudgetShare share;
    if (!parser.is_done()) {
      // A chunked body's length is unknown until its end: it may grow to the
      // body limit.
      std::uint64_t declared = parser.content_length() ? *parser.content_length() : limits.bodyLimit;
      if (declared > limits.smallBody) {
        if (!budget->Take(declared)) {
          observeRefusal(http::status::service_unavailable);
          co_await refuse(stream, watch, limits, http::status::service_unavailable, "application/json", kServerBusy);
          co_return;
        }
        share = BudgetShare(*budget, declared);
      }
      const auto& head = parser.get();
      if (head.version() >= 11 && beast::iequals(head[http::field::expect], "100-continue")) {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        watch.Arm(limits.writeTimeout);
        auto [wec, wn] =
            co_await asio::async_write(stream.socket(), asio::buffer(kContinue, sizeof kContinue - 1), tupleAwaitable);
        (void)wn;
        watch.Disarm();
        if (wec) {
          stream.socket().close(ignored);
          co_return;
        }
      }
      watch.Arm(limits.bodyTimeout);
      auto [bec, bn] = co_await http::async_read(stream.socket(), buffer, parser, tupleAwaitable);
      (void)bn;
      watch.Disarm();
      if (bec == http::error::body_limit) {
        observeRefusal(http::status::payload_too_large);
        co_await refuse(stream, watch, limits, http::status::payload_too_large, "application/json", kBodyTooLarge);
        co_return;
      }
      if (isParseError(bec)) {
        observeRefusal(http::status::bad_request);
        co_await refuse(stream, watch, limits, http::status::bad_request, "text/plain; charset=utf-8", kBadRequest);
        co_return;
      }
      if (bec) {
        stream.socket().close(ignored);
        co_return;
      }
    }

    if (refused) {
      // Refused only now that the body has been read in full, so that no
      // reset follows the refusal. The request counts until it is answered.
      observeRefusal(http::status::service_unavailable);
      co_await refuse(stream, watch, limits, http::status::service_unavailable, "application/json", kShuttingDown,
                      [&] { inProgress.reset(); });
      co_return;
    }

    Request request{parser.release(), remote, {}, {}};
    ConnectionWriter writer(stream, watch, buffer, headText, request.message, limits.writeTimeout, shared->draining);
    std::exception_ptr failure;
    try {
      co_await (*handler)(writer, request);
    } catch (...) {
      failure = std::current_exception();
    }
    if (writer.Hijacked_()) co_return;
    if (failure) {
      std::string what = "unknown exception";
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      logcore::Error().Msg("http: panic serving ", AddressText(remote), ": ", what);
      stream.socket().close(ignored);
      co_return;
    }
    if (!writer.Written()) co_await writer.Write(200, "");
    if (writer.Failed() || !writer.KeepAlive()) {
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      stream.socket().close(ignored);
      co_return;
    }
  }
}

}  // namespace

std::string AddressText(const tcp::endpoint& endpoint) {
  tcp::endpoint e = unmapped(endpoint);
  std::string port = std::to_string(e.port());
  if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + port;
  return e.address().to_string() + ":" + port;
}

namespace {

bool temporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::try_again || ec == asio::error::interrupted;
}

}  // namespace

std::uint64_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

std::pair<tcp::endpoint, errors::Error> ParseListenAddress(const std::string& addr) {
  auto fail = [&](const std::string& why) {
    return std::pair<tcp::endpoint, errors::Error>{tcp::endpoint(), errors::Error::New("address " + addr + ": " + why)};
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fail("invalid port");
  unsigned long value = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (perr != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535)
    return fail("invalid port");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return {tcp::endpoint(tcp::v6(), static_cast<unsigned short>(value)), errors::Error()};
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return fail("host is not an IP address");
  return {tcp::endpoint(address, static_cast<unsigned short>(value)), errors::Error()};
}

struct Server::State {
  State(std::vector<asio::io_context*> loops, bool strands, Handler h, Limits l)
      : io(*loops.front()), loops(std::move(loops)), strands(strands),
        handler(std::make_shared<const Handler>(std::move(h))), limits(l),
        shared(std::make_shared<Shared>(l.bodyBudget)), acceptor(io) {}
  asio::io_context& io;  // the listener's
  std::vector<asio::io_context*> loops;
  bool strands;  // a strand per connection (a shared, multi-threaded context)
  std::size_t nextLoop = 0;
  std::shared_ptr<const Handler> handler;
  Limits limits;
  std::shared_ptr<Shared> shared;
  tcp::acceptor acceptor;
};

Server::Server(asio::io_context& io, Handler handler, Limits limits)
    : state_(std::make_shared<State>(std::vector<asio::io_context*>{&io}, true, std::move(handler), limits)) {}

Server::Server(std::vector<asio::io_context*> loops, Handler handler, Limits limits)
    : state_(std::make_shared<State>(std::move(loops), false, std::move(handler), limits)) {}

Server::~Server() {
  error_code ec;
  state_->acceptor.close(ec);
}

errors::Error Server::Listen(const tcp::endpoint& requested) {
  auto& acceptor = state_->acceptor;
  tcp::endpoint endpoint = requested;
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec && endpoint.address() == asio::ip::address_v6::any()) {
    // No IPv6 on this host: every local IPv4 address instead.
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return errors::Error::New("socket: " + ec.message());
  if (endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    acceptor.close();
    return errors::Error::New("bind: " + ec.message());
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close();
    return errors::Error::New("listen: " + ec.message());
  }
  return errors::Error();
}

tcp::endpoint Server::LocalEndpoint() const {
  error_code ec;
  return state_->acceptor.local_endpoint(ec);
}

asio::awaitable<errors::Error> Server::Serve() {
  auto state = state_;
  auto delay = std::chrono::milliseconds(0);
  std::optional<std::chrono::steady_clock::time_point> lastLogged;
  for (;;) {
    asio::io_context& loop = *state->loops[state->nextLoop];
    state->nextLoop = (state->nextLoop + 1) % state->loops.size();
    asio::any_io_executor executor = loop.get_executor();
    if (state->strands) executor = asio::make_strand(loop);
    auto [ec, socket] = co_await state->acceptor.async_accept(executor, tupleAwaitable);
    if (ec) {
      if (!temporaryAcceptError(ec)) co_return errors::Error::New("accept: " + ec.message());
      // Out of descriptors or memory: the connections being served go on;
      // back off (up to a tenth of a second, so that accepting resumes soon
      // after descriptors free up) and try again. One line a second at most.
      delay = std::clamp(delay * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(100));
      auto now = std::chrono::steady_clock::now();
      if (!lastLogged || now - *lastLogged >= std::chrono::seconds(1)) {
        lastLogged = now;
        logcore::Error().Msg("http: Accept error: ", ec.message(), "; retrying in ", delay.count(), "ms");
      }
      asio::steady_timer wait(state->io, delay);
      co_await wait.async_wait(tupleAwaitable);
      continue;
    }
    delay = std::chrono::milliseconds(0);
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(executor, serveConnection(std::move(socket), state->handler, state->limits, state->shared),
                   asio::detached);
  }
}

void Server::Shutdown() { state_->shared->draining.store(true); }

bool Server::ShuttingDown() const { return state_->shared->draining.load(); }

std::size_t Server::ActiveRequests() const { return state_->shared->active.load(); }

void Server::OnRefused(RefusalObserver observer) { state_->shared->refused = std::move(observer); }

errors::Error ListenAndServe(asio::io_context& io, const std::string& addr, Handler handler, unsigned threads,
                             Limits limits) {
  auto [endpoint, err] = ParseListenAddress(addr);
  if (err) return errors::Error::New("listen tcp: " + err.Text());
  Server server(io, std::move(handler), limits);
  if (auto lerr = server.Listen(endpoint)) return errors::Error::New("listen tcp " + addr + ": " + lerr.Text());

  errors::Error result;
  asio::co_spawn(io, server.Serve(), [&](std::exception_ptr e, errors::Error serveErr) {
    result = e ? errors::Error::New("http: server failed") : serveErr;
    io.stop();
  });
  if (threads == 0) threads = UsableCores();
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return result;
}

}  // namespace httpserver
