#!/usr/bin/env bash
# The shared library exports the system's entry points and nothing else.
set -euo pipefail
so="$1"; map="$2"
allowed="$(grep -E '^\s+[A-Za-z_][A-Za-z_0-9]*;' "$map" | tr -d ' ;' | sort)"
exported="$(nm -D --defined-only "$so" | awk '{print $3}' | sort)"
extra="$(comm -13 <(echo "$allowed") <(echo "$exported"))"
if [ -n "$extra" ]; then echo "unexpected exports:"; echo "$extra"; exit 1; fi
echo "exports ok: $(echo "$exported" | wc -l) symbols"
