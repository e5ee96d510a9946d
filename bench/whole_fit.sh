#!/usr/bin/env bash
# Whole-fit benchmark: lumexa against CHOLMOD, lme4 and gremlin on the same data (bench/whole_fit.R).
# Not part of CI.
#
#   bash bench/whole_fit.sh [build-dir] [cases...]
# Builds the package in Release mode into <build-dir>/rlib (default build/bench-fit). gremlin is
# taken from PEER_LIB, or built from a source tree named by GREMLIN_SRC into <build-dir>/peers
# (never into the package's own library); without either the gremlin rows are skipped.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench-fit}
shift || true
mkdir -p "$build"
build=$(cd "$build" && pwd)  # the package build runs from src/
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLUMEXA_TESTS=OFF >/dev/null
mkdir -p "$build/rlib"
LUMEXA_JOBS=${LUMEXA_JOBS:-4} LUMEXA_BUILD_DIR="$build" R CMD INSTALL --no-docs --no-html \
  --library="$build/rlib" "$root" >"$build/install.log" 2>&1 || { tail -20 "$build/install.log"; exit 1; }
peers=${PEER_LIB:-$build/peers}
if [ -n "${GREMLIN_SRC:-}" ] && [ ! -d "$peers/gremlin" ]; then
  mkdir -p "$peers"
  R CMD INSTALL --no-docs --no-html --library="$peers" "$GREMLIN_SRC" >"$build/gremlin.log" 2>&1 ||
    echo "gremlin did not build (see $build/gremlin.log); its rows are skipped"
fi
LUMEXA_LIB="$build/rlib" PEER_LIB="$peers" Rscript "$root/bench/whole_fit.R" "$@"
