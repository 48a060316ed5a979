// The server out of descriptors: a server in a child process runs with a
// limit of open files that leaves room for three connections, and more
// clients than that connect over real sockets.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "httpserver/testing.h"
#include "logcore/logger.h"

namespace {

namespace asio = boost::asio;
using httpserver::testing::Client;
using httpserver::testing::RawRequest;
using httpserver::testing::TestServer;

constexpr int kRoom = 3;    // connections the child's limit leaves room for
constexpr int kClients = 8;

asio::awaitable<void> Echo(httpserver::ResponseWriter& w, httpserver::Request& r) {
  co_await w.Write(200, std::string(r.message.target()));
}

// In the child: serve on a loopback port with room for kRoom connections,
// write the port to portFd, log to logFd, and run until killed.
[[noreturn]] void RunChild(int portFd, int logFd) {
  dup2(logFd, STDERR_FILENO);
  {
    TestServer server(Echo, {}, 1);
    // UndefinedBehaviorSanitizer needs descriptors of its own the first time
    // it checks a dynamic type: one request and one log line first, while
    // there are descriptors to spare.
    httpserver::testing::Exchange(server.Loopback(), RawRequest("GET", "/warm-up"));
    logcore::Info().Msg("server up");
    int lowestFree = dup(0);
    close(lowestFree);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(lowestFree + kRoom);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(3);
    unsigned short port = server.Port();
    if (write(portFd, &port, sizeof port) != sizeof port) _exit(4);
    for (;;) pause();
  }
}

// CPU seconds (user and system) the process has used.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // fields 3 to 13
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool Readable(Client& c, int waitMs) {
  pollfd p{c.Socket().native_handle(), POLLIN, 0};
  return poll(&p, 1, waitMs) == 1;
}

class OutOfDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(portPipe_), 0);
    ASSERT_EQ(pipe(logPipe_), 0);
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      close(portPipe_[0]);
      close(logPipe_[0]);
      RunChild(portPipe_[1], logPipe_[1]);
    }
    close(portPipe_[1]);
    close(logPipe_[1]);
    pollfd p{portPipe_[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "the server did not start";
    ASSERT_EQ(read(portPipe_[0], &port_, sizeof port_), static_cast<ssize_t>(sizeof port_));
  }
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "server log:\n%s\n", Log().c_str());
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    close(portPipe_[0]);
    close(logPipe_[0]);
  }
  // What the child has logged so far.
  std::string Log() {
    std::string out;
    char buf[4096];
    pollfd p{logPipe_[0], POLLIN, 0};
    while (poll(&p, 1, 0) == 1) {
      ssize_t n = read(logPipe_[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  httpserver::tcp::endpoint Endpoint() const {
    return httpserver::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_);
  }

  pid_t child_ = -1;
  int portPipe_[2] = {-1, -1};
  int logPipe_[2] = {-1, -1};
  unsigned short port_ = 0;
};

TEST_F(OutOfDescriptors, KeepsServingAndAcceptsAgainWhenDescriptorsFreeUp) {
  auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(Endpoint()));
    clients.back()->Send(RawRequest("GET", "/" + std::to_string(i)));
  }
  // Those the server could accept are answered (at most kRoom: the server
  // may hold a descriptor or two more by now); wait for the first answer,
  // then collect the others for a while.
  std::vector<bool> answered(kClients, false);
  int count = 0;
  int settle = 20;
  for (int round = 0; round < 200 && settle > 0; ++round) {  // at most about 10 s
    for (int i = 0; i < kClients; ++i) {
      if (answered[i] || !Readable(*clients[i], 5)) continue;
      EXPECT_EQ(clients[i]->Read().body(), "/" + std::to_string(i));
      answered[i] = true;
      ++count;
    }
    if (count > 0) --settle;
  }
  ASSERT_GE(count, 1);
  ASSERT_LE(count, kRoom);

  // Out of descriptors with connections waiting: the server does not spin,
  // and the connections it has are still served.
  double cpuBefore = CpuSeconds(child_);
  for (int i = 0; i < 40; ++i) {  // 2 s
    for (int k = 0; k < kClients; ++k) EXPECT_FALSE(!answered[k] && Readable(*clients[k], 0)) << k;
    usleep(50000);
  }
  EXPECT_LT(CpuSeconds(child_) - cpuBefore, 1.0) << "the accept loop spins";
  for (int i = 0; i < kClients; ++i) {
    if (!answered[i]) continue;
    EXPECT_EQ(clients[i]->Exchange(RawRequest("GET", "/again")).body(), "/again");
    clients[i].reset();  // frees a descriptor in the server
  }

  // Every waiting client is accepted and answered as descriptors free up.
  for (int round = 0; round < 400 && count < kClients; ++round) {  // at most about 20 s
    for (int i = 0; i < kClients; ++i) {
      if (answered[i] || !Readable(*clients[i], 5)) continue;
      EXPECT_EQ(clients[i]->Read().body(), "/" + std::to_string(i));
      answered[i] = true;
      ++count;
      clients[i].reset();
    }
  }
  EXPECT_EQ(count, kClients);

  // The failures were logged, one line a second at most.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  std::string log = Log();
  size_t lines = 0;
  for (size_t at = log.find("Accept error"); at != std::string::npos; at = log.find("Accept error", at + 1)) ++lines;
  EXPECT_GE(lines, 1u) << log;
  EXPECT_LE(lines, static_cast<size_t>(seconds) + 1) << log;
}

}  // namespace
