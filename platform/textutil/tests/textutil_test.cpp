#include "textutil/textutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

TEST(TextUtil, ParseInt64) {
  struct Row {
    const char* name;
    const char* text;
    std::int64_t value;
    const char* err;  // empty: none
  } rows[] = {
      {"zero", "0", 0, ""},
      {"plus_sign", "+5", 5, ""},
      {"negative_zero", "-0", 0, ""},
      {"negative", "-12", -12, ""},
      {"leading_zeros", "007", 7, ""},
      {"max", "9223372036854775807", INT64_MAX, ""},
      {"min", "-9223372036854775808", INT64_MIN, ""},
      {"above_max", "9223372036854775808", 0, R"(parsing "9223372036854775808": value out of range)"},
      {"below_min", "-9223372036854775809", 0, R"(parsing "-9223372036854775809": value out of range)"},
      {"beyond_64_bits", "99999999999999999999", 0, R"(parsing "99999999999999999999": value out of range)"},
      {"too_long_then_letter", "99999999999999999999x", 0, R"(parsing "99999999999999999999x": invalid syntax)"},
      {"empty", "", 0, R"(parsing "": invalid syntax)"},
      {"sign_alone", "+", 0, R"(parsing "+": invalid syntax)"},
      {"minus_alone", "-", 0, R"(parsing "-": invalid syntax)"},
      {"two_signs", "+-1", 0, R"(parsing "+-1": invalid syntax)"},
      {"letters", "abc", 0, R"(parsing "abc": invalid syntax)"},
      {"trailing_letter", "1x", 0, R"(parsing "1x": invalid syntax)"},
      {"leading_blank", " 1", 0, R"(parsing " 1": invalid syntax)"},
      {"trailing_blank", "1 ", 0, R"(parsing "1 ": invalid syntax)"},
      {"underscore", "1_000", 0, R"(parsing "1_000": invalid syntax)"},
      {"hex", "0x10", 0, R"(parsing "0x10": invalid syntax)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto [value, err] = textutil::ParseInt64(row.text);
    EXPECT_EQ(err.Text(), row.err);
    if (*row.err) {
      EXPECT_TRUE(err.Is(errors::Code::InvalidInput));
    } else {
      EXPECT_EQ(value, row.value);
    }
  }
}

TEST(TextUtil, PercentDecode) {
  using textutil::Plus;
  struct Row {
    const char* name;
    const char* text;
    Plus plus;
    std::optional<std::string> want;
  } rows[] = {
      {"plain", "abc", Plus::Kept, "abc"},
      {"empty", "", Plus::Kept, ""},
      {"escape", "a%20b", Plus::Kept, "a b"},
      {"lower_and_upper_hex", "%2f%2F", Plus::Kept, "//"},
      {"escaped_percent", "%25", Plus::Kept, "%"},
      {"plus_kept", "a+b", Plus::Kept, "a+b"},
      {"plus_as_blank", "a+b", Plus::AsBlank, "a b"},
      {"escaped_plus_stays", "%2B", Plus::AsBlank, "+"},
      {"byte_above_ascii", "%C3%A9", Plus::Kept, "\xC3\xA9"},
      {"nul_byte", "a%00b", Plus::Kept, std::string("a\0b", 3)},
      {"percent_at_end", "a%", Plus::Kept, std::nullopt},
      {"one_digit_at_end", "a%4", Plus::Kept, std::nullopt},
      {"not_hex", "%zz", Plus::Kept, std::nullopt},
      {"half_hex", "%4g", Plus::Kept, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(textutil::PercentDecode(row.text, row.plus), row.want) << row.name;
}

TEST(TextUtil, ConnectionPasswordMasked) {
  struct Row {
    const char* name;
    const char* url;
    const char* masked;
    std::vector<std::string_view> passwords;
  } rows[] = {
      {"no_user", "mongodb://127.0.0.1:27017", "mongodb://127.0.0.1:27017", {}},
      {"user_without_password", "mongodb://user@h:1", "mongodb://user@h:1", {}},
      {"password", "mongodb://user:pw@h:1/db", "mongodb://user:xxxxx@h:1/db", {"pw"}},
      {"escaped_password_and_options", "mongodb+srv://u:p%40ss@a,b/db?x=1", "mongodb+srv://u:xxxxx@a,b/db?x=1",
       {"p%40ss"}},
      {"unescaped_at_in_password", "mongodb://u:p@ss@h", "mongodb://u:xxxxx@h", {"p", "p@ss"}},
      {"empty_password", "mongodb://u:@h", "mongodb://u:xxxxx@h", {""}},
      {"at_only_in_options", "mongodb://h:1/?x=a@b", "mongodb://h:1/?x=a@b", {}},
      {"no_scheme", "plain:text@x", "plain:text@x", {}},
      {"empty", "", "", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(textutil::MaskConnectionPassword(row.url), row.masked);
    EXPECT_EQ(textutil::ConnectionPasswords(row.url), row.passwords);
  }
}

TEST(TextUtil, FindFold) {
  const std::vector<std::string> names{"Name", "name", "BlackList", "BLACKLIST", "white"};
  struct Row {
    const char* name;
    const char* key;
    int want;  // index into names; -1: none
  } rows[] = {
      {"exact_first", "name", 1},
      {"exact_over_folded", "Name", 0},
      {"folded_last_of_several", "NAME", 1},
      {"folded_single", "WHITE", 4},
      {"folded_mixed", "blacklist", 3},
      {"none", "names", -1},
      {"empty_key", "", -1},
      {"non_ascii_not_folded", "whitE\xC3\xA9", -1},
  };
  for (const auto& row : rows) {
    auto it = textutil::FindFold(names.begin(), names.end(), row.key, [](const std::string& s) { return std::string_view(s); });
    EXPECT_EQ(it == names.end() ? -1 : static_cast<int>(it - names.begin()), row.want) << row.name;
  }
  EXPECT_TRUE(textutil::EqualFold("WhiteList", "wHITElIST"));
  EXPECT_FALSE(textutil::EqualFold("\xC3\xA9", "\xC3\x89"));  // only ASCII letters fold
  EXPECT_FALSE(textutil::EqualFold("a", "ab"));
}

}  // namespace
