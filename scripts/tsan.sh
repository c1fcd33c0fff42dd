#!/usr/bin/env bash
# Builds the thread-heavy test executables with ThreadSanitizer into ./build-tsan
# and runs them; fails on any failing test or any report.
#
#   scripts/tsan.sh [test_target...]    (default: every threaded one, below)
#
# TSAN_JOBS sets the build's parallelism (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-tsan

# Every test executable whose tests run threads of the product or of the test.
# Left out: cli_test, sdk_test and sshconfig_test (parsers, codecs and file
# editors on one thread) and the fuzz replays (one parser call at a time).
targets=(base_test net_test tunnel_test devserver_test daemon_test cli_app_test e2e_test)
if (($#)); then targets=("$@"); fi

# Asio's fenced blocks are standalone fences, which the sanitizer does not
# model (g++ refuses them under -Werror); its mutexes still order the handlers.
flags="-fsanitize=thread -fno-omit-frame-pointer -O1 -g1 -DBOOST_ASIO_DISABLE_FENCED_BLOCK"
# Tests are listed when they run, not after linking: a build step never
# depends on the sanitizer runtime starting on this kernel.
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_BUILD_TYPE=TSan \
  -DCMAKE_CXX_FLAGS_TSAN="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS_TSAN=-fsanitize=thread \
  -DCMAKE_SHARED_LINKER_FLAGS_TSAN=-fsanitize=thread \
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST \
  -DTARVALE_TESTS=ON -DTARVALE_BENCH=OFF -DTARVALE_WERROR=ON >/dev/null
cmake --build "$build" -j "${TSAN_JOBS:-$(nproc)}" --target "${targets[@]}"

# Child processes (ws_relay, servers the tests start) write their reports
# here too, so a report never hides behind a parent that ignores its exit code.
logs=$(mktemp -d "${TMPDIR:-/tmp}/tsan.XXXXXX")
trap 'rm -rf "$logs"' EXIT
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp log_path=$logs/report"

# Kernels with more address randomisation than this runtime knows stop it with
# "unexpected memory mapping"; without randomisation it always starts.
run=()
probe=$(find "$build/tests" -type f -name "${targets[0]}" -perm -u+x | head -n1)
if ! "$probe" --gtest_list_tests >/dev/null 2>"$logs/probe.err" &&
    grep -q 'unexpected memory mapping' "$logs/probe.err"; then
  run=(setarch "$(uname -m)" -R)
fi
rm -f "$logs/probe.err" "$logs"/report.*

status=0
for t in "${targets[@]}"; do
  exe=$(find "$build" -type f -name "$t" -perm -u+x -not -path '*/CMakeFiles/*' | head -n1)
  if [[ -z $exe ]]; then
    echo "tsan: no executable for target $t" >&2
    status=1
    continue
  fi
  echo "tsan: running $t" >&2
  if ! "${run[@]}" "$exe" --gtest_brief=1; then
    echo "tsan: $t failed" >&2
    status=1
  fi
done

shopt -s nullglob
reports=("$logs"/report.*)
if ((${#reports[@]})); then
  cat "${reports[@]}" >&2
  echo "tsan: ${#reports[@]} process(es) reported" >&2
  status=1
fi
exit "$status"
