#!/usr/bin/env bash
# The folder check on small trees: each case writes a few include lines, then runs the check and
# compares its exit status and the folders it names.  Usage: include-graph-test.sh <check script>
set -uo pipefail
check="${1:?usage: include-graph-test.sh <include-graph.sh>}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0

# inc <tree> <file> <included engine path>...
inc() {
  local tree="$work/$1" file="$2"; shift 2
  mkdir -p "$(dirname "$tree/$file")"
  for p in "$@"; do printf '#include "engine/%s"\n' "$p" >>"$tree/$file"; done
}

# expect <case> <status> <text the output must hold, or "">
expect() {
  local name="$1" want="$2" text="$3" out status
  out="$(bash "$check" "$work/$name" 2>&1)"; status=$?
  if [ "$status" -ne "$want" ] || { [ -n "$text" ] && ! grep -qF -- "$text" <<<"$out"; }; then
    echo "FAIL $name: status $status (want $want), output:"; echo "$out"; failed=1
  else
    echo "ok   $name"
  fi
}

# Layers one way at both levels; a back edge in a comment or a string does not count.
t=layered
inc $t model/b/y.h model/a/x.h
inc $t setup/s.cpp model/b/y.h model/a/x.h
inc $t fit/f.cpp fit/glm/g.h setup/s.h model/b/y.h
inc $t fit/glm/g.cpp setup/s.h
printf '// #include "engine/fit/f.h"\nconst char* p = "#include \\"engine/fit/f.h\\"";\n' >>"$work/$t/fit/glm/g.cpp"
expect $t 0 ""

t=top_pair;        inc $t model/a/x.h setup/s.h;       inc $t setup/s.h model/a/x.h
expect $t 1 "model <-> setup"
t=sub_pair;        inc $t model/a/x.cpp model/b/y.h;   inc $t model/b/y.h model/a/x.h
expect $t 1 "model/a <-> model/b"
t=parent_and_sub;  inc $t fit/f.h fit/glm/g.h;         inc $t fit/glm/g.cpp fit/f.h
expect $t 1 "fit <-> fit/glm"
# Subfolders of different top folders compare as their top folders.
t=across_tops;     inc $t model/a/x.h setup/b/y.h;     inc $t setup/b/y.h model/c/z.h
expect $t 1 "model <-> setup"
t=top_loop;        inc $t fit/f.h setup/s.h;  inc $t setup/s.h api/a.h;  inc $t api/a.h fit/f.h
expect $t 1 "setup"
t=sub_loop;        inc $t model/a/x.h model/b/y.h;  inc $t model/b/y.h model/c/z.h;  inc $t model/c/z.h model/a/x.h
expect $t 1 "model/c"

exit $failed
