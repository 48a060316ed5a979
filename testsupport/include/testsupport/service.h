#pragma once
// Running the built service in tests: a child process with the settings in
// its environment, standard output and error in files of a scratch folder of
// its own, and readers for what it wrote.
//
// The child starts with every settings variable of the service unset, then
// the test's environment applied, so that nothing of the test's own
// environment changes its settings. The process is killed (SIGKILL) and the
// folder removed when the ServiceProcess goes; in a sanitizer build, a
// sanitizer report on its standard error then fails the test. One thread
// uses a ServiceProcess.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The environment variables the service reads its settings from.
extern const std::vector<std::string> kSettingVariables;

struct ServiceLaunch {
  std::string binary;                      // the service's executable
  std::vector<std::string> args;           // after the program name
  std::map<std::string, std::string> env;  // set after the settings variables are cleared
  // When set: written to config.hocon in the scratch folder and given as
  // "-config <that file>" before args.
  std::optional<std::string> settingsFile = std::nullopt;
};

class ServiceProcess {
 public:
  explicit ServiceProcess(const ServiceLaunch& launch);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // The scratch folder, where a test may put a settings file before or
  // after the start (its name does not change).
  const std::string& Dir() const { return dir_; }
  std::string Stdout() const;
  std::string Stderr() const;

  // True once a TCP connection to 127.0.0.1:port succeeds; false when the
  // process ends or `limit` passes first.
  bool WaitListening(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The exit status once the process has ended; after `limit` it is killed
  // and the result is nullopt. A process ended by a signal gives -1.
  std::optional<int> WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Whether the process has ended; its raw wait status in WaitStatus().
  bool Exited();
  int WaitStatus() const { return status_; }
  void Signal(int signal);

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

// The service on a free port of 127.0.0.1, its settings in the environment:
// ServicePort, LogEnvironment=k8s (key=value lines on standard output), then
// `env`; its settings file sets nothing. Ready once it accepts connections.
class ListeningService {
 public:
  ListeningService(const std::string& binary, const std::map<std::string, std::string>& env);

  bool Ready() const { return ready_; }
  std::uint16_t Port() const { return port_; }
  ServiceProcess& Process() { return process_; }
  const ServiceProcess& Process() const { return process_; }
  // Every line of standard output so far, as its keys and values.
  std::vector<std::map<std::string, std::string>> LogLines() const;

 private:
  static ServiceLaunch Launch(const std::string& binary, std::uint16_t port,
                              const std::map<std::string, std::string>& env);

  std::uint16_t port_;
  ServiceProcess process_;
  bool ready_ = false;
};

// Runs the service to its end: its status (nullopt when it had to be
// killed after `limit`) and what it wrote.
struct ServiceRun {
  std::optional<int> status;
  std::string out, err;
};
ServiceRun RunService(const ServiceLaunch& launch, std::chrono::milliseconds limit = std::chrono::seconds(20));

// A TCP port of 127.0.0.1 that was free a moment ago.
std::uint16_t FreePort();

// The text of a file, empty when there is none.
std::string Slurp(const std::string& path);

// One key=value log line of the service (LogEnvironment=k8s): its keys and
// values, values bare or in double quotes with backslash escapes.
std::map<std::string, std::string> ParseKeyValues(std::string_view line);

}  // namespace testsupport
