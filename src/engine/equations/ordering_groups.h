// Groups and blocks of the equation ordering: nested groups of the factor equations of
// factor-analytic terms, groups of identical rows, the zero-right-hand-side rules, the crossed
// block stage and the chaining of block levels during the sweeps.
//
// A group is a chain in the isz pairs: the leader carries (link, members), each member (link,
// -leader); the links cycle through the leader and its members, negated in a group of
// non-adjacent equations (followed by absolute value).
#ifndef LUMEXA_ENGINE_EQUATIONS_ORDERING_GROUPS_H
#define LUMEXA_ENGINE_EQUATIONS_ORDERING_GROUPS_H

#include <array>
#include <cstdint>

#include "engine/equations/ordering_graph.h"
#include "engine/model/arrays/owned_array.h"

namespace mme {

constexpr int32_t kNestedRowsMax = 40;

// One row per qualifying term: factor-analytic structure first (-offset, d, q, k) or last
// (offset, q, d, k).
struct NestedGroups {
  std::array<std::array<int32_t, 4>, kNestedRowsMax> row{};
  int32_t rows = 0;
};

// Builds the table from the terms' equation counts and structure codes and the structure
// descriptor table (entry 1 dimension, 3 model code, 6 factor equations per level).
void nested_table(NestedGroups& t, lumexa::View1<const int32_t> term_sizes, lumexa::View1<const int32_t> term_codes,
                  lumexa::View2<const int32_t> struc);

// Makes b the leader of the k equations b, b + s, ..., b + (k - 1)s.
void w6veorb_chain(OrderingGraph& g, int32_t b, int32_t k, int32_t s);

// Chains and delays the factor equations of every level of the table's terms.
void delay_nested(OrderingGraph& g, const NestedGroups& t);

// The undelay rules at the start of pass `pass`.
void undelay_nested(OrderingGraph& g, const NestedGroups& t, int32_t pass);

// Forms the groups of identical rows and moves their members into the middle set. Returns the
// number of groups formed.
int32_t identical_row_groups(OrderingGraph& g);

// Right-hand side of equation e in the assembled store (its head cell's value).
double head_rhs(const OrderingGraph& g, lumexa::View1<const double> vals, int32_t e);

// The zero-right-hand-side rule before the passes: eliminates qualifying group leaders without
// merging fill.
void zero_rhs_groups(OrderingGraph& g, lumexa::View1<const double> vals);

// Whether the zero-right-hand-side run of the first sweep chooses e.
bool zero_rhs_candidate(const OrderingGraph& g, lumexa::View1<const double> vals, int32_t e);

// The crossed block of control entries 28 to 30.
struct CrossedBlock {
  bool named = false;
  int32_t lo = 0, hi = 0;
  int32_t e29 = 0, e30 = 0;
  int32_t big = 0, small = 0;  // B and S
  bool runs = false;           // F: e30 < e29, a level group is a run of e30 equations

  bool contains(int32_t e) const { return named && e >= lo && e <= hi; }
  // Level (1..B) of the larger factor.
  int32_t level(int32_t e) const;
  // The j-th equation (1..S) of level l.
  int32_t member(int32_t l, int32_t j) const;
};

CrossedBlock crossed_block(int32_t e28, int32_t e29, int32_t e30, int32_t nd, int32_t n);

// The block stage in the variant of method digit d; `top` is the stage's own top P (in: the last
// orderable position, out: the position below the equations it eliminated). 1 when it ran
// through, 0 when an elimination failed.
int32_t w6veorb_block(OrderingGraph& g, const CrossedBlock& blk, int32_t d, int32_t& top);

}  // namespace mme

#endif
