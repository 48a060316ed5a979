#!/usr/bin/env bash
# The delivery benchmark of the service alone: builds the Release binaries
# (build-rel), starts a throw-away test database and the service, runs
# norl-apsim (N simulated access points) and wrk against it, and prints a
# table of the figures.
#
#   scripts/bench.sh [N] [--rounds R] [--seconds T] [--cores 1|2]
#                    [--stalled COUNT|P%] [--lists L] [--wrk-seconds S]
#                    [--apsim-args "..."] [--keep]
#
# N: simulated access points (9000). --rounds: publish rounds, and as many
# with stalled clients (10). --seconds: sustained publishing (10).
# --cores 1 pins the service to CPU 0 and everything else (database,
# simulator, wrk) to CPU 1; --cores 2 lets the service use both CPUs and
# pins nothing else. --keep keeps the work folder (the simulator's JSON and
# progress, the service's standard error, and its standard output, which
# otherwise goes to /dev/null: one error line per surplus acknowledgement).
set -euo pipefail
cd "$(dirname "$0")/.."

N=9000 ROUNDS=10 SECS=10 CORES=1 STALLED=1% LISTS=20 WRK_SECS=5 KEEP=0 APSIM_ARGS=""
usage() { sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) ROUNDS=${2:?}; shift 2 ;;
    --seconds) SECS=${2:?}; shift 2 ;;
    --cores) CORES=${2:?}; shift 2 ;;
    --stalled) STALLED=${2:?}; shift 2 ;;
    --lists) LISTS=${2:?}; shift 2 ;;
    --wrk-seconds) WRK_SECS=${2:?}; shift 2 ;;
    --apsim-args) APSIM_ARGS=${2?}; shift 2 ;;
    --keep) KEEP=1; shift ;;
    -h|--help) usage ;;
    [0-9]*) N=$1; shift ;;
    *) echo "bench: unknown option $1" >&2; usage ;;
  esac
done
case "$CORES" in
  1) SVC_CPUS=0 SIDE=(taskset -c 1) ;;
  2) SVC_CPUS=0,1 SIDE=() ;;
  *) echo "bench: --cores is 1 or 2" >&2; exit 2 ;;
esac
# shellcheck source=scripts/bench-lib.sh
. scripts/bench-lib.sh
bench_prepare bench taskset curl python3 wrk

WORK=$(mktemp -d /tmp/norl-bench.XXXXXX)
SVC=""
cleanup() {
  if [ -n "$SVC" ]; then
    kill "$SVC" 2>/dev/null || true
    wait "$SVC" 2>/dev/null || true
  fi
  scripts/testdb.sh stop "$WORK/db" || true
  if [ "$KEEP" = 1 ]; then say "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

# Pinned from its start, so that the Go runtime sizes itself for one CPU.
URL=$("${SIDE[@]}" scripts/testdb.sh start "$WORK/db")
PORT=$(free_port)
OUT=/dev/null
[ "$KEEP" = 1 ] && OUT=$WORK/service.out
# The service takes every descriptor the hard limit allows: one per access point.
ulimit -n "$(ulimit -Hn)"
ServicePort=$PORT LogEnvironment=k8s LogLevel=error MongoUrl=$URL DBName=norlbench \
  SleepDaemonQueueTime=5 FoulTime=60 \
  taskset -c "$SVC_CPUS" build-rel/bin/korvu-norl-service -config "$WORK/no-such-settings.hocon" \
  >"$OUT" 2>"$WORK/service.err" &
SVC=$!
for _ in $(seq 1 100); do
  curl -sf "http://127.0.0.1:$PORT/getVersion" >/dev/null && break
  kill -0 "$SVC" 2>/dev/null || { say "the service stopped:"; cat "$WORK/service.err" >&2; exit 1; }
  sleep 0.1
done
curl -sf "http://127.0.0.1:$PORT/getVersion" >/dev/null || { say "the service does not answer"; exit 1; }

say "norl-apsim: N=$N, $ROUNDS rounds, $SECS s sustained, service on CPU $SVC_CPUS"
rc=0
# shellcheck disable=SC2086
timeout --kill-after=10 3600 "${SIDE[@]}" build-rel/bin/norl-apsim --port "$PORT" --server-pid "$SVC" -n "$N" \
  --rounds "$ROUNDS" --duration "$SECS" --stalled "$STALLED" --lists "$LISTS" $APSIM_ARGS \
  >"$WORK/apsim.json" 2> >(tee "$WORK/apsim.log" >&2) || rc=$?
echo "$rc" >"$WORK/apsim.rc"

say "wrk: GET /getVersion, 50 connections, $WRK_SECS s"
"${SIDE[@]}" wrk -t1 -c50 -d"${WRK_SECS}s" "http://127.0.0.1:$PORT/getVersion" >"$WORK/wrk.txt" 2>&1 || true

python3 - "$WORK" "$N" "$ROUNDS" "$SECS" "$CORES" "$STALLED" "$LISTS" <<'PY'
import json, re, sys
work, n, rounds, secs, cores, stalled, lists = sys.argv[1:]
try:
    lines = [l for l in open(f"{work}/apsim.json").read().splitlines() if l.strip()]
    s = json.loads(lines[-1])
except Exception:
    s = {}
rc = open(f"{work}/apsim.rc").read().strip()
m = re.search(r"Requests/sec:\s*([\d.]+)", open(f"{work}/wrk.txt").read())
rps = float(m.group(1)) if m else None

def get(path):
    v = s
    for k in path.split("."):
        if not isinstance(v, dict) or k not in v:
            return None
        v = v[k]
    return None if isinstance(v, (int, float)) and v < 0 else v

def fmt(v, unit="", scale=1.0, digits=1):
    if v is None:
        return "–"
    v *= scale
    text = f"{v:,.0f}" if abs(v) >= 1000 or digits == 0 else f"{v:.{digits}f}"
    return text + unit

cpu = "one core (CPU 0)" if cores == "1" else "two cores"
rows = [
    ("memory per idle access point (RSS growth / N)", fmt(get("rss.per_conn_bytes"), " KiB", 1 / 1024)),
    (f"publish (PUT) → last access point received, median of {rounds} rounds",
     fmt(get("rounds.last_ms_median"), " ms")),
    (f"with {stalled} of access points stalled: publish → last healthy, median",
     fmt(get("stalled.last_ms_median"), " ms")),
    ("sustained deliveries per second", fmt(get("sustained.deliveries_per_s"), "", digits=0)),
    ("server CPU per delivery", fmt(get("sustained.server_cpu_us_per_delivery"), " µs")),
    (f"all N access points hold the first dump ({get('dump_lists')} stored lists)",
     fmt(get("connect.dump_done_ms"), " s", 1 / 1000, 2)),
    ("`GET /getVersion` requests/s (wrk, 50 connections)", fmt(rps, "", digits=0)),
]
detail = [
    ("connect: N handshakes", fmt(get("connect.ms"), " ms")),
    ("publish → median access point, median of rounds", fmt(get("rounds.median_ms_median"), " ms")),
    ("publish → last access point, worst round", fmt(get("rounds.last_ms_max"), " ms")),
    ("PUT answer time, median", fmt(get("rounds.put_ms_median"), " ms")),
    ("stalled: worst round", fmt(get("stalled.last_ms_max"), " ms")),
    ("stalled: burst delivered to healthy access points", fmt(get("stalled.burst_delivered_ms"), " ms")),
    ("stalled: clients dropped by the service", fmt(get("stalled.dropped_by_server"), "", digits=0)),
    ("sustained: PUTs/s", fmt(get("sustained.puts_per_s"))),
    ("sustained: messages per delivery", fmt(get("sustained.messages_per_delivery"), "", digits=2)),
    ("sustained: server CPU load (1 = a core)", fmt(get("sustained.server_cpu_load"), "", digits=2)),
    ("sustained: simulator CPU load (near 1: client-bound)", fmt(get("sustained.apsim_cpu_load"), "", digits=2)),
    ("server RSS with N idle access points", fmt(get("rss.after_kb"), " MiB", 1 / 1024)),
    ("server RSS high-water mark", fmt(get("server_rss_hwm_kb"), " MiB", 1 / 1024)),
    ("deliveries missing (rounds + stalled + sustained)",
     fmt(sum(get(k) or 0 for k in ("rounds.missing", "stalled.missing", "stalled.burst_missing", "sustained.missing")), "", digits=0)),
    ("healthy access points closed by the service", fmt(get("healthy_closed_by_server"), "", digits=0)),
    ("norl-apsim exit status (0 clean, 3 missing/closed, 1 failed)", rc),
]
title = f"figure (N = {int(n):,}, service on {cpu})"
w = max(len(title), *(len(r[0]) for r in rows + detail))
v = max(len("service"), *(len(r[1]) for r in rows + detail))
print(f"| {title:<{w}} | {'service':>{v}} |")
print(f"|{'-' * (w + 2)}|{'-' * (v + 1)}:|")
for label, value in rows + [("", "")] + detail:
    if not label:
        continue
    print(f"| {label:<{w}} | {value:>{v}} |")
if "error" in s:
    print(f"\nnorl-apsim failed: {s['error']}")
PY
exit "$rc"
