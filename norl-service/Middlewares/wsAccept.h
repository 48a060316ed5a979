#pragma once
// The WebSocket opening handshake's Sec-WebSocket-Accept value. Pure; any
// thread.
#include <string>
#include <string_view>

namespace Middlewares {

// Base64 of the SHA-1 of the client's Sec-WebSocket-Key and the protocol's
// fixed GUID (RFC 6455, section 4.2.2).
std::string WebSocketAccept(std::string_view key);

}  // namespace Middlewares
