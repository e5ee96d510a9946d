#!/usr/bin/env bash
# Builds lumexa and runs every test: the engine unit tests (plain and under ASan/UBSan)
# and the R-level tests against the installed package. Ends with "N passed, N failed"
# (with LUMEXA_COUNTS_FILE set, writes "N N" to that file instead).
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
# LUMEXA_JOBS caps the parallel build and test jobs (all cores by default).
jobs="${LUMEXA_JOBS:-$(nproc 2>/dev/null || echo 2)}"
# Parallel tests share the cores; idle OpenMP threads should sleep, not spin.
export OMP_WAIT_POLICY=passive
passed=0; failed=0; status=0

run_suite() {  # name build-dir ctest-args... ; configure/build args come from $cfg
  local name="$1" dir="$2"; shift 2
  echo "=== $name: configure and build ($dir)"
  if ! cmake -S "$root" -B "$dir" "${cfg[@]}" >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"; echo "$name: configure failed"; failed=$((failed+1)); status=1; return
  fi
  if ! cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1; then
    grep -E -B2 -A6 'error' "$dir.build.log" | head -n 150
    echo "$name: build failed"; failed=$((failed+1)); status=1; return
  fi
  grep -E 'warning:' "$dir.build.log" | sort -u | head -n 40
  echo "=== $name: ctest"
  local log="$dir/ctest.log" counts="$dir/test-counts"
  rm -rf "$counts"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@") 2>&1 | tee "$log"
  local line p t c cp cf
  line="$(grep -E '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)"
  if [ -z "$line" ]; then echo "$name: ctest printed no summary"; failed=$((failed+1)); status=1; return; fi
  t="$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")"
  f="$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$line")"
  # A ctest entry that ran a whole test program counts as the tests it ran
  # (tests/run-gtest-program.sh); an entry that left no counts stays one entry.
  for c in "$counts"/*.counts; do
    [ -f "$c" ] && read -r cp cf <"$c" || continue
    t=$((t - 1 + cp + cf))
    [ "$cf" = 0 ] || f=$((f - 1 + cf))
  done
  passed=$((passed + t - f)); failed=$((failed + f))
  [ "$f" = 0 ] || status=1
}

mkdir -p build
# -O1: compilation dominates the run (two full builds); optimised code paths still run, the
# package that users install is built with the Release flags. Both trees run each test program
# once with all its tests (a process per test cost more than the tests; each is still counted).
cfg=(-DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1" -DLUMEXA_TEST_ENTRY_PER_PROGRAM=ON)
run_suite "plain" "$root/build/plain"
# The sanitized build at -O0: the sanitizers check every access without the optimiser's help,
# and instrumented test files compile about a third faster than at -O1.
cfg=(-DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O0" -DLUMEXA_SANITIZE=ON -DLUMEXA_WITH_R=OFF -DLUMEXA_TEST_ENTRY_PER_PROGRAM=ON)
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_suite "sanitized" "$root/build/asan" -L unit

# .ci/run adds its own steps to these counts and prints the one closing line itself.
if [ -n "${LUMEXA_COUNTS_FILE:-}" ]; then
  echo "$passed $failed" >"$LUMEXA_COUNTS_FILE"
else
  echo "${passed} passed, ${failed} failed"
fi
exit $status
