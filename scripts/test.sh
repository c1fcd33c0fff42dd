#!/usr/bin/env bash
# Sets up, builds (the development and the release build) and runs the whole
# test suite, then runs it again built with AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
# The release executable, checked and served to `upgrade` by the end-to-end tests.
scripts/release.sh
export TARVALE_RELEASE_BIN=$PWD/build-release/apps/cli/tarvale
ctest --test-dir build --output-on-failure -j "$(nproc)"
scripts/sanitize.sh
