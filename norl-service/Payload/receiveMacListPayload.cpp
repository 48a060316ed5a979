#include "Payload/receiveMacListPayload.h"

#include <boost/json.hpp>
#include <utility>

#include "Models/macList.h"

namespace Payload {
namespace {

std::string* Field(ReceiveMacListPayload& p, std::string_view key) {
  std::pair<std::string_view, std::string*> fields[] = {
      {"version", &p.Version}, {"service", &p.Service}, {"cmd", &p.Cmd}, {"Name", &p.Name}};
  for (auto& [name, field] : fields)
    if (name == key) return field;
  for (auto& [name, field] : fields)
    if (Models::EqualFold(name, key)) return field;
  return nullptr;
}

}  // namespace

errors::Error Decode(std::string_view message, ReceiveMacListPayload& out) {
  boost::json::parse_options options;
  options.max_depth = 1024;  // deep values in ignored members are still JSON
  options.allow_invalid_utf8 = true;
  boost::json::parser parser(boost::json::storage_ptr(), options);
  boost::system::error_code ec;
  parser.write_some(message.data(), message.size(), ec);
  if (ec) return errors::Error::New(ec.message());
  boost::json::value value = parser.release();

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
