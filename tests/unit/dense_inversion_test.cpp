// Blocked dense inversion (smidense): hand-worked cases, the tolerance rule, the factor, and
// random matrices across the sizes where it changes method (serial, parallel, panel and block
// steps), against the reference LAPACK and between one and eight threads.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dense_oracle.h"
#include "engine/model/records/control.h"
#include "engine/model/numerics/dense_inversion.h"
#include "engine/model/state/fit_context.h"
#include "test_context.h"

namespace {

using oracle::Dense;

struct Result {
  std::vector<double> a, r;
  std::vector<int32_t> mark;
  double logdet = 0.0;
  int32_t nzero = -1, nsing = -1, nneg = -1;
};

Result run(const Dense& input, int32_t mode, int32_t digits) {
  Result out;
  out.a = oracle::pack(input);  // the lower triangle by rows
  out.r.assign(static_cast<std::size_t>(input.n), -5.0);
  out.mark.assign(static_cast<std::size_t>(input.n), 77);
  std::vector<double> work(static_cast<std::size_t>(160) * std::max(input.n, 1), 0.0);
  smidense(lumexa_test::context(), out.a.data(), input.n, out.logdet, out.r.data(), out.mark.data(), work.data(), out.nzero, out.nsing,
           out.nneg, mode, digits);
  return out;
}

// Input indices whose pivots were accepted (r nonzero after a factorisation).
std::vector<int32_t> retained(const Result& f) {
  std::vector<int32_t> keep;
  for (std::size_t i = 0; i < f.r.size(); ++i)
    if (f.r[i] != 0.0) keep.push_back(static_cast<int32_t>(i) + 1);
  return keep;
}

// The inverse of the retained block in place, zero rows and columns elsewhere.
Dense expected_inverse(const Dense& input, const std::vector<int32_t>& keep) {
  const Dense inv = oracle::inverse(oracle::sub(input, keep));
  Dense out(input.n);
  for (std::size_t i = 0; i < keep.size(); ++i)
    for (std::size_t j = 0; j < keep.size(); ++j)
      out(keep[i], keep[j]) = inv(static_cast<int32_t>(i) + 1, static_cast<int32_t>(j) + 1);
  return out;
}

class ThreadCount {
 public:
  explicit ThreadCount(int n) : saved_(omp_get_max_threads()) { omp_set_num_threads(n); }
  ~ThreadCount() { omp_set_num_threads(saved_); }

 private:
  int saved_;
};

TEST(Smidense, OrderZeroSetsOnlyTheScalars) {
  double a = 3.0, r = 4.0, work = 5.0, logdet = 9.0;
  int32_t mark = 6, nzero = 1, nsing = 2, nneg = 3;
  smidense(lumexa_test::context(), &a, 0, logdet, &r, &mark, &work, nzero, nsing, nneg, 0, 0);
  EXPECT_EQ(logdet, 0.0);
  EXPECT_EQ(nzero + nsing + nneg, 0);
  EXPECT_EQ(a, 3.0);
  EXPECT_EQ(r, 4.0);
  EXPECT_EQ(mark, 6);
  EXPECT_EQ(work, 5.0);
}

TEST(Smidense, OrderOne) {
  const Result inv = run(oracle::from_rows({{4.0}}), 0, 0);
  EXPECT_DOUBLE_EQ(inv.logdet, std::log(4.0));
  EXPECT_EQ(inv.r[0], 0.25);
  EXPECT_EQ(inv.a[0], 0.25);
  EXPECT_EQ(inv.mark[0], 0);
  const Result fac = run(oracle::from_rows({{-2.0}}), 1, 0);
  EXPECT_EQ(fac.a[0], -2.0);
  EXPECT_EQ(fac.r[0], -0.5);
  EXPECT_EQ(fac.nneg, 1);
  EXPECT_EQ(fac.mark[0], -1);
}

TEST(Smidense, ZeroRowIsCountedTwiceAndComesBackZero) {
  const Dense input = oracle::from_rows({{4, 1, 0, 0.5}, {1, 3, 0, 0.25}, {0, 0, 0, 0}, {0.5, 0.25, 0, 2}});
  const Result inv = run(input, 0, 0);
  EXPECT_EQ(inv.nzero, 1);
  EXPECT_EQ(inv.nsing, 1);
  EXPECT_EQ(inv.nneg, 0);
  EXPECT_EQ(inv.mark, (std::vector<int32_t>{3, 0, 3, 0}));  // compacted: entries behind keep values
  EXPECT_LE(oracle::relative_difference(oracle::unpack(inv.a.data(), 4), expected_inverse(input, {1, 2, 4})), 1e-15);
  EXPECT_NEAR(inv.logdet, oracle::log_abs_det(oracle::sub(input, {1, 2, 4})), 1e-14);
  EXPECT_EQ(inv.r[2], 0.0);

  // A zero diagonal with an off-diagonal entry is not a zero row.
  const Result other = run(oracle::from_rows({{0, 1}, {1, 2}}), 0, 0);
  EXPECT_EQ(other.nzero, 0);
  EXPECT_EQ(other.nsing, 0);
  EXPECT_EQ(other.nneg, 1);
}

TEST(Smidense, NegativeDefiniteMarksEveryRow) {
  const ThreadCount one(1);
  for (int32_t n : {5, 150}) {
    Dense input = oracle::positive_definite(n, 900 + n);
    for (double& x : input.v) x = -x;
    const Result inv = run(input, 0, 0);
    EXPECT_EQ(inv.nneg, n);
    EXPECT_EQ(inv.nsing, 0);
    for (int32_t i = 1; i <= n; ++i) EXPECT_EQ(inv.mark[i - 1], -i);
    EXPECT_LE(oracle::relative_difference(oracle::unpack(inv.a.data(), n), oracle::inverse(input)),
              1e-15 * oracle::condition(input));
  }
}

// 2x2 [[0.25 + delta, 0.5], [0.5, 1]]: the second row pivots first (1), the first then has the
// pivot delta against the tolerance 0.25 R + 1e-10 from its input diagonal.
TEST(Smidense, DigitsSetTheTolerance) {
  struct Case {
    int32_t digits;
    double delta;
    bool singular;
  };
  const Case cases[] = {
      {3, 2e-5, true},     {4, 2e-5, true},     {1, 2e-5, true},  {5, 2e-5, false},  // R 1e-4 up to 4 digits
      {5, 2e-6, true},     {6, 2e-6, false},                                       // R = 1/10^D from 5 on
      {0, 1.1e-10, true},  {-3, 1.1e-10, true}, {12, 1.1e-10, false},              // R 1e-10 below 1
      {40, 1.1e-10, false}, {40, 0.9e-10, true},  // 10^40 overflows single precision: R 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("digits " + std::to_string(c.digits) + " delta " + std::to_string(c.delta));
    const Result f = run(oracle::from_rows({{0.25 + c.delta, 0.5}, {0.5, 1.0}}), 1, c.digits);
    EXPECT_EQ(f.nsing, c.singular ? 1 : 0);
    EXPECT_EQ(f.r[0] == 0.0, c.singular);
    EXPECT_EQ(f.mark[0], c.singular ? 1 : 0);
    EXPECT_EQ(f.r[1], 1.0);
  }
}

// Mode 1 leaves L D L': row k holds the eliminated row (d(k) on the diagonal), so the input is the
// sum over accepted pivots of v_k v_k' / d(k); r holds 1/d and the marks stay in place.
TEST(Smidense, FactorModeReproducesTheInput) {
  const ThreadCount one(1);
  for (int32_t n : {3, 120, 450}) {
    SCOPED_TRACE("order " + std::to_string(n));
    Dense input = oracle::indefinite(n, n / 3, 700 + n);
    // Variable 1 a copy of variable 2: eliminated from the last row up, it is found singular.
    for (int32_t k = 1; k <= n; ++k) input(1, k) = input(k, 1) = input(2, k);
    input(1, 1) = input(2, 2);
    const Result f = run(input, 1, 0);
    EXPECT_EQ(f.nsing, 1);
    EXPECT_EQ(f.mark[0], 1);
    EXPECT_EQ(f.r[0], 0.0);
    Dense sum(n);
    for (int32_t k = 1; k <= n; ++k) {
      if (f.r[k - 1] == 0.0) continue;
      const double* v = f.a.data() + static_cast<std::size_t>(k) * (k - 1) / 2;
      EXPECT_EQ(f.r[k - 1], 1.0 / v[k - 1]);
      for (int32_t i = 1; i <= k; ++i)
        for (int32_t j = 1; j <= k; ++j) sum(i, j) += v[i - 1] * v[j - 1] * f.r[k - 1];
    }
    EXPECT_LE(oracle::relative_difference(sum, input), 1e-13 * oracle::condition(oracle::sub(input, retained(f))));
    int32_t negatives = 0;
    for (int32_t k = 1; k <= n; ++k) negatives += f.mark[k - 1] == -k ? 1 : 0;
    EXPECT_EQ(negatives, f.nneg);
  }
}

// ---- random matrices across the method thresholds -------------------------------------------

// Variables n-30, n-95 and 505 (n-2 for smaller n) copies of their successors, n-200 zero.
Dense with_duplicates(Dense a) {
  const int32_t n = a.n;
  for (int32_t d : {n - 30, n - 95, 505 < n ? 505 : n - 2}) {
    for (int32_t k = 1; k <= n; ++k) a(d, k) = a(k, d) = a(d + 1, k);
    a(d, d) = a(d + 1, d + 1);
  }
  for (int32_t k = 1; k <= n; ++k) a(n - 200, k) = a(k, n - 200) = 0.0;
  return a;
}

struct RandomCase {
  std::string kind;
  int32_t n, singular, negatives;
  Dense matrix;
};

// Orders around 100 (serial / parallel factorisation and inversion), 400 (panels) and 500
// (inversion block steps). The indefinite and rank-deficient kinds are built so that a
// factorisation without interchanges is stable on them, so the results can be held tightly to
// LAPACK's.
const std::vector<RandomCase>& random_cases() {
  static std::vector<RandomCase> cases;
  if (!cases.empty()) return cases;
  unsigned seed = 500;
  for (int32_t n : {2, 3, 50, 101, 102, 150, 402, 403, 450, 500, 501, 545, 700}) {
    cases.push_back({"positive definite", n, 0, 0, oracle::positive_definite(n, ++seed)});
    const int32_t neg = std::max(1, n / 4);
    cases.push_back({"indefinite", n, 0, neg, oracle::dominant_indefinite(n, neg, ++seed)});
    if (n >= 50) {
      // Eliminated from the last row up, the leading n - rank rows are found singular.
      const int32_t rank = n - n / 5;
      cases.push_back({"semidefinite", n, n - rank, 0, oracle::trailing_rank(n, rank, ++seed)});
    }
    if (n >= 402) {
      // Singular rows inside the panels and the inversion blocks: duplicates of their successors
      // and one zero row.
      cases.push_back({"duplicates and a zero row", n, 4, 0, with_duplicates(oracle::positive_definite(n, ++seed))});
    }
  }
  return cases;
}

TEST(Smidense, RandomMatricesAgreeWithLapack) {
  const ThreadCount one(1);
  for (const RandomCase& c : random_cases()) {
    SCOPED_TRACE(c.kind + " order " + std::to_string(c.n));
    const Result fac = run(c.matrix, 1, 0);
    const Result inv = run(c.matrix, 0, 0);
    EXPECT_EQ(fac.nsing, c.singular);
    EXPECT_EQ(fac.nneg, c.negatives);
    EXPECT_EQ(fac.nzero, c.kind == "duplicates and a zero row" ? 1 : 0);
    EXPECT_EQ(inv.nsing, fac.nsing);
    EXPECT_EQ(inv.nneg, fac.nneg);

    const std::vector<int32_t> keep = retained(fac);
    const Dense block = oracle::sub(c.matrix, keep);
    const double tol = 1e-15 * oracle::condition(block);
    EXPECT_NEAR(fac.logdet, oracle::log_abs_det(block), 1e-13 * std::max(1.0, std::fabs(fac.logdet)));
    EXPECT_EQ(inv.logdet, fac.logdet);
    const Dense got = oracle::unpack(inv.a.data(), c.n);
    EXPECT_LE(oracle::relative_difference(got, expected_inverse(c.matrix, keep)), tol);
    for (int32_t i = 1; i <= c.n; ++i) {
      EXPECT_EQ(inv.r[i - 1], got(i, i));
      if (fac.r[i - 1] == 0.0) {
        for (int32_t j = 1; j <= c.n; ++j) ASSERT_EQ(got(i, j), 0.0) << i << "," << j;
      }
    }
    // Marks: singular rows k, negative pivots -k, compacted to the front after the inversion.
    std::vector<int32_t> nonzero;
    for (int32_t k = 1; k <= c.n; ++k) {
      EXPECT_EQ(fac.mark[k - 1], fac.r[k - 1] == 0.0 ? k : (fac.r[k - 1] < 0.0 ? -k : 0));
      if (fac.mark[k - 1] != 0) nonzero.push_back(fac.mark[k - 1]);
    }
    std::vector<int32_t> compacted = fac.mark;
    std::copy(nonzero.begin(), nonzero.end(), compacted.begin());
    EXPECT_EQ(inv.mark, compacted);
  }
}

// The factorisation's parallel loops give each row to one lane, so its result has the same bits
// for any thread count; the inversion's partial sums are split over up to 8 slots, which changes
// only their order.
TEST(Smidense, OneAndEightThreadsAgree) {
  struct Case {
    const char* name;
    Dense matrix;
    bool factor;  // also compare mode 1
  };
  // Order 110: parallel elimination down to row 99, parallel inversion products from row 100.
  // Order 130 with singular rows among them; order 545: panels, the parallel steps after them
  // and block steps of the inversion.
  Dense singular = oracle::positive_definite(130, 77);
  for (int32_t k = 1; k <= 130; ++k) singular(105, k) = singular(k, 105) = singular(106, k);
  singular(105, 105) = singular(106, 106);
  for (int32_t k = 1; k <= 130; ++k) singular(120, k) = singular(k, 120) = 0.0;
  const Case cases[] = {{"indefinite 110", oracle::dominant_indefinite(110, 30, 78), true},
                        {"singular rows 130", singular, true},
                        {"duplicates and a zero row 545", with_duplicates(oracle::positive_definite(545, 79)), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t n = c.matrix.n;
    Result fac1, fac8, inv1, inv8;
    {
      const ThreadCount one(1);
      if (c.factor) fac1 = run(c.matrix, 1, 0);
      inv1 = run(c.matrix, 0, 0);
    }
    {
      const ThreadCount eight(8);
      if (c.factor) fac8 = run(c.matrix, 1, 0);
      inv8 = run(c.matrix, 0, 0);
    }
    if (c.factor) {
      EXPECT_EQ(std::memcmp(fac1.a.data(), fac8.a.data(), fac1.a.size() * sizeof(double)), 0);
      EXPECT_EQ(fac1.r, fac8.r);
      EXPECT_EQ(fac1.mark, fac8.mark);
    }
    EXPECT_EQ(inv1.logdet, inv8.logdet);
    EXPECT_EQ(inv1.nsing, inv8.nsing);
    EXPECT_EQ(inv1.mark, inv8.mark);
    std::vector<int32_t> keep;
    for (int32_t i = 1; i <= n; ++i)
      if (inv1.r[i - 1] != 0.0) keep.push_back(i);
    EXPECT_LE(oracle::relative_difference(oracle::unpack(inv8.a.data(), n), oracle::unpack(inv1.a.data(), n)),
              1e-15 * oracle::condition(oracle::sub(c.matrix, keep)));
  }
}

// The panel and block steps reach OpenBLAS when the switch is clear, with the same answer.
TEST(Smidense, OptimisedProviderGivesTheSameInverse) {
  const ThreadCount two(2);
  const Dense input = oracle::indefinite(620, 100, 4242);
  const Result van = run(input, 0, 0);
  lumexa_test::context().options.use_van_blas = false;
  const Result opt = run(input, 0, 0);
  lumexa_test::context().options.use_van_blas = true;
  EXPECT_EQ(opt.nneg, 100);
  EXPECT_NEAR(opt.logdet, van.logdet, 1e-11 * std::fabs(van.logdet));
  EXPECT_LE(oracle::relative_difference(oracle::unpack(opt.a.data(), 620), oracle::unpack(van.a.data(), 620)),
            1e-13 * oracle::condition(input));
}

}  // namespace
