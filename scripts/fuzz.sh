#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (separate build folder) and runs the signaling message
# reader for a short fixed time. Findings are written to the build folder and fail the script.
#   ZVR_FUZZ_SECONDS=30   run time
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

build_dir=${ZVR_FUZZ_BUILD_DIR:-build-fuzz}
seconds=${ZVR_FUZZ_SECONDS:-30}
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZVR_FUZZ=ON -DZVR_BUILD_DESKTOP=OFF -DZVR_CORE_TESTS=OFF -DZVR_BUILD_BENCH=OFF -DZVR_E2E=OFF >/dev/null
cmake --build "$build_dir" --target signaling_message_fuzz

# New inputs go to a scratch corpus; the seeds in the tree stay as they are.
work="$build_dir/fuzz-corpus/signaling_message"
mkdir -p "$work" "$build_dir/fuzz-findings"
"$build_dir/core/fuzz/signaling_message_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$build_dir/fuzz-findings/" \
  "$work" core/fuzz/corpus/signaling_message
