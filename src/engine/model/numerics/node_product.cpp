#include "engine/model/numerics/node_product.h"

#include <algorithm>

#include "engine/model/numerics/thread_team.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define LUMEXA_NODE_AVX2 1
#endif

namespace lumexa {

namespace {

// Rows i0..i0+3 of columns j..j+3: sixteen sums held while A's columns stream past once.
void block4x4(int64_t i0, int64_t j, int32_t k, const double* a, int64_t lda, const double* b, int64_t b_row,
              int64_t b_col, double* c, int64_t ldc) {
  double c00 = 0.0, c10 = 0.0, c20 = 0.0, c30 = 0.0, c01 = 0.0, c11 = 0.0, c21 = 0.0, c31 = 0.0;
  double c02 = 0.0, c12 = 0.0, c22 = 0.0, c32 = 0.0, c03 = 0.0, c13 = 0.0, c23 = 0.0, c33 = 0.0;
  const double* b0 = b + j * b_col;
  const double* b1 = b0 + b_col;
  const double* b2 = b1 + b_col;
  const double* b3 = b2 + b_col;
  for (int64_t l = 0; l < k; ++l) {
    const double* al = a + l * lda + i0;
    const double a0 = al[0], a1 = al[1], a2 = al[2], a3 = al[3];
    const int64_t q = l * b_row;
    const double t0 = b0[q], t1 = b1[q], t2 = b2[q], t3 = b3[q];
    c00 += t0 * a0;
    c10 += t0 * a1;
    c20 += t0 * a2;
    c30 += t0 * a3;
    c01 += t1 * a0;
    c11 += t1 * a1;
    c21 += t1 * a2;
    c31 += t1 * a3;
    c02 += t2 * a0;
    c12 += t2 * a1;
    c22 += t2 * a2;
    c32 += t2 * a3;
    c03 += t3 * a0;
    c13 += t3 * a1;
    c23 += t3 * a2;
    c33 += t3 * a3;
  }
  const double sums[4][4] = {{c00, c10, c20, c30}, {c01, c11, c21, c31}, {c02, c12, c22, c32}, {c03, c13, c23, c33}};
  for (int q = 0; q < 4; ++q)
    for (int r = 0; r < 4; ++r) c[(j + q) * ldc + i0 + r] = sums[q][r];
}

// Row i of columns j..j+3, for the rows left over by the blocks: four sums in flight, not one.
void row4(int64_t i, int64_t j, int32_t k, const double* a, int64_t lda, const double* b, int64_t b_row,
          int64_t b_col, double* c, int64_t ldc) {
  double c0 = 0.0, c1 = 0.0, c2 = 0.0, c3 = 0.0;
  const double* b0 = b + j * b_col;
  const double* b1 = b0 + b_col;
  const double* b2 = b1 + b_col;
  const double* b3 = b2 + b_col;
  for (int64_t l = 0; l < k; ++l) {
    const double al = a[l * lda + i];
    const int64_t q = l * b_row;
    c0 += b0[q] * al;
    c1 += b1[q] * al;
    c2 += b2[q] * al;
    c3 += b3[q] * al;
  }
  c[j * ldc + i] = c0;
  c[(j + 1) * ldc + i] = c1;
  c[(j + 2) * ldc + i] = c2;
  c[(j + 3) * ldc + i] = c3;
}

// One element, for the rows and columns left over by the blocks.
double element(int64_t i, int64_t j, int32_t k, const double* a, int64_t lda, const double* b, int64_t b_row,
               int64_t b_col) {
  double s = 0.0;
  const double* bj = b + j * b_col;
  for (int64_t l = 0; l < k; ++l) s += bj[l * b_row] * a[l * lda + i];
  return s;
}

#ifdef LUMEXA_NODE_AVX2
// The same sums four rows to a register: every element still takes its products in rising l from
// 0, one multiplication and one addition each (no fused multiply-add), so the values are those of
// the scalar blocks, bit for bit.
__attribute__((target("avx2"))) void block8x4_avx2(int64_t i0, int64_t j, int32_t k, const double* a, int64_t lda,
                                                   const double* b, int64_t b_row, int64_t b_col, double* c,
                                                   int64_t ldc) {
  __m256d c0a = _mm256_setzero_pd(), c0b = c0a, c1a = c0a, c1b = c0a, c2a = c0a, c2b = c0a, c3a = c0a, c3b = c0a;
  const double* b0 = b + j * b_col;
  const double* b1 = b0 + b_col;
  const double* b2 = b1 + b_col;
  const double* b3 = b2 + b_col;
  for (int64_t l = 0; l < k; ++l) {
    const double* al = a + l * lda + i0;
    const __m256d a0 = _mm256_loadu_pd(al), a1 = _mm256_loadu_pd(al + 4);
    const int64_t q = l * b_row;
    const __m256d t0 = _mm256_set1_pd(b0[q]), t1 = _mm256_set1_pd(b1[q]), t2 = _mm256_set1_pd(b2[q]),
                  t3 = _mm256_set1_pd(b3[q]);
    c0a = _mm256_add_pd(c0a, _mm256_mul_pd(t0, a0));
    c0b = _mm256_add_pd(c0b, _mm256_mul_pd(t0, a1));
    c1a = _mm256_add_pd(c1a, _mm256_mul_pd(t1, a0));
    c1b = _mm256_add_pd(c1b, _mm256_mul_pd(t1, a1));
    c2a = _mm256_add_pd(c2a, _mm256_mul_pd(t2, a0));
    c2b = _mm256_add_pd(c2b, _mm256_mul_pd(t2, a1));
    c3a = _mm256_add_pd(c3a, _mm256_mul_pd(t3, a0));
    c3b = _mm256_add_pd(c3b, _mm256_mul_pd(t3, a1));
  }
  double* c0 = c + j * ldc + i0;
  _mm256_storeu_pd(c0, c0a);
  _mm256_storeu_pd(c0 + 4, c0b);
  _mm256_storeu_pd(c0 + ldc, c1a);
  _mm256_storeu_pd(c0 + ldc + 4, c1b);
  _mm256_storeu_pd(c0 + 2 * ldc, c2a);
  _mm256_storeu_pd(c0 + 2 * ldc + 4, c2b);
  _mm256_storeu_pd(c0 + 3 * ldc, c3a);
  _mm256_storeu_pd(c0 + 3 * ldc + 4, c3b);
}

// Rows i0..i0+7 of column j alone.
__attribute__((target("avx2"))) void block8x1_avx2(int64_t i0, int64_t j, int32_t k, const double* a, int64_t lda,
                                                   const double* b, int64_t b_row, int64_t b_col, double* c,
                                                   int64_t ldc) {
  __m256d ca = _mm256_setzero_pd(), cb = ca;
  const double* bj = b + j * b_col;
  for (int64_t l = 0; l < k; ++l) {
    const double* al = a + l * lda + i0;
    const __m256d t = _mm256_set1_pd(bj[l * b_row]);
    ca = _mm256_add_pd(ca, _mm256_mul_pd(t, _mm256_loadu_pd(al)));
    cb = _mm256_add_pd(cb, _mm256_mul_pd(t, _mm256_loadu_pd(al + 4)));
  }
  _mm256_storeu_pd(c + j * ldc + i0, ca);
  _mm256_storeu_pd(c + j * ldc + i0 + 4, cb);
}

bool have_avx2() { return __builtin_cpu_supports("avx2"); }

// Sixteen rows to two registers, as the eight-row block: AVX-512 carries twice the lanes per
// instruction. Its target has fused multiply-add, so contraction is switched off here: each
// product must be rounded before it is added, as in the reference routine.
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
__attribute__((target("avx512f"))) void block16x4_avx512(int64_t i0, int64_t j, int32_t k, const double* a,
                                                         int64_t lda, const double* b, int64_t b_row,
                                                         int64_t b_col, double* c, int64_t ldc) {
#ifdef __clang__
#pragma clang fp contract(off)
#endif
  __m512d c0a = _mm512_setzero_pd(), c0b = c0a, c1a = c0a, c1b = c0a, c2a = c0a, c2b = c0a, c3a = c0a, c3b = c0a;
  const double* b0 = b + j * b_col;
  const double* b1 = b0 + b_col;
  const double* b2 = b1 + b_col;
  const double* b3 = b2 + b_col;
  for (int64_t l = 0; l < k; ++l) {
    const double* al = a + l * lda + i0;
    const __m512d a0 = _mm512_loadu_pd(al), a1 = _mm512_loadu_pd(al + 8);
    const int64_t q = l * b_row;
    const __m512d t0 = _mm512_set1_pd(b0[q]), t1 = _mm512_set1_pd(b1[q]), t2 = _mm512_set1_pd(b2[q]),
                  t3 = _mm512_set1_pd(b3[q]);
    c0a = _mm512_add_pd(c0a, _mm512_mul_pd(t0, a0));
    c0b = _mm512_add_pd(c0b, _mm512_mul_pd(t0, a1));
    c1a = _mm512_add_pd(c1a, _mm512_mul_pd(t1, a0));
    c1b = _mm512_add_pd(c1b, _mm512_mul_pd(t1, a1));
    c2a = _mm512_add_pd(c2a, _mm512_mul_pd(t2, a0));
    c2b = _mm512_add_pd(c2b, _mm512_mul_pd(t2, a1));
    c3a = _mm512_add_pd(c3a, _mm512_mul_pd(t3, a0));
    c3b = _mm512_add_pd(c3b, _mm512_mul_pd(t3, a1));
  }
  double* c0 = c + j * ldc + i0;
  _mm512_storeu_pd(c0, c0a);
  _mm512_storeu_pd(c0 + 8, c0b);
  _mm512_storeu_pd(c0 + ldc, c1a);
  _mm512_storeu_pd(c0 + ldc + 8, c1b);
  _mm512_storeu_pd(c0 + 2 * ldc, c2a);
  _mm512_storeu_pd(c0 + 2 * ldc + 8, c2b);
  _mm512_storeu_pd(c0 + 3 * ldc, c3a);
  _mm512_storeu_pd(c0 + 3 * ldc + 8, c3b);
}

// Rows i0..i0+15 of columns j..j+7: each pair of loads of A meets eight columns of B, which the
// four-column block leaves to the cache.
__attribute__((target("avx512f"))) void block16x8_avx512(int64_t i0, int64_t j, int32_t k, const double* a,
                                                         int64_t lda, const double* b, int64_t b_row,
                                                         int64_t b_col, double* c, int64_t ldc) {
#ifdef __clang__
#pragma clang fp contract(off)
#endif
  __m512d acc[8][2];
  const double* bq[8];
  for (int q = 0; q < 8; ++q) {
    acc[q][0] = acc[q][1] = _mm512_setzero_pd();
    bq[q] = b + (j + q) * b_col;
  }
  for (int64_t l = 0; l < k; ++l) {
    const double* al = a + l * lda + i0;
    const __m512d a0 = _mm512_loadu_pd(al), a1 = _mm512_loadu_pd(al + 8);
    const int64_t at = l * b_row;
#pragma GCC unroll 8
    for (int q = 0; q < 8; ++q) {
      const __m512d t = _mm512_set1_pd(bq[q][at]);
      acc[q][0] = _mm512_add_pd(acc[q][0], _mm512_mul_pd(t, a0));
      acc[q][1] = _mm512_add_pd(acc[q][1], _mm512_mul_pd(t, a1));
    }
  }
  for (int q = 0; q < 8; ++q) {
    _mm512_storeu_pd(c + (j + q) * ldc + i0, acc[q][0]);
    _mm512_storeu_pd(c + (j + q) * ldc + i0 + 8, acc[q][1]);
  }
}

// Rows i0..i0+15 of column j alone.
__attribute__((target("avx512f"))) void block16x1_avx512(int64_t i0, int64_t j, int32_t k, const double* a,
                                                         int64_t lda, const double* b, int64_t b_row,
                                                         int64_t b_col, double* c, int64_t ldc) {
#ifdef __clang__
#pragma clang fp contract(off)
#endif
  __m512d ca = _mm512_setzero_pd(), cb = ca;
  const double* bj = b + j * b_col;
  for (int64_t l = 0; l < k; ++l) {
    const double* al = a + l * lda + i0;
    const __m512d t = _mm512_set1_pd(bj[l * b_row]);
    ca = _mm512_add_pd(ca, _mm512_mul_pd(t, _mm512_loadu_pd(al)));
    cb = _mm512_add_pd(cb, _mm512_mul_pd(t, _mm512_loadu_pd(al + 8)));
  }
  _mm512_storeu_pd(c + j * ldc + i0, ca);
  _mm512_storeu_pd(c + j * ldc + i0 + 8, cb);
}

// Rows i0..i0+15 of columns j..j+7 of A Y, Y symmetric with its lower triangle stored: B(l, j+q)
// is read from row l of the lower triangle above the block (or a copy of those rows, `above`), from the 8 x 8 `square` (by rows) on
// its diagonal and from column j+q below it. The same sums in the same order as block16x8_avx512
// over the mirrored Y.
__attribute__((target("avx512f"))) void block16x8_lower_avx512(int64_t i0, int64_t j, int32_t s, const double* a,
                                                               int64_t lda, const double* y, int64_t ldy,
                                                               const double* above, int64_t above_row,
                                                               const double* square, double* c, int64_t ldc) {
#ifdef __clang__
#pragma clang fp contract(off)
#endif
  __m512d acc[8][2];
  for (int q = 0; q < 8; ++q) acc[q][0] = acc[q][1] = _mm512_setzero_pd();
  for (int64_t l = 0; l < j; ++l) {
    const double* al = a + l * lda + i0;
    const __m512d a0 = _mm512_loadu_pd(al), a1 = _mm512_loadu_pd(al + 8);
    const double* bl = above + l * above_row;
#pragma GCC unroll 8
    for (int q = 0; q < 8; ++q) {
      const __m512d t = _mm512_set1_pd(bl[q]);
      acc[q][0] = _mm512_add_pd(acc[q][0], _mm512_mul_pd(t, a0));
      acc[q][1] = _mm512_add_pd(acc[q][1], _mm512_mul_pd(t, a1));
    }
  }
  for (int64_t l = j; l < j + 8; ++l) {
    const double* al = a + l * lda + i0;
    const __m512d a0 = _mm512_loadu_pd(al), a1 = _mm512_loadu_pd(al + 8);
    const double* bl = square + (l - j) * 8;
#pragma GCC unroll 8
    for (int q = 0; q < 8; ++q) {
      const __m512d t = _mm512_set1_pd(bl[q]);
      acc[q][0] = _mm512_add_pd(acc[q][0], _mm512_mul_pd(t, a0));
      acc[q][1] = _mm512_add_pd(acc[q][1], _mm512_mul_pd(t, a1));
    }
  }
  const double* bq[8];
  for (int q = 0; q < 8; ++q) bq[q] = y + (j + q) * ldy;
  for (int64_t l = j + 8; l < s; ++l) {
    const double* al = a + l * lda + i0;
    const __m512d a0 = _mm512_loadu_pd(al), a1 = _mm512_loadu_pd(al + 8);
#pragma GCC unroll 8
    for (int q = 0; q < 8; ++q) {
      const __m512d t = _mm512_set1_pd(bq[q][l]);
      acc[q][0] = _mm512_add_pd(acc[q][0], _mm512_mul_pd(t, a0));
      acc[q][1] = _mm512_add_pd(acc[q][1], _mm512_mul_pd(t, a1));
    }
  }
  for (int q = 0; q < 8; ++q) {
    _mm512_storeu_pd(c + q * ldc + i0, acc[q][0]);
    _mm512_storeu_pd(c + q * ldc + i0 + 8, acc[q][1]);
  }
}
#pragma GCC pop_options

bool have_avx512() { return __builtin_cpu_supports("avx512f"); }
#endif

}  // namespace

void node_product(int32_t m, int32_t n, int32_t k, const double* a, int32_t lda, const double* b, int64_t b_row,
                  int64_t b_col, double* c, int32_t ldc) {
  if (m <= 0 || n <= 0) return;
  const int64_t m4 = m - m % 4, n4 = n - n % 4;
#ifdef LUMEXA_NODE_AVX2
  if (m >= 8 && have_avx2()) {
    const int64_t m8 = m - m % 8;
    const int64_t m16 = have_avx512() ? m - m % 16 : 0, n8 = n - n % 8;
    for (int64_t j = 0; j < n8; j += 8)
      for (int64_t i = 0; i < m16; i += 16) block16x8_avx512(i, j, k, a, lda, b, b_row, b_col, c, ldc);
    for (int64_t j = 0; j < n4; j += 4) {
      if (j >= n8)
        for (int64_t i = 0; i < m16; i += 16) block16x4_avx512(i, j, k, a, lda, b, b_row, b_col, c, ldc);
      for (int64_t i = m16; i < m8; i += 8) block8x4_avx2(i, j, k, a, lda, b, b_row, b_col, c, ldc);
      if (m - m8 >= 4) block4x4(m8, j, k, a, lda, b, b_row, b_col, c, ldc);
      for (int64_t i = m8 + (m - m8 >= 4 ? 4 : 0); i < m; ++i) row4(i, j, k, a, lda, b, b_row, b_col, c, ldc);
    }
    for (int64_t j = n4; j < n; ++j) {
      for (int64_t i = 0; i < m16; i += 16) block16x1_avx512(i, j, k, a, lda, b, b_row, b_col, c, ldc);
      for (int64_t i = m16; i < m8; i += 8) block8x1_avx2(i, j, k, a, lda, b, b_row, b_col, c, ldc);
      for (int64_t i = m8; i < m; ++i) c[j * ldc + i] = element(i, j, k, a, lda, b, b_row, b_col);
    }
    return;
  }
#endif
  for (int64_t j = 0; j < n4; j += 4) {
    for (int64_t i = 0; i < m4; i += 4) block4x4(i, j, k, a, lda, b, b_row, b_col, c, ldc);
    for (int64_t i = m4; i < m; ++i) row4(i, j, k, a, lda, b, b_row, b_col, c, ldc);
  }
  for (int64_t j = n4; j < n; ++j)
    for (int64_t i = 0; i < m; ++i) c[j * ldc + i] = element(i, j, k, a, lda, b, b_row, b_col);
}

int64_t node_product_lower_scratch(int32_t m, int32_t s) {
  const int64_t m16 = (int64_t{m} + 15) / 16 * 16;
  return 8 * int64_t{s} + m16 * s + m16 * 8;
}

void node_product_lower(int32_t m, int32_t s, int32_t j0, int32_t j1, const double* a, int32_t lda, const double* y,
                        int64_t ldy, double* c, int32_t ldc, double* scratch) {
  if (m <= 0 || j1 <= j0) return;
  constexpr int64_t kWidth = 8;
  double* panel = scratch;
  // Eight columns copied by rows into the panel: rows above the block from the block's columns
  // of Y' (rows of the lower triangle), rows below it from its own columns, the rows of its
  // diagonal square from either. For the blocks the sixteen-row kernel cannot take.
  auto by_panel = [&](int64_t j, int64_t nb) {
    for (int64_t l = 0; l < s; ++l)
      for (int64_t q = 0; q < nb; ++q) {
        const int64_t col = j + q;
        panel[l * kWidth + q] = l < col ? y[l * ldy + col] : y[col * ldy + l];
      }
    node_product(m, static_cast<int32_t>(nb), s, a, lda, panel, kWidth, 1, c + j * ldc, ldc);
  };
#ifdef LUMEXA_NODE_AVX2
  if (have_avx512()) {
    // A padded to whole blocks of sixteen rows (zero rows past m), the block's sums formed in
    // `sums` and their m rows copied out.
    const int64_t m16 = (int64_t{m} + 15) / 16 * 16;
    const double* aa = a;
    int64_t la = lda;
    double* sums = scratch + kWidth * s + m16 * s;
    if (m16 != m) {
      double* pad = scratch + kWidth * s;
      for (int64_t l = 0; l < s; ++l) {
        std::copy(a + l * lda, a + l * lda + m, pad + l * m16);
        std::fill(pad + l * m16 + m, pad + (l + 1) * m16, 0.0);
      }
      aa = pad;
      la = m16;
    }
    double square[kWidth * kWidth];
    int64_t j = j0;
    for (; j + kWidth <= j1; j += kWidth) {
      for (int64_t l = 0; l < kWidth; ++l)
        for (int64_t q = 0; q < kWidth; ++q)
          square[l * kWidth + q] = l < q ? y[(j + l) * ldy + j + q] : y[(j + q) * ldy + j + l];
      // With more than one block of rows the rows above are copied once, not read across a page
      // each by every block.
      const double* above = y + j;
      int64_t above_row = ldy;
      if (m16 > 16) {
        for (int64_t l = 0; l < j; ++l) std::copy(y + l * ldy + j, y + l * ldy + j + kWidth, panel + l * kWidth);
        above = panel;
        above_row = kWidth;
      }
      for (int64_t i = 0; i < m16; i += 16)
        block16x8_lower_avx512(i, j, s, aa, la, y, ldy, above, above_row, square, sums, m16);
      for (int64_t q = 0; q < kWidth; ++q) std::copy(sums + q * m16, sums + q * m16 + m, c + (j + q) * ldc);
    }
    if (j < j1) by_panel(j, j1 - j);
    return;
  }
#endif
  for (int64_t j = j0; j < j1; j += kWidth) by_panel(j, std::min<int64_t>(kWidth, j1 - j));
}

void node_product_shared(int32_t threads, int64_t grain, int32_t m, int32_t n, int32_t k, const double* a, int32_t lda,
                         const double* b, int64_t b_row, int64_t b_col, double* c, int32_t ldc) {
  if (m <= 0 || n <= 0) return;
  const int64_t blocks = (int64_t{n} + 7) / 8;
  const int64_t work = int64_t{m} * n * std::max(k, 1) / kMaddsPerUnit;
  const auto team = static_cast<int32_t>(std::min<int64_t>(thread_team::for_work(threads, work, grain), blocks));
  if (team < 2) {
    node_product(m, n, k, a, lda, b, b_row, b_col, c, ldc);
    return;
  }
  // Whole blocks of eight columns per thread, so the split leaves the kernel's blocks as they are.
  const int64_t per = (blocks + team - 1) / team * 8;
#pragma omp parallel for schedule(static) num_threads(thread_team::team(threads, team))
  for (int32_t t = 0; t < team; ++t) {
    const int64_t j0 = t * per, j1 = std::min<int64_t>(n, j0 + per);
    if (j1 > j0)
      node_product(m, static_cast<int32_t>(j1 - j0), k, a, lda, b + j0 * b_col, b_row, b_col, c + j0 * ldc, ldc);
  }
}

}  // namespace lumexa
