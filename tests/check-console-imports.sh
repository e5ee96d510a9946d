#!/usr/bin/env bash
# The shared library prints through R's console (the interface layer's Rprintf): it imports neither
# the C++ standard streams nor the C library's prints to standard output, whose text R's sink()
# and capture.output() never see. Lists each such import and fails.
# Usage: check-console-imports.sh SO
set -euo pipefail
so="$1"
[ -f "$so" ] || { echo "no shared library at $so" >&2; exit 2; }
# The standard streams (narrow and wide) and the C library's prints to standard output, with the
# checked forms that fortified builds call.
streams='_ZSt4cout|_ZSt4cerr|_ZSt4clog|_ZSt5wcout|_ZSt5wcerr|_ZSt5wclog'
prints='printf|__printf_chk|vprintf|__vprintf_chk|puts|putchar|putchar_unlocked'
banned="^($streams|$prints)\$"
imports="$(nm -D --undefined-only "$so" | awk '{ sub(/@.*/, "", $NF); print $NF }' | sort -u)"
found="$(grep -E "$banned" <<<"$imports" || true)"
if [ -n "$found" ]; then
  echo "$(basename "$so") imports what prints behind R's console:"
  echo "$found"
  exit 1
fi
echo "no standard-output imports in $(basename "$so")"
