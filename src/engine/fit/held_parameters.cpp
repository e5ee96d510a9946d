#include "engine/fit/held_parameters.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "engine/setup/codes.h"

namespace held_parameters {

namespace {

using lumexa::packed_index;

// The update's code of a variance held for one call.
constexpr int32_t kTempFix = 77;
// Pivots of the free parameters' information, on its unit diagonal, below this are directions the
// data do not determine: their share of a step is left out.
constexpr double kPivot = 1e-10;
// A value that moved by less than this (relative) since it was freed did not move.
constexpr double kUnmoved = 1e-6;

// The structure a parameter belongs to: its model code, first parameter, order and place.
struct Place {
  int32_t model = -99;
  int32_t first = 0;
  int32_t q = 0;
  int32_t row = 0, col = 0;  // packed position of the parameter in a q x q matrix
};

Place place_of(const var_arrays::var_s& v, int32_t k) {
  Place p;
  if (!v.struc.allocated() || v.struc.rows() < struc_entry::kFirstParam) return p;
  for (int64_t j = 1; j <= v.nstruc && j <= v.struc.cols(); ++j) {
    const auto s = structure(v.struc, j);
    const int32_t first = s.first_param(), np = s.nparam();
    if (first < 1 || k < first || k >= first + np) continue;
    p.model = s.model();
    p.first = first;
    p.q = s.order() / std::max(s.doubling(), 1);
    const int32_t e = k - first + 1;
    if (int64_t{p.q} * (p.q + 1) / 2 == np) {
      int32_t i = 1;
      while (i * (i + 1) / 2 < e) ++i;
      p.row = i;
      p.col = e - i * (i - 1) / 2;
    }
    return p;
  }
  return p;
}

bool packed(const Place& p) { return p.row >= 1; }
bool factor_form(const Place& p) { return p.model == model_code::kChol || p.model == model_code::kAnte; }
bool free_code(int32_t code) { return code >= gmcstr_code::kNone && code <= gmcstr_code::kUnbounded; }

// Whether every parameter of the US matrix at `first` is held at the boundary: the structures
// froze it there, which the loop reports on its own.
bool frozen_matrix(const Evaluated& e, const Place& p) {
  if (p.model != model_code::kUs || !packed(p)) return false;
  const int32_t np = p.q * (p.q + 1) / 2;
  for (int32_t k = p.first; k < p.first + np; ++k)
    if (k > e.codes.size() || !held_code(e.codes(k))) return false;
  return true;
}

double value_at(const Evaluated& e, const Place& p, int32_t i, int32_t j) {
  const int32_t k = p.first + static_cast<int32_t>(packed_index(std::min(i, j), std::max(i, j))) - 1;
  return k >= 1 && k <= e.gamma.size() ? e.gamma(k) : 0.0;
}

// The range a held parameter may move in: a variance stays at or above 0 (a US matrix's at or
// above what its correlations need, order 2), a correlation within +-1 (a US covariance within
// the product of its variances' roots), a Cholesky or antedependence diagonal factor at or above 0.
void bounds(const Evaluated& e, int32_t k, const Place& p, double& lo, double& hi) {
  lo = -std::numeric_limits<double>::infinity();
  hi = std::numeric_limits<double>::infinity();
  const int32_t type = k <= e.types.size() ? e.types(k) : 0;
  if (packed(p) && std::find(e.framed.begin(), e.framed.end(), k) != e.framed.end()) {
    if (p.row == p.col) lo = 0.0;
    return;
  }
  if (packed(p) && p.model == model_code::kUs) {
    if (p.row == p.col) {
      lo = 0.0;
      if (p.q == 2) {
        const int32_t other = p.row == 1 ? 2 : 1;
        const double g = value_at(e, p, other, other), c = value_at(e, p, 2, 1);
        if (g > 0.0) lo = c * c / g;
      }
    } else {
      const double gi = value_at(e, p, p.row, p.row), gj = value_at(e, p, p.col, p.col);
      const double r = std::sqrt(std::max(gi, 0.0) * std::max(gj, 0.0));
      lo = -r;
      hi = r;
    }
    return;
  }
  if (packed(p) && factor_form(p)) {
    if (p.row == p.col) lo = 0.0;
    return;
  }
  if (type == tgamma_code::kVariance || type == tgamma_code::kGamma) lo = 0.0;
  if (type == tgamma_code::kCorrelation) {
    lo = -1.0;
    hi = 1.0;
  }
}

// Whether parameter k is held, and whether by the update (which frees it) or by its structure. A
// Cholesky factor its structure holds near 0 is not judged here: the structure clears its
// derivative records, so it has no score of its own (a factor held at its optimum, 0, read as 12
// units short); that hold is read against its variable's variance. An antedependence pivot held at
// its ceiling keeps its records.
bool held(const Evaluated& e, int32_t k, const Place& p, bool& freeable) {
  freeable = true;
  // A distance's correlation at its floor or ceiling is judged by distance_bounds.
  if (p.model == model_code::kMetric) return false;
  if (held_code(e.codes(k))) return true;
  freeable = false;
  return e.codes(k) == gmcstr_code::kConstrained && p.model == model_code::kAnte && packed(p) && p.row == p.col &&
         (!e.v->gmcstr2.allocated() || k > e.v->gmcstr2.size() || e.v->gmcstr2(k) != gmcstr_code::kConstrained);
}

// The profiled information on the working variables other than the scale's, as a dense matrix.
std::vector<double> profiled(const Evaluated& e, const std::vector<int32_t>& index) {
  const int32_t s = e.s_wv;
  const bool prof = s >= 1 && s <= e.nwv && e.ai(packed_index(s, s)) > 0.0;
  const std::size_t m = index.size();
  std::vector<double> p(m * m);
  for (std::size_t a = 0; a < m; ++a)
    for (std::size_t b = 0; b < m; ++b) {
      const int32_t i = index[a], j = index[b];
      double x = e.ai(packed_index(std::min(i, j), std::max(i, j)));
      if (prof) x -= e.ai(packed_index(std::min(i, s), std::max(i, s))) * e.ai(packed_index(std::min(j, s), std::max(j, s))) /
                     e.ai(packed_index(s, s));
      p[a * m + b] = x;
    }
  return p;
}

// A generalised solver for the free block: Cholesky on the unit diagonal, dropping the directions
// whose pivots vanish.
struct FreeBlock {
  std::size_t n = 0;
  std::vector<double> l, d, unit;  // factor (row-major lower), pivots, 1/sqrt(diagonal)

  FreeBlock(const std::vector<double>& p, std::size_t m, const std::vector<std::size_t>& at) : n(at.size()) {
    l.assign(n * n, 0.0);
    d.assign(n, 0.0);
    unit.assign(n, 0.0);
    for (std::size_t a = 0; a < n; ++a) {
      const double g = p[at[a] * m + at[a]];
      unit[a] = g > 0.0 && std::isfinite(g) ? 1.0 / std::sqrt(g) : 0.0;
    }
    for (std::size_t j = 0; j < n; ++j) {
      double piv = p[at[j] * m + at[j]] * unit[j] * unit[j];
      for (std::size_t k = 0; k < j; ++k) piv -= l[j * n + k] * l[j * n + k] * d[k];
      if (!(piv > kPivot) || unit[j] == 0.0) continue;
      d[j] = piv;
      l[j * n + j] = 1.0;
      for (std::size_t i = j + 1; i < n; ++i) {
        double x = p[at[i] * m + at[j]] * unit[i] * unit[j];
        for (std::size_t k = 0; k < j; ++k) x -= l[i * n + k] * l[j * n + k] * d[k];
        l[i * n + j] = x / piv;
      }
    }
  }

  // x = B^+ b, b indexed as `at`.
  std::vector<double> solve(std::vector<double> b) const {
    for (std::size_t i = 0; i < n; ++i) b[i] *= unit[i];
    for (std::size_t i = 0; i < n; ++i) {
      if (d[i] == 0.0) {
        b[i] = 0.0;
        continue;
      }
      for (std::size_t k = 0; k < i; ++k) b[i] -= l[i * n + k] * b[k];
    }
    for (std::size_t i = 0; i < n; ++i) b[i] = d[i] > 0.0 ? b[i] / d[i] : 0.0;
    for (std::size_t i = n; i-- > 0;) {
      if (d[i] == 0.0) continue;
      for (std::size_t k = i + 1; k < n; ++k) b[i] -= l[k * n + i] * b[k];
    }
    for (std::size_t i = 0; i < n; ++i) b[i] *= unit[i];
    return b;
  }
};

std::string number(double x) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3g", x);
  return b;
}

}  // namespace

bool held_code(int32_t code) {
  return code == gmcstr_code::kBoundary || code == kTempFix || (code > 11 && code % 10 == gmcstr_code::kBoundary);
}

std::vector<Held> gains(const Evaluated& e) {
  std::vector<Held> out;
  if (e.v == nullptr || e.nwv < 1 || e.ai.size() < int64_t{e.nwv} * (e.nwv + 1) / 2 || e.score.size() < e.nwv)
    return out;
  std::vector<int32_t> index;
  for (int32_t i = 1; i <= e.nwv; ++i)
    if (i != e.s_wv) index.push_back(i);
  const std::size_t m = index.size();
  std::vector<std::size_t> free_at, held_at;
  std::vector<Held> found;
  for (std::size_t a = 0; a < m; ++a) {
    const int32_t k = e.param_of(index[a]);
    if (k < 1 || k > e.codes.size() || k > e.gamma.size()) continue;
    const Place pl = place_of(*e.v, k);
    const bool lower_rank = std::find(e.rank_one.begin(), e.rank_one.end(), pl.first) != e.rank_one.end();
    if (free_code(e.codes(k))) {
      if (!lower_rank) free_at.push_back(a);
      continue;
    }
    bool freeable = true;
    if (lower_rank || frozen_matrix(e, pl) || !held(e, k, pl, freeable)) continue;
    if (std::find(e.refused.begin(), e.refused.end(), k) != e.refused.end() ||
        std::find(e.unjudged.begin(), e.unjudged.end(), k) != e.unjudged.end())
      continue;
    Held h;
    h.param = k;
    h.value = e.gamma(k);
    h.freeable = freeable;
    found.push_back(h);
    held_at.push_back(a);
  }
  if (found.empty()) return out;
  const std::vector<double> p = profiled(e, index);
  const FreeBlock fb(p, m, free_at);
  std::vector<double> g(free_at.size());
  for (std::size_t i = 0; i < free_at.size(); ++i) g[i] = e.score(index[free_at[i]]);
  const std::vector<double> xg = fb.solve(g);
  for (std::size_t h = 0; h < found.size(); ++h) {
    const std::size_t a = held_at[h];
    std::vector<double> col(free_at.size());
    for (std::size_t i = 0; i < free_at.size(); ++i) col[i] = p[free_at[i] * m + a];
    const std::vector<double> xk = fb.solve(col);
    double r = e.score(index[a]), info = p[a * m + a];
    for (std::size_t i = 0; i < free_at.size(); ++i) {
      r -= col[i] * xg[i];
      info -= col[i] * xk[i];
    }
    Held out_h = found[h];
    // A direction the free parameters already span, or one the information does not bend, is no
    // step of its own.
    if (!(info > kPivot * p[a * m + a]) || !std::isfinite(r)) continue;
    double lo = 0.0, hi = 0.0;
    bounds(e, out_h.param, place_of(*e.v, out_h.param), lo, hi);
    const double t = std::clamp(r / info, lo - out_h.value, hi - out_h.value);
    out_h.step = t;
    out_h.gain = r * t - 0.5 * info * t * t;
    out.push_back(out_h);
  }
  return out;
}

std::vector<Held> rising(const std::vector<Held>& held) {
  std::vector<Held> out;
  for (const Held& h : held)
    if (h.gain > kGainTolerance) out.push_back(h);
  return out;
}

bool release(const std::vector<Held>& rising, lumexa::View1<int32_t> gcon, Releases& r) {
  bool any = false;
  for (const Held& h : rising) {
    if (!h.freeable || h.param < 1 || h.param > gcon.size()) continue;
    const auto at = std::find(r.param.begin(), r.param.end(), h.param);
    std::size_t i = static_cast<std::size_t>(at - r.param.begin());
    if (at == r.param.end()) {
      r.param.push_back(h.param);
      r.count.push_back(0);
      r.value.push_back(h.value);
      i = r.param.size() - 1;
    } else if (r.count[i] >= kMaxReleases ||
               std::fabs(h.value - r.value[i]) <= kUnmoved * std::max(std::fabs(h.value), std::fabs(r.value[i]))) {
      continue;
    }
    r.count[i] += 1;
    r.value[i] = h.value;
    gcon(h.param) = gmcstr_code::kPositive;
    any = true;
  }
  return any;
}

void report(error_handler_type::error_handler& err, const var_arrays::var_s& v, const std::vector<Held>& rising,
            int32_t& converge) {
  if (rising.empty()) return;
  converge = 0;
  for (const Held& h : rising) {
    const std::string name = h.param <= v.vparameters.size() ? v.vparameters(h.param).trimmed_string()
                                                             : std::to_string(h.param);
    error_handler_type::add(
        err, error_handler_type::Msg(name + " was held where the log-likelihood still rose away from it (by about " +
                                     number(h.gain) + "), and the fit could not move it there: not at the optimum")
                 .type(error_handler_type::kWarning));
  }
}

}  // namespace held_parameters
