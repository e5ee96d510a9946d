#!/usr/bin/env bash
# Builds and installs lumexa into ./build/rlib and runs the demonstration in R.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$root/build"
log="$root/build/demo-install.log"
echo "Building and installing lumexa into build/rlib (log: build/demo-install.log)"
bash "$root/scripts/r-install.sh" "$root/build/rlib" >"$log" 2>&1 || { tail -n 40 "$log"; exit 1; }
R_LIBS="$root/build/rlib" Rscript "$root/demo/demo.R"
