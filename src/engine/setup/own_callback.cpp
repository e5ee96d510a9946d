/*
 * Calls the R function of own-structure descriptor i for every known-store entry whose form is
 * kOwnBase + i. It passes the structure's order d, its parameter count p and its current parameter
 * values, and the function writes into the entry's reals and integer words. The first slot out of
 * bounds, or the first failed call, ends the loop with false.
 */
#include "engine/setup/own_callback.h"

#include <string>

#include "engine/model/messages/error_handler.h"
#include "engine/model/records/model_record.h"
#include "engine/model/boundary/r_callbacks.h"
#include "engine/model/state/fit_context.h"
#include "engine/setup/codes.h"

namespace known_arrays {

namespace {

void fatal(error_handler_type::error_handler& err, const std::string& text) {
  error_handler_type::add(err,
                          error_handler_type::Msg(text).type(error_handler_type::kFatal).routine("TVKOWN"));
}

}  // namespace

bool tvkown(reml_struct::reml_s& rs, known_s& known, var_arrays::var_s& v) {
  // Without a residual model record there are no parameter values to pass, and nothing is
  // evaluated.
  if (rs.mres == nullptr) return true;
  lumexa::OwnedArray1<double>& values = rs.mres->vparameters;
  for (int32_t i = 1; i <= v.nstruc; ++i) {
    if (structure(v.struc, i).model() != model_code::kOwn) continue;
    for (int32_t k = 1; k <= known.nainv; ++k) {
      if (entry(known.locainv, k).form() != form::kOwnBase + i) continue;
      const std::string name(v.struc_rfun(i).trimmed());
      const int d = structure(v.struc, i).order(), p = structure(v.struc, i).nparam();
      const int32_t first = structure(v.struc, i).first_param();
      // Room for p + 1 packed triangles of order d: d = 3, p = 2 gives 6 x 3 = 18 reals from
      // ainv(r).
      const int64_t room = static_cast<int64_t>(d) * (d + 1) / 2 * (p + 1);
      const int64_t r = entry(known.locainv, k).first_value(), ir = entry(known.locainv, k).words();
      if (d < 1 || p < 1 || first < 1 || first + p - 1 > values.size() || r < 1 || r + room - 1 > known.ainv.size() ||
          ir < 1 || ir + 1 > known.llainv.size()) {
        fatal(rs.context().einfo, "The user-written variance structure " + name + " does not fit its store");
        return false;
      }
      myowngdg(name.c_str(), &d, &p, &values(first), &known.ainv(r), &known.llainv(ir));
      // A negative first integer word is how the callback reports failure.
      if (known.llainv(ir) < 0) {
        fatal(rs.context().einfo, "The user-written variance function " + name + " failed");
        return false;
      }
    }
  }
  return true;
}

}  // namespace known_arrays
