/*
 * Tests RotatingFile: how backup names are built and read back, opening the file at the first
 * write, rotating before a write that would pass the size limit, refusing writes that can never
 * fit, and the background tidy-up of backups by count, by age and by compression. Each test uses a
 * fresh folder and a fixed umask; most pass a clock so that backup names can be predicted. Writes
 * and rotations happen in the calling thread, while removal and compression of backups run in the
 * background, so tests call WaitForBackups before they list the folder. A name counts as a backup
 * only if it has this file's stem and extension and a real calendar time.
 */
#include "logging/rotatingfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "testsupport.h"

namespace logging {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::system_clock;

// MaxSize counts megabytes: MaxSize 1 allows 1048576 bytes, as the error texts below show.
constexpr std::size_t kMegabyte = 1024 * 1024;

// 2024-03-05 11:07:09.123 UTC.
const system_clock::time_point kRotationTime =
    system_clock::from_time_t(1709636829) + milliseconds(123);

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    dir_ = fs::temp_directory_path() /
           ("rotating-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Lists only top-level entries by file name; the set makes the comparisons independent of
  // directory order.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }

  // Reads in binary mode so compressed backups come back byte for byte.
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static void write(const std::string& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
  }

  // A clock that moves one second forward on every reading.
  static RotatingFile::Clock steppingClock(system_clock::time_point start) {
    // The counter sits in a shared atomic so every copy of the lambda advances the same count;
    // fetch_add returns the old value, so the first reading is start, the next start plus one
    // second, and so on.
    auto t = std::make_shared<std::atomic<std::int64_t>>(0);
    return [start, t] { return start + std::chrono::seconds(t->fetch_add(1)); };
  }

  fs::path dir_;
};

TEST_F(RotatingFileTest, BackupNames) {
  struct Case {
    const char* name;
    std::string file;
    std::string want;
  };
  // The time goes between the stem and the last extension only, in the form
  // YYYY-MM-DDTHH-MM-SS.mmm; dots in the folder are ignored, and a bare name gets a "./" folder.
  const Case cases[] = {
      {"with extension", "/var/log/log.log", "/var/log/log-2024-03-05T11-07-09.123.log"},
      {"without extension", "/var/log/norl", "/var/log/norl-2024-03-05T11-07-09.123"},
      {"dots in the folder", "/var/lo.g/norl", "/var/lo.g/norl-2024-03-05T11-07-09.123"},
      {"two extensions", "/a/x.tar.gz", "/a/x.tar-2024-03-05T11-07-09.123.gz"},
      {"bare name", "app.log", "./app-2024-03-05T11-07-09.123.log"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RotatingFile::BackupName(c.file, kRotationTime), c.want) << c.name;
    const std::string base = fs::path(c.want).filename().string();
    // BackupTimeOf takes the log path and a bare file name and returns the time to the
    // millisecond, so each built name reads back as the rotation time.
    EXPECT_EQ(RotatingFile::BackupTimeOf(c.file, base),
              std::chrono::time_point_cast<milliseconds>(kRotationTime))
        << c.name << ": the name reads back as its time";
  }
}

TEST_F(RotatingFileTest, WhichNamesAreBackups) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    std::string candidate;
    std::optional<BackupTime> want;  // nullopt: not a backup of log.log
  };
  // Builds the expected time from calendar fields, down to milliseconds.
  auto at = [](int y, unsigned m, unsigned d, int h, int min, int s, int ms) {
    return BackupTime(sys_days(year(y) / month(m) / day(d))) + hours(h) + minutes(min) + seconds(s) +
           milliseconds(ms);
  };
  // A backup needs this file's stem, its extension with an optional .gz after it, exactly three
  // millisecond digits, and a real date: months 1 to 12, days within the month, 29 February only
  // in leap years (2000 yes, 1900 no), hours 0 to 23, and minutes and seconds 0 to 59.
  const Case cases[] = {
      {"plain backup", "log-2024-03-05T11-07-09.123.log", at(2024, 3, 5, 11, 7, 9, 123)},
      {"compressed backup", "log-2024-03-05T11-07-09.123.log.gz", at(2024, 3, 5, 11, 7, 9, 123)},
      {"last moment of a day", "log-2023-12-31T23-59-59.999.log", at(2023, 12, 31, 23, 59, 59, 999)},
      {"29 February of a leap year", "log-2024-02-29T00-00-00.000.log", at(2024, 2, 29, 0, 0, 0, 0)},
      {"29 February of 2000", "log-2000-02-29T00-00-00.000.log", at(2000, 2, 29, 0, 0, 0, 0)},
      {"the log file itself", "log.log", std::nullopt},
      {"another file's backup", "other-2024-03-05T11-07-09.123.log", std::nullopt},
      {"other extension", "log-2024-03-05T11-07-09.123.txt", std::nullopt},
      {"no time", "log-notatime.log", std::nullopt},
      {"two-digit milliseconds", "log-2024-03-05T11-07-09.12.log", std::nullopt},
      {"month 00", "log-2024-00-05T11-07-09.123.log", std::nullopt},
      {"month 13", "log-2024-13-05T11-07-09.123.log", std::nullopt},
      {"day 00", "log-2024-03-00T11-07-09.123.log", std::nullopt},
      {"day 45", "log-2024-03-45T11-07-09.123.log", std::nullopt},
      {"31 April", "log-2024-04-31T11-07-09.123.log", std::nullopt},
      {"30 February", "log-2024-02-30T11-07-09.123.log", std::nullopt},
      {"29 February of a common year", "log-2023-02-29T11-07-09.123.log", std::nullopt},
      {"29 February of 1900", "log-1900-02-29T11-07-09.123.log", std::nullopt},
      {"hour 24", "log-2024-03-05T24-00-00.000.log", std::nullopt},
      {"hour 99", "log-2024-03-05T99-07-09.123.log", std::nullopt},
      {"minute 60", "log-2024-03-05T11-60-09.123.log", std::nullopt},
      {"second 60", "log-2024-03-05T11-07-60.123.log", std::nullopt},
      {"every field out of range", "log-2026-13-45T99-99-99.999.log", std::nullopt},
      {"compressed, out of range", "log-2024-02-30T11-07-09.123.log.gz", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RotatingFile::BackupTimeOf(path("log.log"), c.candidate), c.want) << c.name;
}

TEST_F(RotatingFileTest, OpensAtFirstWriteAndAppends) {
  const std::string file = path("sub/dir/norl.log");
  RotatingFile w({.Filename = file, .MaxSize = 1});
  // Neither the file nor its folders exist until the first write.
  EXPECT_FALSE(fs::exists(dir_ / "sub")) << "nothing is created before the first write";

  ASSERT_FALSE(w.Write("one\n"));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Under umask 022 the new file is 0644 and each new folder is 0744.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(path("sub/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0744u);
  ASSERT_EQ(::stat(path("sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0744u);

  // A second writer on the same file appends.
  RotatingFile again({.Filename = file, .MaxSize = 1});
  ASSERT_FALSE(again.Write("two\n"));
  EXPECT_EQ(read(file), "one\ntwo\n");
}

TEST_F(RotatingFileTest, RotatesBeforeAWriteThatWouldPassTheLimit) {
  const std::string file = path("log.log");
  write(file, "");
  ::chmod(file.c_str(), 0600);
  // The file starts empty with mode 0600, and the fixed clock makes the backup name predictable.
  RotatingFile w({.Filename = file, .MaxSize = 1}, [] { return kRotationTime; });

  // 1048566 bytes plus 10 reach exactly 1048576, which is allowed; one more byte would make
  // 1048577, so the writer rotates first and then writes "c" into a fresh file.
  const std::string first(kMegabyte - 10, 'a');
  ASSERT_FALSE(w.Write(first));
  ASSERT_FALSE(w.Write(std::string(10, 'b'))) << "exactly at the limit: no rotation";
  EXPECT_EQ(names(), std::set<std::string>{"log.log"});

  ASSERT_FALSE(w.Write("c"));
  EXPECT_EQ(names(), (std::set<std::string>{"log.log", "log-2024-03-05T11-07-09.123.log"}));
  EXPECT_EQ(read(path("log-2024-03-05T11-07-09.123.log")), first + std::string(10, 'b'));
  EXPECT_EQ(read(file), "c");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the new file keeps the old one's mode";
}

TEST_F(RotatingFileTest, ExistingFileNearTheLimitIsRotatedAtFirstWrite) {
  // MaxSize 0 means 100 megabytes; a sparse file stands in for a full one.
  const std::string file = path("big.log");
  {
    std::ofstream(file) << "";
  }
  // The sparse file of 100 MiB minus 10 bytes shows that the writer takes the size of an existing
  // file into account: 10 bytes fill it exactly to the limit, and the next byte forces a rotation.
  fs::resize_file(file, 100 * kMegabyte - 10);
  RotatingFile w({.Filename = file, .MaxSize = 0}, [] { return kRotationTime; });
  ASSERT_FALSE(w.Write(std::string(10, 'x')));
  EXPECT_EQ(names(), std::set<std::string>{"big.log"});
  EXPECT_EQ(fs::file_size(file), 100 * kMegabyte);

  ASSERT_FALSE(w.Write("y"));
  EXPECT_EQ(names(), (std::set<std::string>{"big.log", "big-2024-03-05T11-07-09.123.log"}));
  EXPECT_EQ(read(file), "y");
}

TEST_F(RotatingFileTest, RefusedWrites) {
  struct Case {
    const char* name;
    std::int32_t maxSize;
    std::size_t length;
    std::string wantError;
  };
  // A length above MaxSize megabytes is refused; with MaxSize -1 the limit works out to -1048576,
  // so every write is refused, and the limit is printed signed.
  const Case cases[] = {
      {"longer than the limit", 1, kMegabyte + 1, "write length 1048577 exceeds maximum file size 1048576"},
      {"negative size refuses everything", -1, 1, "write length 1 exceeds maximum file size -1048576"},
  };
  for (const auto& c : cases) {
    const std::string file = path(std::string(c.name) + ".log");
    RotatingFile w({.Filename = file, .MaxSize = c.maxSize});
    auto err = w.Write(std::string(c.length, 'x'));
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), c.wantError) << c.name;
    // A refused write creates no file, so the length check comes before the file is opened.
    EXPECT_FALSE(fs::exists(file)) << c.name;
  }
}

TEST_F(RotatingFileTest, UnwritableFolder) {
  write(path("plain"), "a file, not a folder");
  fs::create_directory(path("folder"));
  struct Case {
    const char* name;
    std::string file;
    std::string wantInError;
  };
  // The cases are a regular file where a folder should be, a folder that cannot be created, and a
  // folder where the file should be; the check looks for a fragment of each error text.
  const Case cases[] = {
      {"a file in the folder's place", path("plain/norl.log"), "Not a directory"},
      {"a folder that cannot be made", "/proc/norl-logging-test/norl.log", "can't make directories for new logfile"},
      {"a folder in the file's place", path("folder"), "is a directory"},
  };
  for (const auto& c : cases) {
    RotatingFile w({.Filename = c.file});
    auto err = w.Write("x\n");
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Text().find(c.wantInError), std::string::npos) << c.name << ": " << err.Text();
    EXPECT_TRUE(w.Write("y\n")) << c.name << ": every later write fails as well";
  }
}

// Several entries at once (as a buffered writer hands them over) end up on
// disk as the same entries written one by one would: the rotation falls
// between two entries, and an entry longer than the limit is refused alone.
TEST_F(RotatingFileTest, SeveralEntriesAtOnce) {
  const std::string file = path("log.log");
  RotatingFile w({.Filename = file, .MaxSize = 1}, [] { return kRotationTime; });
  // a and b make 900 KiB, which fits; adding c would make 1100 KiB, so the rotation falls before
  // c; d alone passes 1048576 and is refused; e (2 bytes) still fits after c.
  const std::string a(600 * 1024, 'a'), b(300 * 1024, 'b'), c(200 * 1024, 'c'), d(kMegabyte + 1, 'd'), e = "e\n";
  const std::string bytes = a + b + c + d + e;
  const std::vector<std::size_t> sizes = {a.size(), b.size(), c.size(), d.size(), e.size()};
  // The sizes split bytes into entries in order, and one error comes back for each refused entry.
  const auto failures = w.WriteEntries(bytes, sizes);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].Text(), "write length 1048577 exceeds maximum file size 1048576");
  EXPECT_EQ(names(), (std::set<std::string>{"log.log", "log-2024-03-05T11-07-09.123.log"}));
  // Comparing with == inside EXPECT_TRUE keeps a failure message from printing the large strings.
  EXPECT_TRUE(read(path("log-2024-03-05T11-07-09.123.log")) == a + b) << "the backup holds the first two entries";
  EXPECT_TRUE(read(file) == c + e) << "the file holds the entries after the rotation";
}

TEST_F(RotatingFileTest, KeepsTheNewestBackups) {
  const std::string file = path("log.log");
  // Each rotation reads the clock once, so the five rotations give backups stamped :09 to :13, and
  // MaxBackups 2 keeps only :12 and :13, the latter holding "4".
  RotatingFile w({.Filename = file, .MaxSize = 1, .MaxBackups = 2}, steppingClock(kRotationTime));
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(w.Write(std::to_string(i)));
    ASSERT_FALSE(w.Rotate());
  }
  // Removing old backups runs in the background; waiting makes the folder listing final.
  w.WaitForBackups();
  EXPECT_EQ(names(), (std::set<std::string>{"log.log", "log-2024-03-05T11-07-12.123.log",
                                            "log-2024-03-05T11-07-13.123.log"}));
  EXPECT_EQ(read(path("log-2024-03-05T11-07-13.123.log")), "4");
}

TEST_F(RotatingFileTest, RemovesBackupsOlderThanMaxAge) {
  const std::string file = path("log.log");
  write(file, "current\n");
  // Measured from the rotation time with MaxAge 5 days, the 15- and 6-day-old backups go (a .gz
  // backup counts too), the 1-day-old one stays, and names that are not backups of log.log are
  // left alone.
  write(path("log-2024-02-20T11-07-09.123.log"), "15 days old");
  write(path("log-2024-02-28T11-07-09.123.log.gz"), "6 days old");
  write(path("log-2024-03-04T11-07-09.123.log"), "1 day old");
  write(path("other-2024-01-01T00-00-00.000.log"), "not ours");
  write(path("log-notatime.log"), "not a backup");

  RotatingFile w({.Filename = file, .MaxSize = 1, .MaxAge = 5}, [] { return kRotationTime; });
  ASSERT_FALSE(w.Write("more\n"));  // opening the file starts the tidy-up
  w.WaitForBackups();
  EXPECT_EQ(names(), (std::set<std::string>{"log.log", "log-2024-03-04T11-07-09.123.log",
                                            "other-2024-01-01T00-00-00.000.log", "log-notatime.log"}));
  // Opening an existing file appends to it rather than truncating it.
  EXPECT_EQ(read(file), "current\nmore\n");
}

TEST_F(RotatingFileTest, LargestMaxAgeKeepsEveryBackup) {
  const std::string file = path("log.log");
  write(path("log-1971-01-01T00-00-00.000.log"), "old");
  write(path("log-9999-12-31T23-59-59.999.log"), "far ahead");
  // The largest day count must not wrap the cutoff, so nothing is removed, not even a backup dated
  // far ahead of the clock.
  RotatingFile w({.Filename = file, .MaxSize = 1, .MaxAge = std::numeric_limits<std::int32_t>::max()},
                 [] { return kRotationTime; });
  ASSERT_FALSE(w.Write("x"));
  w.WaitForBackups();
  EXPECT_EQ(names(), (std::set<std::string>{"log.log", "log-1971-01-01T00-00-00.000.log",
                                            "log-9999-12-31T23-59-59.999.log"}));
}

TEST_F(RotatingFileTest, CompressesBackups) {
  const std::string file = path("log.log");
  RotatingFile w({.Filename = file, .MaxSize = 1, .Compress = true}, [] { return kRotationTime; });
  ASSERT_FALSE(w.Write("first line\nsecond line\n"));
  ASSERT_FALSE(w.Rotate());
  ASSERT_FALSE(w.Write("after\n"));
  w.WaitForBackups();
  // After compression only the .gz backup is left; the uncompressed copy is removed.
  EXPECT_EQ(names(), (std::set<std::string>{"log.log", "log-2024-03-05T11-07-09.123.log.gz"}));
  EXPECT_EQ(testsupport::Gunzip(read(path("log-2024-03-05T11-07-09.123.log.gz"))),
            "first line\nsecond line\n");
  EXPECT_EQ(read(file), "after\n");
}

TEST_F(RotatingFileTest, CountLimitTreatsACompressedBackupAsOne) {
  const std::string file = path("log.log");
  write(path("log-2024-03-01T00-00-00.000.log.gz"), "oldest");
  write(path("log-2024-03-02T00-00-00.000.log"), "middle");
  write(path("log-2024-03-02T00-00-00.000.log.gz"), "middle, compressed earlier");
  write(path("log-2024-03-03T00-00-00.000.log"), "newest");
  // A .log and a .log.gz with the same time count as one backup, so with MaxBackups 2 the pair
  // from 03-02 and the 03-03 backup stay and only the 03-01 backup goes.
  RotatingFile w({.Filename = file, .MaxSize = 1, .MaxBackups = 2}, [] { return kRotationTime; });
  ASSERT_FALSE(w.Write("x"));
  w.WaitForBackups();
  EXPECT_EQ(names(), (std::set<std::string>{"log.log", "log-2024-03-02T00-00-00.000.log",
                                            "log-2024-03-02T00-00-00.000.log.gz",
                                            "log-2024-03-03T00-00-00.000.log"}));
}

// A stray file that has the pattern of a backup name but an impossible date is
// not a backup: it neither takes a real backup's place under the count limit
// nor is it removed for age or compressed.
TEST_F(RotatingFileTest, ImpossibleDatesAreNotBackups) {
  const std::string newer = "svc-2026-12-15T05-49-05.500.log";
  const std::string older = "svc-2026-12-14T05-49-05.500.log";
  // 2027-01-10 00:00:00 UTC: both real backups are older than 20 days.
  const system_clock::time_point now = system_clock::from_time_t(1799539200);
  struct Case {
    const char* name;
    std::string stray;  // a name with the pattern of a backup and an impossible date
    RotatingFileSettings settings;
    std::set<std::string> want;
  };
  // With count limit 1 the older backup goes; with the age limit both real backups go; with
  // compression both get .gz; in every case the stray name stays.
  const Case cases[] = {
      {"count limit", "svc-2026-13-45T99-99-99.999.log", {.Filename = "", .MaxSize = 1, .MaxBackups = 1},
       {"svc.log", newer, "svc-2026-13-45T99-99-99.999.log"}},
      {"age limit", "svc-2026-11-31T24-00-00.000.log", {.Filename = "", .MaxSize = 1, .MaxAge = 20},
       {"svc.log", "svc-2026-11-31T24-00-00.000.log"}},
      {"compression", "svc-2026-02-30T05-49-05.500.log", {.Filename = "", .MaxSize = 1, .Compress = true},
       {"svc.log", newer + ".gz", older + ".gz", "svc-2026-02-30T05-49-05.500.log"}},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty folder, since the previous case removed or compressed files.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write(path("svc.log"), "current\n");
    write(path(newer), "newer\n");
    write(path(older), "older\n");
    write(path(c.stray), "not a backup\n");
    RotatingFileSettings settings = c.settings;
    // The file name is set here because it depends on dir_, which the case table cannot refer to.
    settings.Filename = path("svc.log");
    RotatingFile w(settings, [now] { return now; });
    ASSERT_FALSE(w.Write("more\n")) << c.name;  // opening the file starts the tidy-up
    w.WaitForBackups();
    EXPECT_EQ(names(), c.want) << c.name;
    EXPECT_EQ(read(path(c.stray)), "not a backup\n") << c.name;
  }
}

}  // namespace
}  // namespace logging
