// Outlier statistics of the final pass: for every record R^-1 e and the diagonal of its variance
// (`w6vrie`, columns 2 and 3 of the residual array), for every random effect G^-1 u and the
// diagonal of its variance (`w6vgiua` while the store holds the absorbed factor, `w6vgiud` for a
// fit without variance structures after the update), columns 2 and 3 of the solutions.
//
// The quadratic forms b'C^-1 b are taken by carrying b through the absorbed factor as one sparse
// right-hand side, the way the AI matrix carries the working variables; C^-1 is never formed.
// Multi-trait records take their rows of R^-1 from the inverse block of their unit's pattern of
// present traits (outlier_patterns.cpp).
#ifndef LUMEXA_ENGINE_INFERENCE_OUTLIER_STATISTICS_H
#define LUMEXA_ENGINE_INFERENCE_OUTLIER_STATISTICS_H

#include <cstdint>
#include <queue>
#include <vector>

#include "engine/equations/absorbed_factor.h"
#include "engine/equations/coef_store.h"
#include "engine/equations/ginverse_insert.h"
#include "engine/equations/model_terms.h"
#include "engine/setup/design_row_scan.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/model/iteration/trait_patterns.h"
#include "engine/model/messages/error_handler.h"

namespace outliers {

// The absorbed factor as the final pass leaves it before the inverse pass.
using Factor = mme::AbsorbedFactor;

// b'C^-1 b for right-hand sides b given by equation, one at a time.
class FactorSolve {
 public:
  explicit FactorSolve(const Factor& f);
  bool usable() const { return ok_; }
  void add(int32_t equation, double v);
  // The quadratic form of what was added since the last call; the right-hand side is cleared.
  double quadratic();

 private:
  int32_t dense_partner(int32_t i) const;
  void touch(int32_t p);

  const Factor& f_;
  int32_t n_ = 0, nd_ = 0;
  bool ok_ = false;
  std::vector<double> x_;
  std::vector<int32_t> pos_of_, sig0_, sig_;
  std::vector<char> queued_;
  std::priority_queue<int32_t> sparse_;
  bool dense_touched_ = false;
};

// Rows of a direct product's inverse (w6vxxr) with their scratch.
class ProductRows {
 public:
  ProductRows(const mme::ProductForms& forms, int32_t first, int32_t ncomp);
  bool usable() const { return ok_; }
  // Row i (1-based) divided by `divisor`; false with the reader's fault.
  bool row(int64_t i, double divisor, int32_t& fault);
  int32_t count() const { return out_.count; }
  int32_t col(int32_t q) const { return out_.cols(q); }
  double val(int32_t q) const { return out_.values(out_.cols(q)); }
  int64_t order() const { return order_; }

 private:
  const mme::ProductForms& forms_;
  int32_t first_ = 1, ncomp_ = 1;
  int64_t order_ = 1;
  bool ok_ = false;
  std::vector<double> vals_, cv_;
  std::vector<int32_t> cols_, cc_, cursors_;
  structure_rows::Row out_;
};

// The design rows: a record's row starts at start(r) with its response entry (equation 1).
struct ResidualArgs : lumexa::RecordRows {
  Factor factor;
  int32_t nsect = 0;
  lumexa::View2<const int32_t> sections;  // per section: records, scale parameter, first structure
  int32_t nspat = 1;                      // structures per section
  int32_t patterns = 0;                   // missing-value patterns: units of several traits
  mme::ProductForms forms;
  lumexa::View1<const double> gamma;
  double s = 1.0;                         // the fit's residual scale
  lumexa::View2<double> resid;            // records x 4: column 1 e in, columns 2, 3 out
  // Multi-trait records: the units' patterns and their inverse blocks.
  const trait_patterns::Patterns* units = nullptr;
  // The square roots of the record weights where the rows of R^-1 are read (empty otherwise).
  lumexa::View1<const double> wsqrt;
  int32_t fault = 0;
};

// Columns 2 and 3 of the residual array. 0, or 1 with the fault of a structure row that could not
// be formed (or kPathNotYet for missing-value patterns).
int32_t w6vrie(ResidualArgs& a);
// The path of w6vrie for units of several traits.
int32_t residual_patterns(ResidualArgs& a);

struct RandomArgs {
  Factor factor;  // w6vgiua only
  mme::ModelTerms terms;
  int32_t current_group = 0;
  lumexa::View1<const double> gamma;
  mme::ProductForms forms;
  lumexa::View1<const double> vsoln;  // w6vgiud only: diagonal of C^-1 by equation
  lumexa::View2<double> soln;         // neq x 3: column 1 u in, columns 2, 3 out
  double s = 1.0;
  int32_t* aom = nullptr;             // control entry 51: below 3 nothing is done; 1 after a shortage
  error_handler_type::error_handler* err = nullptr;  // the fit's message record
  int32_t fault = 0;
};

int32_t w6vgiua(RandomArgs& a);
int32_t w6vgiud(RandomArgs& a);

}  // namespace outliers

#endif
