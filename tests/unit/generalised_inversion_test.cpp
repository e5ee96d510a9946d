/*
 * Checks four routines that overwrite a packed symmetric matrix with a generalised inverse and
 * return its log-determinant, the counts of singular and negative variables, and a list naming
 * them. run() embeds the matrix and a work area of the documented size in a sentinel-filled host
 * array, so a write anywhere else is caught. expected_ginverse() builds the reference: the dense
 * inverse of the retained principal submatrix, with zeros elsewhere. Tests range from small worked
 * cases and orders one and zero to pivot blocks, a duplicated variable, random matrices up to
 * order 600, thread-count independence and non-finite input.
 */
#include "engine/model/numerics/generalised_inversion.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "unit/dense_symmetric_reference.h"

namespace {

using dense_ref::Matrix;
using Routine = void (*)(double*, int32_t, int32_t, double&, int32_t*, int32_t&, int32_t, int32_t&);

// How a routine orders the variables it names in the list. kAscending orders by index; kOrderFound
// uses the reverse of that, as the tests compare. In the five-by-five test, an order-found list
// leaves the entries after the named ones unwritten.
enum class ListKind { kAscending, kOrderFound };

// One routine under test, with the work size it needs for order n and the order of its list.
struct Variant {
  const char* name;
  Routine fn;
  int64_t (*work)(int64_t n);  // reals the work area must hold
  ListKind list;
};

// Work sizes in reals. The main variant needs 2n - 1 below order 10 and 5n - 16 from 10 up, for
// example 9 for n = 5 and 44 for n = 12.
int64_t work_main(int64_t n) { return n < 10 ? 2 * n - 1 : 5 * n - 16; }
int64_t work_one(int64_t n) { return 2 * n - 1; }
int64_t work_two(int64_t n) { return 3 * n - 2; }

const Variant kVariants[] = {
    {"w6vsmige", w6vsmige, work_main, ListKind::kAscending},
    {"w6vsmige1", w6vsmige1, work_one, ListKind::kOrderFound},
    {"w6vsmige0", w6vsmige0, work_one, ListKind::kOrderFound},
    {"w6vsmige2", w6vsmige2, work_two, ListKind::kAscending},
};

// Preloaded into the host array and the list, so any slot that no longer holds them was written.
constexpr double kSentinel = 12345.678;
constexpr int32_t kListSentinel = -4242;

// Outputs of one run. The -1 defaults are placeholders overwritten by the routine;
// outside_untouched turns false when a sentinel outside the matrix and work area changed.
struct Result {
  Matrix g;
  std::vector<double> tol;
  double logdet = -1.0;
  int32_t nsing = -1;
  int32_t nneg = -1;
  std::vector<int32_t> list;
  bool outside_untouched = true;
};

// Runs a routine with the matrix after `o` reals of the host array and the work area, exactly as
// large as documented, after a gap; every other real of the host must come back unchanged.
Result run(const Variant& v, const Matrix& a, int32_t o = 3) {
  const int64_t n = a.n;
  const std::vector<double> p = dense_ref::packed(a);
  const int64_t np = static_cast<int64_t>(p.size());
  // The work area starts two reals after the matrix. With o = 3, the matrix occupies host[3, 3 +
  // np) and work begins at 5 + np, leaving a two-sentinel gap that must survive.
  const int64_t w = o + np + 2;
  // Order 0 gets no work area, so the whole host must come back as it was.
  const int64_t work = n > 0 ? v.work(n) : 0;
  // Five trailing sentinels catch writes past the end of the work area.
  std::vector<double> host(static_cast<std::size_t>(w + work + 5), kSentinel);
  std::copy(p.begin(), p.end(), host.begin() + o);
  Result r;
  // At least one slot, so the empty case can still check that list[0] was not written.
  r.list.assign(static_cast<std::size_t>(std::max<int64_t>(n, 1)), kListSentinel);
  // Passes the host base, the matrix offset o and the work offset w as reals from that base, the
  // output references, the list and the order.
  v.fn(host.data(), o, static_cast<int32_t>(w), r.logdet, r.list.data(), r.nsing, static_cast<int32_t>(n), r.nneg);
  // Unpacks the overwritten matrix region into a dense matrix; for n = 0, g is left as
  // constructed.
  if (n > 0) r.g = dense_ref::unpacked(host.data() + o, static_cast<int>(n));
  // Keeps the first min(n, work) reals of the work area as tol; NearSingularTwoByTwo compares them
  // exactly.
  r.tol.assign(host.begin() + w, host.begin() + w + std::min<int64_t>(n, work));
  // An exact comparison is enough, because every unwritten slot still holds the sentinel.
  for (int64_t k = 0; k < static_cast<int64_t>(host.size()); ++k) {
    const bool in_matrix = k >= o && k < o + np;
    const bool in_work = k >= w && k < w + work;
    if (!in_matrix && !in_work && host[k] != kSentinel) r.outside_untouched = false;
  }
  return r;
}

// The generalised inverse the routines promise: the inverse of the principal submatrix on the
// retained variables, zero rows and columns for the singular ones.
Matrix expected_ginverse(const Matrix& a, const std::vector<int>& singular) {
  // Variables are numbered from 1; keep holds those not listed as singular, in ascending order.
  std::vector<int> keep;
  for (int i = 1; i <= a.n; ++i) {
    if (std::find(singular.begin(), singular.end(), i) == singular.end()) keep.push_back(i);
  }
  Matrix g(a.n);
  // With every variable singular, the expected inverse is the matrix as constructed.
  if (keep.empty()) return g;
  // A failure here means the retained submatrix itself is singular, so the test case is ill-posed.
  const dense_ref::Inverse inv = dense_ref::gauss_jordan(dense_ref::principal(a, keep));
  EXPECT_TRUE(inv.ok);
  for (std::size_t x = 0; x < keep.size(); ++x) {
    for (std::size_t y = 0; y < keep.size(); ++y) {
      g(keep[x], keep[y]) = inv.inv(static_cast<int>(x) + 1, static_cast<int>(y) + 1);
    }
  }
  return g;
}

TEST(GeneralisedInversion, WorkedFiveByFiveWithSingularAndNegativeVariables) {
  const Matrix a = dense_ref::from_rows({{5, 1, 0.5, 1, 0},
                                         {1, 3, 0.2, 3, 0},
                                         {0.5, 0.2, -2, 0.2, 0},
                                         {1, 3, 0.2, 3, 0},
                                         {0, 0, 0, 0, 0}});
  const Matrix expected = expected_ginverse(a, {2, 5});
  for (const auto& v : kVariants) {
    SCOPED_TRACE(v.name);
    const Result r = run(v, a);
    EXPECT_EQ(r.nsing, 2);
    EXPECT_EQ(r.nneg, 1);
    EXPECT_NEAR(r.logdet, std::log(28.75), 1e-13);
    const std::vector<int32_t> head(r.list.begin(), r.list.begin() + 3);
    if (v.list == ListKind::kAscending) {
      // Singular variables appear as their index and negative ones negated: 2, -3, 5.
      EXPECT_EQ(head, (std::vector<int32_t>{2, -3, 5}));
    } else {
      EXPECT_EQ(head, (std::vector<int32_t>{5, -3, 2}));
      // Only three variables are named, so entries 4 and 5 keep the sentinel set by run.
      EXPECT_EQ(r.list[3], kListSentinel);
      EXPECT_EQ(r.list[4], kListSentinel);
    }
    EXPECT_LT(dense_ref::max_rel_diff(r.g, expected), 1e-14);
    for (int i = 1; i <= 5; ++i) {
      for (int s : {2, 5}) {
        // Rows and columns of singular variables must be exact zeros, not small values.
        EXPECT_EQ(r.g(s, i), 0.0);
        EXPECT_EQ(r.g(i, s), 0.0);
      }
    }
    EXPECT_TRUE(r.outside_untouched);
  }
}

TEST(GeneralisedInversion, NearSingularTwoByTwo) {
  // Only variable 1 is retained, so g(1,1) = 1/4 and logdet = log 4. The expected tolerances are
  // 4e-10, which is 1e-10 times the first diagonal, and 1e-12, the threshold named in
  // OrderOneAndEmpty.
  const Matrix a = dense_ref::from_rows({{4, 0.001}, {0.001, 1e-14}});
  for (const auto& v : kVariants) {
    SCOPED_TRACE(v.name);
    const Result r = run(v, a);
    EXPECT_EQ(r.nsing, 1);
    EXPECT_EQ(r.nneg, 0);
    EXPECT_DOUBLE_EQ(r.logdet, std::log(4.0));
    EXPECT_EQ(r.g(1, 1), 0.25);
    EXPECT_EQ(r.g(1, 2), 0.0);
    EXPECT_EQ(r.g(2, 2), 0.0);
    EXPECT_EQ(r.tol, (std::vector<double>{4e-10, 1e-12}));
    EXPECT_EQ(r.list[0], 2);
  }
}

// A pair whose determinant is negligible is pivoted as any refused pair: the second variable
// alone, after which the first is singular, not a made-up negative pivot.
TEST(GeneralisedInversion, NegligiblePairIsRefusedLikeAnyOther) {
  // The pair's determinant is 1 - 1 = 0. Variable 2 alone pivots on 1, leaving variable 1 with 1 -
  // 1 = 0, so g is zero except for a single 1 and logdet is log 1 = 0.
  const Matrix a = dense_ref::from_rows({{1, 1}, {1, 1}});
  for (const auto& v : kVariants) {
    SCOPED_TRACE(v.name);
    const Result r = run(v, a);
    EXPECT_EQ(r.nsing, 1);
    EXPECT_EQ(r.nneg, 0);
    EXPECT_EQ(r.list[0], 1);
    EXPECT_EQ(r.g.v, (std::vector<double>{0, 0, 0, 1}));
    EXPECT_EQ(r.logdet, 0.0);
  }
}

TEST(GeneralisedInversion, OrderOneAndEmpty) {
  struct Case {
    double a;
    int32_t nsing, nneg;
    double g;
  };
  // Only a diagonal below 1e-12 in magnitude is singular on its own.
  const Case cases[] = {{5e-13, 1, 0, 0.0}, {-5e-13, 1, 0, 0.0}, {2e-12, 0, 0, 5e11}, {-4, 0, 1, -0.25}, {8, 0, 0, 0.125}};
  // 5e-13 of either sign is singular, 2e-12 is kept with inverse 5e11, and -4 counts as one
  // negative with inverse -0.25.
  for (const auto& v : kVariants) {
    SCOPED_TRACE(v.name);
    for (const auto& c : cases) {
      const Result r = run(v, dense_ref::from_rows({{c.a}}));
      EXPECT_EQ(r.nsing, c.nsing) << c.a;
      EXPECT_EQ(r.nneg, c.nneg) << c.a;
      EXPECT_DOUBLE_EQ(r.g(1, 1), c.g) << c.a;
      // logdet is 0 for a singular variable and log|a| otherwise, for example log 8 for the last
      // case.
      EXPECT_DOUBLE_EQ(r.logdet, c.nsing ? 0.0 : std::log(std::fabs(c.a))) << c.a;
    }
    // At order zero every output is zero, and neither the one-slot list nor any host real is
    // written.
    const Result empty = run(v, Matrix(0));
    EXPECT_EQ(empty.logdet, 0.0);
    EXPECT_EQ(empty.nsing, 0);
    EXPECT_EQ(empty.nneg, 0);
    EXPECT_EQ(empty.list[0], kListSentinel);
    EXPECT_TRUE(empty.outside_untouched);
  }
}

TEST(GeneralisedInversion, TwelveVariablesTakeAFourVariableBlockAtTheEnd) {
  std::mt19937_64 gen(12);
  const Matrix a = dense_ref::udu({1.5, 0.7, 2.0, 1.1, 0.9, 1.3, 0.6, 1.8, 1.0, 1.2, 0.8, 1.4}, gen);
  const dense_ref::Inverse inv = dense_ref::gauss_jordan(a);
  const Result r = run(kVariants[0], a);
  EXPECT_EQ(r.nsing, 0);
  EXPECT_EQ(r.nneg, 0);
  // The main variant's list here holds a code per variable: eight 1s, then 3, 3, 3, 4 for the
  // final four-variable block.
  EXPECT_EQ(r.list, (std::vector<int32_t>{1, 1, 1, 1, 1, 1, 1, 1, 3, 3, 3, 4}));
  EXPECT_LT(dense_ref::max_rel_diff(r.g, inv.inv), 1e-13);
  EXPECT_NEAR(r.logdet, static_cast<double>(inv.logabsdet), 1e-12);
  // Pairs only: (11, 12), (9, 10), ... (1, 2).
  const Result r2 = run(kVariants[3], a);
  EXPECT_EQ(r2.list, (std::vector<int32_t>{2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1}));
  EXPECT_LT(dense_ref::max_rel_diff(r2.g, inv.inv), 1e-13);
}

TEST(GeneralisedInversion, DuplicatedVariableRefusesTheFourBlockAndIsFoundSingular) {
  std::mt19937_64 gen(9);
  Matrix a = dense_ref::udu({1.5, 0.7, 2.0, 1.1, 0.9, 1.3, 0.6, 1.8, 1.0, 1.2, 0.8, 1.4}, gen);
  for (int i = 1; i <= 12; ++i) {
    // After this loop, variables 9 and 10 have equal rows and columns, so one of them must be
    // singular.
    a(9, i) = a(10, i);
    a(i, 9) = a(i, 10);
  }
  // At i = 9 the loop leaves a(9,9) holding the old a(10,9), so the diagonal is copied last.
  a(9, 9) = a(10, 10);
  const Matrix expected = expected_ginverse(a, {9});
  for (const auto& v : kVariants) {
    SCOPED_TRACE(v.name);
    const Result r = run(v, a);
    EXPECT_EQ(r.nsing, 1);
    EXPECT_EQ(r.nneg, 0);
    EXPECT_EQ(r.list[0], 9);
    // No infinity or NaN from the dropped pivot may reach the result.
    for (double x : r.g.v) EXPECT_TRUE(std::isfinite(x));
    EXPECT_LT(dense_ref::max_rel_diff(r.g, expected), 1e-11);
    // A G A = A.
    EXPECT_LT(dense_ref::max_rel_diff(dense_ref::multiply(dense_ref::multiply(a, r.g), a), a), 1e-12);
  }
  const Result r = run(kVariants[0], a);
  // Pair (11, 12), then 10 alone and 9 singular; the entries after the list keep their codes.
  EXPECT_EQ(std::vector<int32_t>(r.list.begin() + 8, r.list.end()), (std::vector<int32_t>{0, 1, 2, 1}));
}

// Runs a routine with the given number of OpenMP threads.
Result run_with_threads(const Variant& v, const Matrix& a, int threads) {
  // Restores the previous thread count so later tests run as before.
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  Result r = run(v, a);
  omp_set_num_threads(saved);
  return r;
}

TEST(GeneralisedInversion, NegativeDefiniteOrder103IsTheSameWithAnyThreadCount) {
  // All 103 pivots are negative, so the list is -1 to -103. memcmp requires bit-identical inverses
  // for 1, 3 and 8 threads, not merely close ones.
  std::mt19937_64 gen(103);
  std::uniform_real_distribution<double> mag(0.5, 2.0);
  std::vector<double> d(103);
  for (auto& x : d) x = -mag(gen);
  const Matrix a = dense_ref::udu(d, gen);
  const Result one = run_with_threads(kVariants[0], a, 1);
  const Result eight = run_with_threads(kVariants[0], a, 8);
  const Result three = run_with_threads(kVariants[0], a, 3);
  EXPECT_EQ(one.nneg, 103);
  EXPECT_EQ(one.nsing, 0);
  std::vector<int32_t> expected_list(103);
  for (int i = 0; i < 103; ++i) expected_list[i] = -(i + 1);
  EXPECT_EQ(one.list, expected_list);
  EXPECT_EQ(std::memcmp(one.g.v.data(), eight.g.v.data(), one.g.v.size() * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(one.g.v.data(), three.g.v.data(), one.g.v.size() * sizeof(double)), 0);
  EXPECT_EQ(one.logdet, eight.logdet);
  EXPECT_EQ(eight.list, expected_list);
  const dense_ref::Inverse inv = dense_ref::gauss_jordan(a);
  EXPECT_LT(dense_ref::max_rel_diff(one.g, inv.inv), 1e-12);
  EXPECT_NEAR(one.logdet, static_cast<double>(inv.logabsdet), 1e-10);
}

enum class Kind { kPositiveDefinite, kSemiDefinite, kIndefinite };

// Pivots for U D U': positive in [0.5, 2]; zeros at random places for the semi-definite kind;
// negatives for the indefinite kind, never two in a row (a four-variable block may hold two
// negative pivots without counting them).
std::vector<double> pivots(int n, Kind kind, std::mt19937_64& gen) {
  // coin gives each pivot a one-in-four chance of being zeroed or negated.
  std::uniform_real_distribution<double> mag(0.5, 2.0);
  std::uniform_int_distribution<int> coin(0, 3);
  std::vector<double> d(n);
  for (int i = 0; i < n; ++i) {
    d[i] = mag(gen);
    if (kind == Kind::kSemiDefinite && coin(gen) == 0) d[i] = 0.0;
    // Checking d[i - 1] > 0 keeps negatives apart; the i == 0 test avoids reading before the
    // start.
    if (kind == Kind::kIndefinite && coin(gen) == 0 && (i == 0 || d[i - 1] > 0)) d[i] = -d[i];
  }
  return d;
}

// Random matrices of orders 1 to 600: counts and log-determinant from the construction, the
// generalised inverse against a dense Gauss-Jordan inverse of the retained variables, and
// A G A = A where variables are singular.
TEST(GeneralisedInversion, RandomMatricesAgreeWithADenseInverse) {
  std::mt19937_64 gen(2024);
  struct Case {
    int n;
    Kind kind;
  };
  std::vector<Case> cases;
  // Orders span both sides of 10, where the main variant's work size changes, up to 157.
  for (int n : {1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, 14, 17, 31, 64, 99, 100, 101, 104, 157}) {
    for (Kind k : {Kind::kPositiveDefinite, Kind::kSemiDefinite, Kind::kIndefinite}) cases.push_back({n, k});
  }
  cases.push_back({311, Kind::kIndefinite});
  cases.push_back({600, Kind::kSemiDefinite});
  for (const auto& c : cases) {
    const std::vector<double> d = pivots(c.n, c.kind, gen);
    const Matrix a = dense_ref::udu(d, gen);
    std::vector<int> singular;
    int negatives = 0;
    double logdet = 0.0;
    // The reference comes from the pivots: a zero pivot is a singular variable, a negative one
    // adds to the count, and logdet sums log|d| over the rest.
    for (int i = 1; i <= c.n; ++i) {
      if (d[i - 1] == 0.0) singular.push_back(i);
      if (d[i - 1] < 0.0) ++negatives;
      if (d[i - 1] != 0.0) logdet += std::log(std::fabs(d[i - 1]));
    }
    const Matrix expected = expected_ginverse(a, singular);
    for (const auto& v : kVariants) {
      if (v.fn == w6vsmige0) continue;  // the same routine as w6vsmige1
      SCOPED_TRACE(std::string(v.name) + " n=" + std::to_string(c.n) + " kind=" + std::to_string(int(c.kind)));
      const Result r = run(v, a);
      ASSERT_EQ(r.nsing, static_cast<int32_t>(singular.size()));
      EXPECT_EQ(r.nneg, negatives);
      // The tolerance scales with |logdet|, but never falls below 1e-9.
      EXPECT_NEAR(r.logdet, logdet, 1e-9 * std::max(1.0, std::fabs(logdet)));
      EXPECT_LT(dense_ref::max_rel_diff(r.g, expected), 1e-10);
      // A G A = A is only checked with singular variables; otherwise G was already compared with
      // the full inverse.
      if (!singular.empty()) {
        EXPECT_LT(dense_ref::max_rel_diff(dense_ref::multiply(dense_ref::multiply(a, r.g), a), a), 1e-10);
      }
      // The list names the singular and negative variables.
      std::vector<int32_t> named(r.list.begin(), r.list.begin() + r.nsing + r.nneg);
      std::vector<int32_t> want;
      for (int i = 1; i <= c.n; ++i) {
        if (d[i - 1] == 0.0) want.push_back(i);
        if (d[i - 1] < 0.0) want.push_back(-i);
      }
      // Order-found lists name the same variables in the reverse order.
      if (v.list == ListKind::kOrderFound) std::reverse(want.begin(), want.end());
      EXPECT_EQ(named, want);
      EXPECT_TRUE(r.outside_untouched);
    }
  }
}

TEST(GeneralisedInversion, ParallelUpdatesDoNotDependOnTheThreadCount) {
  std::mt19937_64 gen(77);
  // For each order and kind, 2 and 8 threads must give bitwise the same inverse, logdet, list and
  // counts as 1 thread.
  for (int n : {100, 101, 230}) {
    for (Kind kind : {Kind::kPositiveDefinite, Kind::kSemiDefinite, Kind::kIndefinite}) {
      const Matrix a = dense_ref::udu(pivots(n, kind, gen), gen);
      const Result one = run_with_threads(kVariants[0], a, 1);
      for (int threads : {2, 8}) {
        const Result many = run_with_threads(kVariants[0], a, threads);
        EXPECT_EQ(std::memcmp(one.g.v.data(), many.g.v.data(), one.g.v.size() * sizeof(double)), 0) << n;
        EXPECT_EQ(one.logdet, many.logdet);
        EXPECT_EQ(one.list, many.list);
        EXPECT_EQ(one.nsing, many.nsing);
        EXPECT_EQ(one.nneg, many.nneg);
      }
    }
  }
}

// Non-finite input gives non-finite numbers, not a crash or a hang.
TEST(GeneralisedInversion, NonFiniteInputEndsNormally) {
  std::mt19937_64 gen(5);
  Matrix a = dense_ref::udu(pivots(40, Kind::kPositiveDefinite, gen), gen);
  // The NaN is placed symmetrically off the diagonal and an infinity on it. Only the sentinel
  // check is asserted, not any output value.
  a(7, 30) = a(30, 7) = std::nan("");
  a(12, 12) = INFINITY;
  for (const auto& v : kVariants) {
    const Result r = run(v, a);
    EXPECT_TRUE(r.outside_untouched) << v.name;
  }
}

}  // namespace
