// Small dense matrices held as rows, with a plain Gauss-Jordan inverse that shares nothing with
// the update's own elimination: the reference of the update tests.
#ifndef LUMEXA_TESTS_UNIT_DENSE_ROWS_H
#define LUMEXA_TESTS_UNIT_DENSE_ROWS_H

#include <cstddef>
#include <vector>

namespace dense_rows {

using Dense = std::vector<std::vector<double>>;

inline Dense inverse(Dense a) {
  const std::size_t n = a.size();
  Dense inv(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) inv[i][i] = 1.0;
  for (std::size_t c = 0; c < n; ++c) {
    const double p = a[c][c];
    for (std::size_t j = 0; j < n; ++j) {
      a[c][j] /= p;
      inv[c][j] /= p;
    }
    for (std::size_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = a[r][c];
      for (std::size_t j = 0; j < n; ++j) {
        a[r][j] -= f * a[c][j];
        inv[r][j] -= f * inv[c][j];
      }
    }
  }
  return inv;
}

}  // namespace dense_rows

#endif
