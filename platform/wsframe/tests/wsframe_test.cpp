/*
 * Tests the frame parser by feeding encoded client frames in several chunk sizes and comparing the
 * rendered events. It also checks close codes, confirms that no bytes stay held between messages,
 * and compares the encoders' output byte for byte. Frame builds the input, Parse drives a Parser,
 * and Render turns each event into a short string such as "text:hello" or "error 1002", so each
 * table row can state its expected outcome plainly.
 */
#include "wsframe/wsframe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using wsframe::Event;

// A masked client frame: first byte as given, the shortest length form
// unless lengthForm forces 126 or 127.
std::string Frame(unsigned char b0, const std::string& payload, bool masked = true, int lengthForm = 0) {
  std::string out(1, static_cast<char>(b0));
  const unsigned char maskBit = masked ? 0x80 : 0;
  const std::uint64_t n = payload.size();
  // 70000 bytes take the 8-byte length and 200 bytes the 2-byte one. Forcing 126 or 127 on a short
  // payload gives the non-shortest lengths the parser rejects.
  if (lengthForm == 127 || (lengthForm == 0 && n > 0xFFFF)) {
    out += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  } else if (lengthForm == 126 || (lengthForm == 0 && n >= 126)) {
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(maskBit | n);
  }
  // An unmasked frame has no key at all, and the parser fails on the mask bit before reading any
  // payload.
  if (!masked) return out + payload;
  const unsigned char key[4] = {0x37, 0xFA, 0x21, 0x3D};
  out.append(reinterpret_cast<const char*>(key), 4);
  // Each payload byte is XORed with the key byte at its index modulo 4, the same rule the parser
  // uses to unmask.
  for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ key[i & 3]);
  return out;
}

std::string CloseBody(unsigned code, const std::string& reason = "") {
  // The code goes first, high byte then low byte, then the reason.
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
}

std::string Render(const Event& e) {
  switch (e.kind) {
    case Event::Kind::Message: return std::string(e.text ? "text:" : "binary:") + std::string(e.payload);
    case Event::Kind::Ping: return "ping:" + std::string(e.payload);
    case Event::Kind::Pong: return "pong:" + std::string(e.payload);
    case Event::Kind::Close:
      // A close without status comes out with code 0 and renders as plain "close".
      return e.code == 0 ? "close" : "close " + std::to_string(e.code) + ":" + std::string(e.payload);
    case Event::Kind::Error: return "error " + std::to_string(e.code);
    default: return "none";
  }
}

// Feeds bytes in chunks of `chunk` bytes (0: all at once) and collects the
// events, up to and including the first error.
std::vector<std::string> Parse(const std::string& bytes, std::size_t chunk, std::size_t limit = 512,
                               std::size_t* heldAfter = nullptr) {
  wsframe::Parser parser(limit);
  std::vector<std::string> events;
  // The parser may hand out views into this buffer, so the copy must live until the events are
  // rendered.
  std::string copy = bytes;  // unmasked in place
  // The max with 1 keeps the step nonzero; an empty input makes no Next calls at all.
  const std::size_t step = chunk == 0 ? std::max<std::size_t>(copy.size(), 1) : chunk;
  for (std::size_t at = 0; at < copy.size(); at += step) {
    std::span<char> input(copy.data() + at, std::min(step, copy.size() - at));
    // One chunk may hold several frames, so Next is called until it reports nothing.
    for (;;) {
      const Event e = parser.Next(input);
      if (e.kind == Event::Kind::None) break;
      events.push_back(Render(e));
      if (e.kind == Event::Kind::Error) return events;
    }
  }
  // Written only when no error ended the run.
  if (heldAfter) *heldAfter = parser.HeldBytes();
  return events;
}

struct Row {
  const char* name;
  std::string bytes;
  std::vector<std::string> events;
};

std::vector<Row> Rows() {
  // With the default limit of 512, a512 fits exactly and a513 is one byte over. Fragments of 200
  // and 312 sum to 512, and 200 and 313 sum to 513.
  const std::string a200(200, 'a'), a512(512, 'a'), a513(513, 'a');
  return {
      {"text message", Frame(0x81, "hello"), {"text:hello"}},
      {"binary message", Frame(0x82, "bin"), {"binary:bin"}},
      {"empty text message", Frame(0x81, ""), {"text:"}},
      {"two messages back to back", Frame(0x81, "one") + Frame(0x82, "two"), {"text:one", "binary:two"}},
      {"fragmented text", Frame(0x01, "hel") + Frame(0x80, "lo"), {"text:hello"}},
      {"fragments with an empty middle", Frame(0x02, "a") + Frame(0x00, "") + Frame(0x80, "b"), {"binary:ab"}},
      {"ping between fragments",
       Frame(0x01, "a") + Frame(0x89, "p") + Frame(0x00, "b") + Frame(0x8A, "q") + Frame(0x80, "c"),
       {"ping:p", "pong:q", "text:abc"}},
      {"ping with payload", Frame(0x89, "are you there"), {"ping:are you there"}},
      {"empty ping", Frame(0x89, ""), {"ping:"}},
      {"pong", Frame(0x8A, "x"), {"pong:x"}},
      {"ping of 125 bytes", Frame(0x89, std::string(125, 'p')), {"ping:" + std::string(125, 'p')}},
      {"close with code and reason", Frame(0x88, CloseBody(1000, "bye")), {"close 1000:bye"}},
      {"close with code only", Frame(0x88, CloseBody(1001)), {"close 1001:"}},
      {"close without status", Frame(0x88, ""), {"close"}},
      {"16-bit length", Frame(0x81, a200), {"text:" + a200}},
      {"message at the limit", Frame(0x81, a512), {"text:" + a512}},
      {"fragments at the limit", Frame(0x01, a200) + Frame(0x80, std::string(312, 'a')), {"text:" + a512}},
      {"message over the limit", Frame(0x81, a513), {"error 1009"}},
      {"fragments over the limit", Frame(0x01, a200) + Frame(0x80, std::string(313, 'a')), {"error 1009"}},
      {"64-bit length over the limit", Frame(0x82, std::string(70000, 'b')), {"error 1009"}},
      {"UTF-8 split across fragments", Frame(0x01, "caf\xC3") + Frame(0x80, "\xA9"), {"text:caf\xC3\xA9"}},
      {"binary need not be UTF-8", Frame(0x82, "\xFF\xFE"), {"binary:\xFF\xFE"}},
      {"text not UTF-8", Frame(0x81, "\xFF"), {"error 1007"}},
      {"text with a surrogate", Frame(0x81, "\xED\xA0\x80"), {"error 1007"}},
      {"text with a truncated sequence", Frame(0x01, "ab") + Frame(0x80, "\xE2\x82"), {"error 1007"}},
      {"close reason not UTF-8", Frame(0x88, CloseBody(1000, "\xC0\xAF")), {"error 1007"}},
      {"unmasked frame", Frame(0x81, "hi", false), {"error 1002"}},
      {"reserved bit 1", Frame(0xC1, "hi"), {"error 1002"}},
      {"reserved bit 2", Frame(0xA1, "hi"), {"error 1002"}},
      {"reserved bit 3", Frame(0x91, "hi"), {"error 1002"}},
      {"unknown data opcode", Frame(0x83, "hi"), {"error 1002"}},
      {"unknown control opcode", Frame(0x8B, ""), {"error 1002"}},
      {"control frame over 125 bytes", Frame(0x89, std::string(126, 'p')), {"error 1002"}},
      {"fragmented control frame", Frame(0x09, "p"), {"error 1002"}},
      {"continuation without a start", Frame(0x80, "x"), {"error 1002"}},
      {"new message inside a fragmented one", Frame(0x01, "a") + Frame(0x81, "b"), {"error 1002"}},
      {"close of one byte", Frame(0x88, "\x03"), {"error 1002"}},
      {"16-bit length not in shortest form", Frame(0x81, "hi", true, 126), {"error 1002"}},
      {"64-bit length not in shortest form", Frame(0x81, "hi", true, 127), {"error 1002"}},
      {"64-bit length with its top bit set",
       std::string("\x82\xFF\x80\x00\x00\x00\x00\x00\x00\x00\x01\x02\x03\x04", 14), {"error 1002"}},
      {"events before an error are kept", Frame(0x81, "ok") + Frame(0x81, "hi", false) + Frame(0x81, "later"),
       {"text:ok", "error 1002"}},
      {"nothing", "", {}},
  };
}

TEST(ParserTest, FramesInAnyChunking) {
  for (const auto& row : Rows()) {
    // Chunks of 1, 3 and 7 split headers and payloads at varied points and so exercise the
    // gathered path. Chunks of 0 and 64 let small frames take the in-place path.
    for (std::size_t chunk : {0, 1, 3, 7, 64}) {
      SCOPED_TRACE(std::string(row.name) + ", chunks of " + std::to_string(chunk));
      EXPECT_EQ(Parse(row.bytes, chunk), row.events);
    }
  }
}

TEST(ParserTest, CloseCodes) {
  struct Code {
    unsigned code;
    bool valid;
  };
  const Code codes[] = {{0, false},    {999, false},  {1000, true},  {1001, true},  {1002, true},  {1003, true},
                        {1004, false}, {1005, false}, {1006, false}, {1007, true},  {1011, true},  {1012, true},
                        {1013, true},  {1014, true},  {1015, false}, {1016, false}, {2999, false}, {3000, true},
                        {4000, true},  {4999, true},  {5000, false}, {65535, false}};
  for (const auto& c : codes) {
    SCOPED_TRACE("code " + std::to_string(c.code));
    EXPECT_EQ(wsframe::ValidCloseCode(static_cast<std::uint16_t>(c.code)), c.valid);
    const std::string want = c.valid ? "close " + std::to_string(c.code) + ":why" : "error 1002";
    // Each code also goes through the parser in a close frame with reason "why": valid codes are
    // echoed back, the others end in an error. Code 0 here is a two-byte body, not an empty one.
    EXPECT_EQ(Parse(Frame(0x88, CloseBody(c.code, "why")), 0), std::vector<std::string>{want});
  }
}

TEST(ParserTest, HoldsNothingBetweenMessages) {
  // Three events are expected: the ping, a 301-byte text message from the 300-byte and 1-byte
  // fragments, then the 400-byte message. Each is under the 512 limit.
  const std::string bytes = Frame(0x01, std::string(300, 'a')) + Frame(0x89, "p") + Frame(0x80, "b") +
                            Frame(0x81, std::string(400, 'c'));
  for (std::size_t chunk : {1, 5, 100}) {
    SCOPED_TRACE("chunks of " + std::to_string(chunk));
    // Starting at 1 means the check fails if Parse never writes it.
    std::size_t held = 1;
    EXPECT_EQ(Parse(bytes, chunk, 512, &held).size(), 3u);
    EXPECT_EQ(held, 0u);
  }
  // A partial frame is kept; its bytes stay within the limit and a header.
  wsframe::Parser parser(512);
  // The first 300 bytes of a 500-byte text frame are an 8-byte header and 292 payload bytes. That
  // is not enough to finish the frame, so Next returns None.
  std::string partial = Frame(0x81, std::string(500, 'x')).substr(0, 300);
  std::span<char> input(partial.data(), partial.size());
  EXPECT_EQ(parser.Next(input).kind, Event::Kind::None);
  // 14 is the longest header: 2 bytes, an 8-byte length and the 4-byte key.
  EXPECT_LE(parser.HeldBytes(), 512u + 14u);
}

TEST(EncoderTest, ControlFramesAndTextHeader) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // Encoded frames carry no mask bit or key. Close(1000, 200 bytes) keeps 123 reason bytes, so the
  // code plus the reason fill the 125-byte control limit.
  const Case cases[] = {
      {"close with code and reason", std::string(wsframe::Close(1000, "bye").View()),
       std::string("\x88\x05\x03\xE8" "bye", 7)},
      {"close with code", std::string(wsframe::Close(1009).View()), std::string("\x88\x02\x03\xF1", 4)},
      {"empty close", std::string(wsframe::Close(0).View()), std::string("\x88\x00", 2)},
      {"close reason cut to fit", std::string(wsframe::Close(1000, std::string(200, 'r')).View()),
       std::string("\x88\x7D\x03\xE8", 4) + std::string(123, 'r')},
      {"pong", std::string(wsframe::Pong("ab").View()), "\x8A\x02" "ab"},
      {"empty ping", std::string(wsframe::Ping().View()), std::string("\x89\x00", 2)},
      {"text header, short", wsframe::TextFrameHeader(5), "\x81\x05"},
      {"text header, 16-bit", wsframe::TextFrameHeader(126), std::string("\x81\x7E\x00\x7E", 4)},
      {"text header, 64-bit", wsframe::TextFrameHeader(65536),
       std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
