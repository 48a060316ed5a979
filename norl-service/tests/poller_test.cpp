// The poller on a real I/O context with real sockets: what a peer sends and
// the end of its stream reach the target, many targets on several threads
// each get all of theirs, and once nothing is watched the context's run()
// ends by itself, having let go of every target.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "Middlewares/poller.h"
#include "testsupport/wait.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Middlewares::Poller;

// Reads all its socket holds at each readiness, as a connection does.
class Reader : public Middlewares::Pollable {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  ~Reader() override { ::close(fd_); }
  void Ready(std::uint32_t events) override {
    seen |= events;
    char buffer[64];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        bytes += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) ended = true;
      return;
    }
  }
  int fd() const { return fd_; }

  std::atomic<std::uint32_t> seen{0};
  std::atomic<std::size_t> bytes{0};
  std::atomic<bool> ended{false};

 private:
  const int fd_;
};

struct Pair {
  int ours;
  int theirs;
};

Pair SocketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  return {fds[0], fds[1]};
}

bool WaitFor(const std::function<bool()>& done) { return testsupport::WaitFor(done, 30s); }

// Runs io on `threads` threads; Ended() tells whether every run() returned.
class Runners {
 public:
  Runners(asio::io_context& io, int threads) {
    for (int i = 0; i < threads; ++i) done_.push_back(std::async(std::launch::async, [&io] { io.run(); }));
  }
  bool Ended() {
    for (auto& done : done_)
      if (done.wait_for(30s) != std::future_status::ready) return false;
    return true;
  }
  ~Runners() {
    for (auto& done : done_) done.wait();
  }

 private:
  std::vector<std::future<void>> done_;
};

TEST(PollerTest, InputAndTheEndOfStreamArriveAndTheContextEndsOnceNothingIsWatched) {
  asio::io_context io;
  const Pair pair = SocketPair();
  auto reader = std::make_shared<Reader>(pair.ours);
  // Present before the watch begins: reported too.
  ASSERT_EQ(::send(pair.theirs, "abc", 3, 0), 3);
  Poller::Watch* watch = nullptr;
  asio::post(io, [&] { watch = Poller::Of(io).Add(pair.ours, reader); });
  std::weak_ptr<Reader> released = reader;
  Runners runners(io, 1);
  ASSERT_TRUE(WaitFor([&] { return reader->bytes == 3; }));
  EXPECT_TRUE(reader->seen & EPOLLIN);
  ASSERT_EQ(::send(pair.theirs, "de", 2, 0), 2);
  ASSERT_TRUE(WaitFor([&] { return reader->bytes == 5; })) << "a later edge";
  ::close(pair.theirs);
  ASSERT_TRUE(WaitFor([&] { return reader->ended.load(); }));
  EXPECT_TRUE(reader->seen & (EPOLLRDHUP | EPOLLHUP));
  asio::post(io, [&] { Poller::Of(io).Remove(watch); });
  reader.reset();
  EXPECT_TRUE(runners.Ended()) << "a wait stays pending with nothing watched";
  EXPECT_TRUE(released.expired());
}

TEST(PollerTest, ManyTargetsOnSeveralThreadsEachGetAllTheirs) {
  asio::io_context io;
  constexpr int targets = 64;
  constexpr std::size_t rounds = 20;
  std::vector<Pair> pairs;
  std::vector<std::shared_ptr<Reader>> readers;
  std::vector<Poller::Watch*> watches(targets, nullptr);
  for (int i = 0; i < targets; ++i) {
    pairs.push_back(SocketPair());
    readers.push_back(std::make_shared<Reader>(pairs.back().ours));
  }
  // Some watches begin while the poller already runs batches for others.
  std::atomic<int> added{0};
  for (int i = 0; i < targets; ++i)
    asio::post(io, [&, i] {
      watches[i] = Poller::Of(io).Add(pairs[i].ours, readers[i]);
      ++added;
    });
  Runners runners(io, 3);
  ASSERT_TRUE(WaitFor([&] { return added == targets; }));
  for (std::size_t round = 0; round < rounds; ++round)
    for (const Pair& pair : pairs) ASSERT_EQ(::send(pair.theirs, "x", 1, 0), 1);
  for (int i = 0; i < targets; ++i)
    ASSERT_TRUE(WaitFor([&] { return readers[i]->bytes == rounds; })) << "target " << i << " got " << readers[i]->bytes;
  for (int i = 0; i < targets; ++i) asio::post(io, [&, i] { Poller::Of(io).Remove(watches[i]); });
  EXPECT_TRUE(runners.Ended());
  for (const auto& reader : readers) EXPECT_EQ(reader.use_count(), 1) << "the poller still holds a target";
  for (const Pair& pair : pairs) ::close(pair.theirs);
}

}  // namespace
