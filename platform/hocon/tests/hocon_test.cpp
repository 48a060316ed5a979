/*
 * Tests the HOCON parser through ParseString and ParseFile. A table of documents paired with key
 * lookups checks what GetString returns, using kMissing as the default so that an absent or null
 * key can be told apart from an object or array, which read as empty text. Malformed texts must
 * fail with an exact "<string>:line:col" message. Hostile inputs built from doubling
 * substitutions, long chains, oversize text and seeded random bytes only need to end in an error
 * or a document. File tests write into a per-test temporary directory to check relative includes
 * and errors that carry the file path.
 */
#include "hocon/hocon.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The default handed to GetString, so a lookup that yields it means the key was absent or null,
// while objects and arrays yield "".
constexpr const char* kMissing = "<missing>";

// One key path to look up and the text it must give; a want of kMissing means the lookup must fall
// back to the default.
struct Lookup {
  const char* key;
  const char* want;
};

// The name feeds SCOPED_TRACE, so a failing lookup reports which document it came from.
struct DocCase {
  const char* name;
  const char* text;
  std::vector<Lookup> lookups;
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void; on failure the error text is reported and the null document is still returned for the
// caller to skip.
std::shared_ptr<const hocon::Document> MustParse(const std::string& text) {
  auto [doc, err] = hocon::ParseString(text);
  EXPECT_FALSE(err) << err.Text();
  return doc;
}

class HoconDocuments : public ::testing::Test {
 protected:
  // Fixes the three variables the substitution rows rely on: overwrite flag 1 replaces any
  // inherited HOME value, EMPTY exists but holds "", and UNSET must not exist.
  void SetUp() override {
    setenv("HOCON_TEST_HOME", "/home/op", 1);
    setenv("HOCON_TEST_EMPTY", "", 1);
    unsetenv("HOCON_TEST_UNSET");
    // Rows below use one-letter names; none may come from the environment.
    for (const char* name : {"a", "e"}) unsetenv(name);
  }
};

TEST_F(HoconDocuments, LookupsOverEveryConstruct) {
  // Examples: "a { x = 1 }\na = 5" gives a = "5" and a.x missing, while the reverse order gives a
  // = "" and a.x = "1"; "c = ${a.b}\na.b = 8" resolves to 8 because substitutions see the whole
  // document; "path = /bin\npath = ${path}\":/usr/bin\"" sees the earlier value and gives
  // "/bin:/usr/bin".
  const std::vector<DocCase> cases = {
      {"braced root with comments",
       "# a comment\n{\n  // another\n  a = 1 # trailing\n  b: two // trailing\n}\n",
       {{"a", "1"}, {"b", "two"}}},
      {"unbraced root, commas and line feeds", "a = 1, b = 2\nc = 3,\n", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"object without separator", "s { port = 9000 }", {{"s.port", "9000"}, {"s", ""}}},
      {"nested objects", "serviceConfiguration {\n ApplicationConfiguration {\n  ServicePort = 9000\n }\n}",
       {{"serviceConfiguration.ApplicationConfiguration.ServicePort", "9000"}}},
      {"dotted key", "serviceConfiguration.ApplicationConfiguration.ServicePort = 9001",
       {{"serviceConfiguration..ApplicationConfiguration.ServicePort", "9001"},
        {"serviceConfiguration.ApplicationConfiguration", ""}}},
      {"empty segments ignored", "a.b.c = x", {{".a..b.c.", "x"}, {"a...b...c", "x"}}},
      {"quoted key segment keeps its dot", "\"a.b\" = 1\na.b = 2", {{"a.b", "2"}}},
      {"later plain value wins", "a = 1\na = 2", {{"a", "2"}}},
      {"objects merge", "a { x = 1, y = 1 }\na { y = 2 }\na.z = 3", {{"a.x", "1"}, {"a.y", "2"}, {"a.z", "3"}}},
      {"plain value replaces object", "a { x = 1 }\na = 5", {{"a", "5"}, {"a.x", kMissing}}},
      {"object replaces plain value", "a = 5\na { x = 1 }", {{"a", ""}, {"a.x", "1"}}},
      {"null resets a merge", "a { x = 1 }\na = null\na { y = 1 }", {{"a.x", kMissing}, {"a.y", "1"}}},
      {"null reads as missing", "a = null", {{"a", kMissing}}},
      {"quoted string with escapes", R"(a = "tab\there \"q\" \\ \/ \u00e9 \ud83d\ude00")",
       {{"a", "tab\there \"q\" \\ / \xC3\xA9 \xF0\x9F\x98\x80"}}},
      {"triple-quoted string", "a = \"\"\"line1\n  \"quoted\" \\n\"\"\"\"\nb = 2",
       {{"a", "line1\n  \"quoted\" \\n\""}, {"b", "2"}}},
      {"numbers and booleans keep their text", "a = -9999192\nb = 1.5e3\nc = true\nd = False",
       {{"a", "-9999192"}, {"b", "1.5e3"}, {"c", "true"}, {"d", "False"}}},
      {"empty quoted string", "a = \"\"", {{"a", ""}}},
      {"concatenation keeps inner blanks", "a = foo  bar \"baz\" 10   # c", {{"a", "foo  bar baz 10"}}},
      {"arrays read as empty text", "a = [1, 2\n 3,]\nb = []", {{"a", ""}, {"b", ""}, {"a.0", kMissing}}},
      {"array concatenation and append", "a = [1] [2]\na += 3", {{"a", ""}}},
      {"object concatenation", "a = { x = 1 } { y = 2 }", {{"a.x", "1"}, {"a.y", "2"}}},
      {"connection string quoted", "u = \"mongodb://user:pw@h:1\"", {{"u", "mongodb://user:pw@h:1"}}},
      {"unquoted url without query", "u = mongodb://127.0.0.1:27017 // comment", {{"u", "mongodb://127.0.0.1:27017"}}},
      {"substitution", "a { b = 7 }\nc = ${a.b}", {{"c", "7"}}},
      {"forward substitution", "c = ${a.b}\na.b = 8", {{"c", "8"}}},
      {"substitution of an object", "a { b = 1 }\nc = ${a}\nc.d = 2", {{"c.b", "1"}, {"c.d", "2"}, {"a.d", kMissing}}},
      {"substitution in concatenation", "n = norl\np = /var/log/${n}/x.log", {{"p", "/var/log/norl/x.log"}}},
      {"environment fallback", "h = ${HOCON_TEST_HOME}/cfg", {{"h", "/home/op/cfg"}}},
      {"document beats environment", "HOCON_TEST_HOME = doc\nh = ${HOCON_TEST_HOME}", {{"h", "doc"}}},
      {"empty environment variable is a value", "e = ${HOCON_TEST_EMPTY}", {{"e", ""}}},
      {"optional missing keeps earlier value", "p = 9000\np = ${?HOCON_TEST_UNSET}", {{"p", "9000"}}},
      {"optional missing leaves field unset", "p = ${?HOCON_TEST_UNSET}", {{"p", kMissing}}},
      {"optional present overrides", "p = 9000\np = ${?HOCON_TEST_HOME}", {{"p", "/home/op"}}},
      {"self reference", "path = /bin\npath = ${path}\":/usr/bin\"", {{"path", "/bin:/usr/bin"}}},
      {"self reference inside object", "a { p = x }\na { p = ${a.p}y }", {{"a.p", "xy"}}},
      {"object set to its own earlier value", "e{x=${a}}\ne=${e}\na = 1", {{"e.x", "1"}, {"e", ""}}},
      {"object set to its own optional earlier value", "e{x=${?a}}\ne=${?e}", {{"e.x", kMissing}, {"e", ""}}},
      {"object concatenated with its own earlier value", "e{x=${a}, y=2}\ne=${e} ${e} {z=3}\na = 1",
       {{"e.x", "1"}, {"e.y", "2"}, {"e.z", "3"}}},
      {"object over its own earlier value", "e{x=${a}}\ne={x=${e.x}, y=0} ${e}\na = 1", {{"e.x", "1"}, {"e.y", "0"}}},
      {"optional object over its own earlier value", "e{x=${?a}}\ne={x=${?e.x}} ${?e}", {{"e.x", kMissing}, {"e", ""}}},
      {"substitution target merged later", "a { x = 1 }\nb = ${a}\na { y = 2 }", {{"b.x", "1"}, {"b.y", "2"}}},
      {"object over substitution merges", "a { x = 1 }\nb = ${a}\nb { y = 2 }", {{"b.x", "1"}, {"b.y", "2"}}},
      {"key with blanks", "a b = 1", {{"a b", "1"}}},
      {"separator on the next line", "a =\n  5", {{"a", "5"}}},
      {"key called include", "include = 5", {{"include", "5"}}},
      {"byte order mark", "\xEF\xBB\xBF" "a = 1", {{"a", "1"}}},
      {"empty document", "", {{"a", kMissing}, {"", ""}}},
      {"plain value has no members", "a = 1", {{"a.b", kMissing}}},
      {"letter case counts", "Port = 1", {{"port", kMissing}}},
      {"carriage returns", "a {\r\n  b = 1\r\n  c = \"x\"\r\n}\r\n", {{"a.b", "1"}, {"a.c", "x"}}},
      {"units and hyphens", "max-size = 5 MB\nt = 10s", {{"max-size", "5 MB"}, {"t", "10s"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = MustParse(c.text);
    // A failed parse was already reported by MustParse; skipping avoids dereferencing a null
    // document.
    if (!doc) continue;
    // The key is streamed into the failure message because one case can hold several lookups.
    for (const auto& l : c.lookups) EXPECT_EQ(doc->GetString(l.key, kMissing), l.want) << "key " << l.key;
  }
}

TEST(Hocon, UnquotedUrlWithQuestionMarkStopsAtEquals) {
  // '=' cannot appear in an unquoted value, so such a value must be quoted.
  auto [doc, err] = hocon::ParseString("u = mongodb://h:1/db?x=y");
  // ASSERT stops the test before err.Text() is compared when parsing unexpectedly succeeded.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "<string>:1:23: unexpected '=' in a value");
}

// text is a std::string so rows can be built by lambdas or hold a control byte.
struct BadCase {
  const char* name;
  std::string text;
  const char* wantError;  // the whole error text
};

TEST(Hocon, MalformedDocumentsNameTheFault) {
  // This test has no fixture, so it clears HOCON_TEST_UNSET itself for the missing required
  // substitution row.
  unsetenv("HOCON_TEST_UNSET");
  // Positions are one-based; for "a 1" the column is 4, one past the last character, where end of
  // file was met. In "deep braces" column 126 is the 63rd '{', since the k-th "a{" puts its brace
  // at column 2k; in "deep arrays" column 67 is the 63rd '[', after the four columns of "a = ".
  const std::vector<BadCase> cases = {
      {"unclosed object", "a {\n  b = 1\n", "<string>:3:1: end of file inside an object (opened at line 1)"},
      {"stray closing brace", "a = 1\n}", "<string>:2:1: unexpected '}'"},
      {"missing separator", "a 1", "<string>:1:4: expected ':', '=' or '{' after the key \"a 1\", found end of file"},
      {"missing value", "a =", "<string>:1:4: expected a value, found end of file"},
      {"value is a closing bracket", "a = ]", "<string>:1:5: expected a value, found ']'"},
      {"two commas", "a = 1,,\nb = 2", "<string>:1:7: unexpected ','"},
      {"two values without separator", "{ a = 1 } b", "<string>:1:11: unexpected 'b' after the end of the document"},
      {"unterminated string", "a = \"abc\nb = 1", "<string>:1:5: unterminated quoted string"},
      {"unterminated triple string", "a = \"\"\"abc", "<string>:1:5: unterminated triple-quoted string"},
      {"bad escape", "a = \"x\\q\"", "<string>:1:7: invalid escape in a quoted string"},
      {"bad unicode escape", "a = \"\\u12G4\"", "<string>:1:6: invalid \\u escape in a quoted string"},
      {"empty key segment", "a..b = 1", "<string>:1:3: empty key segment"},
      {"leading dot", ".a = 1", "<string>:1:1: empty key segment"},
      {"unclosed array", "a = [1, 2", "<string>:1:5: end of file inside an array"},
      {"missing required substitution", "a = ${HOCON_TEST_UNSET}",
       "<string>:1:5: could not resolve substitution to a value: ${HOCON_TEST_UNSET}"},
      {"unclosed substitution", "a = ${b", "<string>:1:8: expected '}', found end of file"},
      {"substitution cycle", "a = ${b}\nb = ${a}", "<string>:1:5: cycle in substitutions"},
      {"object inside itself", "a { b = ${a} }", "<string>:1:9: cycle in substitutions"},
      {"object set to its own earlier value, member missing", "e{x=${HOCON_TEST_UNSET}}\ne=${e}",
       "<string>:1:5: could not resolve substitution to a value: ${HOCON_TEST_UNSET}"},
      {"object concatenated with text", "a = { x = 1 } foo",
       "<string>:1:5: cannot concatenate an object or an array with a simple value"},
      {"dollar without brace", "a = $x", "<string>:1:5: expected a value, found '$'"},
      {"equals inside value", "a = b=c", "<string>:1:6: unexpected '=' in a value"},
      {"control byte", std::string("a = \x01"), "<string>:1:5: expected a value, found byte 0x01"},
      {"include of a url", "include url(\"http://x\")", "<string>:1:9: only file includes are supported"},
      {"deep braces", [] {
         std::string t;
         // 200 "a{" pairs followed by 200 closing braces: balanced text, 400 columns before the
         // closers.
         for (int i = 0; i < 200; ++i) t += "a{";
         return t + std::string(200, '}');
       }(),
       "<string>:1:126: nesting too deep (more than 64 levels)"},
      {"deep arrays", "a = " + std::string(200, '[') + std::string(200, ']'),
       "<string>:1:67: nesting too deep (more than 64 levels)"},
      {"long dotted key", [] {
         std::string k = "k";
         // 101 segments "k.k...k", so the depth is refused at the key's first column.
         for (int i = 0; i < 100; ++i) k += ".k";
         return k + " = 1";
       }(),
       "<string>:1:1: nesting too deep (more than 64 levels)"},
      {"self-nesting substitution chain", [] {
         std::string t = "a = []\n";
         for (int i = 0; i < 200; ++i) t += "a = [${a}]\n";
         return t;
       }(),
       "<string>:129:5: nesting too deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [doc, err] = hocon::ParseString(c.text);
    // ASSERT stops this case before a null document or an empty error is compared.
    ASSERT_TRUE(err) << "parsed without error";
    // A failed parse must not also hand back a partial document.
    EXPECT_EQ(doc, nullptr);
    EXPECT_EQ(err.Text(), c.wantError);
  }
}

TEST(Hocon, HostileInputsGiveErrorsNotCrashes) {
  // Texts that grow huge when expanded, long substitution chains, and random
  // bytes: each must come back with an error or a document.
  std::string laughs = "a0 = \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"\n";
  // Each a_i is two copies of a_(i-1), so a39 would expand to 32 times 2^39 bytes; the parser must
  // bound or refuse this instead of building it.
  for (int i = 1; i < 40; ++i)
    laughs += "a" + std::to_string(i) + " = ${a" + std::to_string(i - 1) + "}${a" + std::to_string(i - 1) + "}\n";
  // The same doubling through array concatenation, starting from four elements.
  std::string arrays = "a0 = [1,2,3,4]\n";
  for (int i = 1; i < 40; ++i)
    arrays += "a" + std::to_string(i) + " = ${a" + std::to_string(i - 1) + "} ${a" + std::to_string(i - 1) + "}\n";
  std::string chain;
  // 5000 forward references, each resolved only through the next, ending in k5000.
  for (int i = 0; i < 5000; ++i) chain += "k" + std::to_string(i) + " = ${k" + std::to_string(i + 1) + "}\n";
  chain += "k5000 = end\n";
  std::string selfChain = "a = x\n";
  // 5000 optional reassignments to an unset variable, each keeping the earlier value "x".
  for (int i = 0; i < 5000; ++i) selfChain += "a = ${?HOCON_TEST_UNSET}\n";
  std::string optionalRepeats = "a = ${b}\n";
  // Starts from the unresolvable ${b} and stacks 5000 self references, each appending "x".
  for (int i = 0; i < 5000; ++i) optionalRepeats += "a = ${a}x\n";
  // One byte over kMaxFileBytes, all blanks.
  std::string tooBig(hocon::kMaxFileBytes + 1, ' ');
  // Syntax characters mixed with a few letters, digits and blanks, so random text reaches many
  // parser paths.
  const std::string_view kAlphabet = "{}[]\"$?=:,.\n #/ab1\\u+ \t";
  std::string junk;
  // A fixed seed makes the random inputs the same on every run.
  unsigned seed = 7;
  for (int i = 0; i < 4096; ++i) {
    seed = seed * 1103515245u + 12345u;
    // Bits from 16 up are used because the low bits of this power-of-two-modulus generator repeat
    // with short periods.
    junk += kAlphabet[(seed >> 16) % kAlphabet.size()];
  }
  const std::vector<std::pair<const char*, std::string>> inputs = {
      {"billion laughs", laughs},     {"array doubling", arrays},  {"long chain", chain},
      {"long optional chain", selfChain}, {"long self chain", optionalRepeats}, {"too big", tooBig},
      {"junk", junk},
  };
  for (const auto& [name, text] : inputs) {
    SCOPED_TRACE(name);
    auto [doc, err] = hocon::ParseString(text);
    // Either outcome passes; only a crash, hang or a result with neither fails.
    EXPECT_TRUE(err || doc);
    if (err) {
      // Every error must carry a position prefixed by the source name.
      EXPECT_NE(err.Text().find("<string>:"), std::string::npos) << err.Text();
    }
  }
  // Many dotted keys under one object, and a valid document with random
  // bytes changed or cut off.
  std::string many;
  // 100000 distinct keys merged into the one object a, to catch merging whose cost grows with the
  // object size.
  for (int i = 0; i < 100000; ++i) many += "a.k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  {
    auto [doc, err] = hocon::ParseString(many);
    ASSERT_FALSE(err) << err.Text();
    // The last key written must still be there with its value.
    EXPECT_EQ(doc->GetString("a.k99999", ""), "99999");
  }
  const std::string valid =
      "a { b = 1, c = [1, {d: \"x\"}], e = ${a.b}\"s\" }\n"
      "f = ${?a.c} [2]\ng += 3\nh = \"\"\"t\"\"\" // c\ni.j.k = ${a} { z = 1 }\n";
  // The unmodified text must parse, so any difference under mutation comes from the mutation
  // alone.
  ASSERT_FALSE(hocon::ParseString(valid).second) << hocon::ParseString(valid).second.Text();
  for (int i = 0; i < 5000; ++i) {
    std::string t = valid;
    seed = seed * 1103515245u + 12345u;
    // A position taken from the seeded generator, within the text.
    size_t at = (seed >> 8) % t.size();
    seed = seed * 1103515245u + 12345u;
    // Every fifth round cuts the text at that position; the others replace one byte with a
    // character of kAlphabet.
    if (i % 5 == 0) {
      t.resize(at);
    } else {
      t[at] = kAlphabet[(seed >> 16) % kAlphabet.size()];
    }
    auto [doc, err] = hocon::ParseString(t);
    EXPECT_TRUE(err || doc) << t;
  }
  // Lines of random junk, each on its own.
  for (int i = 0; i < 2000; ++i) {
    std::string t;
    // 24 random characters per line, each line parsed as a whole document.
    for (int j = 0; j < 24; ++j) {
      seed = seed * 1103515245u + 12345u;
      t += kAlphabet[(seed >> 16) % kAlphabet.size()];
    }
    auto [doc, err] = hocon::ParseString(t);
    EXPECT_TRUE(err || doc) << t;
  }
}

// Each test gets a directory under the system temporary directory named by process id and test
// name, so parallel runs and sibling tests never share files.
class HoconFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("hocon_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers of an earlier crashed run with the same name before recreating the
    // directory.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "sub");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& rel, const std::string& text) {
    auto p = dir_ / rel;
    // The temporary stream flushes and closes at the end of the statement, so the file is complete
    // before it is parsed.
    std::ofstream(p) << text;
    // Returns the full path so that expected error texts can embed it.
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(HoconFiles, IncludesAreRelativeToTheIncludingFile) {
  // ${base} is not defined in this file; it resolves only after inclusion into main.conf.
  Write("sub/inner.conf", "port = 9000\nname = ${base}-inner\n");
  // "inner.conf" is looked up beside more.conf, in sub/, not beside main.conf.
  Write("sub/more.conf", "include \"inner.conf\"\nextra = 1\n");
  // The file(...) include of an absent file is not required, so it adds nothing and raises no
  // error; the optional unset substitution leaves app.port at the included 9000.
  std::string main = Write("main.conf",
                           "base = top\n"
                           "app { include \"sub/more.conf\" }\n"
                           "include file(\"missing.conf\")\n"
                           "app.port = ${?HOCON_TEST_UNSET}\n");
  auto [doc, err] = hocon::ParseFile(main);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(doc->GetString("app.port", kMissing), "9000");
  EXPECT_EQ(doc->GetString("app.extra", kMissing), "1");
  // ${base} is looked up as app.base first, then from the root.
  EXPECT_EQ(doc->GetString("app.name", kMissing), "top-inner");
}

// File errors replace "<string>" with the file's path; a file that cannot be opened reports "open
// <path>:" with no position.
TEST_F(HoconFiles, FileErrorsNameTheFile) {
  std::string bad = Write("bad.conf", "a = 1\nb = {\n");
  std::string req = Write("req.conf", "include required(\"nope.conf\")\n");
  // A file including itself must stop with an error at its first include instead of recursing
  // without end.
  std::string self = Write("self.conf", "include \"self.conf\"\n");
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  } cases[] = {
      {"syntax error", bad, bad + ":3:1: end of file inside an object (opened at line 2)"},
      {"missing file", (dir_ / "none.conf").string(), "open " + (dir_ / "none.conf").string() + ": no such file or directory"},
      {"directory", dir_.string(), "open " + dir_.string() + ": is a directory"},
      {"required include missing", req, req + ":1:1: include " + (dir_ / "nope.conf").string() + ": no such file or directory"},
      {"include loop", self, self + ":1:1: too many nested or repeated includes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [doc, err] = hocon::ParseFile(c.path);
    // ASSERT keeps err.Text() from being compared against an expected message when the file
    // unexpectedly parsed.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
  }
}

}  // namespace
