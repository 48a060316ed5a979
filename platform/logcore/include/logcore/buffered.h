#pragma once
// An Output that keeps writing off the logging threads.
//
// BufferedOutput takes whole entries from the logger (one Write per entry,
// under the logger's lock) into a bounded buffer and returns at once; a
// thread of its own hands them to the target Output in batches, in the order
// they came, through the target's WriteEntries. That thread wakes as soon as
// an entry arrives: there is no fixed delay. A target's failure is reported
// by that thread as "Failed to write to log, %v\n" on standard error, one
// line per lost entry, as the logger reports a direct output's failure.
//
// Bound: at most `maxBytes` bytes of entries wait or are being written (the
// two buffers that hold them may keep up to twice that much memory). An
// entry that does not fit is dropped and counted; once the writer has made
// room again, one warning line built by the DropReport gives the count,
// placed in the stream where the gap was. An entry longer than the bound is
// always dropped.
//
// Nothing is lost on a normal end of the process: the destructor, Flush and
// a handler registered with std::atexit (run on return from main and on
// std::exit) write out everything accepted before them. Logger::Flush and
// logcore::Flush reach Flush through the logger. A forked child does not
// write its parent's entries (the parent does); it must not log through a
// BufferedOutput it inherited.
//
// Write, Flush and Dropped may be called from any thread. The object owns its
// thread and shares ownership of the target.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "logcore/logger.h"

namespace logcore {

class BufferedOutput : public Output {
 public:
  // Builds the one line that reports `dropped` lost entries. Called with the
  // buffer's lock held, from any thread: it must not log.
  using DropReport = std::function<std::string(std::uint64_t dropped)>;

  static constexpr std::size_t kDefaultMaxBytes = std::size_t{4} << 20;  // 4 MiB
  static constexpr std::size_t kMinMaxBytes = 4096;                      // room for a report line

  // `maxBytes` below kMinMaxBytes is raised to it. Without a `report`, the
  // count is reported in the standard key=value form (ReportDropsWith a
  // TextFormatter).
  explicit BufferedOutput(std::shared_ptr<Output> target, std::size_t maxBytes = kDefaultMaxBytes,
                          DropReport report = {});
  // Writes out what is buffered, then stops the thread.
  ~BufferedOutput() override;
  BufferedOutput(const BufferedOutput&) = delete;
  BufferedOutput& operator=(const BufferedOutput&) = delete;

  // Buffers one entry, or drops and counts it when it does not fit. Never
  // waits for the target; never fails.
  errors::Error Write(std::string_view bytes) override;
  // Returns once every entry accepted before the call (and the report of any
  // drops before it) has been handed to the target.
  void Flush() override;

  // Entries dropped since creation, reported or not.
  std::uint64_t Dropped() const;

 private:
  void run();
  // Both return whether the writer must be woken. REQUIRES: mutex_ held.
  bool queueDropReportLocked();
  bool appendLocked(std::string_view bytes);

  const std::shared_ptr<Output> target_;
  const std::size_t maxBytes_;
  const DropReport report_;
  const pid_t pid_;  // the process whose thread writes

  mutable std::mutex mutex_;
  std::condition_variable wake_;     // an entry arrived, or stopping
  std::condition_variable written_;  // a batch reached the target
  std::string pending_;              // GUARDED_BY(mutex_): entries back to back
  std::vector<std::size_t> sizes_;   // GUARDED_BY(mutex_): their lengths
  std::size_t queuedBytes_ = 0;      // GUARDED_BY(mutex_): pending plus the batch being written
  std::uint64_t accepted_ = 0;       // GUARDED_BY(mutex_): entries taken in so far
  std::uint64_t done_ = 0;           // GUARDED_BY(mutex_): entries handed to the target so far
  std::uint64_t unreported_ = 0;     // GUARDED_BY(mutex_): drops not yet reported
  std::uint64_t dropped_ = 0;        // GUARDED_BY(mutex_): all drops
  bool writerAsleep_ = false;        // GUARDED_BY(mutex_): waiting on wake_
  bool stopping_ = false;            // GUARDED_BY(mutex_)
  std::thread thread_;
};

// A DropReport that formats a warning entry with the message "Log lines
// dropped, the log writer fell behind" and the field "dropped" through
// `formatter`, whose Format must be safe to call from several threads.
BufferedOutput::DropReport ReportDropsWith(std::shared_ptr<Formatter> formatter);

}  // namespace logcore
