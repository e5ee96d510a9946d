#!/usr/bin/env bash
# Prints every pair of engine folders that include each other and fails if there is one,
# so the folders stay in layers.  Usage: include-graph.sh [engine source dir]
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)/src/engine}"
[ -d "$root" ] || { echo "no engine folder at $root" >&2; exit 2; }

# One "from to" line per folder edge, from the include lines of every source file.
edges="$(cd "$root" && { grep -rHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"engine/[^/"]+/' \
           --include='*.h' --include='*.cpp' . || true; } |
         awk -F: '{ split($1, p, "/"); from = p[2]
                    match($0, /"engine\/[^\/"]+\//); to = substr($0, RSTART + 8, RLENGTH - 9)
                    if (from != to) print from, to }' | sort -u)"

pairs="$(awk 'NF == 2 { seen[$1 " " $2] = 1 }
              END { for (e in seen) { split(e, f, " ")
                                      if (f[1] < f[2] && ((f[2] " " f[1]) in seen)) print f[1] " <-> " f[2] } }' \
         <<<"$edges" | sort)"

if [ -n "$pairs" ]; then
  echo "engine folders that include each other:"
  echo "$pairs"
  exit 1
fi
echo "no engine folders include each other"
