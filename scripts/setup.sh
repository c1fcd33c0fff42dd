#!/usr/bin/env bash
# Installs the Debian packages needed to build and test tarvale. Idempotent:
# when everything is present it only checks and returns.
#
#   scripts/setup.sh [--bench] [--arm64]
#
# --bench also installs OpenSSH's server, which bench/transfer_bench.sh runs
# on a private port as the plain-TCP baseline (Debian enables its system
# service too; the tests never need it).
# --arm64 also sets up the linux/arm64 cross build (scripts/release-arm64.sh):
# Debian's cross toolchain, qemu's user-mode emulator for its tests, and the
# arm64 libraries unpacked into build-arm64/sysroot (installing arm64 -dev
# packages beside the amd64 ones would conflict).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench=0 arm64=0
for arg in "$@"; do
  case $arg in
    --bench) bench=1 ;;
    --arm64) arm64=1 ;;
    *) echo "setup: unknown argument $arg" >&2; exit 2 ;;
  esac
done

packages=(
  cmake ninja-build g++ pkg-config
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libfmt-dev libexpected-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libssh-dev zlib1g-dev openssh-client openssh-sftp-server sshfs bubblewrap
  libsystemd-dev libdbus-1-dev dbus
  curl chromium xvfb xclip python3 procps
  bash-completion zsh fish
  clang libclang-rt-14-dev
)

if ((bench)); then packages+=(openssh-server); fi
if ((arm64)); then packages+=(g++-aarch64-linux-gnu qemu-user-static); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi
((arm64)) || exit 0

# The static archives and headers the arm64 executable is built from; the C
# library and the compiler's own come with the cross toolchain.
arm64_packages=(
  libssl-dev:arm64 libssh-dev:arm64 zlib1g-dev:arm64 libdbus-1-dev:arm64
  libboost1.81-dev:arm64 libboost-url1.81-dev:arm64 libfmt-dev:arm64 libfmt9:arm64
  nlohmann-json3-dev libexpected-dev
)
sysroot=$root/build-arm64/sysroot
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "setup: adding the arm64 architecture to apt" >&2
  $sudo dpkg --add-architecture arm64
  $sudo apt-get update -qq
fi
# Unpacked again only when apt offers other versions than the folder holds.
want=$(apt-cache policy "${arm64_packages[@]}" | awk '/^[^ ]/{p=$1} /Candidate:/{print p, $2}')
if [ -f "$sysroot/.packages" ] && [ "$(cat "$sysroot/.packages")" = "$want" ]; then exit 0; fi
debs=$(mktemp -d)
trap 'rm -rf "$debs"' EXIT
echo "setup: unpacking arm64 libraries into $sysroot" >&2
# Lists older than the archive name versions it no longer has: refresh once.
if ! (cd "$debs" && apt-get download -qq "${arm64_packages[@]}" >/dev/null 2>&1); then
  $sudo apt-get update -qq
  (cd "$debs" && apt-get download -qq "${arm64_packages[@]}" >&2)
fi
rm -rf "$sysroot"
mkdir -p "$sysroot"
for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
echo "$want" >"$sysroot/.packages"
