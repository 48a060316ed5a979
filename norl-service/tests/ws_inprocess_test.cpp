// The access points' connections and the hub in one process, with
// shortened timings: pings and the read deadline, stored lists for newly
// connected access points (the database behind a relay that can hang), a
// store that cannot be read, and a closing handshake. Real WebSocket peers
// over loopback; the thread sanitizer sees the connections' readers, writers
// and timers at work here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Dao/entrydao.h"
#include "Dao/mac.h"
#include "Middlewares/apHub.h"
#include "httpserver/testing.h"
#include "logcore/logger.h"
#include "testsupport/logcapture.h"
#include "testsupport/tcprelay.h"
#include "testsupport/wait.h"
#include "testsupport/websocket.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::AccessPoint;
using testsupport::RawPeer;
using testsupport::WaitFor;

// ---------------------------------------------------------------------------
// Pings and the read deadline.

class ConnectionTimingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("NORL_TEST_MONGO_URL");
    if (!url) GTEST_SKIP() << "NORL_TEST_MONGO_URL is not set; start a test database with scripts/testdb.sh start";
    auto [db, err] = Dao::SettingsDao{url, "norl_ws_" + std::to_string(getpid()) + "_timing"}.Connect();
    ASSERT_FALSE(err) << err.Text();
    StartWith(db);
  }
  void StartWith(Dao::Database db) {
    Middlewares::ConnectionSettings settings;
    settings.pingPeriod = 100ms;
    settings.pongWait = pongWait;
    settings.writeWait = writeWait;
    server = std::make_unique<httpserver::testing::TestServer>(
        [this, settings](httpserver::ResponseWriter& w, httpserver::Request& r) {
          return Middlewares::ServeWs(hub, w, r, settings);
        });
    // The hub loop on an I/O context of its own, so that the test can stop
    // it before the hub goes (the service never stops it).
    hub = Middlewares::NewHub(hubIo.get_executor(), db);
    asio::co_spawn(hubIo, hub->Run(), asio::detached);
    hubThread = std::thread([this] { hubIo.run(); });
  }
  void TearDown() override {
    if (!hub) return;
    // Once the connections' tasks have let go of the hub: no server, no hub
    // loop, then the hub.
    EXPECT_TRUE(WaitFor([&] { return hub.use_count() == 1; }));
    server.reset();
    hubIo.stop();
    hubThread.join();
    hub.reset();
  }
  size_t Registered() { return hub->ClientCount(); }
  // How many lines so far start with `prefix` ("level|message").
  size_t Logged(const std::string& prefix) {
    const auto lines = log.Short();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }

  // Errors only: the store's failures; acknowledgements of nothing queued
  // and the like stay out.
  testsupport::LogCapture log{logcore::Level::Error};
  // Long enough that a peer which answers pings is never dropped for a slow
  // turn of its thread; pings come every 100 ms all the same.
  std::chrono::milliseconds pongWait = 5s;
  std::chrono::milliseconds writeWait = 10s;
  asio::io_context hubIo;
  std::thread hubThread;
  std::unique_ptr<httpserver::testing::TestServer> server;
  std::shared_ptr<Middlewares::Hub> hub;
};

// A store that cannot be read: the stored lists are not sent, the failure is
// logged, and the connection stays registered for broadcasts.
class StoreFailureTest : public ConnectionTimingTest {
 protected:
  void SetUp() override {
    StartWith(Dao::Database());  // never connected: every store call fails
  }
};

TEST_F(StoreFailureTest, StoredListsCannotBeReadAndTheConnectionStays) {
  AccessPoint ap(server->Port());
  ap.StartReading();
  ASSERT_TRUE(ap.Ok());
  ASSERT_TRUE(WaitFor([&] { return !log.Lines().empty(); }));
  const auto logged = log.Short();
  const std::string prefix = "error|Error while get lists from maaDao";
  // One line per attempt; the read is tried again after a second.
  EXPECT_EQ(logged[0].rfind(prefix, 0), 0u) << logged[0];
  ASSERT_GT(logged[0].size(), prefix.size()) << "the store's error text follows";
  EXPECT_NE(logged[0][prefix.size()], ' ') << "with no separator";
  EXPECT_EQ(Registered(), 1u);

  auto message = Middlewares::MakeMessage(Models::MacList{"office", std::nullopt, std::nullopt});
  asio::co_spawn(hubIo, hub->Broadcast.async_send(boost::system::error_code(), message, asio::use_awaitable),
                 asio::use_future)
      .get();
  ASSERT_TRUE(WaitFor([&] { return ap.Count() == 1; }));
  EXPECT_EQ(ap.Messages()[0], message->Text());
  EXPECT_FALSE(ap.Ended());
}


// Stored lists for newly connected access points, with the database behind
// a relay that can hang, and the queue daemon running.
class StoredListsTest : public ConnectionTimingTest {
 protected:
  void SetUp() override {
    const char* url = std::getenv("NORL_TEST_MONGO_URL");
    if (!url) GTEST_SKIP() << "NORL_TEST_MONGO_URL is not set; start a test database with scripts/testdb.sh start";
    const std::string dbName = "norl_ws_" + std::to_string(getpid()) + "_lists";
    const std::string port = std::string(url).substr(std::string(url).rfind(':') + 1);
    relay = std::make_unique<testsupport::TcpRelay>(static_cast<std::uint16_t>(std::stoi(port)));
    // Store calls through the relay give up after 2 s.
    auto [db, err] = Dao::detail::Connect(
        Dao::SettingsDao{"mongodb://127.0.0.1:" + std::to_string(relay->Port()), dbName}, 2s);
    ASSERT_FALSE(err) << err.Text();
    auto [straight, straightErr] = Dao::SettingsDao{url, dbName}.Connect();
    ASSERT_FALSE(straightErr) << straightErr.Text();
    direct = Dao::MacDao(straight);
    ASSERT_FALSE(direct.RemoveMacList("office"));
    ASSERT_FALSE(direct.CreateNewMacList(v1));
    StartWith(db);
    asio::co_spawn(hubIo, hub->RunQueueDaemon(5, 60), asio::detached);
  }
  void TearDown() override {
    if (relay) relay->Resume();
    ConnectionTimingTest::TearDown();
  }
  // A change as the API makes it: stored (past the relay), then queued.
  void Change(const Models::MacList& list) {
    ASSERT_FALSE(direct.UpdateMacList(list));
    hub->Append(list);
  }
  const Models::MacList v1{"office", std::vector<std::string>{"00:11:22:33:44:55"}, std::vector<std::string>{}};
  const Models::MacList v2{"office", std::vector<std::string>{"66:77:88:99:aa:bb"}, std::vector<std::string>{}};
  const std::string v1Text = std::string(Middlewares::MakeMessage(v1)->Text());
  const std::string v2Text = std::string(Middlewares::MakeMessage(v2)->Text());
  std::unique_ptr<testsupport::TcpRelay> relay;
  Dao::MacDao direct;
};

TEST_F(StoredListsTest, ChangesDuringTheReadFollowTheStoredListsAndOneReadServesMany) {
  AccessPoint first(server->Port());
  first.StartReading();
  ASSERT_TRUE(first.Ok());
  ASSERT_TRUE(WaitFor([&] { return first.CountOf(v1Text) == 1; }));
  const auto readsBefore = hub->StoredListReads();

  // The store takes the next read but its answer is held back; meanwhile
  // more access points connect and a newer version is stored and queued.
  relay->HangAnswers();
  std::vector<std::unique_ptr<AccessPoint>> late;
  for (int i = 0; i < 6; ++i) {
    late.push_back(std::make_unique<AccessPoint>(server->Port()));
    late.back()->StartReading();
    ASSERT_TRUE(late.back()->Ok());
  }
  ASSERT_TRUE(WaitFor([&] { return Registered() == 7; }));
  ASSERT_NO_FATAL_FAILURE(Change(v2));
  ASSERT_TRUE(WaitFor([&] { return first.CountOf(v2Text) >= 1; })) << "the change was broadcast";
  relay->Resume();

  for (size_t i = 0; i < late.size(); ++i) {
    auto& ap = *late[i];
    ASSERT_TRUE(WaitFor([&] { return ap.CountOf(v2Text) >= 1 && (ap.CountOf(v1Text) >= 1 || ap.Count() >= 3); }))
        << "access point " << i;
    // Whatever the read returned, nothing older follows the newest version.
    const auto messages = ap.Messages();
    const auto newest = std::find(messages.begin(), messages.end(), v2Text);
    EXPECT_EQ(std::count(newest, messages.end(), v1Text), 0) << "access point " << i;
    EXPECT_EQ(messages.back(), v2Text) << "access point " << i;
  }
  // The first late access point started a read; the others shared the next.
  EXPECT_LE(hub->StoredListReads() - readsBefore, 2u);
  EXPECT_EQ(Logged("error|Error while get lists from maaDao"), 0u);
}

TEST_F(StoredListsTest, ReadThatFailsIsTriedAgainUntilTheStoreAnswers) {
  relay->Hang();
  AccessPoint ap(server->Port());
  ap.StartReading();
  ASSERT_TRUE(ap.Ok());
  ASSERT_TRUE(WaitFor([&] { return Logged("error|Error while get lists from maaDao") >= 1; }, 30s));
  EXPECT_EQ(Registered(), 1u) << "the connection stays";
  EXPECT_EQ(ap.Count(), 0u);
  relay->Resume();
  ASSERT_TRUE(WaitFor([&] { return ap.CountOf(v1Text) == 1; }, 30s)) << "the stored lists arrive after all";
  EXPECT_FALSE(ap.Ended());
}

TEST_F(ConnectionTimingTest, PeerThatAnswersPingsStaysAndOneThatNeverDoesIsDropped) {
  // Pongs are answered only while reading; the silent peer never reads but
  // keeps acknowledging, which does not move the deadline.
  AccessPoint answering(server->Port());
  answering.StartReading();
  AccessPoint silent(server->Port());
  ASSERT_TRUE(answering.Ok() && silent.Ok());
  ASSERT_TRUE(WaitFor([&] { return Registered() == 2; }));

  // Acknowledgements until the service has closed the silent peer's
  // connection (a send fails) or unregistered it.
  ASSERT_TRUE(WaitFor(
      [&] {
        if (silent.TrySend(R"({"Name":"office"})")) return true;
        std::this_thread::sleep_for(50ms);
        return Registered() == 1;
      },
      pongWait + 30s))
      << "silent peer still served";
  ASSERT_TRUE(WaitFor([&] { return Registered() == 1; })) << "silent peer dropped after the read deadline";
  // The answering peer has seen many pings in that time, and stays.
  EXPECT_TRUE(WaitFor([&] { return answering.Pings() >= 5; })) << answering.Pings();
  EXPECT_FALSE(answering.Ended());
  EXPECT_EQ(Registered(), 1u);
}

// A closing handshake: a ping, then a close frame and a message behind it.
class InProcessCloseTest : public ConnectionTimingTest {
 protected:
  InProcessCloseTest() { pongWait = 20s; }  // the peer answers no pings
};

TEST_F(InProcessCloseTest, PingThenCloseIsAnsweredInOrderAndTheConnectionEnds) {
  RawPeer peer(server->Port());
  ASSERT_TRUE(WaitFor([&] { return Registered() == 1; }));
  peer.Send(testsupport::ClientFrame(0x89, "hi") + testsupport::ClientFrame(0x88, testsupport::CloseBody(4000, "done")) +
            testsupport::ClientFrame(0x81, R"({"Name":"x"})"));
  EXPECT_EQ(peer.ReadClose(), std::optional<std::string>(testsupport::CloseBody(4000)));
  const auto control = peer.Control();
  EXPECT_NE(std::find(control.begin(), control.end(), "pong:hi"), control.end()) << "the pong came first";
  EXPECT_TRUE(WaitFor([&] { return Registered() == 0; }));
  EXPECT_TRUE(peer.WaitClosed());
}

// ---------------------------------------------------------------------------
// A data write that fails, and connections ended at every step of their life.

// Sends a message to every registered access point, as the queue daemon does.
void Broadcast(Middlewares::Hub& hub, asio::io_context& hubIo, Middlewares::SharedMessage message) {
  asio::co_spawn(hubIo, hub.Broadcast.async_send(boost::system::error_code(), message, asio::use_awaitable),
                 asio::use_future)
      .get();
}

class FailedWriteTest : public ConnectionTimingTest {
 protected:
  FailedWriteTest() {
    pongWait = 60s;  // only the write deadline ends the connection
    writeWait = 1s;
  }
};

TEST_F(FailedWriteTest, ErrorIsLoggedAndTheWriterEnds) {
  // A peer that never reads, behind a small receive buffer: a message far
  // larger than the socket buffers of both sides cannot be written before
  // the write deadline, which closes the connection under the write.
  RawPeer peer(server->Port(), 4096);
  ASSERT_TRUE(WaitFor([&] { return Registered() == 1; }));
  const std::vector<std::string> addresses(400000, "00:11:22:33:44:55");
  Broadcast(*hub, hubIo, Middlewares::MakeMessage(Models::MacList{"big", addresses, std::vector<std::string>{}}));
  ASSERT_TRUE(WaitFor([&] { return Logged("error|Error to write for client") >= 1; }, 30s));
  // The writer ends, and the connection with it: unregistered, closed, and
  // none of its tasks holds the hub any more.
  EXPECT_TRUE(WaitFor([&] { return Registered() == 0; }));
  EXPECT_TRUE(WaitFor([&] { return hub.use_count() == 1; })) << "a task of the connection still runs";
  EXPECT_TRUE(peer.WaitClosed());
  EXPECT_EQ(log.Short(), std::vector<std::string>{"error|Error to write for client"}) << "one line for one message";
}

// A peer on a plain blocking socket; every wait is bounded.
class StepPeer {
 public:
  explicit StepPeer(unsigned short port) : socket_(io_) {
    boost::system::error_code ec;
    socket_.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  bool Send(const std::string& bytes) { return testsupport::SendAll(socket_, bytes); }
  // Reads until `done` holds for what has arrived; false at the end of the
  // stream, on an error or after 10 s.
  bool ReadUntil(const std::function<bool(const std::string&)>& done) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done(in_))
      if (!testsupport::ReadMore(socket_, in_, end)) return false;
    return true;
  }
  // Whether a frame of that opcode and payload has arrived since the head.
  bool HasFrame(int opcode, const std::string& payload) const {
    std::string rest = in_.substr(std::min(in_.size(), headEnd_));
    while (auto frame = testsupport::PopFrame(rest))
      if (frame->opcode == opcode && frame->payload == payload) return true;
    return false;
  }
  void HeadRead() { headEnd_ = in_.find("\r\n\r\n") + 4; }
  const std::string& In() const { return in_; }

  enum class Ending { Close, Reset, HalfClose };
  // Ends the connection; after a half-close, waits for the service to end
  // its side (false when it has not within 10 s).
  bool End(Ending ending) {
    boost::system::error_code ec;
    switch (ending) {
      case Ending::Close:
        socket_.close(ec);
        return true;
      case Ending::Reset: {
        linger hard{1, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        socket_.close(ec);
        return true;
      }
      case Ending::HalfClose: {
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        const bool ended = !ReadUntil([](const std::string&) { return false; });
        socket_.close(ec);
        return ended;
      }
    }
    return false;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::string in_;
  size_t headEnd_ = std::string::npos;
};

class ConnectionEndedAtStepN : public ConnectionTimingTest {};

TEST_F(ConnectionEndedAtStepN, ServiceLetsGoOfItAndServesTheNext) {
  const std::string upgrade =
      "GET /MacLists HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  const std::string ack = testsupport::ClientFrame(0x81, R"({"Name":"office"})");
  const auto message = Middlewares::MakeMessage(Models::MacList{"office", std::nullopt, std::nullopt});
  struct Step {
    const char* name;
    std::function<bool(StepPeer&)> run;
  };
  const std::vector<Step> steps = {
      {"connected", [](StepPeer&) { return true; }},
      {"half the upgrade request", [&](StepPeer& p) { return p.Send(upgrade.substr(0, 30)); }},
      {"the rest of the upgrade request", [&](StepPeer& p) { return p.Send(upgrade.substr(30)); }},
      {"switching protocols read",
       [](StepPeer& p) {
         if (!p.ReadUntil([](const std::string& in) { return in.find("\r\n\r\n") != std::string::npos; }))
           return false;
         p.HeadRead();
         return p.In().rfind("HTTP/1.1 101 ", 0) == 0;
       }},
      {"half an acknowledgement", [&](StepPeer& p) { return p.Send(ack.substr(0, 3)); }},
      {"the rest of the acknowledgement", [&](StepPeer& p) { return p.Send(ack.substr(3)); }},
      {"ping answered",
       [](StepPeer& p) {
         return p.Send(testsupport::ClientFrame(0x89, "step")) &&
                p.ReadUntil([&](const std::string&) { return p.HasFrame(0xA, "step"); });
       }},
      {"broadcast received",
       [&](StepPeer& p) {
         // Registered once the hub has taken it in, which may follow the 101.
         if (!WaitFor([&] { return Registered() == 1; })) return false;
         Broadcast(*hub, hubIo, message);
         return p.ReadUntil([&](const std::string&) { return p.HasFrame(0x1, std::string(message->Text())); });
       }},
      {"close frame sent",
       [](StepPeer& p) { return p.Send(testsupport::ClientFrame(0x88, testsupport::CloseBody(1000))); }},
  };
  const struct {
    const char* name;
    StepPeer::Ending ending;
  } endings[] = {
      {"close", StepPeer::Ending::Close},
      {"reset", StepPeer::Ending::Reset},
      {"half-close", StepPeer::Ending::HalfClose},
  };
  for (size_t n = 0; n < steps.size(); ++n) {
    for (const auto& e : endings) {
      SCOPED_TRACE(std::string(e.name) + " after step " + std::to_string(n) + ": " + steps[n].name);
      StepPeer peer(server->Port());
      for (size_t i = 0; i <= n; ++i) ASSERT_TRUE(steps[i].run(peer)) << "step " << steps[i].name;
      EXPECT_TRUE(peer.End(e.ending)) << "the service did not end its side";
      ASSERT_TRUE(WaitFor([&] { return Registered() == 0; })) << "still registered";
      ASSERT_TRUE(WaitFor([&] { return hub.use_count() == 1; })) << "a task of the connection still runs";
    }
  }
  // The service serves the next access point as the first.
  AccessPoint ap(server->Port());
  ap.StartReading();
  ASSERT_TRUE(ap.Ok());
  ASSERT_TRUE(WaitFor([&] { return Registered() == 1; }));
  Broadcast(*hub, hubIo, message);
  EXPECT_TRUE(WaitFor([&] { return ap.CountOf(std::string(message->Text())) == 1; }));
}

}  // namespace
