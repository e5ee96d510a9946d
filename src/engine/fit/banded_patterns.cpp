// Units whose residual inverse is a banded known block of their own (the tridiagonal working
// weights of an ordinal GLM, written into the known store by the GLM step before each iteration):
// every unit is its own pattern, its block read from the store instead of formed from a trait
// structure.
#include "engine/fit/banded_patterns.h"

#include <cmath>
#include <vector>

#include "engine/model/messages/fault_codes.h"
#include "engine/model/messages/core_messages.h"
#include "engine/setup/known_structures.h"

namespace trait_patterns {

int32_t banded_patterns(error_handler_type::error_handler& err, const Inputs& in, int64_t entry, Store& out,
                        int32_t& fault) {
  const int32_t d = in.d;
  int64_t nunits = 0;
  for (int32_t s = 1; s <= in.nsect; ++s) nunits += (in.sections(1, s) + d - 1) / d;
  const int64_t m = static_cast<int64_t>(d) * (d + 1) / 2;
  const auto& locainv = in.forms.known.locainv;
  const int64_t start = entry >= 1 && entry <= locainv.cols() ? known_arrays::entry(locainv, entry).first_value() : 0;
  if (d < 1 || start < 1 || start + 2 * d * nunits - 1 > in.forms.known.ainv.size()) {
    if (fault == 0) fault = fault_codes::kRowsUnreadable;
    return 1;
  }
  out = Store();
  out.unit.assign(static_cast<std::size_t>(nunits), 0);
  out.deriv_start.assign(static_cast<std::size_t>(std::max(in.nsect, 1)), 0);
  const int32_t all = d < 31 ? static_cast<int32_t>((int64_t{1} << d) - 1) : -1;
  std::vector<double> diag(static_cast<std::size_t>(d)), sub(static_cast<std::size_t>(d));
  for (int64_t u = 1; u <= nunits; ++u) {
    // Pair t of the unit: (element (t, t - 1), element (t, t)).
    const int64_t base = start + (u - 1) * 2 * d;
    bool any = false;
    for (int32_t t = 1; t <= d; ++t) {
      sub[static_cast<std::size_t>(t - 1)] = t > 1 ? in.forms.known.ainv(base + 2 * (t - 1)) : 0.0;
      diag[static_cast<std::size_t>(t - 1)] = in.forms.known.ainv(base + 2 * (t - 1) + 1);
      if (diag[static_cast<std::size_t>(t - 1)] != 0.0) any = true;
    }
    // A unit the step left without weights (no response) has no records.
    if (!any) continue;
    // log|B| of the tridiagonal block by its LDL' pivots; R = B^-1 adds -log|B|.
    double pivot = 0.0, logdet = 0.0;
    for (int32_t t = 1; t <= d; ++t) {
      const double s = sub[static_cast<std::size_t>(t - 1)];
      pivot = diag[static_cast<std::size_t>(t - 1)] - (t > 1 ? s * s / pivot : 0.0);
      if (!(pivot > 0.0)) {
        w6verror(err, " The working weights of an ordinal record are not positive definite", 3);
        if (fault == 0) fault = fault_codes::kOrdinalWeights;
        return 1;
      }
      logdet += std::log(pivot);
    }
    out.logdet -= logdet;
    out.code.push_back(all);
    out.units.push_back(1);
    out.key.push_back(0);
    out.section.push_back(1);
    const std::size_t b0 = out.inverse.size();
    out.inverse.resize(b0 + static_cast<std::size_t>(m), 0.0);
    for (int32_t t = 1; t <= d; ++t) {
      out.inverse[b0 + static_cast<std::size_t>(lumexa::packed_index(t, t) - 1)] = diag[static_cast<std::size_t>(t - 1)];
      if (t > 1)
        out.inverse[b0 + static_cast<std::size_t>(lumexa::packed_index(t, t - 1) - 1)] = sub[static_cast<std::size_t>(t - 1)];
    }
    out.unit[static_cast<std::size_t>(u - 1)] = static_cast<int32_t>(out.code.size());
  }
  // The assembly reads these units' blocks from the store itself: no forms.
  out.forms.assign(6 * std::max<std::size_t>(out.code.size(), 1), 0);
  return 0;
}

}  // namespace trait_patterns
