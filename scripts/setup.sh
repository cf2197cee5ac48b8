#!/usr/bin/env bash
# Installs the packages the project needs (Debian 12, non-interactive, idempotent) and builds.
#   scripts/setup.sh                 install + release build of everything into build/
#   ZVR_PACKAGES=run                 only what the program and the relay need (scripts/packages.txt;
#                                    the default, all, adds scripts/packages-test.txt and the
#                                    browser-test tooling)
#   ZVR_SKIP_INSTALL=1 ...           build only
#   ZVR_BUILD_TARGETS="a b"          build only these targets (and what they need)
#   ZVR_BUILD_DIR, ZVR_BUILD_TYPE, ZVR_CMAKE_ARGS, ZVR_BUILD_JOBS (default: all cores)
#   ZVR_PROGRESS_FD=N                a short account of the progress on that descriptor (the run
#                                    command's terminal) while the detail goes to standard output
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# --- progress ------------------------------------------------------------------------------------
# One line per phase: rewritten in place on a terminal; elsewhere (a log, a pipe) a plain line at
# the phase's start, at each tenth of it and at its end, so that the file stays short.
progress_fd=${ZVR_PROGRESS_FD:-}
[[ $progress_fd =~ ^[0-9]+$ ]] || progress_fd=
progress_tty=0
[ -n "$progress_fd" ] && [ -t "$progress_fd" ] && progress_tty=1
progress_shown=
progress_step=
# progress <percent or -> <text>
progress() {
  [ -n "$progress_fd" ] || return 0
  local pct=$1 text="  $2"
  [ "$text" = "$progress_shown" ] && return 0
  if [ "$progress_tty" = 1 ]; then
    printf '\r\033[K%s' "$text" >&"$progress_fd"
  else
    # The same step of the same phase and action (the text without its figures) is said once.
    local step="${2//[0-9]/}|$pct"
    [ "$pct" = - ] || step="${2//[0-9]/}|$((pct / 10))"
    [ "$step" = "$progress_step" ] && return 0
    progress_step=$step
    printf '%s\n' "$text" >&"$progress_fd"
  fi
  progress_shown=$text
}
# A line left open on the terminal is closed, whatever ends the script.
trap '[ "$progress_tty" = 1 ] && [ -n "$progress_shown" ] && printf "\n" >&"$progress_fd"; true' EXIT
# progress_end <text>: the phase's last line, kept on the terminal.
progress_end() {
  [ -n "$progress_fd" ] || return 0
  if [ "$progress_tty" = 1 ]; then printf '\r\033[K  %s\n' "$1" >&"$progress_fd"
  else printf '  %s\n' "$1" >&"$progress_fd"; fi
  progress_shown= progress_step=
}
# A phase that says nothing of its own progress: its time so far, once a second on a terminal.
# with_clock <text> <command...>
with_clock() {
  local text=$1 started=$SECONDS pid status=0
  shift
  progress - "$text"
  if [ "$progress_tty" != 1 ]; then "$@" || status=$?; return "$status"; fi
  "$@" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    progress - "$text ($((SECONDS - started)) s)"
    sleep 0.2
  done
  wait "$pid" || status=$?
  return "$status"
}
# Filters apt's status lines (APT::Status-Fd on standard output) into progress; the rest passes.
apt_progress() {
  local total=$1 line done=0 pct
  while IFS= read -r line; do
    if [[ $line =~ ^dlstatus:.*:([0-9]+)(\.[0-9]*)?:[^:]*$ ]]; then
      pct=${BASH_REMATCH[1]}
      progress "$pct" "packages: downloading, $pct %"
    elif [[ $line =~ ^pmstatus:.*:([0-9]+)(\.[0-9]*)?:(.*)$ ]]; then
      pct=${BASH_REMATCH[1]}
      [[ ${BASH_REMATCH[3]} == Installed\ * ]] && done=$((done + 1))
      progress "$pct" "packages: installing, $pct % ($done of $total)"
    else
      printf '%s\n' "$line"
    fi
  done
}
# Ninja's "[N/M]" lines into progress; every line passes.
build_progress() {
  local line
  while IFS= read -r line; do
    printf '%s\n' "$line"
    if [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\  ]] && [ "${BASH_REMATCH[2]}" -gt 0 ]; then
      progress $((BASH_REMATCH[1] * 100 / BASH_REMATCH[2])) \
        "build: $((BASH_REMATCH[1] * 100 / BASH_REMATCH[2])) % (${BASH_REMATCH[1]} of ${BASH_REMATCH[2]} steps)"
    fi
  done
}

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
    with_clock "packages: reading the package lists" as_root apt-get update -qq
    # What will be installed, dependencies included: the count the progress gives.
    total=$(apt-get install -s --no-install-recommends "${missing[@]}" 2>/dev/null | grep -c '^Inst ' || true)
    as_root apt-get install -y -qq --no-install-recommends -o APT::Status-Fd=1 "${missing[@]}" | apt_progress "$total"
    progress_end "packages: $total installed"
  fi
  # The page's build tooling; the browser-test tooling only for the tests.
  with_clock "page tooling: checking the npm modules" npm_install desktop/ui
  [ "$packages" = all ] && npm_install tests/e2e
  progress_end "page tooling: ready"
fi

build_dir=${ZVR_BUILD_DIR:-build}
# Configured again only when the settings differ from the last time (a changed CMakeLists.txt
# makes the build configure itself again anyway): that alone takes seconds.
settings="-G Ninja -DCMAKE_BUILD_TYPE=${ZVR_BUILD_TYPE:-RelWithDebInfo} ${ZVR_CMAKE_ARGS:-}"
stamp=$build_dir/.zvr-configured-with
if [ ! -f "$build_dir/build.ninja" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$settings" ]; then
  # shellcheck disable=SC2086
  with_clock "build: configuring" cmake -S . -B "$build_dir" $settings >/dev/null
  echo "$settings" >"$stamp"
fi
targets=()
for t in ${ZVR_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
progress - "build: checking what changed"
cmake --build "$build_dir" --parallel "${ZVR_BUILD_JOBS:-$(nproc)}" "${targets[@]}" | build_progress
progress_end "build: done"
