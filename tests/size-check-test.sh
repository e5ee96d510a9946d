#!/usr/bin/env bash
# The size check on small trees: each case writes a few sources, runs the check and compares its
# exit status and what it names.  Usage: size-check-test.sh <check script>
set -uo pipefail
check="${1:?usage: size-check-test.sh <size-check.sh>}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0

# lines <n>: n statement lines of a function body.
lines() { local i; for ((i = 0; i < $1; i++)); do echo "  x += $i;"; done; }

# fn <name> <total lines>: a function of that many lines, header and closing brace included.
fn() { echo "int $1(int x) {"; lines $(($2 - 3)); echo "  return x;"; echo "}"; }

# expect <case> <status> <text the output must hold, or ""> [text it must not hold]
expect() {
  local name="$1" want="$2" text="$3" absent="${4:-}" out status
  out="$(bash "$check" "$work/$name" 2>&1)"; status=$?
  if [ "$status" -ne "$want" ] || { [ -n "$text" ] && ! grep -qF -- "$text" <<<"$out"; } ||
     { [ -n "$absent" ] && grep -qF -- "$absent" <<<"$out"; }; then
    echo "FAIL $name: status $status (want $want), output:"; echo "$out"; failed=1
  else
    echo "ok   $name"
  fi
}

# Within the limits, with braces where a naive count would go wrong: comments, strings, raw
# strings, character literals, digit separators, preprocessor lines, a long table, a class, a
# constructor's brace initialisers and a short lambda at namespace scope.
t=tidy; d="$work/$t/engine/fit"; mkdir -p "$d"
{
  echo '#define OPEN {'
  echo '#define MULTI(x) \'
  echo '  { x'
  echo 'namespace a::b {'
  echo 'namespace {'
  echo '// { an open brace in a comment'
  echo '/* } and { */'
  echo 'const char* s = "{ \" {";'
  echo 'const char* r = R"x( }} " { )x";'
  echo "const char c = '{';"
  echo "const long big = 1'000'000;"
  echo 'const int table[] = {'; for ((i = 0; i < 200; i++)); do echo "  $i,"; done; echo '};'
  echo 'auto twice = [](int v) { return 2 * v; };'
  echo '}  // namespace'
  fn exactly_150 150
  echo 'struct S : Base {'
  echo '  S(int v) : a_{v}, b_(v) { a_ += 1; }'
  echo '  int get() const { return a_; }'
  echo '  int a_, b_;'
  echo '};'
  echo '}  // namespace a::b'
} >"$d/tidy.cpp"
{ fn long_but_elsewhere 400; } >"$work/$t/engine_other.cpp"
mkdir -p "$work/$t/engine/ai"; fn not_checked_folder 300 >"$work/$t/engine/ai/deep.cpp"
expect $t 0 ""

t=long_function; mkdir -p "$work/$t/engine/predict"
{ echo 'namespace p {'; fn fine 20; fn too_long 151; echo '}'; } >"$work/$t/engine/predict/x.cpp"
expect $t 1 "engine/predict/x.cpp:22: too_long is 151 lines" "fine"

# A class's inline member, a constructor with brace initialisers, an extern "C" entry point and
# a lambda at namespace scope are all functions; a lambda inside a function counts toward it.
t=kinds; d="$work/$t/interface"; mkdir -p "$d"
{
  echo 'namespace q {'
  echo 'class C {'
  echo ' public:'
  echo '  int member(int x) const {'; lines 160; echo '    return x; }'
  echo '};'
  echo 'C::C(int v) : a_{v}, b_{v} {'; lines 160; echo '}'
  echo 'auto big = [](int x) {'; lines 160; echo '  return x; };'
  echo 'int outer(int x) {'
  echo '  auto inner = [&](int y) {'; lines 140; echo '    return y; };'
  lines 20; echo '  return inner(x);'; echo '}'
  echo '}  // namespace q'
  echo 'extern "C" {'
  echo 'int entry(int x) {'; lines 160; echo '  return x; }'
  echo '}'
} >"$d/k.cpp"
out="$(bash "$check" "$work/$t" 2>&1)"
missed=""
for name in member C::C lambda outer entry; do
  grep -qE ": $name is [0-9]+ lines" <<<"$out" || missed="$missed $name"
done
if [ -n "$missed" ] || [ "$(grep -cE " is [0-9]+ lines" <<<"$out")" -ne 5 ]; then
  echo "FAIL $t: not named:$missed; output:"; echo "$out"; failed=1
else
  echo "ok   $t"
fi

# Files: 800 lines pass, 801 fail anywhere under src/, and an allowed file being split passes.
t=files; mkdir -p "$work/$t/engine/model" "$work/$t/engine/ai" "$work/$t/engine/fit"
lines 800 >"$work/$t/engine/model/at_limit.h"
lines 801 >"$work/$t/engine/model/over.h"
lines 900 >"$work/$t/engine/ai/inverse_elements.cpp"
expect $t 1 "engine/model/over.h: 801 lines (at most 800)" "at_limit"
export SIZE_CHECK_ALLOW="engine/ai/inverse_elements.cpp"
expect $t 1 "" "inverse_elements"
unset SIZE_CHECK_ALLOW
expect $t 1 "engine/ai/inverse_elements.cpp: 900 lines"

# An unbalanced file is reported, not passed over.
t=unbalanced; mkdir -p "$work/$t/engine/fit"
{ echo 'int open(int x) {'; lines 5; } >"$work/$t/engine/fit/u.cpp"
expect $t 1 "unbalanced braces"

exit $failed
