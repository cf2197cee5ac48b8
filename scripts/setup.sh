#!/usr/bin/env bash
# Installs every package the project needs (Debian 12, non-interactive, idempotent) and builds.
#   scripts/setup.sh            install + release build into build/
#   ZVR_SKIP_INSTALL=1 ...      build only
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

if [ "${ZVR_SKIP_INSTALL:-0}" != 1 ]; then
  mapfile -t pkgs < <(grep -vE '^\s*(#|$)' scripts/packages.txt)
  missing=()
  for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then missing+=(nodejs npm); fi
  if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    as_root apt-get update -qq
    as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
  # Page build and browser-test tooling.
  for d in desktop/ui tests/e2e; do
    if [ -f "$d/package.json" ]; then
      if [ -f "$d/package-lock.json" ]; then (cd "$d" && npm ci --no-audit --no-fund --loglevel=error)
      else (cd "$d" && npm install --no-audit --no-fund --loglevel=error); fi
    fi
  done
fi

build_dir=${ZVR_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${ZVR_BUILD_TYPE:-RelWithDebInfo} ${ZVR_CMAKE_ARGS:-}
cmake --build "$build_dir" --parallel "$(nproc)"
