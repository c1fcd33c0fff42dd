#!/usr/bin/env bash
# Transfers through the development server's gateway, next to OpenSSH on the
# same path (`tarvale spaces proxy` as its ProxyCommand), at several added
# round-trip times:
#   - one large file, pushed and pulled: tarvale, sftp, scp;
#   - a tree of small files of mixed sizes, pushed and pulled: tarvale -r,
#     scp -r, sftp put -r / get -r;
#   - `spaces exec S -- true` next to `ssh S true`, medians of 10 runs;
#   - connects: `exec true`, and push and pull of a 1 KiB file, with no
#     daemon, with the daemon's ready keys only, and over the daemon's shared
#     connection; next to `ssh S true` without and with an OpenSSH master
#     connection (ControlMaster/ControlPersist), medians of 20 runs.
# Once, at no added delay: sftp and scp over plain TCP to OpenSSH's own server
# (the practical limit of SSH on this machine; needs `scripts/setup.sh --bench`,
# else that row is left out).
#
#   bench/transfer_bench.sh [build-dir] [size-MiB] [rtt-ms...]
#
# Defaults: build, 256 MiB, 0 and 20 ms. The delay is added by the server to
# every gateway message in each direction (half the round trip each way).
# TREE_FILES (2000) sets the size of the tree; CONNECTS_ONLY=1 measures only the connects.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
size_mib=${2:-256}
shift $(( $# > 2 ? 2 : $# ))
rtts=("$@")
[ ${#rtts[@]} -gt 0 ] || rtts=(0 20)
tree_files=${TREE_FILES:-2000}

source bench/common.sh
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/payload"
# Mostly small files, a few larger ones, in 20 directories.
python3 - "$work/tree" "$tree_files" <<'EOF'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
for i in range(count):
    d = os.path.join(root, f"d{i % 20:02}")
    os.makedirs(d, exist_ok=True)
    size = rng.choice([0, 100, 700, 1500, 4000, 9000]) if i % 50 else rng.randint(50_000, 200_000)
    with open(os.path.join(d, f"f{i:05}.txt"), "wb") as f:
        f.write(os.urandom(size))
EOF
tree_kib=$(du -sk --apparent-size "$work/tree" | cut -f1)

seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>"$work/last.err" || { cat "$work/last.err" >&2; return 1; }
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
# The median of 10 runs of a command, in milliseconds.
median_ms() {
  local runs=()
  for _ in $(seq 10); do runs+=("$(seconds "$@")"); done
  printf '%s\n' "${runs[@]}" | sort -n | awk '{ a[NR] = $1 } END { printf "%.1f", (a[5] + a[6]) / 2 * 1000 }'
}
mbps() { awk -v m="$size_mib" -v t="$1" 'BEGIN { printf "%.1f", m * 1.048576 / t }'; }
# Theirs over ours: how many times faster (or, for times, how many times as long) ours is.
ratio() { awk -v ours="$1" -v theirs="$2" 'BEGIN { printf "%.2f", theirs / ours }'; }
same_tree() { diff -r "$1" "$2" >"$work/diff" || { echo "trees differ: $1 $2" >&2; head -5 "$work/diff" >&2; exit 1; }; }

export HOME=$work/home NO_COLOR=1
space=api-refactor
ssh_opts=(-F /dev/null -i "$work/key" -o "ProxyCommand=$tarvale spaces proxy %h"
  -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR)
sftp_cmd=(sftp -q "${ssh_opts[@]}" -b -)
scp_cmd=(scp -q "${ssh_opts[@]}")

row() { printf '%-6s %-14s %12s %12s %12s %8s %8s\n' "$@"; }

# The median of 20 runs, in milliseconds.
median20_ms() {
  local runs=()
  for _ in $(seq 20); do runs+=("$(seconds "$@")"); done
  printf '%s\n' "${runs[@]}" | sort -n | awk '{ a[NR] = $1 } END { printf "%.1f", (a[10] + a[11]) / 2 * 1000 }'
}
daemon_bin=$PWD/$build/apps/daemon/tarvale-daemon
daemon=
stop_daemon() {
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null || true
  daemon=
}
# share_idle: the daemon's setting ("0": ready keys, no shared connection).
start_daemon() {
  stop_daemon
  python3 - "$HOME/.tarvale/config.json" "$1" <<'PY'
import json, sys
cfg = json.load(open(sys.argv[1]))
cfg["share_idle"] = sys.argv[2]
json.dump(cfg, open(sys.argv[1], "w"))
PY
  "$daemon_bin" >>"$work/daemon.log" 2>&1 &
  daemon=$!
  for _ in $(seq 200); do [ -S "$HOME/.tarvale/daemon.sock" ] && break; sleep 0.05; done
  sleep 1  # its pool of ready keys fills
}
# exec, push and pull of 1 KiB in one way of connecting; prints three medians.
connect_medians() {
  local e p q
  e=$(median20_ms "$tarvale" spaces exec "$space" -- true)
  p=$(median20_ms "$tarvale" spaces push "$space" "$work/small" bench/small)
  q=$(median20_ms "$tarvale" spaces pull "$space" bench/small "$work/small.back")
  cmp -s "$work/small" "$work/small.back" || { echo "small pull differs" >&2; exit 1; }
  echo "$e $p $q"
}
connect_rows() {
  local rtt=$1 cold keys shared ssh_plain ssh_master
  head -c 1024 /dev/urandom >"$work/small"
  stop_daemon
  cold=($(connect_medians))
  start_daemon 0
  keys=($(connect_medians))
  start_daemon 10m
  "$tarvale" spaces exec "$space" -- true  # the daemon dials once
  shared=($(connect_medians))
  stop_daemon
  ssh_plain=$(median20_ms ssh "${ssh_opts[@]}" "$remote" true)
  local master=(-o ControlMaster=auto -o "ControlPath=$work/cm-%C" -o ControlPersist=60)
  ssh "${ssh_opts[@]}" "${master[@]}" "$remote" true
  ssh_master=$(median20_ms ssh "${ssh_opts[@]}" "${master[@]}" "$remote" true)
  ssh "${ssh_opts[@]}" "${master[@]}" -O exit "$remote" 2>/dev/null || true
  crow "${rtt}ms" "exec true" "${cold[0]}" "${keys[0]}" "${shared[0]}" "$ssh_plain" "$ssh_master"
  crow "${rtt}ms" "push 1 KiB" "${cold[1]}" "${keys[1]}" "${shared[1]}" "" ""
  crow "${rtt}ms" "pull 1 KiB" "${cold[2]}" "${keys[2]}" "${shared[2]}" "" ""
  echo "${rtt}ms ratios to ssh: cold $(ratio "$ssh_plain" "${cold[0]}")×, ready keys $(ratio "$ssh_plain" "${keys[0]}")×," \
    "shared $(ratio "$ssh_plain" "${shared[0]}")×; shared to the ssh master $(ratio "$ssh_master" "${shared[0]}")×"
}
crow() { printf '%-6s %-11s %9s %11s %9s %9s %11s\n' "$@"; }
trap 'stop_daemon; cleanup' EXIT

if [ "${CONNECTS_ONLY:-0}" = 1 ]; then
  echo "connects, medians in ms"
  crow "rtt" "what" "no daemon" "ready keys" "shared" "ssh" "ssh master"
  for rtt in "${rtts[@]}"; do
    start_server $((rtt / 2))
    remote=agent@$space
    connect_rows "$rtt"
  done
  exit 0
fi

row "rtt" "what" "tarvale" "sftp" "scp" "/sftp" "/scp"

for rtt in "${rtts[@]}"; do
  start_server $((rtt / 2))
  remote=agent@$space
  # One large file.
  push=$(seconds "$tarvale" spaces push "$space" "$work/payload" bench/ours.bin)
  pull=$(seconds "$tarvale" spaces pull "$space" bench/ours.bin "$work/ours.back")
  cmp -s "$work/payload" "$work/ours.back" || { echo "tarvale pull differs" >&2; exit 1; }
  sftp_put=$(seconds "${sftp_cmd[@]}" "$remote" <<<"put $work/payload bench/sftp.bin")
  sftp_get=$(seconds "${sftp_cmd[@]}" "$remote" <<<"get bench/sftp.bin $work/sftp.back")
  cmp -s "$work/payload" "$work/sftp.back" || { echo "sftp get differs" >&2; exit 1; }
  scp_put=$(seconds "${scp_cmd[@]}" "$work/payload" "$remote:bench/scp.bin")
  scp_get=$(seconds "${scp_cmd[@]}" "$remote:bench/scp.bin" "$work/scp.back")
  cmp -s "$work/payload" "$work/scp.back" || { echo "scp get differs" >&2; exit 1; }
  row "${rtt}ms" "push file" "$(mbps "$push") MB/s" "$(mbps "$sftp_put") MB/s" "$(mbps "$scp_put") MB/s" \
    "$(ratio "$push" "$sftp_put")" "$(ratio "$push" "$scp_put")"
  row "${rtt}ms" "pull file" "$(mbps "$pull") MB/s" "$(mbps "$sftp_get") MB/s" "$(mbps "$scp_get") MB/s" \
    "$(ratio "$pull" "$sftp_get")" "$(ratio "$pull" "$scp_get")"
  rm -f "$work/ours.back" "$work/sftp.back" "$work/scp.back"

  # The tree of small files.
  tpush=$(seconds "$tarvale" spaces push -r "$space" "$work/tree" bench/ours-tree)
  tpull=$(seconds "$tarvale" spaces pull -r "$space" bench/ours-tree "$work/ours-tree")
  same_tree "$work/tree" "$work/ours-tree"
  sftp_tput=$(seconds "${sftp_cmd[@]}" "$remote" <<<"put -r $work/tree bench/sftp-tree")
  sftp_tget=$(seconds "${sftp_cmd[@]}" "$remote" <<<"get -r bench/sftp-tree $work/sftp-tree")
  same_tree "$work/tree" "$work/sftp-tree"
  scp_tput=$(seconds "${scp_cmd[@]}" -r "$work/tree" "$remote:bench/scp-tree")
  scp_tget=$(seconds "${scp_cmd[@]}" -r "$remote:bench/scp-tree" "$work/scp-tree")
  same_tree "$work/tree" "$work/scp-tree"
  row "${rtt}ms" "push tree" "${tpush} s" "${sftp_tput} s" "${scp_tput} s" \
    "$(ratio "$tpush" "$sftp_tput")" "$(ratio "$tpush" "$scp_tput")"
  row "${rtt}ms" "pull tree" "${tpull} s" "${sftp_tget} s" "${scp_tget} s" \
    "$(ratio "$tpull" "$sftp_tget")" "$(ratio "$tpull" "$scp_tget")"
  rm -rf "$work/ours-tree" "$work/sftp-tree" "$work/scp-tree"
  "$tarvale" spaces exec "$space" -- rm -rf bench/ours-tree bench/sftp-tree bench/scp-tree

  # A command: ours against ssh's.
  ours_exec=$(median_ms "$tarvale" spaces exec "$space" -- true)
  ssh_exec=$(median_ms ssh "${ssh_opts[@]}" "$remote" true)
  row "${rtt}ms" "exec true" "${ours_exec} ms" "ssh ${ssh_exec} ms" "" "$(ratio "$ours_exec" "$ssh_exec")" ""
  connect_rows "$rtt"
done
echo "tree: $tree_files files, $tree_kib KiB"

# OpenSSH end to end over plain TCP: no gateway, no WebSocket.
if [ -x /usr/sbin/sshd ]; then
  ssh-keygen -q -t ed25519 -N "" -f "$work/hostkey"
  mkdir -p "$work/plain"
  # Privilege separation wants its directory when the server starts as root.
  if [ "$(id -u)" -eq 0 ]; then mkdir -p /run/sshd; fi
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$work/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $work/hostkey
AuthorizedKeysFile $work/key.pub
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile $work/sshd.pid
Subsystem sftp /usr/lib/openssh/sftp-server
EOF
  /usr/sbin/sshd -D -f "$work/sshd_config" -E "$work/sshd.log" &
  sshd=$!
  trap 'kill $sshd 2>/dev/null || true; stop_daemon; cleanup' EXIT
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
  tcp_opts=(-F /dev/null -i "$work/key" -P "$port" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
    -o LogLevel=ERROR)
  me=$(id -un)@127.0.0.1
  tput=$(seconds sftp -q "${tcp_opts[@]}" -b - "$me" <<<"put $work/payload $work/plain/sftp.bin")
  tget=$(seconds sftp -q "${tcp_opts[@]}" -b - "$me" <<<"get $work/plain/sftp.bin $work/plain/sftp.back")
  cput=$(seconds scp -q "${tcp_opts[@]}" "$work/payload" "$me:$work/plain/scp.bin")
  cget=$(seconds scp -q "${tcp_opts[@]}" "$me:$work/plain/scp.bin" "$work/plain/scp.back")
  row "tcp" "push file" "" "$(mbps "$tput") MB/s" "$(mbps "$cput") MB/s" "" ""
  row "tcp" "pull file" "" "$(mbps "$tget") MB/s" "$(mbps "$cget") MB/s" "" ""
fi
