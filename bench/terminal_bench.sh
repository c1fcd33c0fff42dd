#!/usr/bin/env bash
# The interactive terminal of `tarvale spaces connect` (its shell kept by the
# session holder, and the plain shell of --no-holder) next to OpenSSH's
# `ssh -tt` through `tarvale spaces proxy` on the same gateway: keystroke round
# trip (median and p99 over the keys) and the rate of `cat` of a large file to
# the terminal, at several added round-trip times; then, for the held shell,
# the time from the gateway accepting again after a dropped connection (and a
# second of outage) to the echo of a key typed meanwhile, next to one connect.
#
#   bench/terminal_bench.sh [build-dir] [keys] [bulk-MiB] [rtt-ms...]
#
# Defaults: build, 200 keys, 64 MiB, 0 and 20 ms. Needs -DTARVALE_BENCH=ON.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
keys=${2:-200}
bulk_mib=${3:-64}
shift $(( $# > 3 ? 3 : $# ))
rtts=("$@")
[ ${#rtts[@]} -gt 0 ] || rtts=(0 20)

source bench/common.sh
bench=$PWD/$build/bench/terminal_bench

export HOME=$work/home NO_COLOR=1
space=api-refactor
ssh_cmd=(ssh -tt -F /dev/null -i "$work/key" -o "ProxyCommand=$tarvale spaces proxy %h"
  -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "agent@$space")

printf '%-6s %-8s %14s %14s %12s\n' "rtt" "client" "key median" "key p99" "bulk"
for rtt in "${rtts[@]}"; do
  start_server $((rtt / 2))
  "$tarvale" spaces exec "$space" -- sh -c "'head -c $((bulk_mib * 3 / 4))M /dev/urandom | base64 > bulk.txt'"
  read -r med p99 rate < <("$bench" "$keys" bulk.txt -- "$tarvale" spaces connect "$space")
  printf '%-6s %-8s %11s µs %11s µs %7s MB/s\n' "${rtt}ms" held "$med" "$p99" "$rate"
  read -r med p99 rate < <("$bench" "$keys" bulk.txt -- "$tarvale" spaces connect "$space" --no-holder)
  printf '%-6s %-8s %11s µs %11s µs %7s MB/s\n' "${rtt}ms" plain "$med" "$p99" "$rate"
  read -r med p99 rate < <("$bench" "$keys" bulk.txt -- "${ssh_cmd[@]}")
  printf '%-6s %-8s %11s µs %11s µs %7s MB/s\n' "${rtt}ms" openssh "$med" "$p99" "$rate"
done

printf '\n%-6s %22s %16s\n' "rtt" "re-attach after drop" "one connect"
for rtt in "${rtts[@]}"; do
  start_server $((rtt / 2))
  id=3b5d7f91-a2c4-4e6f-8a0b-c1d3e5f7a9b2  # the demo data's api-refactor
  total=0
  for _ in 1 2 3; do
    ms=$("$bench" --reattach "$url" "$id" 1000 -- "$tarvale" spaces connect "$space")
    total=$((total + ms))
  done
  start=$(date +%s%N)
  "$tarvale" spaces exec "$space" -- true
  connect_ms=$((($(date +%s%N) - start) / 1000000))
  printf '%-6s %19s ms %13s ms\n' "${rtt}ms" "$((total / 3))" "$connect_ms"
done
