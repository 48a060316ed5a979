#pragma once
// The message sent to access points: one MAC list and the sending service.
#include <boost/json/value.hpp>
#include <ostream>
#include <string>

#include "Models/macList.h"

namespace Payload {

inline constexpr const char* ServiceName = "norl-mac-service";

struct SendApPayload {
  std::string Name;
  Models::AddressList BlackList;  // absent: JSON null
  Models::AddressList WhiteList;  // absent: JSON null
  std::string Service;

  bool operator==(const SendApPayload&) const = default;
};

// The payload of a list, sent by this service.
SendApPayload FromMacList(const Models::MacList& list);

// {"Name":..,"BlackList":..,"WhiteList":..,"service":..}, members in this order.
boost::json::value ToJson(const SendApPayload& payload);

// The WebSocket text of a payload: compact, HTML-safe JSON and a line feed.
std::string EncodeMessage(const SendApPayload& payload);

// Log rendering: {{office [00:11:22:33:44:55] []} norl-mac-service}.
std::ostream& operator<<(std::ostream& os, const SendApPayload& payload);

}  // namespace Payload
