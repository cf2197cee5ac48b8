#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (separate build folder) and runs each target listed in
# scripts/fuzz-targets.txt for a short fixed time. Findings are written to the build folder and fail
# the script; only each run's summary is printed (the full output stays in the build folder).
#   ZVR_FUZZ_SECONDS=30   run time per target
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

build_dir=${ZVR_FUZZ_BUILD_DIR:-build-fuzz}
seconds=${ZVR_FUZZ_SECONDS:-30}
mapfile -t targets < <(grep -vE '^\s*(#|$)' scripts/fuzz-targets.txt)

CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZVR_FUZZ=ON -DZVR_BUILD_DESKTOP=OFF -DZVR_CORE_TESTS=OFF -DZVR_BUILD_BENCH=OFF -DZVR_E2E=OFF >/dev/null
names=()
for line in "${targets[@]}"; do read -r name _ <<<"$line"; names+=("$name"); done
cmake --build "$build_dir" --target "${names[@]}"

mkdir -p "$build_dir/fuzz-findings"
for line in "${targets[@]}"; do
  read -r name corpus max_len <<<"$line"
  exe=$(find "$build_dir" -type f -name "$name" -perm -u+x | head -n1)
  # New inputs go to a scratch corpus; the seeds in the tree stay as they are.
  work="$build_dir/fuzz-corpus/$name"
  mkdir -p "$work"
  out="$build_dir/fuzz-findings/$name.out"
  if ! "$exe" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build_dir/fuzz-findings/$name-" "$work" "$corpus" >"$out" 2>&1; then
    tail -n 60 "$out"
    echo "fuzz.sh: $name found a failure (artifacts in $build_dir/fuzz-findings/)" >&2
    exit 1
  fi
  echo "fuzz.sh: $name: $(grep -E '^stat::number_of_executed_units' "$out" | awk '{print $2}') runs in ${seconds}s, no failure"
done
