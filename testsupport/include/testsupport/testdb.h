#pragma once
// The test database for tests that need one: scripts/testdb.sh starts it
// and prints its connection string, which the tests read from
// NORL_TEST_MONGO_URL; without it they are skipped.
#include <string>

namespace testsupport {

inline constexpr const char* kNoTestDatabase =
    "NORL_TEST_MONGO_URL is not set; start a test database with scripts/testdb.sh start";

// The connection string, or null when none is given.
const char* TestDatabaseUrl();
// A database name of the running test's own: the prefix, the process id and
// the test's name, cut to a length every database server takes.
std::string TestDatabaseName(const std::string& prefix);

}  // namespace testsupport
