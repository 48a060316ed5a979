// The router's matching rules, exercised over real sockets through the HTTP
// server with a route table shaped like the service's.
#include <gtest/gtest.h>

#include "httpserver/testing.h"
#include "router/router.h"

namespace {

using httpserver::testing::RawRequest;

// A handler that answers with its route's name and the route variables.
httpserver::Handler Echo(std::string name) {
  return [name](httpserver::ResponseWriter& w, httpserver::Request& r) -> boost::asio::awaitable<void> {
    std::string body = name;
    for (const auto& [k, v] : r.vars) body += " " + k + "=" + v;
    co_await w.Write(200, body);
  };
}

std::shared_ptr<router::Router> ServiceShapedRouter() {
  auto r = std::make_shared<router::Router>();
  r->HandleFunc("/mac/", Echo("create")).Methods("POST");
  r->HandleFunc("/mac/", Echo("update")).Methods("PUT");
  r->HandleFunc("/mac/", Echo("remove")).Methods("DELETE").Queries("name", "{name}");
  r->HandleFunc("/mac/", Echo("page")).Methods("GET").Queries("limit", "{limit}").Queries("offset", "{offset}");
  r->HandleFunc("/mac/names", Echo("names")).Methods("GET");
  r->HandleFunc("/mac/", Echo("one")).Methods("GET").Queries("name", "{name}");
  r->HandleFunc("/connected/devices", Echo("devices")).Methods("GET");
  r->HandleFunc("/MacLists", Echo("ws"));
  r->HandleFunc("/getVersion", Echo("version")).Methods("GET");
  return r;
}

struct Case {
  const char* name;
  const char* method;
  const char* target;
  int status;
  const char* body;      // expected body
  const char* location;  // expected Location header, or nullptr for none
};

const Case kCases[] = {
    {"version", "GET", "/getVersion", 200, "version", nullptr},
    {"version_post_405", "POST", "/getVersion", 405, "", nullptr},
    {"version_small_v_404", "GET", "/getversion", 404, "404 page not found\n", nullptr},
    {"version_trailing_slash_404", "GET", "/getVersion/", 404, "404 page not found\n", nullptr},
    {"mac_without_slash_404", "GET", "/mac", 404, "404 page not found\n", nullptr},
    {"unknown_path_404", "DELETE", "/nothing/here", 404, "404 page not found\n", nullptr},
    {"page_wins_over_name", "GET", "/mac/?name=a&limit=1&offset=0", 200, "page limit=1 offset=0", nullptr},
    {"limit_alone_405", "GET", "/mac/?limit=5", 405, "", nullptr},
    {"get_no_query_405", "GET", "/mac/", 405, "", nullptr},
    {"delete_empty_name", "DELETE", "/mac/?name=", 200, "remove name=", nullptr},
    {"delete_key_without_equals", "DELETE", "/mac/?name", 200, "remove name=", nullptr},
    {"delete_no_query_405", "DELETE", "/mac/", 405, "", nullptr},
    {"patch_405", "PATCH", "/mac/", 405, "", nullptr},
    {"name_percent_blank", "GET", "/mac/?name=a%20b", 200, "one name=a b", nullptr},
    {"name_plus_blank", "GET", "/mac/?name=a+b", 200, "one name=a b", nullptr},
    {"name_first_occurrence", "GET", "/mac/?name=a&name=b", 200, "one name=a", nullptr},
    {"semicolon_separates", "GET", "/mac/?x=1;name=c", 200, "one name=c", nullptr},
    {"encoded_key", "GET", "/mac/?%6Eame=d", 200, "one name=d", nullptr},
    {"undecodable_pair_skipped", "GET", "/mac/?name=%zz&name=e", 200, "one name=e", nullptr},
    {"put_any_query", "PUT", "/mac/?whatever=1", 200, "update", nullptr},
    {"post_any_query", "POST", "/mac/?name=x", 200, "create", nullptr},
    {"names", "GET", "/mac/names", 200, "names", nullptr},
    {"websocket_any_method", "DELETE", "/MacLists", 200, "ws", nullptr},
    {"double_slash_301", "GET", "//mac/names", 301, "", "/mac/names"},
    {"dot_segments_301_keeps_query", "GET", "/a/../mac/./?name=x", 301, "", "/mac/?name=x"},
    {"trailing_slash_kept_in_301", "GET", "/mac//", 301, "", "/mac/"},
    {"dotdot_above_root_301", "GET", "/../getVersion", 301, "", "/getVersion"},
    {"encoded_slash_in_path", "GET", "/mac%2Fnames", 200, "names", nullptr},
    {"301_location_escapes_decoded_question_mark", "GET", "//a%3Fb", 301, "", "/a%3Fb"},
    {"301_location_escapes_blank_and_percent", "GET", "/x%20y/./%25z", 301, "", "/x%20y/%25z"},
    {"301_location_keeps_path_punctuation", "GET", "//a:b@c;d=e,f+g$h&i~j", 301, "", "/a:b@c;d=e,f+g$h&i~j"},
};

class ServiceShaped : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    router_ = ServiceShapedRouter();
    server_ = new httpserver::testing::TestServer(
        [r = router_](httpserver::ResponseWriter& w, httpserver::Request& req) { return r->ServeHTTP(w, req); });
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static std::shared_ptr<router::Router> router_;
  static httpserver::testing::TestServer* server_;
};

std::shared_ptr<router::Router> ServiceShaped::router_;
httpserver::testing::TestServer* ServiceShaped::server_ = nullptr;

class RouterTest : public ServiceShaped, public ::testing::WithParamInterface<Case> {};

TEST_P(RouterTest, Answers) {
  const Case& c = GetParam();
  auto res = httpserver::testing::Exchange(server_->Loopback(), RawRequest(c.method, c.target));
  EXPECT_EQ(static_cast<int>(res.result_int()), c.status);
  EXPECT_EQ(res.body(), c.body);
  if (c.location) {
    EXPECT_EQ(res[boost::beast::http::field::location], c.location);
  } else {
    EXPECT_EQ(res.count(boost::beast::http::field::location), 0u);
  }
  EXPECT_EQ(res.count(boost::beast::http::field::allow), 0u);  // no list of allowed methods
  if (c.status == 404) {
    EXPECT_EQ(res[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RouterTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST_F(ServiceShaped, HeadOnGetRouteIs405) {
  httpserver::testing::Client client(server_->Loopback());
  client.Send(RawRequest("HEAD", "/getVersion"));
  auto res = client.Read(true);
  EXPECT_EQ(res.result_int(), 405u);
}

TEST(CleanPath, Forms) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"", "/"},          {"/", "/"},           {"/a//b", "/a/b"}, {"/a/./b/", "/a/b/"},
      {"/a/../..", "/"},  {"a/b", "/a/b"},      {"/a/..//", "/"},  {"/mac/", "/mac/"},
  };
  for (const auto& row : rows) EXPECT_EQ(router::CleanPath(row.in), row.out) << "input " << row.in;
}

}  // namespace

namespace {

TEST(RouterPaths, DistinctInRegistrationOrder) {
  const std::vector<std::string> want{"/mac/", "/mac/names", "/connected/devices", "/MacLists", "/getVersion"};
  EXPECT_EQ(ServiceShapedRouter()->Paths(), want);
}

}  // namespace
