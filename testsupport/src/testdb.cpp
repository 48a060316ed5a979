/*
 * Reads the test database's connection string from the environment and builds per-test database
 * names.
 */
#include "testsupport/testdb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace testsupport {

const char* TestDatabaseUrl() {
  const char* url = std::getenv("NORL_TEST_MONGO_URL");
  // An empty variable counts as unset.
  return url && *url ? url : nullptr;
}

std::string TestDatabaseName(const std::string& prefix) {
  const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  return prefix + "_" + std::to_string(getpid()) + "_" + test.substr(0, 24);
}

}  // namespace testsupport
