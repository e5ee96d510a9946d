#include "engine/update/us_adjustments.h"

#include <vector>

#include "engine/model/generalised_inversion.h"
#include "engine/model/listings.h"

namespace update {

bool us_values_positive_definite(lumexa::View1<const double> values, int32_t first, int32_t q, bool doubled) {
  if (q < 1) return true;
  const int64_t m = static_cast<int64_t>(q) * (q + 1) / 2;
  if (first < 1 || first + m - 1 > values.size()) return false;
  std::vector<double> a(static_cast<std::size_t>(m + 2 * q));
  for (int64_t k = 0; k < m; ++k) a[static_cast<std::size_t>(k)] = values(first + k);
  std::vector<int32_t> list(static_cast<std::size_t>(q));
  double logdet = 0.0;
  int32_t nsing = 0, nneg = 0;
  w6vsmige(a.data(), 0, static_cast<int32_t>(m), logdet, list.data(), nsing, q, nneg);
  return nsing + nneg == 0 || (nneg == 0 && doubled);
}

bool us_back_off(UpdateContext& c, int64_t j) {
  const int32_t np = c.structures(2, j), first = c.structures(4, j);
  const int32_t div = c.structures.rows() >= 15 && c.structures(15, j) > 0 ? c.structures(15, j) : 1;
  const int32_t q = c.structures(1, j) / div;
  if (first < 1 || first + np - 1 > c.n || static_cast<int64_t>(q) * (q + 1) / 2 != np) return false;
  for (int32_t k = first; k < first + np; ++k)
    if (c.rgmstr(k) == kFixed || c.rgmstr(k) == kConstrained) return false;
  const bool doubled = div == 2;
  const lumexa::View1<const double> values(c.gamma.data(), c.gamma.size());
  if (us_values_positive_definite(values, first, q, doubled)) return false;
  c.us_counter += 1;
  // The previous values formed a positive-definite matrix, so a few moves two thirds of the way
  // back reach one.
  for (int32_t pass = 0; pass < kUsBackOffs; ++pass) {
    for (int32_t k = first; k < first + np; ++k) c.gamma(k) = (2.0 * c.gamprev(k) + c.gamma(k)) / 3.0;
    if (us_values_positive_definite(values, first, q, doubled)) break;
  }
  if (c.debug & 1) w6vplt(" US regressed back", &c.gamma(first), np, c.unit);
  return true;
}

}  // namespace update
