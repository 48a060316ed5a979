// The simulator's scanning of list messages and the parsing of its
// command-line values.
#include <gtest/gtest.h>

#include "apsim/messages.h"

namespace {

// Each case gives whether a name is found, the raw name, the escape flag and the expected round
// number.
TEST(ScanListMessage, FindsNameAndRound) {
  struct Case {
    const char* name;
    std::string text;
    bool found;
    std::string list_name;
    bool escaped;
    std::optional<std::uint32_t> seq;
  };
  // An escaped name keeps its backslash, and a 02:a5 address in WhiteList or a malformed round
  // address leaves seq unset.
  const Case cases[] = {
      {"round list", R"({"Name":"apsim-t-7","BlackList":["02:a5:00:00:00:07","02:a6:00:01:00:07"],"WhiteList":[],"service":"norl-mac-service"})" "\n",
       true, "apsim-t-7", false, 7u},
      {"large round number", R"({"Name":"x","BlackList":["02:a5:01:02:0a:ff"],"WhiteList":[]})", true, "x", false, 0x01020affu},
      {"stored list", R"({"Name":"office","BlackList":["00:11:22:33:44:55"],"WhiteList":[]})", true, "office", false, std::nullopt},
      {"deletion notice", R"({"Name":"office","BlackList":null,"WhiteList":null})", true, "office", false, std::nullopt},
      {"empty black list", R"({"Name":"a","BlackList":[],"WhiteList":["02:a5:00:00:00:01"]})", true, "a", false, std::nullopt},
      {"escaped name", R"({"Name":"a\"b","BlackList":[]})", true, R"(a\"b)", true, std::nullopt},
      {"lower-case member", R"({"name":"lab"})", true, "lab", false, std::nullopt},
      {"malformed round address", R"({"Name":"a","BlackList":["02:a5:00:zz:00:01"]})", true, "a", false, std::nullopt},
      {"no name", R"({"BlackList":[]})", false, "", false, std::nullopt},
      {"unterminated name", R"({"Name":"abc)", false, "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = apsim::ScanListMessage(c.text);
    // ASSERT ends the whole test on the first case with the wrong outcome, so later cases do not
    // run.
    ASSERT_EQ(m.has_value(), c.found);
    if (!m) continue;
    EXPECT_EQ(m->name, c.list_name);
    EXPECT_EQ(m->name_escaped, c.escaped);
    EXPECT_EQ(m->seq, c.seq);
  }
}

// Round-trips RoundListBody through ScanListMessage, including 0xfffffffe, which uses all four
// round bytes.
TEST(ScanListMessage, ReadsBackWhatItPublishes) {
  for (std::uint32_t seq : {0u, 1u, 255u, 65536u, 0xfffffffeu}) {
    SCOPED_TRACE(seq);
    std::string body = apsim::RoundListBody("apsim-t-" + std::to_string(seq), seq, 8);
    auto m = apsim::ScanListMessage(body);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->name, "apsim-t-" + std::to_string(seq));
    EXPECT_EQ(m->seq, seq);
    // Stored-list bodies must never be read as a round, whatever the index.
    EXPECT_EQ(apsim::ScanListMessage(apsim::StoredListBody("p", seq, 3))->seq, std::nullopt);
  }
  // AckText must keep the escape exactly as received.
  EXPECT_EQ(apsim::AckText(R"(a\"b)"), R"({"Name":"a\"b"})");
}

TEST(ParseSources, RangesAndLists) {
  struct Case {
    const char* text;
    std::optional<std::vector<std::string>> want;
  };
  using V = std::vector<std::string>;
  // Covers full-address ranges, last-byte ranges, lists, mixed items and "none", plus reversed
  // ranges, bad bytes, a range end above 255 and empty text.
  const Case cases[] = {
      {"127.0.0.2-127.0.0.4", V{"127.0.0.2", "127.0.0.3", "127.0.0.4"}},
      {"127.0.0.8-9", V{"127.0.0.8", "127.0.0.9"}},
      {"127.0.0.2,127.0.0.7", V{"127.0.0.2", "127.0.0.7"}},
      {"127.0.0.2,127.0.0.5-6", V{"127.0.0.2", "127.0.0.5", "127.0.0.6"}},
      {"none", V{}},
      {"127.0.0.9-2", std::nullopt},
      {"127.0.0.x", std::nullopt},
      {"127.0.0.2-300", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = apsim::ParseSources(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    V text;
    for (auto& a : *got) text.push_back(a.to_string());
    EXPECT_EQ(text, *c.want);
  }
}

TEST(ParseCountOrPercent, CountsAndShares) {
  struct Case {
    const char* text;
    std::size_t n;
    std::optional<std::size_t> want;
  };
  // "1%" of 150 rounds up to 2; "11" exceeds n = 10; "%" has no number.
  const Case cases[] = {
      {"90", 9000, 90u}, {"1%", 9000, 90u}, {"1%", 150, 2u}, {"0.5%", 1000, 5u}, {"0", 10, 0u},
      {"100%", 7, 7u},   {"11", 10, std::nullopt}, {"101%", 10, std::nullopt}, {"x", 10, std::nullopt},
      {"%", 10, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(apsim::ParseCountOrPercent(c.text, c.n), c.want);
  }
}

TEST(ParseUrl, HostAndPort) {
  struct Case {
    const char* url;
    bool ok;
    std::string host;
    std::uint16_t port;
  };
  // Covers dropping the path, an optional scheme, the default port 80, and rejecting https, port 0
  // and an empty host.
  const Case cases[] = {
      {"http://127.0.0.1:9095", true, "127.0.0.1", 9095},
      {"ws://127.0.0.5:8080/MacLists", true, "127.0.0.5", 8080},
      {"127.0.0.1:1", true, "127.0.0.1", 1},
      {"http://127.0.0.1/", true, "127.0.0.1", 80},
      {"https://127.0.0.1:443", false, "", 0},
      {"http://127.0.0.1:0", false, "", 0},
      {"http://:80", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto hp = apsim::ParseUrl(c.url);
    ASSERT_EQ(hp.has_value(), c.ok);
    if (!hp) continue;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
}

}  // namespace
