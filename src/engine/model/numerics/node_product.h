// The matrix products of the inverse pass's nodes and of the absorber's supernode tiles, C = A B
// (beta 0), for when the reference BLAS is chosen. Each element is summed over l in rising order
// from 0, as the reference dgemm sums it, so the values are those of the reference routine; the
// columns of C are formed four at a time from one pass over A, which the reference routine's
// column-by-column updates of C cannot do.
#ifndef LUMEXA_ENGINE_MODEL_NUMERICS_NODE_PRODUCT_H
#define LUMEXA_ENGINE_MODEL_NUMERICS_NODE_PRODUCT_H

#include <cstdint>

namespace lumexa {

// C (m x n, leading dimension ldc) = A (m x k, column-major, leading dimension lda) times B, where
// B(l, j) is b[l * b_row + j * b_col]: b_row = 1, b_col = ldb for B as stored ('N'); b_row = ldb,
// b_col = 1 for the transpose of the stored matrix ('T').
void node_product(int32_t m, int32_t n, int32_t k, const double* a, int32_t lda, const double* b, int64_t b_row,
                  int64_t b_col, double* c, int32_t ldc);

// Columns j0 .. j1-1 of C (m x s) = A (m x s) times a symmetric Y of which only the lower triangle
// is stored (column-major, y[r + c * ldy] for r >= c), so that Y needs no mirrored upper half.
// Every element is the same sum as node_product over the whole mirrored Y. `scratch` holds
// node_product_lower_scratch(m, s) doubles.
void node_product_lower(int32_t m, int32_t s, int32_t j0, int32_t j1, const double* a, int32_t lda, const double* y,
                        int64_t ldy, double* c, int32_t ldc, double* scratch);
int64_t node_product_lower_scratch(int32_t m, int32_t s);

// The blocked kernels do about four multiply-adds in the time a scalar loop does one: work they
// do counts a quarter of a unit when a team is sized for it (thread_team::for_work).
constexpr int64_t kMaddsPerUnit = 4;

// The same product with C's columns shared among at most `threads` threads in blocks of eight,
// each thread given at least `grain` multiply-adds (thread_team::for_work); every element is the
// same sum as from node_product, so the values do not depend on the split. For use outside a
// parallel region.
void node_product_shared(int32_t threads, int64_t grain, int32_t m, int32_t n, int32_t k, const double* a, int32_t lda,
                         const double* b, int64_t b_row, int64_t b_col, double* c, int32_t ldc);

}  // namespace lumexa

#endif
