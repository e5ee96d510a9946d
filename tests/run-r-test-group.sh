#!/usr/bin/env bash
# Runs a group of testthat files in one R process (tests/run-testthat-file.R) and writes
# "passed failed", counted per file, to $3/<group>.counts. Exits non-zero if any file failed.
# If the run fails, each file runs again in an R process of its own, so that each file is
# counted, and each fault reported, on its own even when one of them ends the process.
set -uo pipefail
rscript="$1"; lib="$2"; out_dir="$3"; group="$4"; shift 4
runner="$(cd "$(dirname "$0")" && pwd)/run-testthat-file.R"
mkdir -p "$out_dir"
counts="$out_dir/$group.counts"
rm -f "$counts"
if "$rscript" "$runner" "$lib" "$@"; then
  echo "$# 0" >"$counts"
  exit 0
fi
echo "=== $group: the run failed; each file again in a process of its own"
passed=0; failed=0
for f in "$@"; do
  if one="$("$rscript" "$runner" "$lib" "$f" 2>&1)"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1)); printf '%s\n' "$one"
  fi
done
echo "$passed $failed" >"$counts"
[ "$failed" = 0 ]
