// The algebra of an unstructured matrix held at rank r: G = L L' with L of order q x r. The
// rotation L -> L Q leaves G where it is, so it is pinned: for r = 1 the sign (the largest element
// of l positive); for r >= 2 L is lower-trapezoidal in a row order of its own (a pivoted Cholesky
// factor: column j is zero at the rows taken by the columns before it, positive at its own pivot).
// Packed matrices hold (i, j), i >= j, row by row: (1,1), (2,1), (2,2), (3,1), ... as the
// parameters of a US matrix do.
#ifndef LUMEXA_ENGINE_UPDATE_US_LOADINGS_H
#define LUMEXA_ENGINE_UPDATE_US_LOADINGS_H

#include <cstdint>
#include <vector>

namespace update {
namespace us_loadings {

// Correlation eigenvalues up to this take a matrix of order 3 or more into the rank-r form (the
// counterpart of a correlation of 1 - 1e-3 at order 2); the rank is the count of those above it.
constexpr double kEntryGap = 1e-3;
// Correlation eigenvalues up to this take the matrix into the form before the fit has settled:
// there the full update's scores grow like the inverse of the eigenvalue, and its steps, cut back
// by the restraints, land far off (one lost 24 units of log-likelihood from an eigenvalue of
// 2e-9). Fits passing a singular matrix on the way to an interior optimum stay well above it.
constexpr double kUnsettledEntryGap = 1e-6;
// Once held, the rank is the count of eigenvalues of G above this share of its trace: the hair
// sits at 1e-6 of it, a column of L that shrinks past this gives its dimension up.
constexpr double kHeldGap = 1e-4;

struct Loadings {
  int32_t q = 0;
  int32_t r = 0;
  // The row order of the trapezoid: column j is zero at rows[0..j-1].
  std::vector<int32_t> rows;
  // q x r, column-major.
  std::vector<double> L;
};

// The free elements of L: r q - r (r - 1) / 2.
int32_t free_count(int32_t q, int32_t r);
// The free elements in order: column by column, rows[j..q-1] of column j.
std::vector<double> free_of(const Loadings& f);
void set_free(Loadings& f, const double* x);

// G = L L' + hair tr(L'L) (I - P), P the projection on the columns of L (packed, q(q+1)/2).
void matrix_of(const Loadings& f, double hair, double* g);
// d vec(L L') / d x, packed elements by free elements (row-major, q(q+1)/2 x free_count).
std::vector<double> jacobian(const Loadings& f);

// The symmetric n x n matrix a (row-major) as V diag(lambda) V', lambda descending; V row-major
// with the eigenvectors in its columns (cyclic Jacobi rotations: q is small).
void symmetric_eigen(int32_t n, std::vector<double> a, std::vector<double>& lambda, std::vector<double>& v);

// The loadings of the r leading eigenpairs of the packed matrix; false when the r-th eigenvalue is
// not above 1e-12 of the largest or a pivot is not positive.
bool loadings_of(const double* g, int32_t q, int32_t r, Loadings& out);
// The packed matrix with its eigenvalues past the r-th set to 0.
void leading_part(const double* g, int32_t q, int32_t r, double* out);

// The rank of a matrix near the boundary: correlation eigenvalues above `gap` (0 when a
// variance is not positive or an element not finite).
int32_t entry_rank(const double* g, int32_t q, double gap = kEntryGap);
// The rank of a matrix held in the form: eigenvalues above kHeldGap of the trace.
int32_t held_rank(const double* g, int32_t q);

// The unit direction v orthogonal to the columns of L along which the packed scores (by element,
// the off-diagonal ones counting both triangles) rise most: returns the score along v v' (not
// positive: none rises), v in `v`.
double steepest_outside(const Loadings& f, const double* scores, std::vector<double>& v);

}  // namespace us_loadings
}  // namespace update

#endif
