#!/usr/bin/env bash
# Makes a private static archive of one BLAS/LAPACK implementation whose every global symbol
# carries PREFIX, so that two implementations of the same standard names live side by side in
# one process and neither binds to (nor is bound by) a BLAS that the host process (R) has loaded.
#
# The routines asked for (and everything they need) are first joined into one relocatable
# object; renaming one object is quick, where rewriting every member of a large archive is not.
# Its `xerbla_` becomes a weak PREFIXxerbla_, so the engine's own definition, which does not
# stop the process, takes its place at the final link. Its calls that print on standard output
# (printf, puts, putchar and the forms the compiler turns them into) go to the engine's
# lumexa_blas_* instead, which hand the text to the R console: standard output is not R's.
#
# usage: blas-rename.sh LD NM OBJCOPY AR PREFIX KIND OUT.a "ENTRY ..." IN.a [IN.a ...]
#   KIND: "reference" (must be reference LAPACK/BLAS) or "openblas" (must be OpenBLAS)
#   ENTRY: Fortran entry names (dgemm_ ...); each must end up defined.
set -euo pipefail
ld_bin="$1"; nm_bin="$2"; objcopy_bin="$3"; ar_bin="$4"; prefix="$5"; kind="$6"; out="$7"
read -r -a entries <<<"$8"
shift 8
inputs=("$@")
[ "${#inputs[@]}" -gt 0 ] || { echo "blas-rename: no archive given" >&2; exit 2; }
[ "${#entries[@]}" -gt 0 ] || { echo "blas-rename: no entry given" >&2; exit 2; }

outdir="$(dirname "$out")"
stem="$(basename "$out" .a)"
mkdir -p "$outdir"
joined="$outdir/$stem.joined.o"
renamed="$outdir/$stem.o"
map="$outdir/$stem.map"

undef_args=()
for e in "${entries[@]}"; do undef_args+=(-u "$e"); done
"$ld_bin" -r -o "$joined" "${undef_args[@]}" "${inputs[@]}"

defined="$("$nm_bin" --defined-only --extern-only --format=posix "$joined" | awk 'NF >= 3 {print $1}' | sort -u)"
for e in "${entries[@]}"; do
  grep -qx -- "$e" <<<"$defined" || { echo "blas-rename: ${inputs[*]} does not define $e" >&2; exit 1; }
done
# Each input must be the implementation it is taken for (Debian's generic libblas.a may point at
# either through the alternatives system). OpenBLAS's routines always bring its run time along.
if grep -qE '^(openblas_|gotoblas|blas_memory_alloc$|blas_thread_init$)' <<<"$defined"; then is_openblas=1; else is_openblas=0; fi
case "$kind" in
  reference) [ "$is_openblas" = 0 ] || { echo "blas-rename: ${inputs[*]} is OpenBLAS, not the reference implementation" >&2; exit 1; } ;;
  openblas)  [ "$is_openblas" = 1 ] || { echo "blas-rename: ${inputs[*]} is not OpenBLAS" >&2; exit 1; } ;;
  *) echo "blas-rename: unknown kind $kind" >&2; exit 2 ;;
esac
stdout_prints="printf vprintf __printf_chk __vprintf_chk puts putchar"
{ awk -v p="$prefix" '{print $1, p $1}' <<<"$defined"; echo "xerbla_ ${prefix}xerbla_"
  for s in $stdout_prints; do echo "$s lumexa_blas_${s#__}"; done; } | sort -u >"$map"

"$objcopy_bin" --redefine-syms="$map" --weaken-symbol="${prefix}xerbla_" "$joined" "$renamed"
rm -f "$joined"

# Nothing of the implementation may keep a standard name: it would bind to the host's BLAS.
leftover="$("$nm_bin" --extern-only --format=posix "$renamed" | awk -v p="$prefix" 'NF >= 2 && $2 != "U" && index($1, p) != 1 {print $1}')"
[ -z "$leftover" ] || { echo "blas-rename: symbols left without prefix: $leftover" >&2; exit 1; }
printing="$("$nm_bin" --undefined-only --format=posix "$renamed" | awk -v s=" $stdout_prints " 'index(s, " " $1 " ") {print $1}')"
[ -z "$printing" ] || { echo "blas-rename: still prints on standard output: $printing" >&2; exit 1; }

rm -f "$out.tmp"
"$ar_bin" rcs "$out.tmp" "$renamed"
rm -f "$renamed"
mv "$out.tmp" "$out"
