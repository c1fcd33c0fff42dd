#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (address and
# undefined-behaviour sanitizers on) into ./build-fuzz and runs each until it
# has used a given amount of CPU time, two at a time. CPU time rather than
# time on the clock, so that a busy machine does not shorten the runs. New inputs collect in build-fuzz/corpus/<target>
# (the starting inputs in tests/fuzz/corpus stay as they are); a crash, leak or hang
# leaves its input in build-fuzz/findings/<target>/ and fails the script.
#
#   scripts/fuzz.sh [cpu-seconds-per-target] [target ...]
#
# Defaults: 60 CPU-seconds, every target. A run also ends after four times
# its CPU time on the clock. A crashing input, once fixed, belongs
# in tests/fuzz/regressions/<target>/ so the test suite replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DTARVALE_FUZZ=ON -DTARVALE_TESTS=ON >/dev/null
cmake --build build-fuzz --target fuzz_targets

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=($(sed -n 's/^tarvale_fuzz(\([a-z_]*\).*/\1/p' tests/fuzz/CMakeLists.txt))
fi

hz=$(getconf CLK_TCK)

# The fuzzer's user + system time in seconds, from /proc (all its threads).
cpu_seconds() { awk -v hz="$hz" '{print int(($14 + $15) / hz)}' "/proc/$1/stat" 2>/dev/null; }

run() {
  local t=$1 pid used=0 rc interrupted=
  mkdir -p "build-fuzz/corpus/$t" "build-fuzz/findings/$t"
  TIMEFORMAT='%U %S'
  {
    time {
      build-fuzz/tests/fuzz/"$t" "build-fuzz/corpus/$t" "tests/fuzz/corpus/$t" \
        -max_total_time=$((seconds * 4)) -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
        -artifact_prefix="build-fuzz/findings/$t/" -print_final_stats=1 \
        >"build-fuzz/findings/$t.log" 2>&1 &
      echo $! >"build-fuzz/findings/$t.pid"
      wait $!
    }
  } 2>"build-fuzz/findings/$t.cpu" &
  local timer=$!
  sleep 1
  pid=$(cat "build-fuzz/findings/$t.pid")
  while kill -0 "$pid" 2>/dev/null; do
    used=$(cpu_seconds "$pid") || break
    if [ "${used:-0}" -ge "$seconds" ]; then
      interrupted=1
      kill -INT "$pid" 2>/dev/null || true
      break
    fi
    sleep 2
  done
  rc=0
  wait "$timer" || rc=$?
  # libFuzzer ends a run interrupted at the budget with status 72.
  if [ -n "$interrupted" ] && [ "$rc" -eq 72 ]; then rc=0; fi
  if [ "$rc" -eq 0 ] && ! ls "build-fuzz/findings/$t/" | grep -q .; then
    local cpu
    cpu=$(awk '{printf "%.1f", ($1 + $2) / 60}' "build-fuzz/findings/$t.cpu")
    echo "$t: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "build-fuzz/findings/$t.log" | grep -o '[0-9]*$') runs, $cpu CPU-minutes${interrupted:+ (CPU budget reached)}, no finding"
  else
    echo "$t: FINDING, see build-fuzz/findings/$t.log and build-fuzz/findings/$t/"
    return 1
  fi
}

status=0
for ((i = 0; i < ${#targets[@]}; i += 2)); do
  run "${targets[i]}" & first=$!
  second=
  if [ $((i + 1)) -lt ${#targets[@]} ]; then run "${targets[i + 1]}" & second=$!; fi
  wait "$first" || status=1
  if [ -n "$second" ]; then wait "$second" || status=1; fi
done
exit $status
