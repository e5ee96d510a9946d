#!/usr/bin/env bash
# Builds and installs lumexa into ./build/rlib and runs the demonstration in R.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/r-install.sh" "$root/build/rlib" >"$root/build/demo-install.log" 2>&1 \
  || { tail -n 40 "$root/build/demo-install.log"; exit 1; }
R_LIBS="$root/build/rlib" Rscript "$root/demo/demo.R"
