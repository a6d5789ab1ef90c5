#!/usr/bin/env bash
# Builds and tests everything: build/ (Release, test hooks on) with all tests, the page
# (unit tests, then end to end in headless Chromium), the API description, then (unless
# --quick) the Debian package from a Release build with its checks, the package installed
# on a booted Debian 12 in a container (scripts/system-test.sh), build-asan/ under
# AddressSanitizer and UBSan, the fuzz targets for 15 s each (scripts/fuzz.sh) and the
# concurrency tests under ThreadSanitizer (build-tsan/), then the formatting of the sources.
# Exits non-zero when any stage fails; ends with one summary line. A stage that exits with
# status 77 could not run on this machine: it is reported as skipped, not passed.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

quick=0
for arg in "$@"; do
  case $arg in
    --quick) quick=1 ;;
    *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
  esac
done

results=()
skipped_stages=()
failed=0
# stage NAME COMMAND...: runs and times one stage; returns its status.
stage() {
  local name=$1 start=$SECONDS status=0
  shift
  echo "=== $name"
  "$@" || status=$?
  local took=$((SECONDS - start))
  if ((status == 0)); then
    results+=("$name ok ${took}s")
  elif ((status == 77)); then
    results+=("$name SKIPPED ${took}s")
    skipped_stages+=("$name")
    echo "=== $name SKIPPED (this machine cannot run it)" >&2
    status=0
  else
    results+=("$name FAILED ${took}s")
    failed=1
    echo "=== $name FAILED (status $status)" >&2
  fi
  return $status
}

# build_and_test DIR CMAKE-OPTIONS...: configure, build, run the tests; stops at a failure.
build_and_test() {
  local dir=$1
  shift
  stage "$dir:configure" cmake -S . -B "$dir" -G Ninja "$@" &&
    stage "$dir:build" ninja -C "$dir" -j"$(nproc)" &&
    stage "$dir:test" run_ctest "$dir"
}

# Test counts over every ctest run, for the closing line.
passed=0
failed_tests=0
skipped=0
run_ctest() {
  local dir=$1 log status=0
  shift
  log=$(mktemp)
  # pipefail (set above) gives ctest's status to the pipeline.
  ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" "$@" 2>&1 | tee "$log" || status=$?
  local line total fails skips
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [[ -n $line ]]; then
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    fails=$(sed -E 's/.*, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    skips=$(grep -cE '^[[:space:]]+[0-9]+ - .*\((Skipped|Disabled)\)' "$log" || true)
    passed=$((passed + total - fails - skips))
    failed_tests=$((failed_tests + fails))
    skipped=$((skipped + skips))
  fi
  rm -f "$log"
  return "$status"
}

# run_counted TAG COMMAND...: runs a command whose closing line reads
# "TAG: N passed, M failed[, K skipped]" and counts it with the others: the
# administration page (build with its size report, unit tests), the page end to
# end in headless Chromium against build/tarvo-webapi (scripts/e2e.sh; logs and
# screenshots in build/e2e/), the package (Release build, package, checks) and
# the package on a booted system (scripts/system-test.sh; logs in build/system/).
run_counted() {
  local tag=$1 log status=0
  shift
  log=$(mktemp)
  "$@" 2>&1 | tee "$log" || status=$?
  local line
  line=$(grep -E "^$tag: [0-9]+ passed, [0-9]+ failed" "$log" | tail -n 1)
  if [[ -n $line ]]; then
    passed=$((passed + $(sed -E "s/^$tag: ([0-9]+) passed.*/\\1/" <<<"$line")))
    failed_tests=$((failed_tests + $(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$line")))
    if [[ $line =~ ([0-9]+)\ skipped ]]; then skipped=$((skipped + BASH_REMATCH[1])); fi
  fi
  rm -f "$log"
  return "$status"
}

# The concurrency tests alone, under ThreadSanitizer (their own build, label tsan).
run_tsan() {
  cmake -S . -B build-tsan -G Ninja -DTARVO_TSAN=ON -DTARVO_BENCH=OFF -DTARVO_TEST_HOOKS=ON \
    >/dev/null && ninja -C build-tsan -j"$(nproc)" && run_ctest build-tsan -L tsan
}

check_format() {
  local files
  mapfile -t files < <(find src tests bench fuzz -name '*.cpp' -o -name '*.hpp' | sort)
  clang-format --dry-run --Werror "${files[@]}"
}

total_start=$SECONDS
if stage deps bash scripts/deps.sh; then
  # Release, the configuration the package is built in (without the test routes).
  build_and_test build -DCMAKE_BUILD_TYPE=Release -DTARVO_TEST_HOOKS=ON
  stage web run_counted web bash scripts/web.sh
  stage e2e run_counted e2e bash scripts/e2e.sh build/tarvo-webapi
  stage openapi bash scripts/openapi.sh
  if ((!quick)); then
    # The Release build of the service as the package has it, the package and its checks.
    stage package run_counted package bash scripts/package.sh --check
    # The package installed and driven on a booted Debian 12 (systemd-nspawn).
    stage system run_counted system bash scripts/system-test.sh
    build_and_test build-asan -DTARVO_SANITIZE=ON -DTARVO_BENCH=OFF -DTARVO_TEST_HOOKS=ON
    stage fuzz bash scripts/fuzz.sh 15
    stage tsan run_tsan
  fi
  stage format check_format
fi

summary="$(IFS=,; echo "${results[*]}")"
summary=${summary//,/, }
counts="$passed passed, $failed_tests failed, $skipped skipped"
if ((failed)); then
  echo "test.sh: FAILED in $((SECONDS - total_start))s ($summary)"
  echo "tests: $counts"
  exit 1
fi
if ((${#skipped_stages[@]})); then
  echo "test.sh: PASSED, with the stages ${skipped_stages[*]} SKIPPED, in $((SECONDS - total_start))s ($summary)"
else
  echo "test.sh: PASSED in $((SECONDS - total_start))s ($summary)"
fi
echo "tests: $counts"
