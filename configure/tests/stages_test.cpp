// The stages as the entry runs them (environment, HOCON, validation,
// default), field kind by field kind, and the small parsers behind them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "configure/configurator.h"
#include "testsupport/logcapture.h"

namespace {

using configure::Field;
using configure::Kind;
using configure::RecordDescriptor;
using configure::Ref;

// Covers every kind tested. B, the three signed integers and S are supported, while U32, D, L and
// I8 expect not supported type.
struct Rec {
  bool B = false;
  std::int16_t I16 = 0;
  std::int32_t I32 = 0;
  std::int64_t I64 = 0;
  std::string S;
  std::uint32_t U32 = 0;
  double D = 0;
  std::vector<int> L;
  std::int8_t I8 = 0;
};

enum class Which { B, I16, I32, I64, S, U32, D, L, I8 };

// Every descriptor is named F, so with record name Rec and prefix p the HOCON key is p.Rec.F.
configure::FieldDescriptor FieldFor(Which w, const std::string& tag) {
  switch (w) {
    case Which::B: return Field<&Rec::B>("F", tag);
    case Which::I16: return Field<&Rec::I16>("F", tag);
    case Which::I32: return Field<&Rec::I32>("F", tag);
    case Which::I64: return Field<&Rec::I64>("F", tag);
    case Which::S: return Field<&Rec::S>("F", tag);
    case Which::U32: return Field<&Rec::U32>("F", tag);
    case Which::D: return Field<&Rec::D>("F", tag);
    case Which::L: return Field<&Rec::L>("F", tag);
    case Which::I8: return Field<&Rec::I8>("F", tag);
  }
  return {};
}

// Renders a field for comparison. A double prints as 0.000000 and a list prints as its size.
std::string ValueOf(Which w, const Rec& r) {
  switch (w) {
    case Which::B: return r.B ? "true" : "false";
    case Which::I16: return std::to_string(r.I16);
    case Which::I32: return std::to_string(r.I32);
    case Which::I64: return std::to_string(r.I64);
    case Which::S: return r.S;
    case Which::U32: return std::to_string(r.U32);
    case Which::D: return std::to_string(r.D);
    case Which::L: return std::to_string(r.L.size());
    case Which::I8: return std::to_string(r.I8);
  }
  return "";
}

// Null marks an unset variable or an absent document, as distinct from an empty string.
constexpr const char* kUnset = nullptr;
constexpr const char* kNoDoc = nullptr;
// CFGTEST_F is at least three characters, so the environment stage reads it.
const std::string kIntTag = R"(valid:"notANumberValidator" default:"9095" environment:"CFGTEST_F")";
const std::string kTextTag = R"(valid:"notAStringValidator" default:"production" environment:"CFGTEST_F")";
// notAStringValidator never matches a Boolean field, so validation does nothing for it.
const std::string kBoolTag = R"(valid:"notAStringValidator" default:"true" environment:"CFGTEST_F")";

struct Case {
  const char* name;
  Which which;
  std::string tag;
  const char* env;  // CFGTEST_F; kUnset for unset
  const char* doc;  // the settings file; the field's key is p.Rec.F
  std::string want;
  std::string warning;  // the errors after the warning's fixed text; empty: no warning
};

class Stages : public ::testing::Test {
 protected:
  // The variables are cleared before and after each test so values do not carry between tests. CF
  // is set only by ShortEnvironmentTagIsIgnored.
  void SetUp() override {
    testsupport::ProcessCapture().Take();
    unsetenv("CFGTEST_F");
  }
  void TearDown() override {
    unsetenv("CFGTEST_F");
    unsetenv("CF");
  }
};

TEST_F(Stages, OutcomePerFieldKind) {
  const std::string pre = "WARNING:  Have any errors while reflection pipeline: ";
  // Trace of "int: unreadable environment goes on to file": the environment stage keeps the
  // ParseInt error and returns false, then the HOCON stage reads 9000 and ends the field, so the
  // warning holds one error. In "int: default '-'" the HOCON stage leaves the sentinel, and
  // validation and the default stage each report the missing default.
  const std::vector<Case> cases = {
      // integers
      {"int: environment beats file", Which::I32, kIntTag, "8080", "p.Rec.F = 9000", "8080", ""},
      {"int: file when environment unset", Which::I32, kIntTag, kUnset, "p.Rec.F = 9000", "9000", ""},
      {"int: empty environment is unset", Which::I32, kIntTag, "", "p.Rec.F = 9000", "9000", ""},
      {"int: unreadable environment goes on to file", Which::I32, kIntTag, "abc", "p.Rec.F = 9000", "9000",
       R"(ParseInt: parsing "abc": invalid syntax)"},
      {"int: unreadable environment, no file, default", Which::I32, kIntTag, "12x", kNoDoc, "9095",
       R"(ParseInt: parsing "12x": invalid syntax)"},
      {"int: environment out of range", Which::I64, kIntTag, "9223372036854775808", kNoDoc, "9095",
       R"(ParseInt: parsing "9223372036854775808": value out of range)"},
      {"int: missing key gives default without error", Which::I32, kIntTag, kUnset, "other = 1", "9095", ""},
      {"int: sentinel in file counts as missing", Which::I32, kIntTag, kUnset, "p.Rec.F = -9999192", "9095", ""},
      {"int: fraction reads as missing", Which::I32, kIntTag, kUnset, "p.Rec.F = 1.5", "9095", ""},
      {"int: digit separator reads as missing", Which::I32, kIntTag, kUnset, "p.Rec.F = 1_000", "9095", ""},
      {"int: blanks read as missing", Which::I32, kIntTag, kUnset, "p.Rec.F = \" 12\"", "9095", ""},
      {"int: object reads as missing", Which::I32, kIntTag, kUnset, "p.Rec.F { x = 1 }", "9095", ""},
      {"int: quoted number", Which::I32, kIntTag, kUnset, "p.Rec.F = \"+42\"", "42", ""},
      {"int32 keeps low 32 bits", Which::I32, kIntTag, kUnset, "p.Rec.F = 4294967301", "5", ""},
      {"int16 keeps low 16 bits", Which::I16, kIntTag, kUnset, "p.Rec.F = 65537", "1", ""},
      {"int64 full range", Which::I64, kIntTag, kUnset, "p.Rec.F = -9223372036854775808", "-9223372036854775808", ""},
      {"int: default '-' reported by validation and default", Which::I32,
       R"(valid:"notANumberValidator" default:"-")", kUnset, kNoDoc, "-9999192",
       "in tag setting notEntryTag value\nin tag setting notEntryTag value"},
      {"int: no default and no validator", Which::I32, R"(environment:"CFGTEST_F")", kUnset, kNoDoc, "-9999192",
       "in tag setting notEntryTag value"},
      {"int: default not a number", Which::I32, R"(valid:"notANumberValidator" default:"abc")", kUnset, kNoDoc,
       "-9999192", "ParseInt: parsing \"abc\": invalid syntax\nParseInt: parsing \"abc\": invalid syntax"},
      {"int: capitalised validator name does not validate", Which::I32,
       R"(valid:"NotANumberValidator" default:"abc")", kUnset, kNoDoc, "-9999192",
       R"(ParseInt: parsing "abc": invalid syntax)"},
      {"int: twin default keeps sentinel", Which::I32,
       R"(valid:"notANumberValidator" default:"-9999192" environment:"CFGTEST_F")", kUnset, kNoDoc, "-9999192", ""},
      // texts
      {"text: environment beats file", Which::S, kTextTag, "k8s", "p.Rec.F = dev", "k8s", ""},
      {"text: environment with blanks kept", Which::S, kTextTag, " a b ", kNoDoc, " a b ", ""},
      {"text: file when environment unset", Which::S, kTextTag, kUnset, "p.Rec.F = dev", "dev", ""},
      {"text: missing key gives default", Which::S, kTextTag, kUnset, "other = 1", "production", "notAString value"},
      {"text: no file gives default", Which::S, kTextTag, kUnset, kNoDoc, "production", "notAString value"},
      {"text: empty value gives default", Which::S, kTextTag, kUnset, "p.Rec.F = \"\"", "production", "empty value"},
      {"text: sentinel in file gives default", Which::S, kTextTag, kUnset, "p.Rec.F = -912notAString", "production",
       "notAString value"},
      {"text: object gives default", Which::S, kTextTag, kUnset, "p.Rec.F { a = 1 }", "production", "empty value"},
      {"text: list gives default", Which::S, kTextTag, kUnset, "p.Rec.F = [1, 2]", "production", "empty value"},
      {"text: number read as text", Which::S, kTextTag, kUnset, "p.Rec.F = 1.50", "1.50", ""},
      {"text: twin default is the sentinel", Which::S,
       R"(valid:"notAStringValidator" default:"-912notAString" environment:"CFGTEST_F")", kUnset, kNoDoc,
       "-912notAString", "notAString value"},
      {"text: default '-'", Which::S, R"(valid:"notAStringValidator" default:"-")", kUnset, kNoDoc, "",
       "notAString value\nin tag setting notEntryTag value"},
      {"text: no tag at all", Which::S, "", kUnset, kNoDoc, "",
       "notAString value\nin tag setting notEntryTag value"},
      // booleans
      {"bool: environment word", Which::B, kBoolTag, "True", "p.Rec.F = false", "true", ""},
      {"bool: environment 0 beats file", Which::B, kBoolTag, "0", "p.Rec.F = true", "false", ""},
      {"bool: unreadable environment, no file: false", Which::B, kBoolTag, "yes", kNoDoc, "false",
       R"(ParseBool: parsing "yes": invalid syntax)"},
      {"bool: environment with blank", Which::B, kBoolTag, " true", "p.Rec.F = true", "true",
       R"(ParseBool: parsing " true": invalid syntax)"},
      {"bool: file value", Which::B, kBoolTag, kUnset, "p.Rec.F = T", "true", ""},
      {"bool: missing key is false whatever the default", Which::B, kBoolTag, kUnset, "other = 1", "false", ""},
      {"bool: no file is false", Which::B, kBoolTag, kUnset, kNoDoc, "false", ""},
      {"bool: unknown word in file is false", Which::B, kBoolTag, kUnset, "p.Rec.F = yes", "false", ""},
      {"bool: object in file is false", Which::B, kBoolTag, kUnset, "p.Rec.F { a = 1 }", "false", ""},
      // other kinds
      {"unsigned not supported", Which::U32, kIntTag, "5", "p.Rec.F = 5", "0", "not supported type"},
      {"floating point not supported", Which::D, kIntTag, "5", "p.Rec.F = 5", "0.000000", "not supported type"},
      {"list not supported", Which::L, kIntTag, kUnset, "p.Rec.F = [1]", "0", "not supported type"},
      {"8-bit integer not supported", Which::I8, kIntTag, "5", "p.Rec.F = 5", "0", "not supported type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // setenv's last argument 1 overwrites any existing value.
    if (c.env) {
      setenv("CFGTEST_F", c.env, 1);
    } else {
      unsetenv("CFGTEST_F");
    }
    // With no document the pointer stays null and reaches the stages as nullptr.
    std::shared_ptr<const hocon::Document> doc;
    if (c.doc) {
      auto [d, err] = hocon::ParseString(c.doc);
      ASSERT_FALSE(err) << err.Text();
      doc = d;
    }
    // A one-field descriptor built per case, so no Descriptor specialisation is needed for Rec.
    RecordDescriptor desc{"Rec", {FieldFor(c.which, c.tag)}};
    Rec rec;
    // Drained after parsing the document, so only the entry's own messages are inspected.
    testsupport::ProcessCapture().Take();
    // A Record-kind Ref with a descriptor pointer lets the entry walk this ad-hoc descriptor.
    Ref ref{&rec, Kind::Record, &desc};
    configure::ConfiguringByHandWithoutConfiguringFunctions(ref, doc.get(), "p");
    EXPECT_EQ(ValueOf(c.which, rec), c.want);
    auto warnings = testsupport::ProcessCapture().TakeMessages(logcore::Level::Warning);
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << warnings[0];
    } else {
      // The entry logs at most one warning, carrying every collected error.
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0], pre + c.warning);
    }
  }
}

// CF is only two characters, so the environment stage ignores it. The HOCON stage has no document
// and leaves the sentinel, and validation applies the default 7.
TEST_F(Stages, ShortEnvironmentTagIsIgnored) {
  setenv("CF", "1234", 1);
  RecordDescriptor desc{"Rec", {Field<&Rec::I32>("F", R"(valid:"notANumberValidator" default:"7" environment:"CF")")}};
  Rec rec;
  configure::ConfiguringByHandWithoutConfiguringFunctions(Ref{&rec, Kind::Record, &desc}, nullptr, "");
  EXPECT_EQ(rec.I32, 7);
}

// The field receives the unmasked value, while the single environment log line shows the password
// masked.
TEST_F(Stages, EnvironmentLogLineMasksPassword) {
  setenv("CFGTEST_F", "mongodb://norl:s3cret@db:27017/norl", 1);
  RecordDescriptor desc{"Rec", {Field<&Rec::S>("Url", kTextTag)}};
  Rec rec;
  configure::ConfiguringByHandWithoutConfiguringFunctions(Ref{&rec, Kind::Record, &desc}, nullptr, "");
  EXPECT_EQ(rec.S, "mongodb://norl:s3cret@db:27017/norl");
  auto debug = testsupport::ProcessCapture().TakeMessages(logcore::Level::Debug);
  std::vector<std::string> lines;
  for (const auto& m : debug)
    if (m.starts_with("starting up setup value")) lines.push_back(m);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "starting up setup value to field: Url with os value: mongodb://norl:xxxxx@db:27017/norl");
}

// Decimal digits with an optional sign are accepted. Blanks, hex, digit separators, a lone sign
// and values past the 64-bit range are rejected with the texts shown.
TEST(Parsers, IntegerAndBooleanTexts) {
  struct IntCase {
    const char* text;
    std::int64_t want;
    const char* err;
  } ints[] = {
      {"0", 0, ""},
      {"+5", 5, ""},
      {"-0", 0, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0, R"(ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 0, R"(ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999x", 0, R"(ParseInt: parsing "99999999999999999999x": invalid syntax)"},
      {"", 0, R"(ParseInt: parsing "": invalid syntax)"},
      {"-", 0, R"(ParseInt: parsing "-": invalid syntax)"},
      {" 1", 0, R"(ParseInt: parsing " 1": invalid syntax)"},
      {"0x10", 0, R"(ParseInt: parsing "0x10": invalid syntax)"},
      {"1_000", 0, R"(ParseInt: parsing "1_000": invalid syntax)"},
      {"+-1", 0, R"(ParseInt: parsing "+-1": invalid syntax)"},
  };
  for (const auto& c : ints) {
    SCOPED_TRACE(c.text);
    auto [v, err] = configure::ParseInteger(c.text);
    EXPECT_EQ(err.Text(), c.err);
    // The value is checked only where no error is expected.
    if (!*c.err) {
      EXPECT_EQ(v, c.want);
    }
  }
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(configure::ParseBoolean(t).first, true) << t;
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto [v, err] = configure::ParseBoolean(t);
    EXPECT_FALSE(v || err) << t;
  }
  // Matching is exact and case-sensitive, so padding or mixed case fails.
  for (const char* t : {"", "yes", "tRUE", " true", "true ", "2"}) {
    EXPECT_EQ(configure::ParseBoolean(t).second.Text(), std::string("ParseBool: parsing \"") + t + "\": invalid syntax");
  }
}

// Covers an absent key, an empty value, escaped quotes, surrounding spaces, a blank after the
// colon and a value with no closing quote.
TEST(Parsers, TagLookup) {
  const std::string tag = R"(valid:"notANumberValidator" default:"9095" environment:"ServicePort")";
  struct {
    std::string tag;
    const char* key;
    const char* want;
  } cases[] = {
      {tag, "valid", "notANumberValidator"},
      {tag, "default", "9095"},
      {tag, "environment", "ServicePort"},
      {tag, "env", ""},
      {R"(default:"")", "default", ""},
      {R"(default:"a b \"c\"")", "default", "a b \"c\""},
      {R"(  default:"x"  )", "default", "x"},
      {R"(default: "x")", "default", ""},  // a blank after the colon ends the tag
      {R"(default:"unterminated)", "default", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(configure::LookupTag(c.tag, c.key), c.want) << c.tag << " / " << c.key;
}

TEST(Parsers, NamedValidators) {
  configure::createTagValidators();
  auto& table = configure::TagValidators();
  ASSERT_EQ(table.count("notAStringValidator"), 1u);
  ASSERT_EQ(table.count("notANumberValidator"), 1u);
  struct {
    const char* validator;
    const char* text;
    bool accepts;
  } cases[] = {
      {"notAStringValidator", "", true},         {"notAStringValidator", "anything", true},
      {"notAStringValidator", "-912notAString", false}, {"notAStringValidator", "-912notAStrin", true},
      {"notANumberValidator", "12", true},       {"notANumberValidator", "-9999191", true},
      {"notANumberValidator", "-9999192", false}, {"notANumberValidator", "", false},
      {"notANumberValidator", "abc", false},     {"notANumberValidator", "99999999999999999999", false},
  };
  // operator[] would insert an empty entry, but the asserts above ensure both names exist.
  for (const auto& c : cases) EXPECT_EQ(table[c.validator](c.text), c.accepts) << c.validator << " " << c.text;
  // A second registration replaces the entries; the table keeps two names.
  table["notANumberValidator"] = [](std::string_view) { return false; };
  configure::createTagValidators();
  EXPECT_TRUE(table["notANumberValidator"]("1"));
}

}  // namespace
