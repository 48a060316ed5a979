/*
 * Checks Encode against a table of values, each with the exact text expected: member order, HTML
 * and control-character escapes, UTF-8 kept or replaced, and nested or empty containers.
 */
#include "jsonenc/jsonenc.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace {

struct Case {
  const char* name;
  boost::json::value value;
  std::string want;
};

TEST(Encode, Table) {
  // "b" is inserted before "a", so the expected text shows members are written in insertion order,
  // not sorted by key.
  boost::json::object ordered;
  ordered["b"] = 1;
  ordered["a"] = nullptr;
  const Case cases[] = {
      {"null", nullptr, "null"},
      {"members keep their order", ordered, R"({"b":1,"a":null})"},
      {"html characters", "<a href=x>&</a>", R"("\u003ca href=x\u003e\u0026\u003c/a\u003e")"},
      {"control characters", "a\nb\tc\x01\b\f\r", R"("a\nb\tc\u0001\b\f\r")"},
      {"quotes and backslash", "\"\\", R"("\"\\")"},
      {"utf-8 kept", "Grüße", "\"Grüße\""},
      {"line separators escaped", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"invalid utf-8 replaced", "a\xFF" "b", R"("a\ufffdb")"},
      {"nested arrays", boost::json::array{boost::json::array{}, "x", true, -3}, R"([[],"x",true,-3])"},
      {"empty object", boost::json::object{}, "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonenc::Encode(c.value), c.want) << c.name;
}

}  // namespace
