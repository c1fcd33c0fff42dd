#!/usr/bin/env bash
# Cross-builds the linux/arm64 release executable into
# ./build-arm64/apps/cli/tarvale: static like the amd64 one (scripts/release.sh),
# stripped, the daemon inside. Sets up the cross toolchain and the arm64
# libraries first (scripts/setup.sh --arm64).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --arm64
cmake -S . -B build-arm64 -G Ninja --toolchain "$PWD/cmake/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DTARVALE_STATIC=ON \
  -DTARVALE_TESTS=OFF -DTARVALE_BENCH=OFF -DTARVALE_WERROR=ON "$@" >/dev/null
cmake --build build-arm64 --target tarvale
aarch64-linux-gnu-strip build-arm64/apps/cli/tarvale
echo "build-arm64/apps/cli/tarvale"
