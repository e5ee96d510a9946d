// Trace parts of the scores of the residual parameters (`w6vscr`), after those of the G
// parameters (scores_g.h, same conventions: sigma2 left out, the iteration adds the quadratic
// parts). For a parameter theta of residual section s the score gains
//     1/2 tr(C^-1 W' A_theta W) - 1/2 tr(R^-1 dR/dtheta)  =  -1/2 tr(P1 dR/dtheta),
// formed record by record on the pattern of Ci; for the section's scale parameter gamma with
// R = gamma I over n records: (1/2 sum_r x_r' C^-1 x_r / gamma - n / 2) / gamma.
//
// Correlated records (a structure of positive model code, or a direct product of the residual
// model's dimensions, R = gamma_ps (S_1 x ... x S_k) over the section) take rows of R^-1 and of
// R^-1 (dR/dtheta) R^-1 through mme::w6vxxr; every parameter of every structure of the product is
// scored, its block trace counted nrec / d times (d the order of its own structure).
//
// A known matrix not held as a diagonal correlates the records and is read as such a product of
// one structure; a known matrix with a scale of its own is scored like a scaled identity.
//
// Built: the sections branch for sections of one identity structure (with or without its own
// scale), of one known matrix, and of correlated records. Not yet built, ending with fault_codes::kScoreNotYet
// and a level-3 message: the trait-block path. Multivariate sections (a positive pattern count)
// are scored by scores_multivariate.h.
#ifndef LUMEXA_ENGINE_UPDATE_SCORES_RESIDUAL_H
#define LUMEXA_ENGINE_UPDATE_SCORES_RESIDUAL_H

#include <cstdint>

#include "engine/equations/coef_store.h"
#include "engine/equations/xfa_zero.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/model/iteration/trait_patterns.h"
#include "engine/model/numerics/thread_team.h"
#include "engine/update/score_contractions.h"

namespace scores {

struct ScrArgs {
  lumexa::View1<double> score;         // nwv entries, added to
  lumexa::View1<const int32_t> wvcol;  // score position by parameter (0 or less: none)
  lumexa::View1<const double> gamma;   // parameter values
  lumexa::View1<const int32_t> gtype;  // type codes by parameter (4 and 6 up: no trace term)
  lumexa::View1<const double> trace;   // tr(R_b^-1 dR_b/dtheta) of one block, by parameter

  // Design rows of all records: record r's response at start(r) (ix = 1), its design entries
  // after it with strictly ascending equations above 1 until the next is not larger.
  lumexa::View1<const double> x;
  lumexa::View1<const int32_t> ix;
  lumexa::View1<const int64_t> start;  // by record; the sections' records follow in order
  lumexa::View1<const double> weights; // the iteration's record weights, or empty (trait blocks)
  // Square roots of the record weights in the structure work vector (record r at
  // st.work(weight_base + r)); 0: none. Correlated sections weight the rows of R^-1 with them.
  int64_t weight_base = 0;

  int32_t nsect = 0;
  lumexa::View2<const int32_t> sections;  // 3 x nsect: records, scale parameter, structure column
  Structures st;
  int32_t ndims = 1;      // direct-product dimensions of the residual model
  int32_t npattern = 0;   // multivariate pattern blocks (0: sections branch)
  int32_t ntraits = 1;
  double missing = 0.0;   // missing-value code
  int32_t q = 0;          // additional residual count (control entry 9)
  double h1 = 0.0;        // its real companion
  double h2 = 0.0;
  lumexa::View1<const int64_t> lecode;  // residual pattern table (multivariate branch)
  const trait_patterns::Patterns* patterns = nullptr;  // multivariate branch: units and their blocks

  InverseStore ci;
  int32_t neq = 0;
  const mme::XfaZeroColumns* xfa_zero = nullptr;  // trait equations dropped by factor-analytic terms
  // Work: md the dense block's D reals; ms at least ends(n) - ends(nd) reals, one per sparse
  // cell of Ci (may overlay the free cells below ends(nd)); avec neq reals; elist neq integers;
  // flags neq integers.
  lumexa::View1<double> md;
  lumexa::View1<double> ms;
  lumexa::View1<double> avec;
  lumexa::View1<int32_t> elist;
  lumexa::View1<int32_t> flags;

  bool debug = false;
  int32_t unit = 19;
  // The fit's thread count: the clear of ms (one real per cell of Ci) is shared among them.
  int32_t threads = 1;
  int64_t grain = thread_team::kGrain;
  int32_t fault = 0;
};

// Adds the residual trace parts to the score vector. 0, or 1 with a.fault set (9 with the
// warning "Rscore: Varoka prefers  I x US R structures for MultiVariate data" when a section
// does not fit the work area).
int32_t w6vscr(ScrArgs& a);

// In a sparse row (columns falling as the cell index rises, its lowest cell `low`) searches down
// from `pos` while the cell's column is below `column` and pos stays above `base` and at or above
// `low`; on the column adds `addend` to values(pos - base). pos stays where the search stopped:
// on the first cell whose column is at least `column`, or on the lowest cell it may reach.
void w6vscc(lumexa::View1<double> values, mme::CellLinks links, int64_t base, int64_t low, int64_t& pos,
            int32_t column, double addend);

}  // namespace scores

#endif
