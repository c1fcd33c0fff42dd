#!/usr/bin/env bash
# Sets up, builds (the development build and the release executables of both
# platforms) and runs the whole test suite, then runs it again built with
# AddressSanitizer and UndefinedBehaviorSanitizer, then runs every threaded
# test under ThreadSanitizer. Each stage's time goes to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
stage() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "test.sh: $name took $((SECONDS - start)) s" >&2
}
stage setup scripts/setup.sh --arm64
# The suite needs no debug information, which cost a third of every compile.
stage build scripts/build.sh -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
# The release executables, run in a sandbox without a C library and under
# emulation, and served to `upgrade`, by the end-to-end tests.
stage release scripts/release.sh
stage release-arm64 scripts/release-arm64.sh
export TARVALE_RELEASE_BIN=$PWD/build-release/apps/cli/tarvale
export TARVALE_RELEASE_BIN_ARM64=$PWD/build-arm64/apps/cli/tarvale
stage tests ctest --test-dir build --output-on-failure -j "$(nproc)"
stage asan+ubsan scripts/sanitize.sh
stage tsan scripts/tsan.sh
echo "test.sh: all stages passed in $SECONDS s" >&2
