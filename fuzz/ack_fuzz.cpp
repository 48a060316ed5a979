// Acknowledgement decoder (messages from access points): any message
// decodes to a payload or an error, never a crash; a decoded payload written
// back as a JSON object decodes to the same payload.
#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "Payload/receiveMacListPayload.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view message(reinterpret_cast<const char*>(data), size);
  Payload::ReceiveMacListPayload payload;
  if (Payload::Decode(message, payload)) return 0;

  boost::json::object object;
  object["version"] = payload.Version;
  object["service"] = payload.Service;
  object["cmd"] = payload.Cmd;
  object["Name"] = payload.Name;
  std::string text = boost::json::serialize(object);
  Payload::ReceiveMacListPayload again;
  auto err = Payload::Decode(text, again);
  FUZZ_CHECK(!err, text + ": " + err.Text());
  FUZZ_CHECK(again == payload, text);
  return 0;
}
