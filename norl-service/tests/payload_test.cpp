// The two access-point messages: the JSON sent for a list and the decoding
// of acknowledgements.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "Payload/receiveMacListPayload.h"
#include "Payload/sendApPayload.h"

namespace {

using Payload::ReceiveMacListPayload;
using Payload::SendApPayload;

// EncodeMessage ends the JSON object with a newline and puts the service member after the three
// list fields. The log rendering wraps the list form in braces with the service after it, and an
// absent list shows as [].
TEST(SendApPayloadTest, MessageAndRendering) {
  struct Case {
    const char* label;
    SendApPayload payload;
    std::string message;
    std::string rendering;
  };
  const Case cases[] = {
      {"change", {"office", std::vector<std::string>{"00:11:22:33:44:55"}, std::vector<std::string>{}, "norl-mac-service"},
       R"({"Name":"office","BlackList":["00:11:22:33:44:55"],"WhiteList":[],"service":"norl-mac-service"})"
       "\n",
       "{{office [00:11:22:33:44:55] []} norl-mac-service}"},
      {"deletion notice", {"office", std::nullopt, std::nullopt, "norl-mac-service"},
       R"({"Name":"office","BlackList":null,"WhiteList":null,"service":"norl-mac-service"})"
       "\n",
       "{{office [] []} norl-mac-service}"},
      {"html-safe escapes", {"a<b>&\"c", std::vector<std::string>{"x", "y"}, std::nullopt, "norl-mac-service"},
       R"({"Name":"a\u003cb\u003e\u0026\"c","BlackList":["x","y"],"WhiteList":null,"service":"norl-mac-service"})"
       "\n",
       "{{a<b>&\"c [x y] []} norl-mac-service}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Payload::EncodeMessage(c.payload), c.message) << c.label;
    std::ostringstream os;
    os << c.payload;
    EXPECT_EQ(os.str(), c.rendering) << c.label;
  }
}

// Decode reads only the first JSON value and matches member names in any letter case. Among
// matching members the later one always wins, even over an exact-case one, unlike MacList
// decoding. Raw control characters in strings are refused, while bytes that are not UTF-8 pass
// through unchanged.
TEST(ReceiveMacListPayloadTest, Decode) {
  struct Case {
    const char* label;
    std::string message;
    bool ok;
    ReceiveMacListPayload want;
  };
  // Two hundred nested arrays go inside an unknown member, and that case expects Decode to accept
  // them.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const Case cases[] = {
      {"minimal", R"({"Name":"office"})", true, {"", "", "", "office"}},
      {"all members", R"({"version":"1","service":"ap","cmd":"ack","Name":"office"})", true, {"1", "ap", "ack", "office"}},
      {"any letter case", R"({"VERSION":"1","Service":"ap","CMD":"ack","nAmE":"office"})", true, {"1", "ap", "ack", "office"}},
      {"later member wins", R"({"Name":"a","name":"b"})", true, {"", "", "", "b"}},
      {"repeated member", R"({"Name":"a","Name":"b"})", true, {"", "", "", "b"}},
      {"null members", R"({"Name":null,"cmd":null})", true, {}},
      {"null message", "null", true, {}},
      {"empty object", "{}", true, {}},
      {"unknown members of any type", R"({"Name":"office","n":5,"x":{"y":[true]},"deep":)" + deep + "}", true,
       {"", "", "", "office"}},
      {"only the first value counts", R"( {"Name":"office"} {"Name":5} tail)", true, {"", "", "", "office"}},
      {"text right after the object", R"({"Name":"office"}{"Name":5)", true, {"", "", "", "office"}},
      {"escapes in the name", R"({"Name":"of\"f\u0069ce\\"})", true, {"", "", "", "of\"fice\\"}},
      {"bytes that are not UTF-8", "{\"Name\":\"b\xff\xfe\"}", true, {"", "", "", "b\xff\xfe"}},
      {"raw control character in the name", "{\"Name\":\"a\tb\"}", false, {}},
      {"name then another member", R"({"Name":"office","cmd":"ack"})", true, {"", "", "ack", "office"}},
      {"number as Name", R"({"Name":5})", false, {}},
      {"object as cmd", R"({"Name":"office","cmd":{}})", false, {}},
      {"array as version", R"({"version":[]})", false, {}},
      {"boolean as service", R"({"service":true})", false, {}},
      {"array message", R"(["office"])", false, {}},
      {"string message", R"("office")", false, {}},
      {"number message", "5", false, {}},
      {"not JSON", "office", false, {}},
      {"unfinished", R"({"Name":"office")", false, {}},
      {"empty", "", false, {}},
  };
  for (const auto& c : cases) {
    // Stale fields show that a missing or null member leaves its field empty rather than keeping
    // the old value.
    ReceiveMacListPayload got{"stale", "stale", "stale", "stale"};
    const auto err = Payload::Decode(c.message, got);
    // err is true on failure, so !err must equal the expected success.
    EXPECT_EQ(!err, c.ok) << c.label << ": " << err.Text();
    // After a refusal, the contents of got are not checked.
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.label;
    }
  }
}

}  // namespace
