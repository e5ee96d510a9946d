// Packing of the matrices that a user-written variance function returns into the engine's buffer
// (packed upper triangle by columns, or diagonals), with the two-word form code. Free of R so that
// it can be checked on its own.
#ifndef LUMEXA_INTERFACE_VARIANCE_PACKING_H
#define LUMEXA_INTERFACE_VARIANCE_PACKING_H

#include <cmath>
#include <cstdint>
#include <string>

namespace lumexa::rside::variance_packing {

enum class Shape { dense, triplet, vector };

// One returned object, its values coerced to reals, column-major. For a vector `rows` is its
// length and `cols` 1.
struct Element {
  Shape shape;
  const double* values;
  int64_t rows;
  int64_t cols;
};

inline int64_t packed_size(int64_t order) { return order * (order + 1) / 2; }

// Stores element `index` (0: the variance matrix, j: its derivative by parameter j) at `pos` of a
// buffer of `room` values and advances `pos`. `inverse_sign` is the sign s of the "INVERSE"
// attribute (1 when absent). Returns the R error text of a failure, empty on success; nothing is
// written beyond the buffer or beyond the element's own block.
inline std::string pack_element(const Element& e, int index, int order, int inverse_sign, const std::string& name,
                                double* buffer, int64_t room, int64_t& pos, int* form) {
  const double f = index >= 1 && inverse_sign < 0 ? -1.0 : 1.0;
  const int64_t block = packed_size(order);
  const std::string too_big = "Element " + std::to_string(index + 1) + " returned by " + name +
                              " does not fit a structure of order " + std::to_string(order) + ".\n";
  switch (e.shape) {
    case Shape::dense: {
      form[0] = 9;
      form[1] = inverse_sign < 0 ? -1 : 0;
      if (e.rows != order) {
        return "Structure mismatch: " + std::to_string(e.rows) + " " + std::to_string(order) + "\n";
      }
      if (e.cols != e.rows || pos + block > room) return too_big;
      for (int64_t j = 0; j < order; ++j)
        for (int64_t r = 0; r <= j; ++r) buffer[pos++] = e.values[r + j * e.rows] * f;
      return {};
    }
    case Shape::triplet: {
      form[0] = 9;
      form[1] = inverse_sign;
      if (e.cols != 3 || pos + block > room) return too_big;
      for (int64_t k = 0; k < block; ++k) buffer[pos + k] = 0.0;
      const int64_t n = e.rows;
      for (int64_t k = 0; k < n; ++k) {
        const double r = e.values[k];
        const double c = e.values[k + n];
        const double at = std::trunc((r - 1.0) * r / 2.0 + c);
        if (!(at >= 1.0 && at <= static_cast<double>(block))) return too_big;
        buffer[pos + static_cast<int64_t>(at) - 1] = e.values[k + 2 * n] * f;
      }
      pos += block;
      return {};
    }
    case Shape::vector: {
      if (e.rows == order) {
        form[0] = 8;
        form[1] = 2 * inverse_sign;
      } else {
        form[0] = 9;
        form[1] = inverse_sign < 0 ? -1 : 0;
      }
      if (e.rows > block || pos + e.rows > room) return too_big;
      for (int64_t k = 0; k < e.rows; ++k) buffer[pos++] = e.values[k] * f;
      return {};
    }
  }
  return {};
}

}  // namespace lumexa::rside::variance_packing

#endif
