// The walk, the stage list, the executor, the entry's warning and the
// settings file check.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "configure/configurator.h"
#include "testsupport/logcapture.h"

namespace {

using configure::Field;
using configure::Kind;
using configure::RecordDescriptor;
using configure::Ref;

// The fixed text that precedes the newline-joined errors in the single warning the entry logs. The
// double space is part of it.
const std::string kWarning = "WARNING:  Have any errors while reflection pipeline: ";

struct Inner {
  std::string Y;
  std::int32_t Z = 0;
};
// Outer nests Inner, so the walk recurses. Keys use the record type names A and B from the
// descriptors below, not the member name Nested.
struct Outer {
  std::int32_t X = 0;
  Inner Nested;
  std::string After;
};
struct Empty {};
// First has the default - and Second has no tag, so both fields fail and each adds two errors.
struct TwoTexts {
  std::string First;
  std::string Second;
};

}  // namespace

template <>
struct configure::Descriptor<Inner> {
  static const RecordDescriptor& Get() {
    static const RecordDescriptor d = MakeRecord<Inner>(
        "B", {Field<&Inner::Y>("Y", R"(default:"y-default")"), Field<&Inner::Z>("Z", R"(default:"3")")});
    return d;
  }
};
template <>
struct configure::Descriptor<Outer> {
  static const RecordDescriptor& Get() {
    // X carries a validator and the default 1, so a missing key leaves the sentinel and validation
    // replaces it with 1.
    static const RecordDescriptor d = MakeRecord<Outer>(
        "A", {Field<&Outer::X>("X", R"(valid:"notANumberValidator" default:"1")"),
              Field<&Outer::Nested>("Nested", ""), Field<&Outer::After>("After", R"(default:"after")")});
    return d;
  }
};
template <>
struct configure::Descriptor<Empty> {
  static const RecordDescriptor& Get() {
    static const RecordDescriptor d = MakeRecord<Empty>("Empty", {});
    return d;
  }
};
template <>
struct configure::Descriptor<TwoTexts> {
  static const RecordDescriptor& Get() {
    static const RecordDescriptor d = MakeRecord<TwoTexts>(
        "TwoTexts", {Field<&TwoTexts::First>("First", R"(default:"-")"), Field<&TwoTexts::Second>("Second", "")});
    return d;
  }
};

namespace {

class Pipeline : public ::testing::Test {
 protected:
  // Drains messages left by earlier tests, so each test sees only its own log lines.
  void SetUp() override { testsupport::ProcessCapture().Take(); }
};

// Checks the kinds derived from the member types, and that Of returns the member's address inside
// the given object.
TEST_F(Pipeline, DescriptorKinds) {
  const auto& d = configure::Descriptor<Outer>::Get();
  ASSERT_EQ(d.Fields.size(), 3u);
  EXPECT_EQ(d.Fields[0].FieldKind, Kind::Int32);
  EXPECT_EQ(d.Fields[1].FieldKind, Kind::Record);
  EXPECT_EQ(d.Fields[1].Nested()->TypeName, "B");
  EXPECT_EQ(d.Fields[2].FieldKind, Kind::Text);
  Outer o;
  *static_cast<std::string*>(d.Fields[2].Of(&o)) = "w";
  EXPECT_EQ(o.After, "w");
}

// Going by the cases, code 0 is default, 1 is environment, 2 is validation and 3 is hocon, kept in
// the order given. Unknown codes are skipped. One header line is always logged, so the stage count
// is one less than the line count.
TEST_F(Pipeline, StageListFromCodes) {
  struct {
    const char* name;
    std::vector<int> codes;
    std::vector<std::string> lines;
  } cases[] = {
      {"entry order", {1, 3, 2, 0},
       {"setting up stage functions: ", "environment function", "hocon function", "validation function",
        "default function"}},
      {"unknown codes skipped", {0, 7, -1, 3}, {"setting up stage functions: ", "default function", "hocon function"}},
      {"empty", {}, {"setting up stage functions: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ProcessCapture().Take();
    auto stages = configure::preparingPipelineByStagesFromUser(c.codes);
    EXPECT_EQ(stages.size(), c.lines.size() - 1);
    EXPECT_EQ(testsupport::ProcessCapture().TakeMessages(logcore::Level::Debug), c.lines);
  }
}

// With no stages nothing is read or written and no error returns, so X keeps 42.
TEST_F(Pipeline, EmptyStageListLeavesRecordUntouched) {
  Outer o;
  o.X = 42;
  auto err = configure::pipelineReflection(configure::RefTo(&o), {}, nullptr, "p");
  EXPECT_FALSE(err);
  EXPECT_EQ(o.X, 42);
  EXPECT_EQ(o.Nested.Y, "");
}

// Each document spells the same keys differently, and both "p." and "p" resolve. After is absent
// everywhere, so the HOCON stage reports notAString value and the default stage then writes
// "after" without adding an error.
TEST_F(Pipeline, KeysUseRecordTypeNamesNotFieldNames) {
  struct {
    const char* name;
    const char* prefix;
    const char* doc;
  } cases[] = {
      {"prefix with dot", "p.", "p { A { X = 10, B { Y = from-file, Z = 20 } } }"},
      {"prefix without dot", "p", "p.A.X = 10\np.A.B.Y = from-file\np.A.B.Z = 20"},
      {"empty prefix", "", "A.X = 10\nA.B { Y = from-file\nZ = 20 }"},
      {"two-level prefix", "a.b.", "a.b.A { X = 10\nB.Y = from-file\nB.Z = 20 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [doc, perr] = hocon::ParseString(c.doc);
    ASSERT_FALSE(perr) << perr.Text();
    Outer o;
    configure::ConfiguringByHandWithoutConfiguringFunctions(&o, doc.get(), c.prefix);
    EXPECT_EQ(o.X, 10);
    EXPECT_EQ(o.Nested.Y, "from-file");
    EXPECT_EQ(o.Nested.Z, 20);
    // "After" is missing from every document: its default, and one warning.
    EXPECT_EQ(o.After, "after");
    EXPECT_EQ(testsupport::ProcessCapture().TakeMessages(logcore::Level::Warning),
              std::vector<std::string>{kWarning + "notAString value"});
  }
}

// The HOCON stage logs each key, which shows the user prefix joined as given plus a dot, followed
// by the record names A and B.
TEST_F(Pipeline, KeyTextsAsLogged) {
  Outer o;
  configure::ConfiguringByHandWithoutConfiguringFunctions(&o, nullptr, "serviceConfiguration.");
  std::vector<std::string> prefixes;
  for (const auto& m : testsupport::ProcessCapture().TakeMessages(logcore::Level::Debug))
    if (m.starts_with("prefix")) prefixes.push_back(m);
  EXPECT_EQ(prefixes, (std::vector<std::string>{"prefix:serviceConfiguration..A.X", "prefix:serviceConfiguration..A.B.Y",
                                                "prefix:serviceConfiguration..A.B.Z",
                                                "prefix:serviceConfiguration..A.After"}));
}

TEST_F(Pipeline, WarningsOfTheEntry) {
  {
    SCOPED_TRACE("record with no fields");
    Empty e;
    configure::ConfiguringByHandWithoutConfiguringFunctions(&e, nullptr, "");
    EXPECT_TRUE(testsupport::ProcessCapture().TakeMessages(logcore::Level::Warning).empty());
  }
  {
    SCOPED_TRACE("all fields settled");
    auto [doc, perr] = hocon::ParseString("A { X = 1, After = a, B { Y = y, Z = 2 } }");
    Outer o;
    configure::ConfiguringByHandWithoutConfiguringFunctions(&o, doc.get(), "");
    EXPECT_TRUE(testsupport::ProcessCapture().TakeMessages(logcore::Level::Warning).empty());
  }
  {
    // The errors of every field are joined in field order into one warning. Here each text field
    // adds the HOCON error and then the default-stage error.
    SCOPED_TRACE("two failing fields, one warning");
    TwoTexts t;
    configure::ConfiguringByHandWithoutConfiguringFunctions(&t, nullptr, "");
    EXPECT_EQ(testsupport::ProcessCapture().TakeMessages(logcore::Level::Warning),
              std::vector<std::string>{kWarning +
                                       "notAString value\nin tag setting notEntryTag value\n"
                                       "notAString value\nin tag setting notEntryTag value"});
  }
  {
    // A null record returns nullptr and logs a single not a pointer value warning.
    SCOPED_TRACE("no record");
    Outer* none = nullptr;
    EXPECT_EQ(configure::ConfiguringByHandWithoutConfiguringFunctions(none, nullptr, "p"), nullptr);
    EXPECT_EQ(testsupport::ProcessCapture().TakeMessages(logcore::Level::Warning),
              std::vector<std::string>{kWarning + "not a pointer value"});
  }
}

TEST_F(Pipeline, ExecutorStopsAtStopFlagAndCollectsErrors) {
  std::vector<std::string> ran;
  // Each fake stage records its name and returns the given stop flag and optional error.
  auto stage = [&ran](std::string name, bool stop, const char* err) -> configure::StageFunction {
    return [&ran, name, stop, err](configure::transeferedTypeBetweenConfiguration&) -> configure::StageResult {
      ran.push_back(name);
      return {stop, err ? errors::Error::New(err) : errors::Error()};
    };
  };
  struct {
    const char* name;
    std::vector<configure::StageFunction> stages;
    std::vector<std::string> ran;
    std::string err;
  } cases[] = {
      {"error with stop ends the field", {stage("a", false, "e1"), stage("b", true, "e2"), stage("c", true, nullptr)},
       {"a", "b"}, "e1\ne2"},
      {"no stop runs all", {stage("a", false, nullptr), stage("b", false, "e")}, {"a", "b"}, "e"},
      {"first stop", {stage("a", true, nullptr), stage("b", false, "e")}, {"a"}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ran.clear();
    std::int32_t v = 0;
    // Only Value is set, because the fake stages never read the rest of the item.
    configure::transeferedTypeBetweenConfiguration item;
    item.Value = configure::RefTo(&v);
    auto err = configure::executorStagesOfParsing(c.stages, item);
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(err.Text(), c.err);
  }
}

TEST(CheckConfigFile, Outcomes) {
  auto dir = std::filesystem::temp_directory_path() / ("cfgcheck_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "readable-dir");
  std::filesystem::create_directories(dir / "closed-dir");
  std::ofstream(dir / "ok.hocon") << "a = 1\n";
  std::ofstream(dir / "closed.hocon") << "a = 1\n";
  // Modes 0244 and 0355 clear just the owner-read bit of a file and a directory.
  chmod((dir / "closed.hocon").c_str(), 0244);
  chmod((dir / "closed-dir").c_str(), 0355);
  const std::string d = dir.string();
  struct {
    const char* name;
    std::string path;
    std::string want;
  } cases[] = {
      {"regular file", d + "/ok.hocon", ""},
      {"missing file", d + "/none.hocon", "stat " + d + "/none.hocon: no such file or directory"},
      {"missing folder", d + "/x/y", "stat " + d + "/x/y: no such file or directory"},
      {"no owner-read bit", d + "/closed.hocon", d + "/closed.hocon permission denied"},
      {"readable directory", d + "/readable-dir", d + "/readable-dir is a directory"},
      {"directory without owner-read bit", d + "/closed-dir", d + "/closed-dir permission denied"},
      {"path kept as given", d + "//readable-dir/", d + "//readable-dir/ is a directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(configure::CheckConfigFile(c.path).Text(), c.want) << c.name;
  // The owner-read bit is restored so remove_all can list the directory.
  chmod((dir / "closed-dir").c_str(), 0755);
  std::filesystem::remove_all(dir);
}

}  // namespace
