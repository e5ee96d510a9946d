/*
 * Puts the scores an update saved in AI order back into parameter order: it numbers the working
 * variables again from the parameter values saved beside the scores, using the iteration's own
 * routines, then reads each parameter's score from its position.
 */
#include "engine/fit/score_copy.h"

#include <limits>
#include <vector>

#include "engine/fit/ai_iteration.h"

namespace score_copy {

bool scores_by_parameter(const ScoreArea& a, lumexa::View1<double> out) {
  const int32_t n = a.n;
  if (n < 1 || a.words.size() < 2 * static_cast<int64_t>(n) || a.type.size() < n || out.size() < n) return false;
  const lumexa::View1<const double> values(&a.words(a.words.lbound() + n), n);
  // The scale parameter's constraint code is the iteration's business, not ours.
  std::vector<int32_t> codes(static_cast<std::size_t>(n), 0), wv_of(codes.size(), 0), param_of(codes.size(), 0);
  const int32_t scale = ai_iteration::scale_parameter(a.nsect, a.section1_scale, a.nfactp, a.type, values,
                                                      lumexa::View1<int32_t>(codes.data(), n));
  ai_iteration::number_working_variables(n, values, a.missing, a.nfactp, scale,
                                         lumexa::View1<int32_t>(wv_of.data(), n),
                                         lumexa::View1<int32_t>(param_of.data(), n));
  // An nfactp outside 0..n-1 gives lead 0, so each parameter keeps its own entry.
  const int32_t lead = a.nfactp >= 0 && a.nfactp < n ? a.nfactp : 0;
  for (int32_t p = 1; p <= n; ++p) {
    const int32_t pos = wv_of[static_cast<std::size_t>(p - 1)];
    const double v = pos >= 1 ? a.words(a.words.lbound() + pos - 1) : std::numeric_limits<double>::quiet_NaN();
    // With n = 5 and lead = 2, parameters 3..5 go to entries 1..3, and placeholders 1 and 2 go to
    // entries 4 and 5.
    out(out.lbound() + (p > lead ? p - lead : n - lead + p) - 1) = v;
  }
  return true;
}

}  // namespace score_copy
