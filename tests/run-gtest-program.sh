#!/usr/bin/env bash
# Runs every test of one test program in a single process and writes "passed failed" (counted
# per test) to $2/<program>.counts. Exits non-zero if any test failed.
# A run that fails as a whole (a failed test, a leak reported at exit, a crash) is repeated one
# test per process, so that each test is counted, and each fault reported, on its own.
set -uo pipefail
exe="$1"; out_dir="$2"
name="$(basename "$exe")"
mkdir -p "$out_dir"
counts="$out_dir/$name.counts"
rm -f "$counts"
log="$out_dir/$name.log"

if "$exe" --gtest_color=no >"$log" 2>&1; then
  ran="$(sed -n -E 's/^\[==========\] ([0-9]+) tests? from .* ran\..*/\1/p' "$log" | tail -n 1)"
  if [ -n "$ran" ]; then
    tail -n 3 "$log"
    echo "$ran 0" >"$counts"
    exit 0
  fi
  echo "$name: no test summary in the output"
fi
cat "$log"

echo "=== $name: the run failed; each test again in a process of its own"
# --gtest_list_tests prints "Suite." lines, then the test names indented (parameterised ones
# followed by a "# GetParam() = ..." comment).
mapfile -t tests < <("$exe" --gtest_list_tests | awk '
  /^[^ ]/ { suite = $1; next }
  /^  [^ ]/ { print suite $1 }')
passed=0; failed=0
if [ "${#tests[@]}" = 0 ]; then
  echo "$name: no tests listed"; failed=1
fi
for t in "${tests[@]}"; do
  if one="$("$exe" --gtest_color=no --gtest_filter="$t" 2>&1)"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf '%s\n' "--- $t FAILED" "$one"
  fi
done
echo "=== $name: $passed passed, $failed failed"
echo "$passed $failed" >"$counts"
[ "$failed" = 0 ]
