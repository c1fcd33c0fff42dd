#!/usr/bin/env bash
# Installs the Debian packages needed to build and test tarvale. Idempotent:
# when everything is present it only checks and returns.
#
#   scripts/setup.sh [--bench]
#
# --bench also installs OpenSSH's server, which bench/transfer_bench.sh runs
# on a private port as the plain-TCP baseline (Debian enables its system
# service too; the tests never need it).
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libfmt-dev libexpected-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libssh-dev zlib1g-dev openssh-client openssh-sftp-server sshfs bubblewrap
  libsystemd-dev dbus
  curl chromium xvfb xclip python3 procps
  bash-completion zsh fish
  clang libclang-rt-14-dev
)

if [ "${1:-}" = "--bench" ]; then packages+=(openssh-server); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "setup: installing ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
