#!/usr/bin/env bash
# Runs the service: installs what is missing, makes the release build, starts
# a local FerretDB on 127.0.0.1:27017 with its data in .data/ (unless MongoUrl
# is set) and runs the service with the sample settings, logging to standard
# output. Extra arguments go to the service.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build korvu-norl-service

if [ -z "${MongoUrl:-}" ]; then
  mkdir -p .data/ferretdb
  scripts/testdb.sh run 27017 "$PWD/.data/ferretdb" >.data/ferretdb.log 2>&1 &
  db_pid=$!
  trap 'kill $db_pid 2>/dev/null || true' EXIT
  for _ in $(seq 1 100); do
    (exec 3<>/dev/tcp/127.0.0.1/27017) 2>/dev/null && break
    kill -0 $db_pid 2>/dev/null || { cat .data/ferretdb.log >&2; exit 1; }
    sleep 0.1
  done
fi

build/bin/korvu-norl-service -config norl-service/config.sample.hocon "$@"
