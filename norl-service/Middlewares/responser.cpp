/*
 * Writes JSON responses. ResponseWithJSON and ResponseWithError encode a JSON value and pass the
 * text to ResponseWithEncodedJSON, which sets the content type and writes the status and body. A
 * failed write is logged and not returned, so callers cannot see it.
 */
#include "Middlewares/responser.h"

#include "jsonenc/jsonenc.h"
#include "logcore/logger.h"

namespace Middlewares {

boost::asio::awaitable<void> Responser::ResponseWithJSON(httpserver::ResponseWriter& w, httpserver::Request& r,
                                                         int status, boost::json::value payload) const {
  co_await ResponseWithEncodedJSON(w, r, status, jsonenc::Encode(payload));
}

boost::asio::awaitable<void> Responser::ResponseWithEncodedJSON(httpserver::ResponseWriter& w,
                                                                httpserver::Request& r, int status,
                                                                std::string body) const {
  (void)r;
  // The header must be set before Write, which sends the headers together with the body.
  w.Header().set(httpserver::http::field::content_type, "application/json");
  if (auto err = co_await w.Write(status, std::move(body))) {
    logcore::Error().With("err", err).Msg("Problems with response");
  }
}

boost::asio::awaitable<void> Responser::ResponseWithError(httpserver::ResponseWriter& w, httpserver::Request& r,
                                                          int status, boost::json::value payload) const {
  co_await ResponseWithJSON(w, r, status, std::move(payload));
}

// Builds the one-field body {"status": text} used for plain status replies.
boost::json::value StatusReply(const std::string& text) { return boost::json::object{{"status", text}}; }

}  // namespace Middlewares
