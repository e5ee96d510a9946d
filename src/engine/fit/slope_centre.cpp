#include "engine/fit/slope_centre.h"

#include <cmath>
#include <vector>

#include "engine/setup/codes.h"

namespace slope_centre {

namespace {

// As for the response: below ten spreads the centred frame buys little.
constexpr double kFarFromZero = 10.0;
// The first term of a structure group carries components * 10000 + its first column; the later
// terms of the group carry -1.
constexpr int32_t kGroupCode = 10000;

// The covariate of every record that has the pair of terms, or empty when a record's entries do
// not have the shape of an intercept and a slope at one level.
std::vector<double> slope_values(work_arrays::work_s& w, int32_t lo0, int32_t hi0, int32_t lo1, int32_t hi1) {
  const lumexa::View1<double> words = work_arrays::reals(w);
  const lumexa::IntView1 lower = work_arrays::lower_ints(w);
  const int64_t first = int64_t{w.kyxz} + 1, last = int64_t{w.kyxz} + w.lyxz;
  auto eq = [&](int64_t p) { return lower.get(w.kdcopy - w.kyxz + p); };
  std::vector<double> xs;
  for (int32_t r = 1; r <= w.nrow_yxz; ++r) {
    if (!lower.in_range(w.key + r)) return {};
    const int64_t p0 = int64_t{w.kyxz} + lower.get(w.key + r) + 1;
    if (p0 < first || p0 > last) return {};
    int32_t at0 = 0, at1 = 0, n0 = 0, n1 = 0;
    double v0 = 0.0, v1 = 0.0;
    for (int64_t p = p0 + 1; p <= last && eq(p) > eq(p - 1); ++p) {
      const int32_t e = eq(p);
      if (e >= lo0 && e <= hi0) {
        ++n0;
        at0 = e - lo0;
        v0 = words(p);
      } else if (e >= lo1 && e <= hi1) {
        ++n1;
        at1 = e - lo1;
        v1 = words(p);
      }
    }
    if (n0 == 0 && n1 == 0) continue;
    if (n0 != 1 || n1 > 1 || v0 != 1.0 || (n1 == 1 && at1 != at0)) return {};
    // A slope entry of zero is not stored.
    xs.push_back(n1 == 1 ? v1 : 0.0);
  }
  return xs;
}

}  // namespace

void find_blocks(work_arrays::work_s& w, const inter_arrays::inter_s& t, const var_arrays::var_s& v,
                 class_model::model& m) {
  namespace se = struc_entry;
  w.keep.centred_slopes.clear();
  if (t.ntrait != 1) return;
  for (int32_t r = 1; r + 1 <= t.nfactp && r + 1 <= v.tyfact.size(); ++r) {
    const int32_t code = v.tyfact(r);
    if (code / kGroupCode != 2 || v.tyfact(r + 1) != -1) continue;
    if (r + 2 <= v.tyfact.size() && v.tyfact(r + 2) == -1) continue;
    const int32_t j = code % kGroupCode;
    if (j < 1 || j + 1 > v.nstruc) continue;
    if (v.struc(se::kModel, j) != model_code::kUs || v.struc(se::kOrder, j) != 2 || v.struc(se::kNParam, j) != 3 ||
        v.struc(se::kDoubled, j) > 1 || v.struc(se::kModel, j + 1) != model_code::kIdentity)
      continue;
    const int32_t e0 = t.neword(r), e1 = t.neword(r + 1);
    if (e0 < 1 || e1 < 1 || e0 > t.nfact || e1 > t.nfact || t.hidden(e0) != 0 || t.hidden(e1) != 0) continue;
    const int32_t levels = t.flevel(e0);
    if (levels < 2 || t.flevel(e1) != levels || v.struc(se::kOrder, j + 1) != levels) continue;
    const int32_t lo0 = t.equations(e0, 1), hi0 = t.equations(e0, 2);
    const int32_t lo1 = t.equations(e1, 1), hi1 = t.equations(e1, 2);
    if (hi0 - lo0 + 1 != levels || hi1 - lo1 + 1 != levels) continue;
    const std::vector<double> xs = slope_values(w, lo0, hi0, lo1, hi1);
    if (xs.size() < 2) continue;
    double sum = 0.0;
    for (double x : xs) sum += x;
    const double mean = sum / static_cast<double>(xs.size());
    double ss = 0.0;
    for (double x : xs) ss += (x - mean) * (x - mean);
    const double spread = std::sqrt(ss / static_cast<double>(xs.size() - 1));
    if (!(spread > 0.0) || !(std::fabs(mean) > kFarFromZero * spread)) continue;
    lumexa::CentredSlope b;
    b.k11 = v.struc(se::kFirstParam, j);
    b.k21 = b.k11 + 1;
    b.k22 = b.k11 + 2;
    b.c = mean;
    if (b.k11 < 1 || b.k22 > m.vparameters.size()) continue;
    // The start is read in the centred frame: G0 = T^-1 Gc0 T^-T.
    const double g11 = m.vparameters(b.k11), g21 = m.vparameters(b.k21), g22 = m.vparameters(b.k22);
    m.vparameters(b.k11) = g11 - 2.0 * mean * g21 + mean * mean * g22;
    m.vparameters(b.k21) = g21 - mean * g22;
    w.keep.centred_slopes.push_back(b);
  }
}

}  // namespace slope_centre
