// The supernodal absorber `w6vxxail`: after assembly and ordering it brings the sparse rows into
// the new order with their fill (absorber_reorder.h), eliminates the equations from the last
// position to the second (sparse rows, then the dense block) with pivot tests, dense pivot
// exchanges, singularity counts, per-term bookkeeping and the log-determinant, and forms the
// solutions, returned in the order of assembly.
//
// With control entry 61 other than 1, consecutive sparse equations whose rows chain (the upper
// holds the lower as its largest column) are eliminated together: pairs by `w6vxilall`, longer
// chains above nd + 100 as supernodes of up to 96 by `w6vxilaaall`; the term sums of squares
// receive every equation's drop on all paths. Dense positions from 500 on go in dense nodes of up
// to 80 (`dsminodeabs`). A sparse pivot below t that is strongly coupled to an equation with a
// sound diagonal (a constraint equation placed too early) is replaced so the elimination can go
// on (when the caller asks for the test); such a call ends with a positive Lagrangian swap count,
// the order changed, key 0 = 0 and no solutions, and the caller assembles and absorbs again.
//
// On request the forward solution also draws a vector u ~ N(0, v C^-1) over a range of equations,
// and on the first iteration the matrices are written to the coefficient-matrix files
// (cmat_files.h): C as assembled, Cp reordered with the new order, Ca absorbed.
#ifndef LUMEXA_ENGINE_EQUATIONS_ABSORBER_H
#define LUMEXA_ENGINE_EQUATIONS_ABSORBER_H

#include <cstdint>

#include "engine/equations/absorbed_factor.h"
#include "engine/equations/coef_store.h"
#include "engine/equations/symbolic_factor.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/model/numerics/thread_team.h"
#include "engine/model/state/fit_context.h"

namespace mme {

// Everything one call of w6vxxail works on; all arrays are the caller's (the fit's workspace).
struct Absorption {
  // The fit's context: its message record, the dump settings and the draw's random stream.
  lumexa::FitContext* ctx = nullptr;
  Store* store = nullptr;  // dense block, cell values and pairs, capacity, count, ndense, n
  // Equations per model term, in model order (the response precedes the first term).
  lumexa::View1<const int32_t> term_sizes;
  // The fit's order array: second part of pair p the equation at position p; first part of pair
  // e the model term of equation e (negated once found singular, 0 when dropped).
  OrderPairs order;
  // Work: n pairs each. invmap first parts: new position of each equation; second parts of the
  // dense positions: the exchange partner applied at that position (0 none). posmap: (zero-diagonal
  // flag, new position) per equation.
  OrderPairs invmap;
  OrderPairs posmap;
  OrderPairs iwork;  // the integer work list of the in-place reordering
  RowKeys key;       // 0..n; key(0) carries the cell count of the saved pattern between calls
  lumexa::View1<int64_t> ends;     // 1..n factor row ends
  lumexa::View1<double> pivots;    // 1..n: tolerances before elimination, inverse pivots after
  lumexa::View1<double> soln;      // 1..n (2n with the random draw)
  lumexa::View1<double> scratch;   // 1..n
  lumexa::View1<double> term_ss;   // 1..terms: drop of the residual sum of squares per term
  lumexa::View1<int32_t> term_count;  // 1..terms: non-singular equations per term
  // By equation: 1 for a fixed column of full rank in X itself (fit/fixed_rank.h), whose dense
  // pivot only rounding may fail (empty: every dense pivot by the base tolerance).
  lumexa::View1<const int32_t> sound;
  // Wald work area: -113 in its first integer asks for the term-boundary calls of w6vkam2.
  lumexa::View1<int32_t> wald;

  int32_t tol_exp1 = 0;  // control entries 40 and 41
  int32_t tol_exp2 = 0;
  int32_t supernode_switch = 1;  // entry 61 (1: single pivots only)
  // The Lagrangian test of sparse pivots below t. A call that finds swaps forms no solutions, so
  // only a caller that assembles and absorbs again on a positive swap count (and stops with fault
  // 2990 when the count does not fall) turns it on; otherwise such pivots are singular.
  bool lagrangian_test = false;
  // Random draw over the equations e (numbered before reordering) with draw_low < e <= draw_high,
  // on when draw_low >= 1 and `draw` holds n values; the deviates have variance draw_variance.
  int32_t draw_low = 0;
  int32_t draw_high = 0;
  double draw_variance = 1.0;
  lumexa::View1<double> draw;  // 1..n, in the order of assembly on exit
  // Dump requests of C, Cp and Ca (control entries 65 to 67): positive binary, negative text. The
  // C request becomes -1 when the trigger file is present on the first iteration.
  int32_t dump_c = 0;
  int32_t dump_cp = 0;
  int32_t dump_ca = 0;
  int32_t iteration = 1;
  int32_t threads = 1;
  int64_t grain = thread_team::kGrain;  // least work worth a thread (thread_team::for_work)
  bool timing = false;
  int32_t unit = 19;

  // Outputs.
  double logdet = 0.0;
  int32_t nsing = 0;
  int32_t exchanges = 0;
  int32_t lagrangian_swaps = 0;  // in: the count of the previous call of this iteration
  int32_t bottom_cut = 0;        // positions above it went by subtrees on threads (0: none did)
  int32_t fault = 0;             // only set, never cleared

  // Working values of the call.
  double t = 0.0;         // base tolerance
  int64_t base = 0;       // base of the reordered region
  int64_t free_pos = 0;   // highest unused cell of the factor area

  // The factor the call leaves, for the passes after it.
  AbsorbedFactor factor() const { return AbsorbedFactor{store, ends, pivots, order, invmap, exchanges}; }
};

// Base pivot tolerance: 10^k1 x 1e-9 (the power formed in single precision), x 5 above a million
// equations, x 10^(k2-1) from the second iteration.
double base_tolerance(int32_t k1, int32_t k2, int32_t n, int32_t iteration);

// Absorbs the equations; returns the fault code (also left in a.fault). The context's message
// record may carry a fatal error; so it does when the context's interrupt watch stopped the call
// part-way, with the factor unfinished.
int32_t w6vxxail(Absorption& a);

// Term capture at a term boundary of the dense block (inference::w6vkam2): the term-pair table
// in `wald`, the boundary moved to the next term down. `scratch`: the free cells between the
// working cells and the factor, room for the largest dense term block.
void w6vkam2(Store& st, lumexa::View1<int32_t> wald, lumexa::View1<double> scratch, int32_t& boundary,
             int32_t& current_term, lumexa::View1<const int32_t> term_sizes, lumexa::View1<double> inverse_pivots);

}  // namespace mme

#endif
