#include "Payload/receiveMacListPayload.h"

#include <boost/json.hpp>
#include <iterator>
#include <utility>

#include "Models/jsonRead.h"
#include "textutil/textutil.h"

namespace Payload {
namespace {

std::string* Field(ReceiveMacListPayload& p, std::string_view key) {
  std::pair<std::string_view, std::string*> fields[] = {
      {"version", &p.Version}, {"service", &p.Service}, {"cmd", &p.Cmd}, {"Name", &p.Name}};
  auto* end = std::end(fields);
  auto* found = textutil::FindFold(std::begin(fields), end, key, [](const auto& entry) { return entry.first; });
  return found == end ? nullptr : found->second;
}

}  // namespace

errors::Error Decode(std::string_view message, ReceiveMacListPayload& out) {
  auto [value, err] = Models::ReadFirstJsonValue(message, Models::Utf8::Lenient);
  if (err) return err;

  ReceiveMacListPayload decoded;
  if (value.is_null()) {
    out = std::move(decoded);
    return {};
  }
  if (!value.is_object()) return errors::Error::New("acknowledgement is not a JSON object");
  for (const auto& member : value.get_object()) {
    std::string* field = Field(decoded, member.key());
    if (!field || member.value().is_null()) continue;
    if (!member.value().is_string())
      return errors::Error::New("acknowledgement member " + std::string(member.key()) + " is not a string");
    *field = std::string(member.value().get_string());
  }
  out = std::move(decoded);
  return {};
}

}  // namespace Payload
