#pragma once
// HTTP request router: exact paths, one method per route, query conditions,
// routes tried in registration order. Built once at start-up, then only read
// (safe to serve from many threads).
#include <memory>
#include <string>
#include <vector>

#include "httpserver/http.h"

namespace router {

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
  // Matches the request and runs its handler, or answers 301, 404 or 405.
  httpserver::asio::awaitable<void> ServeHTTP(httpserver::ResponseWriter& w,
                                              httpserver::Request& r) const;

 private:
  std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace router
