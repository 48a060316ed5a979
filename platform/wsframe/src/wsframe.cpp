/*
 * Parses masked client WebSocket frames from caller-supplied chunks into events, and builds the
 * unmasked frames sent back. Parser::Next collects header bytes in header_ and checks them through
 * startFrame. It then unmasks the payload either in place in the caller's chunk, when a whole
 * self-contained frame is there, or into gathered_, where the fragments of a message build up.
 * finishFrame turns each completed frame into an event, with finishClose and finishMessage doing
 * the payload checks. A failure is sticky: fail records the code, and each later Next call repeats
 * it.
 */
#include "wsframe/wsframe.h"

#include <algorithm>

#include "utf8/utf8.h"

namespace wsframe {
namespace {

constexpr std::uint8_t opContinuation = 0x0, opText = 0x1, opBinary = 0x2, opClose = 0x8, opPing = 0x9,
                       opPong = 0xA;
// Control payloads never exceed this, so their length always fits the 7-bit field; both Control
// and startFrame rely on that.
constexpr std::size_t maxControlPayload = 125;

// Walks the text with utf8::Decode, which gives the byte count of the code point at i; a count of
// zero ends the walk as invalid. An empty view is valid.
bool ValidUtf8(std::string_view text) {
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8::Decode(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Builds one final, unmasked control frame in the fixed buffer, cutting the payload so head plus
// payload stay within 125 bytes. For example, a two-byte close code with a 200-byte reason keeps
// 123 reason bytes, giving a length byte of 125 and a size of 127.
ControlFrame Control(std::uint8_t opcode, std::string_view head, std::string_view payload) {
  ControlFrame f;
  payload = payload.substr(0, maxControlPayload - head.size());
  f.bytes[0] = static_cast<char>(0x80 | opcode);
  f.bytes[1] = static_cast<char>(head.size() + payload.size());
  std::copy(head.begin(), head.end(), f.bytes.begin() + 2);
  std::copy(payload.begin(), payload.end(), f.bytes.begin() + 2 + head.size());
  f.size = static_cast<std::uint8_t>(2 + head.size() + payload.size());
  return f;
}

}  // namespace

bool ValidCloseCode(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

Event Parser::fail(std::uint16_t code, const char* what) {
  failed_ = true;
  failCode_ = code;
  failWhat_ = what;
  // Swapping with an empty string releases gathered_'s memory rather than only emptying it.
  std::string().swap(gathered_);
  return Event{Event::Kind::Error, false, code, {}, what};
}

Event Parser::Next(std::span<char>& input) {
  // Once failed, each call returns the same error without consuming input.
  if (failed_) return Event{Event::Kind::Error, false, failCode_, {}, failWhat_};
  if (releaseTail_) {
    // The previous event's payload was gathered here; the caller is done with it.
    releaseTail_ = false;
    // Trimming back to messageSize_ drops a control payload or frame that was gathered behind an
    // unfinished message. After a complete message messageSize_ is zero, so the buffer is also
    // freed.
    gathered_.resize(messageSize_);
    if (gathered_.empty()) std::string().swap(gathered_);
  }
  for (;;) {
    if (!inPayload_) {
      // The header: two bytes, the extended length, then the mask key.
      std::size_t need = 2;
      for (;;) {
        // startFrame runs as soon as the two fixed bytes are in, so a bad opcode or an unmasked
        // frame fails before the extended length arrives. If input runs out at exactly two bytes,
        // it runs again on the next call; it only rereads header_, so the result is the same.
        if (headerSize_ == 2) {
          const Event e = startFrame();
          if (e.kind == Event::Kind::Error) return e;
        }
        if (headerSize_ >= 2) {
          const unsigned len7 = header_[1] & 0x7F;
          // Whole header size including the 4-byte mask key: 6 for a 7-bit length, 8 for 126, 14
          // for 127.
          need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
        }
        if (headerSize_ >= need) break;
        // Header incomplete: the bytes read so far stay in header_ until more input comes.
        if (input.empty()) return Event{};
        header_[headerSize_++] = static_cast<unsigned char>(input[0]);
        input = input.subspan(1);
      }
      const unsigned len7 = header_[1] & 0x7F;
      std::size_t at = 2;
      if (len7 < 126) {
        payloadSize_ = len7;
      } else {
        const std::size_t bytes = len7 == 126 ? 2 : 8;
        payloadSize_ = 0;
        // The extended length is big-endian.
        for (std::size_t i = 0; i < bytes; ++i) payloadSize_ = (payloadSize_ << 8) | header_[at + i];
        at += bytes;
        // Each length must use its shortest form; e.g. 100 sent in the 16-bit field fails, and a
        // 64-bit field must exceed 65535. The top-bit check comes before the limit check below.
        if (len7 == 126 && payloadSize_ < 126) return fail(CloseProtocolError, "length not in its shortest form");
        if (len7 == 127 && (payloadSize_ >> 63) != 0) return fail(CloseProtocolError, "length out of range");
        if (len7 == 127 && payloadSize_ <= 0xFFFF) return fail(CloseProtocolError, "length not in its shortest form");
      }
      std::copy(header_.begin() + at, header_.begin() + at + 4, mask_.begin());
      // For a continuation, the bytes already gathered count against the limit too; with limit 512
      // and a 200-byte first fragment, a continuation may carry at most 312. Comparing against
      // limit_ - before never forms the sum, so it cannot overflow; control frames skip this
      // because startFrame already bounds them.
      const std::uint64_t before = opcode_ == opContinuation ? messageSize_ : 0;
      if (opcode_ < opClose && payloadSize_ > limit_ - before) return fail(CloseMessageTooBig, "message too big");
      inPayload_ = true;
      payloadDone_ = 0;
      headerSize_ = 0;
    }

    const std::uint64_t remaining = payloadSize_ - payloadDone_;
    // A whole frame in the chunk that is an event by itself: no copy.
    const bool alone = opcode_ >= opClose || (fin_ && opcode_ != opContinuation);
    // On this path the event's payload is a view into the caller's buffer, valid only while that
    // buffer is. Empty frames take it too.
    if (payloadDone_ == 0 && alone && input.size() >= remaining) {
      char* p = input.data();
      const auto n = static_cast<std::size_t>(remaining);
      for (std::size_t i = 0; i < n; ++i) p[i] ^= static_cast<char>(mask_[i & 3]);
      input = input.subspan(n);
      inPayload_ = false;
      const Event e = finishFrame(p, n);
      if (e.kind != Event::Kind::None) return e;
      continue;
    }
    // A control frame that starts mid-message is gathered right behind the message so far.
    // Resizing to messageSize_ first removes anything left from an earlier frame.
    if (payloadDone_ == 0 && opcode_ >= opClose) gathered_.resize(messageSize_);
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, input.size()));
    // No input left while payload is still due: wait for more. A zero-length frame passes with
    // take 0 and finishes at once.
    if (take == 0 && remaining != 0) return Event{};
    const std::size_t start = gathered_.size();
    gathered_.append(input.data(), take);
    for (std::size_t i = 0; i < take; ++i)
      gathered_[start + i] ^= static_cast<char>(mask_[(payloadDone_ + i) & 3]);
    input = input.subspan(take);
    payloadDone_ += take;
    if (payloadDone_ < payloadSize_) return Event{};
    inPayload_ = false;
    // The frame just completed is the last payloadSize_ bytes of gathered_, behind any earlier
    // fragments.
    const std::size_t frameStart = gathered_.size() - static_cast<std::size_t>(payloadSize_);
    const Event e = finishFrame(gathered_.data() + frameStart, static_cast<std::size_t>(payloadSize_));
    if (e.kind != Event::Kind::None) return e;
  }
}

// Reads FIN and opcode, then checks them against whether a fragmented message is open. For control
// frames, a 7-bit length of 126 or 127 is over the 125 limit and fails here.
Event Parser::startFrame() {
  const unsigned char b0 = header_[0], b1 = header_[1];
  fin_ = (b0 & 0x80) != 0;
  opcode_ = b0 & 0x0F;
  if ((b0 & 0x70) != 0) return fail(CloseProtocolError, "reserved bits set");
  if ((b1 & 0x80) == 0) return fail(CloseProtocolError, "unmasked client frame");
  switch (opcode_) {
    case opContinuation:
      if (!inMessage_) return fail(CloseProtocolError, "continuation without a message");
      break;
    case opText:
    case opBinary:
      if (inMessage_) return fail(CloseProtocolError, "new message inside a fragmented message");
      break;
    case opClose:
    case opPing:
    case opPong:
      if (!fin_) return fail(CloseProtocolError, "fragmented control frame");
      if ((b1 & 0x7F) > maxControlPayload) return fail(CloseProtocolError, "control frame too long");
      break;
    default:
      return fail(CloseProtocolError, "unknown opcode");
  }
  return Event{};
}

Event Parser::finishFrame(char* payload, std::size_t size) {
  const std::string_view data(payload, size);
  // Whether the payload was gathered here (behind the message so far)
  // rather than seen whole in the caller's chunk.
  const bool gathered = !gathered_.empty() && payload >= gathered_.data() &&
                        payload <= gathered_.data() + gathered_.size();
  // The pointer-range test above tells a payload in gathered_ apart from one in the caller's
  // chunk; only the former sets releaseTail_, so the next Next call trims it away.
  switch (opcode_) {
    case opPing:
    case opPong:
      releaseTail_ = gathered;
      return Event{opcode_ == opPing ? Event::Kind::Ping : Event::Kind::Pong, false, 0, data, ""};
    case opClose:
      releaseTail_ = gathered;
      return finishClose(data);
    case opText:
    case opBinary:
      // Remembered because continuations carry opcode 0 and inherit the first frame's type.
      messageText_ = opcode_ == opText;
      if (!fin_) {
        inMessage_ = true;
        // The first fragment always lands in gathered_, since the in-place path takes only final
        // frames, so messageSize_ is the byte count of the unfinished message there.
        messageSize_ = size;
        return Event{};
      }
      releaseTail_ = gathered;
      return finishMessage(messageText_, data);
    default:  // a continuation
      if (!fin_) {
        messageSize_ += size;
        return Event{};
      }
      inMessage_ = false;
      messageSize_ = 0;
      releaseTail_ = true;
      // The last fragment was appended to gathered_, so the whole message is gathered_ itself.
      // UTF-8 is checked only here, so a code point split across fragments is accepted.
      return finishMessage(messageText_, std::string_view(gathered_));
  }
}

Event Parser::finishMessage(bool text, std::string_view data) {
  if (text && !ValidUtf8(data)) return fail(CloseInvalidPayload, "text message not valid UTF-8");
  return Event{Event::Kind::Message, text, 0, data, ""};
}

// An empty body gives code 0. Otherwise the first two bytes are a big-endian code that must pass
// ValidCloseCode, and the rest is a reason that must be UTF-8.
Event Parser::finishClose(std::string_view payload) {
  if (payload.empty()) return Event{Event::Kind::Close, false, 0, {}, ""};
  if (payload.size() == 1) return fail(CloseProtocolError, "close frame of one byte");
  const auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                               static_cast<unsigned char>(payload[1]));
  if (!ValidCloseCode(code)) return fail(CloseProtocolError, "close code not allowed");
  const std::string_view reason = payload.substr(2);
  if (!ValidUtf8(reason)) return fail(CloseInvalidPayload, "close reason not valid UTF-8");
  return Event{Event::Kind::Close, false, code, reason, ""};
}

ControlFrame Close(std::uint16_t code, std::string_view reason) {
  // Code 0 means no status, and gives an empty close body.
  if (code == 0) return Control(opClose, {}, {});
  const char head[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return Control(opClose, std::string_view(head, 2), reason);
}

ControlFrame Ping(std::string_view payload) { return Control(opPing, {}, payload); }
ControlFrame Pong(std::string_view payload) { return Control(opPong, {}, payload); }

// Builds an unmasked final text frame header in the shortest length form: 5 fits the length byte,
// 126 takes the 16-bit form, and 65536 needs the 8-byte form.
std::string TextFrameHeader(std::uint64_t size) {
  std::string out(1, static_cast<char>(0x80 | opText));
  if (size < 126) {
    out += static_cast<char>(size);
  } else if (size <= 0xFFFF) {
    out += static_cast<char>(126);
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(size & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
  }
  return out;
}

}  // namespace wsframe
