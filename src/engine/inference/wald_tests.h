// The Wald F tests after the fit (`w6vaovcalc`): the inverse fixed-effect block readied for
// testing, the incremental statistic of every fixed term, the conditional statistics and the
// denominator degrees of freedom by the method in `kenwrd`.
//
// The algebraic Kenward-Roger method (`kenwrd` 6) reads the derivative array that the final pass
// left in the Kenward-Roger area; where the final pass could not form it (a structure without an
// algebraic derivative, or no room), the refit method takes over. The refit method (`kenwrd` 1)
// refits the model once per variance parameter (kr_refits.h).
#ifndef LUMEXA_ENGINE_INFERENCE_WALD_TESTS_H
#define LUMEXA_ENGINE_INFERENCE_WALD_TESTS_H

#include <cstdint>

#include "engine/inference/kr_refits.h"
#include "engine/model/arrays/owned_array.h"

namespace iteration_seam {
struct iteration_args;
}

namespace inference {

// Where the Wald tests find what the final iteration left behind.
struct wald_area {
  // The inverse fixed-effect block, packed by rows over `neqd` equations (`length` reals), and
  // the workspace words after it (scratch of the conditional and Kenward-Roger steps).
  lumexa::View1<double> phi;
  int64_t length = 0;
  // The term-pair table (word 1 kPairTableUnformed when the absorption never formed it).
  lumexa::View1<int32_t> pairs;
  // The workspace position of equation `neqd` (64-bit), the bound of the derivative matrices.
  int64_t neqd_word = 0;
  int64_t kr_start = 0;    // word of the Kenward-Roger area in ainv
  int32_t scale_slot = 0;  // the residual-scale slot s0
  int32_t traits = 1;      // trait count: the term table's for a fit of several traits, else 1
  // One more pass of the fit's iteration, for the refit method (none: that method gives no df).
  refit_pass refit;
};

// Column 2 of the Wald work table for rows 1..rows: yssqu(k) / noeff(k) / divisor, 0 where
// noeff(k) < 1. Rows beyond any of the three arrays are left alone.
void incremental_statistics(lumexa::OwnedArray2<double>& waov, const lumexa::OwnedArray1<double>& yssqu,
                            const lumexa::OwnedArray1<int32_t>& noeff, int64_t rows, double divisor);

// The tests of the Wald rows (fixed terms plus terms moved into the dense block). Effects:
// columns 1 and 2 of the Wald work table (`work.waov`), Phi's response row (scale and
// solutions), `typeiii` (overwritten when positive) and `kenwrd` (0 when no denominator df can be
// had).
void w6vaovcalc(iteration_seam::iteration_args& a, const wald_area& in);

}  // namespace inference

#endif
