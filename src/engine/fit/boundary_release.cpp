#include "engine/fit/boundary_release.h"

#include "engine/setup/codes.h"
#include "engine/setup/variance_parameters.h"

namespace boundary_release {

namespace {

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

bool settle(const var_arrays::var_s& v, lumexa::View1<const double> gamma, lumexa::View1<const int32_t> gcon,
            int64_t& loop_mark, state& st, bool converged) {
  if (loop_mark >= kReactivate) {
    loop_mark = 0;
    st.since = 0;
    return false;
  }
  if (st.since >= 0 && st.since < kSettleCycles) {
    ++st.since;
    if (st.since < kSettleCycles) return false;
  }
  if (!converged) return false;
  std::vector<int32_t> held = held_specific_variances(v, gamma, gcon);
  if (held.empty() || held == st.tried || st.trials >= kMaxTrials) return true;
  st.tried = std::move(held);
  st.trials += 1;
  st.since = -1;
  loop_mark = kReactivate;
  return false;
}

}  // namespace boundary_release
