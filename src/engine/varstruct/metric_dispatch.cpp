// Metric structures (model code 6): the structure's spatial layout is found in the known store
// and handed, with views of the structure's parameters and records, to the routine that forms it.
#include <algorithm>
#include <cstdint>

#include "engine/model/messages/fault_codes.h"
#include "engine/setup/codes.h"
#include "engine/varstruct/spatial_structures.h"
#include "engine/varstruct/vs_families.h"
#include "engine/setup/known_structures.h"

namespace varstruct {

namespace se = struc_entry;

namespace {

constexpr int64_t kMetricForm = 6000;
constexpr int64_t kHeaderWords = 4;

}  // namespace

Next form_metric(StructCtx& c) {
  VvsfArgs& a = c.a;
  const int32_t j = c.j;
  int32_t at = 0;
  for (int32_t k = 1; k <= a.nknown && at == 0; ++k) {
    const auto e = known_arrays::entry(a.locainv, k);
    if (e.size() == c.d && e.form() == kMetricForm + j) at = k;
  }
  if (at == 0) {
    c.fault(fault_codes::structure(c.code));
    return Next::kReturn;
  }
  const int64_t n = c.d;
  const auto layout = known_arrays::entry(a.locainv, at);
  const int64_t rstart = layout.first_value(), istart = layout.words(), bstart = layout.extra();
  // The layout must lie inside the known store before anything reads it: header, then the
  // coordinates of n points at the header's stride.
  if (istart < 1 || istart + kHeaderWords - 1 > a.llainv.size()) {
    c.fault(fault_codes::structure(c.code));
    return Next::kReturn;
  }
  lumexa::View1<int32_t> header(&a.llainv(istart), kHeaderWords);
  const int32_t stride = header(2);
  const int32_t nb = header(4);
  if (stride < 1 || rstart < 1 || rstart + n * stride - 1 > a.ainv.size()) {
    c.fault(fault_codes::structure(c.code));
    return Next::kReturn;
  }
  lumexa::View1<int32_t> pairs, blocks;
  if (nb >= 2) {
    if (istart + kHeaderWords + 2 * n - 1 > a.llainv.size() || bstart < 1 || bstart + 2 * nb - 1 > a.llainv.size()) {
      c.fault(fault_codes::structure(c.code));
      return Next::kReturn;
    }
    pairs = lumexa::View1<int32_t>(&a.llainv(istart + kHeaderWords), 2 * n);
    blocks = lumexa::View1<int32_t>(&a.llainv(bstart), 2 * nb);
  }
  // The parameters that are not variances are the metric's own; a structure without any has no
  // correlation to form.
  int32_t& np = c.entry(se::kNonVariance);
  if (c.p < 1 || np < 1 || c.p + np - 1 > a.ngamma || a.dgwk.size() < a.ngamma) {
    c.fault(fault_codes::structure(c.code));
    return Next::kReturn;
  }
  const int64_t q = c.p;
  const int64_t left = a.ngamma - q + 1;
  lumexa::View1<double> coords(&a.ainv(rstart), n * stride);
  lumexa::View1<double> gamma(&a.gamma(q), left);
  lumexa::View1<int32_t> gtype(&a.gtype(q), left);
  lumexa::View1<int32_t> gcon(&a.gcon(q), left);
  lumexa::View1<double> dgwk(&a.dgwk(q), left);
  lumexa::View1<double> gtrace(&a.gtrace(q), left);
  lumexa::View2<int64_t> prec(&a.prec(1, q), a.prec.rows(), left);
  lumexa::View1<int32_t> col(&structure(a.struc, j).entry(1), a.struc.rows());  // the whole column
  lumexa::View1<int64_t> srec(&a.srec(1, j), a.srec.rows());
  int32_t nsing = 0;
  const int32_t rc = spatial_structures::w6vvdg(*a.ctx, coords, header, stride, pairs, blocks, c.d, gamma, gtype, gcon,
                                                np, dgwk, a.wk, a.wk2, c.s, c.si, a.itop, prec, a.sldet(j),
                                                gtrace, col, 0, srec, nsing, a.lprint, a.ifault, a.lunit);
  c.np = np;
  if (rc != 0) {
    // An inversion that failed leaves no fault of its own; the fit still ends.
    if (a.ifault == 0) c.fault(fault_codes::structure(c.code));
    return Next::kReturn;
  }
  return Next::kTail;
}

}  // namespace varstruct
