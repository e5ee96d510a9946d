// `w6vvsf`: the variance structures of one AI-REML iteration. For every descriptor column of
// var_s it forms from the current parameters the structure matrix (or its generator), inverse,
// derivative matrices, trace terms and log-determinant in the structure work vector `wk`, taking
// blocks from the top index downwards, and leaves two tables of six-word records:
//
//   word 1  storage code of matrix A        word 4  storage code of matrix B
//   word 2  scaling: -q sigma^2 at wk(q);   word 5  inverse scaling: -q 1/sigma^2 at wk(q);
//           +q d standard deviations from           +q d inverse standard deviations from wk(q);
//           wk(q); 0 none                           0 none
//   word 3  position of A in wk             word 6  position of B in wk
//
// A structure record holds the matrix (A) and its inverse (B); a parameter record dR/dtheta (A)
// and R^-1 (dR/dtheta) R^-1 (B), minus the derivative of the inverse. Storage codes: 0 a scale
// (or nothing when the position is 0), 2 symmetric Toeplitz by its first row (d values), 3/4/5
// band with 1/2/3 sub-diagonals by diagonals (main first), 8 diagonal (d values), 9 packed
// symmetric ((i, j), i >= j, at i(i-1)/2 + j), 100+k unit matrix at diagonal k, 1000+k symmetric
// unit matrix of packed element k, 5000+k Toeplitz with ones on the k-th off-diagonals,
// 6001+k / 7001+k factor elements of Cholesky / antedependence structures.
//
// What the iteration's caller sees (control-vector view of the fit control): control entry 10 is
// `nusmod` (unstructured matrices modified to stay positive definite); the order-invalidation
// flag is `nxfa == -1` (an extended factor-analytic specific variance was zeroed or reactivated,
// which changes the pattern of the G-inverse); `rhomax` is real companion entry 7 (already
// confined to (0, 0.98]); `xfa4` is real companion entry 18 (the change of log-likelihood);
// `kreset` is control entry 64, `xfa3` entry 55.
#ifndef LUMEXA_ENGINE_VARSTRUCT_VS_DRIVER_H
#define LUMEXA_ENGINE_VARSTRUCT_VS_DRIVER_H

#include <cstdint>

#include "engine/model/messages/error_handler.h"
#include "engine/model/state/fit_context.h"
#include "engine/model/messages/fault_codes.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/model/iteration/iteration_buffers.h"

namespace var_arrays {
struct var_s;
}

namespace varstruct {

// Arguments of w6vvsf by name; views are 1-based. Inputs the families of a later stage read
// (unstructured adjustment, metric and factor-analytic state) travel here untouched.
struct VvsfArgs {
  lumexa::FitContext* ctx = nullptr;  // the fit's context: messages, clocks
  int32_t nstruc = 0;
  lumexa::View2<int32_t> struc;  // nrow x nstruc descriptor columns (nrow >= 16)
  lumexa::View1<double> gamma;   // ngamma parameters: floored, bounded and reset values come back
  lumexa::View1<double> gammax;  // second value per parameter (unstructured step halving)
  int32_t ngamma = 0;
  lumexa::View1<double> wk;      // structure work vector
  lumexa::View1<double> wk2;     // scratch of the inversions
  int64_t itop = 0;              // highest free word of wk; lowered by every block
  lumexa::View2<int64_t> prec;   // >= 6 x ngamma parameter records (cleared on entry)
  lumexa::View2<int64_t> srec;   // >= 6 x nstruc structure records
  int32_t nknown = 0;
  lumexa::View2<int64_t> locainv;  // 5 x nknown location table of the known store
  lumexa::View1<double> kldet;     // nknown log-determinants of the known matrices
  lumexa::View1<double> ainv;      // real store of the known store
  lumexa::View1<int32_t> llainv;   // integer store of the known store
  lumexa::View1<int32_t> gcon;     // ngamma constraint codes
  lumexa::View1<int32_t> gtype;    // ngamma type codes
  lumexa::View1<double> sldet;     // nstruc structure log-determinants (cleared on entry)
  lumexa::View1<double> gtrace;    // ngamma trace terms (cleared on entry)
  // Unstructured adjustment (passed on to the unstructured family).
  int32_t nlecode = 0;
  lumexa::View1<const int32_t> patterned;  // per structure: nonzero when residual trait patterns read it
  int32_t usflag = 0;
  double usadd = 0.0;
  int64_t uscnt = 0;
  lumexa::View1<double> uswt;
  lumexa::View1<double> uswk;
  int32_t usmax = 0;
  int32_t ntrait = 1;
  int32_t nrcount = 0;
  lumexa::View1<double> dgwk;  // per-parameter values of the metric structures
  // Extended factor-analytic state (passed on).
  lumexa::View1<int32_t> xfa1;
  lumexa::View1<int32_t> xfa2;
  int32_t xfa3 = 0;
  double xfa4 = 0.0;
  double rhomax = 0.98;  // bound on |rho| of an AR1 correlation
  int32_t nfafix = 0;    // out
  int32_t nxfa = 0;      // out; -1 asks for a new equation order
  int32_t kiter = 1;
  int32_t kreset = 0;
  double vmiss = 0.0;
  bool lprint = false;
  int32_t nusmod = 0;  // out; the fit control's control entry 10
  int32_t ifault = 0;  // written only on a fault
  int32_t lunit = 6;
  // Intercept-and-slope blocks the update moves about their covariate's mean: a Cholesky block's
  // small-pivot rule reads its pivots there.
  const std::vector<lumexa::CentredSlope>* centred = nullptr;
};

void w6vvsf(VvsfArgs& a);

// Points the descriptor columns, type codes and records of `a` at those of `v` (struc, tgamma,
// gammaloc, strucloc) and sets nstruc and ngamma. The caller still supplies gamma, gcon (its
// working constraint codes), the work vectors, the known store and the iteration's settings.
void bind_var_s(VvsfArgs& a, var_arrays::var_s& v);

}  // namespace varstruct

#endif
