// Prediction rows carried through the factored mixed-model equations (`w6vpra`): after the
// absorber has eliminated the equations from the last position to the second, each row z (one
// coefficient per equation) is reduced position by position exactly as a right-hand side would
// be, so that its predicted value z'b and the profile of z C^- z' come out without ever forming
// an element of the inverse. Rows that load on an equation found singular are marked aliased.
#ifndef LUMEXA_ENGINE_EQUATIONS_PREDICTION_ABSORB_H
#define LUMEXA_ENGINE_EQUATIONS_PREDICTION_ABSORB_H

#include <cstdint>
#include <vector>

#include "engine/equations/coef_store.h"
#include "engine/equations/xfa_zero.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/model/state/interrupt_poller.h"

namespace mme {

struct PredictionRows {
  // The store as w6vxxail leaves it: dense rows k (columns 1 .. k - 1 absorbed, column 1 the
  // response), and the sparse factor rows at cells ends(k - 1) + 1 (diagonal) .. ends(k).
  const Store* store = nullptr;
  lumexa::View1<const int64_t> ends;    // 1..n, by position
  lumexa::View1<const double> pivots;   // 1..n inverse pivots by position, 0 for a singular one
  OrderPairs order;                     // second(p): the equation at position p
  OrderPairs exchanges;                 // second(i): the dense position exchanged with i (0 none)
  // Row cells the reduction may hold at once (the prediction pool).
  int64_t capacity = 0;
  // Extended factor-analytic terms whose zero specific variances dropped trait equations, and
  // the parameter values of the pass: the rows' coefficients on those equations are moved onto
  // the factor equations before the reduction.
  const XfaZeroColumns* xfa_zero = nullptr;
  lumexa::View1<const double> gamma;
  // The fit's interrupt watch (none: never); when it says stop, the reduction ends part-way
  // without a fault.
  lumexa::InterruptPoller* interrupt = nullptr;

  // Row r (1-based) holds the (equation, coefficient) pairs start[r - 1] .. start[r] - 1 of eq and
  // val (equations numbered as assembled, each at most once a row); profile[r - 1] = f(r),
  // 1 <= f(r) <= r: the row's covariances with rows f(r) .. r are formed.
  std::vector<int64_t> start{0};
  std::vector<int32_t> eq;
  std::vector<double> val;
  std::vector<int32_t> profile;

  // Results: values(r) = z_r'b; block holds row after row the elements (r, f(r) .. r);
  // aliased[r - 1] = 1 for a row with more than 1e-5 left on a singular equation.
  std::vector<double> values;
  std::vector<double> block;
  std::vector<char> aliased;
  int32_t fault = 0;

  int32_t rows() const { return static_cast<int32_t>(start.size()) - 1; }
  // Appends a row (equations ascending or not; zero coefficients are not stored).
  void add_row(const std::vector<int32_t>& eqs, const std::vector<double>& vals, int32_t first);
  // Word of element (r, q), f(r) <= q <= r, in block.
  int64_t word(int32_t r, int32_t q) const { return offset_[static_cast<std::size_t>(r - 1)] + q; }

  std::vector<int64_t> offset_;
};

// Returns the fault: 0, or fault_codes::kSpace when the row cells passed `capacity` (nothing
// usable is left).
int32_t w6vpra(PredictionRows& p);

}  // namespace mme

#endif
