// HOCON reader: any text parses to a document or an error, never a crash, a
// leak or a hang; every lookup in a document answers. Includes are resolved
// against a folder that does not exist, and standard input is /dev/null, so
// an "include" of a device cannot block the run.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "check.h"
#include "hocon/hocon.h"

namespace {

// The keys the service reads, and a few short ones the fuzzer can reach.
constexpr std::string_view kKeys[] = {
    "serviceConfiguration.ApplicationConfiguration.ServicePort",
    "serviceConfiguration.ApplicationConfiguration.Environment",
    "serviceConfiguration.ApplicationConfiguration.MongoConnectionString",
    "logs.LoggerConfiguration.LogLevel",
    "logs.LoggerConfiguration.MaxSize",
    "a", "a.b", "a.b.c", "e", "e.x", "x", "..a..", "", ".",
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::freopen("/dev/null", "r", stdin)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [doc, err] = hocon::ParseString(text, "<fuzz>", "/nonexistent-fuzz-include-dir");
  FUZZ_CHECK(!doc != !err, "exactly one of document and error");
  if (err) {
    FUZZ_CHECK(err.Text().starts_with("<fuzz>:"), err.Text());
    return 0;
  }
  for (std::string_view key : kKeys) (void)doc->GetString(key, "fallback");
  // Keys taken from the text itself: every run of key characters before
  // a separator.
  size_t start = 0;
  for (size_t i = 0; i <= text.size() && i < 4096; ++i) {
    if (i == text.size() || text[i] == '=' || text[i] == ':' || text[i] == '{' || text[i] == '\n') {
      (void)doc->GetString(text.substr(start, i - start), "");
      start = i + 1;
    }
  }
  // The same text parses the same way again.
  auto [again, err2] = hocon::ParseString(text, "<fuzz>", "/nonexistent-fuzz-include-dir");
  FUZZ_CHECK(again && !err2, "a second parse of the same text failed: " + err2.Text());
  for (std::string_view key : kKeys)
    FUZZ_CHECK(again->GetString(key, "fallback") == doc->GetString(key, "fallback"), key);
  return 0;
}
