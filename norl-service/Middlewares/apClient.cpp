// The access points' WebSocket connections: the handshake, the reader and
// writer of each connection, and the first full dump of stored lists.
//
// Each connection runs on its own strand, the one the HTTP server gave the
// connection: its reader and writer coroutines, its two timers and the
// WebSocket layer's control-frame answers. Nothing else touches the
// connection; the hub reaches it only through the client's send queue.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <optional>
#include <string_view>

#include "Middlewares/apHub.h"
#include "Payload/receiveMacListPayload.h"
#include "Payload/sendApPayload.h"
#include "logcore/logger.h"

namespace Middlewares {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using WsStream = websocket::stream<beast::tcp_stream>;

constexpr std::size_t maxMessageSize = 512;
constexpr std::size_t bufferSize = 1024;

constexpr const char* dataBeforeHandshake = "websocket: client sent data before handshake is complete";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether one of the comma-separated items of any header of that name
// equals token without regard to case.
bool HasToken(const http::fields& fields, std::string_view name, std::string_view token) {
  for (auto range = fields.equal_range(name); range.first != range.second; ++range.first) {
    std::string_view value = range.first->value();
    for (;;) {
      const auto comma = value.find(',');
      if (beast::iequals(Trim(value.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Browsers always send Origin; access points send none. A page on another
// site must not open a connection on its visitor's behalf, so an Origin has
// to name the host and port the request was sent to.
bool SameOrigin(const http::fields& fields) {
  const auto origin = fields.find(http::field::origin);
  if (origin == fields.end()) return true;
  std::string_view value = origin->value();
  const auto scheme = value.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view authority = value.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const auto host = fields.find(http::field::host);
  return host != fields.end() && !authority.empty() && beast::iequals(authority, host->value());
}

struct Refusal {
  http::status status;
  const char* text;
};

std::optional<Refusal> CheckHandshake(const httpserver::RequestMessage& req) {
  if (!HasToken(req, "Connection", "upgrade"))
    return Refusal{http::status::bad_request,
                   "websocket: the client is not using the websocket protocol: 'upgrade' token not found in "
                   "'Connection' header"};
  if (!HasToken(req, "Upgrade", "websocket"))
    return Refusal{http::status::bad_request,
                   "websocket: the client is not using the websocket protocol: 'websocket' token not found in "
                   "'Upgrade' header"};
  if (req.method() != http::verb::get)
    return Refusal{http::status::method_not_allowed,
                   "websocket: the client is not using the websocket protocol: request method is not GET"};
  if (!HasToken(req, "Sec-Websocket-Version", "13"))
    return Refusal{http::status::bad_request,
                   "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
  const auto key = req.find(http::field::sec_websocket_key);
  if (key == req.end() || Trim(key->value()).empty())
    return Refusal{http::status::bad_request,
                   "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank"};
  if (!SameOrigin(req))
    return Refusal{http::status::forbidden, "websocket: 'Origin' header does not name the requested host"};
  return std::nullopt;
}

// The Sec-WebSocket-Accept value for a client's key: base64 of the SHA-1 of
// the key and the protocol's fixed GUID.
std::string AcceptValue(std::string_view key) {
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  beast::detail::sha1_context ctx;
  beast::detail::init(ctx);
  beast::detail::update(ctx, key.data(), key.size());
  beast::detail::update(ctx, guid.data(), guid.size());
  unsigned char digest[beast::detail::sha1_context::digest_size];
  beast::detail::finish(ctx, digest);
  std::string out(beast::detail::base64::encoded_size(sizeof digest), '\0');
  out.resize(beast::detail::base64::encode(out.data(), digest, sizeof digest));
  return out;
}

// The request as the WebSocket layer wants to see it once our own checks
// have passed, so that it answers with 101. The layer only takes keys of up
// to 24 characters, while any key that is not blank is accepted here: it is
// given a key of its own, and the accept value of the client's key replaces
// the one it computes (see ServeWs).
websocket::request_type UpgradeRequest(const httpserver::RequestMessage& req) {
  websocket::request_type out;
  out.method(http::verb::get);
  out.target(req.target());
  out.version(11);
  const auto host = req.find(http::field::host);
  out.set(http::field::host, host != req.end() ? host->value() : beast::string_view("localhost"));
  out.set(http::field::connection, "Upgrade");
  out.set(http::field::upgrade, "websocket");
  out.set(http::field::sec_websocket_version, "13");
  out.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  return out;
}

const char* CloseCodeName(unsigned code) {
  switch (code) {
    case 1000: return "normal";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1015: return "TLS handshake error";
    default: return nullptr;
  }
}

std::string CloseErrorText(const websocket::close_reason& reason) {
  // A close frame without a status code reads as 1005 (no status).
  const unsigned code = reason.code == websocket::close_code::none ? 1005u : reason.code;
  std::string text = "websocket: close " + std::to_string(code);
  if (const char* name = CloseCodeName(code)) text += std::string(" (") + name + ")";
  if (!reason.reason.empty()) text += ": " + std::string(reason.reason.data(), reason.reason.size());
  return text;
}

// A connected access point: the WebSocket connection and its two
// coroutines. Every member below the constructor is used on the strand only.
class WsClient : public Client, public std::enable_shared_from_this<WsClient> {
 public:
  WsClient(std::shared_ptr<Hub> hub, beast::tcp_stream stream, std::string remoteAddress,
           ConnectionSettings settings)
      : Client(std::move(hub), stream.get_executor(), std::move(remoteAddress)),
        Conn(std::move(stream)),
        settings(settings),
        deadlineTimer_(executor),
        pingTimer_(executor) {
    Conn.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                    websocket::stream_base::none(), false});
    websocket::permessage_deflate deflate;
    deflate.server_enable = false;
    deflate.client_enable = false;
    Conn.set_option(deflate);
    Conn.write_buffer_bytes(bufferSize);
    Conn.read_message_max(maxMessageSize);
    beast::get_lowest_layer(Conn).expires_never();
  }

  WsStream Conn;
  const ConnectionSettings settings;

  asio::awaitable<void> readPump();
  asio::awaitable<void> WritePump();

 private:
  void armDeadline();
  void onDeadline(boost::system::error_code ec);
  void setWriteDeadline();
  void clearWriteDeadline() { writeDeadline_ = Clock::time_point::max(); }
  void armPing();
  void closeConn();

  Clock::time_point readDeadline_ = Clock::time_point::max();
  Clock::time_point writeDeadline_ = Clock::time_point::max();
  Clock::time_point nextPing_;
  asio::steady_timer deadlineTimer_;  // fires at the earlier of the two deadlines
  asio::steady_timer pingTimer_;
  bool stopped_ = false;    // the network connection is closed
  bool closeSent_ = false;  // the writer has begun the closing handshake
};

void WsClient::armDeadline() {
  if (stopped_) return;
  deadlineTimer_.expires_at(std::min(readDeadline_, writeDeadline_));
  deadlineTimer_.async_wait(asio::bind_executor(
      executor, [self = shared_from_this()](boost::system::error_code ec) { self->onDeadline(ec); }));
}

void WsClient::onDeadline(boost::system::error_code ec) {
  // Aborted: the expiry was moved and a new wait is pending, or we stopped.
  if (ec == asio::error::operation_aborted || stopped_) return;
  const auto now = Clock::now();
  if (now >= readDeadline_ || now >= writeDeadline_) {
    closeConn();
    return;
  }
  armDeadline();  // a pong moved the read deadline later
}

void WsClient::setWriteDeadline() {
  writeDeadline_ = Clock::now() + settings.writeWait;
  if (stopped_ || writeDeadline_ >= deadlineTimer_.expiry()) return;
  // An earlier expiry: restart the wait unless its handler is already due,
  // in which case that handler re-arms for the earlier deadline.
  if (deadlineTimer_.expires_at(writeDeadline_) > 0)
    deadlineTimer_.async_wait(asio::bind_executor(
        executor, [self = shared_from_this()](boost::system::error_code ec) { self->onDeadline(ec); }));
}

void WsClient::armPing() {
  if (stopped_) return;
  pingTimer_.expires_at(nextPing_);
  pingTimer_.async_wait(asio::bind_executor(executor, [self = shared_from_this()](boost::system::error_code ec) {
    if (!ec && !self->stopped_) self->Send.Nudge();
  }));
}

void WsClient::closeConn() {
  if (stopped_) return;
  stopped_ = true;
  deadlineTimer_.cancel();
  pingTimer_.cancel();
  beast::get_lowest_layer(Conn).close();
}

asio::awaitable<void> WsClient::readPump() {
  auto self = shared_from_this();
  readDeadline_ = Clock::now() + settings.pongWait;
  armDeadline();
  // Only pongs move the read deadline; data messages do not.
  Conn.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) readDeadline_ = Clock::now() + settings.pongWait;
  });

  beast::flat_buffer buffer(bufferSize);
  for (;;) {
    auto [ec, size] = co_await Conn.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // The peer's close frame; not when it answers the writer's own close.
      if (ec == websocket::error::closed && !closeSent_) {
        const auto& reason = Conn.reason();
        if (reason.code != websocket::close_code::going_away && reason.code != websocket::close_code::abnormal)
          logcore::Error().Msg("error", CloseErrorText(reason));
      }
      break;
    }
    const auto data = buffer.cdata();
    Payload::ReceiveMacListPayload ack;
    const auto err = Payload::Decode(std::string_view(static_cast<const char*>(data.data()), size), ack);
    buffer.consume(buffer.size());
    if (err) break;
    hub->DeleteFromQueue(ack.Name);
  }
  co_await hub->Unregister(self);
  closeConn();
}

asio::awaitable<void> WsClient::WritePump() {
  auto self = shared_from_this();
  nextPing_ = Clock::now() + settings.pingPeriod;
  armPing();
  Conn.text(true);
  for (;;) {
    SendQueue::Taken taken = co_await Send.Take();
    if (taken.event == SendQueue::Event::Message) {
      setWriteDeadline();
      logcore::Debug().Msg("Write message to aps ", *taken.message);
      auto [ec, size] =
          co_await Conn.async_write(asio::buffer(taken.message->Text().data(), taken.message->Text().size()), asio::as_tuple(asio::use_awaitable));
      clearWriteDeadline();
      if (ec) logcore::Error().Msg("Error to write for client");
      continue;
    }
    if (taken.event == SendQueue::Event::Closed) {
      setWriteDeadline();
      closeSent_ = true;
      co_await Conn.async_close(websocket::close_code::none, asio::as_tuple(asio::use_awaitable));
      clearWriteDeadline();
      break;
    }
    // A tick of the ping ticker.
    setWriteDeadline();
    auto [ec] = co_await Conn.async_ping({}, asio::as_tuple(asio::use_awaitable));
    clearWriteDeadline();
    if (ec) break;
    nextPing_ = std::max(nextPing_ + settings.pingPeriod, Clock::now());
    armPing();
  }
  closeConn();
}

}  // namespace

asio::awaitable<void> ServeWs(std::shared_ptr<Hub> hub, httpserver::ResponseWriter& w, httpserver::Request& r,
                              ConnectionSettings settings) {
  const auto& req = r.message;
  if (const auto refusal = CheckHandshake(req)) {
    w.Header().set("Sec-Websocket-Version", "13");
    w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
    const auto reason = http::obsolete_reason(refusal->status);
    std::string body = std::string(reason.data(), reason.size()) + "\n";
    co_await w.Write(static_cast<int>(refusal->status), std::move(body));
    logcore::Info().Msg(refusal->text);
    co_return;
  }
  auto hijacked = w.Hijack();
  if (!hijacked) co_return;
  boost::system::error_code ec;
  if (hijacked->buffer.size() > 0 || hijacked->stream.socket().available(ec) > 0) {
    hijacked->stream.socket().close(ec);
    logcore::Info().Msg(dataBeforeHandshake);
    co_return;
  }

  // The server runs each connection on a strand of its own; the connection
  // keeps it.
  auto client = std::make_shared<WsClient>(hub, std::move(hijacked->stream), httpserver::AddressText(r.remote), settings);
  const websocket::request_type upgrade = UpgradeRequest(req);
  const std::string accept = AcceptValue(Trim(req[http::field::sec_websocket_key]));
  // The answer is built when the accept starts, so the reference is safe;
  // the decorator is dropped again right after.
  client->Conn.set_option(websocket::stream_base::decorator(
      [&accept](websocket::response_type& res) { res.set(http::field::sec_websocket_accept, accept); }));
  auto [acceptError] = co_await client->Conn.async_accept(upgrade, asio::as_tuple(asio::use_awaitable));
  client->Conn.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
  if (acceptError) {
    logcore::Info().Msg(acceptError.message());
    beast::get_lowest_layer(client->Conn).close();
    co_return;
  }

  std::shared_ptr<Client> registered = client;
  co_await hub->Register.async_send(boost::system::error_code(), registered, asio::as_tuple(asio::use_awaitable));
  asio::co_spawn(client->executor, client->WritePump(), asio::detached);
  asio::co_spawn(client->executor, client->readPump(), asio::detached);
  hub->RequestStoredLists(std::move(registered));
}

}  // namespace Middlewares
