/*
 * Builds what is sent to access points. FromMacList stamps ServiceName, ToJson fixes the member
 * order, and EncodeMessage appends the line feed that an OutgoingMessage's text includes.
 */
#include "Payload/sendApPayload.h"

#include <boost/json.hpp>

#include "jsonenc/jsonenc.h"

namespace Payload {
SendApPayload FromMacList(const Models::MacList& list) {
  return SendApPayload{list.Name, list.BlackList, list.WhiteList, ServiceName};
}

boost::json::value ToJson(const SendApPayload& payload) {
  boost::json::object out;
  out.reserve(4);
  out.emplace("Name", payload.Name);
  out.emplace("BlackList", Models::ToJson(payload.BlackList));
  out.emplace("WhiteList", Models::ToJson(payload.WhiteList));
  out.emplace("service", payload.Service);
  return out;
}

// The line feed follows the compact JSON, so the message text ends in it.
std::string EncodeMessage(const SendApPayload& payload) {
  std::string text = jsonenc::Encode(ToJson(payload));
  text += '\n';
  return text;
}

std::ostream& operator<<(std::ostream& os, const SendApPayload& payload) {
  os << '{';
  Models::PrintMacList(os, payload.Name, payload.BlackList, payload.WhiteList);
  return os << ' ' << payload.Service << '}';
}

}  // namespace Payload
