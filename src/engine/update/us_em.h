// EM updates of unstructured matrices by the EM setting's method: the single step from the score
// and, for the matrix of a G term whose partner is an identity, the iterated EM or PX-EM update on
// the per-copy summaries (solutions and prediction-error blocks) of the last solve.
#ifndef LUMEXA_ENGINE_UPDATE_US_EM_H
#define LUMEXA_ENGINE_UPDATE_US_EM_H

#include <cmath>
#include <cstdint>

#include "engine/update/parameter_update.h"

namespace update {

// What the iterated update reads from the equations: the copies of an unstructured matrix in its
// term and, per copy, the solutions and the block of the inverse coefficient matrix, both in the
// units of the variance parameters (solutions divided by the scale's square root).
class EmCopies {
 public:
  virtual ~EmCopies() = default;
  // Number of copies q of structure j (descriptor column) when it is the unstructured structure
  // of a G term whose other structure is an identity; 0 otherwise.
  virtual int32_t copies(int64_t j) const = 0;
  // Order of the structure that US structure j is paired with in a direct product, the divisor
  // of its single EM step: of column j + 1 when the first term whose product starts at j or j - 1
  // starts at j, else of column j - 1 (a residual section's matrix follows its identity); 0 when
  // there is none.
  virtual int32_t partner_order(int64_t j) const = 0;
  // Copy c (1..q): x the t solutions, pev the packed t x t block ((i, k), i >= k, at
  // i(i-1)/2 + k). False when the block cannot be read.
  virtual bool gather(int64_t j, int32_t c, double* x, double* pev) const = 0;
  // Whether US structure j is the matrix of a residual section (after its identity, in no term).
  virtual bool residual(int64_t /*j*/) const { return false; }
};

// One EM update of US structure j by method `method` (the EM setting's units digit; 0 is the
// single step alone): the single step (from the copies when c.em gives them, else
// G0 + G0 S~ G0 / q from the folded scores), then, unless the
// method is the single step, the iterated EM (odd methods) or PX-EM (even methods) update when
// c.em gives the structure's copies. The structure's codes rise by 60 (by 7 when the result is
// almost singular and its parameters are fixed), `gamold` takes the new values and the other
// positions' folded scores are corrected for the change. Returns the number of parameters newly
// set; `em_count` rises by one.
// The drift towards singularity the fit's EM updates may reach: a matrix held just inside the
// boundary keeps the AI matrix invertible and lets the AI steps go on.
constexpr double kUsDriftCap = 1.0e6;

// `cap` bounds the drift towards singularity (the (1, 1) elements of the matrix and its inverse
// multiplied) that an iteration may reach: beyond it the previous iteration's matrix stands,
// nothing is fixed and `at_cap` (when given) is set.
int32_t w6vemu(UpdateContext& c, int64_t j, int32_t method, int32_t& em_count, double cap = HUGE_VAL,
               bool* at_cap = nullptr);

// The EM step (1/q) sum_c (x_c x_c' + PEV_c) of US structure j of order t from the copies'
// summaries into out (packed, the parameters' order); false when c.em gives no copies of j or a
// block cannot be read. Positive semi-definite by construction, and the exact EM step where the
// single step from the score is only as good as the score.
bool em_step_from_copies(const UpdateContext& c, int64_t j, int32_t t, double* out);

// out = B S B for packed symmetric n x n matrices ((i, k), i >= k, at i(i-1)/2 + k).
void w6vemp(double* out, const double* B, const double* S, int32_t n);

}  // namespace update

#endif
