// The design work of a fixture's data and terms laid out as the set-up lays it out before the
// design rows: workspace, missing-value method, basis and design addresses, deviation offsets.
#ifndef LUMEXA_TESTS_UNIT_DESIGN_WORK_FIXTURE_H
#define LUMEXA_TESTS_UNIT_DESIGN_WORK_FIXTURE_H

#include <cstdint>

#include "engine/model/arrays/owned_array.h"
#include "engine/model/state/fit_context.h"
#include "engine/setup/additional_data.h"
#include "engine/setup/basis_setup.h"
#include "engine/setup/workspace.h"
#include "setup_fixture.h"
#include "test_context.h"

namespace setup_test {

// The interaction table `t` must be made already. The workspace status: 0 when laid out.
inline int32_t lay_out_design_work(SetupFixture& fx, inter_arrays::inter_s& t, work_arrays::work_s& w,
                                   lumexa::OwnedArray1<int32_t>& devoff, int64_t lenx) {
  w.lenx = lenx;
  const int32_t status = work_arrays::work_space(w, t, fx.r);
  if (status != 0) return status;
  work_arrays::mvalue_method(w, t);
  work_arrays::kzb(lumexa_test::context().einfo, w, *fx.mbf, t);
  work_arrays::subset_kyxz(w, t, fx.r);
  work_arrays::combine_kyxz(w, t, fx.r);
  work_arrays::contr_kyxz(w, t, fx.r);
  const int64_t tn = static_cast<int64_t>(t.ntrait) * fx.data->nrow;
  w.key = 2 * (w.kyxz + tn);
  w.kyxz = static_cast<int32_t>((w.key + 2 * tn) / 2 + 1);
  w.lyxz = w.kyxz;
  w.kdbase = lenx - 1;
  a4dsum(fx.r, t, w, devoff);
  return 0;
}

}  // namespace setup_test

#endif
