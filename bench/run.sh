#!/usr/bin/env bash
# Runs every benchmark and prints its figures; needs a display (starts Xvfb without one).
set -euo pipefail
cd "$(dirname "$0")/.."
export VELMORA_BUILD_DIR="$(cd "${1:-build}" && pwd)"
xvfb_pid=""
trap '[[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true' EXIT
if [[ -z "${DISPLAY:-}" ]]; then
  Xvfb :131 -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 & xvfb_pid=$!
  export DISPLAY=:131
  sleep 0.5
fi
for bench in "$VELMORA_BUILD_DIR"/bench/bench_*; do
  [[ -x "$bench" ]] && "$bench"
done
node bench/startup.mjs
