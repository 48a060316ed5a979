// Router: path cleaning and query matching on any request target.
//   - CleanPath is rooted, has no empty, "." or ".." segment, and cleaning a
//     clean path changes nothing;
//   - a request answered with 301 carries a Location that, requested again,
//     is not redirected;
//   - a query value written percent-encoded first in the query is found.
// The router has the service's route table; handlers answer 200.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "router/router.h"

namespace {

namespace asio = boost::asio;
namespace http = httpserver::http;

// Records the answer; the router never hijacks.
class RecordingWriter : public httpserver::ResponseWriter {
 public:
  http::fields& Header() override { return header_; }
  asio::awaitable<errors::Error> Write(int status, std::string body) override {
    if (written_) co_return errors::Error::New("written twice");
    written_ = true;
    status_ = status;
    body_ = std::move(body);
    co_return errors::Error();
  }
  bool Written() const override { return written_; }
  std::optional<httpserver::Hijacked> Hijack() override { return std::nullopt; }

  http::fields header_;
  bool written_ = false;
  int status_ = 0;
  std::string body_;
};

const router::Router& ServiceRouter() {
  static const router::Router* r = [] {
    auto* router = new router::Router;
    auto ok = [](httpserver::ResponseWriter& w, httpserver::Request&) -> asio::awaitable<void> {
      co_await w.Write(200, "ok");
    };
    router->HandleFunc("/mac/", ok).Methods("POST");
    router->HandleFunc("/mac/", ok).Methods("PUT");
    router->HandleFunc("/mac/", ok).Methods("DELETE").Queries("name", "{name}");
    router->HandleFunc("/mac/", ok).Methods("GET").Queries("limit", "{limit}").Queries("offset", "{offset}");
    router->HandleFunc("/mac/names", ok).Methods("GET");
    router->HandleFunc("/mac/", ok).Methods("GET").Queries("name", "{name}");
    router->HandleFunc("/connected/devices", ok).Methods("GET");
    router->HandleFunc("/MacLists", ok);
    router->HandleFunc("/getVersion", ok).Methods("GET");
    return router;
  }();
  return *r;
}

struct Answer {
  int status = 0;
  std::string location;
};

Answer Serve(http::verb method, std::string_view target) {
  httpserver::Request request;
  request.message.method(method);
  request.message.target(target);
  request.message.version(11);
  RecordingWriter writer;
  asio::io_context io;
  asio::co_spawn(io, ServiceRouter().ServeHTTP(writer, request), asio::detached);
  io.run();
  FUZZ_CHECK(writer.written_, target);
  Answer a;
  a.status = writer.status_;
  if (auto it = writer.header_.find(http::field::location); it != writer.header_.end())
    a.location = std::string(it->value());
  return a;
}

void CheckClean(std::string_view path) {
  std::string clean = router::CleanPath(path);
  FUZZ_CHECK(!clean.empty() && clean[0] == '/', clean);
  FUZZ_CHECK(router::CleanPath(clean) == clean, clean);
  // No empty, "." or ".." segment (the trailing slash aside).
  std::string_view rest = std::string_view(clean).substr(1);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (clean == "/") return;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view seg = rest.substr(i, j - i);
    FUZZ_CHECK(!seg.empty() && seg != "." && seg != "..", clean);
    i = j + 1;
  }
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  static constexpr http::verb kMethods[] = {http::verb::get, http::verb::post, http::verb::put,
                                            http::verb::delete_, http::verb::head, http::verb::options};
  http::verb method = kMethods[data[0] % std::size(kMethods)];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  CheckClean(input);

  Answer first = Serve(method, input);
  FUZZ_CHECK(first.status == 200 || first.status == 301 || first.status == 404 || first.status == 405, input);
  if (first.status == 301) {
    FUZZ_CHECK(!first.location.empty(), input);
    Answer second = Serve(method, first.location);
    FUZZ_CHECK(second.status != 301, std::string(input) + " -> " + first.location + " -> " + second.location);
  }

  // The input split at its first zero byte into a key and a value: written
  // encoded in front of the rest of the query, the value is found.
  size_t zero = input.find('\0');
  if (zero != std::string_view::npos) {
    std::string_view key = input.substr(0, zero);
    std::string_view rest = input.substr(zero + 1);
    size_t zero2 = rest.find('\0');
    std::string_view value = rest.substr(0, zero2);
    std::string_view tail = zero2 == std::string_view::npos ? std::string_view() : rest.substr(zero2 + 1);
    std::string query = PercentEncode(key) + "=" + PercentEncode(value) + "&" + std::string(tail);
    auto found = router::QueryValue(query, key);
    FUZZ_CHECK(found && *found == value, query);
  }
  (void)router::QueryValue(input, "name");
  (void)router::QueryValue(input, "");
  return 0;
}
