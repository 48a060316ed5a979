#!/usr/bin/env bash
# Runs every test: installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, builds the tests labelled "concurrent" once more
# with ThreadSanitizer, starts a test database, runs all tests through CTest
# (the concurrent ones in both builds) and stops the database, and runs every
# fuzz target (clang, libFuzzer) once over its seed corpus. Exits non-zero on
# any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=${JOBS:-$(nproc)}

scripts/install.sh

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORL_SANITIZE=address,undefined >/dev/null
ninja -C build-asan -j "$JOBS"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORL_SANITIZE=thread >/dev/null
# The target tests_concurrent builds every test labelled "concurrent".
ninja -C build-tsan -j "$JOBS" tests_concurrent
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORL_FUZZ=ON \
      -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
ninja -C build-fuzz -j "$JOBS" fuzz

dbdir=$(mktemp -d /tmp/norl-testdb.XXXXXX)
trap 'scripts/testdb.sh stop "$dbdir"' EXIT
NORL_TEST_MONGO_URL=$(scripts/testdb.sh start "$dbdir")
export NORL_TEST_MONGO_URL

# The driver keeps its statistics in /dev/shm/mongoc-<pid>; a file left by a
# killed process whose number comes round again makes it warn on standard
# error at start-up, which the command-line tests would read as output of
# the service. The tests do not use those statistics.
export MONGOC_DISABLE_SHM=1

status=0
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}
echo "== ThreadSanitizer: the tests labelled concurrent"
ctest --test-dir build-tsan --output-on-failure -j "$JOBS" --timeout 600 -L concurrent ||
  { echo "ThreadSanitizer run FAILED"; status=1; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
echo "== Fuzz targets over their seed corpora"
ctest --test-dir build-fuzz --output-on-failure -j "$JOBS" --timeout 300 -L fuzz || status=1
# All tests of the sanitizer build; CTest's summary closes the output.
ctest --test-dir build-asan --output-on-failure -j "$JOBS" --timeout 600 || status=1
exit "$status"
