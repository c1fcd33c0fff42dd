#!/usr/bin/env bash
# Builds the release executable into ./build-release/apps/cli/tarvale: every
# library but the C library linked in, stripped, the daemon inside.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DTARVALE_STATIC=ON \
  -DTARVALE_TESTS=OFF -DTARVALE_BENCH=OFF -DTARVALE_WERROR=ON "$@" >/dev/null
cmake --build build-release --target tarvale
strip build-release/apps/cli/tarvale
echo "build-release/apps/cli/tarvale"
