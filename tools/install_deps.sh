#!/usr/bin/env bash
# Installs what the build, the program and the tests need and this machine lacks.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake g++ make pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev nlohmann-json3-dev libbrotli-dev libssl-dev
  googletest libgtest-dev libbenchmark-dev
  xvfb xauth webkit2gtk-driver openssl
  g++-mingw-w64-x86-64-posix wine wine64
)
# The fuzz build (make fuzz): clang 16 and its libFuzzer; 14's C++20 library support lacks source_location.
packages+=(clang-16 libclang-rt-16-dev)
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# npm ci only when the lock file changed since the last install.
for project in web tests/service-double tests/e2e; do
  [[ -f "$project/package-lock.json" ]] || continue
  marker="$project/node_modules/.package-lock.json"
  if [[ ! -f "$marker" || "$project/package-lock.json" -nt "$marker" ]]; then
    echo "Installing npm packages in $project"
    (cd "$project" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
