#!/usr/bin/env bash
# The main job against the local stand-in service: sets up and builds, starts
# the service with its demo data, logs in with the demo account, creates a
# session with live progress, runs a command in it, copies a file in and back
# out, and, when standard input is a terminal, opens the interactive shell
# (`exit` returns here). Nothing outside a temporary home is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
tarvale="$PWD/build/apps/cli/tarvale"

work=$(mktemp -d)
out="$work/server.out"
build/tools/devserver/tarvale-devserver --port 0 --fixture tools/devserver/fixtures/demo.json >"$out" &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  grep -q listening "$out" && break
  sleep 0.05
done
url=$(awk '/listening/ {print $NF}' "$out")
export HOME="$work/home"
mkdir -p "$HOME/.tarvale"
step() { printf '\n\033[1m$ %s\033[0m\n' "$*" >&2; }

step "log in as ada@example.com"
reply=$(curl -sf -X POST -H 'Content-Type: application/json' \
  -d '{"email":"ada@example.com","password":"correct-horse"}' "$url/api/auth/login")
# What `tarvale login` stores, written directly: the password prompt needs a terminal.
printf '{"api_url":"%s","gateway_url":"ws://localhost:8081",%s\n' "$url" "${reply#\{}" >"$HOME/.tarvale/config.json"
chmod 600 "$HOME/.tarvale/config.json"
"$tarvale" version

step "tarvale spaces new --manifest claude-code --name demo --detach"
"$tarvale" spaces new --manifest claude-code --name demo --detach
step "tarvale spaces list"
"$tarvale" spaces list
step "tarvale spaces exec demo -- uname -sr"
"$tarvale" spaces exec demo -- uname -sr
step "tarvale spaces push demo README.md notes/README.md"
"$tarvale" spaces push demo README.md notes/README.md
step "tarvale spaces pull demo notes/README.md $work/README.copy"
"$tarvale" spaces pull demo notes/README.md "$work/README.copy"
cmp README.md "$work/README.copy" && echo "  the copy that came back is identical" >&2
if [ -t 0 ]; then
  step "tarvale spaces connect demo   (type exit to come back)"
  "$tarvale" spaces connect demo
else
  echo "  standard input is not a terminal: skipping the interactive shell (tarvale spaces connect demo)" >&2
fi
