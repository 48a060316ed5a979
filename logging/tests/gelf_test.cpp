/*
 * Tests GelfSender against a local GelfServer that reads the UDP datagrams and reassembles them.
 * The tests cover the members of each message, severity mapping, chunking and its limits, and the
 * dropping of too-large messages and of entries fired into a full queue. They also cover reports
 * written to standard output, creation failures and Flush, and finally the document written by
 * GelfFormatter. The sender sends asynchronously, so tests fire entries and then read the server,
 * and captured standard output is read only after firing.
 */
#include "logging/gelf.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "testsupport.h"
#include "testsupport/logcapture.h"

namespace logging {
namespace {

namespace json = boost::json;
using ::testsupport::FdCapture;
using testsupport::GelfServer;

// The time is now(), so tests that check the timestamp bracket it with clock reads. Without a
// caller the entry keeps a default-constructed Caller.
logcore::Entry entry(logcore::Level level, std::string message, logcore::Fields fields = {},
                     bool withCaller = true) {
  logcore::Entry e;
  e.time = std::chrono::system_clock::now();
  e.level = level;
  e.message = std::move(message);
  e.fields = std::move(fields);
  if (withCaller) e.caller = logcore::Caller{"Dao::MacDao::FindAllMacListWithLimit", "/src/Dao/mac.cpp", 47};
  return e;
}

std::string hostName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// The fixed seed gives the same text on every run. sizeof kAlphabet includes the terminator, so
// subtracting 2 gives the last index, 61. Random letters compress poorly, so the length stays
// large after gzip.
std::string randomText(std::size_t n) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::mt19937 gen(42);
  std::uniform_int_distribution<int> pick(0, sizeof kAlphabet - 2);
  std::string s(n, ' ');
  for (auto& c : s) c = kAlphabet[pick(gen)];
  return s;
}

std::shared_ptr<GelfSender> newSender(const GelfServer& server) {
  // These extra fields come back as "_facility" and "_process_id".
  auto [sender, err] = GelfSender::New(server.Address(), {{"facility", "korvu-norl-service"}, {"process_id", 4242}});
  EXPECT_FALSE(err) << err.Text();
  return sender;
}

TEST(GelfSenderTest, Members) {
  GelfServer server;
  auto sender = newSender(server);
  // The timestamp must lie between this reading and the one after receipt, with 1 ms slack either
  // side.
  const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_FALSE(sender->Fire(entry(logcore::Level::Error, "Can't get MAC list",
                                  {{"error", errors::Error::New("connection refused")},
                                   {"count", 3},
                                   {"name", "list one"},
                                   {"vars", logcore::Map{{"limit", "10"}}}})));
  auto m = server.ReadJson();
  ASSERT_TRUE(m);
  const double after = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

  EXPECT_EQ(m->at("version"), "1.1");
  EXPECT_EQ(m->at("host"), json::value(hostName()));
  EXPECT_EQ(m->at("short_message"), "Can't get MAC list");
  // A one-line message leaves full_message empty. The plain "facility" member is empty, while the
  // configured facility arrives as "_facility".
  EXPECT_EQ(m->at("full_message"), "");
  EXPECT_EQ(m->at("level"), 3);
  EXPECT_EQ(m->at("facility"), "");
  EXPECT_EQ(m->at("file"), "/src/Dao/mac.cpp");
  EXPECT_EQ(m->at("line"), 47);
  EXPECT_EQ(m->at("_facility"), "korvu-norl-service");
  EXPECT_EQ(m->at("_process_id"), 4242);
  EXPECT_EQ(m->at("_file"), "/src/Dao/mac.cpp");
  EXPECT_EQ(m->at("_line"), 47);
  EXPECT_EQ(m->at("_function"), "Dao::MacDao::FindAllMacListWithLimit");
  EXPECT_EQ(m->at("_error"), "connection refused");
  EXPECT_EQ(m->at("_count"), 3);
  EXPECT_EQ(m->at("_name"), "list one");
  EXPECT_EQ(m->at("_vars"), (json::object{{"limit", "10"}}));
  const double ts = m->at("timestamp").to_number<double>();
  EXPECT_GE(ts, before - 0.001);
  EXPECT_LE(ts, after + 0.001);
  // 9 standard members (version, host, short_message, full_message, level, facility, file, line,
  // timestamp), the 5 underscore members from extras and caller, and 4 from the entry's fields
  // make 18. This means nothing else is sent.
  EXPECT_EQ(m->size(), 18u) << json::serialize(*m);
}

TEST(GelfSenderTest, MessagesLevelsAndCallers) {
  struct Case {
    const char* name;
    logcore::Level level;
    std::string message;
    bool withCaller;
    std::string shortMessage;
    std::string fullMessage;
    int severity;
  };
  // Severities as the sender maps them: Panic 1, Fatal 2, Error 3, Warning 4, Info 6, Debug 7.
  // Messages are trimmed, and a multi-line message gives its first line as short_message and the
  // whole trimmed text as full_message.
  const Case cases[] = {
      {"panic", logcore::Level::Panic, "p", true, "p", "", 1},
      {"fatal", logcore::Level::Fatal, "f", true, "f", "", 2},
      {"warning", logcore::Level::Warning, "w", true, "w", "", 4},
      {"info", logcore::Level::Info, "i", true, "i", "", 6},
      {"debug", logcore::Level::Debug, "d", true, "d", "", 7},
      {"blanks trimmed", logcore::Level::Info, "  padded \n", true, "padded", "", 6},
      {"several lines", logcore::Level::Error, " first\nsecond\nthird\n", true, "first",
       "first\nsecond\nthird", 3},
      {"no caller frame", logcore::Level::Info, "bare", false, "bare", "", 6},
  };
  GelfServer server;
  auto sender = newSender(server);
  // Sent one by one in logging order: fire them all, then read them all.
  for (const auto& c : cases) ASSERT_FALSE(sender->Fire(entry(c.level, c.message, {}, c.withCaller)));
  for (const auto& c : cases) {
    auto m = server.ReadJson();
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->at("short_message"), json::value(c.shortMessage)) << c.name;
    EXPECT_EQ(m->at("full_message"), json::value(c.fullMessage)) << c.name;
    EXPECT_EQ(m->at("level"), c.severity) << c.name;
    if (c.withCaller) {
      EXPECT_EQ(m->at("line"), 47) << c.name;
      EXPECT_TRUE(m->contains("_function")) << c.name;
    } else {
      EXPECT_EQ(m->at("file"), "") << c.name;
      EXPECT_EQ(m->at("line"), 0) << c.name;
      EXPECT_FALSE(m->contains("_file") || m->contains("_line") || m->contains("_function")) << c.name;
    }
  }
}

// The logger passes Trace entries to the hook, but the sender does not send them, so the first
// message received is the Debug one.
TEST(GelfSenderTest, TraceIsNeverSent) {
  GelfServer server;
  auto sender = newSender(server);
  logcore::Logger logger;
  logger.SetLevel(logcore::Level::Trace);
  logger.SetOutput(std::make_shared<::testsupport::KeptOutput>());
  logger.AddHook(sender);
  logcore::Event(logger, logcore::Level::Trace, std::source_location::current()).Msg("trace line");
  logcore::Event(logger, logcore::Level::Debug, std::source_location::current()).Msg("debug line");
  auto m = server.ReadJson();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("short_message"), "debug line");
}

TEST(GelfSenderTest, LargeMessageIsChunked) {
  GelfServer server;
  auto sender = newSender(server);
  const std::string text = randomText(20000);  // about 15 KB compressed
  ASSERT_FALSE(sender->Fire(entry(logcore::Level::Info, text)));
  std::vector<GelfServer::Chunk> chunks;
  auto m = server.ReadJson(&chunks);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("short_message"), json::value(text));
  ASSERT_GT(chunks.size(), 1u);
  // Each chunk carries sequence number i, the same count and the same message id. Each datagram is
  // at most 1420 bytes, and every chunk but the last carries a 1408-byte payload, which is 1420
  // less the 12-byte header.
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].seq, static_cast<int>(i));
    EXPECT_EQ(chunks[i].count, static_cast<int>(chunks.size()));
    EXPECT_EQ(chunks[i].id, chunks[0].id);
    EXPECT_LE(chunks[i].datagramSize, 1420u);
    if (i + 1 < chunks.size()) {
      EXPECT_EQ(chunks[i].payload.size(), 1408u);
    }
  }
}

TEST(GelfSenderTest, ChunkCounts) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t chunks;  // 0: not sent
    bool header;
  };
  // A payload of up to 1420 bytes goes as one datagram without a header. Above that it is cut into
  // 1408-byte pieces, up to 255 of them (359 040 bytes). One byte more would need 256 chunks, and
  // Chunks then returns nothing.
  const Case cases[] = {
      {"one datagram at the limit", 1420, 1, false},
      {"one byte more", 1421, 2, true},
      {"exactly two chunks", 2 * 1408, 2, true},
      {"255 chunks", 255 * 1408, 255, true},
      {"256 chunks are too many", 255 * 1408 + 1, 0, false},
  };
  const std::array<std::uint8_t, 8> id{1, 2, 3, 4, 5, 6, 7, 8};
  for (const auto& c : cases) {
    const std::string data(c.size, 'z');
    auto chunks = GelfSender::Chunks(data, id);
    ASSERT_EQ(chunks.size(), c.chunks) << c.name;
    if (c.chunks == 0) continue;
    std::string joined;
    for (size_t i = 0; i < chunks.size(); ++i) {
      if (!c.header) {
        joined += chunks[i];
        continue;
      }
      // Expected header: two fixed bytes, the 8-byte id, then the chunk's index and the chunk
      // count, 12 bytes in all.
      const std::string want = std::string("\x1e\x0f\x01\x02\x03\x04\x05\x06\x07\x08", 10) +
                               static_cast<char>(i) + static_cast<char>(c.chunks);
      EXPECT_EQ(chunks[i].substr(0, 12), want) << c.name << " chunk " << i;
      joined += chunks[i].substr(12);
    }
    EXPECT_EQ(joined, data) << c.name;
  }
}

TEST(GelfSenderTest, TooLargeMessageIsDroppedAndReported) {
  GelfServer server;
  auto sender = newSender(server);
  std::optional<std::string> line;
  {
    FdCapture out(STDOUT_FILENO);
    // 600 000 random characters stay larger than 255 chunks can carry even after gzip. The entry
    // is dropped with a "too large" line on standard output, and the next message is still sent.
    ASSERT_FALSE(sender->Fire(entry(logcore::Level::Info, randomText(600000))));
    ASSERT_FALSE(sender->Fire(entry(logcore::Level::Info, "small")));
    line = out.ReadLine();
  }
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("too large"), std::string::npos) << *line;
  auto m = server.ReadJson();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("short_message"), "small");
}

TEST(GelfSenderTest, FullQueueDropsNewEntriesWithoutWaitingAndKeepsOrder) {
  GelfServer server;
  auto sender = newSender(server);
  constexpr std::size_t kFired = GelfSender::kQueueCapacity + 50;
  std::size_t failedFires = 0;
  std::vector<std::string> filler;
  std::optional<std::string> report;
  {
    FdCapture out(STDOUT_FILENO);
    // Standard output is a pipe filled to the brim: the sender's report of
    // a message too large to send blocks it until the pipe is read, while
    // the entries fired meanwhile fill its queue. Nothing may be written to
    // standard output before the pipe is read (test failures included).
    const int pipeSize = ::fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
    std::string bytes;
    while (bytes.size() + 64 <= static_cast<std::size_t>(pipeSize)) bytes += std::string(63, 'x') + "\n";
    // Only an exact fill counts. The assertion waits until after the pipe has been drained,
    // because a failure message written earlier would block too.
    const bool filled = pipeSize > 0 && bytes.size() == static_cast<std::size_t>(pipeSize) &&
                        ::write(STDOUT_FILENO, bytes.data(), bytes.size()) == pipeSize;
    if (filled) {
      // Every Fire must return without error even while the sender is blocked and its queue is
      // full. failedFires counts any that do not.
      if (sender->Fire(entry(logcore::Level::Info, randomText(600000)))) ++failedFires;
      for (std::size_t i = 0; i < kFired; ++i)
        if (sender->Fire(entry(logcore::Level::Info, "queued-" + std::to_string(i)))) ++failedFires;
      for (std::size_t n = bytes.size() / 64; n > 0; --n) filler.push_back(out.ReadLine().value_or(""));
      report = out.ReadLine();
    }
    ASSERT_TRUE(filled) << "standard output could not be filled";
  }
  EXPECT_EQ(failedFires, 0u);
  EXPECT_EQ(std::count(filler.begin(), filler.end(), std::string(63, 'x')), static_cast<long>(filler.size()));
  ASSERT_TRUE(report);
  EXPECT_NE(report->find("too large"), std::string::npos) << *report;

  // Once unblocked the sender goes on: what the queue took arrives in
  // logging order, the rest was dropped, and an entry fired once there is
  // room again is sent.
  std::vector<std::size_t> got;
  bool afterFired = false;
  for (;;) {
    auto m = server.ReadJson();
    ASSERT_TRUE(m) << "after " << got.size() << " messages";
    const std::string text(m->at("short_message").as_string());
    if (text == "after") break;
    ASSERT_EQ(text.rfind("queued-", 0), 0u) << text;
    got.push_back(std::stoul(text.substr(7)));
    // At most one entry of the burst is left in the queue now.
    if (!afterFired && got.back() + 2 >= GelfSender::kQueueCapacity) {
      ASSERT_FALSE(sender->Fire(entry(logcore::Level::Info, "after")));
      afterFired = true;
    }
  }
  // The queue may still have held the large entry when the first ones were
  // fired: one place fewer.
  ASSERT_GE(got.size(), GelfSender::kQueueCapacity - 1);
  EXPECT_LE(got.size(), GelfSender::kQueueCapacity);
  for (std::size_t i = 0; i + 1 < GelfSender::kQueueCapacity; ++i) EXPECT_EQ(got[i], i) << "in order, none lost";
  EXPECT_LE(got.back(), GelfSender::kQueueCapacity) << "entries fired into a full queue are dropped";
}

TEST(GelfSenderTest, SendFailureIsWrittenToStandardOutput) {
  int port = 0;
  {
    GelfServer closed;  // a port that nobody listens on once this is gone
    // The server's port is taken from the text after the last colon of its address, then the
    // server is destroyed so nothing listens there.
    port = std::stoi(closed.Address().substr(closed.Address().rfind(':') + 1));
  }
  auto [sender, err] = GelfSender::New("127.0.0.1:" + std::to_string(port), {});
  ASSERT_FALSE(err);
  std::optional<std::string> line;
  {
    FdCapture out(STDOUT_FILENO);
    // The refusal of the first datagram is reported on a later send.
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(sender->Fire(entry(logcore::Level::Info, "lost")));
    line = out.ReadLine();
  }
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("Connection refused"), std::string::npos) << *line;
}

TEST(GelfSenderTest, CreationFailures) {
  struct Case {
    const char* name;
    std::string address;
  };
  const Case cases[] = {
      {"no port", "localhost"},
      {"unknown host", "no-such-host.invalid:12201"},
      {"bad port", "127.0.0.1:notaport"},
  };
  for (const auto& c : cases) {
    // A sender is returned even with an error. Firing it writes "Can't connect to Graylog" to
    // standard output and still returns no error.
    auto [sender, err] = GelfSender::New(c.address, {});
    EXPECT_TRUE(err) << c.name;
    ASSERT_TRUE(sender) << c.name;
    std::optional<std::string> line;
    {
      FdCapture out(STDOUT_FILENO);
      ASSERT_FALSE(sender->Fire(entry(logcore::Level::Error, "x")));
      line = out.ReadLine();
    }
    EXPECT_EQ(line, "Can't connect to Graylog") << c.name;
  }
}

TEST(GelfSenderTest, FlushSendsWhatIsQueued) {
  // Lines logged just before the logger's flush all arrive, although the
  // sender (the logger's last owner) is destroyed right after the flush and
  // drops whatever it still holds.
  constexpr int kLines = 50;
  GelfServer server;
  {
    logcore::Logger logger;
    struct Discard : logcore::Output {
      errors::Error Write(std::string_view) override { return {}; }
    };
    logger.SetOutput(std::make_shared<Discard>());
    logger.AddHook(newSender(server));
    // Entries go through logger.Write, so the hook sees them. Flush must send all 50 before the
    // scope ends and the logger destroys the sender.
    for (int i = 0; i < kLines; ++i) logger.Write(entry(logcore::Level::Info, "line " + std::to_string(i)));
    logger.Flush();
  }
  for (int i = 0; i < kLines; ++i) {
    // Each read waits up to 10 seconds, which allows for the sender's asynchronous sending.
    auto text = server.ReadMessage(nullptr, std::chrono::seconds(10));
    ASSERT_TRUE(text) << "line " << i << " missing";
    EXPECT_EQ(json::parse(*text).as_object().at("short_message"), json::value("line " + std::to_string(i)));
  }
}

TEST(GelfSenderTest, FlushWithNothingQueuedReturnsAtOnce) {
  GelfServer server;
  auto sender = newSender(server);
  // Nothing queued: at once.
  EXPECT_TRUE(sender->Flush(std::chrono::milliseconds(0)));
  // A sender that cannot send has nothing to wait for.
  auto [broken, err] = GelfSender::New("localhost", {});
  ASSERT_TRUE(err);
  EXPECT_TRUE(broken->Flush(std::chrono::milliseconds(0)));
}

TEST(GelfFormatterTest, Document) {
  struct Case {
    const char* name;
    logcore::Level level;
    int severity;
    std::string levelName;
  };
  // GelfFormatter's severity mapping differs from the sender's for Panic (0 here, 1 there), and
  // Trace maps to 6 with the name "INFORMATIONAL".
  const Case cases[] = {
      {"panic", logcore::Level::Panic, 0, "EMERGENCY"},  {"fatal", logcore::Level::Fatal, 2, "CRITICAL"},
      {"error", logcore::Level::Error, 3, "ERROR"},      {"warning", logcore::Level::Warning, 4, "WARNING"},
      {"info", logcore::Level::Info, 6, "INFORMATIONAL"}, {"debug", logcore::Level::Debug, 7, "DEBUGGING"},
      {"trace", logcore::Level::Trace, 6, "INFORMATIONAL"},
  };
  GelfFormatter f("graylog:12201");
  for (const auto& c : cases) {
    logcore::Entry e = entry(c.level, "hello", {{"user", "ann"}, {"level", "mine"}, {"host", "h"}});
    // Epoch seconds 1709636829 plus 250 000 µs must appear as the number 1709636829.25.
    e.time = std::chrono::system_clock::from_time_t(1709636829) + std::chrono::microseconds(250000);
    const std::string text = f.Format(e);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << c.name;
    const json::object m = json::parse(text).as_object();
    EXPECT_EQ(m.at("version"), "1.1") << c.name;
    EXPECT_EQ(m.at("short_message"), "hello") << c.name;
    EXPECT_EQ(m.at("level"), c.severity) << c.name;
    EXPECT_EQ(m.at("_level_name"), json::value(c.levelName)) << c.name;
    // "host" is the address string given to the constructor.
    EXPECT_EQ(m.at("host"), "graylog:12201") << c.name;
    EXPECT_DOUBLE_EQ(m.at("timestamp").to_number<double>(), 1709636829.25) << c.name;
    EXPECT_EQ(m.at("_user"), "ann") << c.name;
    // Fields named "level" and "host" are not turned into "_level" and "_host", while an ordinary
    // field such as "user" becomes "_user".
    EXPECT_FALSE(m.contains("_level") || m.contains("_host")) << c.name << ": reserved names keep their name";
  }
}

}  // namespace
}  // namespace logging
