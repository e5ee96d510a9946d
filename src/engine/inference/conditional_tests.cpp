/*
 * Computes one test statistic per fixed-term position whose equations lie in the dense block of
 * the first neqd equations, writing it into column 1 of waov, with each term conditioned in line
 * with marginality. Each position gets a bit mask of the factors in its term, and the masks become
 * levels Y. User tests read from fown run first under codes from 15 up. The marginality tests then
 * run level by level from the top, each on a copy of phi in which the terms to be left out are
 * passed to w6vkdr before aotss. Each test's K pattern goes to P and then to pairs.words, and
 * codes gets every position's level or test code.
 */
#include "engine/inference/conditional_tests.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "engine/inference/wald_kernel.h"
#include "engine/setup/codes.h"
#include "engine/setup/term_table.h"

namespace inference {

namespace {

// The marginality relation stops at 64 factor entries: a mask whose top bit is taken reads as
// negative and takes part in no containment.
constexpr int kMaskBits = 64;
// The counter is incremented before use, so the first user test gets code 15.
constexpr int32_t kFirstUserCode = 14;

// Levels of the keep vector.
constexpr int32_t kLeftOut = 0;
// K holds one of these per position while a test is set up; step 8 writes their absolute values,
// so kept and tested both read 1 and no df reads 2.
constexpr int32_t kKept = 1;
constexpr int32_t kTested = -1;
constexpr int32_t kNoDf = -2;

// Every bit of inner must be set in outer: 0b11 contains 0b01 and itself, while 0b01 does not
// contain 0b11.
bool contains(int64_t outer, int64_t inner) { return (outer | inner) == outer; }

struct fcon_state {
  std::vector<int32_t> ids;  // identity of each list entry (bit j = entry j)
  std::vector<int64_t> mask;

  // An id already listed takes its bit only if that bit is still clear in mask[k], so a factor
  // named twice in one term takes a second entry and bit; once 64 entries exist a new id gets no
  // bit.
  void add(int32_t k, int32_t id) {
    uint64_t m = static_cast<uint64_t>(mask[k]);
    for (std::size_t j = 0; j < ids.size(); ++j) {
      if (ids[j] == id && !(m >> j & 1u)) {
        mask[k] = static_cast<int64_t>(m | (uint64_t{1} << j));
        return;
      }
    }
    if (ids.size() >= kMaskBits) return;
    ids.push_back(id);
    mask[k] = static_cast<int64_t>(m | (uint64_t{1} << (ids.size() - 1)));
  }
  void fcon_add_factor(int32_t k, int32_t id) { add(k, id); }
  // The intercept enters as id 0.
  void fcon_add_zero_factor(int32_t k) { add(k, 0); }
};

}  // namespace

void w6vfcon(const inter_arrays::inter_s& t, lumexa::View1<const int32_t> noeff, lumexa::View1<const double> phi,
             int64_t length, pair_table pairs, double mvi, lumexa::OwnedArray2<double>& waov,
             lumexa::OwnedArray1<int32_t>& codes) {
  const int32_t np = t.nfactp;
  const int32_t neqd = t.neqd;
  // Nothing is written without factor positions, with fewer than two dense equations, with phi
  // shorter than length, or without an allocated waov.
  if (np < 1 || neqd < 2 || phi.size() < length || !waov.allocated() || waov.cols() < 1) return;
  // Lookups past the ends of their arrays read 0, so such positions have no df and no equations.
  auto df = [&](int32_t k) { return k >= 1 && k <= noeff.size() ? noeff(k) : 0; };
  auto count = [&](int32_t k) { return t.flevp.allocated() && k <= t.flevp.size() ? std::max(t.flevp(k), 0) : 0; };
  auto term_of = [&](int32_t k) { return t.neword.allocated() && k <= t.neword.size() ? t.neword(k) : 0; };
  auto valid_term = [&](int32_t x) { return x >= 1 && x <= t.inter.cols() && x <= t.nlev.size(); };

  // 1. Factor masks of the positions whose equations lie in the dense block.
  fcon_state st;
  st.mask.assign(static_cast<std::size_t>(np) + 1, 0);
  std::vector<int32_t> first(static_cast<std::size_t>(np) + 2, 0);
  int32_t nM = 0;
  {
    // e is the last equation taken so far, starting at 1, so equations begin at 2: levels 3 then 2
    // give positions 1 and 2 equations 2 to 4 and 5 to 6.
    int64_t e = 1;
    for (int32_t k = 1; k <= np; ++k) {
      first[k] = static_cast<int32_t>(e + 1);
      const int32_t tk = term_of(k);
      // An and-term with no df lies over the equations before it and does not move e.
      const bool overlay = valid_term(tk) && inter_arrays::term(t, tk).is(factor_kind::kAnd) && df(k) == 0;
      if (!overlay) e += count(k);
      // Positions with no df, or whose last equation lies past neqd, get no mask; nM ends as the
      // last position that has one.
      if (df(k) == 0 || e > neqd) continue;
      nM = k;
      std::vector<int32_t> stack;
      int32_t x = tk;
      // The term is walked as a tree: a node pushes its right branch and descends left, and pushed
      // branches are taken in turn until the stack is empty. A leaf with positive nlev adds its
      // factor. An invalid index, a node without a right branch, or a leaf that is neither
      // levelled nor the intercept sets the mask to 0.
      for (;;) {
        if (!valid_term(x)) {
          st.mask[k] = 0;
        } else if (t.nlev(x) != 0) {
          if (t.nlev(x) > 0) st.fcon_add_factor(k, inter_arrays::term(t, x).column0() + 1);
          // A negative mask means the 64th entry was taken, and the walk stops there.
          if (st.mask[k] < 0) break;
        } else {
          while (valid_term(x) && inter_arrays::term(t, x).is_node()) {
            const auto node = inter_arrays::term(t, x);
            if (node.right() <= 0) {
              st.mask[k] = 0;
            } else {
              stack.push_back(node.right());
            }
            x = node.left();
          }
          // A leaf with levels reached down the left spine goes back to the top of the loop to be
          // added like any leaf.
          if (valid_term(x) && t.nlev(x) != 0) continue;
          if (valid_term(x) && inter_arrays::term(t, x).is(factor_kind::kIntercept)) {
            st.fcon_add_zero_factor(k);
          } else {
            st.mask[k] = 0;
          }
        }
        if (stack.empty()) break;
        x = stack.back();
        stack.pop_back();
      }
    }
  }
  if (nM < 1) return;
  // P is sized for the larger of nM and pairs.nt because step 8 reads it over pairs.nt.
  const int32_t nq = std::max(nM, pairs.nt);
  auto eq_first = [&](int32_t k) { return first[k]; };
  auto eq_last = [&](int32_t k) { return first[k] + count(k) - 1; };

  // 2. Missing code until a test fills the row.
  for (int32_t k = 1; k <= nM && k <= waov.rows(); ++k) waov(k, 1) = mvi;

  // Work block: a copy of phi, a row buffer, and the kernel's work vectors.
  int32_t dmax = 1;
  for (int32_t k = 1; k <= nM; ++k) dmax = std::max(dmax, df(k));
  // Element 0 of block is unused so that wb and the views given to aotss index from 1; it holds
  // phi's length values followed by neqd zeros.
  std::vector<double> block(static_cast<std::size_t>(length + neqd) + 1, 0.0);
  lumexa::View1<double> wb(block.data() + 1, length + neqd);
  const int64_t dd = dmax;
  // The kernel's work space for df up to dmax, plus the unused element 0: dmax = 3 gives 3 + 6 + 6
  // + 1 = 16 doubles and 7 integers.
  std::vector<double> kw(static_cast<std::size_t>(dd + dd * (dd + 1) / 2 + 2 * dd + 1), 0.0);
  std::vector<int32_t> kiw(static_cast<std::size_t>(2 * dd + 1), 0);
  // Every sweep changes block in place, so each new set of left-out terms starts from a fresh copy
  // of phi.
  auto reset_block = [&] {
    std::copy(phi.data(), phi.data() + length, block.begin() + 1);
    std::fill(block.begin() + 1 + length, block.end(), 0.0);
  };
  auto sweep = [&](int32_t q) {
    if (count(q) > 0) w6vkdr(wb, length, neqd, eq_first(q), eq_last(q));
  };
  auto statistic = [&](int32_t b) {
    // Rows past the end of waov are not written.
    if (b > waov.rows()) return;
    waov(b, 1) = aotss(lumexa::View1<const double>(block.data() + 1, length), eq_first(b), count(b), df(b),
                       lumexa::View1<double>(kw.data() + 1, static_cast<int64_t>(kw.size()) - 1),
                       lumexa::View1<int32_t>(kiw.data() + 1, static_cast<int64_t>(kiw.size()) - 1));
  };

  std::vector<int32_t> Y(static_cast<std::size_t>(nM) + 1, 0), K(static_cast<std::size_t>(nM) + 1, 0);
  std::vector<int32_t> P(static_cast<std::size_t>(nq) * nq, 0);
  auto p_at = [&](int32_t i, int32_t j) -> int32_t& {
    return P[static_cast<std::size_t>(j - 1) * nq + static_cast<std::size_t>(i - 1)];
  };
  // Column b of P keeps what K held for every position when b was tested, with 3 on the diagonal
  // for b itself.
  auto record_pattern = [&](int32_t b) {
    for (int32_t i = 1; i <= nM; ++i) p_at(i, b) = K[i];
    p_at(b, b) = 3;
  };
  auto position_of = [&](int32_t term) {
    if (term == 0) return 0;
    for (int32_t k = 1; k <= nM; ++k)
      if (term_of(k) == term) return k;
    return 0;
  };

  // 3. Validity of the user-defined tests: a test may neither condition on nor leave out a term
  // that is partly aliased with the tested term.
  struct user_test {
    std::vector<int32_t> entries;
    bool cancelled = false;
  };
  std::vector<user_test> tests;
  const auto& fown = t.fown;
  if (t.nfown > 0 && fown.allocated() && fown.size() >= 3) {
    // fown(1) bounds the list; from fown(2) each test is a count m followed by m entries, so [7,
    // 2, 5, -3, 1, 4] gives a test of 5 and -3 and one of 4, and stops at index 7. A count below
    // 1, or one reaching past fown, ends the parsing.
    const int32_t end = std::min<int64_t>(fown(1), fown.size());
    int32_t i = 2;
    while (i < end) {
      const int32_t m = fown(i);
      if (m < 1 || i + m > fown.size()) break;
      user_test u;
      for (int32_t j = 1; j <= m; ++j) u.entries.push_back(fown(i + j));
      tests.push_back(u);
      i += m + 1;
    }
  }
  for (auto& u : tests) {
    std::vector<int32_t> pos;
    for (int32_t e : u.entries) pos.push_back(position_of(std::abs(e)));
    // Only the leading non-negative entries are checked, the scan stopping at the first negative
    // one, and entries without a position are passed over. A test is cancelled when an earlier
    // listed position has pairs(pj, p) unlike pairs(pj, p - 1), or when a later unlisted position
    // has pairs(p, x) unlike pairs(p, p).
    for (std::size_t a = 0; a < u.entries.size() && u.entries[a] >= 0 && !u.cancelled; ++a) {
      const int32_t p = pos[a];
      if (p == 0) continue;
      for (int32_t pj : pos)
        if (pj > 0 && pj < p && pairs(pj, p) != pairs(pj, p - 1)) u.cancelled = true;
      for (int32_t x = p + 1; x <= nM && !u.cancelled; ++x)
        if (std::find(pos.begin(), pos.end(), x) == pos.end() && pairs(p, x) != pairs(p, p)) u.cancelled = true;
    }
  }

  // 4. Marginality codes: a term one level below every term that contains all its factors.
  const int32_t L = static_cast<int32_t>(st.ids.size());
  // Levels start at L, the number of factor entries. An earlier position with the same mask passes
  // its level on, and one whose mask contains this one puts it at most one below its own. Only
  // earlier positions are compared, and a position whose mask is 0 or negative keeps L.
  Y[1] = L;
  for (int32_t k = 2; k <= nM; ++k) {
    Y[k] = L;
    if (st.mask[k] <= 0) continue;
    for (int32_t j = 1; j < k; ++j) {
      if (st.mask[j] == st.mask[k]) {
        Y[k] = Y[j];
      } else if (contains(st.mask[j], st.mask[k])) {
        Y[k] = std::min(Y[k], Y[j] - 1);
      }
    }
  }
  // Shifting makes the lowest level 1: levels {3, 3, 2} with L = 3 become {2, 2, 1}, and h = 2 is
  // the top level.
  const int32_t shift = *std::min_element(Y.begin() + 1, Y.end()) - 1;
  for (int32_t k = 1; k <= nM; ++k) Y[k] -= shift;
  const int32_t h = L - shift;

  // 5. User-defined tests.
  if (!tests.empty() && fown(1) > 2) {
    // Cancelled tests take no code, so the codes of the remaining tests have no gaps.
    int32_t counter = kFirstUserCode;
    for (const auto& u : tests) {
      if (u.cancelled) continue;
      ++counter;
      std::fill(K.begin(), K.end(), kLeftOut);
      reset_block();
      for (int32_t e : u.entries) {
        int32_t q = 0;
        for (int32_t k = 1; k <= nM && e > 0; ++k)
          if (term_of(k) == e && Y[k] <= h) {
            q = k;
            break;
          }
        if (q > 0) {
          K[q] = kTested;
          Y[q] = counter;
        } else if ((q = position_of(std::abs(e))) > 0) {
          K[q] = kKept;
        }
      }
      // Every position named in neither role is swept out before the tests, and positions with no
      // df are marked; all tested positions are then computed on the same block.
      for (int32_t p = 1; p <= nM; ++p) {
        if (df(p) == 0) {
          K[p] = kNoDf;
        } else if (K[p] == kLeftOut) {
          sweep(p);
        }
      }
      for (int32_t b = 1; b <= nM; ++b) {
        if (K[b] != kTested) continue;
        statistic(b);
        record_pattern(b);
      }
    }
  }

  // 6, 7. Marginality tests, level by level from the top.
  std::fill(K.begin(), K.end(), kKept);
  // Within a level, positions go in order, and each tested one stays kTested, so later positions
  // are tested with it kept.
  for (int32_t c = h; c >= 1; --c) {
    reset_block();
    for (int32_t k = 1; k <= nM; ++k)
      if (K[k] == kLeftOut) K[k] = kKept;
    for (int32_t b = 1; b <= nM; ++b) {
      // A position with no df gets kNoDf across its row of P on every level pass.
      if (df(b) == 0) {
        K[b] = kNoDf;
        for (int32_t j = 1; j <= nM; ++j) p_at(b, j) = kNoDf;
        continue;
      }
      if (Y[b] != c) continue;
      // The swept block is kept only while every left-out term contains b. Otherwise it is rebuilt
      // from phi and those earlier positions are marked tested, so they are kept in b's test
      // unless they are swept again below.
      bool reset = false;
      for (int32_t q = 1; q <= nM && !reset; ++q)
        if (K[q] == kLeftOut && !contains(st.mask[q], st.mask[b])) reset = true;
      if (reset) {
        reset_block();
        for (int32_t q = 1; q < b; ++q)
          if (K[q] == kLeftOut) K[q] = kTested;
      }
      for (int32_t q = 1; q < b; ++q) {
        if (K[q] == kLeftOut) continue;
        // An earlier term at a higher level that strictly contains b is left out. A term with
        // pairs(q, b) unlike pairs(q, b - 1) is left out too, and b's level is negated to record
        // it.
        if (std::abs(Y[q]) > c && contains(st.mask[q], st.mask[b]) && st.mask[q] != st.mask[b]) {
          sweep(q);
          K[q] = kLeftOut;
        } else if (pairs(q, b) != pairs(q, b - 1) && K[q] != kNoDf) {
          Y[b] = -std::abs(Y[b]);
          sweep(q);
          K[q] = kLeftOut;
        }
      }
      statistic(b);
      record_pattern(b);
      K[b] = kTested;
    }
    // Negated levels count as below c; the loop ends after level 1, or sooner when no position
    // lies below c.
    bool below = false;
    for (int32_t k = 1; k <= nM; ++k) below |= Y[k] < c;
    if (!(c > 1 && below)) break;
  }

  // 8. The conditioning table that the denominator-df step reads.
  for (int32_t j = 1; j <= pairs.nt; ++j)
    for (int32_t i = 1; i <= pairs.nt; ++i) {
      const int64_t w = static_cast<int64_t>(j - 1) * pairs.nt + i;
      // P is copied column by column into pairs.words with signs dropped: left out 0, kept or
      // tested 1, no df 2, the tested term itself 3.
      if (w <= pairs.words.size()) pairs.words(w) = std::abs(p_at(i, j));
    }

  // 9. Codes of tests that had to leave out a partly aliased term.
  for (int32_t k = nM; k >= 1; --k) {
    // A level negated in the marginality loop becomes 32 plus the level, so -2 gives 34; other
    // levels and user codes are written unchanged, and only within the bounds of codes.
    if (Y[k] <= 0) Y[k] = 32 - Y[k];
    if (codes.allocated() && k >= codes.lbound() && k <= codes.ubound()) codes(k) = Y[k];
  }
}

}  // namespace inference
