#!/usr/bin/env bash
# The daemon under load and at rest, as the client ships it (the client
# executable started as tarvale-daemon): resident memory and wake-ups while
# idle, GET /status latency on one connection, 1,000 clients at once, and
# hostile clients (malformed and oversized requests, clients that connect
# and never send, clients that vanish mid-request), after which it must
# still answer.
#
#   bench/daemon_bench.sh [build-dir] [idle-seconds]
#
# Defaults: build, 60. Needs -DTARVALE_BENCH=ON.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
idle=${2:-60}

source bench/common.sh
load=$PWD/$build/bench/daemon_load
export HOME=$work/home NO_COLOR=1
start_server 0
mkdir -p "$work/bin"
cp "$tarvale" "$work/bin/tarvale-daemon"
sock=$HOME/.tarvale/daemon.sock

# A user service starts with a soft limit of 1,024 descriptors.
(ulimit -Sn 1024; exec "$work/bin/tarvale-daemon") >"$work/daemon.log" 2>&1 &
daemon=$!
# The daemon may already be reaped: the trap must still reach cleanup under set -e.
trap 'kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; cleanup' EXIT
for _ in $(seq 200); do [ -S "$sock" ] && break; sleep 0.05; done

# Resident memory (kB) and context switches summed over every thread.
rss() { awk '/^VmRSS/ {print $2}' "/proc/$daemon/status"; }
# Resident, proportional (shared library pages divided among their users) and private anonymous.
memory() {
  awk '/^Rss:/ {r=$2} /^Pss:/ {p=$2} /^Anonymous:/ {a=$2} END {printf "RSS %d kB, PSS %d kB, anonymous %d kB", r, p, a}' \
    "/proc/$daemon/smaps_rollup"
}
switches() { cat /proc/"$daemon"/task/*/status | awk '/ctxt_switches/ {n += $2} END {print n}'; }
threads() { ls /proc/"$daemon"/task | wc -l; }

sleep 2
s0=$(switches)
sleep "$idle"
s1=$(switches)
echo "idle: ${idle} s, $(threads) threads, $(memory), $((s1 - s0)) context switches (the 30 s poll ticks: $((idle / 30)))"

"$load" serial "$sock" 2000
"$load" burst "$sock" 1000 20
"$load" abuse "$sock"
"$load" burst "$sock" 1000 5
# Event-stream clients that vanish or stall while tunnels come and go.
space_id=3b5d7f91-a2c4-4e6f-8a0b-c1d3e5f7a9b2
(for i in $(seq 40); do
  id=$(curl -sf --unix-socket "$sock" -X POST -d "{\"space_id\":\"$space_id\",\"type\":\"forward\",\"mapping\":\"$((32000 + i)):80\"}" \
    http://daemon/tunnels/ | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
  curl -sf --unix-socket "$sock" -X DELETE "http://daemon/tunnels/$id" >/dev/null
done) &
churn=$!
"$load" sse "$sock" 200 10
wait "$churn"
echo "after load: $(memory), $(threads) threads, $(ls /proc/"$daemon"/fd | wc -l) descriptors"
kill -TERM "$daemon"
wait "$daemon" && echo "stopped cleanly" || echo "daemon exit status $?"
