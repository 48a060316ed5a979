/*
 * Tests that UniqueFd closes its descriptor once, through the last owner, after a release and a
 * move. Also tests that WriteAll delivers every byte through a pipe drained by a reader thread, or
 * reports EPIPE with nothing written when the read end is closed.
 */
#include "posixfd/posixfd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Pipe {
  posixfd::UniqueFd read, write;
  Pipe() {
    int fds[2];
    // Both ends come from pipe2 and are owned at once by the two UniqueFd members.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

TEST(UniqueFd, ClosesExactlyWhatItOwns) {
  Pipe p;
  const int r = p.read.get();
  const int w = p.write.get();
  {
    posixfd::UniqueFd moved(p.read.release());
    EXPECT_FALSE(p.read);
    posixfd::UniqueFd target;
    target = std::move(moved);
    EXPECT_FALSE(moved);
    EXPECT_EQ(target.get(), r);
    EXPECT_TRUE(IsOpen(r));
  }
  // After the release and the move, only target owned r, and it closed r when the block ended.
  EXPECT_FALSE(IsOpen(r));  // closed once, by the last owner
  p.write.reset();
  EXPECT_FALSE(IsOpen(w));
  EXPECT_EQ(p.write.get(), -1);
}

TEST(WriteAll, WritesEverythingOrSaysWhyNot) {
  // Ignoring SIGPIPE makes a write to a pipe with no reader fail with EPIPE instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  struct Row {
    const char* name;
    std::string bytes;
    bool readerOpen;
    std::size_t written;
    int error;
  } rows[] = {
      {"empty", "", true, 0, 0},
      {"line", "one line\n", true, 9, 0},
      {"more_than_one_pipe_write", std::string(200000, 'x'), true, 200000, 0},
      {"reader_gone", "lost\n", false, 0, EPIPE},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Pipe p;
    if (!row.readerOpen) p.read.reset();
    std::string got;
    // A reader drains the pipe while the writer fills it.
    std::thread reader([&] {
      if (!p.read) return;
      char buf[4096];
      for (ssize_t n; (n = posixfd::Read(p.read.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    });
    // 200000 bytes take more than one write, so WriteAll must loop while the reader drains.
    const auto result = posixfd::WriteAll(p.write.get(), row.bytes);
    // Closing the write end lets the reader's Read return 0, so the join below finishes.
    p.write.reset();
    reader.join();
    EXPECT_EQ(result.written, row.written);
    EXPECT_EQ(result.error, row.error);
    if (row.readerOpen) {
      EXPECT_EQ(got, row.bytes);
    }
  }
}

}  // namespace
