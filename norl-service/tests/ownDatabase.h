#pragma once
// Test support: a FerretDB of the test's own (scripts/testdb.sh run), on a
// fixed loopback port and data folder, that the test kills and starts again
// on the same data. Start does not wait for it to answer. Not thread-safe:
// one test thread drives it.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace testsupport {

class OwnDatabase {
 public:
  OwnDatabase() {
    char dirTemplate[] = "/tmp/norl-store-db.XXXXXX";
    dir_ = mkdtemp(dirTemplate);
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port_ = probe.local_endpoint().port();
  }
  ~OwnDatabase() {
    Stop();
    std::filesystem::remove_all(dir_);
  }

  std::string Url() const { return "mongodb://127.0.0.1:" + std::to_string(port_) + "/"; }

  void Start() {
    const std::string script = std::string(NORL_TESTDB_SCRIPT);
    const std::string port = std::to_string(port_), log = dir_ + "/ferretdb.log";
    pid_ = fork();
    if (pid_ == 0) {
      if (!freopen(log.c_str(), "a", stdout) || !freopen(log.c_str(), "a", stderr)) _exit(127);
      execl("/bin/bash", "bash", script.c_str(), "run", port.c_str(), dir_.c_str(), nullptr);
      _exit(127);
    }
  }
  // Kills the server outright.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testsupport
