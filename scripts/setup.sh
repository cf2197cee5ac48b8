#!/usr/bin/env bash
# Installs the packages the project needs (Debian 12, non-interactive, idempotent) and builds.
#   scripts/setup.sh                 install + release build of everything into build/
#   ZVR_PACKAGES=run                 only what the program and the relay need (scripts/packages.txt;
#                                    the default, all, adds scripts/packages-test.txt and the
#                                    browser-test tooling)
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

packages=${ZVR_PACKAGES:-all}
[ "$packages" = run ] || [ "$packages" = all ] || { echo "ZVR_PACKAGES must be run or all, not '$packages'" >&2; exit 2; }
if [ "${ZVR_SKIP_INSTALL:-0}" != 1 ]; then
  lists=(scripts/packages.txt)
  [ "$packages" = all ] && lists+=(scripts/packages-test.txt)
  mapfile -t pkgs < <(cat "${lists[@]}" | grep -vE '^\s*(#|$)')
  # One query for all of them: what is installed comes back, what is not is missing.
  mapfile -t installed < <(dpkg-query -W -f='${Package} ${Status}\n' "${pkgs[@]}" 2>/dev/null |
    awk '$NF == "installed" && $(NF-1) == "ok" { print $1 }')
  declare -A have=()
  for p in "${installed[@]}"; do have[$p]=1; done
  missing=()
  for p in "${pkgs[@]}"; do [ -n "${have[$p]:-}" ] || missing+=("$p"); done
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then missing+=(nodejs npm); fi
  if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    as_root apt-get update -qq
    as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
  # The page's build tooling; the browser-test tooling only for the tests.
  npm_install desktop/ui
  [ "$packages" = all ] && npm_install tests/e2e
fi

build_dir=${ZVR_BUILD_DIR:-build}
# Configured again only when the settings differ from the last time (a changed CMakeLists.txt
# makes the build configure itself again anyway): that alone takes seconds.
settings="-G Ninja -DCMAKE_BUILD_TYPE=${ZVR_BUILD_TYPE:-RelWithDebInfo} ${ZVR_CMAKE_ARGS:-}"
stamp=$build_dir/.zvr-configured-with
if [ ! -f "$build_dir/build.ninja" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$settings" ]; then
  # shellcheck disable=SC2086
  cmake -S . -B "$build_dir" $settings >/dev/null
  echo "$settings" >"$stamp"
fi
targets=()
for t in ${ZVR_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build_dir" --parallel "${ZVR_BUILD_JOBS:-$(nproc)}" "${targets[@]}"
