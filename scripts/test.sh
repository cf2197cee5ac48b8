#!/usr/bin/env bash
# Installs, builds and runs every test. The core also runs under AddressSanitizer and
# UndefinedBehaviorSanitizer. Everything runs in a private network namespace where only loopback
# exists, so no test can reach another host.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# The program, the relay and the end-to-end harnesses; the core's unit tests run in the sanitizer build.
ZVR_CMAKE_ARGS="-DZVR_CORE_TESTS=OFF -DZVR_BUILD_BENCH=OFF" scripts/setup.sh
ZVR_SKIP_INSTALL=1 ZVR_BUILD_DIR=build-asan ZVR_BUILD_TYPE=Debug \
  ZVR_CMAKE_ARGS="-DZVR_SANITIZE=ON -DZVR_BUILD_DESKTOP=OFF -DZVR_BUILD_BENCH=OFF -DZVR_E2E=OFF" scripts/setup.sh
if [ -x scripts/fuzz.sh ]; then scripts/fuzz.sh; fi

jobs=${ZVR_TEST_JOBS:-$(nproc)}
run_tests() {
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp:print_suppressions=0
  ctest --test-dir build --output-on-failure -j "$jobs" "$@"
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -L core "$@"
}
if [ "${ZVR_NO_NETNS:-0}" != 1 ] && unshare --net true 2>/dev/null; then
  export -f run_tests
  export jobs
  unshare --net bash -c 'ip link set lo up && run_tests "$@"' _ "$@"
else
  echo "warning: no private network namespace available; tests use loopback only by construction" >&2
  run_tests "$@"
fi
