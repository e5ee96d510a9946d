// R^-1 e and the diagonal of its variance for units of several trait records: a unit's rows of
// R^-1 are those of the inverse block of its pattern of present traits, scaled as the assembly
// scales them; absent traits keep columns 2 and 3 at 0.
#include <algorithm>
#include <vector>

#include "engine/inference/outlier_statistics.h"
#include "engine/model/messages/core_messages.h"
#include "engine/setup/design_row_scan.h"
#include "engine/model/messages/fault_codes.h"
#include "engine/setup/codes.h"

namespace outliers {

namespace {

}  // namespace

// For each unit (d consecutive records) with pattern p, R^-1 row t is mu_unit x b(p, t, .) over
// present traits, weighted by wsqrt when given. Column 2 gets that row times the column 1
// residuals. Column 3 gets the diagonal minus mu times the quadratic form of the combined design
// rows.
int32_t residual_patterns(ResidualArgs& a) {
  const trait_patterns::Patterns* pt = a.units;
  const int64_t nrec = a.resid.rows();
  if (pt == nullptr || pt->d < 1 || a.resid.cols() < 3 || a.forms.struc.rows() < 4)
    return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
  const int32_t d = pt->d;
  // Clearing first keeps columns 2 and 3 at 0 for absent traits and for units of pattern 0.
  for (int64_t r = 1; r <= nrec; ++r) a.resid(r, 2) = a.resid(r, 3) = 0.0;
  FactorSolve solve(a.factor);
  if (!solve.usable()) return w6vflt(a.fault, fault_codes::kSpace);
  const bool weighted = a.wsqrt.size() > 0;
  std::vector<double> rho(static_cast<std::size_t>(d), 0.0);
  int64_t first = 0, unit0 = 0;
  for (int32_t s = 1; s <= a.nsect; ++s) {
    const int64_t n = a.sections(1, s);
    const int32_t ps = a.sections(2, s), cs = a.sections(3, s);
    // A section's record count must be a whole number of units, and its records, starts, weights
    // and units must all lie inside the tables.
    if (n % d != 0 || first + n > nrec || first + n > a.start.size() || cs < 1 || cs > a.forms.struc.cols() ||
        unit0 + n / d > pt->unit.size() || (weighted && first + n > a.wsqrt.size()))
      return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
    const double gamma = ps >= 1 && ps <= a.gamma.size() ? a.gamma(ps) : 1.0;
    double V = a.s * gamma, mu = a.s;
    // With a single section, V = mu = s when gamma is 1; otherwise V = gamma and mu = 1.
    if (a.nsect == 1) {
      V = gamma == 1.0 ? a.s : gamma;
      mu = gamma == 1.0 ? a.s : 1.0;
    }
    // The unit multiplier as the assembly forms it, on the scale of V.
    double m = V == 1.0 ? 1.0 : 1.0 / V;
    const int32_t code = structure(a.forms.struc, cs).model();
    int64_t kstart = 0;
    // Positive structure codes are not handled here and give a fault for section cs.
    if (code > 0) return w6vflt(a.fault, fault_codes::structure(cs));
    if (code == 0 && structure(a.forms.struc, cs).nparam() == 1) {
      const int32_t p = structure(a.forms.struc, cs).first_param();
      if (p < 1 || p > a.gamma.size() || a.gamma(p) == 0.0)
        return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
      m /= a.gamma(p);
    } else if (code < 0) {
      const auto& loc = a.forms.known.locainv;
      const int32_t k = -code;
      // Known structures with loc(5, k) equal to 1 are refused. Form 8 supplies per-unit
      // multipliers that start at loc(3, k) in ainv.
      if (k > loc.cols() || loc(5, k) == 1) return w6vflt(a.fault, fault_codes::known_section(cs));
      if (loc(2, k) == 8) kstart = loc(3, k);
      if (structure(a.forms.struc, cs).first_param() == 1 && a.gamma.size() >= 1 && a.gamma(1) != 0.0) m /= a.gamma(1);
    }
    for (int64_t u = 1; u <= n / d; ++u) {
      const int32_t p = pt->unit(unit0 + u);
      if (p == 0) continue;
      if (p < 1 || p > pt->count) return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
      double mu_unit = m;
      if (kstart > 0) {
        const int64_t pos = kstart + u - 1;
        // A unit past the end of ainv gets multiplier 0, so its statistics come out as zeros apart
        // from the quadratic term.
        mu_unit *= pos <= a.forms.known.ainv.size() ? a.forms.known.ainv(pos) : 0.0;
      }
      const int64_t r0 = first + (u - 1) * d;
      for (int32_t t = 1; t <= d; ++t) {
        if (!pt->present(p, t)) continue;
        const int64_t R = r0 + t;
        double re = 0.0;
        for (int32_t t2 = 1; t2 <= d; ++t2) {
          double v = pt->present(p, t2) ? mu_unit * pt->b(p, t, t2) : 0.0;
          if (weighted) v *= a.wsqrt(R) * a.wsqrt(r0 + t2);
          // rho keeps the scaled row, so after the inner loop rho[t - 1] is the diagonal entry of
          // R^-1.
          rho[static_cast<std::size_t>(t2 - 1)] = v;
          if (v == 0.0) continue;
          re += v * a.resid(r0 + t2, 1);
          const int64_t pos = a.start(r0 + t2);
          if (pos < 1 || pos > a.ix.size() || pos > a.x.size())
            return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
          const int64_t end = std::min<int64_t>(lumexa::design_row_end(a.ix, pos), a.x.size() + 1);
          // Entries after the row's first position are design codes and values; each adds v x
          // value to its equation in the solve.
          for (int64_t i = pos + 1; i < end; ++i) solve.add(a.ix(i), v * a.x(i));
        }
        a.resid(R, 2) = re;
        // quadratic also empties the solve's vector, so the next record starts from zero.
        a.resid(R, 3) = rho[static_cast<std::size_t>(t - 1)] - mu * solve.quadratic();
      }
    }
    first += n;
    unit0 += n / d;
  }
  return 0;
}

}  // namespace outliers
