#!/usr/bin/env bash
# Start-up of the release executable next to OpenSSH's `ssh -V` (both just
# start, print and exit), the development build next to them, and what
# loading the bash completion script adds to a shell's start.
#
#   bench/startup_bench.sh [build-dir] [release-exe] [runs]
#
# Defaults: build, build-release/apps/cli/tarvale (scripts/release.sh), 300.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
release=${2:-build-release/apps/cli/tarvale}
runs=${3:-300}
work=$(mktemp -d /tmp/startup_bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/home"
cp "$release" "$work/bin/tarvale"

python3 - "$runs" "$work" "$PWD/$build/apps/cli/tarvale" <<'PY'
import os, statistics, subprocess, sys, time
runs, work, dev = int(sys.argv[1]), sys.argv[2], sys.argv[3]
env = {"HOME": work + "/home", "PATH": work + "/bin:/usr/bin:/bin", "NO_COLOR": "1"}

def median_ms(argv):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        times.append(time.perf_counter() - start)
    times.sort()
    return statistics.median(times) * 1000, times[int(len(times) * 0.9)] * 1000

rows = [
    ("ssh -V", ["ssh", "-V"]),
    ("tarvale --help (release)", [work + "/bin/tarvale", "--help"]),
    ("tarvale --help (development build)", [dev, "--help"]),
    ("bash -c ':'", ["bash", "-c", ":"]),
    ("bash -c 'eval \"$(tarvale completions generate bash)\"' (release)",
     ["bash", "-c", 'eval "$(tarvale completions generate bash)"']),
]
results = {}
print(f"{'command':<70} {'median ms':>10} {'p90 ms':>8}")
for name, argv in rows:
    med, p90 = median_ms(argv)
    results[name] = med
    print(f"{name:<70} {med:>10.2f} {p90:>8.2f}")
ssh = results["ssh -V"]
print(f"release / ssh -V: {results['tarvale --help (release)'] / ssh:.2f}x")
print(f"completion script adds {results[rows[4][0]] - results[rows[3][0]]:.2f} ms to a bash start")
PY
