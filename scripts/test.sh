#!/usr/bin/env bash
# Sets up, builds (the development and the release build) and runs the whole
# test suite, then runs it again built with AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs every threaded test under
# ThreadSanitizer. Each stage's time goes to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
stage() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "test.sh: $name took $((SECONDS - start)) s" >&2
}
stage setup scripts/setup.sh
# The suite needs no debug information, which cost a third of every compile.
stage build scripts/build.sh -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
# The release executable, checked and served to `upgrade` by the end-to-end tests.
stage release scripts/release.sh
export TARVALE_RELEASE_BIN=$PWD/build-release/apps/cli/tarvale
stage tests ctest --test-dir build --output-on-failure -j "$(nproc)"
stage asan+ubsan scripts/sanitize.sh
stage tsan scripts/tsan.sh
echo "test.sh: all stages passed in $SECONDS s" >&2
