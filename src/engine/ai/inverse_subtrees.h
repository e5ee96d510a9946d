// The cut of the elimination tree under which the inverse pass's rows run as independent
// subtrees, one subtree to a thread at a time.
//
// Row i's elements are formed from the rows of its factor columns, all of them ancestors of i in
// the elimination tree (parent: the largest sparse column below i in the row). A subtree hanging
// from the cut thus needs only its own rows and the rows above the cut: once those are formed,
// the subtrees can be formed side by side, each in rising position order, every element the same
// sum as on one thread.
#ifndef LUMEXA_ENGINE_AI_INVERSE_SUBTREES_H
#define LUMEXA_ENGINE_AI_INVERSE_SUBTREES_H

#include <cstdint>
#include <vector>

#include "engine/ai/inverse_elements.h"

namespace ai {

struct SubtreePlan {
  std::vector<uint8_t> below;   // by position: 1 for a row below the cut
  std::vector<int32_t> rows;    // the rows below the cut, subtree by subtree, rising in each
  std::vector<int64_t> starts;  // subtree t holds rows[starts[t] .. starts[t + 1])
  std::vector<int32_t> order;   // the subtrees, the most work first
  std::vector<int64_t> resume;  // by subtree: its first row left for the calling thread, -1 for none
};

// The cut for x's factor: subtrees each a small share of the whole. false (plan left empty) on
// one thread, when the work below the cut does not pay for the threads, when a row names a column
// outside its own subtree and the cut (a pattern the absorber left inconsistent), or when the
// memory for the plan is not there: the rows are then formed in position order as on one thread.
bool plan_subtrees(const InverseElements& x, SubtreePlan& plan);

}  // namespace ai

#endif
