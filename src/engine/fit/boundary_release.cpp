#include "engine/fit/boundary_release.h"

#include <algorithm>

#include "engine/setup/codes.h"
#include "engine/setup/variance_parameters.h"

namespace boundary_release {

namespace {

constexpr int32_t kConFixed = 4;
constexpr int32_t kConBoundary = 7;
constexpr int32_t kConZeroed = 8;
constexpr int64_t kReactivate = 2;

}  // namespace

std::vector<int32_t> held_specific_variances(const var_arrays::var_s& v, lumexa::View1<const double> gamma,
                                             lumexa::View1<const int32_t> gcon) {
  namespace se = struc_entry;
  std::vector<int32_t> held;
  if (!v.struc.allocated() || v.struc.rows() < se::kSubCode) return held;
  for (int32_t j = 1; j <= v.nstruc && j <= v.struc.cols(); ++j) {
    const auto fa = structure(v.struc, j);
    if (fa.model() != model_code::kFa) continue;
    const int32_t p = fa.order() - fa.factors();
    const int32_t first = fa.first_param();
    for (int32_t q = first; q < first + p; ++q) {
      if (q < 1 || q > gamma.size() || q > gcon.size()) continue;
      const int32_t con = gcon(q);
      if (gamma(q) == 0.0 && (con == kConBoundary || con == kConZeroed)) held.push_back(q);
    }
  }
  return held;
}

bool settle(const var_arrays::var_s& v, lumexa::View1<const double> gamma, lumexa::View1<int32_t> gcon,
            int64_t& loop_mark, state& st, bool converged, double loglik, const std::vector<double>& scores) {
  if (loop_mark >= kReactivate) {
    const std::size_t c = static_cast<std::size_t>(st.candidate - 1);
    st.trial_score = st.candidate >= 1 && c < scores.size() ? scores[c] : 0.0;
    for (const auto& [q, con] : st.parked)
      if (q >= 1 && q <= gcon.size()) gcon(q) = con;
    st.parked.clear();
    loop_mark = 0;
    st.since = 0;
    return false;
  }
  if (st.since >= 0 && st.since < kSettleCycles) {
    ++st.since;
    if (st.since < kSettleCycles) return false;
  }
  if (!converged) return false;
  const std::vector<int32_t> held =
      held_specific_variances(v, gamma, lumexa::View1<const int32_t>(gcon.data(), gcon.size()));
  // A trial that ended with its variance back at zero leaves the set as it was: that zero stands.
  // Any other change of the set starts the round again.
  if (held != st.round) {
    st.round = held;
    st.stood.clear();
    st.stood_score.clear();
  } else if (st.candidate > 0) {
    st.stood.push_back(st.candidate);
    st.stood_score.push_back(st.trial_score);
  }
  st.candidate = 0;
  auto next = [&]() {
    for (int32_t q : held)
      if (std::find(st.stood.begin(), st.stood.end(), q) == st.stood.end()) return q;
    return 0;
  };
  st.candidate = next();
  if (st.candidate == 0 && !held.empty() && loglik - st.round_loglik > kRoundGain) {
    std::vector<int32_t> keep;
    std::vector<double> keep_score;
    for (std::size_t i = 0; i < st.stood.size(); ++i)
      if (st.stood_score[i] <= -kNearZero) {
        keep.push_back(st.stood[i]);
        keep_score.push_back(st.stood_score[i]);
      }
    st.stood.swap(keep);
    st.stood_score.swap(keep_score);
    st.candidate = next();
    st.round_loglik = loglik;
  }
  if (st.candidate == 0 || st.trials >= kMaxTrials) return true;
  if (st.stood.empty()) st.round_loglik = loglik;
  st.trials += 1;
  st.since = -1;
  // Freed one at a time: the first step from a sliver of a variance is a Newton step on a surface
  // that is far from quadratic there, and freeing several at once lets the others' steps swamp the
  // one whose score points inwards. The others are fixed for the trial cycle.
  for (int32_t q : held)
    if (q != st.candidate) {
      st.parked.emplace_back(q, gcon(q));
      gcon(q) = kConFixed;
    }
  loop_mark = kReactivate;
  return false;
}

}  // namespace boundary_release
