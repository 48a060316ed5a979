#include "logcore/buffered.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using logcore::BufferedOutput;
using logcore::Level;

// The message alone: lines the tests can take apart.
class MessageOnly : public logcore::Formatter {
 public:
  std::string Format(const logcore::Entry& entry) override { return entry.message + "\n"; }
};

// Every seventh line is longer than PIPE_BUF; the others are of varied length.
std::size_t paddingOf(int n) { return n % 7 == 0 ? 5000 : 40 + n % 50; }

// "t<thread> n<number> <padding>": a line that shows whether it arrived whole.
std::string lineFor(int thread, int n) {
  return "t" + std::to_string(thread) + " n" + std::to_string(n) + " " + std::string(paddingOf(n), 'x');
}

std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "the output ends in a whole line";
  return lines;
}

// Checks that every line is one of lineFor's, whole, and that each thread's
// lines come in the order they were logged, with none missing unless `gaps`;
// returns the count per thread.
std::map<int, int> checkLines(const std::vector<std::string>& lines, const std::string& what, bool gaps = false) {
  std::map<int, int> next;  // the lowest number the thread's next line may have
  std::map<int, int> counts;
  for (const auto& l : lines) {
    int t = -1;
    int n = -1;
    int used = 0;
    if (std::sscanf(l.c_str(), "t%d n%d %n", &t, &n, &used) != 2 || used == 0 || t < 0 || n < 0 ||
        l.size() - static_cast<size_t>(used) != paddingOf(n) ||
        l.find_first_not_of('x', static_cast<size_t>(used)) != std::string::npos) {
      ADD_FAILURE() << what << ": not a whole line: " << l.substr(0, 80);
      continue;
    }
    if (gaps) {
      EXPECT_GE(n, next[t]) << what << ": thread " << t << " out of order";
    } else {
      EXPECT_EQ(n, next[t]) << what << ": thread " << t << " out of order or missing lines";
    }
    next[t] = n + 1;
    ++counts[t];
  }
  return counts;
}

TEST(BufferedOutput, LinesFromSeveralThreadsArriveWholeAndInOrder) {
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  struct Case {
    const char* name;
    bool pipe;  // else a regular file
  };
  const Case cases[] = {{"pipe", true}, {"file", false}};
  for (const auto& c : cases) {
    int writeFd = -1;
    int readFd = -1;
    std::string filePath;
    if (c.pipe) {
      int p[2];
      ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
      readFd = p[0];
      writeFd = p[1];
    } else {
      filePath = (std::filesystem::temp_directory_path() / ("buffered-" + std::to_string(::getpid()) + ".log")).string();
      writeFd = ::open(filePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
      ASSERT_GE(writeFd, 0);
    }
    std::string received;
    std::thread reader;
    if (c.pipe) reader = std::thread([&] { received = readAll(readFd); });

    {
      logcore::Logger logger;
      logger.SetFormatter(std::make_shared<MessageOnly>());
      auto buffered = std::make_shared<BufferedOutput>(std::make_shared<logcore::FdOutput>(writeFd),
                                                       std::size_t{64} << 20);
      logger.SetOutput(buffered);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&logger, t] {
          for (int n = 0; n < kLines; ++n)
            logcore::Event(logger, Level::Error, std::source_location::current()).Msg(lineFor(t, n));
        });
      }
      for (auto& th : threads) th.join();
      logger.Flush();
      EXPECT_EQ(buffered->Dropped(), 0u) << c.name;
    }
    ::close(writeFd);
    if (c.pipe) {
      reader.join();
      ::close(readFd);
    } else {
      int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
      received = readAll(fd);
      ::close(fd);
      std::filesystem::remove(filePath);
    }
    const auto counts = checkLines(splitLines(received), c.name);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts.count(t) ? counts.at(t) : 0, kLines) << c.name << " thread " << t;
  }
}

TEST(BufferedOutput, FullBufferDropsNewLinesAndReportsTheirCount) {
  // Nobody reads the pipe until every line has been logged, so the writer
  // blocks once the pipe is full, and the buffer fills behind it. At most the
  // pipe's capacity plus the bound can be taken in: the rest is dropped.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::fcntl(p[1], F_SETPIPE_SZ, 4096);  // the smallest pipe: fewer lines fill it
  const int pipeSize = ::fcntl(p[1], F_GETPIPE_SZ);
  ASSERT_GT(pipeSize, 0);
  constexpr std::size_t kBound = 8192;
  constexpr int kLines = 2000;
  ASSERT_GT(static_cast<std::size_t>(kLines) * 40, 2 * (static_cast<std::size_t>(pipeSize) + kBound))
      << "enough lines to overflow the pipe and the buffer";

  auto buffered = std::make_shared<BufferedOutput>(std::make_shared<logcore::FdOutput>(p[1]), kBound);
  logcore::Logger logger;
  logger.SetFormatter(std::make_shared<MessageOnly>());
  logger.SetOutput(buffered);
  for (int n = 0; n < kLines; ++n)
    logcore::Event(logger, Level::Error, std::source_location::current()).Msg(lineFor(0, n));
  const std::uint64_t dropped = buffered->Dropped();
  EXPECT_GT(dropped, 0u);
  EXPECT_LE(static_cast<std::size_t>(kLines) - dropped, (static_cast<std::size_t>(pipeSize) + kBound) / 40)
      << "no more was taken in than the pipe and the bound hold";
  // An entry longer than the bound never fits.
  logcore::Event(logger, Level::Error, std::source_location::current()).Msg(std::string(kBound + 1, 'y'));

  std::string received;
  std::thread reader([&] { received = readAll(p[0]); });
  // Room comes back as the reader drains the pipe; then the next line is
  // taken, after the report of the drops.
  buffered->Flush();
  logcore::Event(logger, Level::Error, std::source_location::current()).Msg("t1 n0 ");
  logger.Flush();
  EXPECT_EQ(buffered->Dropped(), dropped + 1);
  logger.SetOutput(std::make_shared<logcore::FdOutput>(STDERR_FILENO));
  buffered.reset();
  ::close(p[1]);
  reader.join();
  ::close(p[0]);

  // The count arrives as one warning line in the key=value form.
  static const std::regex kReport(
      R"(time=\S+ level=warning msg="Log lines dropped, the log writer fell behind" )"
      R"(func="logcore::BufferedOutput::Write" file="\S+buffered\.cpp:\d+" dropped=(\d+))");
  std::vector<std::string> kept;
  std::uint64_t reported = 0;
  int reports = 0;
  for (const auto& l : splitLines(received)) {
    std::smatch m;
    if (std::regex_match(l, m, kReport)) {
      reported += std::stoull(m[1]);
      ++reports;
    } else {
      kept.push_back(l);
    }
  }
  EXPECT_GE(reports, 1);
  EXPECT_EQ(reported, dropped + 1) << "every dropped line is counted in a report";
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back(), "t1 n0 ") << "the line logged once there was room";
  kept.pop_back();
  // What was taken in arrives whole and in order.
  const auto counts = checkLines(kept, "blocked pipe", /*gaps=*/true);
  EXPECT_EQ(static_cast<std::uint64_t>(counts.at(0)) + dropped, static_cast<std::uint64_t>(kLines));
}

// ---------------------------------------------------------------------------
// The end of the process. The test binary, started again with
// BUFFERED_TEST_CHILD set, becomes a child that logs through a BufferedOutput
// on standard output and ends the way the variable names, before any test.

constexpr int kChildLines = 5000;

[[maybe_unused]] const bool kIsChild = [] {
  const char* mode = std::getenv("BUFFERED_TEST_CHILD");
  if (!mode) return false;
  logcore::Logger& logger = logcore::StandardLogger();
  logger.SetFormatter(std::make_shared<MessageOnly>());
  // A bound that holds every line: the parent may read slowly.
  logger.SetOutput(std::make_shared<BufferedOutput>(std::make_shared<logcore::FdOutput>(STDOUT_FILENO),
                                                    std::size_t{64} << 20));
  for (int n = 0; n < kChildLines; ++n) logcore::Error().Msg(lineFor(0, n));
  const std::string m = mode;
  if (m == "exit") std::exit(2);
  if (m == "fatal") {
    logcore::Fatal().Msg("t1 n0 ");
    std::_Exit(3);  // no exit handlers: only the fatal entry's own flush
  }
  std::_Exit(100);
}();

struct ChildResult {
  int status = -1;
  std::string out;
};

ChildResult runChild(const std::string& mode) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, p[1], STDOUT_FILENO);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("BUFFERED_TEST_CHILD=" + mode);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(p[1]);
  ChildResult r;
  if (rc == 0) {
    r.out = readAll(p[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(p[0]);
  return r;
}

TEST(BufferedOutput, NothingIsLostWhenTheProcessEnds) {
  struct Case {
    const char* name;
    std::string mode;
    int wantStatus;
    bool wantFatalLine;
  };
  const Case cases[] = {
      {"std::exit, as a failed start-up ends", "exit", 2, false},
      {"a fatal entry, then an abrupt end", "fatal", 3, true},
  };
  for (const auto& c : cases) {
    const ChildResult r = runChild(c.mode);
    EXPECT_EQ(r.status, c.wantStatus) << c.name;
    auto lines = splitLines(r.out);
    if (c.wantFatalLine) {
      ASSERT_FALSE(lines.empty()) << c.name;
      EXPECT_EQ(lines.back(), "t1 n0 ") << c.name;
      lines.pop_back();
    }
    const auto counts = checkLines(lines, c.name);
    EXPECT_EQ(counts.count(0) ? counts.at(0) : 0, kChildLines) << c.name;
  }
}

}  // namespace
