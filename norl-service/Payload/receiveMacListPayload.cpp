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

// The acknowledgement as access points send it, {"Name":"..."} with a name
// that needs no escapes, read without a parser; false for anything else.
// What follows the object is ignored, as the parser ignores it.
bool DecodePlain(std::string_view message, ReceiveMacListPayload& out) {
  static constexpr std::string_view head = R"({"Name":")";
  if (!message.starts_with(head)) return false;
  message.remove_prefix(head.size());
  std::size_t end = 0;
  while (end < message.size()) {
    const auto c = static_cast<unsigned char>(message[end]);
    if (c == '"') break;
    if (c == '\\' || c < 0x20) return false;
    ++end;
  }
  if (end + 1 >= message.size() || message[end + 1] != '}') return false;
  out = ReceiveMacListPayload{};
  out.Name.assign(message.data(), end);
  return true;
}

}  // namespace

errors::Error Decode(std::string_view message, ReceiveMacListPayload& out) {
  if (DecodePlain(message, out)) return {};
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
