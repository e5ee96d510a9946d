/*
 * Builds a fill-reducing order of the sparse equations, held in order pairs where first(e) is the
 * position of equation e and second(p) the equation at position p. w6veorb places the equations,
 * reverses the run of never-started rows, checks the workspace, builds an OrderingGraph and hands
 * it to Orderer. Orderer works on graph positions nebot..nemid (active), nemid..netop (held above)
 * and above netop (eliminated). It alternates passes, which sort candidates by score and set the
 * bounds t_ and t2_, with sweeps that eliminate equations whose count is within t_, then ends with
 * a tail. Faults accumulate in the caller's fault variable.
 */
#include "engine/equations/ordering_setup.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <ostream>

#include "engine/model/messages/error_handler.h"
#include "engine/equations/ordering_groups.h"
#include "engine/model/messages/core_messages.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/messages/fault_codes.h"

namespace mme {

namespace {

// Initial placement (setup steps 1 and 2). Returns the last orderable position; `bottom` becomes
// the first position after the caller's list.
int32_t initial_placement(const OrderingInput& in, int32_t nd, OrderPairs order, int32_t& bottom) {
  const int32_t n = in.n;
  // Pair i becomes (i, i), so each dense equation keeps its own position.
  for (int32_t i = 1; i <= nd; ++i) order.set(i, i, i);
  int32_t last = nd;
  int32_t high = n + 1;
  for (int32_t e = nd + 1; e <= n; ++e) {
    // Sparse equation e reads the link arrays at e - nd. Example: nd = 3, n = 7, with 4 and 6
    // started: 4→4, 5→7, 6→5, 7→6. Started rows rise from nd + 1 and never-started rows fall from
    // n.
    const int64_t h = static_cast<int64_t>(e) - nd;
    const bool started = in.links.next(h) >= 1 && in.links.col(h) >= 1;
    const int32_t p = started ? ++last : --high;
    order.set_first(e, p);
    order.set_second(p, e);
  }
  // An equation already in the bottom set (listed twice) is not moved again.
  int32_t next_bottom = nd + 1;
  // Each listed equation swaps with the occupant of next_bottom. Dense, out-of-range and
  // never-started equations (p > last) are skipped, as are those already moved (p < next_bottom).
  for (int64_t k = 1; k <= in.last_list.size(); ++k) {
    const int32_t e = in.last_list(k);
    if (e <= nd || e > n) continue;
    const int32_t p = order.first(e);
    if (p > last || p < next_bottom) continue;
    // The displaced equation f takes the listed equation's old position p, so the pairs stay a
    // permutation. Example: next_bottom 4, list (6) at position 5: 6 goes to 4 and 4 goes to 5.
    const int32_t f = order.second(next_bottom);
    order.set_second(next_bottom, e);
    order.set_first(e, next_bottom);
    order.set_second(p, f);
    order.set_first(f, p);
    ++next_bottom;
  }
  bottom = next_bottom;
  return last;
}

// go_on continues the sweep, new_pass starts another pass, tail goes to the closing step, and
// abort stops without it.
enum class Step { go_on, new_pass, tail, abort };

// The general method on a built graph (setup steps 5 to 9, passes, sweeps, tail).
class Orderer {
 public:
  // fault is held by reference, so every fault code added here reaches the caller.
  Orderer(const OrderingInput& in, OrderingGraph& g, OrderPairs order, int32_t d, int32_t& fault)
      : in_(in), g_(g), order_(order), d_(d), fault_(fault) {}

  void run() {
    const int32_t nd = g_.nd();
    // The crossed block is taken from the three block controls over sparse equations nd + 1..n.
    block_ = crossed_block(in_.block_offset, in_.block_levels1, in_.block_levels2, nd, in_.n);
    if (in_.diagnostic)
      lumexa::diagnostic_output() << "W6Veor 80 " << nd << ' ' << in_.n << ' ' << g_.capacity() << ' ' << d_ - 1 << ' '
                                  << in_.block_offset << ' ' << in_.block_levels1 << ' ' << in_.block_levels2
                                  << '\n';
    // Nothing is held above the active range yet. The block stage may lower the top when a block
    // is named.
    g_.netop = g_.last;
    g_.nemid = g_.last;
    if (block_.named) {
      int32_t top = g_.last;
      w6veorb_block(g_, block_, d_, top);
      g_.netop = top;
      g_.nemid = top;
      // Level chaining after an elimination is used only with method digit 5.
      chaining_ = d_ == 5;
    }
    // A fault from the block stage gets the block code added, and no further ordering is done.
    if (fault_ != 0) {
      fault_ += fault_codes::kOrderingBlock;
      return;
    }
    if (g_.interrupted(0)) return;
    // Short rows go to the top of what is still to be ordered: above it stand the equations the
    // block stage has eliminated, whose rows are gone.
    int32_t shorts = 0;
    // Each short row swaps to netop and netop drops. The equation brought down to p came from a
    // position already tested, so each position is tested once.
    for (int32_t p = g_.netop; p >= g_.nebot; --p) {
      const int32_t e = g_.at(p);
      if (g_.count(e) <= 2) {
        g_.swap_positions(p, g_.netop);
        g_.set_flag1(e, -1);
        --g_.netop;
        ++shorts;
      }
    }
    g_.nemid = g_.netop;
    if (in_.diagnostic) lumexa::diagnostic_output() << ' ' << shorts << " short rows absorbed\n";
    // The nested-term table comes from the model terms and structures, and its equations are
    // delayed before the first pass.
    nested_table(nested_, in_.terms.size, in_.terms.code, in_.struc);
    delay_nested(g_, nested_);
    bool groups = false;
    // Identical-row groups are formed only for digits 3 to 6 without a block offset. Digit 3 also
    // marks zero right-hand-side groups, and zero_run_ then makes the first sweep take those
    // candidates.
    if (d_ >= 3 && d_ <= 6 && in_.block_offset == 0) {
      groups = identical_row_groups(g_) > 0;
      if (groups && d_ == 3) zero_rhs_groups(g_, in_.vals);
      zero_run_ = groups;
    } else {
      g_.nemid = g_.netop;
    }
    base_bottom_ = g_.nebot;
    // Without groups t2_ starts at 10. Each pass sets t2_ to at least its old value plus 1.
    t2_ = groups ? 0 : 10;
    const Step s = passes();
    if (s != Step::abort) tail();
  }

 private:
  // Delayed equations (flag2 >= 1) score netop - flag2, so they sort late. Example for a leader:
  // count 10, group size 6, link > 0 gives max(10 - 3, 4) - 1 = 6. Group members score netop - 1.
  int32_t score(int32_t e) const {
    const int32_t f2 = g_.flag2(e), gs = g_.gsize(e), c = g_.count(e);
    int32_t s;
    if (f2 >= 1)
      s = g_.netop - f2;
    else if (gs >= 1)
      s = g_.link(e) > 0 ? std::max(c - gs / 2, 4) - 1 : c - 1;
    else if (gs < 0)
      s = g_.netop - 1;
    else
      s = c;
    // Scores index the bucket counters 1..netop.
    return std::min(std::max(s, 1), std::max(g_.netop, 1));
  }

  bool block_active() const {
    // True while some equation in nebot..nemid belongs to the crossed block.
    for (int32_t p = g_.nebot; p <= g_.nemid; ++p)
      if (block_.contains(g_.at(p))) return true;
    return false;
  }

  // False when the interrupt watch said stop.
  bool dense_rows() {
    // Example: netop 100 gives a limit of 90. Group members (gsize < 0) are never moved here.
    const int32_t limit = static_cast<int32_t>(0.9f * static_cast<float>(g_.netop));
    int32_t p = g_.nebot;
    while (p <= g_.nemid) {
      const int32_t e = g_.at(p);
      if (g_.gsize(e) >= 0 && g_.count(e) >= limit) {
        // A move walks every active row.
        if (g_.interrupted(g_.nemid - g_.nebot + 1)) return false;
        // The row is marked and sent below the active range.
        g_.set_flag2(e, -1);
        g_.to_bottom(p, -1);
        // After the move, p is kept at or above nebot.
        p = std::max(p + 1, g_.nebot);
      } else {
        ++p;
      }
    }
    return true;
  }

  // Counting sort of the active range: low scores at high positions. Equations of one bucket keep
  // their relative order (a stable sort): ties then follow the previous pass, which orders grids
  // and crossed factors far better than an arbitrary cycle order. Bucket counts and starts live
  // in the scratch parts (indexed by score), the sorted run in the bucket counters. False when
  // the buckets do not add up.
  bool sort_candidates() {
    const int32_t top = std::max(g_.netop, 1);
    const lumexa::IntView1 out = g_.buckets();
    // Scratch entries 1..top serve as bucket counts, indexed by score.
    for (int32_t b = 1; b <= top; ++b) g_.set_scratch(b, 0);
    r_ = 0;
    s_ = std::numeric_limits<int32_t>::max();
    for (int32_t p = g_.nebot; p <= g_.nemid; ++p) {
      const int32_t e = g_.at(p), sc = score(e);
      g_.set_scratch(sc, g_.scratch(sc) + 1);
      // r_ counts the candidates not yet flagged, and s_ holds their smallest score. s_ is capped
      // at nemid below.
      if (g_.flag1(e) == 0) {
        ++r_;
        s_ = std::min(s_, sc);
      }
    }
    s_ = std::min(s_, g_.nemid);
    // Slot k of the run goes to position nemid - k + 1; bucket 1 takes the first slots.
    int32_t k = 1;
    // Counts become starting slots. Example: counts 2, 0, 1 give starts 1, 3, 3, and k ends at 4
    // for a run of 3.
    for (int32_t b = 1; b <= top; ++b) {
      const int32_t cnt = g_.scratch(b);
      g_.set_scratch(b, k);
      k += cnt;
    }
    const int32_t p_end = g_.nemid - (k - 1);
    // The run must fill nebot..nemid exactly. Otherwise the positions and scores disagree.
    if (p_end != g_.nebot - 1) {
      if (in_.diagnostic)
        lumexa::diagnostic_output() << "W6VEOR ERROR AT 77 ,KK,NEBOT,NETOP " << p_end << ' ' << g_.nebot << ' '
                                    << g_.netop << '\n';
      fault_ += fault_codes::kOrderingPositions;
      // Scratch is zeroed on this path as well, because the look-ahead reads a nonzero scratch
      // entry as a stored estimate.
      for (int32_t e = 1; e <= g_.n(); ++e) g_.set_scratch(e, 0);
      return false;
    }
    // Walking down from nemid while filling slots upwards keeps each bucket in its previous
    // relative order.
    for (int32_t p = g_.nemid; p >= g_.nebot; --p) {
      const int32_t e = g_.at(p), sc = score(e);
      const int32_t slot = g_.scratch(sc);
      out.set(slot, e);
      g_.set_scratch(sc, slot + 1);
    }
    work_order_from_run(k - 1);
    // Zeroing scratch clears the bucket starts, so the look-ahead finds no stale estimates.
    for (int32_t e = 1; e <= g_.n(); ++e) g_.set_scratch(e, 0);
    return true;
  }

  // Positions nemid, nemid - 1, ... take the run in the bucket counters.
  void work_order_from_run(int32_t len) {
    const lumexa::IntView1 out = g_.buckets();
    OrderPairs& order = order_;
    for (int32_t k = 1; k <= len; ++k) {
      const int32_t e = out.get(k), p = g_.nemid - k + 1;
      // Slot k goes to position nemid - k + 1, so the lowest scores end at the highest active
      // positions.
      order.set_second(p, e);
      order.set_first(e, p);
    }
  }

  Step passes() {
    int32_t pass = 0;
    // Every pass either eliminates or raises T2, which is bounded by the counts; the cap only
    // guards against an inconsistent graph looping for ever.
    const int64_t pass_cap = 4 * static_cast<int64_t>(g_.n()) + 1000;
    for (;;) {
      if (++pass > pass_cap) return Step::tail;
      // Example: nemid 20000 gives min(18000, 15000) = 15000. Below nemid 5000 the limit is
      // negative, so the check in sweeps cannot end the pass.
      limit_ = std::min((g_.nemid / 10) * 9, g_.nemid - 5000);
      // When the pool cannot hold another full set of rows, the ordering goes to the tail.
      if (g_.capacity() < g_.netop + g_.top()) return Step::tail;
      if (chaining_ && !block_active()) chaining_ = false;
      undelay_nested(g_, nested_, pass);
      if (in_.diagnostic) {
        int32_t delayed = 0;
        for (int32_t p = g_.nebot; p <= g_.nemid; ++p) delayed += g_.flag2(g_.at(p)) >= 1;
        lumexa::diagnostic_output() << ' ' << delayed << " delayed\n";
      }
      for (;;) {
        // Dense rows are moved down first, so they take no part in the sort.
        if (g_.interrupted(g_.netop - g_.nebot + 1) || !dense_rows()) return Step::abort;
        if (in_.diagnostic && g_.check() > 0) w6verror(g_.messages(), " Equation ordering error 770", 3);
        if (!sort_candidates()) return Step::abort;
        // After the sort, nemid holds the lowest score. Non-group rows of count 2 or less go
        // straight to the top, while at least 100 positions remain.
        while (g_.netop >= g_.nebot + 100 && g_.nebot < g_.nemid) {
          const int32_t e = g_.at(g_.nemid);
          if (g_.count(e) > 2 || g_.gsize(e) != 0) break;
          g_.to_top(e);
          --r_;
        }
        if (g_.netop < g_.nebot + 100) return Step::tail;
        const int32_t span = g_.last - base_bottom_;
        // Example: last 10000 and base_bottom_ 1000 give a span of 9000, so end_mark = 1000 +
        // max(min(900, 500), 100) = 1500.
        const int32_t end_mark = base_bottom_ + std::max(std::min(span / 10, 500), 100);
        if (g_.nemid == g_.netop && g_.netop < end_mark) return Step::tail;
        // Example: r_ = 1000 gives w = min(500, max(100, 200)) = 200, pa = nemid - 200, and pe =
        // max(nemid - 100, nemid - 25) = nemid - 25.
        const int32_t w = std::min(r_ / 2, std::max(r_ / 10, 200));
        const int32_t pa = std::max(g_.nemid - w, g_.nebot);
        const int32_t pe = std::min(std::max(std::max((g_.nemid + pa) / 2, g_.nemid - 25), g_.nebot), g_.nemid);
        // t_ is the count at pe plus 5% plus 1. A count of 20 gives 22.
        t_ = g_.count(g_.at(pe)) * 21 / 20 + 1;
        const float root = std::sqrt(0.9f * static_cast<float>(s_));
        // Example: s_ = 10 gives 11 + round(3) = 14. The bound is raised to t_ + 2, the old t2_ +
        // 1 or the count at pa when these are larger.
        t2_ = std::max({s_ + 1 + static_cast<int32_t>(std::lround(root)), t_ + 2, t2_ + 1, g_.count(g_.at(pa))});
        if (in_.diagnostic)
          lumexa::diagnostic_output() << ' ' << g_.nebot << ' ' << g_.nemid << ' ' << g_.netop << ' ' << g_.pending
                                      << ' ' << t_ << '\n';
        // A bound small against the active range starts the sweeps.
        if (static_cast<float>(t_) <= static_cast<float>(g_.nemid) / 3.5f && t_ < 1001) break;
        // Otherwise all delays are lifted and the pass repeats. When nothing was delayed, a looser
        // test decides between sweeping and the tail.
        bool undelayed = false;
        for (int32_t p = g_.nebot; p <= g_.nemid; ++p) {
          const int32_t e = g_.at(p);
          if (g_.flag2(e) >= 1) {
            g_.set_flag2(e, 0);
            undelayed = true;
          }
        }
        if (undelayed) continue;
        if ((zero_run_ || t_ <= g_.netop / 3 || g_.pending > 0) && t_ <= 4 * g_.nemid / 5) break;
        return Step::tail;
      }
      // Sweeps end in new_pass to loop here, or in tail or abort, which pass through.
      const Step s = sweeps();
      if (s != Step::new_pass) return s;
    }
  }

  // Row cells beyond the dense columns times the count estimate the fill of eliminating e.
  int64_t estimate(int32_t e) const {
    int64_t cells = 0;
    for (const int32_t c : g_.row(e))
      if (c > g_.nd()) ++cells;
    return cells * g_.count(e);
  }
  // Estimates live in the 32-bit scratch parts; larger ones are held at the largest value.
  int32_t stored_estimate(int32_t e) {
    // Estimates are capped at the int32 maximum so they fit the 32-bit scratch.
    const int64_t v = std::min<int64_t>(estimate(e), std::numeric_limits<int32_t>::max());
    g_.set_scratch(e, static_cast<int32_t>(v));
    return static_cast<int32_t>(v);
  }

  // The fill look-ahead; returns the equation taken.
  int32_t lookahead() {
    // kept is the best candidate so far. a_ is the estimate accepted last, and any estimate at or
    // below it is taken at once.
    int32_t kept = g_.at(g_.nemid);
    int32_t counter = 1;
    int32_t taken = 0;
    int32_t p = g_.nemid;
    int32_t limit = 10;
    bool examine_first = false;
    auto est_of = [&](int32_t x) {
      const int32_t v = g_.scratch(x);
      return v != 0 ? v : stored_estimate(x);
    };
    // Positions above the mark w_ are rescanned with their stored estimates. When none is taken,
    // the scan resumes at the mark with a budget of one twentieth of the positions below it.
    if (w_ < g_.nemid) {
      for (p = g_.nemid; p > w_ && taken == 0; --p) {
        const int32_t x = g_.at(p);
        // A group member is eliminated only with its leader.
        if (g_.gsize(x) < 0) continue;
        const int32_t ex = est_of(x);
        if (ex <= a_ || (p < g_.nemid && g_.count(x) < g_.count(kept))) {
          taken = x;
        } else if (ex < est_of(kept)) {
          kept = x;
          // A better candidate halves the tie counter. Ten ties in a row accept kept.
          counter = (counter + 1) / 2;
        } else if (ex == est_of(kept) && x != kept) {
          if (++counter >= 10) taken = kept;
        }
      }
      if (taken == 0) {
        p = std::max(w_, g_.nebot);
        limit = (w_ - g_.nebot) / 20;
        examine_first = true;
      }
    } else {
      // With no earlier mark, only the equation at nemid is tested against a_.
      const int32_t ex = stored_estimate(kept);
      if (ex <= a_) taken = kept;
    }
    while (taken == 0) {
      if (!examine_first) {
        --limit;
        --p;
        w_ = p;
        // Each step moves the mark w_ down. The scan gives up and takes kept when the budget runs
        // out or p reaches a fifth of nemid above nebot.
        if (limit <= 1 || p <= g_.nemid / 5 + g_.nebot || p < g_.nebot) {
          taken = kept;
          break;
        }
      }
      examine_first = false;
      const int32_t x = g_.at(p);
      if (x == kept) continue;
      if (g_.gsize(x) < 0) {
        // A group member is stored with its count squared and is never taken itself.
        const int64_t sq = static_cast<int64_t>(g_.count(x)) * g_.count(x);
        g_.set_scratch(x, static_cast<int32_t>(std::min<int64_t>(sq, std::numeric_limits<int32_t>::max())));
        continue;
      }
      const int32_t ex = stored_estimate(x);
      const int32_t ek = est_of(kept);
      // An estimate of zero is taken at once. a_ drops to kept's estimate when that is lower.
      if (ex == 0) {
        if (ek < a_) a_ = ek;
        taken = x;
      } else if (ex <= a_) {
        taken = x;
      } else if (ex < ek) {
        kept = x;
        counter = (counter + 1) / 2;
      } else if (ex == ek) {
        if (g_.count(x) < g_.count(kept)) kept = x;
        if (++counter > 10) taken = kept;
      }
    }
    // The taken equation's stored estimate becomes the new acceptance bound a_.
    const int32_t et = g_.scratch(taken);
    if (et > 0) a_ = et;
    return taken;
  }

  // Eliminates e, standing at nemid (a group leader with its members placed at the top first).
  // False after a fault, with the abort line written.
  bool eliminate_at_nemid(int32_t e) {
    // An elimination rewrites the rows of e's neighbours: about count(e)^2 cells.
    if (g_.interrupted(int64_t{g_.count(e)} * g_.count(e) + 1)) return false;
    // A leader carries its group into the elimination with weight group size + 1. Its members go
    // to the top first, and the leader is put back at nemid.
    const bool leader = g_.gsize(e) >= 1;
    int32_t weight = 1;
    if (leader) {
      weight = g_.gsize(e) + 1;
      g_.members_to_top(e);
      if (g_.pos(e) != g_.nemid) g_.swap_positions(g_.pos(e), g_.nemid);
    }
    const int32_t inn = g_.nemid;
    // inn keeps e's position. Both nemid and netop drop by one around the elimination.
    --g_.nemid;
    g_.set_flag1(e, -1);
    const int32_t r = g_.eliminate(inn, g_.netop, weight, g_.nemid);
    --g_.netop;
    // An elimination the interrupt stopped part-way is no fault of the graph's.
    if (r != 0 && g_.interrupted(0)) return false;
    if (r != 0) {
      fault_ += leader ? fault_codes::kOrderingLeader : fault_codes::kOrderingMember;
      abort_line(inn);
      return false;
    }
    // The pool must still hold room for the remaining rows after the fill is added.
    if (g_.capacity() < g_.top() + g_.netop) {
      fault_ += fault_codes::kOrderingPool;
      abort_line(inn);
      return false;
    }
    return true;
  }

  // The sweep eliminates the equation at nemid.
  Step eliminate_chosen() {
    const int32_t e = g_.at(g_.nemid);
    if (!eliminate_at_nemid(e)) return Step::abort;
    // The ordering goes to the tail when two or fewer active positions remain.
    if (g_.nebot + 1 >= g_.nemid) return Step::tail;
    if (chaining_ && block_.contains(e)) return chain_level(e);
    return Step::go_on;
  }

  // Other equations of e's level of the larger factor follow it.
  Step chain_level(int32_t e) {
    // Up to block_.small equations of the level are eliminated, e itself counted. Each one is the
    // highest non-member block equation of the level left in nebot..nemid.
    const int32_t level = block_.level(e);
    int32_t done = 1;
    while (done < block_.small) {
      int32_t found = 0;
      for (int32_t p = g_.nemid; p >= g_.nebot; --p) {
        const int32_t x = g_.at(p);
        if (block_.contains(x) && g_.gsize(x) >= 0 && block_.level(x) == level) {
          found = p;
          break;
        }
      }
      if (found == 0) break;
      g_.swap_positions(found, g_.nemid);
      if (!eliminate_at_nemid(g_.at(g_.nemid))) return Step::abort;
      ++done;
      if (g_.nebot + 1 >= g_.nemid) return Step::tail;
    }
    if (in_.diagnostic) lumexa::diagnostic_output() << "NESTGP " << level << ' ' << done << '\n';
    return Step::go_on;
  }

  void abort_line(int32_t inn) const {
    if (!in_.diagnostic) return;
    const int32_t kk = g_.at(inn);
    lumexa::diagnostic_output() << "EQABORT,NEBOT,IN,INN,NEMID,KK, IW(1:2,KK),ISZ(1:2,KK),FAULT " << g_.nebot << ' '
                                << in_pos_ << ' ' << inn << ' ' << g_.nemid << ' ' << kk << ' ' << g_.count(kk) << ' '
                                << g_.scratch(kk) << ' ' << g_.link(kk) << ' ' << g_.gsize(kk) << ' ' << fault_
                                << '\n';
  }

  // f at max(nebot, in - 5) against e, both with count T.
  int32_t compare_near(int32_t in) const {
    const int32_t e = g_.at(in);
    // f stands up to five positions below e. When there is no such position, or f is a group
    // member, e is kept.
    const int32_t q = std::max(g_.nebot, in - 5);
    if (q >= in) return e;
    const int32_t f = g_.at(q);
    if (g_.gsize(f) < 0) return e;
    const int32_t ce = g_.count(e), cf = g_.count(f), ge = g_.gsize(e), gf = g_.gsize(f);
    const int32_t le = g_.link(e), lf = g_.link(f);
    const bool eg = ge >= 1, fg = gf >= 1;
    bool take_f;
    // Without groups the smaller count wins, with ties going to the lower equation number. A
    // leader with link > 0 counts its group size off. Example: cf 12, gf 4, ce 10 gives 8 < 10, so
    // f is taken.
    if (!eg && !fg)
      take_f = cf < ce || (cf == ce && f < e);
    else if (!eg)
      take_f = lf <= 0 ? cf < ce : cf - gf < ce;
    else if (!fg)
      take_f = le <= 0 ? cf < ce : cf < ce - ge;
    else
      take_f = le <= 0 ? (cf < ce || (cf == ce && ge < gf)) : cf - gf < ce - ge;
    return take_f ? f : e;
  }

  Step rethreshold(int32_t in, int32_t& rej) {
    if (g_.interrupted(5 * (int64_t{in} - g_.nebot + 1))) return Step::abort;
    int32_t a = 0, b = 0, o = 0;
    int32_t m = g_.n();
    // a counts rows within t_ and b rows within t2_. m is the smallest count above t2_, and o the
    // number of rows sharing it.
    for (int32_t p = in; p >= g_.nebot; --p) {
      const int32_t c = g_.count(g_.at(p));
      if (c <= t_) ++a;
      if (c <= t2_) {
        ++b;
      } else if (c < m) {
        m = c;
        o = 1;
      } else if (c == m) {
        ++o;
      }
    }
    if (b == 0 && m > in / 2) return Step::tail;
    // With fewer than 100 rows near the bounds, or t_ above 80% of in, a new pass is cheaper than
    // a reorder.
    if (o + b < 100 || t_ > 4 * in / 5) return Step::new_pass;
    const lumexa::IntView1 bk = g_.buckets();
    int32_t k = 0;
    // Rows within t_ are put first from in downwards, then those within t2_, then count m, then
    // the rest. The sweep, which walks down from in, meets them in that order.
    for (int32_t cls = 0; cls < 4; ++cls)
      for (int32_t p = in; p >= g_.nebot; --p) {
        const int32_t e = g_.at(p), c = g_.count(e);
        const int32_t ce = c <= t_ ? 0 : c <= t2_ ? 1 : c == m ? 2 : 3;
        if (ce == cls) bk.set(++k, e);
      }
    for (int32_t i = 1; i <= k; ++i) {
      const int32_t e = bk.get(i);
      const int32_t p = in - i + 1;
      g_.swap_positions(g_.pos(e), p);
    }
    if (g_.netop < g_.nd() + 200 && g_.nemid == g_.netop) return Step::tail;
    // Example: b < 101 with m = 50 gives t_ = 56. When a is between a third and a half of b, t_
    // takes the rounded-up midpoint of t_ and t2_; otherwise t_ takes t2_.
    if (b < 101)
      t_ = m + 1 + m / 10;
    else if (a > b / 2 || a < b / 3)
      t_ = t2_;
    else
      t_ = (t2_ + t_ + 1) / 2;
    t2_ = m + 2 + t_ / 10;
    // Dividing rej by three gives the reordered rows fresh room before the next reorder.
    rej /= 3;
    return Step::go_on;
  }

  Step sweeps() {
    int32_t start = g_.nemid;
    for (;;) {
      int32_t rej = 0, rej_limit = 12;
      int64_t sum = 0;
      int32_t smallest = t2_ + 1;
      // Rows at nebot whose count has reached within 10 of netop are moved below the active range
      // before the scan.
      while (g_.nebot <= g_.nemid && g_.count(g_.at(g_.nebot)) >= g_.netop - 10) {
        if (g_.interrupted(g_.nemid - g_.nebot + 1)) return Step::abort;
        g_.to_bottom(g_.nebot);
        if (g_.nebot >= g_.nemid) return Step::tail;
      }
      if (g_.nebot >= g_.nemid) return Step::tail;
      g_.nemid = std::min(g_.nemid, g_.netop);
      int32_t in = std::min(start, g_.nemid);
      // Resetting the look-ahead mark to nemid makes its first call test only the equation at
      // nemid.
      w_ = g_.nemid;
      bool restart = false;
      while (in >= g_.nebot) {
        g_.place_stack();
        in = std::min(in, g_.nemid);
        if (in < g_.nebot) break;
        in_pos_ = in;
        const int32_t e = g_.at(in);
        const int32_t c = g_.count(e);
        // A candidate's test reads its row, and the look-ahead the rows near it.
        if (g_.interrupted(int64_t{c} + 1)) return Step::abort;
        if (g_.gsize(e) < 0) {
          if (in_.diagnostic)
            lumexa::diagnostic_output() << "EQN ORDER " << in << ' ' << e << ' ' << g_.link(e) << ' ' << g_.gsize(e)
                                        << ' ' << c << '\n';
          --in;
          continue;
        }
        if (zero_run_) {
          // In the zero run only zero right-hand-side candidates are eliminated. A full scan ends
          // the run and restarts the sweep from nemid.
          if (zero_rhs_candidate(g_, in_.vals, e)) {
            g_.swap_positions(in, g_.nemid);
            const Step s = eliminate_chosen();
            if (s != Step::go_on) return s;
          }
          --in;
          if (in < g_.nebot) {
            zero_run_ = false;
            rej = 0;
            in = g_.nemid;
          }
          continue;
        }
        // A row as long as netop is moved down, and the sweep restarts from its position.
        if (c >= g_.netop) {
          if (g_.interrupted(g_.nemid - g_.nebot + 1)) return Step::abort;
          g_.to_bottom(in);
          start = std::min(in, g_.nemid);
          restart = true;
          break;
        }
        if (c <= t_ && t_ >= 2) {
          // An acceptance extends the rejection budget to 30 beyond the current rejections.
          rej_limit = rej + 30;
          if (rej > 1) --rej;
          smallest = t2_ + 1;
          int32_t chosen;
          // Example: nd = 10 gives min(20, t2_). Rows above this count use the cheap near
          // comparison instead of the look-ahead.
          const int32_t near_limit = std::min(g_.nd() >= 30 ? 40 : g_.nd() + 10, t2_);
          if ((d_ == 2 && first_sweep_) || c < t_)
            chosen = e;
          else if (c > near_limit)
            chosen = compare_near(in);
          else
            chosen = lookahead();
          g_.swap_positions(g_.pos(chosen), g_.nemid);
          const Step s = eliminate_chosen();
          if (s != Step::go_on) return s;
          --in;
          continue;
        }
        // After 20 rejections the rows from in down are regrouped, and the scan continues at the
        // same in.
        if (rej >= 20) {
          ++rej;
          const Step s = rethreshold(in, rej);
          if (s != Step::go_on) return s;
          continue;
        }
        ++rej;
        sum += c;
        smallest = std::min(smallest, c);
        if (rej > rej_limit) break;
        --in;
      }
      if (restart) continue;
      start = g_.nemid;
      // Under digit 2 the first sweep takes candidates in order and is always followed by one more
      // sweep.
      if (d_ == 2 && first_sweep_) {
        first_sweep_ = false;
        continue;
      }
      first_sweep_ = false;
      const int64_t mean = rej >= 2 ? sum / rej : sum;
      if (t2_ < smallest || g_.nemid < limit_) return Step::new_pass;
      if (t_ < t2_ && rej >= 11) {
        // Example: t_ 20, mean 30, smallest 25 gives max(23, 35, 25) = 35.
        t_ = static_cast<int32_t>(std::max<int64_t>({t_ + t_ / 20 + 2, 2 * mean - smallest, smallest}));
        continue;
      }
      if (g_.nebot + 10 >= g_.nemid) return Step::tail;
      return Step::new_pass;
    }
  }

  void tail() {
    // Remaining active equations go to the top from nemid down, each leader after its members. The
    // loop stops when a move fails.
    while (g_.nemid < g_.netop && g_.nemid >= g_.nebot) {
      const int32_t e = g_.at(g_.nemid);
      if (g_.gsize(e) >= 1) g_.members_to_top(e);
      if (!g_.to_top(e)) break;
    }
    if (in_.diagnostic) {
      if (g_.check() > 0) fault_ += fault_codes::kOrderingCheck;
      // Diagnostic listing of positions nd..200 against the positions read back.
      for (int32_t p = g_.nd(); p <= std::min(200, g_.n()); ++p)
        lumexa::diagnostic_output() << ' ' << p << ' ' << g_.pos(g_.at(p)) << ' ' << g_.at(p) << '\n';
    }
  }

  const OrderingInput& in_;
  OrderingGraph& g_;
  OrderPairs order_;
  int32_t d_;
  int32_t& fault_;
  NestedGroups nested_;
  CrossedBlock block_;
  bool chaining_ = false;
  bool zero_run_ = false;
  bool first_sweep_ = true;
  int32_t base_bottom_ = 0;
  // t_ is the acceptance count, t2_ the wider reorder bound, r_ the number of unflagged
  // candidates, s_ their smallest score, and limit_ the nemid below which a sweep ends the pass.
  int32_t t_ = 0, t2_ = 10, r_ = 0, s_ = 0, limit_ = 0;
  int32_t w_ = 0;   // look-ahead mark
  int32_t a_ = 1;   // estimate accepted last
  int32_t in_pos_ = 0;
};

}  // namespace

int64_t w6veorb(const OrderingInput& in, OrderingWork& work, OrderPairs order, int32_t& fault) {
  const int32_t n = in.n;
  if (n < 1) return 0;
  // Example: ndense 5 with n 3 gives nd = 3, and a negative ndense gives 0.
  const int32_t nd = in.ndense < n ? std::max(in.ndense, 0) : n;
  int32_t bottom = nd + 1;
  const int32_t last = initial_placement(in, nd, order, bottom);
  const int32_t d = in.method % 10;
  // Digits outside 1..6 leave the placement, with never-started rows still in descending order.
  if (d <= 0 || d > 6) return 0;
  // Reversing positions last + 1..n puts the never-started rows in ascending order.
  for (int32_t a = last + 1, b = n; a < b; ++a, --b) {
    const int32_t ea = order.second(a), eb = order.second(b);
    order.set_second(a, eb);
    order.set_first(eb, a);
    order.set_second(b, ea);
    order.set_first(ea, b);
  }
  // Working storage that cannot hold the graph leaves the placement: still a valid order, and the
  // iteration's workspace checks report the shortage.
  if (work.iw.pairs() < n || work.isz.pairs() < n || work.flags.pairs() < n ||
      work.buckets.size() < std::max<int64_t>(n, kAbsorbableStackMax) || work.pool.cells() < work.capacity ||
      nd < 1)
    return 0;
  OrderingGraph g(work, order, nd, n);
  g.diagnostic = in.diagnostic;
  g.init_pairs(in.terms.size);
  // A failed build leaves the placement as the order.
  if (!g.build(in.links, in.vals, in.cells)) return 0;
  // The active range starts at the caller's bottom list end and reaches the last started row.
  g.last = last;
  g.nebot = bottom;
  g.netop = last;
  g.nemid = last;
  Orderer(in, g, order, d, fault).run();
  // The highest pool cell the graph used is returned.
  return g.top();
}

// Example: counts (2, 1) with code(2) = -999 give pairs (0,1), (1,2), (1,3), (-2,4).
void w6vmor(int32_t ngroups, lumexa::View1<const int32_t> count, OrderPairs order, lumexa::View1<const int32_t> code) {
  int64_t p = 1;
  order.set(1, 0, 1);
  for (int32_t g = 1; g <= ngroups; ++g) {
    const int32_t mark = code(g) == -999 ? -g : g;
    for (int32_t k = 1; k <= count(g); ++k) {
      ++p;
      order.set(p, mark, static_cast<int32_t>(p));
    }
  }
}

void w6vxxi(lumexa::View1<double> vec, lumexa::View1<double> scratch, OrderPairs order, int32_t n) {
  if (n < 2) return;
  // Copying first keeps every source value intact while vec is overwritten. Example: second(2) = 5
  // sets vec(5) to the old vec(2).
  for (int32_t p = 2; p <= n; ++p) scratch(p) = vec(p);
  for (int32_t p = 2; p <= n; ++p) {
    const int32_t e = order.second(p);
    if (e >= 2 && e <= n) vec(e) = scratch(p);
  }
}

void w6vmetis(error_handler_type::error_handler& err) {
  namespace eh = error_handler_type;
  // The message is fatal, so this ordering method cannot be selected.
  eh::add(err, eh::Msg("MeTis routines not available").type(eh::kFatal).fatal(true).routine("W6VMETIS"));
}

}  // namespace mme
