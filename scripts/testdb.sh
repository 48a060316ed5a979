#!/usr/bin/env bash
# An isolated FerretDB (SQLite backend, loopback only, telemetry off) for tests.
#   scripts/testdb.sh start [DIR]  starts one in DIR (default: a new temporary
#                                  folder) on a free loopback port, waits until
#                                  it answers and prints its connection string
#   scripts/testdb.sh stop DIR     stops the instance started in DIR and
#                                  removes DIR
#   scripts/testdb.sh run PORT DIR runs one in the foreground (the run command)
set -euo pipefail

FERRETDB=${FERRETDB:-ferretdb}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

wait_ready() {  # port pid
  for _ in $(seq 1 200); do
    if ! kill -0 "$2" 2>/dev/null; then return 1; fi
    if python3 - "$1" <<'PY' 2>/dev/null; then return 0; fi
import socket, struct, sys
# OP_MSG {ping: 1, $db: "admin"}; ready when a reply comes back.
def cstr(s): return s.encode() + b"\0"
doc = b"\x10" + cstr("ping") + struct.pack("<i", 1) + b"\x02" + cstr("$db") + struct.pack("<i", 6) + cstr("admin")
doc = struct.pack("<i", len(doc) + 5) + doc + b"\0"
body = struct.pack("<I", 0) + b"\0" + doc
msg = struct.pack("<iiii", 16 + len(body), 1, 0, 2013) + body
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1)
s.sendall(msg)
s.settimeout(2)
if len(s.recv(16)) < 16: sys.exit(1)
PY
    sleep 0.1
  done
  return 1
}

args() {  # port dir
  echo --handler=sqlite "--sqlite-url=file:$2/data/" "--state-dir=$2/state" \
       "--listen-addr=127.0.0.1:$1" --debug-addr=- --telemetry=disable --log-level=warn
}

case "${1:-}" in
  start)
    dir=${2:-$(mktemp -d /tmp/norl-testdb.XXXXXX)}
    mkdir -p "$dir/data" "$dir/state"
    port=$(free_port)
    # shellcheck disable=SC2046
    setsid "$FERRETDB" $(args "$port" "$dir") >"$dir/ferretdb.log" 2>&1 < /dev/null &
    echo $! >"$dir/pid"
    if ! wait_ready "$port" "$(cat "$dir/pid")"; then
      echo "test database did not start; its log:" >&2
      cat "$dir/ferretdb.log" >&2
      exit 1
    fi
    echo "mongodb://127.0.0.1:$port/"
    ;;
  stop)
    dir=${2:?usage: testdb.sh stop DIR}
    if [ -f "$dir/pid" ]; then kill "$(cat "$dir/pid")" 2>/dev/null || true; fi
    for _ in $(seq 1 50); do kill -0 "$(cat "$dir/pid" 2>/dev/null)" 2>/dev/null || break; sleep 0.1; done
    rm -rf "$dir"
    ;;
  run)
    port=${2:?}; dir=${3:?}
    mkdir -p "$dir/data" "$dir/state"
    # shellcheck disable=SC2046
    exec "$FERRETDB" $(args "$port" "$dir")
    ;;
  *)
    echo "usage: $0 start [DIR] | stop DIR | run PORT DIR" >&2
    exit 2
    ;;
esac
