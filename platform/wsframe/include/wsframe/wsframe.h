#pragma once
// The server side of RFC 6455 framing, without I/O: an incremental parser of
// the frames a client sends, and encoders of the control frames a server
// sends. Data frames going out are built by their owners (unmasked, so one
// frame serves every connection).
//
// Threads: a Parser is used by one thread at a time; the encoders are pure.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace wsframe {

// Close codes used by the server itself.
constexpr std::uint16_t CloseNormal = 1000;
constexpr std::uint16_t CloseProtocolError = 1002;
constexpr std::uint16_t CloseInvalidPayload = 1007;
constexpr std::uint16_t CloseMessageTooBig = 1009;

// Whether a peer may send this status code in a close frame: 1000-1003,
// 1007-1014 and 3000-4999. The others are reserved, meant for local use
// only (1005, 1006, 1015) or out of range.
bool ValidCloseCode(std::uint16_t code);

struct Event {
  enum class Kind {
    None,     // the input is used up before the next event
    Message,  // a whole data message, fragments joined
    Ping,
    Pong,
    Close,  // code 0: the frame carried no status
    Error,  // code: the close code to answer with
  };
  Kind kind = Kind::None;
  bool text = false;         // Message: a text message (else binary)
  std::uint16_t code = 0;    // Close, Error
  std::string_view payload;  // Message data, Ping/Pong data, Close reason
  const char* what = "";     // Error: what was wrong
};

// Parses the frames of one client connection from byte chunks of any size.
//
// Next consumes input up to the end of the next event and returns it. A
// payload seen whole in one chunk is unmasked in place and returned as a
// view into the caller's chunk; otherwise it is gathered in the parser. The
// event's payload is valid until the next call of Next or the chunk's end,
// whichever comes first.
//
// After an Error event the parser stays failed and returns that error again.
// State kept between calls: at most one partial frame header (14 bytes) and
// the partial message or control payload (at most the message limit plus
// 125 bytes); the gathered bytes are released when their event has been
// returned, so a parser between messages holds no heap memory.
class Parser {
 public:
  explicit Parser(std::size_t messageLimit) : limit_(messageLimit) {}

  Event Next(std::span<char>& input);

  // Heap bytes the parser holds (for tests of its footprint).
  std::size_t HeldBytes() const { return gathered_.capacity() > 15 ? gathered_.capacity() : 0; }

 private:
  Event fail(std::uint16_t code, const char* what);
  // Checks a complete header; returns an Error event, or Kind::None.
  Event startFrame();
  Event finishFrame(char* payload, std::size_t size);
  Event finishMessage(bool text, std::string_view data);
  Event finishClose(std::string_view payload);

  std::size_t limit_;
  std::string gathered_;  // the message so far, then a partial control payload
  std::size_t messageSize_ = 0;      // bytes of gathered_ that belong to the message
  bool releaseTail_ = false;        // the last event's payload sits in gathered_ past messageSize_
  bool inMessage_ = false;          // a fragmented message is under way
  bool messageText_ = false;
  bool failed_ = false;
  std::uint16_t failCode_ = 0;  // once failed: the error returned again
  const char* failWhat_ = "";

  // The frame being read.
  std::array<unsigned char, 14> header_{};
  std::uint8_t headerSize_ = 0;
  bool inPayload_ = false;
  std::uint8_t opcode_ = 0;
  bool fin_ = false;
  std::array<unsigned char, 4> mask_{};
  std::uint64_t payloadSize_ = 0;
  std::uint64_t payloadDone_ = 0;
};

// A control frame going out: at most 2 header bytes and 125 payload bytes.
struct ControlFrame {
  std::array<char, 127> bytes{};
  std::uint8_t size = 0;
  std::string_view View() const { return std::string_view(bytes.data(), size); }
};

// A close frame with a status and reason (reason cut to fit 125 bytes), or
// with an empty body when code is 0.
ControlFrame Close(std::uint16_t code, std::string_view reason = {});
// Ping and pong frames; payloads beyond 125 bytes are cut.
ControlFrame Ping(std::string_view payload = {});
ControlFrame Pong(std::string_view payload = {});

// The header of an unmasked, unfragmented text frame of that payload size.
std::string TextFrameHeader(std::uint64_t size);

}  // namespace wsframe
