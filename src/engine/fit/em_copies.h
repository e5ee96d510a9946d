// The per-copy summaries the iterated EM updates of unstructured matrices read from the last
// solve: for the matrix of a G term whose other structure is an identity, each copy's solutions
// and its block of the inverse coefficient matrix.
#ifndef LUMEXA_ENGINE_FIT_EM_COPIES_H
#define LUMEXA_ENGINE_FIT_EM_COPIES_H

#include <cstdint>

#include "engine/model/arrays/owned_array.h"
#include "engine/update/score_contractions.h"
#include "engine/update/us_em.h"

namespace reml_iteration {

class TermEmCopies final : public update::EmCopies {
 public:
  // Terms in order: sizes, codes (nf * 10000 + f0 for a product, negative for a group's later
  // terms); struc the descriptor columns; soln the solutions by equation (1 the response), in
  // data units, and scale the value whose square root they are divided by.
  TermEmCopies(lumexa::View1<const int32_t> sizes, lumexa::View1<const int32_t> codes,
               lumexa::View2<const int32_t> struc, const scores::InverseStore& ci, lumexa::View1<const double> soln,
               double scale)
      : sizes_(sizes), codes_(codes), struc_(struc), ci_(ci), soln_(soln), scale_(scale) {}

  int32_t copies(int64_t j) const override;
  int32_t partner_order(int64_t j) const override;
  bool gather(int64_t j, int32_t c, double* x, double* pev) const override;
  bool residual(int64_t j) const override;

 private:
  struct Place {
    int64_t first = 0;  // equations first + 2 .. of the term
    int32_t t = 0, q = 0;
    bool outer = false;  // the unstructured matrix varies slowest along the equations
  };
  bool place(int64_t j, Place& p) const;

  lumexa::View1<const int32_t> sizes_, codes_;
  lumexa::View2<const int32_t> struc_;
  scores::InverseStore ci_;
  lumexa::View1<const double> soln_;
  double scale_;
};

}  // namespace reml_iteration

#endif
