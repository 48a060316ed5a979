// The HTTP API over real sockets: the route table as the service builds it,
// the MAC list handlers against the real test database (NORL_TEST_MONGO_URL)
// and against a server that cannot be reached, the connected-devices answer
// and a refused body write.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Dao/entrydao.h"
#include "Middlewares/apHub.h"
#include "Middlewares/responser.h"
#include "Routes/entrypoint.h"
#include "Routes/macRoute.h"
#include "httpserver/testing.h"
#include "logcore/logger.h"
#include "testsupport/logcapture.h"
#include "testsupport/service.h"
#include "testsupport/wait.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using httpserver::testing::RawRequest;
using httpserver::testing::TestServer;
using Models::MacList;
using List = std::vector<std::string>;

using testsupport::LogCapture;
using testsupport::LogLine;

// Joins the process id and the test's name, so a process with id 4242 running
// HandlersAgainstTheStore uses "http_4242_HandlersAgainstTheStore". Concurrent test processes and
// separate tests therefore never share a database.
std::string UniqueDbName(const std::string& test) {
  return "http_" + std::to_string(::getpid()) + "_" + test;
}

// The MacRoute's routes over a real server, with a hub whose tasks do not
// run, so the queue holds exactly what the handlers appended.
class Api {
 public:
  // The handler lambda reaches router_ through this, and router_ is declared after server_, so it
  // is built later. The route table is filled in the constructor body, before any request is sent.
  // The hub runs on the server's executor and is shared by the MacRoute and the test, which reads
  // the hub's queue.
  explicit Api(Dao::Database db)
      : server_([this](httpserver::ResponseWriter& w, httpserver::Request& r) { return router_.ServeHTTP(w, r); }) {
    hub = Middlewares::NewHub(server_.Io().get_executor(), db);
    auto route = std::make_shared<Routes::MacRoute>(Middlewares::Responser{}, Dao::MacDao(db), hub);
    route->SettingRouter(router_);
  }
  // The hub lives on the server's I/O context: stop serving first, let the
  // hub go, and the context last.
  ~Api() { server_.Stop(); }
  // Sends one raw request to the server's loopback endpoint and returns the parsed response. The
  // body defaults to empty, which the GET and DELETE steps rely on.
  httpserver::testing::Response Call(const std::string& method, const std::string& target,
                                     const std::string& body = "") {
    return httpserver::testing::Exchange(server_.Loopback(), RawRequest(method, target, body));
  }
  std::vector<MacList> Queued() { return hub->QueuedLists(); }
  void ClearQueue() { hub->ClearQueue(); }
  // Only ConnectedDevices calls this, because a client becomes listed only once the hub loop takes
  // it off the Register channel.
  void RunHubLoop() { boost::asio::co_spawn(server_.Io(), hub->Run(), boost::asio::detached); }

 private:
  TestServer server_;
  router::Router router_;  // filled before the first request

 public:
  std::shared_ptr<Middlewares::Hub> hub;
};

// One request and everything it must produce. The queued lists and the log fields are compared
// exactly, in order.
struct Step {
  const char* name;
  const char* method;
  const char* target;
  const char* body;
  unsigned status;
  const char* answer;                // exact answer body, or nullptr to skip
  std::vector<MacList> queued;       // what the step appends to the queue
  const char* log;                   // error line's message, or nullptr for none
  std::vector<const char*> fields;   // the fields that line carries
};

// Before each request, the queue is cleared and earlier log lines are dropped. Each step is then
// judged only by what its own request caused: the status, the JSON content type, an optional exact
// body, the appended lists and at most one handler error line.
void RunSteps(Api& api, LogCapture& log, const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    api.ClearQueue();
    log.Take();
    auto res = api.Call(s.method, s.target, s.body);
    EXPECT_EQ(res.result_int(), s.status);
    EXPECT_EQ(res[http::field::content_type], "application/json");
    if (s.answer) {
      EXPECT_EQ(res.body(), s.answer);
    }
    // Whole MacLists are compared in order, so a step fails on an extra append or on a null list
    // that should be empty (or the reverse).
    EXPECT_EQ(api.Queued(), s.queued);
    // The store logs its own failures; look at the handlers' lines only.
    static const std::set<std::string> kHandlerLines = {"Wrong format of body", "Problems with dao",
                                                        "Problems with decode", "key format error", "Dao is bad",
                                                        "Problems with response"};
    std::vector<LogLine> errorsLogged;
    for (auto& l : log.Take())
      if (l.level == logcore::Level::Error && kHandlerLines.count(l.message)) errorsLogged.push_back(l);
    if (!s.log) {
      // gtest evaluates the streamed text only when the check fails, so front() is reached only
      // when the vector is non-empty.
      EXPECT_TRUE(errorsLogged.empty()) << errorsLogged.front().message;
      continue;
    }
    // Inside this void helper, a failed ASSERT returns from RunSteps, so every later step in the
    // table is skipped.
    ASSERT_EQ(errorsLogged.size(), 1u);
    EXPECT_EQ(errorsLogged[0].message, s.log);
    std::vector<std::string> keys;
    // Keys are taken in the order the line's field container yields them, and that order must
    // match s.fields.
    for (const auto& [k, v] : errorsLogged[0].fields) keys.push_back(k);
    EXPECT_EQ(keys, std::vector<std::string>(s.fields.begin(), s.fields.end()));
  }
}

class HttpApiTest : public ::testing::Test {
 protected:
  // A fresh capture at Debug level records lines of every level for each test. TearDown drops it
  // once the test's servers are gone.
  void SetUp() override { log_ = std::make_unique<LogCapture>(logcore::Level::Debug); }
  void TearDown() override { log_.reset(); }

  // The test database; skips the test when none is given.
  Dao::Database TestDatabase() {
    // An unset or empty variable yields a default Database, which callers detect with Valid() and
    // skip. A failed connect is recorded as a test failure, but the returned database is still
    // handed back.
    const char* url = std::getenv("NORL_TEST_MONGO_URL");
    if (!url || !*url) return {};
    auto name = UniqueDbName(::testing::UnitTest::GetInstance()->current_test_info()->name());
    auto [db, err] = Dao::SettingsDao{url, name}.Connect();
    EXPECT_TRUE(err.None()) << err.Text();
    return db;
  }

  std::unique_ptr<LogCapture> log_;
};

// This is what the post_office step's body decodes to: one blacklisted address and an explicitly
// empty white list.
const MacList kOffice{"office", List{"00:11:22:33:44:55"}, List{}};

TEST_F(HttpApiTest, HandlersAgainstTheStore) {
  auto db = TestDatabase();
  if (!db.Valid()) GTEST_SKIP() << "NORL_TEST_MONGO_URL is not set";
  Api api(db);
  // An ignored member nested far deeper than a JSON parser's usual default.
  const std::string deepBody =
      R"({"Name":"hall","x":)" + std::string(100, '[') + std::string(100, ']') + R"(,"WhiteList":[]})";
  // Every step uses one database in order, so later steps depend on earlier ones. get_one reads
  // what post_office stored, and put_replaces overwrites the list from put_unknown_name_inserts.
  // page_one's Total of 4 counts office, lab, the empty-named list from post_null and hall.
  // page_one's limit "%2B1" decodes to "+1" and its offset is "-0", and both are accepted.
  // page_limit_overflow's limit is one more than the largest signed 64-bit value and is refused.
  const std::vector<Step> steps = {
      {"names_of_nothing_is_null", "GET", "/mac/names", "", 200, "null", {}, nullptr, {}},
      {"post_empty_body", "POST", "/mac/", "", 400, R"({"status":"Body wrong"})", {}, "Wrong format of body", {"err"}},
      {"post_syntax_error", "POST", "/mac/", "{\"Name\":", 400, R"({"status":"Body wrong"})", {},
       "Wrong format of body", {"err"}},
      {"post_wrong_member_type", "POST", "/mac/", R"({"Name":5})", 400, R"({"status":"Body wrong"})", {},
       "Wrong format of body", {"err"}},
      {"post_list_with_number", "POST", "/mac/", R"({"Name":"x","BlackList":[1]})", 400,
       R"({"status":"Body wrong"})", {}, "Wrong format of body", {"err"}},
      {"post_office", "POST", "/mac/", R"({"Name":"office","BlackList":["00:11:22:33:44:55"],"WhiteList":[]})", 200,
       R"({"status":"ok"})", {kOffice}, nullptr, {}},
      {"post_small_letters_and_trailing_text", "POST", "/mac/", R"({"name":"lab","blacklist":["aa"]} trailing junk)",
       200, R"({"status":"ok"})", {MacList{"lab", List{"aa"}, std::nullopt}}, nullptr, {}},
      {"post_null", "POST", "/mac/", "null", 200, R"({"status":"ok"})", {MacList{}}, nullptr, {}},
      {"put_not_json", "PUT", "/mac/", "xx", 400, R"({"status":"body format error"})", {}, "Problems with decode",
       {"err"}},
      {"put_empty_body", "PUT", "/mac/", "", 400, R"({"status":"body format error"})", {}, "Problems with decode",
       {"err"}},
      {"put_unknown_name_inserts", "PUT", "/mac/", R"({"Name":"hall","WhiteList":["bb"]})", 200, R"({"status":"ok"})",
       {MacList{"hall", std::nullopt, List{"bb"}}}, nullptr, {}},
      {"put_replaces", "PUT", "/mac/", R"({"Name":"hall","WhiteList":[]})", 200, R"({"status":"ok"})",
       {MacList{"hall", std::nullopt, List{}}}, nullptr, {}},
      {"put_deeply_nested_ignored_member", "PUT", "/mac/", deepBody.c_str(), 200, R"({"status":"ok"})",
       {MacList{"hall", std::nullopt, List{}}}, nullptr, {}},
      {"get_one", "GET", "/mac/?name=office", "", 200,
       R"({"Name":"office","BlackList":["00:11:22:33:44:55"],"WhiteList":[]})", {}, nullptr, {}},
      {"get_replaced", "GET", "/mac/?name=hall", "", 200, R"({"Name":"hall","BlackList":null,"WhiteList":[]})", {},
       nullptr, {}},
      {"get_unknown", "GET", "/mac/?name=nope", "", 400, R"({"status":"dao is bad"})", {}, "Dao is bad",
       {"err", "vars"}},
      {"page_bad_limit", "GET", "/mac/?limit=abc&offset=0", "", 400, R"({"status":"key format error"})", {},
       "key format error", {"err", "vars"}},
      {"page_bad_offset", "GET", "/mac/?limit=10&offset=x", "", 400, R"({"status":"key format error"})", {},
       "key format error", {"err", "vars"}},
      {"page_limit_overflow", "GET", "/mac/?limit=9223372036854775808&offset=0", "", 400,
       R"({"status":"key format error"})", {}, "key format error", {"err", "vars"}},
      {"page_one", "GET", "/mac/?limit=%2B1&offset=-0", "", 200,
       R"({"List":[{"Name":"office","BlackList":["00:11:22:33:44:55"],"WhiteList":[]}],"Total":4})", {}, nullptr,
       {}},
      {"delete_unknown_is_queued", "DELETE", "/mac/?name=ghost", "", 200, R"({"status":"ok"})",
       {MacList{"ghost", std::nullopt, std::nullopt}}, nullptr, {}},
      {"delete_lab", "DELETE", "/mac/?name=lab", "", 200, R"({"status":"ok"})",
       {MacList{"lab", std::nullopt, std::nullopt}}, nullptr, {}},
      {"deleted_is_gone", "GET", "/mac/?name=lab", "", 400, R"({"status":"dao is bad"})", {}, "Dao is bad",
       {"err", "vars"}},
      {"html_characters_escaped", "POST", "/mac/", R"({"Name":"<a&b>"})", 200, R"({"status":"ok"})",
       {MacList{"<a&b>", std::nullopt, std::nullopt}}, nullptr, {}},
      {"html_characters_read_back", "GET", "/mac/?name=%3Ca%26b%3E", "", 200,
       R"({"Name":"\u003ca\u0026b\u003e","BlackList":null,"WhiteList":null})", {}, nullptr, {}},
  };
  RunSteps(api, *log_, steps);

  // The names come in the store's order; compare them as a set.
  auto res = api.Call("GET", "/mac/names");
  ASSERT_EQ(res.result_int(), 200u);
  auto names = boost::json::parse(res.body()).as_array();
  std::vector<std::string> got;
  // as_string throws if an element is not a string, which would fail the test.
  for (const auto& n : names) got.emplace_back(n.as_string());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"", "<a&b>", "hall", "office"}));
}

TEST_F(HttpApiTest, VarsFieldHoldsTheRouteVariables) {
  auto db = TestDatabase();
  if (!db.Valid()) GTEST_SKIP() << "NORL_TEST_MONGO_URL is not set";
  Api api(db);
  log_->Take();
  // The request carries name, limit and offset. Exactly one log line must come out of it, and its
  // vars field must hold limit and offset only.
  api.Call("GET", "/mac/?name=a&limit=abc&offset=7");
  auto lines = log_->Take();
  ASSERT_EQ(lines.size(), 1u);
  logcore::Map want{{"limit", "abc"}, {"offset", "7"}};
  EXPECT_EQ(lines[0].fields.at("vars"), logcore::Value(want));
}

TEST_F(HttpApiTest, StoreUnreachable) {
  // Nothing listens on port 1; the driver gives up after its short
  // server-selection time-out.
  auto [db, err] =
      Dao::SettingsDao{"mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300&connectTimeoutMS=300", "unreachable"}
          .Connect();
  // Connect must succeed even though nothing listens. The failure appears only when a handler
  // reaches the store.
  ASSERT_TRUE(err.None()) << err.Text();
  Api api(db);
  // Status codes differ by handler: create and page answer 400, while replace and delete answer
  // 500. The names and one-list handlers answer with a lowercase status and log "Dao is bad".
  // Every step expects an empty queue, so a failed store call queues nothing.
  const std::vector<Step> steps = {
      {"create", "POST", "/mac/", R"({"Name":"office"})", 400, R"({"status":"Dao is bad"})", {}, "Problems with dao",
       {"err"}},
      {"replace", "PUT", "/mac/", R"({"Name":"office"})", 500, R"({"status":"Dao is bad"})", {}, "Problems with dao",
       {"err"}},
      {"delete", "DELETE", "/mac/?name=office", "", 500, R"({"status":"Dao is bad"})", {}, "Problems with dao",
       {"err"}},
      {"page", "GET", "/mac/?limit=1&offset=0", "", 400, R"({"status":"Dao is bad"})", {}, "Problems with dao",
       {"err"}},
      {"names", "GET", "/mac/names", "", 400, R"({"status":"dao is bad"})", {}, "Dao is bad", {"err"}},
      {"one", "GET", "/mac/?name=office", "", 400, R"({"status":"dao is bad"})", {}, "Dao is bad", {"err", "vars"}},
  };
  RunSteps(api, *log_, steps);
}

TEST_F(HttpApiTest, ConnectedDevices) {
  Dao::Database none;
  Api api(none);
  // With no client registered, the answer is an empty JSON object.
  EXPECT_EQ(api.Call("GET", "/connected/devices").body(), "{}");
  // The client has no network connection. It exists only to be registered with the hub under the
  // address string shown.
  auto client = std::make_shared<Middlewares::Client>(api.hub, api.hub->Executor(), "192.0.2.10:50412");
  // Registered through the hub loop.
  api.RunHubLoop();
  // Waiting on the future blocks the test thread until the Register channel accepts the client.
  // The hub loop records it later, hence the WaitFor below.
  boost::asio::co_spawn(api.hub->Executor(),
                        api.hub->Register.async_send(boost::system::error_code(), client, boost::asio::use_awaitable),
                        boost::asio::use_future)
      .get();
  // The hub loop has taken the client; it is listed once the loop has
  // recorded it.
  ASSERT_TRUE(testsupport::WaitFor([&] { return api.hub->ClientCount() == 1; }));
  auto res = api.Call("GET", "/connected/devices");
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), R"({"addresses":["192.0.2.10:50412"]})");
  // Registered clients and the hub hold each other, so they are closed explicitly before the Api
  // is destroyed.
  api.hub->CloseAll();
}

TEST_F(HttpApiTest, ServiceRouteTable) {
  // The whole graph as start-up builds it; the store is never reached here.
  Dao::Database none;
  std::shared_ptr<router::Router> router;
  // The lambda captures router by reference, so the router only has to exist by the time the first
  // request is served.
  TestServer server([&router](httpserver::ResponseWriter& w, httpserver::Request& r) { return router->ServeHTTP(w, r); });
  router = Routes::EntryPointRoute().SettingRouterAll(server.Io().get_executor(), none, 5, 60, "1.28-643");
  // Declared after server and router, StopFirst is destroyed before them. Serving stops first,
  // then the route graph is released, then the server's own destructor runs.
  struct StopFirst {
    TestServer& server;
    std::shared_ptr<router::Router>& router;
    ~StopFirst() {
      server.Stop();
      router.reset();
    }
  } stopFirst{server, router};
  struct Row {
    const char* name;
    const char* method;
    const char* target;
    unsigned status;
    const char* body;
  } rows[] = {
      {"version", "GET", "/getVersion", 200, R"({"version":"1.28-643"})"},
      {"version_post", "POST", "/getVersion", 405, ""},
      {"version_small_v", "GET", "/getversion", 404, "404 page not found\n"},
      {"mac_without_slash", "GET", "/mac", 404, "404 page not found\n"},
      {"limit_alone", "GET", "/mac/?limit=5", 405, ""},
      {"delete_without_name", "DELETE", "/mac/", 405, ""},
      {"page_before_one", "GET", "/mac/?name=a&limit=x&offset=0", 400, R"({"status":"key format error"})"},
      {"devices", "GET", "/connected/devices", 200, "{}"},
      {"devices_post", "POST", "/connected/devices", 405, ""},
      {"websocket_plain_get_refused", "GET", "/MacLists", 400, nullptr},
      {"double_slash", "GET", "//mac/names", 301, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto res = httpserver::testing::Exchange(server.Loopback(), RawRequest(row.method, row.target));
    EXPECT_EQ(res.result_int(), row.status);
    if (row.body) {
      EXPECT_EQ(res.body(), row.body);
    }
  }
  // Checked separately because the rows include plain-text 404 answers.
  auto version = httpserver::testing::Exchange(server.Loopback(), RawRequest("GET", "/getVersion"));
  EXPECT_EQ(version[http::field::content_type], "application/json");
}

TEST_F(HttpApiTest, RefusedBodyWriteIsLoggedOnce) {
  std::atomic<bool> peerGone{false};
  std::atomic<bool> answered{false};
  Middlewares::Responser responser;
  router::Router router;
  // The handler polls the flag every 5 ms on its executor instead of blocking. This keeps the
  // server's I/O free while the client connection is reset.
  router.HandleFunc("/late", [&](httpserver::ResponseWriter& w, httpserver::Request& r) -> asio::awaitable<void> {
    // Answer only once the peer has reset the connection.
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (!peerGone) {
      tick.expires_after(std::chrono::milliseconds(5));
      co_await tick.async_wait(asio::use_awaitable);
    }
    auto reply = Middlewares::StatusReply("ok");
    co_await responser.ResponseWithJSON(w, r, 200, std::move(reply));
    answered = true;
  });
  TestServer server([&router](httpserver::ResponseWriter& w, httpserver::Request& r) { return router.ServeHTTP(w, r); });
  {
    httpserver::testing::Client c(server.Loopback());
    c.Send(RawRequest("GET", "/late"));
    // A linger time of zero makes the close send a reset instead of a normal shutdown, so the
    // later body write fails.
    linger hard{1, 0};  // close with a reset
    ::setsockopt(c.Socket().native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  // Gives the reset time to reach the server before the handler writes. Take then drops whatever
  // was logged up to this point.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  log_->Take();
  peerGone = true;
  ASSERT_TRUE(testsupport::WaitFor([&] { return answered.load(); }));
  auto lines = log_->Take();
  // Only one line may appear: the responser's own error about the failed write, carrying an err
  // field.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logcore::Level::Error);
  EXPECT_EQ(lines[0].message, "Problems with response");
  EXPECT_EQ(lines[0].fields.count("err"), 1u);
}

TEST(Serving, FailureIsLoggedAndEndsWithStatus1) {
  const char* url = std::getenv("NORL_TEST_MONGO_URL");
  // Each row starts the service binary as a child process. The config path does not exist, so
  // settings come from the listed environment values.
  if (!url || !*url) GTEST_SKIP() << "NORL_TEST_MONGO_URL is not set";
  // This server stays bound for the whole loop, so port_taken gets a port that is already in use.
  TestServer taken([](httpserver::ResponseWriter&, httpserver::Request&) -> asio::awaitable<void> { co_return; });
  struct Row {
    const char* name;
    std::string port;
    std::string level;
    bool banner;
  } rows[] = {
      {"port_taken", std::to_string(taken.Port()), "error", true},
      {"port_above_range", "70000", "error", true},
      {"negative_port", "-5", "debug", true},
      {"no_banner_at_fatal", "70000", "fatal", false},
  };
  // Every row must end with exit status 1. The start banner is expected at error and debug levels
  // but not at fatal. When the banner is printed, it must come before the listen failure line.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto run = testsupport::RunService({NORL_SERVICE_BINARY,
                                              {"-config", "/nonexistent/config.hocon"},
                                              {{"LogEnvironment", "k8s"},
                                               {"MongoUrl", url},
                                               {"DBName", UniqueDbName("serving")},
                                               {"ServicePort", row.port},
                                               {"LogLevel", row.level}}});
    // Both streams are joined, so the checks do not depend on which one the service writes to.
    const std::string text = run.out + run.err;
    EXPECT_EQ(run.status, 1) << text;
    auto banner = text.find("msg=\"Starting Korvu NORL/VASK Service. Version 1.28-643\"");
    EXPECT_EQ(banner != std::string::npos, row.banner) << text;
    auto failure = text.find("msg=\"listen tcp");
    if (row.banner) {
      EXPECT_NE(failure, std::string::npos) << text;
      EXPECT_LT(banner, failure) << text;
    }
  }
}

// transform keeps input order and duplicates, so the lists named b, a, b give {"b","a","b"}.
TEST(MacRouteHelpers, TransformKeepsOrderAndDuplicates) {
  std::vector<MacList> lists{{"b", {}, {}}, {"a", {}, {}}, {"b", {}, {}}};
  EXPECT_EQ(Routes::MacRoute::transform(lists), (std::vector<std::string>{"b", "a", "b"}));
}

}  // namespace
