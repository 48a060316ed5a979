// WebSocket frame parser (frames from access points). The input is a split
// plan followed by the bytes of the stream:
//
//   byte 0       k = byte 0 % 8, the number of chunk sizes that follow
//   bytes 1..k   chunk sizes (0 feeds an empty chunk), used in a cycle
//   the rest     the bytes a client sends
//
// The stream is parsed three times: whole, in the planned chunks, and byte
// by byte; each chunk lives in a heap block of its own that is freed once it
// is used up. Properties: the three runs give the same events; Next returns
// None only with its input used up and never reaches outside it; no message
// is over the limit, no control payload over 125 bytes; text messages and
// close reasons are valid UTF-8 (by a reference check of its own); a close
// carries no status or an allowed one; errors carry 1002, 1007 or 1009, and
// after an error the parser returns the same error whatever it is given; a
// parser that has just delivered a message at the end of its input holds no
// heap memory, and a parser holds at most the limit, a control payload and
// their growth slack while it gathers. The events are also those of a plain
// reference reading of the whole stream.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "wsframe/wsframe.h"

namespace {

using wsframe::Event;

constexpr std::size_t limit = 512;

// RFC 3629: the shortest form, no surrogates, at most U+10FFFF.
bool ReferenceUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n;
    unsigned lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b <= 0x7F) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (s.size() - i < n) return false;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 < lo || b1 > hi) return false;
    for (std::size_t k = 2; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (c < 0x80 || c > 0xBF) return false;
    }
    i += n;
  }
  return true;
}

bool AllowedCloseCode(unsigned code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

std::string Render(const Event& e) {
  switch (e.kind) {
    case Event::Kind::Message: return std::string(e.text ? "text:" : "binary:") + std::string(e.payload);
    case Event::Kind::Ping: return "ping:" + std::string(e.payload);
    case Event::Kind::Pong: return "pong:" + std::string(e.payload);
    case Event::Kind::Close: return "close " + std::to_string(e.code) + ":" + std::string(e.payload);
    case Event::Kind::Error: return "error " + std::to_string(e.code) + ": " + e.what;
    default: return "none";
  }
}

// Checks one event on its own.
void CheckEvent(const Event& e) {
  const std::string text = Render(e);
  switch (e.kind) {
    case Event::Kind::Message:
      FUZZ_CHECK(e.payload.size() <= limit, text);
      if (e.text) FUZZ_CHECK(ReferenceUtf8(e.payload), text);
      break;
    case Event::Kind::Ping:
    case Event::Kind::Pong: FUZZ_CHECK(e.payload.size() <= 125, text); break;
    case Event::Kind::Close:
      FUZZ_CHECK(e.code == 0 || AllowedCloseCode(e.code), text);
      FUZZ_CHECK(e.code != 0 || e.payload.empty(), text);
      FUZZ_CHECK(e.payload.size() <= 123, text);
      FUZZ_CHECK(ReferenceUtf8(e.payload), text);
      break;
    case Event::Kind::Error:
      FUZZ_CHECK(e.code == wsframe::CloseProtocolError || e.code == wsframe::CloseInvalidPayload ||
                     e.code == wsframe::CloseMessageTooBig,
                 text);
      FUZZ_CHECK(e.what != nullptr && *e.what != '\0', text);
      break;
    default: FUZZ_CHECK(false, text);
  }
}

struct Run {
  wsframe::Parser parser{limit};
  std::vector<std::string> events;
  std::string error;  // once an error has been seen: its rendering
  bool endedOnMessage = false;  // the last event is a message that used up the input so far

  // Feeds one chunk of its own heap block and takes every event out of it.
  void Feed(const char* bytes, std::size_t size) {
    if (size != 0) endedOnMessage = false;
    std::unique_ptr<char[]> block(new char[size]);
    if (size != 0) std::memcpy(block.get(), bytes, size);
    char* const begin = block.get();
    char* const end = begin + size;
    std::span<char> input(begin, size);
    for (;;) {
      const Event e = parser.Next(input);
      FUZZ_CHECK(input.data() >= begin && input.data() + input.size() == end, "input moved outside its chunk");
      FUZZ_CHECK(parser.HeldBytes() <= 2 * (limit + 125 + 14), std::to_string(parser.HeldBytes()) + " bytes held");
      if (e.kind == Event::Kind::None) {
        FUZZ_CHECK(input.empty(), "None with input left");
        return;
      }
      const std::string text = Render(e);
      if (!error.empty()) {
        // Failed for good: the same error, whatever the input.
        FUZZ_CHECK(text == error, text + " after " + error);
        return;
      }
      CheckEvent(e);
      events.push_back(text);
      endedOnMessage = e.kind == Event::Kind::Message && input.empty();
      if (e.kind == Event::Kind::Error) error = text;
    }
  }

  // Once the stream is fed: an error stays, and a message that ended the
  // stream leaves nothing held.
  void Finish() {
    char spare[3] = {'\x81', '\x80', '\0'};
    std::span<char> input(spare, sizeof spare);
    if (!error.empty()) {
      const Event e = parser.Next(input);
      FUZZ_CHECK(Render(e) == error, Render(e) + " after " + error);
      return;
    }
    if (endedOnMessage) {
      std::span<char> none;
      FUZZ_CHECK(parser.Next(none).kind == Event::Kind::None, "an event out of nothing");
      FUZZ_CHECK(parser.HeldBytes() == 0, std::to_string(parser.HeldBytes()) + " bytes held after a message");
    }
  }
};

std::string Join(const std::vector<std::string>& events) {
  std::string out;
  for (const auto& e : events) out += e + "\n";
  return out;
}

// A plain reading of the whole stream by the rules of RFC 6455 for frames a
// server receives, with the message limit: the events rendered as Render
// does, an error by its code only.
std::vector<std::string> Reference(std::string_view in) {
  std::vector<std::string> events;
  const auto fail = [&](unsigned code) {
    events.push_back("error " + std::to_string(code));
    return events;
  };
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  std::string message;
  bool inMessage = false, messageText = false;
  std::size_t at = 0;
  while (in.size() - at >= 2) {
    const unsigned b0 = byte(at), b1 = byte(at + 1);
    const bool fin = (b0 & 0x80) != 0;
    const unsigned opcode = b0 & 0x0F, len7 = b1 & 0x7F;
    if ((b0 & 0x70) != 0 || (b1 & 0x80) == 0) return fail(1002);
    if (opcode == 0 && !inMessage) return fail(1002);
    if ((opcode == 1 || opcode == 2) && inMessage) return fail(1002);
    if (opcode >= 8 && opcode <= 10 && (!fin || len7 > 125)) return fail(1002);
    if ((opcode > 2 && opcode < 8) || opcode > 10) return fail(1002);
    const std::size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    if (in.size() - at < 2 + extra + 4) break;
    std::uint64_t length = len7;
    if (extra != 0) {
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | byte(at + 2 + i);
      if (len7 == 126 && length < 126) return fail(1002);
      if (len7 == 127 && (length >= (std::uint64_t{1} << 63) || length <= 0xFFFF)) return fail(1002);
    }
    const std::size_t key = at + 2 + extra;
    if (opcode < 8 && length + (opcode == 0 ? message.size() : 0) > limit) return fail(1009);
    if (in.size() - key - 4 < length) break;
    std::string payload(in.substr(key + 4, static_cast<std::size_t>(length)));
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= in[key + (i % 4)];
    at = key + 4 + static_cast<std::size_t>(length);
    if (opcode == 9 || opcode == 10) {
      events.push_back((opcode == 9 ? "ping:" : "pong:") + payload);
    } else if (opcode == 8) {
      if (payload.empty()) {
        events.push_back("close 0:");
        continue;
      }
      if (payload.size() == 1) return fail(1002);
      const unsigned code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
      if (!AllowedCloseCode(code)) return fail(1002);
      if (!ReferenceUtf8(payload.substr(2))) return fail(1007);
      events.push_back("close " + std::to_string(code) + ":" + payload.substr(2));
    } else {
      if (opcode != 0) {
        message.clear();
        messageText = opcode == 1;
      }
      message += payload;
      inMessage = !fin;
      if (!fin) continue;
      if (messageText && !ReferenceUtf8(message)) return fail(1007);
      events.push_back((messageText ? "text:" : "binary:") + message);
      message.clear();
    }
  }
  return events;
}

// The parser's events with an error's text left out, to set beside Reference.
std::vector<std::string> WithoutErrorText(std::vector<std::string> events) {
  if (!events.empty() && events.back().rfind("error ", 0) == 0) events.back().resize(10);
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t k = std::min<std::size_t>(data[0] % 8, size - 1);
  const std::vector<std::size_t> sizes(data + 1, data + 1 + k);
  const char* stream = reinterpret_cast<const char*>(data + 1 + k);
  const std::size_t n = size - 1 - k;

  Run whole;
  whole.Feed(stream, n);
  whole.Finish();

  Run bytewise;
  for (std::size_t i = 0; i < n; ++i) bytewise.Feed(stream + i, 1);
  bytewise.Finish();
  FUZZ_CHECK(bytewise.events == whole.events,
             "byte by byte:\n" + Join(bytewise.events) + "whole:\n" + Join(whole.events));

  Run chunked;
  bool progress = false;
  for (std::size_t s : sizes) progress = progress || s != 0;
  if (!progress) {
    chunked.Feed(stream, n);
  } else {
    for (std::size_t at = 0, i = 0; at < n; ++i) {
      const std::size_t take = std::min(sizes[i % sizes.size()], n - at);
      chunked.Feed(stream + at, take);
      at += take;
    }
  }
  chunked.Finish();
  FUZZ_CHECK(chunked.events == whole.events,
             "in chunks:\n" + Join(chunked.events) + "whole:\n" + Join(whole.events));
  const std::vector<std::string> reference = Reference(std::string_view(stream, n));
  FUZZ_CHECK(WithoutErrorText(whole.events) == reference,
             "parser:\n" + Join(whole.events) + "reference:\n" + Join(reference));
  return 0;
}
