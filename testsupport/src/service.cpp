/*
 * Runs the service binary as a child process for tests and inspects what it did. ServiceProcess
 * forks and execs it in a fresh temporary directory, with stdout and stderr sent to files there.
 * It reaps the child with non-blocking waitpid, so Exited, WaitExit and the destructor share one
 * recorded status. ListeningService picks a loopback port, launches with that port in the
 * environment and waits until connections succeed. RunService runs a launch until it exits and
 * returns its status and output. ParseKeyValues turns one key=value stdout line into a map.
 */
#include "testsupport/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testsupport/wait.h"

namespace testsupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The child removes these names from its environment before applying launch.env, so values from
// the test runner's environment do not reach the service.
const std::vector<std::string> kSettingVariables = {
    "ServicePort",   "LogEnvironment", "SleepDaemonQueueTime", "FoulTime",          "DBName",
    "MongoUrl",      "GelfEnabled",    "LogLevel",             "FileLog",           "MaxSizeFileLog",
    "MaxAgeFileLog", "MaxBackupsFileLog", "CompressLogs",      "GelfHostWithPort",  "ShutdownTimeout",
    "ChangeFeed",    "ChangeFeedSize"};

ServiceProcess::ServiceProcess(const ServiceLaunch& launch) {
  char tmpl[] = "/tmp/norl_service_XXXXXX";
  // mkdtemp replaces the X's in tmpl in place, and dir_ takes the resulting unique path.
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  const std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
  // Everything the child needs is built before the fork.
  std::vector<std::string> args{launch.binary};
  if (launch.settingsFile) {
    const std::string path = dir_ + "/config.hocon";
    // The settings text is written into the run's own directory and passed as "-config path",
    // ahead of launch.args.
    std::ofstream(path) << *launch.settingsFile;
    args.insert(args.end(), {"-config", path});
  }
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  // argv points into the strings held by args; the forked child has its own copy of them, so they
  // stay valid until execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    for (const auto& name : kSettingVariables) unsetenv(name.c_str());
    for (const auto& [k, v] : launch.env) setenv(k.c_str(), v.c_str(), 1);
    // A failed redirect exits with 127, the same code as a failed execv, so either failure looks
    // alike to WaitExit.
    if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid_ < 0) throw std::runtime_error("fork");
}

ServiceProcess::~ServiceProcess() {
  // A child that is still running is killed and reaped, so no zombie is left behind.
  if (!Exited()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  const std::string err = Stderr();
  // Any stderr text containing "Sanitizer" fails the test that owned this process.
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  std::filesystem::remove_all(dir_);
}

std::string ServiceProcess::Stdout() const { return Slurp(dir_ + "/stdout"); }
std::string ServiceProcess::Stderr() const { return Slurp(dir_ + "/stderr"); }

// Polls with a fresh connect each time. An early exit ends the wait, but then listening stays
// false, so the result is true only after a successful connect.
bool ServiceProcess::WaitListening(std::uint16_t port, std::chrono::milliseconds limit) {
  bool listening = false;
  WaitFor(
      [&] {
        if (Exited()) return true;
        asio::io_context io;
        tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        listening = !ec;
        return listening;
      },
      limit);
  return listening;
}

std::optional<int> ServiceProcess::WaitExit(std::chrono::milliseconds limit) {
  // On timeout the child is killed and reaped so status_ is filled, and nullopt marks that it did
  // not exit within the limit.
  if (!WaitFor([&] { return Exited(); }, limit)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    exited_ = true;
    return std::nullopt;
  }
  // A child ended by a signal yields -1, not an exit code.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

bool ServiceProcess::Exited() {
  // Once reaped, the pid is never waited on again; status_ keeps the recorded result.
  if (!exited_ && waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
  return exited_;
}

void ServiceProcess::Signal(int signal) {
  // No signal is sent after reaping, since the pid may then belong to another process.
  if (!exited_) kill(pid_, signal);
}

ListeningService::ListeningService(const std::string& binary, const std::map<std::string, std::string>& env)
    : port_(FreePort()), process_(Launch(binary, port_, env)) {
  // Ready needs both a successful connect and a child still running.
  ready_ = process_.WaitListening(port_) && !process_.Exited();
}

ServiceLaunch ListeningService::Launch(const std::string& binary, std::uint16_t port,
                                       const std::map<std::string, std::string>& env) {
  // The settings file holds only a comment line, so all settings come from the environment.
  ServiceLaunch launch{binary, {}, {{"ServicePort", std::to_string(port)}, {"LogEnvironment", "k8s"}},
                       "# settings come from the environment\n"};
  // Caller entries are applied after the defaults, so they override ServicePort and LogEnvironment
  // too.
  for (const auto& [k, v] : env) launch.env[k] = v;
  return launch;
}

std::vector<std::map<std::string, std::string>> ListeningService::LogLines() const {
  std::vector<std::map<std::string, std::string>> lines;
  std::istringstream in(process_.Stdout());
  for (std::string line; std::getline(in, line);) lines.push_back(ParseKeyValues(line));
  return lines;
}

ServiceRun RunService(const ServiceLaunch& launch, std::chrono::milliseconds limit) {
  ServiceProcess process(launch);
  ServiceRun run;
  run.status = process.WaitExit(limit);
  run.out = process.Stdout();
  run.err = process.Stderr();
  return run;
}

std::uint16_t FreePort() {
  asio::io_context io;
  // Binding to port 0 lets the system choose a port. The acceptor closes on return, which frees
  // the port for the service.
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Example: `level=info msg="a \"b\"" x=1` gives level=info, msg=a "b" and x=1. Parsing stops at
// the first token without '=', and a repeated key keeps its last value.
std::map<std::string, std::string> ParseKeyValues(std::string_view line) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t eq = line.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key(line.substr(i, eq - i));
    std::string value;
    i = eq + 1;
    if (i < line.size() && line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
          ++i;
          switch (line[i]) {
            case 'n': value += '\n'; break;
            case 't': value += '\t'; break;
            case 'r': value += '\r'; break;
            default: value += line[i];
          }
        } else {
          value += line[i];
        }
      }
      // Steps past the closing quote, or past the end of the line when the quote is unterminated.
      ++i;
    } else {
      // When no space follows, find gives npos and min clamps it to the line length, so the value
      // runs to the end.
      const size_t end = std::min(line.find(' ', i), line.size());
      value = std::string(line.substr(i, end - i));
      i = end;
    }
    out[key] = value;
  }
  return out;
}

}  // namespace testsupport
