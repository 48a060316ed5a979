#include "Payload/sendApPayload.h"

#include <boost/json.hpp>

#include "jsonenc/jsonenc.h"

namespace Payload {
namespace {

boost::json::value ListToJson(const Models::AddressList& list) {
  if (!list) return nullptr;
  boost::json::array out;
  out.reserve(list->size());
  for (const auto& address : *list) out.emplace_back(address);
  return out;
}

void PrintList(std::ostream& os, const Models::AddressList& list) {
  os << '[';
  if (list) {
    for (size_t i = 0; i < list->size(); ++i) {
      if (i) os << ' ';
      os << (*list)[i];
    }
  }
  os << ']';
}

}  // namespace

SendApPayload FromMacList(const Models::MacList& list) {
  return SendApPayload{list.Name, list.BlackList, list.WhiteList, ServiceName};
}

boost::json::value ToJson(const SendApPayload& payload) {
  boost::json::object out;
  out.reserve(4);
  out.emplace("Name", payload.Name);
  out.emplace("BlackList", ListToJson(payload.BlackList));
  out.emplace("WhiteList", ListToJson(payload.WhiteList));
  out.emplace("service", payload.Service);
  return out;
}

std::string EncodeMessage(const SendApPayload& payload) {
  std::string text = jsonenc::Encode(ToJson(payload));
  text += '\n';
  return text;
}

std::ostream& operator<<(std::ostream& os, const SendApPayload& payload) {
  os << "{{" << payload.Name << ' ';
  PrintList(os, payload.BlackList);
  os << ' ';
  PrintList(os, payload.WhiteList);
  return os << "} " << payload.Service << '}';
}

}  // namespace Payload
