/*
 * Tests PlainFormatter, set up as the file hook sets it up, and CallerFormatter, using table cases
 * built from fixed entries. The entry time is built from local calendar fields, so the expected
 * timestamp text holds in any time zone. The expected lines take the form "time LEVEL file
 * function:line message. key: value, ...".
 */
#include "logging/formatters.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace logging {
namespace {

// 2024-03-05 14:07:09 in the process's local time.
std::chrono::system_clock::time_point localTime() {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 14;
  tm.tm_min = 7;
  tm.tm_sec = 9;
  // With -1, mktime decides whether daylight saving applies, so the wall-clock time stays 14:07:09
  // in any zone.
  tm.tm_isdst = -1;
  // The 789 ms are not shown, because "%S" prints whole seconds, and the expected heads have no
  // fraction.
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(789);
}

logcore::Entry entry(logcore::Level level, std::string message, logcore::Fields fields = {}) {
  logcore::Entry e;
  e.time = localTime();
  e.level = level;
  e.message = std::move(message);
  e.fields = std::move(fields);
  // CallerFormatter reduces this frame to file "mac" and function "FindAllMacListWithLimit", which
  // gives the " mac FindAllMacListWithLimit:47 " part below.
  e.caller = logcore::Caller{"Dao::MacDao::FindAllMacListWithLimit", "/src/norl-service/Dao/mac.cpp", 47};
  return e;
}

PlainFormatter fileFormatter() {
  PlainFormatter f;
  f.TimestampFormat = "%Y-%m-%d %H:%M:%S";
  f.CallerPrettyfier = CallerFormatter;
  return f;
}

TEST(PlainFormatterTest, Lines) {
  const std::string head = "2024-03-05 14:07:09 ";
  const std::string place = " mac FindAllMacListWithLimit:47 ";
  struct Case {
    const char* name;
    logcore::Entry entry;
    std::string want;
  };
  // The cases cover several rules. Warning, panic, trace and unknown levels print no level word
  // but keep both spaces around it. An empty message still gets ". " before the fields. Text
  // values, even with commas, colons and quotes, and line feeds in the message are written
  // unchanged. A Map prints as "map[a:x z:1]".
  const Case cases[] = {
      {"error with an error field",
       entry(logcore::Level::Error, "Can't get MAC list", {{"err", errors::Error::New("connection refused")}}),
       head + "ERROR" + place + "Can't get MAC list. err: connection refused\n"},
      {"no fields", entry(logcore::Level::Error, "Can't get MAC list"),
       head + "ERROR" + place + "Can't get MAC list\n"},
      {"empty field map", entry(logcore::Level::Info, "started", logcore::Fields{}),
       head + "INFO" + place + "started\n"},
      {"empty message with a field", entry(logcore::Level::Debug, "", {{"a", 1}}),
       head + "DEBUG" + place + ". a: 1\n"},
      {"two fields", entry(logcore::Level::Fatal, "x", {{"a", 1}, {"b", 2}}),
       head + "FATAL" + place + "x. a: 1, b: 2\n"},
      {"warning has no word", entry(logcore::Level::Warning, "w"), head + place + "w\n"},
      {"panic has no word", entry(logcore::Level::Panic, "p"), head + place + "p\n"},
      {"trace has no word", entry(logcore::Level::Trace, "t"), head + place + "t\n"},
      {"level without a name", entry(static_cast<logcore::Level>(9), "u"), head + place + "u\n"},
      {"text value written unchanged", entry(logcore::Level::Info, "m", {{"s", "a b, c: \"d\""}}),
       head + "INFO" + place + "m. s: a b, c: \"d\"\n"},
      {"map, truth and number values",
       entry(logcore::Level::Info, "m",
             {{"m", logcore::Map{{"z", 1}, {"a", "x"}}}, {"t", true}, {"f", 2.5}, {"n", -3}}),
       head + "INFO" + place + "m. f: 2.5, m: map[a:x z:1], n: -3, t: true\n"},
      {"message with a line feed", entry(logcore::Level::Info, "one\ntwo"),
       head + "INFO" + place + "one\ntwo\n"},
  };
  PlainFormatter f = fileFormatter();
  for (const auto& c : cases) {
    EXPECT_EQ(f.Format(c.entry), c.want) << c.name;
  }
}

// Two fields given as b then a. Either join order is accepted, so this test does not pin the
// order.
TEST(PlainFormatterTest, FieldsJoinedInAnyOrder) {
  // The field order is the map's; both orders are correct.
  PlainFormatter f = fileFormatter();
  const std::string line = f.Format(entry(logcore::Level::Info, "x", {{"b", 2}, {"a", 1}}));
  const std::string head = "2024-03-05 14:07:09 INFO mac FindAllMacListWithLimit:47 ";
  EXPECT_TRUE(line == head + "x. a: 1, b: 2\n" || line == head + "x. b: 2, a: 1\n") << line;
}

TEST(CallerFormatterTest, FunctionAndFile) {
  struct Case {
    const char* name;
    logcore::Caller caller;
    std::string function;
    std::string file;
  };
  // In these cases the function is the part after the last "::" or ".", and the file is the base
  // name with a ".cpp" or ".h" ending cut once at its last occurrence. Other endings, such as
  // ".txt", are kept, and an empty frame gives two empty strings.
  const Case cases[] = {
      {"method of a namespaced type", {"Dao::MacDao::FindAllMacListWithLimit", "/src/norl-service/Dao/mac.cpp", 1},
       "FindAllMacListWithLimit", "mac"},
      {"free function", {"app::FailStartup", "/x/app.cpp", 1}, "FailStartup", "app"},
      {"name without a qualifier", {"main", "korvu-norl.cpp", 1}, "main", "korvu-norl"},
      {"dotted name", {"norl/Dao.MacDao.Find", "/a/b/mac.cpp", 1}, "Find", "mac"},
      {"header file", {"Dao::Database::Get", "/a/Dao/entrydao.h", 1}, "Get", "entrydao"},
      {"extension cut at its last occurrence", {"f", "/a/x.cpp.cpp", 1}, "f", "x.cpp"},
      {"file without a source extension", {"f", "/a/notes.txt", 1}, "f", "notes.txt"},
      {"empty frame", {"", "", 0}, "", ""},
  };
  for (const auto& c : cases) {
    auto [function, file] = CallerFormatter(c.caller);
    EXPECT_EQ(function, c.function) << c.name;
    EXPECT_EQ(file, c.file) << c.name;
  }
}

}  // namespace
}  // namespace logging
