#!/usr/bin/env bash
# Port forwarding: bulk throughput through one forwarded connection (upload
# and download) and the time to open short connections one after another,
# for `tarvale ports forward` through the development server's gateway, for
# OpenSSH's `ssh -N -L` through `tarvale spaces proxy` on the same gateway,
# and for `ssh -N -L` to the same SSH server over plain TCP (no gateway), at
# several added round-trip times. The target server runs beside the space's
# SSH server (the development server's spaces share this machine's network).
#
#   bench/forward_bench.sh [build-dir] [size-MiB] [connections] [rtt-ms...]
#
# Defaults: build, 256 MiB, 200 connections, 0 and 20 ms. Needs -DTARVALE_BENCH=ON.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
size_mib=${2:-256}
conns=${3:-200}
shift $(( $# > 3 ? 3 : $# ))
rtts=("$@")
[ ${#rtts[@]} -gt 0 ] || rtts=(0 20)

source bench/common.sh
bench=$PWD/$build/bench/forward_bench
export HOME=$work/home NO_COLOR=1
space=api-refactor
space_id=3b5d7f91-a2c4-4e6f-8a0b-c1d3e5f7a9b2
ssh_opts=(-N -F /dev/null -i "$work/key" -o StrictHostKeyChecking=no
  -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o ExitOnForwardFailure=yes)

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
target=$(free_port)
"$bench" serve "$target" & target_pid=$!
pids=("$target_pid")
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; cleanup' EXIT
sed -n 's/^\([^ ]* [^ ]*\).*/\1/p' "$work/key.pub" >"$work/authorized_keys"

mbps() { awk -v m="$size_mib" -v t="$1" 'BEGIN { printf "%.1f", m * 1.048576 / t }'; }
ratio() { awk -v ours="$1" -v theirs="$2" 'BEGIN { printf "%.2f", theirs / ours }'; }

# Starts a forwarder (the command after the port), measures through it, stops it.
measure() {
  local port=$1; shift
  "$@" >"$work/fwd.out" 2>&1 & local pid=$!
  pids+=("$pid")
  "$bench" wait "$port" || { cat "$work/fwd.out" >&2; return 1; }
  up=$("$bench" upload "$port" "$size_mib")
  down=$("$bench" download "$port" "$size_mib")
  short=$("$bench" short "$port" "$conns")
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
}

printf '%-6s %-16s %12s %12s %14s\n' "rtt" "path" "upload" "download" "$conns conns"
for rtt in "${rtts[@]}"; do
  ssh_port=$(free_port)
  start_server $((rtt / 2))
  # The same space's SSH server on a plain port: restart with it.
  kill "$server"; wait "$server" 2>/dev/null || true
  "$devserver" --port 0 --control --fixture tools/devserver/fixtures/demo.json \
    --data-dir "$work/data" --gateway-delay-ms $((rtt / 2)) --ssh-port "$ssh_port" \
    --ssh-space "$space_id" --ssh-authorized-keys "$work/authorized_keys" \
    >"$work/server.out" 2>"$work/server.err" &
  server=$!
  for _ in $(seq 200); do grep -q listening "$work/server.out" && break; sleep 0.05; done
  url=$(awk '/listening/ {print $NF}' "$work/server.out")
  reply=$(curl -sf -X POST -d '{"email":"ada@example.com"}' "$url/_dev/session")
  printf '{"api_url":"%s",%s\n' "$url" "${reply#\{}" >"$work/home/.tarvale/config.json"

  local_port=$(free_port)
  measure "$local_port" "$tarvale" ports forward "$space" "$local_port:$target"
  t_up=$up t_down=$down t_short=$short
  local_port=$(free_port)
  measure "$local_port" ssh "${ssh_opts[@]}" -L "$local_port:localhost:$target" \
    -o "ProxyCommand=$tarvale spaces proxy %h" "agent@$space"
  g_up=$up g_down=$down g_short=$short
  local_port=$(free_port)
  measure "$local_port" ssh "${ssh_opts[@]}" -L "$local_port:localhost:$target" \
    -p "$ssh_port" agent@127.0.0.1
  p_up=$up p_down=$down p_short=$short
  row() { printf '%-6s %-16s %7s MB/s %7s MB/s %12s s\n' "${rtt}ms" "$1" "$(mbps "$2")" "$(mbps "$3")" "$4"; }
  row tarvale "$t_up" "$t_down" "$t_short"
  row "openssh gateway" "$g_up" "$g_down" "$g_short"
  row "openssh tcp" "$p_up" "$p_down" "$p_short"
  printf '%-6s %-16s %12s %12s %14s\n' "" "ratio gateway" "$(ratio "$t_up" "$g_up")" "$(ratio "$t_down" "$g_down")" "$(ratio "$t_short" "$g_short")"
  printf '%-6s %-16s %12s %12s %14s\n' "" "ratio tcp" "$(ratio "$t_up" "$p_up")" "$(ratio "$t_down" "$p_down")" "$(ratio "$t_short" "$p_short")"
done
