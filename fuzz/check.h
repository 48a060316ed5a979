#pragma once
// A property every fuzz target asserts: when it does not hold, the input is a
// finding; the message goes to standard error and the process aborts, which
// libFuzzer reports and saves the input for.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n  %.*s\n", file, line, what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

}  // namespace fuzz

#define FUZZ_CHECK(cond, detail)                                 \
  do {                                                           \
    if (!(cond)) ::fuzz::Fail(__FILE__, __LINE__, #cond, detail); \
  } while (0)
