// Access points end to end: the built service as a process (NORL_SERVICE_BINARY)
// on the test database (NORL_TEST_MONGO_URL), real WebSocket clients over
// loopback, and the service's key=value log lines on its standard output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Middlewares/sendQueue.h"
#include "testsupport/service.h"
#include "testsupport/testdb.h"
#include "testsupport/wait.h"
#include "testsupport/websocket.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testsupport::AccessPoint;
using testsupport::ClientFrame;
using testsupport::CloseBody;
using testsupport::RawPeer;
using testsupport::WaitFor;

// Runs a coroutine on an I/O context of its own for at most `limit`; nullopt
// when it did not finish in time.
template <typename T>
std::optional<T> RunWithin(std::chrono::milliseconds limit,
                           const std::function<asio::awaitable<T>(asio::io_context&)>& body) {
  // A fresh I/O context on each call lets an unfinished coroutine be dropped along with its
  // context when the function returns, so a hung exchange cannot stall later calls.
  asio::io_context io;
  auto result = asio::co_spawn(io, body(io), asio::use_future);
  // run_for returns as soon as the coroutine's work is done, or else once `limit` has passed.
  io.run_for(limit);
  // wait_for(0s) only polls the future. Ready means the coroutine has ended, either with a value
  // or with an exception.
  if (result.wait_for(0s) != std::future_status::ready) return std::nullopt;
  // get() rethrows any exception the body threw, such as a refused connect, so the test fails on
  // that error and not on a timeout.
  return result.get();
}


// ---------------------------------------------------------------------------
// The service process and its log.

struct LogLine {
  // Only these two keys of each key=value line are kept. Every lookup in this file matches on msg,
  // and level is used only to build "level|message".
  std::string level;
  std::string msg;
};

// Runs the built service binary through testsupport::ListeningService with the database settings
// added, and exposes its port, its standard error and its parsed log.
class Service {
 public:
  // The caller's map is taken by value and moved into WithSettings, which adds the three settings
  // before the process is started.
  Service(const std::string& mongoUrl, const std::string& dbName, const std::string& logLevel,
          std::map<std::string, std::string> env)
      : service_(NORL_SERVICE_BINARY, WithSettings(std::move(env), mongoUrl, dbName, logLevel)) {}

  // When this is false the process did not come up, and Start reports its standard error.
  bool Ready() const { return service_.Ready(); }
  unsigned short Port() const { return service_.Port(); }
  std::string Stderr() const { return service_.Process().Stderr(); }

  // Parses the whole log again on every call. Callers that poll through Count or Lines therefore
  // always see every line received so far.
  std::vector<LogLine> Log() const {
    std::vector<LogLine> lines;
    for (auto& kv : service_.LogLines()) lines.push_back(LogLine{kv["level"], kv["msg"]});
    return lines;
  }
  // Lines with that message from line `from` on, as "level|message".
  std::vector<std::string> Lines(const std::function<bool(const std::string&)>& match, size_t from = 0) const {
    // from works as an index into the full log. A from taken by Mark() limits the result to lines
    // logged after the mark, and a from past the end gives an empty result.
    std::vector<std::string> out;
    const auto log = Log();
    for (size_t i = from; i < log.size(); ++i)
      if (match(log[i].msg)) out.push_back(log[i].level + "|" + log[i].msg);
    return out;
  }
  // Matches the whole message exactly, not a prefix. A message with trailing text does not count.
  size_t Count(const std::string& msg, size_t from = 0) const {
    return Lines([&](const std::string& m) { return m == msg; }, from).size();
  }
  // The log only grows, so a number taken here and passed later as `from` counts just the lines
  // logged after this call.
  size_t Mark() const { return Log().size(); }

 private:
  static std::map<std::string, std::string> WithSettings(std::map<std::string, std::string> env,
                                                         const std::string& mongoUrl, const std::string& dbName,
                                                         const std::string& logLevel) {
    // std::map::insert leaves existing keys alone. If the caller's env already names LogLevel,
    // MongoUrl or DBName, the caller's value wins over the argument.
    env.insert({{"LogLevel", logLevel}, {"MongoUrl", mongoUrl}, {"DBName", dbName}});
    return env;
  }

  testsupport::ListeningService service_;
};

// ---------------------------------------------------------------------------
// HTTP and WebSocket clients.

struct Answer {
  // Stays 0 when no answer came within the time limit, because Http then returns a default Answer.
  int status = 0;
  std::string body;
  http::fields headers;
};

// One request per new connection, bounded by 10 s. On a timeout it records a non-fatal failure and
// returns status 0 with an empty body, so the caller's own checks fail next.
Answer Http(unsigned short port, http::verb method, const std::string& target, const std::string& body = "") {
  auto answer = RunWithin<Answer>(10s, [&](asio::io_context& io) -> asio::awaitable<Answer> {
    beast::tcp_stream stream(io);
    co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    // In Beast, version 11 means HTTP/1.1.
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.body() = body;
    // Sets the length headers from the body, so a PUT or POST carries the right Content-Length.
    req.prepare_payload();
    co_await http::async_write(stream, req, asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    // Reads exactly one response. The connection is not reused, so any bytes left in the buffer
    // are dropped.
    co_await http::async_read(stream, buffer, res, asio::use_awaitable);
    Answer out{static_cast<int>(res.result_int()), res.body(), {}};
    // The headers are copied into the Answer because the response is destroyed with the coroutine
    // frame.
    for (const auto& field : res) out.headers.insert(field.name_string(), field.value());
    co_return out;
  });
  // EXPECT rather than ASSERT, because a helper that returns a value cannot stop the test with a
  // fatal assertion.
  EXPECT_TRUE(answer.has_value()) << "no answer to " << target;
  return answer.value_or(Answer{});
}

// Sends raw bytes and reads whatever comes back until the service closes
// the connection or a whole response head and body have arrived.
std::string RawExchange(unsigned short port, const std::string& bytes) {
  // Bounded by 10 s like Http. Unlike Http, it sends the bytes exactly as given, so malformed
  // handshakes can be tested.
  auto answer = RunWithin<std::string>(10s, [&](asio::io_context& io) -> asio::awaitable<std::string> {
    tcp::socket socket(io);
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
    std::string got;
    char chunk[4096];
    for (;;) {
      // as_tuple returns errors, end of stream among them, as values instead of exceptions. A
      // close by the service therefore ends the loop normally, with the bytes received so far.
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      // The bytes are appended before the error check, so nothing read in the final call is lost.
      got.append(chunk, n);
      // When the service closes without answering, got stays empty. The test with data sent before
      // the handshake relies on this.
      if (ec) break;
      const auto head = got.find("\r\n\r\n");
      if (head == std::string::npos) continue;
      // 101 has no body; refusals carry Content-Length.
      if (got.rfind("HTTP/1.1 101", 0) == 0) break;
      const auto cl = got.find("Content-Length: ");
      // The body starts at head + 4. stoul reads the digits up to the line end. For example, with
      // "Content-Length: 12" and the head's blank line found at 150, reading stops once got holds
      // 166 bytes.
      if (cl != std::string::npos && got.size() >= head + 4 + std::stoul(got.substr(cl + 16))) break;
    }
    co_return got;
  });
  EXPECT_TRUE(answer.has_value()) << "no answer";
  // An empty string means either no answer before the close or a timeout. Only the timeout also
  // fails the expectation above.
  return answer.value_or("");
}


// ---------------------------------------------------------------------------

const std::string officeChange =
    R"({"Name":"office","BlackList":["00:11:22:33:44:55"],"WhiteList":[],"service":"norl-mac-service"})"
    "\n";
// The request body for the office list. officeChange is what access points receive for it: the
// same list, a service member and a trailing newline.
const std::string officeBody = R"({"Name":"office","BlackList":["00:11:22:33:44:55"],"WhiteList":[]})";

// Fixture that skips without a test database. Each test starts its own service process through
// Start, on the database name chosen in SetUp.
class WsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A null URL means no test database is configured, and the test is skipped instead of failed.
    const char* url = testsupport::TestDatabaseUrl();
    if (!url) GTEST_SKIP() << testsupport::kNoTestDatabase;
    url_ = url;
    db_ = testsupport::TestDatabaseName("norl_ws");
  }

  // Tests wrap this in ASSERT_NO_FATAL_FAILURE, because the ASSERT inside only returns from Start
  // and not from the test.
  void Start(const std::string& logLevel = "debug", std::map<std::string, std::string> env = {}) {
    service = std::make_unique<Service>(url_, db_, logLevel, env);
    ASSERT_TRUE(service->Ready()) << service->Stderr();
  }

  // Distinct loopback source addresses make peers tell apart in /connected/devices. With reading
  // false, nothing is read, so the peer's buffers fill and the service's writes to it back up.
  std::unique_ptr<AccessPoint> Connect(const std::string& localAddress = "127.0.0.1", bool reading = true,
                                       int receiveBuffer = 0) {
    auto ap = std::make_unique<AccessPoint>(service->Port(), localAddress, receiveBuffer);
    if (reading) ap->StartReading();
    return ap;
  }

  // The remote addresses GET /connected/devices lists.
  std::vector<std::string> Devices() {
    // Every call is a fresh GET. An answer of "{}" has no addresses member and yields an empty
    // list.
    const auto answer = Http(service->Port(), http::verb::get, "/connected/devices");
    EXPECT_EQ(answer.status, 200);
    std::vector<std::string> out;
    boost::system::error_code ec;
    const auto value = boost::json::parse(answer.body, ec);
    EXPECT_TRUE(!ec && value.is_object()) << answer.body;
    if (ec || !value.is_object()) return out;
    // as_array and as_string throw if the members have another shape, and the test fails on that.
    if (const auto* addresses = value.as_object().if_contains("addresses"))
      for (const auto& a : addresses->as_array()) out.emplace_back(a.as_string());
    // Sorted so comparisons do not depend on the order the service lists the peers in.
    std::sort(out.begin(), out.end());
    return out;
  }
  bool WaitForDevices(size_t n) {
    // Polls Devices() until it returns exactly n addresses, or until WaitFor's default bound
    // passes.
    return WaitFor([&] { return Devices().size() == n; });
  }

  // Only the status is returned. The body of a PUT answer is not checked anywhere here.
  int Put(const std::string& body) { return Http(service->Port(), http::verb::put, "/mac/", body).status; }

  // Creates more changes than a peer that does not read can take: six of
  // about 1 MB fill its socket buffers (4 MiB at most on the service's side),
  // then more small ones than a send queue of 256 holds. Copies of one change
  // never fill a queue: an unsent copy is not queued twice. Returns how many
  // changes were made.
  size_t PostChangesThatFillASendQueue() {
    // Posts a list named `name` with addressCount generated entries. For example, i = 0 gives
    // "00:11:22:100000", and every index gives a different entry.
    auto post = [&](const std::string& name, int addressCount) {
      boost::json::array addresses;
      for (int i = 0; i < addressCount; ++i) addresses.emplace_back("00:11:22:" + std::to_string(100000 + i));
      boost::json::object list{{"Name", name}, {"BlackList", addresses}, {"WhiteList", boost::json::array()}};
      // Created, not replaced: a replace scans the collection for the name.
      return Http(service->Port(), http::verb::post, "/mac/", boost::json::serialize(list)).status;
    };
    // Six lists of 50000 entries each, then 300 with one entry. The names all differ, so each post
    // is a separate queued change, and the function returns 306.
    constexpr int big = 6;
    constexpr int small = 300;
    // EXPECT keeps posting after a failed post, so the caller still gets the full count.
    for (int n = 0; n < big; ++n) EXPECT_EQ(post("big-" + std::to_string(n), 50000), 200);
    for (int n = 0; n < small; ++n) EXPECT_EQ(post("small-" + std::to_string(n), 1), 200);
    return big + small;
  }

  std::unique_ptr<Service> service;
  std::string url_;
  std::string db_;
};

// Checks that a newly connected peer receives the stored lists, and nothing else, once the queued
// changes have been swept away.
TEST_F(WsTest, NewAccessPointReceivesEveryStoredList) {
  // FoulTime 0: the changes made here are dropped at the first sweep, so
  // what arrives afterwards is the stored lists alone.
  ASSERT_NO_FATAL_FAILURE(Start("debug", {{"FoulTime", "0"}}));
  // The office list is stored with a black list only.
  ASSERT_EQ(Http(service->Port(), http::verb::post, "/mac/", officeBody).status, 200);
  ASSERT_EQ(Http(service->Port(), http::verb::post, "/mac/", R"({"Name":"lab<&>","WhiteList":["aa:bb"]})").status,
            200);
  // Both "Delete foul element" lines must appear, meaning both queued changes have been dropped,
  // before the peer connects.
  ASSERT_TRUE(WaitFor([&] {
    return service->Lines([](const std::string& m) { return m.rfind("Delete foul element", 0) == 0; }).size() == 2;
  }));

  auto ap = Connect();
  // Exactly two messages, one per stored list.
  ASSERT_TRUE(WaitFor([&] { return ap->Count() == 2; }));
  auto messages = ap->Messages();
  // Sorted because the two stored lists may arrive in either order.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "{\"Name\":\"lab\\u003c\\u0026\\u003e\",\"BlackList\":null,\"WhiteList\":[\"aa:bb\"],\"service\":"
                "\"norl-mac-service\"}\n",
                officeChange}));
  // The service's log lines are written by a thread of their own: wait for them.
  const std::string written = "Write message to aps {{office [00:11:22:33:44:55] []} norl-mac-service}";
  // First waits for the line to arrive at all, then requires it only once: the office list was
  // written once, for the stored-list send.
  ASSERT_TRUE(WaitFor([&] { return service->Count(written) >= 1; }));
  EXPECT_EQ(service->Count(written), 1u);
}

TEST_F(WsTest, ChangeReachesTwoAccessPointsAndRepeatsUntilAcknowledged) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Two different source addresses, so /connected/devices reports two entries and not one.
  auto a = Connect("127.0.0.2");
  auto b = Connect("127.0.0.3");
  ASSERT_TRUE(WaitForDevices(2));
  ASSERT_EQ(Put(officeBody), 200);
  // At least three copies each shows that an unacknowledged change is sent again and again to
  // every peer.
  ASSERT_TRUE(WaitFor([&] { return a->CountOf(officeChange) >= 3 && b->CountOf(officeChange) >= 3; }));

  // Only peer a acknowledges. One acknowledgement is enough to take the change off the queue.
  a->Send(R"({"Name":"office"})");
  ASSERT_TRUE(WaitFor([&] { return service->Count("Delete from queue") == 1; }));
  // No "Can't find such element" line proves that the change was still queued when the
  // acknowledgement came.
  EXPECT_EQ(service->Count("Can't find such element"), 0u);
  // A sweep under way may still deliver it once; after that, nothing more.
  std::this_thread::sleep_for(100ms);
  // Takes the write count after the settling pause. If it is unchanged 200 ms later, the change is
  // no longer being sent, even to b, which never acknowledged.
  const size_t sent = service->Count("Write message to aps {{office [00:11:22:33:44:55] []} norl-mac-service}");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(service->Count("Write message to aps {{office [00:11:22:33:44:55] []} norl-mac-service}"), sent);
  // Everything peer a received is a copy of the office change.
  EXPECT_EQ(a->Count(), a->CountOf(officeChange));
  EXPECT_FALSE(a->Ended());
  EXPECT_FALSE(b->Ended());
}

// Each case queues the change again and then acknowledges it twice. The first acknowledgement
// removes it, and the second finds nothing.
TEST_F(WsTest, AcknowledgementRemovesOneQueuedChange) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto ap = Connect();
  ASSERT_TRUE(WaitForDevices(1));
  struct Case {
    const char* label;
    std::string ack;
  };
  // The name is found under the member Name, name or NAME, among other members, and with text
  // after the closing brace.
  const Case cases[] = {
      {"member Name", R"({"Name":"office"})"},
      {"member name", R"({"name":"office"})"},
      {"other members and trailing text", R"({"version":"2","service":"ap","cmd":"ack","NAME":"office","x":[1]} tail)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A mark per case keeps each case's counts apart from those of the earlier cases.
    const size_t mark = service->Mark();
    const size_t before = ap->Count();
    ASSERT_EQ(Put(officeBody), 200);
    // Waits until the change has arrived, so it is surely queued before the acknowledgement.
    ASSERT_TRUE(WaitFor([&] { return ap->Count() > before; }));
    ap->Send(c.ack);
    ASSERT_TRUE(WaitFor([&] { return service->Count("Delete from queue", mark) == 1; }));
    EXPECT_EQ(service->Count("Can't find such element", mark), 0u) << "the change was queued";
    // Nothing of that name is queued any more.
    ap->Send(c.ack);
    // The repeated acknowledgement is logged once at error level, and the connection stays open,
    // as checked after the loop.
    ASSERT_TRUE(WaitFor([&] { return service->Count("Can't find such element", mark) == 1; }));
    EXPECT_EQ(service->Lines([](const std::string& m) { return m == "Can't find such element"; }, mark),
              std::vector<std::string>{"error|Can't find such element"});
  }
  EXPECT_FALSE(ap->Ended()) << "acknowledging an unqueued list keeps the connection";
  EXPECT_EQ(Devices().size(), 1u);
}

// A deleted list is announced with both lists null.
TEST_F(WsTest, DeletionNoticeCarriesNullLists) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Http(service->Port(), http::verb::post, "/mac/", officeBody).status, 200);
  auto ap = Connect();
  // The stored list arriving first shows the connection is in place before the delete.
  ASSERT_TRUE(WaitFor([&] { return ap->CountOf(officeChange) >= 1; }));
  // The list to delete is named in the query string.
  ASSERT_EQ(Http(service->Port(), http::verb::delete_, "/mac/?name=office").status, 200);
  const std::string notice =
      R"({"Name":"office","BlackList":null,"WhiteList":null,"service":"norl-mac-service"})"
      "\n";
  ASSERT_TRUE(WaitFor([&] { return ap->CountOf(notice) >= 1; }));
  // The service's log lines are written by a thread of their own: wait for them.
  EXPECT_TRUE(WaitFor([&] { return service->Count("Write message to aps {{office [] []} norl-mac-service}") >= 1; }));
}

TEST_F(WsTest, IncomingMessagesOverTheLimitOrMalformedEndTheConnection) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // An acknowledgement padded with blanks to an exact size.
  auto padded = [](size_t size) {
    std::string text = R"({"Name":"x")";
    text += std::string(size - text.size() - 1, ' ');
    return text + "}";
  };
  struct Case {
    const char* label;
    std::string message;
    bool staysOpen;
    int closeCode;  // the service's close frame, when it ends the connection with one
  };
  // 512 bytes is still accepted and 513 is closed with 1009. Malformed input ends the connection
  // without a close code being checked (-1).
  const Case cases[] = {
      {"512 bytes", padded(512), true, 0},
      {"513 bytes", padded(513), false, 1009},
      {"number as Name", R"({"Name":5})", false, -1},
      {"array", R"(["office"])", false, -1},
      {"not JSON", "office", false, -1},
      {"empty", "", false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t mark = service->Mark();
    auto ap = Connect();
    ASSERT_TRUE(WaitForDevices(1));
    ap->Send(c.message);
    // The accepted case waits for the acknowledgement's log line, then drops the peer and waits
    // until it is unregistered, so the next case starts with no devices.
    if (c.staysOpen) {
      ASSERT_TRUE(WaitFor([&] { return service->Count("Delete from queue", mark) == 1; }));
      EXPECT_FALSE(ap->Ended());
      ap.reset();
      ASSERT_TRUE(WaitForDevices(0));
      continue;
    }
    ASSERT_TRUE(WaitFor([&] { return ap->Ended(); }));
    // The close frame is checked only for the size limit case. The malformed cases only have to
    // end the connection.
    if (c.closeCode > 0) {
      EXPECT_EQ(ap->EndError(), websocket::error::closed) << ap->EndError().message();
      EXPECT_EQ(ap->EndReason().code, c.closeCode);
    }
    ASSERT_TRUE(WaitForDevices(0));
    // A rejected message acknowledges nothing and logs nothing at error level.
    EXPECT_EQ(service->Count("Delete from queue", mark), 0u) << "nothing acknowledged";
    EXPECT_TRUE(service->Lines([](const std::string& m) { return m.rfind("error", 0) == 0; }, mark).empty())
        << "no log line";
  }
}

// The service's close line is keyed on the peer's close frame. A 1001 close and a dropped TCP
// connection produce no line.
TEST_F(WsTest, PeerCloseCodesAreLoggedExceptGoingAwayAndDrop) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    const char* label;
    std::optional<websocket::close_reason> close;  // none: drop the TCP connection
    std::string line;                              // empty: no line
  };
  // The expected messages themselves begin with "error", before "websocket:".
  const Case cases[] = {
      {"normal", websocket::close_reason(websocket::close_code::normal), "errorwebsocket: close 1000 (normal)"},
      {"normal with reason", websocket::close_reason(websocket::close_code::normal, "bye"),
       "errorwebsocket: close 1000 (normal): bye"},
      {"no status", websocket::close_reason(websocket::close_code::none), "errorwebsocket: close 1005 (no status)"},
      {"policy", websocket::close_reason(websocket::close_code::policy_error),
       "errorwebsocket: close 1008 (policy violation)"},
      {"unnamed code", websocket::close_reason(static_cast<websocket::close_code>(4000), "later"), "errorwebsocket: close 4000: later"},
      {"going away", websocket::close_reason(websocket::close_code::going_away), ""},
      {"dropped TCP connection", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t mark = service->Mark();
    auto ap = Connect();
    ASSERT_TRUE(WaitForDevices(1));
    // Close sends a close frame with the given code and reason. Drop ends the TCP connection
    // without one.
    if (c.close)
      ap->Close(*c.close);
    else
      ap->Drop();
    // The reader logs before it unregisters. The service's output reaches
    // the test through a pipe, so wait for a later line before reading: once
    // it is here, any close line is too.
    ASSERT_TRUE(WaitForDevices(0));
    // The marker name is one no test creates. The "Dao is bad" line this request produces, as the
    // test expects, is the later line that the existing comment waits for.
    Http(service->Port(), http::verb::get, "/mac/?name=ws-test-sync-marker");
    ASSERT_TRUE(WaitFor([&] { return service->Count("Dao is bad", mark) >= 1; }));
    const auto lines =
        service->Lines([](const std::string& m) { return m.rfind("errorwebsocket", 0) == 0; }, mark);
    // In the cases with no line, any line found fails the test.
    if (c.line.empty())
      EXPECT_TRUE(lines.empty()) << lines.front();
    else
      EXPECT_EQ(lines, std::vector<std::string>{"error|" + c.line});
  }
}

// Checks the /connected/devices answer with no peers, and with two peers on distinct addresses.
TEST_F(WsTest, ConnectedDevicesListsRemoteAddresses) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto none = Http(service->Port(), http::verb::get, "/connected/devices");
  EXPECT_EQ(none.status, 200);
  // With no peers the body is "{}", with no addresses member.
  EXPECT_EQ(none.body, "{}");
  EXPECT_EQ(none.headers[http::field::content_type], "application/json");

  auto a = Connect("127.0.0.2");
  auto b = Connect("127.0.0.3");
  ASSERT_TRUE(WaitForDevices(2));
  // The address each peer reports for itself must match what the service lists.
  std::vector<std::string> want{a->Address(), b->Address()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Devices(), want);
  const auto body = Http(service->Port(), http::verb::get, "/connected/devices").body;
  // The raw body is checked as well, which fixes the member name and the start of the text, beyond
  // what the parsed comparison shows.
  EXPECT_EQ(body.rfind("{\"addresses\":[\"127.0.0.", 0), 0u) << body;
}

// A peer that stops reading is dropped while another peer keeps receiving.
TEST_F(WsTest, AccessPointThatStopsReadingIsDroppedWhileOthersReceive) {
  // Info level: every message would otherwise be a long debug line.
  ASSERT_NO_FATAL_FAILURE(Start("info"));
  // Not reading, with a 4096-byte receive buffer, so the service's writes to it back up quickly.
  auto slow = Connect("127.0.0.2", /*reading=*/false, /*receiveBuffer=*/4096);
  auto fast = Connect("127.0.0.3", /*reading=*/false);
  // This peer reads and acknowledges each change as it arrives.
  fast->StartReading(/*acknowledge=*/true);
  ASSERT_TRUE(WaitForDevices(2));

  // The fast peer acknowledges each change, so each goes out about once.
  const size_t changes = PostChangesThatFillASendQueue();
  // 60 s, because 306 posts, six of them large, take a while to queue and send.
  ASSERT_TRUE(WaitFor([&] { return Devices() == std::vector<std::string>{fast->Address()}; }, 60s))
      << "slow peer still registered";
  // The fast peer receives at least one message per change made.
  ASSERT_TRUE(WaitFor([&] { return fast->Count() >= changes; }, 60s))
      << "fast peer stopped receiving";
  EXPECT_FALSE(fast->Ended());

  // The dropped peer still gets what was queued for it, then an empty close frame.
  slow->StartReading();
  ASSERT_TRUE(WaitFor([&] { return slow->Ended(); }, 60s));
  EXPECT_EQ(slow->EndError(), websocket::error::closed) << slow->EndError().message();
  // close_code::none means the service's close frame carried no status.
  EXPECT_EQ(slow->EndReason().code, websocket::close_code::none);
  // The queue held at least 256 messages when the peer was dropped.
  EXPECT_GE(slow->Count(), 256u);
  // Dropping a peer for a full queue writes no error line anywhere in the log.
  EXPECT_TRUE(service->Lines([](const std::string& m) { return m.rfind("error", 0) == 0; }).empty());
}

// Each refusal has its status, its headers, a body that is the reason phrase, and one info line.
// Upgrades are checked for their accept value.
TEST_F(WsTest, HandshakeRefusalsAndOrigin) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string host = "127.0.0.1:" + std::to_string(service->Port());
  // Builds a request line for /MacLists, a Host header with the service's port, the given headers
  // and the closing blank line.
  auto request = [&](const std::string& method, const std::string& headers) {
    return method + " /MacLists HTTP/1.1\r\nHost: " + host + "\r\n" + headers + "\r\n";
  };
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    const char* label;
    std::string request;
    int status;
    std::string text;  // the info line of a refusal
    // The accept value for the key used in `upgrade`. Cases with another key give their own.
    std::string accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";  // of an upgrade
  };
  const Case cases[] = {
      {"no upgrade headers", request("GET", ""), 400,
       "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header"},
      {"Connection without upgrade",
       request("GET", "Connection: keep-alive\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
       400,
       "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header"},
      {"Upgrade without websocket",
       request("GET", "Connection: Upgrade\r\nUpgrade: h2c\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
       400,
       "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header"},
      {"POST", request("POST", upgrade + "Content-Length: 0\r\n"), 405,
       "websocket: the client is not using the websocket protocol: request method is not GET"},
      {"version 8",
       request("GET", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
       400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"},
      {"no key", request("GET", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"), 400,
       "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank"},
      {"blank key",
       request("GET", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key:   \r\n"),
       400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank"},
      {"origin of another site", request("GET", upgrade + "Origin: http://pages.example\r\n"), 403,
       "websocket: 'Origin' header does not name the requested host"},
      {"origin of another port", request("GET", upgrade + "Origin: http://127.0.0.1:1\r\n"), 403,
       "websocket: 'Origin' header does not name the requested host"},
      {"origin of this host", request("GET", upgrade + "Origin: http://" + host + "\r\n"), 101, ""},
      {"tokens among others",
       request("GET", "Connection: keep-alive, Upgrade\r\nUpgrade: foo, WebSocket\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
       101, ""},
      {"key of any length",
       request("GET", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: a-key-that-is-longer-than-twenty-four-characters\r\n"),
       101, "", "p+bQt2eyfXM6+V46wg88TxYN54E="},
      {"short key",
       request("GET", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: x\r\n"),
       101, "", "JVxkmtKFjDcI/Pm/AGPEKSN6wT8="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t mark = service->Mark();
    const std::string answer = RawExchange(service->Port(), c.request);
    // The status is checked as a prefix of the answer, with the space after the code.
    ASSERT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << answer;
    if (c.status == 101) {
      // The accept header must match exactly, and no extension is offered back.
      EXPECT_NE(answer.find("Sec-WebSocket-Accept: " + c.accept + "\r\n"), std::string::npos) << answer;
      EXPECT_EQ(answer.find("Sec-WebSocket-Extensions"), std::string::npos) << answer;
      continue;
    }
    http::response_parser<http::string_body> parser;
    // eager makes the single put parse the body as well, not only the head.
    parser.eager(true);
    boost::system::error_code ec;
    parser.put(asio::buffer(answer), ec);
    ASSERT_FALSE(ec) << answer;
    const auto& res = parser.get();
    EXPECT_EQ(res["Sec-Websocket-Version"], "13");
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    // The body is the standard reason phrase plus a newline. For example, 400 gives "Bad
    // Request\n".
    EXPECT_EQ(res.body(), std::string(http::obsolete_reason(res.result())) + "\n");
    // Each refusal is logged once, at info level, with the same text.
    ASSERT_TRUE(WaitFor([&] { return service->Count(c.text, mark) == 1; }));
    EXPECT_EQ(service->Lines([&](const std::string& m) { return m == c.text; }, mark),
              std::vector<std::string>{"info|" + c.text});
  }
  // Refused requests never register a device.
  ASSERT_TRUE(WaitForDevices(0)) << "refused requests make no client";

  // Bytes right behind the request, before the answer: no answer at all.
  const size_t mark = service->Mark();
  // The two extra bytes come right behind the request. The service closes without sending any
  // status line, so the exchange returns an empty string.
  EXPECT_EQ(RawExchange(service->Port(), request("GET", upgrade) + std::string("\x81\x00", 2)), "");
  ASSERT_TRUE(WaitFor([&] { return service->Count("websocket: client sent data before handshake is complete", mark) == 1; }));
  EXPECT_TRUE(Devices().empty());
}

// ---------------------------------------------------------------------------
// Closing handshakes, seen from a peer of our own on a plain socket: close
// frames with any code, a peer that keeps its TCP connection open after its
// close frame, or one that closes it at once.

class WsCloseTest : public WsTest {
 protected:
  // The service's output reaches the test through a pipe: once the answer
  // to a later request has been logged, every earlier line is there too.
  void SyncLog(size_t mark) {
    // The GET's "Dao is bad" line is the later line SyncLog waits for. Every close line logged
    // before it has arrived by then.
    Http(service->Port(), http::verb::get, "/mac/?name=ws-test-sync-marker");
    ASSERT_TRUE(WaitFor([&] { return service->Count("Dao is bad", mark) >= 1; }));
  }
  std::vector<std::string> CloseLines(size_t mark) {
    // Sorted, because the peers close concurrently and their lines may come in any order.
    auto lines = service->Lines([](const std::string& m) { return m.rfind("errorwebsocket", 0) == 0; }, mark);
    std::sort(lines.begin(), lines.end());
    return lines;
  }
};

TEST_F(WsCloseTest, PeerThatKeepsItsConnectionOpenIsAnsweredUnregisteredAndClosed) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    const char* label;
    std::string frames;  // what the peer sends; it then keeps its TCP connection open
    std::string reply;   // the body of the service's close frame
    std::string line;    // the close line; empty: none
  };
  // A client close frame with a code and an optional reason. The service's reply carries only the
  // code, as echoed builds it.
  const auto close = [](unsigned code, const std::string& reason = "") { return ClientFrame(0x88, CloseBody(code, reason)); };
  const auto echoed = [](unsigned code) { return CloseBody(code); };
  // Codes that may not be sent on the wire, and a one-byte body, are answered with 1002 and logged
  // with no line.
  const std::string protocolError = CloseBody(1002);
  const std::vector<Case> cases = {
      {"1000 with a reason", close(1000, "bye"), echoed(1000), "errorwebsocket: close 1000 (normal): bye"},
      {"no status", ClientFrame(0x88, ""), "", "errorwebsocket: close 1005 (no status)"},
      {"1003", close(1003), echoed(1003), "errorwebsocket: close 1003 (unsupported data)"},
      {"1012", close(1012), echoed(1012), "errorwebsocket: close 1012"},
      {"1013", close(1013), echoed(1013), "errorwebsocket: close 1013"},
      {"1014", close(1014, "gateway"), echoed(1014), "errorwebsocket: close 1014: gateway"},
      {"3000", close(3000), echoed(3000), "errorwebsocket: close 3000"},
      {"4999", close(4999), echoed(4999), "errorwebsocket: close 4999"},
      {"1001 going away", close(1001), echoed(1001), ""},
      {"999", close(999), protocolError, ""},
      {"1004", close(1004), protocolError, ""},
      {"1005 on the wire", close(1005), protocolError, ""},
      {"1006 on the wire", close(1006), protocolError, ""},
      {"1015", close(1015), protocolError, ""},
      {"1016", close(1016), protocolError, ""},
      {"2999", close(2999), protocolError, ""},
      {"5000", close(5000), protocolError, ""},
      {"one-byte close", ClientFrame(0x88, "\x03"), protocolError, ""},
      {"reason not UTF-8", close(1000, "\xC0\xAF"), CloseBody(1007), ""},
      {"message of 513 bytes", ClientFrame(0x81, std::string(513, ' ')), CloseBody(1009), ""},
      {"text not UTF-8", ClientFrame(0x81, "\xFF"), CloseBody(1007), ""},
  };
  // All peers at once: each waits out the service's bound on its own.
  std::vector<std::unique_ptr<RawPeer>> peers;
  // All peers connect first, then all send together, so the service's waits on them run side by
  // side and not one after another.
  for (size_t i = 0; i < cases.size(); ++i) peers.push_back(std::make_unique<RawPeer>(service->Port()));
  ASSERT_TRUE(WaitForDevices(cases.size()));
  const std::string switching =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  // The head is checked byte for byte on one peer only. Every peer uses the same key, so the
  // others are the same.
  EXPECT_EQ(peers[0]->Head(), switching) << "exactly the status line and three headers";

  // The mark is taken after the connections, so only lines caused by the frames count.
  const size_t mark = service->Mark();
  for (size_t i = 0; i < cases.size(); ++i) peers[i]->Send(cases[i].frames);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    // ReadClose returns the body of the service's close frame. The no-status case expects an empty
    // body back.
    EXPECT_EQ(peers[i]->ReadClose(), std::optional<std::string>(cases[i].reply));
  }
  // Unregistered at once, well before any read deadline.
  EXPECT_TRUE(WaitForDevices(0));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    // The service closes the TCP connection itself, even though these peers keep their side open.
    EXPECT_TRUE(peers[i]->WaitClosed()) << "TCP connection still open";
  }
  ASSERT_NO_FATAL_FAILURE(SyncLog(mark));
  std::vector<std::string> want;
  // Only the cases with a line contribute one, at error level, sorted like CloseLines.
  for (const auto& c : cases)
    if (!c.line.empty()) want.push_back("error|" + c.line);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(CloseLines(mark), want);
}

TEST_F(WsCloseTest, PeerThatClosesItsSocketRightAfterItsCloseFrameIsLogged) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    const char* label;
    std::string body;
    std::string line;
  };
  const Case cases[] = {
      {"1000", CloseBody(1000, "bye"), "errorwebsocket: close 1000 (normal): bye"},
      {"1014", CloseBody(1014), "errorwebsocket: close 1014"},
      {"no status", "", "errorwebsocket: close 1005 (no status)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RawPeer peer(service->Port());
    ASSERT_TRUE(WaitForDevices(1));
    const size_t mark = service->Mark();
    // The socket is closed right after the close frame, before the service can reply. The close is
    // still logged, once per case.
    peer.SendClose(c.body);
    peer.Close();
    ASSERT_TRUE(WaitForDevices(0));
    ASSERT_NO_FATAL_FAILURE(SyncLog(mark));
    // Exactly one line, matching the code and any reason sent.
    EXPECT_EQ(CloseLines(mark), std::vector<std::string>{"error|" + c.line});
  }
}

TEST_F(WsCloseTest, PeerDroppedForAFullSendQueueIsClosedAfterItsCloseFrame) {
  ASSERT_NO_FATAL_FAILURE(Start("info"));
  // Never reads until it has been dropped; a small receive buffer fills fast.
  RawPeer slow(service->Port(), 4096);
  ASSERT_TRUE(WaitForDevices(1));
  // The number of changes is not needed here. The test only waits for the drop that the full queue
  // causes.
  PostChangesThatFillASendQueue();
  ASSERT_TRUE(WaitFor([&] { return Devices().empty(); }, 60s)) << "slow peer still registered";
  // What was queued, then an empty close frame; the peer does not answer it
  // and keeps its side open.
  EXPECT_EQ(slow.ReadClose(), std::optional<std::string>(""));
  // The test expects more frames than the queue holds.
  EXPECT_GE(slow.Frames(), Middlewares::SendQueue::Capacity + 1);
  // The service closes the connection even though the peer never answers its close frame.
  EXPECT_TRUE(slow.WaitClosed()) << "TCP connection still open";
}

// The same closing handshake in-process, where the thread sanitizer sees the

}  // namespace
