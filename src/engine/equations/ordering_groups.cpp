/*
 * Applies the group and block rules of the equation ordering to an OrderingGraph. nested_table
 * turns factor-analytic model terms into a table of level groups; delay_nested chains each group
 * in the isz pairs and delays its leader with second flag 1, and undelay_nested releases leaders
 * in later passes. identical_row_groups chains equations whose rows match and packs every member
 * into the middle set, setting nemid and pending. The zero-right-hand-side rules send qualifying
 * leaders to the top without merging fill. w6veorb_block eliminates a crossed block level by level
 * below its own top, in the variant named by a method digit.
 */
#include "engine/equations/ordering_groups.h"

#include <algorithm>
#include <cstdlib>
#include <ostream>

#include "engine/model/messages/core_messages.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/setup/codes.h"

namespace mme {

namespace {

// Entry `entry` (struc_entry::) of structure column s; -1 outside the table.
int32_t desc(lumexa::View2<const int32_t> struc, int32_t entry, int32_t s) {
  // Entries past the table's rows, and structure columns outside 1..cols, yield -1, which
  // nested_table treats as a dimension below 1.
  if (s < 1 || s > struc.cols() || entry > struc.rows()) return -1;
  return structure(struc, s).entry(entry);
}

// Equations of one level's factor group: b + (i - 1) * stride, i = 1..k.
struct LevelGroup {
  int32_t b = 0, k = 0, stride = 1;
};

// The factor equations of level `l` of table row `r` (levels 1..q).
LevelGroup level_group(const std::array<int32_t, 4>& r, int32_t l) {
  LevelGroup lg;
  lg.k = r[3];
  // Factor-analytic first: factor j of level l is off + l + (j - 1) * q, and the group is the last
  // k factors; e.g. off 10, d 3, q 4, k 2, l 1 gives 15 and 19.
  if (r[0] < 0) {
    const int32_t off = -r[0], d = r[1], q = r[2];
    lg.b = off + q * (d - lg.k) + l;
    lg.stride = q;
  } else {
    // Factor-analytic last: level l holds d consecutive equations from off + (l - 1) * d + 1, and
    // the group is their last k; off 10, d 3, k 2, l 2 gives 15 and 16.
    const int32_t off = r[0], d = r[2];
    lg.b = off + (l - 1) * d + d - lg.k + 1;
    lg.stride = 1;
  }
  return lg;
}

int32_t levels_of(const std::array<int32_t, 4>& r) { return r[0] < 0 ? r[2] : r[1]; }

bool group_in_range(const OrderingGraph& g, const LevelGroup& lg) {
  if (lg.k < 1) return false;
  // The last equation is computed in 64 bits, so a large stride cannot overflow before it is
  // compared with n.
  const int64_t last = static_cast<int64_t>(lg.b) + static_cast<int64_t>(lg.k - 1) * lg.stride;
  return lg.b > g.nd() && last <= g.n();
}

// Rows of two equations compared cell by cell from their heads until one ends; with `skip_own`
// each row's own diagonal is passed over.
bool rows_agree(const OrderingGraph& g, int32_t e, int32_t x, bool skip_own) {
  const std::vector<int32_t>& ra = g.row(e);
  const std::vector<int32_t>& rb = g.row(x);
  std::size_t a = 0, b = 0;
  // The loop returns true as soon as either row runs out, so a row that is a prefix of the other
  // agrees. The first differing column returns false.
  for (;;) {
    if (skip_own) {
      if (a < ra.size() && ra[a] == e) ++a;
      if (b < rb.size() && rb[b] == x) ++b;
    }
    if (a >= ra.size() || b >= rb.size()) return true;
    if (ra[a] != rb[b]) return false;
    ++a;
    ++b;
  }
}

// Lowers the counts of e's active neighbours after e leaves without merging its fill.
void lower_neighbours(OrderingGraph& g, int32_t e, int32_t c, int32_t weight) {
  for (const int32_t x : g.row(e)) {
    if (x <= g.nd() || x > g.n() || x == e) continue;
    const int32_t p = g.pos(x);
    if (p < g.nebot || p > g.nemid) continue;
    // Counts below c are left unchanged rather than lowered; e.g. c 5, weight 4: a count of 7
    // becomes 3, and a count of 4 stays 4.
    if (g.count(x) >= c) {
      g.set_count(x, g.count(x) - weight);
    } else if (g.diagnostic) {
      lumexa::diagnostic_output() << "GRPSZEb " << e << ' ' << x << ' ' << g.count(x) << ' ' << c << '\n';
    }
  }
}

}  // namespace

void nested_table(NestedGroups& t, lumexa::View1<const int32_t> term_sizes, lumexa::View1<const int32_t> term_codes,
                  lumexa::View2<const int32_t> struc) {
  t.rows = 0;
  int64_t offset = 1;
  // offset is one below the current term's first equation: term 1 starts at 2, so with sizes 3 and
  // 4, term 2 has offset 4 and equations 5..8.
  for (int64_t term = 1; term <= term_sizes.size(); ++term) {
    const int32_t code = term <= term_codes.size() ? term_codes(term) : 0;
    // A code packs k = code / 10000 structures from structure column s = code % 10000; e.g. 20005
    // gives columns 5 and 6. Terms are not recorded once the table holds kNestedRowsMax rows.
    if (code >= 20001 && t.rows < kNestedRowsMax) {
      const int32_t k = code / 10000, s = code % 10000;
      int64_t neq = 1;
      bool ok = true;
      for (int32_t i = 0; i < k; ++i) {
        const int32_t dim = desc(struc, struc_entry::kOrder, s + i);
        // A dimension below 1 rejects the term, while the product uses 1 for it and so stays
        // positive.
        if (dim < 1) ok = false;
        neq *= std::max(dim, 1);
      }
      const int32_t last = s + k - 1;
      if (ok && neq <= 0x7fffffff && offset <= 0x7fffffff) {
        const int32_t first_model = desc(struc, struc_entry::kModel, s);
        const int32_t last_model = desc(struc, struc_entry::kModel, last);
        // A term qualifies only with a factor-analytic structure at one end and identity at the
        // other. d is the factor-analytic dimension, and neq / d is the number of levels.
        if (first_model == model_code::kFa) {
          if (last_model == model_code::kIdentity) {
            const int32_t d = desc(struc, struc_entry::kOrder, s);
            t.row[static_cast<std::size_t>(t.rows++)] = {-static_cast<int32_t>(offset), d,
                                                         static_cast<int32_t>(neq / d), desc(struc, struc_entry::kSubCode, s)};
          }
        } else if (last_model == model_code::kFa && first_model == model_code::kIdentity) {
          const int32_t d = desc(struc, struc_entry::kOrder, last);
          t.row[static_cast<std::size_t>(t.rows++)] = {static_cast<int32_t>(offset), static_cast<int32_t>(neq / d),
                                                       d, desc(struc, struc_entry::kSubCode, last)};
        }
      }
    }
    offset += std::max(term_sizes(term), 0);
  }
}

void w6veorb_chain(OrderingGraph& g, int32_t b, int32_t k, int32_t s) {
  if (k < 1) return;
  // For b 15, k 3, s 4: 15 links 23 with size 2, 23 links 19, and 19 links 15, both members sized
  // -15.
  g.set_group(b, b + (k - 1) * s, k - 1);
  for (int32_t i = 1; i <= k - 1; ++i) g.set_group(b + i * s, b + (i - 1) * s, -b);
}

void delay_nested(OrderingGraph& g, const NestedGroups& t) {
  for (int32_t r = 0; r < t.rows; ++r) {
    const auto& row = t.row[static_cast<std::size_t>(r)];
    const int32_t q = levels_of(row);
    for (int32_t i = 1; i <= q; ++i) {
      // Factor-analytic last: levels from the last down.
      const int32_t l = row[0] < 0 ? i : q - i + 1;
      const LevelGroup lg = level_group(row, l);
      if (!group_in_range(g, lg)) continue;
      const int32_t b = lg.b;
      // Leaders with a count below 4 are not delayed. Only the leader takes second flag 1; pending
      // counts the k - 1 members.
      if (g.count(b) < 4) continue;
      g.set_flag2(b, 1);
      if (lg.k >= 2) w6veorb_chain(g, b, lg.k, lg.stride);
      g.pending += lg.k - 1;
    }
  }
}

void undelay_nested(OrderingGraph& g, const NestedGroups& t, int32_t pass) {
  // Before pass 100, with five or more rows, any sparse equation of the fifth or later row that is
  // neither delayed nor above netop ends the call with nothing released.
  if (pass < 100 && t.rows >= 5) {
    for (int32_t r = 4; r < t.rows; ++r) {
      const auto& row = t.row[static_cast<std::size_t>(r)];
      const int64_t off = std::abs(row[0]);
      const int64_t neq = static_cast<int64_t>(row[1]) * row[2];
      for (int64_t e = off + 1; e <= std::min<int64_t>(off + neq, g.n()); ++e) {
        const int32_t eq = static_cast<int32_t>(e);
        if (eq > g.nd() && g.flag2(eq) != 1 && g.pos(eq) <= g.netop) return;
      }
    }
  }
  for (int32_t r = 0; r < t.rows; ++r) {
    const auto& row = t.row[static_cast<std::size_t>(r)];
    const int32_t q = levels_of(row);
    const bool fa_first = row[0] < 0;
    const int32_t off = std::abs(row[0]), d = fa_first ? row[1] : row[2], k = row[3];
    for (int32_t l = 1; l <= q; ++l) {
      const LevelGroup lg = level_group(row, l);
      if (!group_in_range(g, lg) || g.flag2(lg.b) != 1) continue;
      // On pass 1 a level stays delayed while two or more of its d - k other factors stand in
      // nebot + 1..netop.
      if (pass == 1) {
        int32_t counted = 0;
        for (int32_t j = 1; j <= d - k; ++j) {
          const int64_t e = fa_first ? static_cast<int64_t>(off) + l + static_cast<int64_t>(j - 1) * q
                                     : static_cast<int64_t>(off) + static_cast<int64_t>(l - 1) * d + j;
          if (e <= g.nd() || e > g.n()) continue;
          const int32_t p = g.pos(static_cast<int32_t>(e));
          if (p > g.nebot && p <= g.netop) ++counted;
        }
        if (counted >= 2) continue;
      }
      g.set_flag2(lg.b, 0);
      // Factor-analytic last groups are contiguous, so flags b..b + k - 1 are cleared. For
      // factor-analytic first, only the leader's flag is cleared.
      if (!fa_first)
        for (int32_t i = 0; i < k; ++i) g.set_flag2(lg.b + i, 0);
    }
  }
}

int32_t identical_row_groups(OrderingGraph& g) {
  const int32_t nd = g.nd(), n = g.n();
  for (int32_t e = 1; e <= n; ++e) g.set_scratch(e, 0);
  // members starts from those already chained by delay_nested, so the room check and the packing
  // below cover both kinds.
  int32_t members = g.pending, formed = 0;
  for (int32_t p = g.netop; p >= g.nebot; --p) {
    const int32_t e = g.at(p);
    g.set_scratch(e, e);
    // Equations already grouped, or with a positive second flag, keep their state. Every other
    // visited equation becomes a leader of its own, even without members.
    if (g.gsize(e) != 0 || g.flag2(e) >= 1) continue;
    g.set_group(e, e, 0);
    if (g.count(e) <= 2) continue;
    int32_t list = 1, best = 0, best_count = n;
    bool identical = false;
    for (const int32_t x : g.row(e)) {
      if (x <= nd || x > n || x == e || g.gsize(x) != 0 || g.pos(x) < g.nebot) continue;
      if (g.count(x) < best_count) {
        best = x;
        best_count = g.count(x);
      }
      // x joins on an equal count and a prefix-matching row. It is spliced into the cycle right
      // after e, and its row keeps only its first element.
      if (g.count(x) == g.count(e) && rows_agree(g, e, x, false)) {
        identical = true;
        if (++list == 2) ++formed;
        ++members;
        g.set_group(x, g.link(e), -e);
        g.set_group(e, x, g.gsize(e) + 1);
        g.release_tail(x);
      }
    }
    // Without an identical neighbour, a second search scans the row of e's least-count neighbour.
    // It runs only when e is not below that neighbour in number and the neighbour's count is at
    // most netop / 2.
    if (identical || best == 0 || e < best || g.netop / 2 < g.count(best)) continue;
    for (const int32_t y : g.row(best)) {
      // A leader of its own group stays one: joining it here would cut its members off.
      if (y <= nd || y > n || y == e || g.gsize(y) != 0 || g.count(y) != g.count(e) || g.pos(y) < g.nebot) continue;
      // Rows are compared with each one's own diagonal skipped. A member found here joins with a
      // negated link and keeps its row.
      if (!rows_agree(g, e, y, true)) continue;
      if (++list == 2) ++formed;
      ++members;
      g.set_group(y, g.link(e), -e);
      g.set_group(e, -y, g.gsize(e) + 1);
    }
  }
  if (members > 0) {
    if (g.netop - g.nebot < members) w6verror(g.messages(), "Internal EQN sorting error 81377: Please report", 2);
    int32_t q = g.netop;
    // Members (negative size) are partitioned to the top of the range, so nemid + 1..netop holds
    // exactly them and pending becomes their number.
    for (int32_t p = g.netop; p >= g.nebot; --p)
      if (g.gsize(g.at(p)) < 0) g.swap_positions(p, q--);
    g.nemid = q;
    g.pending = g.netop - q;
    for (int32_t p = g.nebot; p <= g.nemid; ++p) {
      const int32_t e = g.at(p);
      g.drop_members(e);
      // Scratch takes the group size: members for a leader, 0 for an equation left alone.
      g.set_scratch(e, g.gsize(e));
    }
    if (g.diagnostic)
      lumexa::diagnostic_output() << ' ' << members << " groups " << g.top() << ' ' << n << ' '
                                  << static_cast<double>(g.top()) / n << '\n';
  } else {
    g.nemid = g.netop;
  }
  return formed;
}

double head_rhs(const OrderingGraph& g, lumexa::View1<const double> vals, int32_t e) {
  const int64_t h = g.head(e);
  // A head outside the value array reads as a nonzero right-hand side, so neither zero rule picks
  // the equation.
  return h >= 1 && h <= vals.size() ? vals(h) : 1.0;
}

void zero_rhs_groups(OrderingGraph& g, lumexa::View1<const double> vals) {
  // density is whole pool cells per equation; e.g. top 5000 and n 400 give 12.
  const int64_t density = g.top() / std::max(g.n(), 1);
  if (g.diagnostic)
    lumexa::diagnostic_output() << " >>Bot/mid/top  L<2N+4 " << g.nebot << ' ' << g.nemid << ' ' << g.netop << '\n';
  int32_t p = g.nebot;
  while (p <= g.nemid) {
    const int32_t e = g.at(p);
    const int32_t gs = g.gsize(e), c = g.count(e), l = g.link(e);
    // e.g. size 3, count 5, positive link: 5 <= 10, and size equals count - 2, so the leader is
    // picked. A negative link needs a count below 5.
    const bool pick = gs >= 1 && head_rhs(g, vals, e) == 0.0 && c <= 2 * gs + 4 && c < 101 &&
                      ((l < 0 && c < 5) || (l > 0 && (gs == c - 2 || (gs > 9 && c > 99 && c / 10 <= density))));
    if (!pick) {
      ++p;
      continue;
    }
    if (g.diagnostic) lumexa::diagnostic_output() << "GRPSZEa " << e << ' ' << gs << ' ' << c << '\n';
    g.members_to_top(e);
    g.to_top(e);
    // The neighbours lose the whole group's weight gs + 1, because the members left with the
    // leader.
    lower_neighbours(g, e, c, gs + 1);
    // The placement brought another equation to p; it is examined next.
  }
  if (g.diagnostic) lumexa::diagnostic_output() << " >>Bot/mid/top " << g.nebot << ' ' << p << ' ' << g.netop << '\n';
}

bool zero_rhs_candidate(const OrderingGraph& g, lumexa::View1<const double> vals, int32_t e) {
  const int32_t gs = g.gsize(e), c = g.count(e), l = g.link(e);
  if (gs < 1 || head_rhs(g, vals, e) != 0.0) return false;
  const int64_t density = g.top() / std::max(g.n(), 1);
  // Like the pre-pass rule, but a zero link also qualifies, that branch needs a count below 4, the
  // density test divides by 20, and there is no count cap.
  return (l <= 0 && c < 4) || (l > 0 && (gs == c - 2 || (gs > 9 && c > 99 && c / 20 <= density)));
}

int32_t CrossedBlock::level(int32_t e) const {
  const int32_t i = e - lo;
  // i is the offset from lo. With runs, levels are blocks of e30 consecutive equations; otherwise
  // they interleave with stride e30. e.g. lo 11, e30 2, runs: equation 14 has i 3 and level 2.
  return runs ? i / e30 + 1 : i % e30 + 1;
}

int32_t CrossedBlock::member(int32_t l, int32_t j) const {
  // Inverse of level: lo 11, e30 2, runs, l 2, j 2 gives 11 + 2 + 1 = 14.
  return runs ? lo + (l - 1) * e30 + (j - 1) : lo + (l - 1) + (j - 1) * e30;
}

CrossedBlock crossed_block(int32_t e28, int32_t e29, int32_t e30, int32_t nd, int32_t n) {
  CrossedBlock b;
  if (e28 < nd || e29 == e30 || e29 < 1 || e30 < 1) return b;
  // e.g. e28 10, e29 3, e30 2 span 11..16, with B 3, S 2 and runs set.
  const int64_t hi = static_cast<int64_t>(e28) + static_cast<int64_t>(e29) * e30;
  // A block reaching past the equations names nothing that can be ordered.
  if (hi > n) return b;
  b.named = true;
  b.lo = e28 + 1;
  b.hi = static_cast<int32_t>(hi);
  b.e29 = e29;
  b.e30 = e30;
  b.big = std::max(e29, e30);
  b.small = std::min(e29, e30);
  b.runs = e30 < e29;
  return b;
}

namespace {

// Eliminates the block equation e (when it stands between nebot and the stage's top).
// False when the elimination step failed or the fit is to stop.
bool block_eliminate(OrderingGraph& g, int32_t e, int32_t& top) {
  const int32_t p = g.pos(e);
  if (p < g.nebot || p > top) return true;
  // The watch is charged count squared plus one units.
  if (g.interrupted(int64_t{g.count(e)} * g.count(e) + 1)) return false;
  g.set_flag1(e, -1);
  // Each success places e at the stage's top and lowers top by one, so the next equation lands
  // just below it.
  if (g.eliminate(p, top, 1, top - 1) != 0) return false;
  --top;
  return true;
}

bool eliminate_level(OrderingGraph& g, const CrossedBlock& blk, int32_t level, int32_t& top) {
  // Members go from S down to 1, so member 1 of a level ends at the lowest position.
  for (int32_t j = blk.small; j >= 1; --j)
    if (!block_eliminate(g, blk.member(level, j), top)) return false;
  return true;
}

}  // namespace

int32_t w6veorb_block(OrderingGraph& g, const CrossedBlock& blk, int32_t d, int32_t& top) {
  if (!blk.named) return 1;
  auto standing = [&](int32_t e) {
    const int32_t p = g.pos(e);
    return p >= g.nebot && p <= top;
  };
  if (d == 4) {
    if (g.diagnostic)
      lumexa::diagnostic_output() << "!EQO4z " << g.nebot << ' ' << top << ' ' << g.top() << ' ' << g.capacity()
                                  << '\n';
    int32_t chosen_count = g.n();
    for (;;) {
      int32_t pick = 0, pick_count = 0;
      // Only equations at or above nebot are chosen, so the stage always ends.
      for (int32_t e = blk.lo; e <= blk.hi; ++e) {
        if (!standing(e)) continue;
        // The first standing equation whose count is at most the last chosen count is taken at
        // once; otherwise the first one of least count is taken. Its whole level is then
        // eliminated.
        if (g.count(e) <= chosen_count) {
          pick = e;
          break;
        }
        if (pick == 0 || g.count(e) < pick_count) {
          pick = e;
          pick_count = g.count(e);
        }
      }
      if (pick == 0) break;
      chosen_count = g.count(pick);
      if (g.diagnostic) lumexa::diagnostic_output() << "EQ4b " << pick << ' ' << chosen_count << '\n';
      if (!eliminate_level(g, blk, blk.level(pick), top)) return 0;
    }
    return 1;
  }
  if (d == 3 || d == 6) {
    if (g.diagnostic) lumexa::diagnostic_output() << "!EQO3a " << g.nebot << ' ' << top << '\n';
    for (int32_t i = blk.big; i >= 1; --i)
      for (int32_t j = blk.small; j >= 1; --j) {
        const int32_t e = blk.member(i, j);
        // d 6 eliminates only the block equations whose first flag is positive.
        if (d == 6 && g.flag1(e) <= 0) continue;
        if (!block_eliminate(g, e, top)) return 0;
      }
    if (g.diagnostic)
      lumexa::diagnostic_output() << "!EQO3z " << g.nebot << ' ' << top << ' '
                                  << (g.capacity() > 0 ? 100.0 * static_cast<double>(g.top()) / g.capacity() : 0.0)
                                  << '\n';
    return 1;
  }
  if (d != 1 && d != 2) return 1;
  // Level sums in the scratch parts of the last B equations.
  const int32_t sbase = g.n() - blk.big;
  for (int32_t l = 1; l <= blk.big; ++l) g.set_scratch(sbase + l, 0);
  int32_t lowest = top + 1;
  for (int32_t e = blk.lo; e <= blk.hi; ++e) {
    if (!standing(e)) continue;
    const int32_t l = blk.level(e);
    g.set_scratch(sbase + l, g.scratch(sbase + l) + g.count(e));
    lowest = std::min(lowest, g.pos(e));
  }
  // Cleared levels are marked -1; distinct sums are visited in ascending order.
  int32_t current = -1;
  for (;;) {
    int32_t next_sum = -1;
    for (int32_t l = 1; l <= blk.big; ++l) {
      const int32_t s = g.scratch(sbase + l);
      if (s > current && (next_sum < 0 || s < next_sum)) next_sum = s;
    }
    if (next_sum < 0) break;
    current = next_sum;
    // Each round scans from top down and eliminates every unmarked level with sum at most current;
    // e.g. sums 7, 3, 7 clear level 2 first, then levels 1 and 3.
    int32_t p = top;
    while (p >= std::max(lowest, g.nebot)) {
      const int32_t e = g.at(p);
      if (blk.contains(e)) {
        const int32_t l = blk.level(e);
        const int32_t s = g.scratch(sbase + l);
        if (s >= 0 && s <= current) {
          if (!eliminate_level(g, blk, l, top)) return 0;
          g.set_scratch(sbase + l, -1);
          // The same position is examined again, clamped to the new top, since the elimination
          // moved equations.
          p = std::min(p, top);
          continue;
        }
      }
      --p;
    }
  }
  // Diagnostic mode reports every level whose sum was never marked -1, including levels with no
  // standing equation.
  if (g.diagnostic)
    for (int32_t l = 1; l <= blk.big; ++l)
      if (g.scratch(sbase + l) >= 0)
        lumexa::diagnostic_output() << "NESTEQ Error " << l << ' ' << g.scratch(sbase + l) << '\n';
  return 1;
}

}  // namespace mme
