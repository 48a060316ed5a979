// MacList and MacListTable: JSON forms and log rendering.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <sstream>

#include "Models/jsonRead.h"
#include "Models/macList.h"
#include "jsonenc/jsonenc.h"

namespace {

using Models::AddressList;
using Models::MacList;
using List = std::vector<std::string>;

TEST(MacListJson, EncodesMembersInOrderWithNullForAbsentLists) {
  struct Case {
    const char* name;
    MacList list;
    const char* want;
  };
  const Case cases[] = {
      {"both absent", {"office", std::nullopt, std::nullopt}, R"({"Name":"office","BlackList":null,"WhiteList":null})"},
      {"both empty", {"office", List{}, List{}}, R"({"Name":"office","BlackList":[],"WhiteList":[]})"},
      {"absent and filled", {"lab", std::nullopt, List{"00:11:22:33:44:55", "aa"}},
       R"({"Name":"lab","BlackList":null,"WhiteList":["00:11:22:33:44:55","aa"]})"},
      {"empty record", {}, R"({"Name":"","BlackList":null,"WhiteList":null})"},
      {"html characters escaped", {"<a&b>", List{"\""}, std::nullopt},
       R"({"Name":"\u003ca\u0026b\u003e","BlackList":["\""],"WhiteList":null})"},
  };
  // The case name goes into the failure message, so a mismatch names its row.
  for (const auto& c : cases) EXPECT_EQ(jsonenc::Encode(Models::ToJson(c.list)), c.want) << c.name;
}

TEST(MacListJson, EncodesTable) {
  // A default table encodes with an empty List array and a Total of 0.
  EXPECT_EQ(jsonenc::Encode(Models::ToJson(Models::MacListTable{})), R"({"List":[],"Total":0})");
  // Total is set to 12 beside a single row, so the expected text shows Total is written as stored
  // rather than counted from the list.
  Models::MacListTable table{{{"office", List{"00:11:22:33:44:55"}, List{}}}, 12};
  EXPECT_EQ(jsonenc::Encode(Models::ToJson(table)),
            R"({"List":[{"Name":"office","BlackList":["00:11:22:33:44:55"],"WhiteList":[]}],"Total":12})");
}

// Member names match without regard to letter case. An exact-case member wins wherever it stands.
// Among case-folded matches only the last counts: "name":"first","NAME":"last" gives "last".
// Unknown members are skipped.
TEST(MacListJson, Decodes) {
  struct Case {
    const char* name;
    const char* json;
    MacList want;
  };
  const Case cases[] = {
      {"exact names", R"({"Name":"office","BlackList":["a"],"WhiteList":[]})", {"office", List{"a"}, List{}}},
      {"small letters", R"({"name":"office","blacklist":["a"],"whitelist":["b"]})",
       {"office", List{"a"}, List{"b"}}},
      {"capitals", R"({"NAME":"office","BLACKLIST":[]})", {"office", List{}, std::nullopt}},
      {"exact member preferred", R"({"name":"folded","Name":"exact","nAmE":"folded too"})", {"exact", {}, {}}},
      {"last folded member without an exact one", R"({"name":"first","NAME":"last"})", {"last", {}, {}}},
      {"other members ignored", R"({"Name":"x","Extra":1,"List":{"a":2}})", {"x", std::nullopt, std::nullopt}},
      {"missing members leave fields empty", R"({})", {}},
      {"null members leave fields empty", R"({"Name":null,"BlackList":null,"WhiteList":null})", {}},
      {"null value gives the empty record", "null", {}},
      {"empty lists kept", R"({"Name":"","BlackList":[],"WhiteList":[]})", {"", List{}, List{}}},
      {"null element is the empty text", R"({"BlackList":["a",null]})", {"", List{"a", ""}, std::nullopt}},
  };
  for (const auto& c : cases) {
    // Every field starts stale, so each case also shows that a missing or null member resets its
    // field to empty (nullopt for lists) instead of keeping old contents.
    MacList got{"stale", List{"stale"}, List{"stale"}};
    auto err = Models::FromJson(boost::json::parse(c.json), got);
    // err converts to true on failure, and Text() puts its message into the report.
    EXPECT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// A known member of the wrong type, a non-string element inside a list, or a top-level value that
// is neither an object nor null must each give an error.
TEST(MacListJson, RefusesWrongTypes) {
  const char* const cases[] = {
      R"({"Name":5})",          R"({"Name":["a"]})",          R"({"BlackList":["a",1]})",
      R"({"WhiteList":"a"})",   R"({"whitelist":{"a":"b"}})", R"({"BlackList":true})",
      "[]",                     "\"office\"",                 "12",
  };
  for (const char* json : cases) {
    MacList got;
    EXPECT_TRUE(Models::FromJson(boost::json::parse(json), got)) << json;
  }
}

// Encoding and then decoding must return an equal record, so a null list and an empty list stay
// distinct in both directions.
TEST(MacListJson, RoundTripKeepsAbsentApartFromEmpty) {
  const MacList lists[] = {
      {"a", std::nullopt, List{}},
      {"b", List{}, std::nullopt},
      {"c", List{"00:11:22:33:44:55", "x"}, List{"y"}},
  };
  for (const auto& list : lists) {
    MacList got;
    // ASSERT ends the test at the first failed decode, because comparing got after a failure would
    // only add noise.
    ASSERT_FALSE(Models::FromJson(boost::json::parse(jsonenc::Encode(Models::ToJson(list))), got));
    EXPECT_EQ(got, list) << list.Name;
  }
}

// In the log form an absent list prints as [] just like an empty one, and items are joined by
// single spaces. An empty Name leaves nothing between the brace and the first blank.
TEST(MacListRendering, PrintsFieldsWithBlanks) {
  struct Case {
    MacList list;
    const char* want;
  };
  const Case cases[] = {
      {{"office", List{"00:11:22:33:44:55"}, List{}}, "{office [00:11:22:33:44:55] []}"},
      {{"lab", List{"a", "b"}, std::nullopt}, "{lab [a b] []}"},
      {{}, "{ [] []}"},
  };
  for (const auto& c : cases) {
    std::ostringstream os;
    os << c.list;
    EXPECT_EQ(os.str(), c.want);
  }
}

}  // namespace

namespace {

// ReadFirstJsonValue reads only the first value and ignores any text after it. It accepts exactly
// kMaxJsonDepth levels of nesting and refuses one more. Bytes that are not UTF-8 are refused under
// Strict and accepted under Lenient.
TEST(JsonRead, FirstValue) {
  // If kMaxJsonDepth were 3, atLimit would be "[[[]]]" and overLimit "[[[[]]]]".
  const std::string atLimit = std::string(Models::kMaxJsonDepth, '[') + std::string(Models::kMaxJsonDepth, ']');
  const std::string overLimit = "[" + atLimit + "]";
  struct Row {
    const char* name;
    std::string text;
    Models::Utf8 utf8;
    bool ok;
    std::string json;  // the value read, serialized, when ok
  } rows[] = {
      {"object", R"({"a":1})", Models::Utf8::Strict, true, R"({"a":1})"},
      {"trailing_text_ignored", R"({"a":1} junk)", Models::Utf8::Strict, true, R"({"a":1})"},
      {"second_value_ignored", "[1][2]", Models::Utf8::Strict, true, "[1]"},
      {"number_at_end", "123", Models::Utf8::Strict, true, "123"},
      {"null", "null", Models::Utf8::Strict, true, "null"},
      {"empty", "", Models::Utf8::Strict, false, ""},
      {"cut_short", R"({"a":)", Models::Utf8::Strict, false, ""},
      {"malformed", "{a}", Models::Utf8::Strict, false, ""},
      {"nesting_at_limit", atLimit, Models::Utf8::Strict, true, ""},
      {"nesting_over_limit", overLimit, Models::Utf8::Strict, false, ""},
      {"invalid_utf8_strict", "\"\xff\"", Models::Utf8::Strict, false, ""},
      {"invalid_utf8_lenient", "\"\xff\"", Models::Utf8::Lenient, true, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto [value, err] = Models::ReadFirstJsonValue(row.text, row.utf8);
    EXPECT_EQ(err.None(), row.ok) << err.Text();
    if (!row.ok) {
      // Every refusal, whatever its cause, must carry the InvalidInput code.
      EXPECT_TRUE(err.Is(errors::Code::InvalidInput));
    } else if (!row.json.empty()) {
      EXPECT_EQ(boost::json::serialize(value), row.json);
    }
  }
}

}  // namespace
