// The access points' WebSocket connections: the handshake, the reader and
// writer of each connection, and the first full dump of stored lists.
//
// The server side of RFC 6455 is our own and kept lean: after the upgrade a
// connection is its socket's descriptor, a frame parser, one timer, a reader
// driven by the I/O context's poller and a writer coroutine. Each connection
// runs on the executor the HTTP server gave it (an I/O loop's own, run by
// one thread, or a strand): its reader, its writer and its timer. The hub
// reaches it through Deliver (on that loop) and the client's send queue.
//
// The socket leaves Asio's reactor after the upgrade: the poller reports
// its readiness, edge-triggered, and the reader reads until a read comes
// back shorter than the buffer (the socket is drained then, no empty read
// needed) or would block. Writes go straight to the socket; a write that
// finds it full waits for the poller to report room.
//
// What one idle connection holds: the WsClient object (the Client part with
// its send queue, the descriptor, the timer, the parser's state of about
// 100 bytes and no heap memory, the deadlines and flags), the poller's
// small record of it, the writer's coroutine frame suspended in the send
// queue's Take, the timer's pending wait, and the kernel's socket buffers.
// Reads go into a buffer shared by every connection of the thread. Outgoing
// frames are the shared messages' own bytes; control frames are built only
// while they are being written.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "Middlewares/apHub.h"
#include "Middlewares/metrics.h"
#include "Middlewares/poller.h"
#include "Middlewares/wsAccept.h"
#include "Payload/receiveMacListPayload.h"
#include "Payload/sendApPayload.h"
#include "logcore/logger.h"
#include "wsframe/wsframe.h"

namespace Middlewares {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

constexpr std::size_t maxMessageSize = 512;
// Most messages the writer sends in one gathered write.
constexpr std::size_t maxBatch = 64;
// Once a close frame has been queued (the answer to the peer's, or our
// own), the connection waits at most this long for the peer's side of the
// closing handshake, the end of its TCP stream, before it closes the TCP
// connection itself.
constexpr auto closeWait = std::chrono::seconds(2);
// Reads per readiness before other connections on the thread get a turn.
constexpr int readsPerWake = 16;

constexpr const char* dataBeforeHandshake = "websocket: client sent data before handshake is complete";

// Every read of every connection on a thread goes into this buffer. It is
// used only between a readiness and the end of the synchronous reads that
// follow, never across a suspension (a coroutine may resume on another
// thread), and it is not inlined so that no caller keeps its address.
[[gnu::noinline]] std::span<char> Scratch() {
  thread_local std::array<char, 4096> buffer;
  return buffer;
}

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

// code 0: the close frame carried no status, which reads as 1005.
std::string CloseErrorText(unsigned code, std::string_view reason) {
  if (code == 0) code = 1005;
  std::string text = "websocket: close " + std::to_string(code);
  if (const char* name = CloseCodeName(code)) text += std::string(" (") + name + ")";
  if (!reason.empty()) text += ": " + std::string(reason);
  return text;
}

// A connected access point: its socket, its reader and its writer. Every
// member below the constructor is used on the connection's executor only
// (Ready, called by the poller, passes the readiness on to it).
//
// Output is serialized through the writer: it writes to the socket one
// whole frame at a time, and Deliver writes a frame itself only while the
// writer waits idle with nothing queued. The reader leaves its answers (a
// pong, a close frame) in pendingPong_/closeState_ and nudges the writer,
// whose Take yields a nudge before any queued message.
class WsClient : public Client, public Pollable, public std::enable_shared_from_this<WsClient> {
 public:
  // The socket leaves Asio's reactor: the loop's poller watches it.
  WsClient(std::shared_ptr<Hub> hub, tcp::socket socket, std::string remoteAddress, ConnectionSettings settings)
      : Client(std::move(hub), socket.get_executor(), std::move(remoteAddress)),
        ownLoop_(executor.target<asio::io_context::executor_type>() != nullptr),
        acks_(*this->hub),
        parser_(maxMessageSize),
        poller_(Poller::Of(static_cast<asio::io_context&>(asio::query(executor, asio::execution::context)))),
        settings_(settings),
        timer_(executor) {
    error_code ec;
    socket.non_blocking(true, ec);
    fd_ = socket.release(ec);
    if (ec) fd_ = -1;
  }
  ~WsClient() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Starts the reader: each readiness of the socket runs onReady, which
  // reads, parses and handles what came until the socket is drained, until
  // the connection ends; then stopReading unregisters the client and closes
  // the socket.
  void StartReading();
  asio::awaitable<void> WritePump();
  bool Deliver(const SharedMessage& message, bool onOwnLoop) override;
  void Ready(std::uint32_t events) override;

 private:
  // How the reader's loop ended.
  enum class Ending {
    None,        // still reading
    Dropped,     // read error, end of stream, deadline or bad message: close at once
    Handshake,   // a close frame was received or queued: wait for the peer's side
  };
  // Our close frame: none yet, waiting for the writer, written.
  enum class CloseState { Open, Queued, Sent };
  // The reader: reading; the connection's ending is under way (whatever
  // comes is left in the socket); reading and discarding until the peer's
  // end of stream.
  enum class ReadState { Reading, Stopping, Draining };

  void onReady(std::uint32_t events);
  // Reads (or, while draining, discards) until the socket is drained;
  // ended: the peer's end of stream (or an error) was seen, so that a short
  // read does not prove the socket empty.
  void readReady(bool ended);
  void stopReading(Ending ending);
  asio::awaitable<void> finishReading(Ending ending);
  // Hands the bytes to the frame parser and handles what they complete.
  Ending parse(std::span<char> input);
  Ending handle(const wsframe::Event& event);
  // Writes all of buffers, waiting for the socket to take more when it is
  // full, under the write deadline.
  asio::awaitable<error_code> write(std::span<const asio::const_buffer> buffers);
  asio::awaitable<error_code> write(asio::const_buffer bytes) {
    co_return co_await write(std::span<const asio::const_buffer>(&bytes, 1));
  }
  asio::awaitable<error_code> waitWritable();
  // Resumes a write that waits for room in the socket.
  void wakeWriter(error_code ec);
  // Writes the reader's pending answers: a pong, then a queued close frame.
  asio::awaitable<void> flushControl();
  void queueClose(std::uint16_t code);
  void startLinger();
  void schedule();
  void onTimer(std::uint32_t generation, error_code ec);
  void closeConn();
  // Notes why the connection ends; the first cause noted is the one counted.
  void endFor(DisconnectReason reason) {
    if (!reason_) reason_ = reason;
  }

  // First what a readiness and a broadcast read, together in a few cache
  // lines right behind the bases (the poller and the fan-out fetch them
  // ahead).
  int fd_ = -1;  // the socket; -1 once closed
  ReadState readState_ = ReadState::Reading;
  CloseState closeState_ = CloseState::Open;
  bool stopped_ = false;  // the network connection is closed
  // The executor is its loop's plain one, run by one thread (not a strand).
  const bool ownLoop_;
  // A frame that Deliver began to write and the socket did not take whole;
  // the writer sends the rest before anything else.
  SharedMessage partial_;
  std::size_t partialSent_ = 0;
  Hub& acks_;  // the hub, for acknowledgements
  // The writer waiting for the socket to take more.
  // (Boost 1.81's any_completion_handler is safe to construct and move
  // from, not to assign to: it lives in an optional.)
  std::optional<asio::any_completion_handler<void(error_code)>> writeWaiter_;
  wsframe::Parser parser_;

  Poller& poller_;
  Poller::Watch* watch_ = nullptr;
  const ConnectionSettings settings_;
  // One timer for the read and write deadlines, the ping ticker and the
  // closing handshake's bound; it waits for the earliest of them.
  asio::steady_timer timer_;
  Clock::time_point readDeadline_ = Clock::time_point::max();
  Clock::time_point writeDeadline_ = Clock::time_point::max();
  Clock::time_point lingerDeadline_ = Clock::time_point::max();
  Clock::time_point nextPing_ = Clock::time_point::max();
  std::uint32_t timerGeneration_ = 0;  // a wait whose generation is older was superseded
  bool timerArmed_ = false;            // a wait is pending or its handler is due
  bool pingDue_ = false;
  std::uint16_t closeCode_ = 0;  // of our close frame; 0: an empty one
  std::unique_ptr<wsframe::ControlFrame> pendingPong_;  // only while one waits
  std::optional<DisconnectReason> reason_;
};

void WsClient::schedule() {
  if (stopped_) return;
  const Clock::time_point next =
      std::min({readDeadline_, writeDeadline_, lingerDeadline_, pingDue_ ? Clock::time_point::max() : nextPing_});
  if (next == Clock::time_point::max()) return;
  if (timerArmed_) {
    // A later expiry needs no change: the handler looks again when it runs.
    if (next >= timer_.expiry()) return;
    // Nothing cancelled: the handler is due already and will look again.
    if (timer_.expires_at(next) == 0) return;
  } else {
    timer_.expires_at(next);
  }
  timerArmed_ = true;
  const auto generation = ++timerGeneration_;
  timer_.async_wait([self = shared_from_this(), generation](error_code ec) { self->onTimer(generation, ec); });
}

void WsClient::onTimer(std::uint32_t generation, error_code) {
  if (generation != timerGeneration_) return;
  timerArmed_ = false;
  if (stopped_) return;
  const auto now = Clock::now();
  if (now >= readDeadline_ || now >= writeDeadline_ || now >= lingerDeadline_) {
    if (now >= readDeadline_) endFor(DisconnectReason::PongTimeout);
    if (now >= writeDeadline_) endFor(DisconnectReason::WriteError);
    closeConn();
    return;
  }
  if (!pingDue_ && now >= nextPing_) {
    pingDue_ = true;
    Send.Nudge();
  }
  schedule();
}

void WsClient::startLinger() {
  lingerDeadline_ = std::min(lingerDeadline_, Clock::now() + closeWait);
  schedule();
}

void WsClient::closeConn() {
  if (stopped_) return;
  stopped_ = true;
  // A full send queue is the cause even when a stuck write noticed first.
  Counters().Disconnected(DroppedForFullQueue() ? DisconnectReason::SendQueueFull
                                                : reason_.value_or(DisconnectReason::PeerClose));
  timer_.cancel();
  pendingPong_.reset();
  wakeWriter(asio::error::operation_aborted);
  if (watch_) poller_.Remove(std::exchange(watch_, nullptr));
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  // A reader still at work ends as for a read error: it unregisters the client.
  if (readState_ == ReadState::Reading) stopReading(Ending::Dropped);
}

void WsClient::wakeWriter(error_code ec) {
  if (!writeWaiter_) return;
  asio::post(executor, [handler = std::move(*writeWaiter_), ec]() mutable { std::move(handler)(ec); });
  writeWaiter_.reset();
}

void WsClient::queueClose(std::uint16_t code) {
  // A pong still pending answers a ping that came before: it goes first.
  closeState_ = CloseState::Queued;
  closeCode_ = code;
  startLinger();
  Send.Nudge();
}

WsClient::Ending WsClient::handle(const wsframe::Event& event) {
  switch (event.kind) {
    case wsframe::Event::Kind::Message: {
      Payload::ReceiveMacListPayload ack;
      if (Payload::Decode(event.payload, ack)) {
        endFor(DisconnectReason::ProtocolError);
        return Ending::Dropped;
      }
      acks_.DeleteFromQueue(ack.Name);
      return Ending::None;
    }
    case wsframe::Event::Kind::Ping:
      // Only the latest ping is answered when several wait.
      if (closeState_ != CloseState::Open) return Ending::None;
      if (pendingPong_)
        *pendingPong_ = wsframe::Pong(event.payload);
      else
        pendingPong_ = std::make_unique<wsframe::ControlFrame>(wsframe::Pong(event.payload));
      Send.Nudge();
      return Ending::None;
    case wsframe::Event::Kind::Pong:
      // Only pongs move the read deadline (later, so the timer needs no change).
      readDeadline_ = Clock::now() + settings_.pongWait;
      return Ending::None;
    case wsframe::Event::Kind::Close:
      // The peer's answer to our own close frame is not logged.
      if (closeState_ != CloseState::Open) return Ending::Handshake;
      endFor(DisconnectReason::PeerClose);
      if (event.code != 1001) logcore::Error().Msg("error", CloseErrorText(event.code, event.payload));
      queueClose(event.code);
      return Ending::Handshake;
    case wsframe::Event::Kind::Error:
      endFor(DisconnectReason::ProtocolError);
      if (closeState_ == CloseState::Open) queueClose(event.code);
      return Ending::Handshake;
    case wsframe::Event::Kind::None:
      break;
  }
  return Ending::None;
}

WsClient::Ending WsClient::parse(std::span<char> input) {
  for (;;) {
    const wsframe::Event event = parser_.Next(input);
    if (event.kind == wsframe::Event::Kind::None) return Ending::None;
    const Ending ending = handle(event);
    if (ending != Ending::None) return ending;
  }
}

void WsClient::StartReading() {
  if (stopped_) return;
  watch_ = poller_.Add(fd_, shared_from_this());
  if (!watch_) {
    logcore::Error().Msg("error", std::string("websocket: cannot watch the connection: ") + std::strerror(errno));
    stopReading(Ending::Dropped);
    return;
  }
  readDeadline_ = Clock::now() + settings_.pongWait;
  schedule();
}

void WsClient::Ready(std::uint32_t events) {
  // The poller runs on this loop's thread: the connection's own executor.
  if (ownLoop_) {
    onReady(events);
    return;
  }
  asio::post(executor, [self = shared_from_this(), events] { self->onReady(events); });
}

void WsClient::onReady(std::uint32_t events) {
  if (stopped_) return;
  if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) wakeWriter({});
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) readReady((events & (EPOLLRDHUP | EPOLLERR | EPOLLHUP)) != 0);
}

void WsClient::readReady(bool ended) {
  if (stopped_ || readState_ == ReadState::Stopping) return;
  const bool draining = readState_ == ReadState::Draining;
  const std::span<char> scratch = Scratch();
  for (int i = 0; i < readsPerWake; ++i) {
    const ssize_t n = ::recv(fd_, scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EINTR) continue;
    // The peer's end of stream, or a reset. A connection that ends without
    // a close frame (1006) is not logged.
    if (n <= 0) {
      if (draining) {
        closeConn();
        return;
      }
      endFor(DisconnectReason::PeerClose);
      stopReading(Ending::Dropped);
      return;
    }
    if (!draining) {
      if (const Ending ending = parse(scratch.first(static_cast<std::size_t>(n))); ending != Ending::None) {
        stopReading(ending);
        return;
      }
    }
    // A read shorter than the buffer took all the socket held: the next
    // readiness comes with new data, and no empty read is needed to learn
    // that the socket is drained.
    if (static_cast<std::size_t>(n) < scratch.size() && !ended) return;
  }
  // More may wait: other connections on the thread get a turn first.
  asio::post(executor, [self = shared_from_this()] { self->readReady(true); });
}

void WsClient::stopReading(Ending ending) {
  readState_ = ReadState::Stopping;
  asio::co_spawn(executor, finishReading(ending), asio::detached);
}

asio::awaitable<void> WsClient::finishReading(Ending ending) {
  auto self = shared_from_this();
  co_await hub->Unregister(self);
  if (ending == Ending::Handshake && !stopped_) {
    // What came while the ending was under way is in the socket still.
    readState_ = ReadState::Draining;
    readReady(true);
    co_return;
  }
  closeConn();
}

asio::awaitable<error_code> WsClient::waitWritable() {
  auto [ec] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&, void(error_code)>(
      [this](auto handler) { writeWaiter_.emplace(std::move(handler)); }, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<error_code> WsClient::write(std::span<const asio::const_buffer> buffers) {
  writeDeadline_ = Clock::now() + settings_.writeWait;
  schedule();
  // buffers[first] from byte offset on, then the rest, at most maxBatch
  // buffers per system call.
  std::size_t first = 0;
  std::size_t offset = 0;
  error_code ec;
  while (first < buffers.size()) {
    if (stopped_) {
      ec = asio::error::operation_aborted;
      break;
    }
    std::array<iovec, maxBatch> iov;
    std::size_t count = 0;
    for (; count < iov.size() && first + count < buffers.size(); ++count) {
      const asio::const_buffer buffer = buffers[first + count] + (count == 0 ? offset : 0);
      iov[count] = iovec{const_cast<void*>(buffer.data()), buffer.size()};
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if ((ec = co_await waitWritable())) break;
        continue;
      }
      ec = error_code(errno, asio::error::get_system_category());
      break;
    }
    // Skip what was taken whole; the rest of a buffer taken in part stays.
    for (std::size_t taken = static_cast<std::size_t>(n); taken > 0;) {
      const std::size_t rest = buffers[first].size() - offset;
      if (taken < rest) {
        offset += taken;
        break;
      }
      taken -= rest;
      offset = 0;
      ++first;
    }
    // Empty buffers are done as soon as they are reached.
    while (first < buffers.size() && buffers[first].size() == offset) {
      offset = 0;
      ++first;
    }
  }
  writeDeadline_ = Clock::time_point::max();
  co_return ec;
}

asio::awaitable<void> WsClient::flushControl() {
  if (pendingPong_ && closeState_ != CloseState::Sent) {
    const std::unique_ptr<wsframe::ControlFrame> pong = std::move(pendingPong_);
    // A failed write shows at the next message or ping.
    co_await write(asio::buffer(pong->bytes.data(), pong->size));
  }
  if (closeState_ != CloseState::Queued) co_return;
  closeState_ = CloseState::Sent;
  const auto frame = std::make_unique<wsframe::ControlFrame>(wsframe::Close(closeCode_));
  const error_code ec = co_await write(asio::buffer(frame->bytes.data(), frame->size));
  if (ec) {
    endFor(DisconnectReason::WriteError);
    closeConn();
    co_return;
  }
  // Our side is done: the peer sees the end of our stream right behind the
  // close frame and need not wait for us.
  ::shutdown(fd_, SHUT_WR);
  startLinger();
}

bool WsClient::Deliver(const SharedMessage& message, bool onOwnLoop) {
  // On the connection's own loop, run by one thread, with the writer idle in
  // Take: nothing else can be writing to the socket, so the shared frame is
  // written right here, without waking the writer. A frame the socket does
  // not take whole is finished by the writer.
  if (!onOwnLoop || stopped_ || partial_ || closeState_ != CloseState::Open || !Send.TakerIdle())
    return Send.Offer(message);
  logcore::Debug().Msg("Write message to aps ", *message);
  const std::string& frame = message->frame;
  const ssize_t n = ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n == static_cast<ssize_t>(frame.size())) {
    Counters().messagesSent.Add(1);
    Counters().bytesSent.Add(frame.size());
    return true;
  }
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
    return Send.Offer(message);  // the writer meets the failure and reports it
  partial_ = message;
  partialSent_ = n > 0 ? static_cast<std::size_t>(n) : 0;
  Send.Nudge();
  return true;
}

asio::awaitable<void> WsClient::WritePump() {
  auto self = shared_from_this();
  static const wsframe::ControlFrame ping = wsframe::Ping();
  nextPing_ = Clock::now() + settings_.pingPeriod;
  schedule();
  for (;;) {
    SendQueue::Taken taken = co_await Send.Take();
    if (partial_) {
      // Frames never interleave: the rest of the one begun goes first.
      const SharedMessage message = std::move(partial_);
      const error_code ec = co_await write(asio::buffer(message->frame) + partialSent_);
      if (ec) {
        endFor(DisconnectReason::WriteError);
        logcore::Error().Msg("Error to write for client");
      } else {
        Counters().messagesSent.Add(1);
        Counters().bytesSent.Add(message->frame.size());
      }
    }
    if (taken.event == SendQueue::Event::Message) {
      // No data frame follows a close frame.
      if (closeState_ != CloseState::Open) continue;
      // Whatever else waits goes out with it in one gathered write of the
      // shared frames.
      std::vector<SharedMessage> batch;
      batch.push_back(std::move(taken.message));
      Send.TakeWaiting(batch, maxBatch - 1);
      std::vector<asio::const_buffer> buffers;
      buffers.reserve(batch.size());
      std::size_t bytes = 0;
      for (const auto& message : batch) {
        logcore::Debug().Msg("Write message to aps ", *message);
        buffers.push_back(asio::buffer(message->frame));
        bytes += message->frame.size();
      }
      const error_code ec = co_await write(buffers);
      if (ec) {
        endFor(DisconnectReason::WriteError);
        for (std::size_t i = 0; i < batch.size(); ++i) logcore::Error().Msg("Error to write for client");
        continue;
      }
      Counters().messagesSent.Add(batch.size());
      Counters().bytesSent.Add(bytes);
      continue;
    }
    if (taken.event == SendQueue::Event::Closed) {
      // Dropped by the hub or unregistered: an empty close frame (or one
      // with the code the hub gave, when the service goes away), unless one
      // has gone out already.
      if (closeState_ == CloseState::Open) {
        closeState_ = CloseState::Queued;
        closeCode_ = CloseCode();
      }
      // Unless the reader ended first, the hub closed the queue: at shutdown,
      // or for a full queue (which closeConn tells apart).
      endFor(DisconnectReason::Shutdown);
      co_await flushControl();
      break;
    }
    // A nudge: the reader's answers, or the ping ticker.
    co_await flushControl();
    if (pingDue_ && closeState_ == CloseState::Open) {
      pingDue_ = false;
      const error_code ec = co_await write(asio::buffer(ping.bytes.data(), ping.size));
      if (ec) {
        endFor(DisconnectReason::WriteError);
        break;
      }
      nextPing_ = std::max(nextPing_ + settings_.pingPeriod, Clock::now());
      schedule();
    }
  }
  // After a close frame the closing handshake's bound closes the
  // connection, unless the peer's end of stream comes first.
  if (closeState_ == CloseState::Sent)
    startLinger();
  else
    closeConn();
}

// Answers the upgrade: the status line and the three headers the protocol
// asks for, nothing else.
asio::awaitable<error_code> WriteSwitchingProtocols(tcp::socket& socket, std::string_view key) {
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      WebSocketAccept(key) + "\r\n\r\n";
  auto [ec, size] = co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  co_return ec;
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
  error_code ec;
  if (hijacked->buffer.size() > 0 || hijacked->stream.socket().available(ec) > 0) {
    hijacked->stream.socket().close(ec);
    logcore::Info().Msg(dataBeforeHandshake);
    co_return;
  }
  // The socket keeps the strand the server gave the connection; the HTTP
  // layer's stream and buffer go now.
  tcp::socket socket = hijacked->stream.release_socket();
  hijacked.reset();
  const error_code writeError = co_await WriteSwitchingProtocols(socket, Trim(req[http::field::sec_websocket_key]));
  if (writeError) {
    logcore::Info().Msg(writeError.message());
    socket.close(ec);
    co_return;
  }

  auto client = std::make_shared<WsClient>(hub, std::move(socket), httpserver::AddressText(r.remote), settings);
  std::shared_ptr<Client> registered = client;
  co_await hub->Register.async_send(boost::system::error_code(), registered, asio::as_tuple(asio::use_awaitable));
  Counters().apConnected.Add();
  asio::co_spawn(client->executor, client->WritePump(), asio::detached);
  asio::post(client->executor, [client] { client->StartReading(); });
  hub->RequestStoredLists(std::move(registered));
}

}  // namespace Middlewares
