#!/usr/bin/env bash
# The daemon's tunnels and mounts under a gateway that keeps dropping: 50
# forward tunnels and 5 sshfs mounts of one space, its gateway connections
# cut every few seconds for a while; then, once reconcile has run, every
# tunnel is active again, and descriptors, threads and memory are back where
# they started.
#
#   bench/daemon_tunnels_bench.sh [build-dir] [drop-seconds] [drop-every-seconds]
#
# Defaults: build, 60, 5. Needs sshfs and FUSE for the mounts (skipped without).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
drop_for=${2:-60}
drop_every=${3:-5}

source bench/common.sh
export HOME=$work/home NO_COLOR=1
space_id=3b5d7f91-a2c4-4e6f-8a0b-c1d3e5f7a9b2
start_server 0
daemon_bin=$PWD/$build/apps/daemon/tarvale-daemon
sock=$HOME/.tarvale/daemon.sock

# The space trusts the benchmark's key; sshfs is handed it (ssh reads keys
# from the account's home, not $HOME).
mounts=0
if [ "${MOUNTS:-5}" != 0 ] && [ -w /dev/fuse ] && command -v sshfs >/dev/null; then
  mounts=5
  mkdir -p "$work/data/$space_id/.ssh" "$work/data/$space_id/workspace" "$work/bin"
  cp "$work/key.pub" "$work/data/$space_id/.ssh/authorized_keys"
  # First: the daemon ends its options with "--".
  printf '#!/bin/sh\nexec %s -o IdentityFile=%s "$@"\n' "$(command -v sshfs)" "$work/key" >"$work/bin/sshfs"
  chmod +x "$work/bin/sshfs"
fi
PATH=$work/bin:$PATH "$daemon_bin" >"$work/daemon.log" 2>&1 &
daemon=$!
# The daemon may already be reaped: the trap must still reach cleanup under set -e.
trap 'kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; cleanup' EXIT
for _ in $(seq 200); do [ -S "$sock" ] && break; sleep 0.05; done

api() { curl -sS --max-time 20 --unix-socket "$sock" -X "$1" "http://daemon$2" ${3:+-d "$3"}; }
figures() {
  local fds threads rss
  fds=$(ls /proc/"$daemon"/fd | wc -l)
  threads=$(ls /proc/"$daemon"/task | wc -l)
  rss=$(awk '/^VmRSS/ {print $2}' /proc/"$daemon"/status)
  echo "$fds descriptors, $threads threads, RSS $rss kB"
}
count() { api GET /tunnels/ | python3 -c "import json,sys; t=json.load(sys.stdin); print(sum(1 for x in t if x['status']=='$1'))"; }
mounted() { api GET /mounts/ | python3 -c "import json,sys; print(sum(1 for x in json.load(sys.stdin) if x['status']=='mounted'))"; }
threads() { ls /proc/"$daemon"/task | wc -l; }

before=$(figures)
for i in $(seq 50); do
  api POST /tunnels/ "{\"space_id\":\"$space_id\",\"type\":\"forward\",\"mapping\":\"$((30000 + i)):$((31000 + i))\"}" >/dev/null
done
for i in $(seq "$mounts"); do
  mkdir -p "$work/data/$space_id/workspace/m$i"
  api POST /mounts/ "{\"space_id\":\"$space_id\",\"remote_path\":\"/workspace/m$i\",\"local_path\":\"$work/mnt$i\"}" >/dev/null
done
for _ in $(seq 100); do [ "$(count active)" = 50 ] && [ "$(mounted)" = "$mounts" ] && break; sleep 0.2; done
# sshfs's own connections through the relay are up once a mount answers.
for i in $(seq "$mounts"); do ls "$work/mnt$i" >/dev/null 2>&1 || true; done
loaded=$(figures)
loaded_threads=$(threads)
echo "start:  $before"
echo "loaded: $loaded; $(count active)/50 tunnels active, $(mounted)/$mounts mounts mounted"

end=$((SECONDS + drop_for))
drops=0
while [ $SECONDS -lt $end ]; do
  curl -sf -X POST -d "{\"drop_gateway\":\"$space_id\"}" "$url/_dev/scenario" >/dev/null
  drops=$((drops + 1))
  sleep "$drop_every"
done
echo "dropped the gateway $drops times in ${drop_for} s"
# Retries end after 50 s at most; reconcile (every 30 s) brings back the evicted.
for _ in $(seq 120); do [ "$(count active)" = 50 ] && break; sleep 1; done
echo "after:  $(figures); $(count active)/50 tunnels active; mounts readable: $(
  n=0; for i in $(seq "$mounts"); do ls "$work/mnt$i" >/dev/null 2>&1 && n=$((n + 1)); done; echo $n)/$mounts"
for id in $(api GET /tunnels/ | python3 -c "import json,sys; print(' '.join(t['id'] for t in json.load(sys.stdin)))"); do
  api DELETE "/tunnels/$id" >/dev/null
done
for id in $(api GET /mounts/ | python3 -c "import json,sys; print(' '.join(m['id'] for m in json.load(sys.stdin)))"); do
  api DELETE "/mounts/$id" >/dev/null
done
sleep 2
echo "emptied: $(figures)"
if [ -n "${SHOW_FDS:-}" ]; then
  ls -l /proc/"$daemon"/fd | awk 'NR > 1 {sub(/[0-9]+/, "N", $NF); print $NF}' | sort | uniq -c
  ss -tanp | grep "pid=$daemon," | awk '{print $1, $4, $5}' | sort | uniq -c | sort -rn | head
  ss -xanp | grep "pid=$daemon," | head -12
fi
echo "threads: $loaded_threads with 50 tunnels and $mounts mounts loaded, $(threads) emptied"
echo "log: $(grep -c 'tunnel disconnected, retrying' "$work/daemon.log") redials, $(grep -c 'all retries exhausted' "$work/daemon.log") exhausted, $(grep -c 'could not restore' "$work/daemon.log") failed restores"
