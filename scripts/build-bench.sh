#!/usr/bin/env bash
# Builds the benchmarks into build/bench/, with everything they drive (the program, the relay and
# the end-to-end harnesses), in the tree the run and test commands use. Runs none of them: see
# bench/README.md. The test command configures that tree without them again; the programs already
# built stay until this command builds them anew.
#   ZVR_BUILD_JOBS, ZVR_SKIP_INSTALL as for scripts/setup.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ZVR_CMAKE_ARGS="-DZVR_CORE_TESTS=OFF -DZVR_BUILD_BENCH=ON -DZVR_WERROR=${ZVR_WERROR:-0}" exec bash scripts/setup.sh
