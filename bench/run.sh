#!/usr/bin/env bash
# Runs every benchmark and prints one table of ratios; starts its own Xvfb without a display.
set -euo pipefail
cd "$(dirname "$0")/.."
export VELMORA_BUILD_DIR="$(cd "${1:-build}" && pwd)"
xvfb_pid=""
trap '[[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true' EXIT
if [[ -z "${DISPLAY:-}" ]]; then
  for display in $(seq 140 199); do
    [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]] && continue
    Xvfb ":$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 & xvfb_pid=$!
    export DISPLAY=":$display"
    break
  done
  sleep 1
fi
node bench/run.mjs
