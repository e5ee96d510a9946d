// The Kenward-Roger derivative array of the algebraic method, formed on the final pass of the
// fit: `w6vkac` keeps, after the assembly and before the G-inverses join, the sums of squares and
// products of the sparse equations against the dense columns; `w6vkad` carries them through the
// factor that the absorption has just formed, so that the rows of a random term hold
// x_t = G_t Z_t'V^-1 X, and forms for every variance parameter of a term
// P_k = (G_t^-1 x_t)' dG_t/dtheta_k (G_t^-1 x_t) over the dense equations (`w6vkaxp`): for a
// scaled identity directly, for a direct product one factor at a time (diagonal and unstructured
// factors in closed form, other structures through their parameters' derivative forms; known
// matrices, factor-analytic, Cholesky and doubled factors are left to the refit method).
//
// The derivative array: blocks 0 .. nwv of a = nd(nd+1)/2 reals each, block b the packed P of the
// parameter in position b of the average-information order (less one when the scale parameter
// is parameter 1); rows and columns 1 (the response) stay 0.
#ifndef LUMEXA_ENGINE_INFERENCE_KR_WORK_MATRIX_H
#define LUMEXA_ENGINE_INFERENCE_KR_WORK_MATRIX_H

#include <cstdint>
#include <vector>

#include "engine/equations/coef_store.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/model/state/interrupt_poller.h"
#include "engine/varstruct/structure_rows.h"

namespace inter_arrays {
struct inter_s;
}
namespace var_arrays {
struct var_s;
}

namespace inference {

// Orders at and above which no Kenward-Roger matrices are formed.
constexpr int64_t kKrMaxOrder = 10000;

// Words of the Kenward-Roger area that the driver reserves in the known store before the
// iterations: 2f + (ngamma - f + 3) d(d+1)/2 for f fixed terms and d dense equations, 0 when that
// count is not positive. Counted in 64 bits, since a large dense block overflows 32.
int64_t kr_area_words(int64_t ngamma, int64_t f, int64_t d);

// Words the final pass takes for the Kenward-Roger matrices of neq equations, nd of them dense:
// the sparse rows over the dense columns, and the derivative array's scratch block.
int64_t kr_pass_words(int64_t neq, int64_t nd);

// Whether Kenward-Roger matrices of `words` words may be formed next to a workspace of `lenx`
// words: they are held to the workspace's own size, so that a request the workspace refuses never
// takes more memory than the workspace first.
bool kr_within_workspace(int64_t words, int64_t lenx);

// The sums of squares and products of the sparse equations nd+1 .. neq (as assembled) over the
// dense columns 1 .. nd: row e - nd of `b`, nd reals each.
struct kr_capture {
  int32_t nd = 0;
  int32_t neq = 0;
  std::vector<double> b;
  bool taken = false;
};

// Status of w6vkad.
constexpr int32_t kKrShort = -1;        // no room (the Parts' shortage)
constexpr int32_t kKrUnsupported = -2;  // a structure whose derivative this method does not form

// True when the fit's residual has no parameters of its own beyond the scale, so no record rows
// join the work matrix.
bool kr_residual_plain(const var_arrays::var_s& v);

// Copies the sparse equations' rows over the dense columns from the store after assembly.
void w6vkac(const mme::Store& s, kr_capture& kc);

// block(r, j) <- sum_i X(r, i) Y(j, i) for 2 <= j <= r <= nd; X and Y nd x k by columns.
void w6vkaxp(lumexa::View1<double> block, const double* x, const double* y, int32_t nd, int32_t k);

struct kr_factor {
  const mme::Store* store = nullptr;
  lumexa::View1<const int64_t> ends;    // 1..n by position: the last cell of each absorbed row
  lumexa::View1<const double> pivots;   // 1..n by position: 1/D, 0 for a singular equation
  mme::OrderPairs order;                // second(p): the equation at position p
};

struct kr_model {
  const inter_arrays::inter_s* t = nullptr;
  const var_arrays::var_s* v = nullptr;
  lumexa::View1<const double> gamma;   // parameter values of the pass
  lumexa::View1<const int32_t> wv_of;  // parameter -> position in the average-information order
  int32_t nwv = 0;
  int32_t scale = 0;  // the scale parameter (0 none)
  // The variance structures as the pass formed them (direct-product terms read their factors'
  // values and inverses through these).
  structure_rows::Forms forms;
  lumexa::InterruptPoller* interrupt = nullptr;  // the fit's interrupt watch (none: never)
};

// Forms the derivative array in `out` (nwv + 1 blocks of nd(nd+1)/2 reals). Returns 0,
// kKrShort or kKrUnsupported (the array is then partly written); kKrShort too when the interrupt
// watch stopped it.
int32_t w6vkad(const kr_capture& kc, const kr_factor& f, const kr_model& md, lumexa::View1<double> out);

}  // namespace inference

#endif
