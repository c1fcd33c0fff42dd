#!/usr/bin/env bash
# Sets up, builds, starts the local stand-in service and runs the client against it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh

out=$(mktemp)
build/tools/devserver/tarvale-devserver --port 0 --fixture tools/devserver/fixtures/demo.json >"$out" &
server=$!
trap 'kill $server 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 100); do
  grep -q listening "$out" && break
  sleep 0.05
done
url=$(awk '/listening/ {print $NF}' "$out")
echo "tarvale-devserver is serving $url" >&2
build/apps/cli/tarvale --api-url "$url" version
