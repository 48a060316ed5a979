/*
 * Tests for the logcore library: level names and parsing, how Sprint joins its operands, the
 * default text form of each Value kind, the TextFormatter's key=value lines (including reuse of a
 * line repeated within one second), and the Logger itself. The Logger tests cover level filtering,
 * caller reporting, error reporting on standard error, and keeping lines whole when several
 * threads log at once. Each test builds its own Logger and sends output to a kept capture, a
 * failing Output or a pipe. The formatter tests pin TZ to UTC so an entry at the epoch prints as a
 * fixed timestamp.
 */
#include "logcore/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <thread>

#include "testsupport/logcapture.h"

namespace {

using logcore::Level;

using Capture = testsupport::KeptOutput;

// An Output whose every Write fails. It lets a test check that the Logger reports a failed write
// on standard error.
class Failing : public logcore::Output {
 public:
  errors::Error Write(std::string_view) override { return errors::Error::New("disk full"); }
};

// A type that can only be logged through its operator<<. To Sprint it is therefore a non-text
// operand.
struct Point {
  int x;
};
std::ostream& operator<<(std::ostream& os, const Point& p) { return os << "{" << p.x << "}"; }

// The cases show that ParseLevel ignores letter case and accepts both "warn" and "warning". It
// rejects empty text, an abbreviation ("err") and text with a leading blank, returning nullopt for
// each.
TEST(Levels, NamesAndParsing) {
  const struct {
    const char* text;
    std::optional<Level> want;
  } cases[] = {
      {"panic", Level::Panic}, {"FATAL", Level::Fatal}, {"Error", Level::Error},
      {"warn", Level::Warning}, {"Warning", Level::Warning}, {"info", Level::Info},
      {"DEBUG", Level::Debug}, {"trace", Level::Trace}, {"", std::nullopt},
      {"err", std::nullopt}, {" info", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(logcore::ParseLevel(c.text), c.want) << c.text;
  EXPECT_EQ(logcore::LevelName(Level::Warning), "warning");
  // A value outside the named levels gets the name "unknown" instead of failing.
  EXPECT_EQ(logcore::LevelName(static_cast<Level>(9)), "unknown");
}

// Sprint puts a blank between two neighbouring operands only when neither is text (char pointer,
// std::string or string_view). An Error counts as non-text. For example, "n=", 1, 2, "x", 3 gives
// "n=1 2x3": 1 and 2 are the only neighbours that are both non-text. Likewise "error", err gives
// "errorboom", while err, err gives "boom boom".
TEST(Sprint, JoinsOperandsWithBlanksOnlyBetweenNonTexts) {
  errors::Error err = errors::Error::New("boom");
  const struct {
    std::string got, want;
  } cases[] = {
      {logcore::Sprint("Write message to aps ", Point{7}), "Write message to aps {7}"},
      {logcore::Sprint("a", "b"), "ab"},
      {logcore::Sprint(1, 2), "1 2"},
      {logcore::Sprint("n=", 1, 2, "x", 3), "n=1 2x3"},
      {logcore::Sprint(Point{1}, Point{2}), "{1} {2}"},
      {logcore::Sprint("error", err), "errorboom"},
      {logcore::Sprint(err, err), "boom boom"},
      {logcore::Sprint(true, 1.5), "true 1.5"},
      {logcore::Sprint(std::string("s"), std::string_view("v")), "sv"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Doubles come out in shortest form, so 1000000.0 becomes "1e+06". An empty Error prints as
// "<nil>". A Map prints its keys sorted: inner is declared b then a but prints a first. Its values
// appear unquoted even when they hold blanks.
TEST(Value, DefaultTextForms) {
  logcore::Map inner{{"b", 2}, {"a", "x y"}};
  const struct {
    logcore::Value value;
    std::string want;
  } cases[] = {
      {"text, unchanged", "text, unchanged"},
      {-42, "-42"},
      {std::uint64_t{18446744073709551615ull}, "18446744073709551615"},
      {false, "false"},
      {2.5, "2.5"},
      {1000000.0, "1e+06"},
      {errors::Error::New("connection refused"), "connection refused"},
      {errors::Error(), "<nil>"},
      {inner, "map[a:x y b:2]"},
      {logcore::Map{}, "map[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.Text(), c.want);
}

// An Error-level entry stamped at the epoch, so once TZ is UTC its time renders as the fixed text
// "1970-01-01T00:00:00Z".
logcore::Entry MakeEntry(std::string msg, logcore::Fields fields = {}) {
  logcore::Entry e;
  e.time = std::chrono::system_clock::from_time_t(0);
  e.level = Level::Error;
  e.message = std::move(msg);
  e.fields = std::move(fields);
  return e;
}

TEST(TextFormatter, KeyValueLines) {
  // UTC is forced and tzset reloads it, so the expected timestamps do not depend on the host's
  // zone.
  setenv("TZ", "UTC", 1);
  tzset();
  logcore::TextFormatter f;
  const struct {
    const char* name;
    logcore::Entry entry;
    std::string want;
  } cases[] = {
      {"bare message", MakeEntry("started"), "time=\"1970-01-01T00:00:00Z\" level=error msg=started\n"},
      {"quoted message", MakeEntry("Can't get MAC list"),
       "time=\"1970-01-01T00:00:00Z\" level=error msg=\"Can't get MAC list\"\n"},
      {"empty message left out, fields sorted, empty value bare",
       MakeEntry("", {{"z", "1"}, {"a", ""}, {"m", "a b"}}),
       "time=\"1970-01-01T00:00:00Z\" level=error a= m=\"a b\" z=1\n"},
      {"escapes", MakeEntry("line\nnext \"q\" \\"),
       "time=\"1970-01-01T00:00:00Z\" level=error msg=\"line\\nnext \\\"q\\\" \\\\\"\n"},
      {"control and non-ASCII characters between plain ones", MakeEntry("a\x01" "b \xc3\xbc\x7f\xff" "z"),
       "time=\"1970-01-01T00:00:00Z\" level=error msg=\"a\\x01b \xc3\xbc\\x7f\\xffz\"\n"},
      {"bare characters", MakeEntry("a-b.c_d/e@f^g+h9"),
       "time=\"1970-01-01T00:00:00Z\" level=error msg=a-b.c_d/e@f^g+h9\n"},
      {"error field", MakeEntry("x", {{"err", errors::Error::New("no such host")}}),
       "time=\"1970-01-01T00:00:00Z\" level=error msg=x err=\"no such host\"\n"},
  };
  // The expected lines give time, level and msg, then fields sorted by key. A value made only of
  // letters, digits and -._/@^+ stays bare; any other value is quoted with C-style escapes. An
  // empty message leaves msg out entirely, while an empty field value is written bare as "a=".
  // Control bytes appear as \x escapes.
  for (const auto& c : cases) EXPECT_EQ(f.Format(c.entry), c.want) << c.name;

  logcore::Entry with_caller = MakeEntry("m");
  // With a caller set, func and file:line follow msg; the line number is joined to the file inside
  // one quoted value.
  with_caller.caller = logcore::Caller{"Dao::MacDao::Find", "/src/Dao/mac.cpp", 47};
  EXPECT_EQ(f.Format(with_caller),
            "time=\"1970-01-01T00:00:00Z\" level=error msg=m func=\"Dao::MacDao::Find\" file=\"/src/Dao/mac.cpp:47\"\n");
}

// A line repeated within a second is kept rather than formatted again:
// whatever differs from the last entry must still show.
TEST(TextFormatter, RepeatedEntriesDifferWhereTheyDiffer) {
  setenv("TZ", "UTC", 1);
  tzset();
  logcore::TextFormatter f;
  auto withCaller = [](std::string function, std::string file, int line) {
    logcore::Entry e = MakeEntry("Can't find such element");
    e.caller = logcore::Caller{std::move(function), std::move(file), line};
    return e;
  };
  logcore::Entry base = withCaller("Hub::DeleteFromQueue", "/src/hub.cpp", 10);
  logcore::Entry laterInSecond = base;
  // 999 ms stays within the same whole second, so this entry is expected to print exactly like
  // base.
  laterInSecond.time += std::chrono::milliseconds(999);
  logcore::Entry nextSecond = base;
  nextSecond.time += std::chrono::seconds(1);
  logcore::Entry warning = base;
  warning.level = Level::Warning;
  logcore::Entry noCaller = MakeEntry("Can't find such element");
  logcore::Entry withField = base;
  withField.fields = {{"id", "7"}};
  const std::string head = "time=\"1970-01-01T00:00:00Z\" level=error msg=\"Can't find such element\"";
  const std::string place = " func=\"Hub::DeleteFromQueue\" file=\"/src/hub.cpp:10\"";
  // The cases run in order on one formatter, so each is formatted right after the one before it.
  // Each difference (second, level, caller line, file, function, a missing caller, the message or
  // an added field) must show in its own line, and returning to base must print base again.
  const struct {
    const char* name;
    logcore::Entry entry;
    std::string want;
  } cases[] = {
      {"first", base, head + place + "\n"},
      {"same again", base, head + place + "\n"},
      {"later in the same second", laterInSecond, head + place + "\n"},
      {"next second", nextSecond, "time=\"1970-01-01T00:00:01Z\" level=error msg=\"Can't find such element\"" + place + "\n"},
      {"back to the first second", base, head + place + "\n"},
      {"other level", warning,
       "time=\"1970-01-01T00:00:00Z\" level=warning msg=\"Can't find such element\"" + place + "\n"},
      {"other line", withCaller("Hub::DeleteFromQueue", "/src/hub.cpp", 11),
       head + " func=\"Hub::DeleteFromQueue\" file=\"/src/hub.cpp:11\"\n"},
      {"other file", withCaller("Hub::DeleteFromQueue", "/src/hub2.cpp", 11),
       head + " func=\"Hub::DeleteFromQueue\" file=\"/src/hub2.cpp:11\"\n"},
      {"other function", withCaller("Hub::Other", "/src/hub2.cpp", 11),
       head + " func=\"Hub::Other\" file=\"/src/hub2.cpp:11\"\n"},
      {"no caller", noCaller, head + "\n"},
      {"other message", MakeEntry("Can't find such elements"),
       "time=\"1970-01-01T00:00:00Z\" level=error msg=\"Can't find such elements\"\n"},
      {"a field", withField, head + place + " id=7\n"},
      {"the first again", base, head + place + "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.Format(c.entry), c.want) << c.name;
  // Another formatter on the same thread formats for itself.
  logcore::TextFormatter other;
  // A fresh formatter has nothing remembered, so this shows the repeat state belongs to each
  // formatter rather than to the thread.
  EXPECT_EQ(other.Format(base), head + place + "\n");
}

TEST(Logger, FiltersByLevelAndReportsCaller) {
  logcore::Logger logger;
  auto capture = std::make_shared<Capture>();
  logger.SetOutput(capture);
  logger.SetFormatter(std::make_shared<logcore::TextFormatter>());
  // At Warning, the Info event below is dropped and only the Warning one is written. Its field k=1
  // follows msg, and no func= appears until SetReportCaller(true).
  logger.SetLevel(Level::Warning);

  logcore::Event(logger, Level::Info, std::source_location::current()).Msg("hidden");
  logcore::Event(logger, Level::Warning, std::source_location::current()).With("k", 1).Msg("shown");
  ASSERT_EQ(capture->Writes().size(), 1u);
  EXPECT_NE(capture->Writes()[0].find("level=warning msg=shown k=1"), std::string::npos);
  EXPECT_EQ(capture->Writes()[0].find("func="), std::string::npos);

  logger.SetReportCaller(true);
  logcore::Event(logger, Level::Error, std::source_location::current()).Msg("here");
  ASSERT_EQ(capture->Writes().size(), 2u);
  // With callers reported, func is the qualified name of the test body, which sits in the
  // anonymous namespace. file names this source file followed by a line number.
  EXPECT_NE(capture->Writes()[1].find("func=\"{anonymous}::Logger_FiltersByLevelAndReportsCaller_Test::TestBody\""),
            std::string::npos)
      << capture->Writes()[1];
  EXPECT_NE(capture->Writes()[1].find("logger_test.cpp:"), std::string::npos);
}

// Counts how often it is turned into text.
struct Costly {
  // Points at a counter owned by the test; it is bumped on each render.
  int* renders;
};
std::ostream& operator<<(std::ostream& os, const Costly& c) {
  ++*c.renders;
  return os << "costly";
}

TEST(Logger, FilteredEventIsInert) {
  logcore::Logger logger;
  auto capture = std::make_shared<Capture>();
  logger.SetOutput(capture);
  logger.SetLevel(Level::Error);
  int renders = 0;
  logcore::Event e(logger, Level::Debug, std::source_location::current());
  // A Debug event under an Error-level logger is disabled. Its With and Msg operands are never
  // turned into text, so renders stays 0, and nothing is written. The enabled event afterwards
  // renders its operand exactly once.
  EXPECT_FALSE(e.Enabled());
  e.With("k", "v").Msg("never ", Costly{&renders});
  EXPECT_EQ(renders, 0);
  EXPECT_TRUE(capture->Writes().empty());
  logcore::Event(logger, Level::Error, std::source_location::current()).Msg("once ", Costly{&renders});
  EXPECT_EQ(renders, 1);
}

TEST(Logger, FailingOutputAndHookReportOnStandardError) {
  logcore::Logger logger;
  logger.SetOutput(std::make_shared<Failing>());
  struct BadHook : logcore::Hook {
    bool Fires(Level) const override { return true; }
    errors::Error Fire(const logcore::Entry&) override { return errors::Error::New("udp down"); }
  };
  logger.AddHook(std::make_shared<BadHook>());

  // Standard error is redirected into a pipe for this one event and restored before reading. Both
  // messages fit in a single read of up to 255 bytes.
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  int saved = dup(STDERR_FILENO);
  dup2(pipefd[1], STDERR_FILENO);
  logcore::Event(logger, Level::Error, std::source_location::current()).Msg("x");
  dup2(saved, STDERR_FILENO);
  close(pipefd[1]);
  char buf[256] = {};
  ssize_t n = read(pipefd[0], buf, sizeof buf - 1);
  close(pipefd[0]);
  ASSERT_GT(n, 0);
  // The expected order puts the hook's failure before the write's failure for the same entry.
  EXPECT_EQ(std::string(buf, n), "Failed to fire hook: udp down\nFailed to write to log, disk full\n");
}

TEST(Logger, ConcurrentEntriesStayWholeLinesOnAPipe) {
  // Each entry is longer than the kernel writes to a pipe in one piece
  // (PIPE_BUF), so only the logger's own lock keeps lines from several
  // threads apart. A reader drains the pipe while they log.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  logcore::Logger logger;
  // The Logger writes straight to the pipe's write end. The reader thread below drains it so the
  // writers never block on a full pipe.
  logger.SetOutput(std::make_shared<logcore::FdOutput>(fds[1]));
  std::string text;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  });
  constexpr int kThreads = 4, kEntries = 200;
  const std::string padding(2 * PIPE_BUF, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&logger, &padding, t] {
      for (int i = 0; i < kEntries; ++i)
        logcore::Event(logger, Level::Info, std::source_location::current())
            .With("t", t)
            .With("pad", padding)
            .Msg("entry");
    });
  for (auto& th : threads) th.join();
  // Closing the write end after every logging thread has joined makes the reader's read return 0,
  // so the reader ends.
  close(fds[1]);
  reader.join();
  close(fds[0]);

  std::map<std::string, int> perThread;
  size_t start = 0, lines = 0;
  // Splits the collected text at line feeds. Every line must begin with time= and hold the whole
  // expected suffix, with fields sorted so pad precedes t. The text after " t=" is the thread
  // index; it is tallied so that each of the 4 threads is seen exactly 200 times.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
    const std::string line = text.substr(start, nl - start);
    const auto suffix = " msg=entry pad=" + padding + " t=";
    const auto at = line.find(suffix);
    ASSERT_NE(at, std::string::npos) << "line " << lines << " is not whole";
    EXPECT_EQ(line.rfind("time=", 0), 0u) << "line " << lines;
    ++perThread[line.substr(at + suffix.size())];
  }
  EXPECT_EQ(start, text.size()) << "the output ends with a whole line";
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kEntries));
  EXPECT_EQ(perThread, (std::map<std::string, int>{{"0", kEntries}, {"1", kEntries}, {"2", kEntries}, {"3", kEntries}}));
}

// The expected names drop the return type (even one with blanks and commas, or a pointer), the
// parameter list, a trailing const and a lambda suffix. Only the qualified function name is left.
TEST(QualifiedFunctionName, FromPrettySignatures) {
  const struct {
    const char* pretty;
    const char* want;
  } cases[] = {
      {"void Dao::MacDao::FindAllMacListWithLimit(int64_t, int64_t) const",
       "Dao::MacDao::FindAllMacListWithLimit"},
      {"int main(int, char**)", "main"},
      {"std::map<int, int> ns::f(std::vector<int>)", "ns::f"},
      {"boost::asio::awaitable<void> Routes::MacRoute::UpdateMacList(httpserver::ResponseWriter&, httpserver::Request&)",
       "Routes::MacRoute::UpdateMacList"},
      {"Routes::MacRoute::X()::<lambda()>", "Routes::MacRoute::X"},
      {"const char* a::b()", "a::b"},
  };
  for (const auto& c : cases) EXPECT_EQ(logcore::QualifiedFunctionName(c.pretty), c.want) << c.pretty;
}

}  // namespace
