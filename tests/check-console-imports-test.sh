#!/usr/bin/env bash
# The console-import check on small shared objects: each case compiles one, runs the check and
# compares its exit status and the names it lists.  Usage: check-console-imports-test.sh CHECK CXX
set -uo pipefail
check="${1:?usage: check-console-imports-test.sh <check script> <C++ compiler>}"
cxx="${2:?usage: check-console-imports-test.sh <check script> <C++ compiler>}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0

# expect <case> <flags> <source> <status> <names the output must list, space separated>
expect() {
  local name="$1" flags="$2" source="$3" want="$4" names="$5" out status n
  printf '%s\n' "$source" >"$work/$name.cpp"
  # shellcheck disable=SC2086
  if ! "$cxx" -shared -fPIC $flags -o "$work/$name.so" "$work/$name.cpp" 2>"$work/$name.log"; then
    echo "FAIL $name: did not compile"; cat "$work/$name.log"; failed=1; return
  fi
  out="$(bash "$check" "$work/$name.so" 2>&1)"; status=$?
  local bad=0
  [ "$status" -eq "$want" ] || bad=1
  for n in $names; do grep -qx -- "$n" <<<"$out" || bad=1; done
  # Nothing listed beyond the names expected (the first line is the check's own).
  [ "$(tail -n +2 <<<"$out" | grep -c .)" -eq "$(wc -w <<<"$names")" ] || [ "$want" -eq 0 ] || bad=1
  if [ "$bad" -ne 0 ]; then
    echo "FAIL $name: status $status (want $want, listing: $names), output:"; echo "$out"; failed=1
  else
    echo "ok   $name"
  fi
}

expect quiet "-O0" 'extern "C" int twice(int x) { return 2 * x; }
#include <cstdio>
extern "C" int to_buffer(char* b, int n) { return std::snprintf(b, n, "%d", n); }' 0 ""
expect streams "-O0" '#include <iostream>
void out(int x) { std::cout << x; std::cerr << x; }' 1 "_ZSt4cout _ZSt4cerr"
expect stdio "-O0" '#include <cstdio>
void out(const char* s) { std::printf("%s %d", s, 1); std::puts(s); std::putchar(*s); }' 1 "printf puts putchar"
expect fortified "-O2 -D_FORTIFY_SOURCE=2" '#include <cstdio>
void out(const char* s, int x) { std::printf("%s %d", s, x); }' 1 "__printf_chk"
out="$(bash "$check" "$work/absent.so" 2>&1)"; status=$?
if [ "$status" -ne 2 ]; then echo "FAIL absent library: status $status"; failed=1; else echo "ok   absent library"; fi

exit "$failed"
