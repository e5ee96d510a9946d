// Trace parts of the scores of the G parameters (`w6vscg`) and the structure kernels it shares
// with the residual scores (`w6vsce`, `w6vscm`, `w6vsci`).
//
// What is added. The equations were assembled with R and G as the structures give them, the
// profiled scale sigma2 left out (the data's variance is sigma2 V1, V1 = R + Z G Z'). For every
// parameter theta of a random term, score(position of theta) gains the trace part
//     1/2 tr(C^uu G^-1 (dG/dtheta) G^-1) - 1/2 tr(G^-1 dG/dtheta)  =  -1/2 tr(P1 dV1/dtheta),
// P1 the REML projection of V1 (sigma2 not in it); for a simple component gamma I over n
// equations that is -1/2 (n - tr(C^uu) / gamma) / gamma. The iteration completes each score with
// the quadratic part 1/2 y'P1 (dV1/dtheta) P1 y / sigma2 from the reference row of the AI matrix
// scaled by 0.5 / sigma2 (by 0.5 with a fixed scale, whose equations carry the whole variance:
// sigma2 counts as 1); the completed score is the derivative of the REML log-likelihood in theta
// at the current sigma2.
//
// Built: simple components (term code 1..10000), terms of one structure, pairs of a structure
// with a parameterless identity or known matrix, and general direct products of up to five
// structures, for the structures whose rows `w6vvrw` can give (identity or known matrix with its
// scale, diagonal, unstructured, the correlation and time-series forms, factor-analytic
// structures). An extended factor-analytic structure X whose specific variances are 0 for some
// traits is scored through the substitution of those traits (scores_xfa.h): alone, in a pair, or
// first or last in a general product, where every other structure counts the copies of X's kept
// traits and factors only. Not yet built, ending with fault_codes::kScoreNotYet and a level-3 message: doubled
// structures (descriptor entry 15 = 2) in a general product or as a contracted partner.
//
// Known matrices: their stored inverse is read unscaled and their trace term is per level, so
// a known matrix's scale counts every level of the term (also when scored through an identity
// side or inside a product), and a known scored side takes its term's scale from s.
#ifndef LUMEXA_ENGINE_UPDATE_SCORES_G_H
#define LUMEXA_ENGINE_UPDATE_SCORES_G_H

#include <cstdint>

#include "engine/equations/model_terms.h"
#include "engine/equations/xfa_zero.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/update/score_contractions.h"

namespace scores {

// Scratch of the G scores, all 1-based reals unless said. Size them with score_work_sizes.
struct ScoreWork {
  lumexa::View1<double> p;      // one packed per-structure matrix; its size is the capacity
  lumexa::View1<double> wr;     // W = G^-1 P G^-1 of the W mode; its size is the capacity
  lumexa::View1<double> dense;  // d x d rows of a structure, column-major
  lumexa::View1<double> dvec;   // d
  RowWork rows;                 // one structure row (values, cols, cursors: d each)
  ProductWork product;          // rows of a direct product's structures (stride >= d)
};

struct ScoreWorkSizes {
  int64_t p = 1, wr = 1, dense = 1, dvec = 1, row = 1, product = 5;
};
// Sizes for every term the structures of `st` can form: P and WR d(d+1)/2 and the dense rows d^2
// over the structures of non-negative model code, the row buffers over all of them, and each
// product buffer kMaxProduct * row (its stride `row`).
ScoreWorkSizes score_work_sizes(lumexa::View2<const int32_t> struc, int32_t nstruc);

struct ScgArgs {
  lumexa::View1<double> score;          // nwv entries, added to (cleared by the caller)
  lumexa::View1<const int32_t> wvcol;   // score position by parameter (0 or less: none)
  mme::ModelTerms terms;
  int32_t current_group = 0;
  lumexa::View1<const double> gamma;   // parameter values
  lumexa::View1<const double> trace;   // tr(G_s^-1 dG_s/dtheta) by parameter
  lumexa::View1<double> vsoln;         // diag(Ci) by equation (1 = response)
  int32_t neq = 0;
  Structures st;
  InverseStore ci;
  ScoreWork work;
  const mme::XfaZeroColumns* xfa_zero = nullptr;  // trait equations dropped by factor-analytic terms
  bool debug = false;
  int32_t unit = 19;
  int32_t fault = 0;
};

// Adds the trace parts of every G parameter of the terms of the current group. 0, or 1 with
// a.fault set; scores added before a stop stay.
int32_t w6vscg(ScgArgs& a);

// Arguments of the structure-score kernel: the matrix A (P or WR, diagonal halved by the
// caller) scored for structure s.
struct SceArgs {
  int32_t model_code = 0;  // of the side A was formed for
  int64_t n_eff = 0;
  int32_t d = 0;           // dimension of that side
  int32_t s = 0;           // descriptor column of the structure whose parameters are scored
  int32_t b = 0;           // descriptor column of the scored side
  int32_t first = 0;       // descriptor column of the term's first structure
  double v = 1.0;          // scale value
  int32_t mode = 1;        // 1: parameters' matrix triples (dG/dtheta); 4: inverse triples
  int32_t pos = 0;         // in/out: score position of the next parameter
  int32_t param = 0;       // in/out: index of the next parameter
  lumexa::View1<const double> a;  // packed d x d
};

// Adds the scores of the parameters of one structure. 0, or 1 with
// fault set ("Out of kilter in W6VSCE " for an inconsistent known-matrix scoring).
int32_t w6vsce(SceArgs& e, const Structures& st, lumexa::View1<const int32_t> wvcol,
               lumexa::View1<const double> trace, lumexa::View1<double> score, RowWork& rows, bool debug,
               int32_t& fault);

// WR += M P M from the rows M of the matrix that `triple` describes for structure column `col`
// (derivative number 0), P and WR packed e x e; accumulator += trace(P M). Rows whose stored WR
// diagonal is exactly 0 take the raw P elements in the rows below. 0, or 1 with fault set.
int32_t w6vscm(lumexa::View1<const double> p, int32_t e, const Structures& st, int32_t col, const int64_t triple[3],
               lumexa::View1<double> wr, double& accumulator, ScoreWork& work, int32_t& fault);

// Score of an identity structure's single parameter: 0.5 (g^2 sum_i P(i, i) - n_eff t).
void w6vsci(lumexa::View1<const double> p, int64_t n_eff, int32_t d, double g, double t, double& score);

}  // namespace scores

#endif
