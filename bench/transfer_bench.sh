#!/usr/bin/env bash
# Push and pull throughput of `tarvale spaces push/pull` through the development
# server's gateway, next to OpenSSH's sftp on the same path (`tarvale spaces
# proxy` as its ProxyCommand), at several added round-trip times.
#
#   bench/transfer_bench.sh [build-dir] [size-MiB] [rtt-ms...]
#
# Defaults: build, 256 MiB, 0 and 20 ms. The delay is added by the server to
# every gateway message in each direction (half the round trip each way).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
size_mib=${2:-256}
shift $(( $# > 2 ? 2 : $# ))
rtts=("$@")
[ ${#rtts[@]} -gt 0 ] || rtts=(0 20)

source bench/common.sh
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/payload"

seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>"$work/last.err" || { cat "$work/last.err" >&2; return 1; }
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }' 
}

mbps() { awk -v m="$size_mib" -v t="$1" 'BEGIN { printf "%.1f", m * 1.048576 / t }'; }
# Our speed over OpenSSH's: their time over ours.
ratio() { awk -v ours="$1" -v theirs="$2" 'BEGIN { printf "%.2f", theirs / ours }'; }

export HOME=$work/home NO_COLOR=1
space=api-refactor
sftp_cmd=(sftp -q -F /dev/null -i "$work/key" -o "ProxyCommand=$tarvale spaces proxy %h"
  -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -b -)

printf '%-8s %-5s %12s %12s %8s\n' "rtt" "dir" "tarvale" "openssh" "ratio"
for rtt in "${rtts[@]}"; do
  start_server $((rtt / 2))
  push=$(seconds "$tarvale" spaces push "$space" "$work/payload" bench/ours.bin)
  pull=$(seconds "$tarvale" spaces pull "$space" bench/ours.bin "$work/ours.back")
  cmp -s "$work/payload" "$work/ours.back" || { echo "tarvale pull differs" >&2; exit 1; }
  sftp_put=$(seconds "${sftp_cmd[@]}" "agent@$space" <<<"put $work/payload bench/theirs.bin")
  sftp_get=$(seconds "${sftp_cmd[@]}" "agent@$space" <<<"get bench/theirs.bin $work/theirs.back")
  cmp -s "$work/payload" "$work/theirs.back" || { echo "sftp get differs" >&2; exit 1; }
  printf '%-8s %-5s %9s MB/s %7s MB/s %8s\n' "${rtt}ms" push "$(mbps "$push")" "$(mbps "$sftp_put")" "$(ratio "$push" "$sftp_put")"
  printf '%-8s %-5s %9s MB/s %7s MB/s %8s\n' "${rtt}ms" pull "$(mbps "$pull")" "$(mbps "$sftp_get")" "$(ratio "$pull" "$sftp_get")"
  rm -f "$work/ours.back" "$work/theirs.back"
done
