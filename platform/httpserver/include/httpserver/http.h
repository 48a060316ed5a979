#pragma once
// The handler interface of the HTTP/1.1 server: what a request handler sees
// of a request and how it answers. Handlers are coroutines running on the
// connection's strand of the server's I/O context; they must never block that
// thread (blocking work is awaited on an executor of its own).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "errors/error.h"

namespace httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using RequestMessage = http::request<http::string_body>;

struct Request {
  RequestMessage message;  // method, target, headers and the whole body
  tcp::endpoint remote;    // the direct TCP peer
  // Route variables: the query values the router matched, by name.
  std::map<std::string, std::string> vars;
};

// A connection taken over by a handler (the WebSocket upgrade). The server
// no longer reads, writes or closes it.
struct Hijacked {
  beast::tcp_stream stream;
  // Bytes the server had already read beyond the end of the request.
  beast::flat_buffer buffer;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers of the response; set them before Write.
  virtual http::fields& Header() = 0;
  // Sends the whole response: status line, headers, Content-Length and body.
  // Returns the write error, if any. A second call does nothing and returns
  // an error. A handler that never calls Write answers 200 with no body.
  virtual asio::awaitable<errors::Error> Write(int status, std::string body) = 0;
  // Whether Write (or Hijack) has been called.
  virtual bool Written() const = 0;
  // Takes the connection away from the server; nullopt when that is no
  // longer possible (already written or taken).
  virtual std::optional<Hijacked> Hijack() = 0;
};

using Handler = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;

}  // namespace httpserver
