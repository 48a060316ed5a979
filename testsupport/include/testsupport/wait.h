#pragma once
// Waiting for a condition in tests: polls `done` until it holds or the limit
// passes. Tests wait for what they check with a generous limit, never for a
// fixed time.
#include <chrono>
#include <functional>

namespace testsupport {

// True once `done` holds, false when `limit` passed first.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace testsupport
