#pragma once
// HTTP request router: exact paths, one method per route, query conditions,
// routes tried in registration order. Built once at start-up, then only read
// (safe to serve from many threads).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpserver/http.h"

namespace router {

// The clean form of a request path: repeated slashes, "." and ".." segments
// resolved lexically, rooted at "/", a trailing slash kept.
std::string CleanPath(std::string_view path);

// The URL-decoded value of the first occurrence of key in a raw query
// ("&" and ";" separate pairs, "+" is a blank); nullopt when absent. Pairs
// that do not decode are skipped.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);

class Route {
 public:
  // Restricts the route to one method ("GET", "POST", ...).
  Route& Methods(std::string method);
  // Adds a query condition: the key must occur in the query; pattern is
  // "{var}" and binds the first occurrence's value to the route variable var.
  Route& Queries(std::string key, std::string pattern);

 private:
  friend class Router;
  std::string path_;
  std::string method_;  // empty: any method
  struct Condition {
    std::string key;
    std::string var;
  };
  std::vector<Condition> queries_;
  httpserver::Handler handler_;
};

class Router {
 public:
  Route& HandleFunc(std::string path, httpserver::Handler handler);
  // The distinct paths of the routes, in registration order.
  std::vector<std::string> Paths() const;
  // Matches the request and runs its handler, or answers 301, 404 or 405.
  // Sets r.route to the path of the first route whose path matches, also
  // when its method or query conditions do not.
  httpserver::asio::awaitable<void> ServeHTTP(httpserver::ResponseWriter& w,
                                              httpserver::Request& r) const;

 private:
  std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace router
