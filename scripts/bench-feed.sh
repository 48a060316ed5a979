#!/usr/bin/env bash
# The change feed's benchmark: two instances of the service on one throw-away
# test database. Builds the Release binaries (build-rel) and prints a table:
#  - the cross-instance delay: a PUT answered by instance A until the change
#    has reached every access point connected to instance B;
#  - what the feed costs a PUT: the PUT's answer time and back-to-back PUTs
#    per second through one instance with ChangeFeed off and with it on
#    (access points on that instance), and their ratio.
#
#   scripts/bench-feed.sh [N] [--rounds R] [--seconds T] [--keep]
#
# N: simulated access points per run (200). --rounds: publish rounds per run
# (50). --seconds: back-to-back publishing per run (5). --keep keeps the work
# folder (the simulator's JSON and the instances' standard error).
set -euo pipefail
cd "$(dirname "$0")/.."

N=200 ROUNDS=50 SECS=5 KEEP=0
usage() { sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) ROUNDS=${2:?}; shift 2 ;;
    --seconds) SECS=${2:?}; shift 2 ;;
    --keep) KEEP=1; shift ;;
    -h|--help) usage ;;
    [0-9]*) N=$1; shift ;;
    *) echo "bench-feed: unknown option $1" >&2; usage ;;
  esac
done
# shellcheck source=scripts/bench-lib.sh
. scripts/bench-lib.sh
bench_prepare bench-feed curl python3

WORK=$(mktemp -d /tmp/norl-bench-feed.XXXXXX)
PIDS=()
stop_instances() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  PIDS=()
}
cleanup() {
  stop_instances
  scripts/testdb.sh stop "$WORK/db" || true
  if [ "$KEEP" = 1 ]; then say "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

URL=$(scripts/testdb.sh start "$WORK/db")

# start_instance NAME DBNAME FEED: starts one instance; its port in PORT.
start_instance() {
  local name=$1 db=$2 feed=$3 port pid
  port=$(free_port)
  PORT=$port
  ServicePort=$port LogEnvironment=k8s LogLevel=error MongoUrl=$URL DBName=$db ChangeFeed=$feed \
    SleepDaemonQueueTime=5 FoulTime=60 \
    build-rel/bin/korvu-norl-service -config "$WORK/no-such-settings.hocon" \
    >/dev/null 2>"$WORK/$name.err" &
  pid=$!
  PIDS+=("$pid")
  for _ in $(seq 1 100); do
    curl -sf "http://127.0.0.1:$port/getVersion" >/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  say "instance $name does not answer:"; cat "$WORK/$name.err" >&2
  return 1
}

# apsim RUN ARGS...: one simulator run, its JSON summary in $WORK/RUN.json.
apsim() {
  local run=$1; shift
  say "norl-apsim ($run): N=$N, $ROUNDS rounds, $SECS s back to back"
  timeout --kill-after=10 900 build-rel/bin/norl-apsim -n "$N" --rounds "$ROUNDS" --duration "$SECS" \
    --stalled 0 --lists 20 --gap-ms 50 --cleanup "$@" >"$WORK/$run.json" 2>"$WORK/$run.log" ||
    { say "norl-apsim ($run) failed:"; tail -5 "$WORK/$run.log" >&2; return 1; }
}

# 1. The feed off: one instance, as the service has always run.
start_instance off norlbench_off off; A=$PORT
apsim off --port "$A"
stop_instances

# 2. The feed on: two instances; the access points on A for the PUT's cost,
#    then on B with the PUTs through A for the cross-instance delay.
start_instance a norlbench_on capped; A=$PORT
start_instance b norlbench_on capped; B=$PORT
apsim on --port "$A"
apsim cross --port "$B" --publish-port "$A"
stop_instances

python3 - "$WORK" "$N" "$ROUNDS" "$SECS" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'PY'
import json, sys
work, n, rounds, secs, cpus, load = sys.argv[1:]

def summary(run):
    lines = [l for l in open(f"{work}/{run}.json").read().splitlines() if l.strip()]
    return json.loads(lines[-1]) if lines else {}

def get(s, path):
    for k in path.split("."):
        if not isinstance(s, dict) or k not in s:
            return None
        s = s[k]
    return s

off, on, cross = summary("off"), summary("on"), summary("cross")
def ms(v): return "–" if v is None else f"{v:.2f} ms"
def ratio(a, b): return "–" if not a or not b else f"{a / b:.2f}"
put_off, put_on = get(off, "rounds.put_ms_median"), get(on, "rounds.put_ms_median")
rate_off, rate_on = get(off, "sustained.puts_per_s"), get(on, "sustained.puts_per_s")
rows = [
    ("cross-instance delay: PUT answered on A → last access point on B, median",
     ms(get(cross, "rounds.answered_to_last_ms_median"))),
    ("cross-instance delay, worst round", ms(get(cross, "rounds.answered_to_last_ms_max"))),
    ("PUT sent on A → last access point on B, median", ms(get(cross, "rounds.last_ms_median"))),
    ("PUT answer time, feed off, median", ms(put_off)),
    ("PUT answer time, feed on, median", ms(put_on)),
    ("PUT answer time ratio, on / off", ratio(put_on, put_off)),
    ("back-to-back PUTs/s, feed off", "–" if rate_off is None else f"{rate_off:.0f}"),
    ("back-to-back PUTs/s, feed on", "–" if rate_on is None else f"{rate_on:.0f}"),
    ("PUTs/s ratio, on / off", ratio(rate_on, rate_off)),
    ("deliveries missing (all runs)",
     str(sum((get(s, "rounds.missing") or 0) + (get(s, "sustained.missing") or 0) for s in (off, on, cross)))),
]
title = f"figure (N = {n} access points, {rounds} rounds, {secs} s back to back; {cpus} CPUs, load {load})"
w = max(len(title), *(len(r[0]) for r in rows))
v = max(len("value"), *(len(r[1]) for r in rows))
print(f"| {title:<{w}} | {'value':>{v}} |")
print(f"|{'-' * (w + 2)}|{'-' * (v + 1)}:|")
for label, value in rows:
    print(f"| {label:<{w}} | {value:>{v}} |")
PY
