// User-written (own) variance structures: the matrix and its derivatives that the user's R
// function returned into the structure's slot of the known store, turned into the blocks,
// inverse, traces and records every other structure delivers.
#ifndef LUMEXA_ENGINE_VARSTRUCT_OWN_STRUCTURE_H
#define LUMEXA_ENGINE_VARSTRUCT_OWN_STRUCTURE_H

#include <cstdint>

#include "engine/model/arrays/owned_array.h"
#include "engine/varstruct/vs_families.h"

namespace varstruct {

// Form words of a slot: the diagonal storage form, and the inverse mark of that form.
constexpr int32_t kOwnDiagonalForm = 8;
constexpr int32_t kOwnDiagonalInverse = -2;

// One own structure of order d with p parameters from its slot (p + 1 blocks: S, S_1 .. S_p,
// each packed or, with form 8, a diagonal). Blocks are taken from wk below itop: [R], [R^-1],
// then per parameter [dR/dtheta], [R^-1 dR/dtheta R^-1]. Returns 0, 1 when the supplied packed
// matrix is singular, or fault_codes::kSpace when wk has no room (nothing written then).
int32_t w6vown(const double* slot, int32_t form, int32_t flag, int32_t d, int32_t p, lumexa::View1<double> wk,
               int64_t s, int64_t si, int64_t& itop, lumexa::View2<int64_t> prec, double& sldet,
               lumexa::View1<double> gtrace, lumexa::View1<int64_t> srec, bool lprint, int32_t lunit);

// The driver's family routine for model code 7.
Next form_own(StructCtx& c);

}  // namespace varstruct

#endif
