#!/usr/bin/env bash
# Prints every pair of engine folders that include each other, or a loop of them, and fails if
# there is one, so the folders stay in layers. Checked between the top folders (model, setup, ...)
# and, inside each top folder, between its subfolders and the files at its own level
# (model/records against model/text, fit against fit/glm).  Usage: include-graph.sh [engine dir]
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)/src/engine}"
[ -d "$root" ] || { echo "no engine folder at $root" >&2; exit 2; }

# One "from to" line per folder edge, from the include lines of every source file. A folder is
# named to the second level: "model/records", or "fit" for a file directly in fit/.
edges="$(cd "$root" && { grep -rHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"engine/[^/"]+/' \
           --include='*.h' --include='*.cpp' . || true; } |
         awk -F: '{ n = split($1, p, "/"); from = (n > 3) ? p[2] "/" p[3] : p[2]
                    match($0, /"engine\/[^"]+"/); m = split(substr($0, RSTART + 8, RLENGTH - 9), q, "/")
                    to = (m > 2) ? q[1] "/" q[2] : q[1]
                    if (from != to) print from, to }' | sort -u)"

# Top folders compare by their first part; subfolders only with their own top folder's parts.
pairs="$(awk 'NF == 2 { split($1, a, "/"); split($2, b, "/")
                        if (a[1] != b[1]) top[a[1] " " b[1]] = 1; else sub_[$1 " " $2] = 1 }
              END { for (e in top) { split(e, f, " ")
                                     if (f[1] < f[2] && ((f[2] " " f[1]) in top)) print f[1] " <-> " f[2] }
                    for (e in sub_) { split(e, f, " ")
                                      if (f[1] < f[2] && ((f[2] " " f[1]) in sub_)) print f[1] " <-> " f[2] } }' \
         <<<"$edges" | sort)"

if [ -n "$pairs" ]; then
  echo "engine folders that include each other:"
  echo "$pairs"
  exit 1
fi

# A longer loop (a includes b, b c, c a) breaks the layers as well; tsort names its folders.
loops="$(awk 'NF == 2 { split($1, a, "/"); split($2, b, "/")
                        if (a[1] != b[1]) print a[1], b[1]; else print "in:" $1, "in:" $2 }' <<<"$edges" |
         sort -u | { tsort 2>&1 >/dev/null || true; } | sed -n '/input contains a loop/d; s/^tsort: *//p')"
if [ -n "$loops" ]; then
  echo "engine folders that include each other through others:"
  echo "$loops" | sed 's/in://'
  exit 1
fi
echo "no engine folders include each other"
