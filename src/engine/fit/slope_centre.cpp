#include "engine/fit/slope_centre.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/model/iteration/centred_frame.h"
#include "engine/model/numerics/spread.h"
#include "engine/setup/codes.h"

namespace slope_centre {

namespace {

// A Cholesky pair is stepped about its covariate's mean beyond this many spreads from zero only.
constexpr double kFarFromZero = 10.0;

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

// The covariate of a pair of terms over the same levels, the first the intercepts and the second
// the slopes, when it lies more than ten spreads from zero (with `anywhere`, when it has any
// spread at all); empty otherwise.
std::vector<double> far_covariate(work_arrays::work_s& w, const inter_arrays::inter_s& t, int32_t e0, int32_t e1,
                                  bool anywhere = false) {
  if (e0 < 1 || e1 < 1 || e0 > t.nfact || e1 > t.nfact || t.hidden(e0) != 0 || t.hidden(e1) != 0) return {};
  const int32_t levels = t.flevel(e0);
  if (levels < 2 || t.flevel(e1) != levels) return {};
  const int32_t lo0 = t.equations(e0, 1), hi0 = t.equations(e0, 2);
  const int32_t lo1 = t.equations(e1, 1), hi1 = t.equations(e1, 2);
  if (hi0 - lo0 + 1 != levels || hi1 - lo1 + 1 != levels) return {};
  std::vector<double> xs = slope_values(w, lo0, hi0, lo1, hi1);
  double mean = 0.0, spread = 0.0;
  if (!numerics::sample_spread(xs, mean, spread)) return {};
  if (!(spread > 0.0) || !(anywhere || std::fabs(mean) > kFarFromZero * spread)) return {};
  return xs;
}

double mean_of(const std::vector<double>& xs, bool squares) {
  double s = 0.0;
  for (double x : xs) s += squares ? x * x : x;
  return s / static_cast<double>(xs.size());
}

// The population spread of xs about c.
double spread_about(const std::vector<double>& xs, double c) {
  double ss = 0.0;
  for (double x : xs) ss += (x - c) * (x - c);
  return std::sqrt(ss / static_cast<double>(xs.size()));
}

// The far covariate of terms e0 and e1 taken either way round; `slope_first` when e0 holds the slopes.
std::vector<double> far_pair(work_arrays::work_s& w, const inter_arrays::inter_s& t, int32_t e0, int32_t e1,
                             bool& slope_first, bool anywhere = false) {
  slope_first = false;
  std::vector<double> xs = far_covariate(w, t, e0, e1, anywhere);
  if (xs.empty()) {
    xs = far_covariate(w, t, e1, e0, anywhere);
    slope_first = true;
  }
  return xs;
}

bool is_variance(const var_arrays::var_s& v, int32_t k) {
  return k >= 1 && k <= v.tgamma.size() && (v.tgamma(k) == tgamma_code::kVariance || v.tgamma(k) == tgamma_code::kGamma);
}

// Whether any of parameters first .. first + n - 1 is fixed or constrained by the user: its value
// means what it says, and the update moves no such matrix into a frame.
bool held_by_user(const var_arrays::var_s& v, int32_t first, int32_t n) {
  for (int32_t k = first; k < first + n; ++k)
    if (k >= 1 && k <= v.gmcstr.size() &&
        (v.gmcstr(k) % 10 == gmcstr_code::kFixed || v.gmcstr(k) % 10 == gmcstr_code::kConstrained))
      return true;
  return false;
}

// An uncorrelated slope's variance k on the covariate xs: its start is read as its share q g0.
void add_scaled(work_arrays::work_s& w, const var_arrays::var_s& v, class_model::model& m, int32_t k0, int32_t k,
                const std::vector<double>& xs) {
  if (k < 1 || k > m.vparameters.size() || held_by_user(v, k, 1)) return;
  lumexa::CentredSlope b;
  b.k11 = k0;
  b.k22 = k;
  b.q = mean_of(xs, true);
  if (!(b.q > 0.0) || !std::isfinite(b.q)) return;
  m.vparameters(k) /= b.q;
  w.keep.scales.covariates.centred.push_back(b);
}

// A structure group of two terms: us(2), chol(2) or diag(2) over (intercept, slope) or (slope, intercept),
// times id(factor).
void group_block(work_arrays::work_s& w, const inter_arrays::inter_s& t, const var_arrays::var_s& v,
                 class_model::model& m, int32_t r) {
  const int32_t j = v.tyfact(r) % tyfact_code::kGroup;
  if (j < 1 || j + 1 > v.nstruc) return;
  const auto block = structure(v.struc, j), factor = structure(v.struc, j + 1);
  const int32_t model = block.model();
  const bool us = model == model_code::kUs && block.nparam() == 3;
  const bool dg = model == model_code::kDiag && block.nparam() == 2;
  const bool ch = model == model_code::kChol && block.nparam() == 3;
  if (!(us || dg || ch) || block.order() != 2 || block.doubled() > 1 || factor.model() != model_code::kIdentity) return;
  const int32_t e0 = t.neword(r), e1 = t.neword(r + 1);
  if (e0 < 1 || e0 > t.nfact || factor.order() != t.flevel(e0)) return;
  bool slope_first = false;
  // Wherever the covariate lies: an unstructured pair is stepped about its mean (rank one and a
  // correlation's distance from +-1 are read there); an uncorrelated pair, whose model is not the
  // same about another origin, with its slope's variance read as its share of a record's variance.
  // A Cholesky pair only far from zero: near it the frame's multiplier starts at 0 as the user's
  // does, and an update that moves it in the frame grows it by a hundred a cycle.
  const std::vector<double> xs = far_pair(w, t, e0, e1, slope_first, !ch);
  if (xs.empty()) return;
  const int32_t first = block.first_param();
  if (held_by_user(v, first, dg ? 0 : 3)) return;
  if (dg) {
    const int32_t k0 = first + (slope_first ? 1 : 0), k1 = first + (slope_first ? 0 : 1);
    if (is_variance(v, k1)) add_scaled(w, v, m, k0, k1, xs);
    return;
  }
  lumexa::CentredSlope b;
  // Packed (1,1), (2,1), (2,2): the intercept's variance is the last element when the slope leads.
  b.k11 = slope_first ? first + 2 : first;
  b.k21 = first + 1;
  b.k22 = slope_first ? first : first + 2;
  b.cholesky = ch;
  b.c = mean_of(xs, false);
  b.s = spread_about(xs, b.c);
  if (first < 1 || first + 2 > m.vparameters.size() || !(b.s > 0.0) || !std::isfinite(b.s)) return;
  // The start is read as the matrix of the covariate taken about its mean in units of its spread,
  // the frame the update steps in: G0 = T^-1 Gc0 T^-T (a Cholesky start too is a covariance matrix).
  const centred_frame::Packed g0 = centred_frame::congruent(
      centred_frame::inverse(centred_frame::frame_of(b)),
      {m.vparameters(first), m.vparameters(first + 1), m.vparameters(first + 2)});
  for (int32_t k = 0; k < 3; ++k) m.vparameters(first + k) = g0[static_cast<std::size_t>(k)];
  w.keep.scales.covariates.centred.push_back(b);
}

}  // namespace

void find_blocks(work_arrays::work_s& w, const inter_arrays::inter_s& t, const var_arrays::var_s& v,
                 class_model::model& m) {
  w.keep.scales.covariates.centred.clear();
  const int32_t terms = static_cast<int32_t>(std::min<int64_t>(t.nfactp, v.tyfact.size()));
  // Several traits: only a matrix over their intercept-and-slope pairs.
  if (t.ntrait != 1) {
    for (int32_t r = 1; r + 1 <= terms; ++r)
      if (v.tyfact(r) / tyfact_code::kGroup == 2 && v.tyfact(r + 1) == tyfact_code::kLaterTerm &&
          !(r + 2 <= terms && v.tyfact(r + 2) == tyfact_code::kLaterTerm))
        pairs_block(w, t, v, m, r);
    return;
  }
  for (int32_t r = 1; r + 1 <= terms; ++r) {
    if (v.tyfact(r) / tyfact_code::kGroup != 2 || v.tyfact(r + 1) != tyfact_code::kLaterTerm) continue;
    if (r + 2 <= terms && v.tyfact(r + 2) == tyfact_code::kLaterTerm) continue;
    group_block(w, t, v, m, r);
  }
  // Two terms of their own, each a scaled identity with a variance it shares with no other term:
  // the factor's intercepts and its slopes.
  auto own_variance = [&](int32_t r) {
    const int32_t k = v.tyfact(r);
    if (k < 1 || k >= tyfact_code::kGroup || !is_variance(v, k)) return 0;
    for (int32_t s = 1; s <= terms; ++s)
      if (s != r && v.tyfact(s) == k) return 0;
    return k;
  };
  for (int32_t r = 1; r <= terms; ++r) {
    if (own_variance(r) == 0) continue;
    for (int32_t s = 1; s <= terms; ++s) {
      const int32_t k = s == r ? 0 : own_variance(s);
      const int32_t e0 = t.neword(r), e1 = t.neword(s);
      if (k == 0 || e0 < 1 || e1 < 1 || e0 > t.nfact || e1 > t.nfact || t.flevel(e0) != t.flevel(e1)) continue;
      const std::vector<double> xs = far_covariate(w, t, e0, e1, true);
      if (xs.empty()) continue;
      add_scaled(w, v, m, v.tyfact(r), k, xs);
      break;
    }
  }
}

void pairs_block(work_arrays::work_s& w, const inter_arrays::inter_s& t, const var_arrays::var_s& v,
                 class_model::model& m, int32_t r) {
  const int32_t j = v.tyfact(r) % tyfact_code::kGroup;
  if (j < 1 || j + 1 > v.nstruc) return;
  const auto block = structure(v.struc, j), factor = structure(v.struc, j + 1);
  const int32_t q = block.order(), n = q / 2, first = block.first_param();
  const int32_t e0 = t.neword(r), e1 = t.neword(r + 1);
  const bool ch = block.model() == model_code::kChol;
  if ((block.model() != model_code::kUs && !ch) || q != 2 * n || n < 2 || block.nparam() != q * (q + 1) / 2 ||
      block.doubled() > 1 || factor.model() != model_code::kIdentity || e0 < 1 || e0 > t.nfact ||
      int64_t{factor.order()} * n != t.flevel(e0) || first < 1 || first - 1 + block.nparam() > m.vparameters.size())
    return;
  if (held_by_user(v, first, block.nparam())) return;
  bool slope_first = false;
  const std::vector<double> xs = far_pair(w, t, e0, e1, slope_first, !ch);
  if (xs.empty()) return;
  const double c = mean_of(xs, false);
  const double s = spread_about(xs, c);
  if (!(s > 0.0) || !std::isfinite(s)) return;
  // G0 = B Gc0 B', B = I (x) [[1, -c / s], [0, 1 / s]]: the frame's inverse.
  const int32_t np = block.nparam();
  std::vector<double> g0(static_cast<std::size_t>(np)), none(static_cast<std::size_t>(q), 0.0);
  for (int32_t k = 0; k < np; ++k) g0[static_cast<std::size_t>(k)] = m.vparameters(first + k);
  centred_frame::into_pairs_frame(q, slope_first, -c / s, 1.0 / s, none.data(), g0.data());
  for (int32_t k = 0; k < np; ++k) m.vparameters(first + k) = g0[static_cast<std::size_t>(k)];
  if (ch) {
    lumexa::CentredSlope b;
    b.cholesky = true;
    b.first = first;
    b.order = q;
    b.c = c;
    b.s = s;
    b.slope_first = slope_first;
    w.keep.scales.covariates.centred.push_back(b);
    return;
  }
  for (const lumexa::CentredSlope& b : centred_frame::pair_records(first, q, slope_first, c, s))
    w.keep.scales.covariates.centred.push_back(b);
}

}  // namespace slope_centre
