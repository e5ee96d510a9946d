// The engine's process-wide module data: the fit in progress (`globals`), the iteration's
// settings and linked-row stores (`ecode`), the model-building store (`linklists`), the marker
// settings (`markercommon`) and an old message table (`w6vxer`). All zero, false or unallocated at
// load; each fit sets what it uses. One fit runs at a time, so nothing is locked.
#ifndef LUMEXA_ENGINE_MODEL_MODULE_DATA_H
#define LUMEXA_ENGINE_MODEL_MODULE_DATA_H

#include <array>
#include <cstdint>

#include "engine/model/linked_lists.h"
#include "engine/model/owned_array.h"
#include "engine/model/padded_text.h"

namespace reml_struct {
struct reml_s;
}

namespace globals {
// The fit bundle of the fit in progress; set by the fit driver, never cleared.
extern reml_struct::reml_s* rsp;
}  // namespace globals

namespace ecode {
extern lumexa::OwnedArray2<double> lecode;  // 5 x dimlecode
extern int32_t dimlecode;
extern tylinklist::linklist_store lbwvll;
extern int32_t llbwvll;
extern int32_t lenwvs;
extern tylinklist::linklist_store xdwwll;
extern int32_t lxdwwll;
extern tylinklist::linklist_store pvdsgn;
extern int32_t ldggiu;
extern double lls_mult;
extern bool smi_ginverse;
extern bool dump_cmat;
extern bool dump_camat;
extern bool dump_cpmat;
extern bool cmat_binary;
extern lumexa::FText cmat_root;  // run-time length
extern lumexa::FText cmat_ext;   // run-time length
}  // namespace ecode

namespace linklists {
extern tylinklist::linklist_store cnv;
extern int64_t lencnv;
extern int64_t maxcnv;
extern int64_t lendp;
extern int64_t maxdp;
extern int64_t mbyte;
}  // namespace linklists

namespace markercommon {
extern int32_t nmkrids;
extern int32_t nmkrs;
extern int32_t nmkrse;
extern int32_t smode;
extern int32_t sbits;
extern int32_t mkrmvs;
extern float sscale;
}  // namespace markercommon

namespace w6vxer {
extern std::array<lumexa::FText, 20> errstr;  // 72 characters each
extern std::array<int32_t, 20> sever;
}  // namespace w6vxer

namespace module_data {
// Puts `ecode`, `linklists`, `markercommon` and `w6vxer` back to their values at load (stores
// released): the fit driver calls it first, so that no fit starts from what an earlier one left.
void reset();
}  // namespace module_data

// Copies row |r| of the data of the fit in progress into `row` (at least ncol values). The first
// two arguments are not used. Checks neither the row nor the vector, like class_data::get_row.
void rstore(const void* unused1, const void* unused2, double* row, int32_t r);

#endif
