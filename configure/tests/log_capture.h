#pragma once
// Test helper: records the messages that reach the process-wide logger.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logcore/logger.h"

namespace configure_test {

struct Logged {
  logcore::Level level;
  std::string message;
};

class CaptureHook : public logcore::Hook {
 public:
  bool Fires(logcore::Level) const override { return true; }
  errors::Error Fire(const logcore::Entry& entry) override {
    std::lock_guard lock(mu_);
    entries_.push_back({entry.level, entry.message});
    return errors::Error();
  }
  std::vector<Logged> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(entries_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Logged> entries_;
};

class Discard : public logcore::Output {
 public:
  errors::Error Write(std::string_view) override { return errors::Error(); }
};

// Installs the capture once per process: every level, nothing written out.
inline CaptureHook& Capture() {
  static std::shared_ptr<CaptureHook> hook = [] {
    auto h = std::make_shared<CaptureHook>();
    logcore::StandardLogger().AddHook(h);
    logcore::StandardLogger().SetOutput(std::make_shared<Discard>());
    logcore::StandardLogger().SetLevel(logcore::Level::Trace);
    return h;
  }();
  return *hook;
}

// The messages of one level, in order.
inline std::vector<std::string> Messages(const std::vector<Logged>& logged, logcore::Level level) {
  std::vector<std::string> out;
  for (const auto& l : logged)
    if (l.level == level) out.push_back(l.message);
  return out;
}

}  // namespace configure_test
