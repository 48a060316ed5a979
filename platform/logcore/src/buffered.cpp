#include "logcore/buffered.h"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <source_location>
#include <utility>

namespace logcore {

namespace {

// Every live BufferedOutput, so that the end of the process writes them out.
struct Registry {
  std::mutex mutex;
  std::set<BufferedOutput*> live;  // GUARDED_BY(mutex)
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: used by the exit handler
  return *r;
}

void flushAllAtExit() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (BufferedOutput* b : r.live) b->Flush();
}

void enroll(BufferedOutput* b) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(flushAllAtExit); });
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.live.insert(b);
}

void withdraw(BufferedOutput* b) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.live.erase(b);
}

void writeStderr(const std::string& text) { (void)FdOutput(STDERR_FILENO).Write(text); }

}  // namespace

BufferedOutput::DropReport ReportDropsWith(std::shared_ptr<Formatter> formatter) {
  return [formatter = std::move(formatter)](std::uint64_t dropped) {
    Entry entry;
    entry.time = std::chrono::system_clock::now();
    entry.level = Level::Warning;
    entry.message = "Log lines dropped, the log writer fell behind";
    entry.fields.emplace("dropped", Value(dropped));
    const std::source_location here = std::source_location::current();
    entry.caller = Caller{"logcore::BufferedOutput::Write", here.file_name(), static_cast<int>(here.line())};
    return formatter->Format(entry);
  };
}

BufferedOutput::BufferedOutput(std::shared_ptr<Output> target, std::size_t maxBytes, DropReport report)
    : target_(std::move(target)),
      maxBytes_(std::max(maxBytes, kMinMaxBytes)),
      report_(report ? std::move(report) : ReportDropsWith(std::make_shared<TextFormatter>())),
      pid_(::getpid()) {
  thread_ = std::thread([this] { run(); });
  enroll(this);
}

BufferedOutput::~BufferedOutput() {
  withdraw(this);
  if (::getpid() != pid_) {
    thread_.detach();  // a forked child's copy: the thread runs in the parent only
    return;
  }
  Flush();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool BufferedOutput::appendLocked(std::string_view bytes) {
  pending_.append(bytes);
  sizes_.push_back(bytes.size());
  queuedBytes_ += bytes.size();
  ++accepted_;
  // Only a sleeping writer needs the wake-up call, and only one.
  const bool wake = writerAsleep_;
  writerAsleep_ = false;
  return wake;
}

bool BufferedOutput::queueDropReportLocked() {
  if (unreported_ == 0) return false;
  const std::string line = report_(unreported_);
  if (queuedBytes_ + line.size() > maxBytes_) return false;  // still no room: report later
  unreported_ = 0;
  return appendLocked(line);
}

errors::Error BufferedOutput::Write(std::string_view bytes) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (queuedBytes_ + bytes.size() <= maxBytes_) {
      // Room again: the count of earlier drops goes first, where the gap is.
      wake = queueDropReportLocked();
    }
    if (queuedBytes_ + bytes.size() > maxBytes_) {
      ++unreported_;
      ++dropped_;
    } else {
      wake = appendLocked(bytes) || wake;
    }
  }
  if (wake) wake_.notify_one();
  return {};
}

void BufferedOutput::Flush() {
  // A forked child has no writer thread; its parent writes these entries.
  if (::getpid() != pid_) return;
  std::unique_lock lock(mutex_);
  if (std::this_thread::get_id() == thread_.get_id()) return;  // would wait for itself
  if (queueDropReportLocked()) wake_.notify_one();
  const std::uint64_t upTo = accepted_;
  written_.wait(lock, [&] { return done_ >= upTo; });
}

std::uint64_t BufferedOutput::Dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void BufferedOutput::run() {
  std::string batch;
  std::vector<std::size_t> sizes;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (pending_.empty() && !stopping_) {
      // Let a busy logging thread add more before going to sleep: each
      // wake-up costs the logging thread a system call.
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
    }
    while (pending_.empty() && !stopping_) {
      writerAsleep_ = true;
      wake_.wait(lock);
    }
    writerAsleep_ = false;
    if (pending_.empty()) return;  // stopping, and everything is written
    batch.swap(pending_);
    sizes.swap(sizes_);
    const std::uint64_t upTo = accepted_;
    lock.unlock();

    for (const auto& err : target_->WriteEntries(batch, sizes))
      writeStderr("Failed to write to log, " + err.Text() + "\n");

    lock.lock();
    queuedBytes_ -= batch.size();
    done_ = upTo;
    batch.clear();
    sizes.clear();
    // Room has come back: the count of what was dropped goes out next.
    queueDropReportLocked();
    written_.notify_all();
  }
}

}  // namespace logcore
