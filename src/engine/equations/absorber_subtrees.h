// The bottom of the elimination tree on threads. Elimination runs from position n down and the
// factor row of i holds only ancestors of i, so the positions above a cut K split into subtrees
// that never touch each other's rows: each subtree's pivots run on one thread in descending order,
// updating only rows of their own subtree, and the updates they owe the rows up to K (region rows
// of the top, the dense block, element (1, 1)) follow per target row in descending pivot order.
// Every cell thus takes the same terms in the same order as on one thread: the same bits.
//
// The factor rows are laid where the serial loop lays them (their lengths are known from the
// reordered region before any value). Below the cut go only single pivots and pairs whose shape
// the plan can foresee; a pivot that would change the layout or read the top (a rejected pair,
// the constraint test of a small pivot) puts the bottom's region values back as they were and
// leaves every position to the serial loop.
#ifndef LUMEXA_ENGINE_EQUATIONS_ABSORBER_SUBTREES_H
#define LUMEXA_ENGINE_EQUATIONS_ABSORBER_SUBTREES_H

#include <cstdint>
#include <vector>

#include "engine/equations/absorber.h"

namespace mme {

// What a position above the cut came to; the driver books them in position order.
enum class BottomKind : uint8_t {
  absent,       // no equation at the position
  empty_row,    // its factor row ends in column 0
  unusable,     // one cell, or its term marked singular
  no_response,  // no column 1: left out
  singular,     // pivot rejected
  single,       // eliminated alone
  pair_upper,   // eliminated with the position below it
  pair_lower,
};

struct BottomStep {
  BottomKind kind = BottomKind::absent;
  bool missed = false;   // a target lacked a column (upper position of a pair for the pair)
  double d = 0.0;        // the pivot (singular: the value rejected)
  double drop = 0.0;     // drop of element (1, 1): single, or the pair's share of the position
  double pivot_k = 0.0;  // pair upper: the pivot of the position below
};

struct BottomRun {
  int32_t cut = 0;                // positions cut + 1 .. n were eliminated
  std::vector<BottomStep> steps;  // position i at steps[i - cut - 1]
  const BottomStep& at(int32_t i) const { return steps[static_cast<std::size_t>(i - cut - 1)]; }
};

// The pair test of position i whose factor row lies at f + 1 (pivot d) .. end_i: its largest
// column below i is i - 1, which is not marked singular, whose region row ends with its diagonal,
// and whose pivot after the update by i passes its tolerance.
bool pair_follows(const Absorption& a, int32_t i, int64_t f, int64_t end_i, double d);

// Eliminates the positions above a cut of the elimination tree on a.threads threads when the
// tree has such a bottom worth sharing; sets a.ends and a.free_pos as the serial loop would and
// leaves the rest of the bookkeeping (pivots, log-determinant, term sums, singular counts) to the
// driver in `run`. False when nothing was done (every value as it was), or when the context's
// interrupt watch stopped it part-way (the fit then ends).
bool absorb_bottom(Absorption& a, int64_t cap, BottomRun& run);

}  // namespace mme

#endif
