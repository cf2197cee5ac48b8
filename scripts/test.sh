#!/usr/bin/env bash
# Installs, builds and runs every test. The core (and the dispatcher's Qt-free parts) also run
# under AddressSanitizer and UndefinedBehaviorSanitizer. Everything runs in a private network
# namespace where only loopback exists, so no test can reach another host; every test gets its
# own temporary HOME (scripts/test-env.sh).
#   scripts/test.sh [ctest arguments]    e.g. -R e2e.desktop
#   ZVR_TEST_JOBS=N                      tests at once per tree (default: cores)
#   ZVR_WERROR=1                         warnings fail the build (CI sets it)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

werror=-DZVR_WERROR=${ZVR_WERROR:-0}
# The program, the relay and the end-to-end harnesses (the tree the run command builds too); the
# core's unit tests run in the sanitizer build.
ZVR_CMAKE_ARGS="-DZVR_CORE_TESTS=OFF -DZVR_BUILD_BENCH=OFF $werror" scripts/setup.sh
ZVR_SKIP_INSTALL=1 ZVR_BUILD_DIR=build-asan ZVR_BUILD_TYPE=Debug \
  ZVR_CMAKE_ARGS="-DZVR_SANITIZE=ON -DZVR_BUILD_DESKTOP=OFF -DZVR_BUILD_BENCH=OFF -DZVR_E2E=OFF $werror" scripts/setup.sh
if [ -x scripts/fuzz.sh ]; then scripts/fuzz.sh; fi

jobs=${ZVR_TEST_JOBS:-$(nproc)}
# The two trees one after the other: input, typing and signaling tests wait on real X servers and
# timers, and two passes at once on a two-core machine starve them.
run_tests() {
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp:print_suppressions=0
  local main=0 asan=0
  ctest --test-dir build --output-on-failure -j "$jobs" "$@" || main=$?
  ctest --test-dir build-asan --output-on-failure --no-tests=ignore -j "$jobs" -L core "$@" || asan=$?
  [ "$main" = 0 ] && [ "$asan" = 0 ]
}
# X servers: a client reaches display :N through the abstract socket @/tmp/.X11-unix/XN, which is
# private to the network namespace, and when that is missing (the server is starting, has stopped
# or is being restarted) through the file /tmp/.X11-unix/XN, which is shared with every other run
# on the machine and is another run's server there. A private /tmp/.X11-unix makes every display
# number this run's alone. Lock files (/tmp/.X<n>-lock) stay shared: servers started on a fixed
# number still keep off a number another run holds.
private_x='mount -t tmpfs -o mode=1777 zvr-x11 /tmp/.X11-unix && '
if [ "${ZVR_NO_NETNS:-0}" != 1 ] && unshare --net true 2>/dev/null; then
  export -f run_tests
  export jobs
  if mkdir -p -m 1777 /tmp/.X11-unix 2>/dev/null && unshare --net --mount bash -c "$private_x true" 2>/dev/null; then
    unshare --net --mount bash -c "$private_x"'ip link set lo up && run_tests "$@"' _ "$@"
  else
    echo "warning: no private mount namespace available; X sockets are shared with other runs" >&2
    unshare --net bash -c 'ip link set lo up && run_tests "$@"' _ "$@"
  fi
else
  echo "warning: no private network namespace available; tests use loopback only by construction" >&2
  run_tests "$@"
fi
