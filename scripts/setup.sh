#!/usr/bin/env bash
# Installs every package the project needs (Debian 12, non-interactive, idempotent) and builds.
#   scripts/setup.sh                 install + release build of everything into build/
#   ZVR_SKIP_INSTALL=1 ...           build only
#   ZVR_BUILD_TARGETS="a b"          build only these targets (and what they need)
#   ZVR_BUILD_DIR, ZVR_BUILD_TYPE, ZVR_CMAKE_ARGS, ZVR_BUILD_JOBS (default: all cores)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# npm ci only when the lock file changed since the last install or the modules are missing, so
# that a start needs no registry when nothing changed.
npm_install() {
  local dir=$1 stamp=$1/node_modules/.zvr-lock.sha256 sum
  [ -f "$dir/package.json" ] || return 0
  if [ ! -f "$dir/package-lock.json" ]; then
    (cd "$dir" && npm install --no-audit --no-fund --loglevel=error)
    return
  fi
  sum=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$sum" ]; then return 0; fi
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$sum" >"$stamp"
}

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
  npm_install desktop/ui
  npm_install tests/e2e
fi

build_dir=${ZVR_BUILD_DIR:-build}
# shellcheck disable=SC2086
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${ZVR_BUILD_TYPE:-RelWithDebInfo} ${ZVR_CMAKE_ARGS:-} >/dev/null
targets=()
for t in ${ZVR_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build_dir" --parallel "${ZVR_BUILD_JOBS:-$(nproc)}" "${targets[@]}"
