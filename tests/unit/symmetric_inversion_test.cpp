// Pivoted symmetric inversion (w6vsmi, w6vsmp) and Cholesky inversion (smilm), checked against
// the reference LAPACK on the same input and against hand-worked small cases.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "dense_oracle.h"
#include "engine/model/records/control.h"
#include "engine/model/state/fit_context.h"
#include "engine/model/numerics/symmetric_inversion.h"
#include "test_context.h"

namespace {

using oracle::Dense;

constexpr double kJunk = -12345.5;  // marks host-array words the routine must not touch

// The host array of one w6vsmi call: two words before the matrix, one between matrix and work
// area, two after the work area.
struct Host {
  // n is the order of the matrix, o the zero-based offset of its packed triangle in a, and w the
  // offset of the work area; the constructor fixes o at 2 and puts w one word past the end of the
  // matrix.
  int32_t n, o, w;
  std::vector<double> a;
  std::vector<int32_t> pos, piv;
  // logdet and nneg start at 99 so a test can see that they were written. mode_nsing goes in as
  // the mode and comes back as the count of set-aside variables. n_rank goes in as the order and
  // comes back as the rank, or as n after mode -100.
  double logdet = 99.0;
  int32_t mode_nsing = 0, n_rank = 0, nneg = 99;

  // piv(pos) copies the already filled pos because members are initialised in declaration order
  // and pos is declared before piv. Both therefore start as n entries of -7, which the mode -98
  // and -99 checks rely on.
  Host(const Dense& m, int32_t mode) : n(m.n), o(2), w(0), pos(static_cast<std::size_t>(m.n), -7), piv(pos) {
    const std::vector<double> p = oracle::pack(m);
    w = o + static_cast<int32_t>(p.size()) + 1;
    // The array holds w words, then a work area of 2*max(n,1)-1 words, then two junk words. For n
    // = 3 the packed triangle has 6 words, so w = 9 and the size is 16: the matrix sits at 2..7,
    // the gap word at 8, the work area at 9..13 and the junk at 14 and 15.
    a.assign(static_cast<std::size_t>(w) + 2 * std::max(n, 1) - 1 + 2, kJunk);
    std::copy(p.begin(), p.end(), a.begin() + o);
    mode_nsing = mode;
    n_rank = n;
  }
  // mode_nsing and n_rank are passed by reference and overwritten, so a second run on the same
  // Host would start from the outputs of the first.
  void run() { w6vsmi(a.data(), o, w, logdet, pos.data(), piv.data(), mode_nsing, n_rank, nneg); }
  Dense matrix() const { return oracle::unpack(a.data() + o, n); }
  bool outside_untouched() const {
    // end indexes the gap word just past the packed triangle; the work area is not checked, since
    // the routine may write there.
    const std::size_t end = static_cast<std::size_t>(o) + static_cast<std::size_t>(n) * (n + 1) / 2;
    return a[0] == kJunk && a[1] == kJunk && a[end] == kJunk && a[a.size() - 1] == kJunk &&
           a[a.size() - 2] == kJunk;
  }
};

// The negative-pivot count that the negatives output encodes.
int32_t decoded_negatives(int32_t nneg) { return nneg < 0 ? -nneg - 1 : nneg; }

// Expected result of the ordinary modes: the inverse of the retained variables `kept` (input
// indices, ascending) placed at `at` (positions), zeros elsewhere.
Dense placed_inverse(const Dense& input, const std::vector<int32_t>& kept, const std::vector<int32_t>& at) {
  // oracle::sub takes the rows and columns of kept in the order given, and Dense indexes from 1,
  // so inverse entry (i+1, j+1) is placed at (at[i], at[j]).
  const Dense inv = oracle::inverse(oracle::sub(input, kept));
  Dense out(input.n);
  for (std::size_t i = 0; i < kept.size(); ++i)
    for (std::size_t j = 0; j < kept.size(); ++j) out(at[i], at[j]) = inv(static_cast<int32_t>(i) + 1, static_cast<int32_t>(j) + 1);
  return out;
}

// iota(1, 3) gives {1, 2, 3}.
std::vector<int32_t> iota(int32_t from, int32_t count) {
  std::vector<int32_t> v(static_cast<std::size_t>(count));
  std::iota(v.begin(), v.end(), from);
  return v;
}

// ---- worked cases ---------------------------------------------------------------------------

struct WorkedCase {
  const char* name;
  std::vector<std::vector<double>> rows;
  // rank and set_aside are the values n_rank and mode_nsing take after modes -98 and 0.
  // negatives_output is the raw nneg; in these cases it is negative exactly where the mode -98
  // positions are not 1..n.
  int32_t rank, set_aside, negatives_output;
  double logdet;
  std::vector<int32_t> positions;    // after a mode -98 call
  std::vector<int32_t> pivot_order;  // after a mode 0 call
};

const std::vector<WorkedCase>& worked_cases() {
  // In the zero-pivot case the second diagonal becomes 1 - 1*1/1 = 0 after the first pivot, so
  // variable 3 is taken next with pivot 1, and variable 2 then gives 0 - 1*1/1 = -1. The pivots 1,
  // 1, -1 give log|det| = 0 and one negative. The duplicate case keeps 1, 3 and 4 with pivots 4, 3
  // - 1/4 = 2.75 and the remaining Schur term, and sets aside column 2.
  static const std::vector<WorkedCase> cases = {
      {"indefinite 3x3", {{2, 1, 0}, {1, -3, 1}, {0, 1, 4}}, 3, 0, 1, std::log(30.0), {1, 2, 3}, {1, 2, 3}},
      {"duplicate column 4x4",
       {{4, 4, 1, 0.5}, {4, 4, 1, 0.5}, {1, 1, 3, 0.2}, {0.5, 0.5, 0.2, 2}},
       3, 1, -1, std::log(4.0 * 2.75 * (2.0 - 0.0625 - (0.2 - 0.125) * (0.2 - 0.125) / 2.75)), {1, 3, 4, 2}, {2, 1, 3, 4}},
      {"zero pivot rescued by a later variable", {{1, 1, 0}, {1, 1, 1}, {0, 1, 1}}, 3, 0, -2, 0.0, {1, 3, 2}, {1, 3, 2}},
      {"tiny diagonal set aside", {{1e-6, 0, 0}, {0, 5e-14, 0}, {0, 0, 2}}, 2, 1, -1, std::log(1e-6 * 2.0), {1, 3, 2}, {2, 1, 3}},
      {"tiny diagonal above tolerance kept", {{1e-6, 0, 0}, {0, 2e-13, 0}, {0, 0, 2}}, 3, 0, 0, std::log(1e-6 * 2e-13 * 2.0), {1, 2, 3}, {1, 2, 3}},
      {"only the first pivot", {{1, 2, 3}, {2, 4, 6}, {3, 6, 9}}, 1, 2, -1, 0.0, {1, 3, 2}, {3, 2, 1}},
      {"order 1 negative", {{-0.5}}, 1, 0, 1, std::log(0.5), {1}, {1}},
      {"order 1 zero", {{0.0}}, 0, 1, 0, 0.0, {1}, {1}},
  };
  return cases;
}

TEST(W6vsmi, WorkedCasesGiveTheirCountsOrdersAndInverses) {
  for (const WorkedCase& c : worked_cases()) {
    SCOPED_TRACE(c.name);
    const Dense input = oracle::from_rows(c.rows);
    const int32_t n = input.n;

    // Mode -98 factorises in place, reports rank, set-aside count, negatives, log|det| and
    // positions, and must leave piv as it was.
    Host f(input, -98);
    f.run();
    EXPECT_EQ(f.n_rank, c.rank);
    EXPECT_EQ(f.mode_nsing, c.set_aside);
    EXPECT_EQ(f.nneg, c.negatives_output);
    // The tolerance is relative once |logdet| exceeds 1 and an absolute 1e-12 below that, which
    // covers the cases whose expected log-determinant is 0.
    EXPECT_NEAR(f.logdet, c.logdet, 1e-12 * std::max(1.0, std::fabs(c.logdet)));
    EXPECT_EQ(f.pos, c.positions);
    EXPECT_EQ(f.piv, std::vector<int32_t>(n, -7)) << "mode -98 writes no pivot order";
    EXPECT_TRUE(f.outside_untouched());

    // Mode 0: the retained variables' inverse in ascending input order at positions 1..r.
    Host g(input, 0);
    g.run();
    EXPECT_EQ(g.n_rank, c.rank);
    EXPECT_EQ(g.mode_nsing, c.set_aside);
    EXPECT_EQ(g.nneg, c.negatives_output);
    EXPECT_EQ(g.piv, c.pivot_order);
    // The first set_aside entries of the pivot order are the variables set aside and the rest are
    // retained. For the duplicate case, {2, 1, 3, 4} with one set aside gives kept {1, 3, 4} and
    // expected positions {1, 3, 4, 2}.
    std::vector<int32_t> kept(c.pivot_order.begin() + c.set_aside, c.pivot_order.end());
    std::sort(kept.begin(), kept.end());
    std::vector<int32_t> expect_pos = kept;
    expect_pos.insert(expect_pos.end(), c.pivot_order.begin(), c.pivot_order.begin() + c.set_aside);
    EXPECT_EQ(g.pos, expect_pos);
    EXPECT_LE(oracle::relative_difference(g.matrix(), placed_inverse(input, kept, iota(1, c.rank))), 1e-12);
    EXPECT_TRUE(g.outside_untouched());

    // Mode -100: the same values in the input order, set-aside rows and columns zero.
    Host h(input, -100);
    // Mode -100 reports n as the order and identity positions, but the same set-aside count,
    // negatives and pivot order as mode 0.
    h.run();
    EXPECT_EQ(h.n_rank, n);
    EXPECT_EQ(h.mode_nsing, c.set_aside);
    EXPECT_EQ(h.nneg, c.negatives_output);
    EXPECT_EQ(h.pos, iota(1, n));
    EXPECT_EQ(h.piv, c.pivot_order);
    // With at = kept, placed_inverse puts each retained entry back at its own input index and
    // leaves the set-aside rows and columns zero.
    EXPECT_LE(oracle::relative_difference(h.matrix(), placed_inverse(input, kept, kept)), 1e-12);
  }
}

TEST(W6vsmi, DuplicateColumnCaseInDetail) {
  const Dense input = oracle::from_rows({{4, 4, 1, 0.5}, {4, 4, 1, 0.5}, {1, 1, 3, 0.2}, {0.5, 0.5, 0.2, 2}});
  Host g(input, 0);
  g.run();
  // Retained variables 1, 3 and 4 become indices 1, 2 and 3 of this 3 x 3 inverse, which is why
  // full(1, 3) is compared with inv134(1, 2) and full(4, 4) with inv134(3, 3) below.
  const Dense inv134 = oracle::inverse(oracle::sub(input, {1, 3, 4}));
  const Dense out = g.matrix();
  for (int32_t i = 1; i <= 3; ++i)
    for (int32_t j = 1; j <= 3; ++j) EXPECT_NEAR(out(i, j), inv134(i, j), 1e-14);
  // In mode 0 the set-aside variable takes position 4, so row and column 4 must be exactly zero.
  for (int32_t k = 1; k <= 4; ++k) {
    EXPECT_EQ(out(4, k), 0.0);
    EXPECT_EQ(out(k, 4), 0.0);
  }
  Host h(input, -100);
  h.run();
  EXPECT_EQ(h.n_rank, 4);
  const Dense full = h.matrix();
  // In mode -100 the set-aside variable 2 keeps its input index, so its row is zero.
  for (int32_t k = 1; k <= 4; ++k) EXPECT_EQ(full(2, k), 0.0);
  EXPECT_NEAR(full(1, 3), inv134(1, 2), 1e-14);
  EXPECT_NEAR(full(4, 4), inv134(3, 3), 1e-14);
}

// An order of 0 or below returns before touching a, pos or piv. Only logdet, mode and nneg are
// reset to 0, and the order argument comes back unchanged.
TEST(W6vsmi, OrderBelowOneChangesOnlyTheScalarOutputs) {
  for (int32_t n : {0, -3}) {
    std::vector<double> a(6, kJunk);
    std::vector<int32_t> pos(2, -7), piv(2, -7);
    double logdet = 5.0;
    int32_t mode = -100, order = n, nneg = 4;
    // Offsets 1 and 3 lie inside the six-word array, so any access through them would change a
    // junk word and fail the equality check.
    w6vsmi(a.data(), 1, 3, logdet, pos.data(), piv.data(), mode, order, nneg);
    EXPECT_EQ(logdet, 0.0);
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(nneg, 0);
    EXPECT_EQ(order, n);
    EXPECT_EQ(a, std::vector<double>(6, kJunk));
    EXPECT_EQ(pos, std::vector<int32_t>(2, -7));
    EXPECT_EQ(piv, std::vector<int32_t>(2, -7));
  }
}

// Callers that share one variable between outputs see the last of the writes 7, 8, 9.
TEST(W6vsmi, SharedOutputVariablesHoldTheLastWrite) {
  const Dense input = oracle::from_rows({{1, 1, 0}, {1, 1, 1}, {0, 1, 1}});
  std::vector<double> p = oracle::pack(input);
  std::vector<double> a(p);
  // The five extra words are the work area, 2n - 1 for n = 3, placed directly after the packed
  // triangle because w equals its size.
  a.resize(p.size() + 5);
  std::vector<int32_t> pos(3), piv(3);
  double logdet = 0.0;
  // The same variable is passed as the mode and as the negatives output. It ends at -2, this
  // matrix's encoded negatives, so the negatives are written after the set-aside count.
  int32_t mode_and_negatives = -98, order = 3;
  w6vsmi(a.data(), 0, static_cast<int32_t>(p.size()), logdet, pos.data(), piv.data(), mode_and_negatives, order,
         mode_and_negatives);
  EXPECT_EQ(mode_and_negatives, -2);
  EXPECT_EQ(order, 3);
  int32_t mode = 0, order_and_negatives = 3;
  // a is restored from the packed copy because the first call overwrote it with factors.
  a = p;
  a.resize(p.size() + 5);
  // Here the order and the negatives share a variable; it ends at -2 rather than at the rank 3.
  w6vsmi(a.data(), 0, static_cast<int32_t>(p.size()), logdet, pos.data(), piv.data(), mode, order_and_negatives,
         order_and_negatives);
  EXPECT_EQ(order_and_negatives, -2);
  EXPECT_EQ(mode, 0);
}

// Mode -98 leaves U and D with U'DU equal to the interchanged input; mode -99 leaves D^-1 and
// U^-1, whose product U^-1 D^-1 U^-T is the inverse of the interchanged retained block.
TEST(W6vsmi, FactorModesHoldTheFactorsInPositionOrder) {
  struct Case {
    const char* name;
    Dense input;
  };
  const Case cases[] = {
      {"indefinite with interchanges", oracle::from_rows({{1, 1, 0, 2}, {1, 1, 1, 0}, {0, 1, 1, 3}, {2, 0, 3, -1}})},
      {"singular psd", oracle::semidefinite(9, 5, 7)},
      {"indefinite", oracle::indefinite(12, 4, 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host f(c.input, -98);
    f.run();
    const int32_t r = f.n_rank;
    const Dense fac = f.matrix();
    for (int32_t i = 1; i <= r; ++i)
      for (int32_t j = i; j <= r; ++j) {
        // U is unit upper triangular, with its strict upper part stored above the diagonal and D
        // on the diagonal. So (U'DU)(i, j) is the sum over l <= i of U(l, i) D(l) U(l, j), with
        // U(l, l) = 1. Input rows and columns are taken through pos.
        double s = 0.0;  // (U'DU)(i, j), U unit upper triangular
        for (int32_t l = 1; l <= i; ++l) s += (l == i ? 1.0 : fac(l, i)) * fac(l, l) * (l == j ? 1.0 : fac(l, j));
        EXPECT_NEAR(s, c.input(f.pos[i - 1], f.pos[j - 1]), 1e-12 * oracle::max_abs(c.input));
      }
    // Columns after the rank keep their (interchanged) input values.
    for (int32_t j = r + 1; j <= c.input.n; ++j)
      for (int32_t i = 1; i <= j; ++i) EXPECT_EQ(fac(i, j), c.input(f.pos[i - 1], f.pos[j - 1]));

    Host g(c.input, -99);
    g.run();
    EXPECT_EQ(g.pos, f.pos);
    // s is the set-aside count. After mode -99, piv keeps its first s entries and holds the first
    // r positions after them.
    const int32_t s = g.mode_nsing;
    for (int32_t k = 0; k < s; ++k) EXPECT_EQ(g.piv[k], -7) << "mode -99 leaves entries 1..s";
    for (int32_t k = 0; k < r; ++k) EXPECT_EQ(g.piv[s + k], g.pos[k]);
    const Dense inv = g.matrix();
    Dense product(r);
    // Mode -99 leaves U^-1 above the diagonal and D^-1 on it. So (U^-1 D^-1 U^-T)(i, j) sums V(i,
    // l) Dinv(l) V(j, l) over l from max(i, j) to r, with V(l, l) = 1.
    for (int32_t i = 1; i <= r; ++i)
      for (int32_t j = 1; j <= r; ++j)
        for (int32_t l = std::max(i, j); l <= r; ++l)
          product(i, j) += (l == i ? 1.0 : inv(i, l)) * inv(l, l) * (l == j ? 1.0 : inv(j, l));
    const Dense block = oracle::sub(c.input, std::vector<int32_t>(g.pos.begin(), g.pos.begin() + r));
    // The bound grows with the condition number of the retained block, as the error of any
    // computed inverse does.
    EXPECT_LE(oracle::relative_difference(product, oracle::inverse(block)), 1e-13 * oracle::condition(block));
  }
}

// ---- random matrices against LAPACK ---------------------------------------------------------

struct RandomCase {
  const char* kind;
  int32_t n, rank, negatives;
  Dense matrix;
};

// Each matrix takes the next seed, so no two cases share one; order 1 gives only the positive
// definite case.
std::vector<RandomCase> random_cases() {
  std::vector<RandomCase> cases;
  unsigned seed = 100;
  for (int32_t n : {1, 2, 3, 7, 30, 64, 137, 300, 600}) {
    cases.push_back({"positive definite", n, n, 0, oracle::positive_definite(n, ++seed)});
    if (n >= 2) {
      // For n = 7 the semidefinite case has rank 3 and the indefinite case expects 2 negatives;
      // max keeps both at least 1 for n = 2.
      const int32_t r = std::max(1, n / 2);
      cases.push_back({"semidefinite", n, r, 0, oracle::semidefinite(n, r, ++seed)});
      const int32_t g = std::max(1, n / 3);
      cases.push_back({"indefinite", n, n, g, oracle::indefinite(n, g, ++seed)});
    }
  }
  return cases;
}

TEST(W6vsmi, RandomMatricesAgreeWithLapack) {
  for (const RandomCase& c : random_cases()) {
    SCOPED_TRACE(std::string(c.kind) + " order " + std::to_string(c.n));
    for (int32_t mode : {0, -100}) {
      SCOPED_TRACE("mode " + std::to_string(mode));
      Host h(c.matrix, mode);
      h.run();
      // Mode -100 returns n as the order, so the rank is recovered as n minus the set-aside count.
      const int32_t r = mode == -100 ? c.n - h.mode_nsing : h.n_rank;
      EXPECT_EQ(r, c.rank);
      EXPECT_EQ(h.mode_nsing, c.n - c.rank);
      EXPECT_EQ(decoded_negatives(h.nneg), c.negatives);
      EXPECT_EQ(h.n_rank, mode == -100 ? c.n : c.rank);
      // The retained variables are the pivot-order entries after the set-aside ones, sorted into
      // input order to build the reference block.
      std::vector<int32_t> kept(h.piv.begin() + h.mode_nsing, h.piv.end());
      std::sort(kept.begin(), kept.end());
      const Dense block = oracle::sub(c.matrix, kept);
      // log|det| is taken over the retained block only, so a singular input still has a finite
      // expected value.
      EXPECT_NEAR(h.logdet, oracle::log_abs_det(block), 1e-9 * std::max(1.0, std::fabs(h.logdet)));
      const Dense expect = placed_inverse(c.matrix, kept, mode == -100 ? kept : iota(1, r));
      // Without interchanges for size, an indefinite factorisation may grow; positive
      // (semi)definite ones do not.
      EXPECT_LE(oracle::relative_difference(h.matrix(), expect),
                (c.negatives > 0 ? 1e-13 : 1e-15) * oracle::condition(block));
      EXPECT_TRUE(h.outside_untouched());
      if (mode == -100) {
        // A generalised inverse: A G A = A.
        const Dense g = h.matrix();
        const int32_t n = c.n;
        // A G A is formed with two plain triple loops, so it is checked only up to order 137 and
        // skipped for 300 and 600.
        if (n <= 137) {
          Dense ag(n), aga(n);
          for (int32_t j = 1; j <= n; ++j)
            for (int32_t l = 1; l <= n; ++l)
              for (int32_t i = 1; i <= n; ++i) ag(i, j) += c.matrix(i, l) * g(l, j);
          for (int32_t j = 1; j <= n; ++j)
            for (int32_t l = 1; l <= n; ++l)
              for (int32_t i = 1; i <= n; ++i) aga(i, j) += ag(i, l) * c.matrix(l, j);
          EXPECT_LE(oracle::relative_difference(aga, c.matrix), 1e-13 * oracle::condition(block));
        }
      }
    }
  }
}

// ---- w6vsmp ---------------------------------------------------------------------------------

TEST(W6vsmp, InterchangeMatchesPermutingTheFullMatrix) {
  // w6vsmp takes the array, the offset of the packed triangle, the two variables to interchange
  // and the order.
  const Dense input = oracle::indefinite(6, 2, 3);
  struct Swap {
    int32_t i, j;
  };
  for (const Swap s : {Swap{1, 6}, Swap{2, 4}, Swap{5, 3}, Swap{1, 2}, Swap{6, 5}}) {
    SCOPED_TRACE(std::to_string(s.i) + "<->" + std::to_string(s.j));
    std::vector<double> a = oracle::pack(input);
    // A junk word in front puts the triangle at offset 1 and lets the test see that nothing before
    // it is written.
    a.insert(a.begin(), kJunk);
    w6vsmp(a.data(), 1, s.i, s.j, 6);
    std::vector<int32_t> perm = iota(1, 6);
    std::swap(perm[s.i - 1], perm[s.j - 1]);
    EXPECT_EQ(a[0], kJunk);
    const Dense out = oracle::unpack(a.data() + 1, 6);
    // Values are compared exactly because an interchange only moves entries; the result must equal
    // the input with rows and columns i and j swapped.
    EXPECT_EQ(out.v, oracle::sub(input, perm).v);
  }
}

TEST(W6vsmp, DegenerateCallsChangeNothing) {
  const std::vector<double> p = oracle::pack(oracle::indefinite(4, 1, 4));
  struct Call {
    int32_t i, j, n;
  };
  // Each of these calls leaves the array as it was: i equal to j, an order of 0 or below, an index
  // of 0, and an index above the order.
  for (const Call c : {Call{2, 2, 4}, Call{1, 3, 0}, Call{1, 3, -2}, Call{0, 3, 4}, Call{2, 5, 4}}) {
    std::vector<double> a = p;
    w6vsmp(a.data(), 0, c.i, c.j, c.n);
    EXPECT_EQ(a, p) << c.i << " " << c.j << " " << c.n;
  }
}

// ---- smilm ----------------------------------------------------------------------------------

// Two threads keep OpenBLAS's threaded paths in play without crowding a busy machine.
class Smilm : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter selects the reference implementation when true and the OpenBLAS one when false,
  // as the instance names below show.
  void SetUp() override {
    lumexa_test::context().options.use_van_blas = GetParam();
    saved_threads_ = omp_get_max_threads();
    omp_set_num_threads(2);
  }
  // use_van_blas is restored to true rather than to its value before SetUp; the thread count is
  // restored from saved_threads_.
  void TearDown() override {
    lumexa_test::context().options.use_van_blas = true;
    omp_set_num_threads(saved_threads_);
  }
  int saved_threads_ = 1;
};

TEST_P(Smilm, PositiveDefiniteInverseAndLogDeterminantMatchLapack) {
  for (int32_t n : {1, 5, 64, 65, 200}) {
    SCOPED_TRACE("order " + std::to_string(n));
    const Dense input = oracle::positive_definite(n, 300 + n);
    double expect_logdet = 0.0;
    const Dense expect = oracle::cholesky_inverse(input, &expect_logdet);
    std::vector<double> a = oracle::pack(input);
    // unused is passed as the second array and must still hold 7 afterwards; status starts at -1
    // so the test can see it set.
    double logdet = 0.0, unused = 7.0;
    int32_t status = -1;
    // With the boolean false, the packed a is replaced by the inverse and logdet receives the
    // log-determinant.
    smilm(lumexa_test::context(), a.data(), &unused, n, logdet, false, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(unused, 7.0);
    EXPECT_NEAR(logdet, expect_logdet, 1e-12 * std::fabs(expect_logdet) + 1e-13);
    EXPECT_LE(oracle::relative_difference(oracle::unpack(a.data(), n), expect), 1e-12);

    // The same matrix through w6vsmi gives the same inverse and log-determinant.
    Host h(input, -100);
    // On a positive definite matrix w6vsmi finds no negatives and sets nothing aside. Its pivoted
    // inverse must agree with the Cholesky one to a looser 1e-10.
    h.run();
    EXPECT_EQ(h.nneg, 0);
    EXPECT_EQ(h.mode_nsing, 0);
    EXPECT_NEAR(h.logdet, logdet, 1e-10 * std::fabs(logdet) + 1e-12);
    EXPECT_LE(oracle::relative_difference(h.matrix(), expect), 1e-10);

    std::vector<double> b = oracle::pack(input);
    // With the boolean true only the factor is computed: the log-determinant is still returned,
    // the matrix comes back as it went in, and the second array may be null.
    smilm(lumexa_test::context(), b.data(), nullptr, n, logdet, true, status);
    EXPECT_EQ(status, 0);
    EXPECT_NEAR(logdet, expect_logdet, 1e-12 * std::fabs(expect_logdet) + 1e-13);
    EXPECT_EQ(b, oracle::pack(input)) << "factor only leaves the matrix";
  }
}

// Each expected status is the order of the first leading minor whose pivot is not positive. [[2,
// 1], [1, -3]] gives a second pivot of -3 - 1/2 = -3.5, and the singular matrix gives 4 - 2*2/1 =
// 0, so both give 2. A negative first diagonal gives 1. logdet becomes 0 and the packed matrix is
// unchanged.
TEST_P(Smilm, NotPositiveDefiniteLeavesTheMatrixAndNamesTheMinor) {
  struct Case {
    const char* name;
    Dense input;
    int32_t status;
  };
  const Case cases[] = {
      {"indefinite 3x3", oracle::from_rows({{2, 1, 0}, {1, -3, 1}, {0, 1, 4}}), 2},
      {"negative first", oracle::from_rows({{-1, 0}, {0, 1}}), 1},
      {"singular", oracle::from_rows({{1, 2, 3}, {2, 4, 6}, {3, 6, 9}}), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> p = oracle::pack(c.input);
    std::vector<double> a = p;
    double logdet = 5.0;
    int32_t status = 0;
    smilm(lumexa_test::context(), a.data(), nullptr, c.input.n, logdet, false, status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(logdet, 0.0);
    EXPECT_EQ(a, p);
  }
}

// With order 0, status and logdet become 0 and the array is not touched.
TEST_P(Smilm, EmptyMatrixNeedsNoCall) {
  double logdet = 5.0, a = kJunk;
  int32_t status = 3;
  smilm(lumexa_test::context(), &a, nullptr, 0, logdet, false, status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(logdet, 0.0);
  EXPECT_EQ(a, kJunk);
}

INSTANTIATE_TEST_SUITE_P(BothImplementations, Smilm, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "reference" : "openblas"; });

}  // namespace
