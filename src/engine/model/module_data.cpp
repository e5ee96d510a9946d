/*
 * Defines the module variables declared in the header, each starting zero, false, empty or
 * unallocated. `reset` puts them back to those values in one pass. `rstore` reads rows through
 * `globals::rsp`, so it does nothing until the fit driver sets that pointer.
 */
#include "engine/model/module_data.h"

#include "engine/model/data_record.h"
#include "engine/model/fit_bundle.h"

namespace globals {
reml_struct::reml_s* rsp = nullptr;
}

namespace ecode {
lumexa::OwnedArray2<double> lecode;
int32_t dimlecode = 0;
tylinklist::linklist_store lbwvll;
int32_t llbwvll = 0;
int32_t lenwvs = 0;
tylinklist::linklist_store xdwwll;
int32_t lxdwwll = 0;
tylinklist::linklist_store pvdsgn;
int32_t ldggiu = 0;
double lls_mult = 0.0;
bool smi_ginverse = false;
bool dump_cmat = false;
bool dump_camat = false;
bool dump_cpmat = false;
bool cmat_binary = false;
lumexa::FText cmat_root;
lumexa::FText cmat_ext;
}  // namespace ecode

namespace linklists {
tylinklist::linklist_store cnv;
int64_t lencnv = 0;
int64_t maxcnv = 0;
int64_t lendp = 0;
int64_t maxdp = 0;
int64_t mbyte = 0;
}  // namespace linklists

namespace markercommon {
int32_t nmkrids = 0;
int32_t nmkrs = 0;
int32_t nmkrse = 0;
int32_t smode = 0;
int32_t sbits = 0;
int32_t mkrmvs = 0;
float sscale = 0.0f;
}  // namespace markercommon

namespace w6vxer {
// Each of the 20 entries starts as a 72-character text. The lambda is needed because std::array
// has no fill constructor.
std::array<lumexa::FText, 20> errstr = [] {
  std::array<lumexa::FText, 20> a;
  a.fill(lumexa::FText(72));
  return a;
}();
std::array<int32_t, 20> sever{};
}  // namespace w6vxer

namespace module_data {
// `globals::rsp` is not touched here; only the four namespaces below are reset.
void reset() {
  ecode::lecode.deallocate();
  ecode::dimlecode = 0;
  ecode::lbwvll.deallocate();
  ecode::llbwvll = 0;
  ecode::lenwvs = 0;
  ecode::xdwwll.deallocate();
  ecode::lxdwwll = 0;
  ecode::pvdsgn.deallocate();
  ecode::ldggiu = 0;
  ecode::lls_mult = 0.0;
  ecode::smi_ginverse = false;
  ecode::dump_cmat = false;
  ecode::dump_camat = false;
  ecode::dump_cpmat = false;
  ecode::cmat_binary = false;
  ecode::cmat_root = lumexa::FText();
  ecode::cmat_ext = lumexa::FText();
  linklists::cnv.deallocate();
  linklists::lencnv = 0;
  linklists::maxcnv = 0;
  linklists::lendp = 0;
  linklists::maxdp = 0;
  linklists::mbyte = 0;
  markercommon::nmkrids = 0;
  markercommon::nmkrs = 0;
  markercommon::nmkrse = 0;
  markercommon::smode = 0;
  markercommon::sbits = 0;
  markercommon::mkrmvs = 0;
  markercommon::sscale = 0.0f;
  // Refilled with 72-character texts rather than default ones, so the table matches its state at
  // load.
  w6vxer::errstr.fill(lumexa::FText(72));
  w6vxer::sever.fill(0);
}
}  // namespace module_data

void rstore(const void*, const void*, double* row, int32_t r) {
  const reml_struct::reml_s* rs = globals::rsp;
  // With no fit bundle or no data yet, `row` is left unchanged.
  if (rs == nullptr || rs->data == nullptr) return;
  // A negative row number is read by its magnitude, so -3 and 3 both fetch row 3.
  const int64_t i = r < 0 ? -static_cast<int64_t>(r) : r;
  class_data::get_row(*rs->data, static_cast<int32_t>(i), row);
}
