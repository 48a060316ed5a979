#pragma once
// A log file that rotates itself by size.
//
// The file is opened at the first write: an existing file is appended to, a
// missing one is created with mode 0644 (its directories with 0744). Before a
// write that would make the file longer than the limit, the file is renamed
// to a backup name, <name>-<UTC time as 2006-01-02T15-04-05.000><ext> in the
// same directory, and a new file takes its place with the old one's mode.
//
// Old backups are removed (by count and by age) and gzip-compressed on a
// thread owned by the writer, never inside Write. Write, Rotate and the
// accessors may be called from any thread; writes are serialised.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "errors/error.h"
#include "logcore/logger.h"
#include "posixfd/posixfd.h"

namespace logging {

// Backup times to the millisecond: wide enough for any year a name can hold
// and for the age limit of any MaxAge.
using BackupTime = std::chrono::sys_time<std::chrono::milliseconds>;

struct RotatingFileSettings {
  std::string Filename;         // empty: <temp dir>/<program name>.log
  std::int32_t MaxSize = 0;     // megabytes; 0 means 100; negative: every write fails
  std::int32_t MaxAge = 0;      // days a backup is kept; 0 or less: no limit
  std::int32_t MaxBackups = 0;  // backups kept; 0 or less: no limit
  bool Compress = false;        // gzip backups to <backup>.gz
};

class RotatingFile : public logcore::Output {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `now` gives the time of rotations and the age limit's reference.
  explicit RotatingFile(RotatingFileSettings settings, Clock now = std::chrono::system_clock::now);
  // Stops the backups thread (pending work is dropped) and closes the file.
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends the bytes, rotating first when they would pass the limit. A
  // write longer than the limit is refused.
  errors::Error Write(std::string_view bytes) override;
  // Several entries, each treated as by Write; those that fit in the current
  // file together go in one system call.
  std::vector<errors::Error> WriteEntries(std::string_view bytes, std::span<const std::size_t> sizes) override;
  // Moves the current file to a backup name and opens a new one.
  errors::Error Rotate();

  const std::string& Filename() const { return filename_; }
  // Waits until the backups thread has finished all work asked of it so far.
  void WaitForBackups();

  // The backup name for a rotation at `t`.
  static std::string BackupName(const std::string& filename, std::chrono::system_clock::time_point t);
  // The time in `name` (a name in the file's folder) when it is one of the
  // file's backups, compressed or not; nullopt otherwise, also when its date
  // or time of day is out of range (month 13, 30 February, hour 24, ...).
  static std::optional<BackupTime> BackupTimeOf(const std::string& filename, std::string_view name);

 private:
  std::int64_t maxBytes() const;
  errors::Error writeLocked(std::string_view bytes);       // REQUIRES: mutex_ held
  errors::Error openExistingOrNew(std::size_t writeLen);  // REQUIRES: mutex_ held
  errors::Error openNew();                                // REQUIRES: mutex_ held
  errors::Error rotateLocked();                           // REQUIRES: mutex_ held
  void closeFile();                                       // REQUIRES: mutex_ held

  void requestBackupsWork();
  void backupsLoop();
  void tidyBackups();

  const RotatingFileSettings settings_;
  const std::string filename_;
  const Clock now_;

  std::mutex mutex_;
  posixfd::UniqueFd fd_;   // GUARDED_BY(mutex_)
  std::int64_t size_ = 0;  // GUARDED_BY(mutex_)

  std::mutex backupsMutex_;
  std::condition_variable backupsCv_;
  bool backupsPending_ = false;  // GUARDED_BY(backupsMutex_)
  bool backupsRunning_ = false;  // GUARDED_BY(backupsMutex_)
  bool stopping_ = false;        // GUARDED_BY(backupsMutex_)
  std::thread backupsThread_;    // started at the first request
};

}  // namespace logging
