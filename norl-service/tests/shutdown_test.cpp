// Stopping the service and asking after its health, end to end: the built
// service as a process (NORL_SERVICE_BINARY) on the test database
// (NORL_TEST_MONGO_URL), real HTTP and WebSocket clients over loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <mongoc/mongoc.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Dao/driver.h"
#include "Dao/entrydao.h"
#include "Dao/mac.h"
#include "testsupport/service.h"
#include "testsupport/testdb.h"
#include "testsupport/tcprelay.h"
#include "testsupport/wait.h"
#include "testsupport/websocket.h"

namespace {

using testsupport::AccessPoint;
using testsupport::WaitFor;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const std::string kShuttingDown = R"({"status":"Service is shutting down"})";

// The service as a child process with its settings in the environment.
class Service {
 public:
  Service(const std::string& mongoUrl, const std::string& dbName, std::map<std::string, std::string> env)
      : service_(NORL_SERVICE_BINARY, WithSettings(std::move(env), mongoUrl, dbName)) {}

  bool Ready() const { return service_.Ready(); }
  tcp::endpoint Endpoint() const { return {asio::ip::make_address("127.0.0.1"), service_.Port()}; }
  unsigned short Port() const { return service_.Port(); }
  std::string Stderr() const { return service_.Process().Stderr(); }
  std::string Stdout() const { return service_.Process().Stdout(); }
  void Signal(int signal) { service_.Process().Signal(signal); }
  // Whether the process has ended; its wait status in Status().
  bool Exited() { return service_.Process().Exited(); }
  int Status() const { return service_.Process().WaitStatus(); }

 private:
  static std::map<std::string, std::string> WithSettings(std::map<std::string, std::string> env,
                                                         const std::string& mongoUrl, const std::string& dbName) {
    env.insert({{"LogLevel", "info"}, {"MongoUrl", mongoUrl}, {"DBName", dbName}});
    return env;
  }

  testsupport::ListeningService service_;
};

// What came back for one request: an answer, or the error that ended it.
struct Outcome {
  int status = 0;  // 0: no answer
  std::string body;
  bool closes = false;  // Connection: close
  boost::system::error_code error;
};

// One request on a fresh connection, blocking, at most 10 s.
Outcome Exchange(const tcp::endpoint& endpoint, http::verb method, const std::string& target,
                 const std::string& body = "") {
  asio::io_context io;
  auto run = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<Outcome> {
        Outcome out;
        beast::tcp_stream stream(io);
        auto [connectError] = co_await stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
        if (connectError) {
          out.error = connectError;
          co_return out;
        }
        http::request<http::string_body> req(method, target, 11);
        req.set(http::field::host, "127.0.0.1");
        req.body() = body;
        req.prepare_payload();
        auto [writeError, written] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
        (void)written;
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        auto [readError, read] = co_await http::async_read(stream, buffer, res, asio::as_tuple(asio::use_awaitable));
        (void)read;
        if (readError) {
          out.error = readError ? readError : writeError;
          co_return out;
        }
        out.status = static_cast<int>(res.result_int());
        out.body = res.body();
        out.closes = !res.keep_alive();
        co_return out;
      },
      asio::use_future);
  io.run_for(10s);
  if (run.wait_for(0s) != std::future_status::ready) return Outcome{0, "", false, asio::error::timed_out};
  return run.get();
}

// A PUT whose head and first half of the body have been sent and whose head
// the service has read (it has answered "100 Continue"); the rest goes with
// Finish, which reads the answer.
class HeldPut {
 public:
  HeldPut(const tcp::endpoint& endpoint, const std::string& body) : socket_(io_), body_(body) {
    socket_.connect(endpoint);
    const std::string head = "PUT /mac/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Expect: 100-continue\r\nContent-Length: " +
                             std::to_string(body_.size()) + "\r\n\r\n";
    asio::write(socket_, asio::buffer(head + body_.substr(0, body_.size() / 2)));
    http::response<http::empty_body> interim;
    http::read(socket_, buffer_, interim);
    EXPECT_EQ(interim.result_int(), 100u);
  }
  Outcome Finish() {
    asio::write(socket_, asio::buffer(body_.substr(body_.size() / 2)));
    Outcome out;
    http::response<http::string_body> res;
    boost::system::error_code ec;
    http::read(socket_, buffer_, res, ec);
    if (ec) {
      out.error = ec;
      return out;
    }
    out.status = static_cast<int>(res.result_int());
    out.body = res.body();
    out.closes = !res.keep_alive();
    return out;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  std::string body_;
  beast::flat_buffer buffer_;
};

// An access point that reads until its connection ends.
std::unique_ptr<AccessPoint> ReadingAccessPoint(unsigned short port) {
  auto ap = std::make_unique<AccessPoint>(port);
  if (ap->Ok()) ap->StartReading();
  return ap;
}

// The close code of the service's close frame (0 when none came).
unsigned CloseCode(AccessPoint& ap) { return static_cast<unsigned>(ap.EndReason().code); }

std::string ListBody(const std::string& name) {
  return R"({"Name":")" + name + R"(","BlackList":["00:11:22:33:44:55"],"WhiteList":[]})";
}

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = testsupport::TestDatabaseUrl();
    if (!url) GTEST_SKIP() << testsupport::kNoTestDatabase;
    url_ = url;
    db_ = testsupport::TestDatabaseName("norl_stop");
  }
  void TearDown() override {
    service.reset();
    if (url_.empty()) return;
    auto [handle, err] = Dao::SettingsDao{url_, db_}.Connect();
    if (err || !handle.Valid()) return;
    Dao::driver::PooledClient client(handle.State()->pool.get());
    mongoc_database_t* db = mongoc_client_get_database(client.get(), handle.Name().c_str());
    mongoc_database_drop(db, nullptr);
    mongoc_database_destroy(db);
  }

  void Start(const std::map<std::string, std::string>& env = {}, const std::string& mongoUrl = "") {
    service = std::make_unique<Service>(mongoUrl.empty() ? url_ : mongoUrl, db_, env);
    ASSERT_TRUE(service->Ready()) << service->Stderr();
  }

  // The names of the stored lists.
  std::set<std::string> StoredNames() {
    auto [handle, err] = Dao::SettingsDao{url_, db_}.Connect();
    EXPECT_FALSE(err) << err.Text();
    auto [lists, findErr] = Dao::MacDao(handle).FindAllMacList();
    EXPECT_FALSE(findErr) << findErr.Text();
    std::set<std::string> names;
    for (const auto& list : lists) names.insert(list.Name);
    return names;
  }

  // Waits until a fresh request is refused for the drain.
  bool WaitForDrain() {
    return WaitFor([&] {
      const Outcome got = Exchange(service->Endpoint(), http::verb::get, "/healthz");
      return got.status == 503;
    });
  }

  std::unique_ptr<Service> service;
  std::string url_;
  std::string db_;
};

TEST_F(ShutdownTest, SigtermFinishesRequestsClosesAccessPointsWithGoingAwayAndExitsZero) {
  ASSERT_NO_FATAL_FAILURE(Start({{"ShutdownTimeout", "10"}}));
  constexpr int kAccessPoints = 20;
  std::vector<std::unique_ptr<AccessPoint>> aps;
  for (int i = 0; i < kAccessPoints; ++i) {
    aps.push_back(ReadingAccessPoint(service->Port()));
    ASSERT_TRUE(aps.back()->Ok()) << "access point " << i;
  }
  // Holds the drain open until it is finished: its head came before the signal.
  HeldPut held(service->Endpoint(), ListBody("held"));

  // PUTs in flight: each writer sends one after another until the first
  // that is not answered 200.
  constexpr int kWriters = 4;
  constexpr int kMaxPutsEach = 2000;
  std::mutex mutex;
  std::vector<std::string> answered;       // GUARDED_BY(mutex): names answered 200
  std::vector<std::string> unexpected;     // GUARDED_BY(mutex)
  std::atomic<int> refusals{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int n = 0; n < kMaxPutsEach; ++n) {
        const std::string name = "w" + std::to_string(w) + "-" + std::to_string(n);
        const Outcome got = Exchange(service->Endpoint(), http::verb::put, "/mac/", ListBody(name));
        std::lock_guard lock(mutex);
        if (got.status == 200 && got.body == R"({"status":"ok"})") {
          answered.push_back(name);
          continue;
        }
        if (got.status == 503 && got.body == kShuttingDown && got.closes) {
          ++refusals;
        } else {
          unexpected.push_back(name + ": " + std::to_string(got.status) + " " + got.body + " " +
                               got.error.message());
        }
        return;
      }
    });
  }
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mutex);
    return answered.size() >= 20;
  }));
  const auto signalled = std::chrono::steady_clock::now();
  service->Signal(SIGTERM);

  // While the held request is unfinished, the drain goes on: fresh requests
  // are refused cleanly, and every writer ends with such a refusal.
  ASSERT_TRUE(WaitForDrain());
  for (auto& t : writers) t.join();
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(unexpected.empty()) << unexpected.front();
    EXPECT_EQ(refusals.load(), kWriters);
  }
  EXPECT_FALSE(service->Exited());

  const Outcome heldAnswer = held.Finish();
  EXPECT_EQ(heldAnswer.status, 200) << heldAnswer.error.message();
  EXPECT_TRUE(heldAnswer.closes);

  ASSERT_TRUE(WaitFor([&] { return service->Exited(); }, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 15s);
  ASSERT_TRUE(WIFEXITED(service->Status())) << "wait status " << service->Status();
  EXPECT_EQ(WEXITSTATUS(service->Status()), 0);

  for (int i = 0; i < kAccessPoints; ++i) {
    ASSERT_TRUE(WaitFor([&] { return aps[i]->Ended(); })) << "access point " << i;
    EXPECT_EQ(CloseCode(*aps[i]), 1001u) << "access point " << i << ": " << aps[i]->EndError().message();
    EXPECT_EQ(aps[i]->EndError(), boost::beast::websocket::error::closed) << "access point " << i;
  }

  const std::set<std::string> stored = StoredNames();
  std::lock_guard lock(mutex);
  for (const auto& name : answered) EXPECT_EQ(stored.count(name), 1u) << name << " was answered 200";
  EXPECT_EQ(stored.count("held"), 1u);
}

TEST_F(ShutdownTest, SecondSignalEndsTheDrainAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Start({{"ShutdownTimeout", "60"}}));
  HeldPut held(service->Endpoint(), ListBody("held"));
  service->Signal(SIGTERM);
  ASSERT_TRUE(WaitForDrain()) << "exited: " << service->Exited() << " status " << service->Status() << "\n"
                              << service->Stdout() << service->Stderr();
  EXPECT_FALSE(service->Exited());
  const Outcome ready = Exchange(service->Endpoint(), http::verb::get, "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, kShuttingDown);
  service->Signal(SIGINT);
  ASSERT_TRUE(WaitFor([&] { return service->Exited(); }, 10s));
  ASSERT_TRUE(WIFEXITED(service->Status())) << "wait status " << service->Status();
  EXPECT_EQ(WEXITSTATUS(service->Status()), 128 + SIGINT);
}

TEST_F(ShutdownTest, IdleServiceExitsZeroSoonAfterSigint) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto ap = ReadingAccessPoint(service->Port());
  ASSERT_TRUE(ap->Ok());
  service->Signal(SIGINT);
  ASSERT_TRUE(WaitFor([&] { return service->Exited(); }, 10s));
  ASSERT_TRUE(WIFEXITED(service->Status())) << "wait status " << service->Status();
  EXPECT_EQ(WEXITSTATUS(service->Status()), 0);
  ASSERT_TRUE(WaitFor([&] { return ap->Ended(); }));
  EXPECT_EQ(CloseCode(*ap), 1001u);
}

// ---------------------------------------------------------------------------
// Health and readiness.

using HealthTest = ShutdownTest;

std::string StatusText(const Outcome& got) {
  boost::system::error_code ec;
  const auto value = boost::json::parse(got.body, ec);
  if (ec || !value.is_object() || !value.as_object().contains("status") || !value.at("status").is_string())
    return "(no status reply: " + got.body + ")";
  return std::string(value.at("status").as_string());
}

TEST_F(HealthTest, BothAnswerOkWithTheStoreUp) {
  ASSERT_NO_FATAL_FAILURE(Start());
  for (const char* target : {"/healthz", "/readyz"}) {
    SCOPED_TRACE(target);
    const Outcome got = Exchange(service->Endpoint(), http::verb::get, target);
    EXPECT_EQ(got.status, 200) << got.error.message();
    EXPECT_EQ(got.body, R"({"status":"ok"})");
    EXPECT_FALSE(got.closes);
  }
  EXPECT_EQ(Exchange(service->Endpoint(), http::verb::post, "/readyz").status, 405);
}

// The store stops answering: /readyz says so within its wait, callers that
// come at once share one ping (one ping each would fill the store's lane
// and be refused with "store is busy"), /healthz stays 200; once the store
// answers again the service is ready again.
TEST_F(HealthTest, ReadinessFollowsTheStoreAndCallersShareOnePing) {
  const auto port = static_cast<std::uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
  testsupport::TcpRelay relay(port);
  ASSERT_NO_FATAL_FAILURE(Start({}, "mongodb://127.0.0.1:" + std::to_string(relay.Port()) + "/"));
  ASSERT_EQ(Exchange(service->Endpoint(), http::verb::get, "/readyz").status, 200);

  relay.Hang();
  constexpr int kCallers = 100;  // more than the store's API lane admits
  std::vector<Outcome> answers(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] { answers[i] = Exchange(service->Endpoint(), http::verb::get, "/readyz"); });
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(answers[i].status, 503) << "caller " << i << ": " << answers[i].error.message();
    EXPECT_EQ(StatusText(answers[i]), "store ping timed out") << "caller " << i;
  }
  const Outcome alive = Exchange(service->Endpoint(), http::verb::get, "/healthz");
  EXPECT_EQ(alive.status, 200);

  relay.Resume();
  EXPECT_TRUE(WaitFor([&] { return Exchange(service->Endpoint(), http::verb::get, "/readyz").status == 200; }, 40s));
}

// A store that refuses: the reply carries the store's own error text.
TEST_F(HealthTest, ReadinessCarriesTheStoresErrorText) {
  const auto port = static_cast<std::uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
  auto relay = std::make_unique<testsupport::TcpRelay>(port);
  const std::string url = "mongodb://127.0.0.1:" + std::to_string(relay->Port()) + "/?serverSelectionTimeoutMS=300";
  ASSERT_NO_FATAL_FAILURE(Start({}, url));
  relay.reset();  // closes its port and every connection
  Outcome got;
  // The driver's text, such as "Failed to send \"ping\" command ...", not
  // one of the service's own.
  auto storeText = [](const std::string& text) {
    return !text.empty() && text.front() != '(' && text != "ok" && text != "store ping timed out" &&
           text != "Service is shutting down";
  };
  EXPECT_TRUE(WaitFor([&] {
    got = Exchange(service->Endpoint(), http::verb::get, "/readyz");
    return got.status == 503 && storeText(StatusText(got));
  })) << got.status << " " << got.body;
}

}  // namespace
