// MAC list request body decoder (POST and PUT /mac/): any body decodes to a
// list or an error, never a crash; a decoded list, encoded by the service's
// JSON writer and decoded again, is the same list.
#include <cstdint>
#include <sstream>
#include <string>

#include "Models/macList.h"
#include "Routes/macRoute.h"
#include "check.h"
#include "jsonenc/jsonenc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  Models::MacList list;
  if (Routes::DecodeMacList(body, list)) return 0;

  std::string encoded = jsonenc::Encode(Models::ToJson(list));
  Models::MacList again;
  auto err = Routes::DecodeMacList(encoded, again);
  FUZZ_CHECK(!err, encoded + ": " + err.Text());
  FUZZ_CHECK(again == list, encoded);
  FUZZ_CHECK(jsonenc::Encode(Models::ToJson(again)) == encoded, encoded);

  // The log rendering takes any list.
  std::ostringstream log;
  log << list;
  return 0;
}
