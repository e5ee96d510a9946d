// Set-up of the equation order: the placement that every ordering starts from (natural order),
// the mapping of a vector from the new order back to the order of assembly, and the external
// ordering method, which this build does not provide.
#ifndef LUMEXA_ENGINE_EQUATIONS_ORDERING_SETUP_H
#define LUMEXA_ENGINE_EQUATIONS_ORDERING_SETUP_H

#include <cstdint>

#include "engine/equations/coef_store.h"
#include "engine/model/owned_array.h"

namespace mme {

// Builds the equation order from the assembled store: positions 1..ndense keep their equations;
// started sparse rows follow in ascending order; rows never started (head next or column below 1)
// take the highest positions. The caller's list of equations to be eliminated last is then swapped
// to the bottom positions ndense + 1, ... in list order. The fill-reducing method of a positive
// method digit builds on this placement; until it is present every method gives this order, with
// the never-started rows in ascending equation order when the digit is positive and descending
// otherwise. `order` needs n pairs. Faults are added to `fault`; none is raised here.
void w6veorb(CellLinks links, int32_t ndense, int32_t n, lumexa::View1<const int32_t> last_list, int32_t method,
             OrderPairs order, int32_t& fault);

// Identity order by groups: pair 1 is (0, 1); then per group g, count(g) pairs (g, own pair
// number), -g when the group's code is -999. `order` needs 1 + sum(count) pairs.
void w6vmor(int32_t ngroups, lumexa::View1<const int32_t> count, OrderPairs order, lumexa::View1<const int32_t> code);

// Puts a vector held in the new order back into the order of assembly: element orig(p) receives
// element p for p = 2..n (orig(p) the second part of pair p); element 1 stays. `scratch` needs n
// entries. Positions naming no equation in 2..n are left alone.
void w6vxxi(lumexa::View1<double> vec, lumexa::View1<double> scratch, OrderPairs order, int32_t n);

// Reports that the external ordering routines are not available: a fatal message on einfo.
void w6vmetis();

}  // namespace mme

#endif
