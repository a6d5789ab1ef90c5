#!/usr/bin/env bash
# Builds the fuzz targets (build-fuzz/, clang 16 with libFuzzer, ASan+UBSan) and
# runs each for SECONDS seconds (default 20), two at a time, starting from its
# seed corpus in fuzz/corpus/<target>/. New inputs found go to a scratch corpus,
# not into the repository. A crash leaves its input in build-fuzz/findings/ and
# fails the script; its log is printed.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

seconds=${1:-20}
shift || true
dir=build-fuzz

CC=clang-16 CXX=clang++-16 cmake -S . -B "$dir" -G Ninja -DTARVO_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
ninja -C "$dir" -j"$(nproc)" || exit 1

targets=("$@")
if ((${#targets[@]} == 0)); then
  for t in "$dir"/fuzz/fuzz_*; do targets+=("${t##*/fuzz_}"); done
fi

findings=$dir/findings
mkdir -p "$findings"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
export ASAN_SYMBOLIZER_PATH

# run_one TARGET: fuzzes one target for the given time; its log is kept.
run_one() {
  local t=$1 scratch
  scratch=$(mktemp -d)
  "$dir/fuzz/fuzz_$t" "$scratch" "fuzz/corpus/$t" -max_total_time="$seconds" \
    -max_len=8192 -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 \
    -artifact_prefix="$findings/$t-" >"$findings/$t.log" 2>&1
  local status=$?
  rm -rf "$scratch"
  return $status
}

failed=()
pids=()
names=()
wait_one() {
  local pid=${pids[0]} name=${names[0]}
  pids=("${pids[@]:1}")
  names=("${names[@]:1}")
  if wait "$pid"; then
    echo "fuzz $name: ok ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$findings/$name.log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz $name: FAILED" >&2
    tail -n 60 "$findings/$name.log" >&2
    failed+=("$name")
  fi
}
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  names+=("$t")
  if ((${#pids[@]} >= 2)); then wait_one; fi
done
while ((${#pids[@]})); do wait_one; done

if ((${#failed[@]})); then
  echo "fuzz: FAILED: ${failed[*]} (inputs in $findings/)" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets clean, ${seconds}s each"
