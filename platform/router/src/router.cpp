#include "router/router.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>
#include <utility>

#include "textutil/textutil.h"

namespace router {

namespace {

// Lexical clean-up of a slash-separated path: repeated slashes become one,
// "." segments go, ".." removes the segment before it (never above the
// root). The result is rooted and has no trailing slash unless it is "/".
std::string cleanRooted(std::string_view p) {
  std::vector<std::string_view> segments;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else {
      segments.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : segments) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

// The path as it goes into a URL: bytes other than letters, digits,
// "-_.~" and "$&+,/:;=@" are percent-escaped, so that a decoded "?", "#",
// "%" or blank in the path cannot change what the URL names.
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-_.~$&+,/:;=@";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
        kKept.find(c) != std::string_view::npos) {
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

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string clean = cleanRooted(path);
  // A trailing slash is part of the route ("/mac/" is not "/mac").
  if (path.back() == '/' && clean != "/") clean += '/';
  return clean;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  size_t i = 0;
  while (i <= query.size()) {
    size_t j = query.find_first_of("&;", i);
    if (j == std::string_view::npos) j = query.size();
    std::string_view pair = query.substr(i, j - i);
    i = j + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto k = textutil::PercentDecode(rawKey, textutil::Plus::AsBlank);
    auto v = textutil::PercentDecode(rawValue, textutil::Plus::AsBlank);
    if (!k || !v) continue;  // a pair that does not decode is skipped
    if (*k == key) return v;
  }
  return std::nullopt;
}

Route& Route::Methods(std::string method) {
  method_ = std::move(method);
  return *this;
}

Route& Route::Queries(std::string key, std::string pattern) {
  std::string var = pattern;
  if (var.size() >= 2 && var.front() == '{' && var.back() == '}') var = var.substr(1, var.size() - 2);
  queries_.push_back(Condition{std::move(key), std::move(var)});
  return *this;
}

std::vector<std::string> Router::Paths() const {
  std::vector<std::string> paths;
  for (const auto& route : routes_)
    if (std::find(paths.begin(), paths.end(), route->path_) == paths.end()) paths.push_back(route->path_);
  return paths;
}

Route& Router::HandleFunc(std::string path, httpserver::Handler handler) {
  auto route = std::make_unique<Route>();
  route->path_ = std::move(path);
  route->handler_ = std::move(handler);
  routes_.push_back(std::move(route));
  return *routes_.back();
}

httpserver::asio::awaitable<void> Router::ServeHTTP(httpserver::ResponseWriter& w,
                                                    httpserver::Request& r) const {
  std::string_view target(r.message.target().data(), r.message.target().size());
  // Absolute form: keep what follows the authority.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.substr(0, scheme.size()) == scheme) {
      size_t slash = target.find_first_of("/?", scheme.size());
      target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
      break;
    }
  }
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  std::string_view rawQuery = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  std::string path = textutil::PercentDecode(rawPath).value_or(std::string(rawPath));

  std::string clean = CleanPath(path);
  if (clean != path) {
    std::string location = escapePath(clean);
    if (!rawQuery.empty()) {
      location += '?';
      location += rawQuery;
    }
    w.Header().set(httpserver::http::field::location, location);
    co_await w.Write(301, "");
    co_return;
  }

  std::string_view method(r.message.method_string().data(), r.message.method_string().size());
  bool methodDiffered = false;
  for (const auto& route : routes_) {
    if (route->path_ != path) continue;
    if (r.route.empty()) r.route = route->path_;
    std::map<std::string, std::string> vars;
    bool queriesMatch = true;
    for (const auto& cond : route->queries_) {
      auto value = QueryValue(rawQuery, cond.key);
      if (!value) {
        queriesMatch = false;
        break;
      }
      vars[cond.var] = std::move(*value);
    }
    if (!queriesMatch) continue;
    if (!route->method_.empty() && route->method_ != method) {
      methodDiffered = true;
      continue;
    }
    r.vars = std::move(vars);
    co_await route->handler_(w, r);
    co_return;
  }

  if (methodDiffered) {
    co_await w.Write(405, "");
    co_return;
  }
  w.Header().set(httpserver::http::field::content_type, "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  co_await w.Write(404, "404 page not found\n");
}

}  // namespace router
