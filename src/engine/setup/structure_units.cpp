#include "engine/setup/structure_units.h"

#include <cmath>

#include "engine/setup/codes.h"

namespace structure_units {

namespace {

using Out = std::vector<Parameter>;

int64_t packed(int32_t q) { return int64_t{q} * (q + 1) / 2; }

// Packed by rows: element (i, j), i >= j, 0-based rows, at first + i (i + 1) / 2 + j.
void triangle(Out& out, int32_t first, const std::vector<double>& c, bool factors, bool inverse, bool covariance_start) {
  const int32_t q = static_cast<int32_t>(c.size());
  int32_t k = first;
  for (int32_t i = 0; i < q; ++i)
    for (int32_t j = 0; j <= i; ++j, ++k) {
      const double ci = c[static_cast<std::size_t>(i)], cj = c[static_cast<std::size_t>(j)];
      Parameter p;
      p.k = k;
      if (!factors)
        p.factor = ci * cj;
      else if (i != j)
        p.factor = ci / cj;
      else
        p.factor = inverse ? 1.0 / (ci * ci) : ci * ci;
      p.start = covariance_start ? ci * cj : p.factor;
      out.push_back(p);
    }
}

// Correlations (or loadings on the correlation scale) first, then one variance per row.
void variances_last(Out& out, int32_t first, int32_t leading, const std::vector<double>& c) {
  for (int32_t k = 0; k < leading; ++k) out.push_back({first + k, 1.0, 1.0});
  for (std::size_t i = 0; i < c.size(); ++i) {
    const double f = c[i] * c[i];
    out.push_back({first + leading + static_cast<int32_t>(i), f, f});
  }
}

// The heterogeneous correlations: the driver reads the last q parameters as variances when there
// are more than q and no variance of the structure's own scales the whole.
bool heterogeneous_correlation(int32_t q, int32_t np) {
  const int64_t d = q;
  return np > q && (np == d + 1 || np == 2 * d - 1 || np == packed(q));
}

// A factor-analytic structure laid out as k loading columns then the specific variances, which
// its first iteration keeps as they stand: its own layout flagged, k of 1 to q - 1, and no zero
// in the last variance of a vector as long as the packed matrix (that is read as loadings padded
// with zeros and moved into place).
bool factor_analytic_layout(const var_arrays::var_s& v, int32_t j, const lumexa::OwnedArray1<double>& starts) {
  const auto s = structure(v.struc, j);
  const int32_t q = s.order(), k = s.factors(), np = s.nparam();
  if (s.factor_analytic() == 0 || k < 1 || k >= q || int64_t{np} != int64_t{q} * (k + 1)) return false;
  if (np == packed(q)) {
    const int32_t last = s.first_param() + np - 1;
    if (last > starts.size() || starts(last) == 0.0) return false;
  }
  return true;
}

}  // namespace

std::vector<Parameter> of_matrix(const var_arrays::var_s& v, int32_t j, const std::vector<double>& c,
                                 const lumexa::OwnedArray1<double>& starts) {
  Out out;
  if (j < 1 || j > v.nstruc) return out;
  const auto s = structure(v.struc, j);
  const int32_t q = static_cast<int32_t>(c.size()), np = s.nparam(), first = s.first_param();
  if (q < 1 || s.order() != q || s.doubled() > 1 || s.uses_known() || s.variance_param() > 0 ||
      first < 1 || np < 1 || first - 1 + np > v.ngamma)
    return out;
  for (double x : c)
    if (!(x > 0.0) || !std::isfinite(x)) return out;
  switch (s.model()) {
    case model_code::kUs:
      if (np == packed(q)) triangle(out, first, c, false, false, true);
      break;
    case model_code::kDiag:
      if (np == q) variances_last(out, first, 0, c);
      break;
    case model_code::kChol:
    case model_code::kAnte:
      if (np == packed(q))
        triangle(out, first, c, true, s.model() == model_code::kAnte, s.factor_analytic() == 0);
      break;
    case model_code::kCor:
      if (heterogeneous_correlation(q, np)) variances_last(out, first, np - q, c);
      break;
    case model_code::kFacv:
      if (factor_analytic_layout(v, j, starts)) {
        const int32_t k = s.factors();
        for (int32_t f = 0; f < k; ++f)
          for (int32_t i = 0; i < q; ++i) {
            const double ci = c[static_cast<std::size_t>(i)];
            out.push_back({first + f * q + i, ci, ci});
          }
        variances_last(out, first + k * q, 0, c);
      }
      break;
    case model_code::kSfa:
      if (factor_analytic_layout(v, j, starts)) variances_last(out, first, np - q, c);
      break;
    default:
      break;
  }
  return out;
}

}  // namespace structure_units
