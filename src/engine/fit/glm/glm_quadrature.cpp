/*
 * Builds the inputs of the quadrature step: each record's q random-effect design values, read from
 * the design store right after its response, and a tensor grid of nodes and weights for q
 * dimensions drawn from one rule of the quadaw tables. quinit returns 1 on any size or range
 * mismatch, and zval may already be partly filled by then. quiniw passes quinit's status on to the
 * workspace set-up.
 */
#include "engine/fit/glm/glm_quadrature.h"

#include <string>

#include "engine/model/messages/error_handler.h"

namespace quadaw {
const double qua[30] = {
    -4.85946, -3.58182, -2.48432, -1.46599, -0.48493, 0.48493, 1.46599, 2.48432, 3.58182, 4.85946,
    -7.619049, -6.51059, -5.578739, -4.734581, -3.943967, -3.189015, -2.458664, -1.745247, -1.042945, -0.3469642,
    0.3469642, 1.042945, 1.745247, 2.458664, 3.189015, 3.943967, 4.734581, 5.578739, 6.51059, 7.619049};
const double quw[30] = {
    4.3106e-06, 0.00075805, 0.019111, 0.13548, 0.34464, 0.34464, 0.13548, 0.019111, 0.00075805, 4.3106e-06,
    1.257801e-13, 2.482062e-10, 6.12749e-08, 4.402121e-06, 0.0001288263, 0.001830103, 0.01399784, 0.06150637,
    0.1617393, 0.2607931, 0.2607931, 0.1617393, 0.06150637, 0.01399784, 0.001830103, 0.0001288263, 4.402121e-06,
    6.12749e-08, 2.482062e-10, 1.257801e-13};
}  // namespace quadaw

namespace glm {

int32_t quinit(error_handler_type::error_handler& err, const work_arrays::QuadratureArgs& a) {
  const int32_t q = a.zcol;
  if (q < 1 || q > 3 || a.actrow < 0) return 1;
  if (a.zval.size() < static_cast<int64_t>(q) * a.actrow) return 1;
  int64_t holes = 0;
  for (int32_t r = 1; r <= a.actrow; ++r) {
    if (!a.starts.in_range(r)) return 1;
    // A record's design values are looked for from 1-based position start + 2 with column codes 2
    // to q + 1 in order. A code that does not match leaves z at 0 and does not advance pos.
    int64_t pos = static_cast<int64_t>(a.starts.get(r)) + 2;
    for (int32_t i = 1; i <= q; ++i) {
      double& z = a.zval((static_cast<int64_t>(r) - 1) * q + i);
      if (a.columns.in_range(pos) && pos <= a.values.size() && a.columns.get(pos) == i + 1) {
        z = a.values(pos);
        ++pos;
      } else {
        z = 0.0;
        ++holes;
      }
    }
  }
  if (holes > 0) {
    error_handler_type::add(err, error_handler_type::Msg(std::to_string(holes) + " Quadrature holes in design to fix")
                                     .type(error_handler_type::kNotice));
  }
  // Only the 10- and 20-point rules lie whole inside the tables.
  const int32_t p = a.third;
  if (p != 10 && p != 20) return 1;
  // For p = 10, 10 % 10 = 0 gives entry 1; for p = 20, 10 % 20 = 10 gives entry 11, where the
  // 20-point rule starts.
  const int32_t first = 1 + 10 % p;
  int64_t nodes = p;
  for (int32_t k = 2; k <= q; ++k) nodes *= p;
  if (a.points != nodes) return 1;
  if (a.zqa.size() < static_cast<int64_t>(q) * nodes || a.zqw.size() < nodes) return 1;
  for (int64_t n = 1; n <= nodes; ++n) {
    int64_t rest = n - 1;
    double w = 1.0;
    for (int32_t k = 1; k <= q; ++k) {
      // Node n is read as base-p digits of n - 1. For p = 10 and q = 2, node 13 takes digit 2 in
      // the first dimension and digit 1 in the second. Its weight is the product of the two
      // one-dimensional weights.
      const int32_t j = first + static_cast<int32_t>(rest % p);  // first coordinate fastest
      rest /= p;
      a.zqa((n - 1) * q + k) = quadaw::qua[j - 1];
      w *= quadaw::quw[j - 1];
    }
    a.zqw(n) = w;
  }
  return 0;
}

int32_t quiniw(error_handler_type::error_handler& err, const work_arrays::QuadratureArgs& a) {
  // quinit only returns 0 or 1, so the status passes through unchanged.
  return quinit(err, a) == 1 ? 1 : 0;
}

}  // namespace glm
