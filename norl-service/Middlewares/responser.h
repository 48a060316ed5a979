#pragma once
// Writes the service's JSON answers. Stateless: one Responser may be used by
// any number of requests at once.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "httpserver/http.h"

namespace Middlewares {

class Responser {
 public:
  // Answers with the status and the payload as compact JSON, Content-Type
  // application/json (replacing any earlier value). A failed body write is
  // logged ("Problems with response") and otherwise ignored.
  boost::asio::awaitable<void> ResponseWithJSON(httpserver::ResponseWriter& w, httpserver::Request& r, int status,
                                                boost::json::value payload) const;
  // The same with the payload encoded already (a JSON text).
  boost::asio::awaitable<void> ResponseWithEncodedJSON(httpserver::ResponseWriter& w, httpserver::Request& r,
                                                       int status, std::string body) const;
  // The same as ResponseWithJSON; used on failure paths.
  boost::asio::awaitable<void> ResponseWithError(httpserver::ResponseWriter& w, httpserver::Request& r, int status,
                                                 boost::json::value payload) const;
};

// The status reply {"status": text}.
boost::json::value StatusReply(const std::string& text);

}  // namespace Middlewares
