#!/usr/bin/env bash
# Large-model benchmark of the equation ordering and the absorber against CHOLMOD/AMD (R's Matrix
# package) on the same matrices. Not part of CI.
#
#   bash bench/run.sh [build-dir] [cases...]
# A case is "<model> <size>" with model animal, pedigree, crossed or grid; the default set runs
# animal models of 20 000, 100 000 and 500 000 animals, crossed factors and 2-D grids.
# Targets: fill within 1.3x of AMD; absorption within 3x of CHOLMOD's factorisation.
# THREADS=n adds a column with the absorption time on n threads. INVERSE=1 also times the
# inverse-element pass over the factor (inverse_s) and gives its ratio to CHOLMOD's factorisation.
# CPU=1 prints a second table from CPU seconds (engine steps and CHOLMOD's factorisation alike),
# which a machine loaded by other work inflates far less than the wall clock.
# chol_s (and the CPU table's cholmod) is one CHOLMOD numeric factorisation, `update(Ls, C)` on the
# kept AMD analysis, the same calls timed by both clocks.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
shift || true
if grep -q 'add_subdirectory(bench)\|bench.cmake' "$root/CMakeLists.txt"; then
  cmake -S "$root" -B "$build" -DLUMEXA_WITH_R=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
  exe=$build/mme_bench
else
  cmake -S "$root/bench/wrapper" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  exe=$build/bench/mme_bench
fi
cmake --build "$build" -j3 --target mme_bench >/dev/null
[ -x "$exe" ] || exe=$(find "$build" -name mme_bench -type f | head -1)

cases=("$@")
if [ ${#cases[@]} -eq 0 ]; then
  cases=("animal 20000" "animal 100000" "animal 500000" "crossed 5000" "crossed 20000" "grid 300" "grid 700")
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }
flags=""
[ "${INVERSE:-0}" = 1 ] && flags=inverse
cpu_rows=()
printf 'CHOLMOD: numeric factorisation update(Ls, C), AMD, supernodal; wall and CPU seconds of the same calls\n'
printf '%-8s %8s %9s %11s %8s %9s %9s %9s %11s %11s %8s %10s %8s' model size equations factor_nnz order_s \
  absorb_s absorbN_s peak_mb amd_nnz chol_s fill/amd absorb/chol logdet_ok
if [ -n "$flags" ]; then printf ' %9s %10s' inverse_s inv/chol; fi
printf '\n'
for c in "${cases[@]}"; do
  set -- $c
  stem=$tmp/$1_$2
  ours=$("$exe" "$1" "$2" 1 1 "$stem" $flags)
  ours8=""
  if [ "${THREADS:-1}" -gt 1 ]; then ours8=$("$exe" "$1" "$2" 1 "$THREADS"); fi
  chol=$(Rscript "$root/bench/compare_cholmod.R" "$stem")
  rm -f "$stem".cmat "$stem".order
  fnnz=$(field factor_nnz "$ours"); anz=$(field amd_nnz "$chol")
  tabs=$(field absorb_s "$ours"); tchol=$(field numeric_s "$chol")
  ld1=$(field logdet "$ours"); ld2=$(field logdet "$chol")
  printf '%-8s %8s %9s %11s %8s %9s %9s %9s %11s %11s %8.2f %10.2f %8s' "$1" "$2" "$(field equations "$ours")" \
    "$fnnz" "$(field order_s "$ours")" "$tabs" "$( [ -n "$ours8" ] && field absorb_s "$ours8" || echo -)" "$(field peak_rss_mb "$ours")" "$anz" \
    "$tchol" "$(awk -v a="$fnnz" -v b="$anz" 'BEGIN{print a/b}')" \
    "$(awk -v a="$tabs" -v b="$tchol" 'BEGIN{print (b>0)?a/b:0}')" \
    "$(awk -v a="$ld1" -v b="$ld2" 'BEGIN{d=a-b; if(d<0)d=-d; print (d<=1e-8*(a<0?-a:a)+1e-8)?"yes":"no"}')"
  if [ -n "$flags" ]; then
    tinv=$(field inverse_s "$ours")
    printf ' %9s %10.2f' "$tinv" "$(awk -v a="$tinv" -v b="$tchol" 'BEGIN{print (b>0)?a/b:0}')"
  fi
  printf '\n'
  if [ "${CPU:-0}" = 1 ]; then
    cabs=$(field absorb_cpu_s "$ours"); cinv=$(field inverse_cpu_s "$ours"); cchol=$(field numeric_cpu_s "$chol")
    cpu_rows+=("$(printf '%-8s %8s %10s %10s %10s %10.2f %10s' "$1" "$2" "$cabs" "${cinv:--}" "$cchol" \
      "$(awk -v a="$cabs" -v b="$cchol" 'BEGIN{print (b>0)?a/b:0}')" \
      "$( [ -n "$cinv" ] && awk -v a="$cabs" -v i="$cinv" -v b="$cchol" 'BEGIN{printf "%.2f", (b>0)?(a+i)/b:0}' || echo -)")")
  fi
done
if [ "${CPU:-0}" = 1 ]; then
  printf '\nCPU seconds\n%-8s %8s %10s %10s %10s %10s %10s\n' model size absorb inverse cholmod absorb/chol "(a+i)/chol"
  printf '%s\n' "${cpu_rows[@]}"
fi
