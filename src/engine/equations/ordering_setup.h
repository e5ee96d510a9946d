// The equation ordering `w6veorb` (initial placement, passes of counting-sorted candidates,
// sweeps under a moving acceptance bound with a fill look-ahead, tail), the mapping of a vector
// from the new order back to the order of assembly, and the external ordering method, which this
// build does not provide. The graph steps are in ordering_graph.h, groups and blocks in
// ordering_groups.h.
#ifndef LUMEXA_ENGINE_EQUATIONS_ORDERING_SETUP_H
#define LUMEXA_ENGINE_EQUATIONS_ORDERING_SETUP_H

#include <cstdint>

#include "engine/equations/coef_store.h"
#include "engine/equations/model_terms.h"
#include "engine/equations/ordering_graph.h"
#include "engine/model/arrays/owned_array.h"

namespace mme {

// What the ordering reads besides its working storage.
struct OrderingInput {
  lumexa::View1<const double> vals;  // vals(c): value of store cell c (right-hand sides, diagonals)
  CellLinks links;                   // the store's link array
  int64_t cells = 0;                 // the store's cells in use
  int32_t ndense = 0;
  int32_t n = 0;
  ModelTerms terms;  // equations (from equation 2) and structure code of each model term
  lumexa::View2<const int32_t> struc;       // structure descriptors, one column per structure
  lumexa::View1<const int32_t> last_list;   // equations to be eliminated last, in this order
  int32_t method = 0;                       // control entry 2
  int32_t block_offset = 0;                 // control entries 28, 29, 30
  int32_t block_levels1 = 0;
  int32_t block_levels2 = 0;
  bool diagnostic = false;
};

// Builds the fill-reducing equation order. Positions 1..ndense keep their equations; rows never
// started (head next or column below 1) take the highest positions; the caller's list goes to
// the bottom positions ndense + 1, ... in list order. Method digit d = method mod 10: d <= 0
// stops there (never-started rows in descending equation order); otherwise the never-started
// rows are put in ascending order and the sparse equations are ordered by the minimum-count
// elimination with groups and the crossed block. `work` is used only when d > 0. `order` needs
// n pairs and always ends as a permutation with its inverse. Faults are added to `fault`
// (fault_codes::kOrdering*). Returns the highest pool cell used (0 when no graph was built).
// When the work's interrupt watch says stop, the ordering ends early with no fault and `order`
// need not be a permutation: the caller tests the watch first.
int64_t w6veorb(const OrderingInput& in, OrderingWork& work, OrderPairs order, int32_t& fault);

// Identity order by groups: pair 1 is (0, 1); then per group g, count(g) pairs (g, own pair
// number), -g when the group's code is -999. `order` needs 1 + sum(count) pairs.
void w6vmor(int32_t ngroups, lumexa::View1<const int32_t> count, OrderPairs order, lumexa::View1<const int32_t> code);

// Puts a vector held in the new order back into the order of assembly: element orig(p) receives
// element p for p = 2..n (orig(p) the second part of pair p); element 1 stays. `scratch` needs n
// entries. Positions naming no equation in 2..n are left alone.
void w6vxxi(lumexa::View1<double> vec, lumexa::View1<double> scratch, OrderPairs order, int32_t n);

// Reports that the external ordering routines are not available: a fatal message on `err`.
void w6vmetis(error_handler_type::error_handler& err);

}  // namespace mme

#endif
