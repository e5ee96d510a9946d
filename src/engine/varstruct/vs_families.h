// Shared state of one structure inside w6vvsf and the family routines that form it. Internal to
// the variance-structure library.
#ifndef LUMEXA_ENGINE_VARSTRUCT_VS_FAMILIES_H
#define LUMEXA_ENGINE_VARSTRUCT_VS_FAMILIES_H

#include <cstdint>
#include <initializer_list>

#include "engine/model/arrays/owned_array.h"
#include "engine/varstruct/vs_driver.h"

namespace varstruct {

// What a family routine asks of the driver next.
enum class Next { kTail, kReturn, kAgain };

struct StructCtx {
  VvsfArgs& a;
  int32_t j = 0;      // structure number
  int32_t d = 0;      // working dimension
  int32_t np = 0;     // parameters that are not variances (descriptor entry 5)
  int32_t p = 0;      // position of the first parameter (0: none)
  int32_t code = 0;   // model code
  int64_t s = 0;      // scaling word
  int64_t si = 0;     // inverse-scaling word
  double scale = 1.0;

  explicit StructCtx(VvsfArgs& args) : a(args) {}
  int32_t& entry(int32_t k) const { return a.struc(k, j); }
  // Records: word k of structure j / parameter i.
  void set_srec(std::initializer_list<int64_t> w) const;
  void set_prec(int32_t i, std::initializer_list<int64_t> w) const;
  void copy_srec_to_prec(int32_t i) const;
  // Takes a block of n words from the top of wk: its first word, or 0 with fault 6.
  int64_t take(int64_t n) const;
  // True when words 1 .. n of wk lie below the top; otherwise fault 6.
  bool bottom_scratch(int64_t n) const;
  double* w(int64_t pos) const { return a.wk.data() + (pos - 1); }
  void fault(int32_t code_value) const { a.ifault = code_value; }
};

// Identity, scaled identity and known structures (model code 0 and -k).
Next form_identity(StructCtx& c);
// Diagonal variances (model code 8).
Next form_diagonal(StructCtx& c);
// Autoregressive, moving-average, ARMA and simultaneous autoregressive (codes 1, 2, 3, 14).
Next form_time_series(StructCtx& c);
// Uniform, banded and general correlation (code 5).
Next form_correlation(StructCtx& c);
// Metric (spatial and power) structures over their layout in the known store (code 6).
Next form_metric(StructCtx& c);
// Refresh of the log-determinants of the known store; false when a fatal message ended it.
bool refresh_known_logdets(VvsfArgs& a);

// Inverts the packed symmetric matrix at wk(pos) (order n) in place: Cholesky first, the pivoted
// inversion when that fails. Returns the number of singular pivots; logdet from whichever
// inversion was used. Uses words 1 .. n(n+1)/2 + 2n of wk as scratch (checked by the caller).
int32_t invert_packed(StructCtx& c, int64_t pos, int32_t n, double& logdet);

}  // namespace varstruct

#endif
