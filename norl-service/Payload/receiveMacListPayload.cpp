/*
 * Decodes access point acknowledgements. A fast path reads the plain {"Name":"..."} shape
 * directly; anything else goes to the lenient JSON reader with case-insensitive member matching.
 * Both paths fill a fresh payload, and a failure leaves out unchanged.
 */
#include "Payload/receiveMacListPayload.h"

#include <boost/json.hpp>
#include <iterator>
#include <utility>

#include "Models/jsonRead.h"
#include "textutil/textutil.h"

namespace Payload {
namespace {

// Returns a pointer into p for the four known keys only, so Decode writes straight into the
// matched field.
std::string* Field(ReceiveMacListPayload& p, std::string_view key) {
  std::pair<std::string_view, std::string*> fields[] = {
      {"version", &p.Version}, {"service", &p.Service}, {"cmd", &p.Cmd}, {"Name", &p.Name}};
  auto* end = std::end(fields);
  auto* found = textutil::FindFold(std::begin(fields), end, key, [](const auto& entry) { return entry.first; });
  return found == end ? nullptr : found->second;
}

// The acknowledgement as access points send it, {"Name":"..."} with a name
// that needs no escapes, read without a parser; false for anything else.
// What follows the object is ignored, as the parser ignores it.
bool DecodePlain(std::string_view message, ReceiveMacListPayload& out) {
  // {"Name":"office"} and {"Name":"office"}xyz both give office. A backslash or control byte falls
  // back to the parser, while bytes from 0x80 up pass unchecked, as under lenient UTF-8. The end
  // check rejects a missing closing quote or brace.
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

// Any other layout, such as extra spaces or other members, takes the parser path. A later member
// matching the same field overwrites an earlier one: {"name":"a","Name":"b"} gives b.
errors::Error Decode(std::string_view message, ReceiveMacListPayload& out) {
  if (DecodePlain(message, out)) return {};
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
