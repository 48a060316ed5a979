#pragma once
// An access point's acknowledgement of a list it received.
#include <string>
#include <string_view>

#include "errors/error.h"

namespace Payload {

struct ReceiveMacListPayload {
  std::string Version;  // "version", read but not used
  std::string Service;  // "service", read but not used
  std::string Cmd;      // "cmd", read but not used
  std::string Name;     // "Name", the acknowledged list

  bool operator==(const ReceiveMacListPayload&) const = default;
};

// Decodes the first JSON value of a message into out (a fresh payload);
// anything after that value is ignored. Members are matched without regard to
// case and applied in message order; other members are ignored whatever
// their values; null or a missing member leaves the field empty. An empty or
// malformed message, a value that is neither an object nor null, or one of
// the four members holding anything but a string or null is an error.
errors::Error Decode(std::string_view message, ReceiveMacListPayload& out);

}  // namespace Payload
