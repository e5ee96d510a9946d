/*
 * Adds the trace parts of the scores of multivariate residual sections whose records form units of
 * d traits, each unit tagged with a pattern of present traits. For each section it sums T_p = x_t
 * C^-1 x_t' over the present records of the units of pattern p, reading the design rows and the
 * inverse store. It then forms B T and B T B with the pattern's inverse block B and adds the
 * scores of the section's scale and of its trait structure's parameters. Sections are read in
 * order, with rec0 and unit0 advancing past each section, and any inconsistent table ends with
 * kScoreTables.
 */
#include "engine/model/messages/fault_codes.h"
#include "engine/update/scores_multivariate.h"

#include <vector>

#include "engine/model/messages/core_messages.h"
#include "engine/setup/codes.h"

namespace scores {

namespace {

// Types 4, 6 and 7 lose only the scale's score here; the trait structure's parameters are scored
// whatever their type.
bool skips_score(int32_t type) { return type == 4 || type == 6 || type == 7; }

}  // namespace

int32_t multivariate_scores(ScrArgs& a) {
  const trait_patterns::Patterns* pt = a.patterns;
  if (pt == nullptr || pt->d < 1 || !a.ci.usable()) return w6vflt(a.fault, fault_codes::kScoreTables);
  const int32_t d = pt->d;
  const auto dd = static_cast<std::size_t>(d) * d;
  std::vector<double> T(static_cast<std::size_t>(pt->count) * dd, 0.0);
  std::vector<double> B(dd), BT(dd), BTB(dd);
  // seen(p) holds the last section whose units used pattern p, so the scoring loop picks out this
  // section's patterns without clearing the array.
  std::vector<int32_t> seen(static_cast<std::size_t>(pt->count) + 1, 0);
  const bool weighted = a.weight_base > 0;
  // Weights are read at weight_base + record number, so the work array must reach past every
  // record.
  if (weighted && a.weight_base + a.start.size() > a.st.work.size()) return w6vflt(a.fault, fault_codes::kScoreTables);
  auto weight = [&a](int64_t r) { return a.st.work(a.weight_base + r); };
  int64_t rec0 = 0, unit0 = 0;
  for (int32_t s = 1; s <= a.nsect; ++s) {
    const int32_t nrec = a.sections(1, s), ps = a.sections(2, s), cs = a.sections(3, s);
    const int32_t tc = cs + 1;
    if (nrec < 0 || nrec % d != 0 || rec0 + nrec > a.start.size() || cs < 1 || tc > a.st.struc.cols() || ps < 1 ||
        ps > a.gamma.size() || ps > a.wvcol.size() || ps > a.gtype.size() || a.gamma(ps) == 0.0)
      return w6vflt(a.fault, fault_codes::kScoreTables);
    const int64_t units = nrec / d;
    if (unit0 + units > pt->unit.size()) return w6vflt(a.fault, fault_codes::kScoreTables);
    // With an identity section of one parameter g, c becomes 1 / (gamma g): gamma 2 and g 4 give c
    // = 0.125.
    double c = 1.0 / a.gamma(ps);
    const auto section = structure(a.st.struc, cs);
    if (section.model() == model_code::kIdentity && section.nparam() == 1) {
      const int32_t pp = section.first_param();
      if (pp < 1 || pp > a.gamma.size() || a.gamma(pp) == 0.0) return w6vflt(a.fault, fault_codes::kScoreTables);
      c /= a.gamma(pp);
    }
    // T_p: the sum over the units of pattern p of the present records' x_t C^-1 x_t'.
    for (int64_t u = 1; u <= units; ++u) {
      const int32_t p = pt->unit(unit0 + u);
      // Units of pattern 0 add nothing.
      if (p == 0) continue;
      if (p < 1 || p > pt->count) return w6vflt(a.fault, fault_codes::kScoreTables);
      seen[static_cast<std::size_t>(p)] = s;
      double* Tp = T.data() + static_cast<std::size_t>(p - 1) * dd;
      for (int32_t t = 1; t <= d; ++t) {
        if (!pt->present(p, t)) continue;
        // Trait t of unit u is record rec0 + (u - 1) d + t: with d = 3, unit 2's first trait is
        // record rec0 + 4.
        const int64_t ra = rec0 + (u - 1) * d + t;
        const int64_t pa = a.start(ra);
        for (int32_t t2 = 1; t2 <= t; ++t2) {
          if (!pt->present(p, t2)) continue;
          const int64_t rb = rec0 + (u - 1) * d + t2;
          const int64_t pb = a.start(rb);
          double sum = 0.0;
          // A record's entries follow start(ra) and end where the equation numbers in ix stop
          // rising.
          for (int64_t i = pa + 1; i <= a.ix.size() && a.ix(i) > a.ix(i - 1); ++i)
            for (int64_t j = pb + 1; j <= a.ix.size() && a.ix(j) > a.ix(j - 1); ++j) {
              const double v = a.ci.element(a.ix(i), a.ix(j), a.fault);
              if (a.fault != 0) return 1;
              sum += a.x(i) * a.x(j) * v;
            }
          // Weighted records: R_u = W^-1/2 M W^-1/2, so the records' rows carry sqrt(w).
          if (weighted) sum *= weight(ra) * weight(rb);
          Tp[(t - 1) * d + t2 - 1] += sum;
          // Both triangles are filled so that T_p is symmetric for the products below.
          if (t2 != t) Tp[(t2 - 1) * d + t - 1] += sum;
        }
      }
    }
    // Scores of the scale and of the trait structure's parameters over the section's patterns.
    double W = 0.0, n = 0.0;
    const int32_t e4 = structure(a.st.struc, tc).first_param(), np = structure(a.st.struc, tc).nparam();
    std::vector<double> add(static_cast<std::size_t>(np > 0 ? np : 0), 0.0);
    for (int32_t p = 1; p <= pt->count; ++p) {
      if (seen[static_cast<std::size_t>(p)] != s) continue;
      const double* Tp = T.data() + static_cast<std::size_t>(p - 1) * dd;
      for (int32_t i = 1; i <= d; ++i)
        for (int32_t j = 1; j <= d; ++j) B[static_cast<std::size_t>((i - 1) * d + j - 1)] = pt->b(p, i, j);
      for (int32_t i = 0; i < d; ++i)
        for (int32_t j = 0; j < d; ++j) {
          double v = 0.0;
          for (int32_t q = 0; q < d; ++q) v += B[static_cast<std::size_t>(i * d + q)] * Tp[q * d + j];
          BT[static_cast<std::size_t>(i * d + j)] = v;
        }
      for (int32_t i = 0; i < d; ++i)
        for (int32_t j = 0; j < d; ++j) {
          double v = 0.0;
          for (int32_t q = 0; q < d; ++q) v += BT[static_cast<std::size_t>(i * d + q)] * B[static_cast<std::size_t>(q * d + j)];
          BTB[static_cast<std::size_t>(i * d + j)] = v;
        }
      const double cnt = static_cast<double>(pt->units(p));
      for (int32_t i = 0; i < d; ++i) {
        // W gathers c tr(B T) over the section's patterns, and n counts units times present
        // traits.
        W += c * BT[static_cast<std::size_t>(i * d + i)];
        if (pt->present(p, i + 1)) n += cnt;
      }
      // Parameter k gains [c tr(E B T B) - units tr(B E)] / 2, E = dM/dtheta_k.
      if (np > 0 && (pt->deriv_start.size() < s || pt->deriv_start(s) + np * static_cast<int64_t>(dd) > pt->deriv.size()))
        return w6vflt(a.fault, fault_codes::kScoreTables);
      for (int32_t k = 1; k <= np; ++k) {
        double tr = 0.0;
        for (int32_t i = 1; i <= d; ++i)
          for (int32_t j = 1; j <= d; ++j) {
            const double e = pt->e(s, k, i, j);
            if (e == 0.0) continue;
            const auto ji = static_cast<std::size_t>((j - 1) * d + i - 1);
            // E(i, j) is paired with element (j, i), so the sum is tr(E X) with X = c B T B -
            // units B.
            tr += e * (c * BTB[ji] - cnt * B[ji]);
          }
        add[static_cast<std::size_t>(k - 1)] += 0.5 * tr;
      }
    }
    if (!skips_score(a.gtype(ps)) && a.wvcol(ps) >= 1 && a.wvcol(ps) <= a.score.size())
      a.score(a.wvcol(ps)) += 0.5 * (W - n) / a.gamma(ps);
    for (int32_t k = 1; k <= np; ++k) {
      const int32_t theta = e4 + k - 1;
      // Every element of the trait matrix is scored: its covariances are typed C, yet free.
      if (theta < 1 || theta > a.wvcol.size()) return w6vflt(a.fault, fault_codes::kScoreTables);
      const int32_t pos = a.wvcol(theta);
      if (pos >= 1 && pos <= a.score.size()) a.score(pos) += add[static_cast<std::size_t>(k - 1)];
    }
    // The next section's records and units start after this one's.
    rec0 += nrec;
    unit0 += units;
  }
  return 0;
}

}  // namespace scores
