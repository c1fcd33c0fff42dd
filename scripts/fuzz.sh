#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (address and
# undefined-behaviour sanitizers on) into ./build-fuzz and runs each for a
# given time, two at a time. New inputs collect in build-fuzz/corpus/<target>
# (the starting inputs in tests/fuzz/corpus stay as they are); a crash, leak or hang
# leaves its input in build-fuzz/findings/<target>/ and fails the script.
#
#   scripts/fuzz.sh [seconds-per-target] [target ...]
#
# Defaults: 60 seconds, every target. A crashing input, once fixed, belongs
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

run() {
  local t=$1 cpu
  mkdir -p "build-fuzz/corpus/$t" "build-fuzz/findings/$t"
  TIMEFORMAT='%U %S'
  if { time build-fuzz/tests/fuzz/"$t" "build-fuzz/corpus/$t" "tests/fuzz/corpus/$t" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
      -artifact_prefix="build-fuzz/findings/$t/" -print_final_stats=1 \
      >"build-fuzz/findings/$t.log" 2>&1; } 2>"build-fuzz/findings/$t.cpu"; then
    cpu=$(awk '{printf "%.1f", ($1 + $2) / 60}' "build-fuzz/findings/$t.cpu")
    echo "$t: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "build-fuzz/findings/$t.log" | grep -o '[0-9]*$') runs, $cpu CPU-minutes, no finding"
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
