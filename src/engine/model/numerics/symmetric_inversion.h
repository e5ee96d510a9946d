// Dense symmetric inversion of packed matrices: a pivoted U'DU inversion that copes with
// singular and indefinite matrices, and a Cholesky inversion through LAPACK for positive-definite
// ones. Packed layout: element (i, j), i <= j, of the matrix of order n at offset o of the host
// array is a(o + j(j-1)/2 + i), counting from 1 (a[0] is a(1)). Neither raises messages.
#ifndef LUMEXA_ENGINE_MODEL_NUMERICS_SYMMETRIC_INVERSION_H
#define LUMEXA_ENGINE_MODEL_NUMERICS_SYMMETRIC_INVERSION_H

#include <cstdint>

namespace lumexa {
struct FitContext;
}

// Inverts the packed matrix of order `n_rank` at offset `o` of `a` in place. Columns are
// factorised in order; a pivot with |p| <= 1e-7 m (m the smallest diagonal magnitude in
// (1e-7, 1), else 1) is replaced by the next later variable whose input diagonal exceeds that
// tolerance, and when none is left the remaining variables are set aside.
//   w          work offset: a(w+1) .. a(w+2n-1), not overlapping the matrix
//   logdet     out: sum of ln|pivot| over the accepted pivots (0 when none)
//   pos        n entries, out: input index of the variable at each position
//   piv        n entries, out: 1..s the set-aside variables, s+1..s+r the retained ones in pivot
//              order (mode -98 writes none, -99 only s+1..s+r)
//   mode_nsing in: the mode (-98 factor only, -99 inverted factors, -100 inverse in input order,
//              other: inverse of the retained block in ascending input index at positions 1..r,
//              zero rows and columns behind it); out: the set-aside count s
//   n_rank     in: n; out: the rank r (n again in mode -100)
//   nneg       out: number of negative accepted pivots, or minus that number minus 1 when any
//              interchange took place
// mode_nsing, n_rank and nneg are written in that order, so a caller may pass one variable for
// two of them. With n < 1 only logdet, mode_nsing and nneg are written (all 0).
void w6vsmi(double* a, int32_t o, int32_t w, double& logdet, int32_t* pos, int32_t* piv, int32_t& mode_nsing,
            int32_t& n_rank, int32_t& nneg);

// Interchanges rows and columns i and j of the packed matrix of order n at offset o. Nothing
// happens when i = j, n < 1, or a position lies outside 1..n.
void w6vsmp(double* a, int32_t o, int32_t i, int32_t j, int32_t n);

// Status of smilm when its n x n work array cannot be had (LAPACK never returns it).
constexpr int32_t kSmilmNoMemory = -999;

// Inverts the positive-definite packed matrix of order n at a[0] in place by Cholesky
// factorisation through the BLAS/LAPACK dispatch on `ctx`; `unused` is neither read nor written.
// logdet: ln det (2 sum ln diag of the factor). With `factor_only` the matrix is left as it was.
// status: 0, else dpotrf's status (a positive value names the first leading minor that is not
// positive definite; logdet 0), dtrtri's (logdet set) or kSmilmNoMemory (logdet 0); in every
// failure the matrix is unchanged. n < 1: status 0, logdet 0, nothing else.
void smilm(lumexa::FitContext& ctx, double* a, double* unused, int32_t n, double& logdet, bool factor_only, int32_t& status);

#endif
