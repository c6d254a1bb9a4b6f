#!/usr/bin/env bash
# What only the benchmarks need: Debian's Chromium (a peer) and the brotli tool (a peer).
set -euo pipefail
missing=()
command -v chromium >/dev/null || missing+=(chromium)
command -v brotli >/dev/null || missing+=(brotli)
dpkg -s libx11-dev libxext-dev libpng-dev >/dev/null 2>&1 || missing+=(libx11-dev libxext-dev libpng-dev)
if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
