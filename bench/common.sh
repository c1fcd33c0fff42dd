# Shared by the benchmark scripts (sourced): a work directory with an SSH key
# and a home, and the development server started with a given gateway delay,
# signed in as the demo account. Needs $build set.
# TARVALE_EXE measures another client executable (the release build, say).
tarvale=${TARVALE_EXE:-$PWD/$build/apps/cli/tarvale}
devserver=$PWD/$build/tools/devserver/tarvale-devserver
work=$(mktemp -d "/tmp/$(basename "$0" .sh)-XXXXXX")
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
ssh-keygen -q -t ed25519 -N "" -f "$work/key"
mkdir -p "$work/home/.tarvale"

start_server() {
  local delay_ms=$1
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
  "$devserver" --port 0 --control --fixture tools/devserver/fixtures/demo.json \
    --data-dir "$work/data" --gateway-delay-ms "$delay_ms" >"$work/server.out" 2>"$work/server.err" &
  server=$!
  for _ in $(seq 200); do
    grep -q listening "$work/server.out" && break
    sleep 0.05
  done
  url=$(awk '/listening/ {print $NF}' "$work/server.out")
  # What a login stores, written directly.
  reply=$(curl -sf -X POST -d '{"email":"ada@example.com"}' "$url/_dev/session")
  printf '{"api_url":"%s",%s\n' "$url" "${reply#\{}" >"$work/home/.tarvale/config.json"
  chmod 600 "$work/home/.tarvale/config.json"
}
