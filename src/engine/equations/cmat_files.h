// Files of the mixed-model equations of the current iteration, written on request: C before
// ordering ("CMAT", right-hand side "CMAT_CXY"), the reordered Cp ("CPMAT", "CPMAT_CPXY"), the
// absorbed Ca ("CAMAT") and the new equation order ("CA_EQN_ORDER"), binary (length-framed
// little-endian records) or text. Rows and columns are written as the store's numbers minus 1.
//
// The settings come from the fit context's ecode (dump_cmat, dump_cpmat, dump_camat, cmat_binary,
// cmat_root, cmat_ext). A file is named stem + "_" + tag + extension and opened directly, never
// through a shell; only the user's stem may name directories. A file that cannot be opened or
// written gives a warning and no file; the iteration goes on.
#ifndef LUMEXA_ENGINE_EQUATIONS_CMAT_FILES_H
#define LUMEXA_ENGINE_EQUATIONS_CMAT_FILES_H

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/equations/coef_store.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/model/state/fit_context.h"

namespace mme {

// The dump mode: the request when it is not 0, else +1 (binary) or -1 (text) when the option is
// set, else 0.
int32_t xxx_set_cmat(int32_t request, bool option, bool binary);

// stem + "_" + tag + extension; a blank stem is "TEMP_FILE", a blank extension ".bin" or ".txt".
std::string cmat_file_name(std::string_view tag, std::string_view stem, std::string_view ext, bool binary);

// C and its right-hand side from the store as assembly left it (mode from the C request and
// ecode.dump_cmat).
void cwrite(lumexa::FitContext& ctx, const Store& s, int32_t unit, int32_t request);

// Cp and its right-hand side from the reordered layout: sparse equation e at cells
// base + key(e-1) .. base + key(e) - 1, the first holding the right-hand side (mode from the Cp
// request and ecode.dump_cpmat).
void cpwrite(lumexa::FitContext& ctx, const Store& s, lumexa::View1<const int64_t> key, int64_t base, int32_t unit,
             int32_t request);

// Ca from the absorbed layout: sparse equation e at cells keys(e-1) + 1 .. keys(e), the first
// holding the right-hand side (`keys` indexed from 0). Written only under ecode.dump_camat.
void cawrite(lumexa::FitContext& ctx, const Store& s, lumexa::View1<const int64_t> keys, int32_t unit);

// The new order: for positions 2..n the equation placed there (second part of pair p) minus 1.
void ceowrite(lumexa::FitContext& ctx, OrderPairs order, int32_t n);

}  // namespace mme

#endif
