/*
 * Writes log bytes to one file and keeps it under a size limit. When the next write would pass the
 * limit, the file is renamed to a timestamped backup beside it and a new file is started. Write,
 * WriteEntries and Rotate take mutex_ and work through writeLocked and rotateLocked. The file is
 * opened lazily on the first write, appending to an existing file when it has room. Every open or
 * rotation calls requestBackupsWork, which starts a single background thread once and sets a
 * pending flag under backupsMutex_. That thread runs tidyBackups outside the lock to delete
 * backups by count and age and gzip the rest, and the destructor stops and joins it before closing
 * the file.
 */
#include "logging/rotatingfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <vector>

namespace logging {

namespace {

constexpr std::int64_t kMegabyte = 1024 * 1024;
constexpr std::int64_t kDefaultMaxSize = 100;  // megabytes
// Used as a pattern: each digit position must hold a digit and every other character must match
// exactly. Its 23 characters are also the only accepted length.
constexpr std::string_view kBackupTimeExample = "2006-01-02T15-04-05.000";
constexpr std::string_view kCompressSuffix = ".gz";

std::string errnoText(int err) { return std::strerror(err); }

// An unset or empty TMPDIR falls back to /tmp. The name is the program's short invocation name
// plus ".log".
std::string defaultFilename() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp && *tmp) ? tmp : "/tmp";
  return dir + "/" + program_invocation_short_name + ".log";
}

struct PathParts {
  std::string dir;     // "" or ending without "/"
  std::string prefix;  // base name without extension
  std::string ext;     // ".log", or empty
};

// Splits at the last '/' and then at the last '.' of the base name. For example,
// "/var/log/app.log" gives "/var/log", "app", ".log"; "app" gives ".", "app", ""; "/app.log" gives
// "/", "app", ".log"; and "x.tar.gz" gives ext ".gz".
PathParts splitPath(const std::string& filename) {
  PathParts p;
  std::string base = filename;
  if (auto slash = filename.rfind('/'); slash != std::string::npos) {
    p.dir = filename.substr(0, slash);
    if (p.dir.empty()) p.dir = "/";
    base = filename.substr(slash + 1);
  } else {
    p.dir = ".";
  }
  if (auto dot = base.rfind('.'); dot != std::string::npos) {
    p.ext = base.substr(dot);
    p.prefix = base.substr(0, dot);
  } else {
    p.prefix = base;
  }
  return p;
}

// Special-cases the root directory so that names under it do not start with "//".
std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir == "/") return "/" + name;
  return dir + "/" + name;
}

// Creates every missing directory of `dir` with mode 0744.
errors::Error makeDirs(const std::string& dir) {
  // Calls mkdir on each prefix that ends at a '/', and then on the whole path. For "/a/b" these
  // are "", "/a" and "/a/b"; the empty one, from the leading slash, is skipped. An existing
  // component gives EEXIST, which is accepted. The final stat is what catches a last component
  // that exists but is not a directory.
  if (dir.empty()) return {};
  std::string sofar;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    sofar = dir.substr(0, next);
    pos = next + 1;
    if (sofar.empty()) continue;
    if (::mkdir(sofar.c_str(), 0744) != 0 && errno != EEXIST) {
      return errors::Error::New("can't make directories for new logfile: mkdir " + sofar + ": " +
                                errnoText(errno));
    }
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return errors::Error::New("can't make directories for new logfile: " + dir + " is not a directory");
  }
  return {};
}

// Parses the time of a backup name's middle part; false when it is no time.
// Every field must be in range: a name such as 2026-13-45T99-99-99.999 is
// not a backup, however closely it follows the pattern, and is left alone.
bool parseBackupTime(std::string_view text, BackupTime& out) {
  // The length and pattern are checked first, so num below only ever sees digits.
  if (text.size() != kBackupTimeExample.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char want = kBackupTimeExample[i];
    const bool digit = want >= '0' && want <= '9';
    if (digit ? !(text[i] >= '0' && text[i] <= '9') : text[i] != want) return false;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  using namespace std::chrono;
  // year_month_day::ok rejects month 13 as well as days that do not exist in that month, such as
  // the 30th of February.
  const year_month_day date{year(num(0, 4)), month(static_cast<unsigned>(num(5, 2))),
                            day(static_cast<unsigned>(num(8, 2)))};
  const int hour = num(11, 2);
  const int minute = num(14, 2);
  const int second = num(17, 2);
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return false;
  out = BackupTime(sys_days(date)) + hours(hour) + minutes(minute) + seconds(second) +
        milliseconds(num(20, 3));
  return true;
}

// Writes all bytes; `written` (when given) tells how many reached the file.
errors::Error writeAll(int fd, std::string_view bytes, std::size_t* written = nullptr) {
  // posixfd::WriteAll reports both the byte count written and any errno value. The count is passed
  // on even when there is an error.
  const auto result = posixfd::WriteAll(fd, bytes);
  if (written) *written = result.written;
  if (result.error) return errors::Error::New("write error: " + errnoText(result.error), errors::Code::IO);
  return {};
}

// Replaces `src` by its gzip-compressed form `dst`, with the same mode.
errors::Error compressFile(const std::string& src, const std::string& dst) {
  // Opens the source first, so its mode can be copied to the new file. On any failure after the
  // .gz exists, the partial .gz is removed and the source is kept.
  posixfd::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return errors::Error::New("failed to open log file: " + errnoText(errno));
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return errors::Error::New("failed to stat log file: " + errnoText(errno));
  posixfd::UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  if (!out) return errors::Error::New("failed to open compressed log file: " + errnoText(errno));
  // From here on zlib owns the output descriptor; gzclose closes it.
  gzFile gz = ::gzdopen(out.get(), "wb");
  if (!gz) {
    out.reset();
    ::unlink(dst.c_str());
    return errors::Error::New("failed to start compressing " + src);
  }
  (void)out.release();
  std::string failure;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const ssize_t n = posixfd::Read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      failure = "failed to read log file: " + errnoText(errno);
      break;
    }
    if (n == 0) break;
    // gzwrite returns the number of uncompressed bytes it accepted. Any shortfall ends the copy.
    if (::gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) {
      failure = "failed to write compressed log file " + dst;
      break;
    }
  }
  in.reset();
  // A close failure is recorded only when nothing failed earlier, so the first cause is the one
  // reported.
  if (::gzclose(gz) != Z_OK && failure.empty()) failure = "failed to close compressed log file " + dst;
  if (!failure.empty()) {
    ::unlink(dst.c_str());
    return errors::Error::New(failure);
  }
  // The source is deleted only after the compressed file has been closed without error.
  if (::unlink(src.c_str()) != 0) return errors::Error::New("failed to delete old log file: " + errnoText(errno));
  return {};
}

// Failures on the backups thread are written straight to standard error with write(), not through
// a logger. The result of write is ignored.
void reportBackupsFailure(const errors::Error& err) {
  std::string line = "Failed to tidy log backups, " + err.Text() + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

// An empty Filename selects the default file in the temporary directory. settings_ is initialised
// first, so filename_ can read it.
RotatingFile::RotatingFile(RotatingFileSettings settings, Clock now)
    : settings_(std::move(settings)),
      filename_(settings_.Filename.empty() ? defaultFilename() : settings_.Filename),
      now_(std::move(now)) {}

// stopping_ is set under backupsMutex_ and then all waiters are woken, so backupsLoop and
// WaitForBackups both return. The thread is joined before the file is closed under mutex_.
RotatingFile::~RotatingFile() {
  {
    std::lock_guard lock(backupsMutex_);
    stopping_ = true;
  }
  backupsCv_.notify_all();
  if (backupsThread_.joinable()) backupsThread_.join();
  std::lock_guard lock(mutex_);
  closeFile();
}

// Formats the time in UTC with milliseconds and inserts it between prefix and extension, giving
// "dir/prefix-YYYY-MM-DDTHH-MM-SS.mmm.ext". For times before the epoch the remainder is made
// non-negative: -1500 ms gives secs -1 and millis -500, which become secs -2 and millis 500.
std::string RotatingFile::BackupName(const std::string& filename,
                                     std::chrono::system_clock::time_point t) {
  const PathParts p = splitPath(filename);
  const auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(t);
  auto since = ms.time_since_epoch().count();
  auto secs = since / 1000;
  auto millis = since % 1000;
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  const time_t tt = static_cast<time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
  return joinPath(p.dir, p.prefix + "-" + stamp + p.ext);
}

// `name` is a bare directory entry name. It must start with "prefix-" and have something after it.
// The plain form is tried before the ".gz" form. For a file "app.gz", "app-<time>.gz" is therefore
// a plain backup, and "app-<time>.gz.gz" is its compressed form.
std::optional<BackupTime> RotatingFile::BackupTimeOf(const std::string& filename, std::string_view name) {
  const PathParts p = splitPath(filename);
  const std::string head = p.prefix + "-";
  if (name.size() <= head.size() || !name.starts_with(head)) return std::nullopt;
  // A plain backup first: the file's own extension may be ".gz" too.
  auto timeOf = [&p](std::string_view rest) -> std::optional<BackupTime> {
    if (!rest.ends_with(p.ext)) return std::nullopt;
    rest.remove_suffix(p.ext.size());
    BackupTime t;
    if (!parseBackupTime(rest, t)) return std::nullopt;
    return t;
  };
  std::string_view rest = name.substr(head.size());
  if (auto t = timeOf(rest)) return t;
  if (!rest.ends_with(kCompressSuffix)) return std::nullopt;
  rest.remove_suffix(kCompressSuffix.size());
  return timeOf(rest);
}

// A MaxSize of 0 means 100 MB. For example, MaxSize 5 gives 5 × 1 048 576 = 5 242 880 bytes.
std::int64_t RotatingFile::maxBytes() const {
  const std::int64_t mb = settings_.MaxSize == 0 ? kDefaultMaxSize : settings_.MaxSize;
  return mb * kMegabyte;
}

errors::Error RotatingFile::Write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  return writeLocked(bytes);
}

// `bytes` holds the entries back to back, with their lengths in `sizes`. The result has one error
// for each entry that did not wholly reach the file. For example, with size_ 90, a limit of 100
// and sizes {4,4,4}, the first two entries go in one write (total 98), and the third goes through
// writeLocked, which rotates.
std::vector<errors::Error> RotatingFile::WriteEntries(std::string_view bytes, std::span<const std::size_t> sizes) {
  std::vector<errors::Error> failures;
  std::lock_guard lock(mutex_);
  size_t i = 0;
  while (i < sizes.size()) {
    // Entries that fit in the open file go in one write; the first one that
    // does not goes alone through writeLocked, which opens, rotates or
    // refuses it.
    size_t len = 0;
    size_t j = i;
    if (fd_) {
      while (j < sizes.size() && size_ + static_cast<std::int64_t>(len + sizes[j]) <= maxBytes()) len += sizes[j++];
    }
    // Reached when no file is open yet or when even the first entry does not fit. This is also the
    // path where an entry larger than the limit is refused.
    if (j == i) {
      len = sizes[i];
      j = i + 1;
      if (auto err = writeLocked(bytes.substr(0, len))) failures.push_back(std::move(err));
    } else {
      std::size_t written = 0;
      auto err = writeAll(fd_.get(), bytes.substr(0, len), &written);
      struct stat st{};
      // The actual file size is used rather than size_ plus len, so a partial write is still
      // counted.
      if (::fstat(fd_.get(), &st) == 0) size_ = st.st_size;
      if (err) {
        // Entries wholly written before the failure are in the file.
        for (size_t k = i, end = 0; k < j; ++k) {
          end += sizes[k];
          if (end > written) failures.push_back(err);
        }
      }
    }
    bytes.remove_prefix(len);
    i = j;
  }
  return failures;
}

errors::Error RotatingFile::writeLocked(std::string_view bytes) {
  const auto len = static_cast<std::int64_t>(bytes.size());
  // A single write larger than the limit could never fit, even in a fresh file. It is refused
  // without touching the file.
  if (len > maxBytes()) {
    return errors::Error::New("write length " + std::to_string(len) + " exceeds maximum file size " +
                              std::to_string(maxBytes()));
  }
  // The file is opened lazily on the first write after construction or after a failed rotation.
  if (!fd_) {
    if (auto err = openExistingOrNew(bytes.size())) return err;
  } else if (size_ + len > maxBytes()) {
    if (auto err = rotateLocked()) return err;
  }
  auto err = writeAll(fd_.get(), bytes);
  // Count what reached the file even on failure; fstat keeps it exact.
  struct stat st{};
  if (::fstat(fd_.get(), &st) == 0) size_ = st.st_size;
  return err;
}

errors::Error RotatingFile::Rotate() {
  std::lock_guard lock(mutex_);
  return rotateLocked();
}

// openNew renames any existing file aside before creating a new one. If it fails, fd_ stays empty,
// so the next write starts over through openExistingOrNew. Backups work is requested only on
// success.
errors::Error RotatingFile::rotateLocked() {
  closeFile();
  if (auto err = openNew()) return err;
  requestBackupsWork();
  return {};
}

void RotatingFile::closeFile() {
  fd_.reset();
  size_ = 0;
}

// Three cases start a new file instead of appending: a missing file, a file whose size plus this
// write would pass the limit, and a file that cannot be opened for appending.
errors::Error RotatingFile::openExistingOrNew(std::size_t writeLen) {
  struct stat st{};
  if (::stat(filename_.c_str(), &st) != 0) {
    if (errno == ENOENT) return rotateLocked();
    return errors::Error::New("error getting log file info: " + errnoText(errno));
  }
  if (S_ISDIR(st.st_mode)) return errors::Error::New("can't open logfile: " + filename_ + " is a directory");
  if (st.st_size + static_cast<std::int64_t>(writeLen) > maxBytes()) return rotateLocked();
  posixfd::UniqueFd fd(::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd) {
    // Start afresh when the existing file cannot be opened for appending.
    return rotateLocked();
  }
  fd_ = std::move(fd);
  size_ = st.st_size;
  // Backups are tidied as soon as a file is first used, not only after a rotation.
  requestBackupsWork();
  return {};
}

errors::Error RotatingFile::openNew() {
  const PathParts p = splitPath(filename_);
  // When the file name has no directory, this is ".", where mkdir gives EEXIST and the stat
  // passes.
  if (auto err = makeDirs(p.dir)) return err;

  mode_t mode = 0644;
  struct stat st{};
  // The old file's permission bits are kept for the new file. The backup's timestamp comes from
  // the injected clock.
  if (::stat(filename_.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    const std::string backup = BackupName(filename_, now_());
    if (::rename(filename_.c_str(), backup.c_str()) != 0) {
      return errors::Error::New("can't rename log file: " + errnoText(errno));
    }
  }
  posixfd::UniqueFd fd(::open(filename_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode));
  if (!fd) return errors::Error::New("can't open new logfile: " + errnoText(errno));
  // The creation mode passed the umask; a rotated file keeps the old mode.
  if (mode != 0644) (void)::fchmod(fd.get(), mode);
  fd_ = std::move(fd);
  size_ = 0;
  return {};
}

// With no count limit, no age limit and no compression there is nothing to do, and no thread is
// ever started. After destruction has begun, no new thread is started either.
void RotatingFile::requestBackupsWork() {
  if (settings_.MaxBackups <= 0 && settings_.MaxAge <= 0 && !settings_.Compress) return;
  std::lock_guard lock(backupsMutex_);
  if (stopping_) return;
  backupsPending_ = true;
  // The thread captures `this`. This relies on the destructor joining it.
  if (!backupsThread_.joinable()) backupsThread_ = std::thread([this] { backupsLoop(); });
  backupsCv_.notify_all();
}

// Returns once no tidy is pending or running, or once stopping. If no work was ever requested, it
// returns at once.
void RotatingFile::WaitForBackups() {
  std::unique_lock lock(backupsMutex_);
  backupsCv_.wait(lock, [this] { return stopping_ || (!backupsPending_ && !backupsRunning_); });
}

void RotatingFile::backupsLoop() {
  std::unique_lock lock(backupsMutex_);
  for (;;) {
    backupsCv_.wait(lock, [this] { return stopping_ || backupsPending_; });
    if (stopping_) return;
    // The flag is cleared before tidying, so a request that arrives during a tidy causes one more
    // pass. Several requests made meanwhile collapse into that one pass.
    backupsPending_ = false;
    backupsRunning_ = true;
    lock.unlock();
    tidyBackups();
    lock.lock();
    backupsRunning_ = false;
    backupsCv_.notify_all();
  }
}

// Runs on the backups thread without mutex_. It reads only filename_ and settings_, which this
// file sets only in the constructor.
void RotatingFile::tidyBackups() {
  const PathParts p = splitPath(filename_);

  struct Backup {
    BackupTime time;
    std::string name;
  };
  std::vector<Backup> backups;
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, DirCloser> dir(::opendir(p.dir.c_str()));
  if (!dir) {
    reportBackupsFailure(errors::Error::New("can't read log file directory: " + errnoText(errno)));
    return;
  }
  while (struct dirent* de = ::readdir(dir.get())) {
    const std::string name = de->d_name;
    const auto time = BackupTimeOf(filename_, name);
    if (!time) continue;
    Backup b;
    b.time = *time;
    struct stat st{};
    const std::string path = joinPath(p.dir, name);
    // lstat is used, so symbolic links and other non-regular entries with backup-like names are
    // left alone.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    b.name = name;
    backups.push_back(std::move(b));
  }
  dir.reset();
  // Sorted newest first, so the count limit keeps the most recent backups.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time > b.time; });

  std::vector<Backup> remove;
  // The limit counts distinct plain names. With MaxBackups 2 and, newest first, B3.log.gz, B3.log,
  // B2.log, B1.log, the set size goes 1, 1, 2, 3, so only B1.log is removed.
  if (settings_.MaxBackups > 0 && backups.size() > static_cast<size_t>(settings_.MaxBackups)) {
    // A backup and its compressed form count as one.
    std::set<std::string> kept;
    std::vector<Backup> remaining;
    for (auto& b : backups) {
      std::string plain = b.name;
      if (std::string_view(plain).ends_with(kCompressSuffix)) plain.resize(plain.size() - kCompressSuffix.size());
      kept.insert(plain);
      if (kept.size() > static_cast<size_t>(settings_.MaxBackups)) {
        remove.push_back(std::move(b));
      } else {
        remaining.push_back(std::move(b));
      }
    }
    backups = std::move(remaining);
  }
  // The age limit applies only to backups the count limit kept. MaxAge is in days, so MaxAge 7
  // puts the cutoff 604 800 000 ms before now.
  if (settings_.MaxAge > 0) {
    const auto cutoff = std::chrono::time_point_cast<std::chrono::milliseconds>(now_()) -
                        std::chrono::milliseconds(std::int64_t{settings_.MaxAge} * 86'400'000);
    std::vector<Backup> remaining;
    for (auto& b : backups) {
      if (b.time < cutoff) {
        remove.push_back(std::move(b));
      } else {
        remaining.push_back(std::move(b));
      }
    }
    backups = std::move(remaining);
  }
  for (const auto& b : remove) {
    const std::string path = joinPath(p.dir, b.name);
    // An entry that is already gone is not reported.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      reportBackupsFailure(errors::Error::New("can't remove " + path + ": " + errnoText(errno)));
    }
  }
  // Only surviving backups are compressed. Names already ending in ".gz" are skipped. A failure is
  // reported and the loop goes on with the next backup.
  if (settings_.Compress) {
    for (const auto& b : backups) {
      if (std::string_view(b.name).ends_with(kCompressSuffix)) continue;
      const std::string path = joinPath(p.dir, b.name);
      if (auto err = compressFile(path, path + std::string(kCompressSuffix))) reportBackupsFailure(err);
    }
  }
}

}  // namespace logging
