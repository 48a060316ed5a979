// Several instances on one database, end to end: two processes of the built
// service (NORL_SERVICE_BINARY) on one test database (NORL_TEST_MONGO_URL, or
// a FerretDB of the test's own that it kills and restarts), an access point
// on each (real WebSocket clients over loopback), and each instance's
// key=value log lines on its standard output.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <mongoc/mongoc.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Dao/changeFeed.h"
#include "Dao/driver.h"
#include "Dao/entrydao.h"
#include "ownDatabase.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Generous: an instance may wait for its store for up to its time limit
// after the database came back.
constexpr auto kBound = 20s;
constexpr auto kOutageBound = 90s;

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = kBound) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// One instance of the service: a child process with its settings in the
// environment, logging key=value lines at debug level to a file.
class Instance {
 public:
  Instance(const std::string& mongoUrl, const std::string& dbName, const std::map<std::string, std::string>& env) {
    char tmpl[] = "/tmp/norl_feed_XXXXXX";
    dir_ = mkdtemp(tmpl);
    asio::io_context io;
    port_ = tcp::acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}).local_endpoint().port();
    const std::map<std::string, std::string> settings = {
        {"ServicePort", std::to_string(port_)}, {"LogEnvironment", "k8s"}, {"LogLevel", "debug"},
        {"MongoUrl", mongoUrl}, {"DBName", dbName}};
    pid_ = fork();
    if (pid_ == 0) {
      for (const char* name : {"SleepDaemonQueueTime", "FoulTime", "ChangeFeed", "ChangeFeedSize"}) unsetenv(name);
      for (const auto& [k, v] : settings) setenv(k.c_str(), v.c_str(), 1);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      if (!freopen((dir_ + "/stdout").c_str(), "w", stdout) || !freopen((dir_ + "/stderr").c_str(), "w", stderr))
        _exit(127);
      const std::string config = dir_ + "/none.hocon";
      execl(NORL_SERVICE_BINARY, NORL_SERVICE_BINARY, "-config", config.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ready_ = WaitFor([&] {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      tcp::socket socket(io);
      boost::system::error_code ec;
      socket.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
      return !ec;
    }, 40s) && pid_ > 0;
  }
  ~Instance() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // In a sanitizer build, the service's own reports fail the test.
    const std::string err = Slurp("stderr");
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    std::filesystem::remove_all(dir_);
  }

  bool Ready() const { return ready_; }
  unsigned short Port() const { return port_; }
  std::string Stderr() const { return Slurp("stderr"); }

  // Log lines of that level and message (a message with a blank is quoted).
  size_t Count(const std::string& level, const std::string& msg) const {
    const std::string needle = "level=" + level + " msg=\"" + msg + "\"";
    const std::string out = Slurp("stdout");
    size_t n = 0;
    for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + needle.size())) ++n;
    return n;
  }

 private:
  std::string Slurp(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// One HTTP request on a fresh connection; status 0 when none came within
// the limit.
int Request(unsigned short port, http::verb method, const std::string& target, const std::string& body = "",
            std::chrono::seconds limit = 40s) {
  asio::io_context io;
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<int> {
        beast::tcp_stream stream(io);
        co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
        http::request<http::string_body> req(method, target, 11);
        req.set(http::field::host, "127.0.0.1");
        req.body() = body;
        req.prepare_payload();
        co_await http::async_write(stream, req, asio::use_awaitable);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        co_await http::async_read(stream, buffer, res, asio::use_awaitable);
        co_return static_cast<int>(res.result_int());
      },
      asio::use_future);
  io.run_for(limit);
  if (done.wait_for(0s) != std::future_status::ready) return 0;
  try {
    return done.get();
  } catch (const std::exception&) {
    return 0;
  }
}

// An access point: a WebSocket client on a thread of its own that keeps
// every message it receives and acknowledges only when told to.
class AccessPoint {
 public:
  explicit AccessPoint(unsigned short port) : ws_(io_), thread_([this] { io_.run(); }) {
    auto connected = asio::co_spawn(
        io_,
        [this, port]() -> asio::awaitable<void> {
          co_await beast::get_lowest_layer(ws_).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                             asio::use_awaitable);
          co_await ws_.async_handshake("127.0.0.1", "/MacLists", asio::use_awaitable);
          ws_.text(true);
          asio::co_spawn(io_, read(), asio::detached);
        },
        asio::use_future);
    ok_ = connected.wait_for(10s) == std::future_status::ready;
    if (ok_) {
      try {
        connected.get();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "access point: " << e.what();
        ok_ = false;
      }
    }
  }
  ~AccessPoint() {
    asio::post(io_, [this] { beast::get_lowest_layer(ws_).close(); });
    work_.reset();
    thread_.join();
  }

  bool Ok() const { return ok_; }
  size_t CountOf(const std::string& message) {
    std::lock_guard lock(mutex_);
    return std::count(messages_.begin(), messages_.end(), message);
  }
  // An acknowledgement of that list's name.
  void Acknowledge(const std::string& name) {
    const std::string text = R"({"Name":")" + name + R"("})";
    auto sent = asio::co_spawn(
        io_, [this, text]() -> asio::awaitable<void> { co_await ws_.async_write(asio::buffer(text), asio::use_awaitable); },
        asio::use_future);
    ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
    sent.get();
  }

 private:
  asio::awaitable<void> read() {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::lock_guard lock(mutex_);
      messages_.push_back(beast::buffers_to_string(buffer.data()));
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  websocket::stream<beast::tcp_stream> ws_;
  std::thread thread_;
  bool ok_ = false;
  std::mutex mutex_;
  std::vector<std::string> messages_;  // GUARDED_BY(mutex_)
};

std::string Body(const std::string& name) {
  return R"({"Name":")" + name + R"(","BlackList":["00:11:22:33:44:55"],"WhiteList":[]})";
}
// What an access point receives for that body.
std::string Change(const std::string& name) {
  return R"({"Name":")" + name +
         R"(","BlackList":["00:11:22:33:44:55"],"WhiteList":[],"service":"norl-mac-service"})"
         "\n";
}
std::string Notice(const std::string& name) {
  return R"({"Name":")" + name + R"(","BlackList":null,"WhiteList":null,"service":"norl-mac-service"})"
                                 "\n";
}

const std::map<std::string, std::string> kFeedOn = {{"ChangeFeed", "capped"}};
const char* const kResync = "Change feed position lost; every stored list queued again";

class FeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("NORL_TEST_MONGO_URL");
    if (!url) GTEST_SKIP() << "NORL_TEST_MONGO_URL is not set; start a test database with scripts/testdb.sh start";
    url_ = url;
    db_ = "norl_feed_" + std::to_string(getpid()) + "_" +
          std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).substr(0, 24);
  }
  void TearDown() override {
    a.reset();
    b.reset();
    if (!url_.empty() && !own_) Drop(url_, "");
  }

  // Both instances on the database at url, each with an access point.
  void StartBoth(const std::map<std::string, std::string>& env, const std::string& url = "") {
    for (auto* instance : {&a, &b}) {
      *instance = std::make_unique<Instance>(url.empty() ? url_ : url, db_, env);
      ASSERT_TRUE((*instance)->Ready()) << (*instance)->Stderr();
    }
    apA = std::make_unique<AccessPoint>(a->Port());
    apB = std::make_unique<AccessPoint>(b->Port());
    ASSERT_TRUE(apA->Ok() && apB->Ok());
    // Registered once the instance lists it.
    for (auto* instance : {a.get(), b.get()})
      ASSERT_TRUE(WaitFor([&] { return ConnectedDevices(*instance); }));
  }
  static bool ConnectedDevices(const Instance& instance) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), instance.Port()}, ec);
    const std::string req = "GET /connected/devices HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (!ec) asio::write(socket, asio::buffer(req), ec);
    std::string got;
    if (!ec) asio::read(socket, asio::dynamic_buffer(got), ec);
    return got.find("\"addresses\"") != std::string::npos;
  }

  // Drops the collection named (the whole database when empty).
  void Drop(const std::string& url, const std::string& collection) {
    auto [handle, err] = Dao::SettingsDao{url, db_}.Connect();
    ASSERT_FALSE(err) << err.Text();
    Dao::driver::PooledClient client(handle.State()->pool.get());
    Dao::driver::DatabaseHandle db(mongoc_client_get_database(client.get(), db_.c_str()));
    if (collection.empty()) {
      mongoc_database_drop(db.get(), nullptr);
      return;
    }
    Dao::driver::Collection c(mongoc_database_get_collection(db.get(), collection.c_str()));
    bson_error_t error;
    ASSERT_TRUE(mongoc_collection_drop(c.get(), &error)) << error.message;
  }
  bool HasCollection(const std::string& collection) {
    auto [handle, err] = Dao::SettingsDao{url_, db_}.Connect();
    EXPECT_FALSE(err) << err.Text();
    Dao::driver::PooledClient client(handle.State()->pool.get());
    Dao::driver::DatabaseHandle db(mongoc_client_get_database(client.get(), db_.c_str()));
    bson_error_t error;
    return mongoc_database_has_collection(db.get(), collection.c_str(), &error);
  }

  int Put(Instance& via, const std::string& name) {
    return Request(via.Port(), http::verb::put, "/mac/", Body(name));
  }

  std::string url_, db_;
  bool own_ = false;  // on a database of the test's own, which goes with it
  std::unique_ptr<Instance> a, b;
  std::unique_ptr<AccessPoint> apA, apB;
};

TEST_F(FeedTest, ChangesReachBothInstancesAndAcknowledgementsStayLocal) {
  ASSERT_NO_FATAL_FAILURE(StartBoth(kFeedOn));
  ASSERT_EQ(Put(*a, "office"), 200);
  ASSERT_TRUE(WaitFor([&] { return apA->CountOf(Change("office")) >= 1 && apB->CountOf(Change("office")) >= 1; }));

  // An acknowledgement on A removes A's entry and nothing on B, whose access
  // point goes on receiving the change until it acknowledges it too.
  apA->Acknowledge("office");
  ASSERT_TRUE(WaitFor([&] { return a->Count("debug", "Delete from queue") == 1; }));
  EXPECT_EQ(a->Count("error", "Can't find such element"), 0u);
  const size_t before = apB->CountOf(Change("office"));
  EXPECT_TRUE(WaitFor([&] { return apB->CountOf(Change("office")) > before; }));
  EXPECT_EQ(b->Count("debug", "Delete from queue"), 0u);
  // A queued its own change once: a second acknowledgement finds nothing.
  apA->Acknowledge("office");
  EXPECT_TRUE(WaitFor([&] { return a->Count("error", "Can't find such element") == 1; }));
  apB->Acknowledge("office");
  ASSERT_TRUE(WaitFor([&] { return b->Count("debug", "Delete from queue") == 1; }));
  EXPECT_EQ(b->Count("error", "Can't find such element"), 0u);

  // A deletion through B reaches both.
  ASSERT_EQ(Request(b->Port(), http::verb::delete_, "/mac/?name=office"), 200);
  EXPECT_TRUE(WaitFor([&] { return apA->CountOf(Notice("office")) >= 1 && apB->CountOf(Notice("office")) >= 1; }));
  EXPECT_EQ(a->Count("warning", kResync) + b->Count("warning", kResync), 0u);
}

TEST_F(FeedTest, FeedOffWritesNothingAndChangesStayOnTheirInstance) {
  ASSERT_NO_FATAL_FAILURE(StartBoth({}));
  ASSERT_EQ(Put(*a, "office"), 200);
  ASSERT_EQ(Put(*b, "lab"), 200);
  ASSERT_TRUE(WaitFor([&] { return apA->CountOf(Change("office")) >= 1 && apB->CountOf(Change("lab")) >= 1; }));
  EXPECT_EQ(apB->CountOf(Change("office")), 0u);
  EXPECT_EQ(apA->CountOf(Change("lab")), 0u);
  EXPECT_FALSE(HasCollection(Dao::ChangesCollection));
  EXPECT_EQ(a->Count("info", "Change feed followed"), 0u);
}

// The feed's collection dropped under both instances: each notices that its
// position is gone, queues every stored list once and follows the new
// collection, whose first change has the number the old position had.
TEST_F(FeedTest, LostPositionQueuesEveryStoredListOnce) {
  ASSERT_NO_FATAL_FAILURE(StartBoth(kFeedOn));
  ASSERT_EQ(Put(*a, "office"), 200);
  ASSERT_TRUE(WaitFor([&] { return apB->CountOf(Change("office")) >= 1; }));
  apB->Acknowledge("office");
  ASSERT_TRUE(WaitFor([&] { return b->Count("debug", "Delete from queue") == 1; }));

  ASSERT_NO_FATAL_FAILURE(Drop(url_, Dao::ChangesCollection));
  ASSERT_EQ(Put(*a, "lab"), 200);
  EXPECT_TRUE(WaitFor([&] { return apB->CountOf(Change("lab")) >= 1; }));
  EXPECT_TRUE(WaitFor([&] { return b->Count("warning", kResync) == 1; }));
  // The resync queued the stored lists again.
  EXPECT_TRUE(WaitFor([&] { return apB->CountOf(Change("office")) >= 2; })) << "office again after the resync";
  ASSERT_EQ(Put(*b, "hall"), 200);
  EXPECT_TRUE(WaitFor([&] { return apA->CountOf(Change("hall")) >= 1; }));
  EXPECT_EQ(b->Count("warning", kResync), 1u);
}

TEST_F(FeedTest, ChangesCrossAgainAfterTheDatabaseIsKilledAndRestarted) {
  own_ = true;
  testsupport::OwnDatabase server;
  server.Start();
  ASSERT_TRUE(WaitFor([&] {
    auto [handle, err] = Dao::SettingsDao{server.Url(), db_}.Connect();
    return !err && !handle.Ping();
  }));
  ASSERT_NO_FATAL_FAILURE(StartBoth(kFeedOn, server.Url()));
  ASSERT_EQ(Put(*a, "before"), 200);
  ASSERT_TRUE(WaitFor([&] { return apB->CountOf(Change("before")) >= 1; }));

  server.Stop();
  server.Start();
  // Made as soon as A can write again, while B's follower may still be
  // away: it arrives through the feed or through a resync.
  ASSERT_TRUE(WaitFor([&] { return Put(*a, "during") == 200; }, kOutageBound));
  EXPECT_TRUE(WaitFor([&] { return apB->CountOf(Change("during")) >= 1; }, kOutageBound));
  ASSERT_EQ(Put(*b, "after"), 200);
  EXPECT_TRUE(WaitFor([&] { return apA->CountOf(Change("after")) >= 1; }, kOutageBound));
  // A follower that lost its cursor says so once and says when it is back.
  EXPECT_TRUE(WaitFor([&] {
    return b->Count("error", "Change feed cannot be read") == b->Count("info", "Change feed read again");
  }));
}

}  // namespace
