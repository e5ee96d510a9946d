// The dispatch wrappers reach the reference routines while the switch is set and OpenBLAS
// otherwise, for every form the engine's callers use, and both give the same results. The build
// links this test with ld --wrap over every renamed entry point, so the counters below see each
// call that reaches either implementation.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/api/read_options.h"
#include "engine/model/numerics/blas_dispatch.h"
#include "engine/model/numerics/blas_providers.h"
#include "engine/model/records/control.h"
#include "engine/model/state/fit_context.h"
#include "test_context.h"

namespace {

// Routine numbers both counter tables and kNames, with kRoutines as their length, so a routine
// added before kRoutines needs its name at the same position in kNames and a line in
// COUNTED_PROVIDER.
enum Routine { kDgemm, kDgemv, kDdot, kDpotrf, kDlauum, kDtrtri, kDgesvdx, kRoutines };
const char* const kNames[kRoutines] = {"dgemm", "dgemv", "ddot", "dpotrf", "dlauum", "dtrtri", "dgesvdx"};
// One counter per routine for each implementation, zero at start as namespace-scope objects; they
// are atomic because the wrappers are also called from OpenMP worker threads.
std::atomic<int> van_calls[kRoutines];
std::atomic<int> opt_calls[kRoutines];

// Zeroes both tables; each measured call is preceded by this, so counts from earlier tests or the
// other half of run_both never reach the checks.
void clear_counts() {
  for (int r = 0; r < kRoutines; ++r) van_calls[r] = opt_calls[r] = 0;
}
// Sums one table over all routines; run_both uses it to require that the unselected implementation
// saw no call of any routine, not only the one under test.
int total(const std::atomic<int>* calls) {
  int t = 0;
  for (int r = 0; r < kRoutines; ++r) t += calls[r];
  return t;
}

}  // namespace

// Counting stand-ins that the linker puts between the callers and each implementation.
#define DGEMM_PARAMS                                                                                           \
  const char *ta, const char *tb, const int32_t *m, const int32_t *n, const int32_t *k, const double *alpha,   \
      const double *a, const int32_t *lda, const double *b, const int32_t *ldb, const double *beta, double *c, \
      const int32_t *ldc, std::size_t l1, std::size_t l2
// Each ARGS list forwards its PARAMS names in the same order; the trailing size_t parameters are
// the hidden string lengths Fortran-compiled routines take, one per character argument, e.g. two
// for dgemm's ta and tb, none for ddot.
#define DGEMM_ARGS ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc, l1, l2
#define DGEMV_PARAMS                                                                                      \
  const char *t, const int32_t *m, const int32_t *n, const double *alpha, const double *a, const int32_t *lda, \
      const double *x, const int32_t *incx, const double *beta, double *y, const int32_t *incy, std::size_t l1
#define DGEMV_ARGS t, m, n, alpha, a, lda, x, incx, beta, y, incy, l1
#define DDOT_PARAMS const int32_t *n, const double *x, const int32_t *incx, const double *y, const int32_t *incy
#define DDOT_ARGS n, x, incx, y, incy
// dlauum takes the same arguments as dpotrf (uplo, n, a, lda, info and one length), so
// COUNTED_PROVIDER reuses these two macros for it.
#define DPOTRF_PARAMS const char *u, const int32_t *n, double *a, const int32_t *lda, int32_t *info, std::size_t l1
#define DPOTRF_ARGS u, n, a, lda, info, l1
#define DTRTRI_PARAMS                                                                                 \
  const char *u, const char *d, const int32_t *n, double *a, const int32_t *lda, int32_t *info, std::size_t l1, \
      std::size_t l2
#define DTRTRI_ARGS u, d, n, a, lda, info, l1, l2
#define DGESVDX_PARAMS                                                                                           \
  const char *ju, const char *jv, const char *rg, const int32_t *m, const int32_t *n, double *a,                  \
      const int32_t *lda, const double *vl, const double *vu, const int32_t *il, const int32_t *iu, int32_t *ns,   \
      double *s, double *u, const int32_t *ldu, double *vt, const int32_t *ldvt, double *work, const int32_t *lwork, \
      int32_t *iwork, int32_t *info, std::size_t l1, std::size_t l2, std::size_t l3
#define DGESVDX_ARGS ju, jv, rg, m, n, a, lda, vl, vu, il, iu, ns, s, u, ldu, vt, ldvt, work, lwork, iwork, info, l1, l2, l3

// For prefix P and routine NAME this declares __real_P NAME_ and defines __wrap_P NAME_; under ld
// --wrap every call to the prefixed symbol lands in the wrap, which bumps the counter table named
// by the same prefix and forwards all arguments, returning the real result. E.g. P van_, NAME
// dgemm gives __wrap_van_dgemm_, which increments van_calls[kDgemm].
#define COUNTED(RET, P, NAME, INDEX, PARAMS, ARGS)       \
  extern "C" RET __real_##P##NAME##_(PARAMS);            \
  extern "C" RET __wrap_##P##NAME##_(PARAMS) {           \
    ++P##calls[INDEX];                                   \
    return __real_##P##NAME##_(ARGS);                    \
  }
// One counted wrap per routine for a prefix; its entries follow the Routine enum, and the declared
// return type must match the routine (double for ddot only).
#define COUNTED_PROVIDER(P)                                          \
  COUNTED(void, P, dgemm, kDgemm, DGEMM_PARAMS, DGEMM_ARGS)          \
  COUNTED(void, P, dgemv, kDgemv, DGEMV_PARAMS, DGEMV_ARGS)          \
  COUNTED(double, P, ddot, kDdot, DDOT_PARAMS, DDOT_ARGS)            \
  COUNTED(void, P, dpotrf, kDpotrf, DPOTRF_PARAMS, DPOTRF_ARGS)      \
  COUNTED(void, P, dlauum, kDlauum, DPOTRF_PARAMS, DPOTRF_ARGS)      \
  COUNTED(void, P, dtrtri, kDtrtri, DTRTRI_PARAMS, DTRTRI_ARGS)      \
  COUNTED(void, P, dgesvdx, kDgesvdx, DGESVDX_PARAMS, DGESVDX_ARGS)
// Expanded once per prefix, so van_calls counts the reference library and opt_calls OpenBLAS, the
// pairing the first test checks.
COUNTED_PROVIDER(van_)
COUNTED_PROVIDER(opt_)

extern "C" const char* opt_openblas_get_config();
// These two entry points are called directly and not counted: they only identify which library
// each prefix resolves to.
extern "C" void van_ilaver_(int32_t* major, int32_t* minor, int32_t* patch);

namespace {

// Column-major rows by cols values drawn uniformly from [-1, 1); a fixed seed gives the same
// values on every call, so both runs and the hand-computed expectations read identical inputs.
std::vector<double> random_matrix(int64_t rows, int64_t cols, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> v(static_cast<std::size_t>(rows * cols));
  for (double& x : v) x = u(gen);
  return v;
}

// Well-conditioned symmetric positive-definite matrix of order n, full storage.
std::vector<double> spd_matrix(int32_t n, unsigned seed) {
  // Entry (i,j) is the dot of rows i and j of x, i.e. X X', plus n on the diagonal: X X' is
  // positive semidefinite, so every eigenvalue is at least n and the Cholesky factorisation
  // succeeds at each order tested.
  const std::vector<double> x = random_matrix(n, n, seed);
  std::vector<double> a(static_cast<std::size_t>(n) * n, 0.0);
  for (int32_t j = 0; j < n; ++j)
    for (int32_t i = 0; i < n; ++i) {
      double s = i == j ? n : 0.0;
      for (int32_t l = 0; l < n; ++l) s += x[i + l * n] * x[j + l * n];
      a[i + j * n] = s;
    }
  return a;
}

// Largest elementwise gap; it reads b at every index of a, and every caller passes vectors of
// equal length.
double max_abs_diff(const std::vector<double>& a, const std::vector<double>& b) {
  double d = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
  return d;
}

// Runs `op` once with each implementation selected and checks that it reached that one only.
struct BothRuns {
  // The same op's output with the switch set (van) and clear (opt).
  std::vector<double> van, opt;
};
// op runs twice, so it must copy its inputs inside itself; the switch is left set on return, the
// state the other tests start from.
BothRuns run_both(Routine r, const std::function<std::vector<double>()>& op) {
  BothRuns out;
  // Reference first, then OpenBLAS; each half clears the counters just before its call.
  lumexa_test::context().options.use_van_blas = true;
  clear_counts();
  out.van = op();
  EXPECT_GE(van_calls[r].load(), 1) << kNames[r] << " did not reach the reference routine";
  EXPECT_EQ(total(opt_calls), 0) << kNames[r] << " reached OpenBLAS with the switch set";
  lumexa_test::context().options.use_van_blas = false;
  clear_counts();
  out.opt = op();
  EXPECT_GE(opt_calls[r].load(), 1) << kNames[r] << " did not reach OpenBLAS";
  EXPECT_EQ(total(van_calls), 0) << kNames[r] << " reached the reference routine with the switch clear";
  lumexa_test::context().options.use_van_blas = true;
  return out;
}

// Two threads keep OpenBLAS's threaded paths in play without crowding a busy machine.
class BlasDispatch : public ::testing::Test {
 protected:
  // Saves the OpenMP thread count so TearDown can restore it for tests that run later in the same
  // process.
  void SetUp() override {
    saved_threads_ = omp_get_max_threads();
    omp_set_num_threads(2);
  }
  void TearDown() override {
    // Restores the switch here too, since an assertion can leave a test early with the switch
    // clear.
    lumexa_test::context().options.use_van_blas = true;
    omp_set_num_threads(saved_threads_);
  }
  int saved_threads_ = 1;
};

TEST_F(BlasDispatch, EachPrefixHoldsTheImplementationItNames) {
  const std::string config = opt_openblas_get_config();
  // rfind with position 0 matches only at the start, so this is a prefix test on the configuration
  // string.
  EXPECT_EQ(config.rfind("OpenBLAS", 0), 0u) << config;
  int32_t major = 0, minor = 0, patch = 0;
  // ilaver reports the LAPACK version of the library behind the van_ prefix.
  van_ilaver_(&major, &minor, &patch);
  EXPECT_EQ(major, 3);
  EXPECT_GE(minor, 10);  // dgesvdx needs LAPACK 3.6 or later; Debian 12 ships 3.11

  // The reference dgemm accumulates c(i,j) += (alpha b(l,j)) a(i,l) for l = 1, 2, ... exactly
  // as written; OpenBLAS's blocked kernels do not. Bitwise equality shows the reference code ran.
  const int32_t m = 23, n = 20, k = 31, ld = 96;
  // ld 96 exceeds m, n and k, so every column carries rows outside the product; all three matrices
  // store 96 rows per column.
  const std::vector<double> a = random_matrix(ld, k, 11), b = random_matrix(ld, n, 12);
  std::vector<double> c = random_matrix(ld, n, 13), expect = c;
  // Replays that loop order with alpha -1 and beta 1: temp = -b(l,j), then c(i,j) += temp a(i,l)
  // over i, column j by column; beta 1 leaves c as it was, so expect starts as a copy of c.
  for (int32_t j = 0; j < n; ++j)
    for (int32_t l = 0; l < k; ++l) {
      const double temp = -1.0 * b[l + j * ld];
      for (int32_t i = 0; i < m; ++i) expect[i + j * ld] = expect[i + j * ld] + temp * a[i + l * ld];
    }
  lumexa_test::context().options.use_van_blas = true;
  wrp_dgemm(lumexa_test::context(), 'N', 'N', m, n, k, -1.0, a.data(), ld, b.data(), ld, 1.0, c.data(), ld);
  EXPECT_EQ(std::memcmp(c.data(), expect.data(), c.size() * sizeof(double)), 0);
}

// The answer depends only on the context's switch: every counted routine name and an unknown name
// give the switch's value.
TEST_F(BlasDispatch, UseVanVersionFollowsTheSwitchWhateverTheName) {
  for (bool value : {true, false}) {
    lumexa_test::context().options.use_van_blas = value;
    for (const char* name : kNames) EXPECT_EQ(use_van_version(lumexa_test::context(), name), value) << name;
    EXPECT_EQ(use_van_version(lumexa_test::context(), "anything"), value);
  }
}

// One dgemm call shape; a, b and c share the single leading dimension ld.
struct GemmForm {
  char ta, tb;
  double alpha, beta;
  int32_t m, n, k, ld;
};

TEST_F(BlasDispatch, DgemmFormsAgreeAcrossImplementations) {
  // Covers upper- and lower-case flags, beta 0 (c overwritten) and 1 (accumulated), alpha -1, a
  // two-column product with ld equal to m, and a larger 150 by 120 by 80 product.
  const GemmForm forms[] = {
      {'N', 'N', -1.0, 1.0, 37, 20, 29, 96}, {'N', 'N', 1.0, 0.0, 37, 20, 29, 96}, {'T', 'N', 1.0, 1.0, 37, 20, 29, 96},
      {'T', 'N', -1.0, 0.0, 80, 2, 45, 80},  {'t', 'n', 1.0, 0.0, 10, 20, 7, 96},  {'n', 'n', -1.0, 1.0, 150, 120, 80, 160},
  };
  for (const GemmForm& f : forms) {
    SCOPED_TRACE(std::string("dgemm ") + f.ta + f.tb + " alpha " + std::to_string(f.alpha) + " beta " +
                 std::to_string(f.beta) + " m " + std::to_string(f.m));
    const bool ta = f.ta == 'T' || f.ta == 't';
    // a gets max(m, k) columns: 'N' reads m by k, while 'T' reads a stored k by m, i.e. m columns;
    // ld 96, 80 or 160 covers the rows of both.
    const std::vector<double> a = random_matrix(f.ld, std::max(f.m, f.k), 21);
    const std::vector<double> b = random_matrix(f.ld, f.n, 22);
    const std::vector<double> c0 = random_matrix(f.ld, f.n, 23);
    // The lambda copies c0, so both runs start from the same c.
    BothRuns r = run_both(kDgemm, [&] {
      std::vector<double> c = c0;
      wrp_dgemm(lumexa_test::context(), f.ta, f.tb, f.m, f.n, f.k, f.alpha, a.data(), f.ld, b.data(), f.ld, f.beta, c.data(), f.ld);
      return c;
    });
    // Plain loops give expect(i,j) = alpha sum_l op(a)(i,l) b(l,j) + beta c0(i,j), reading a(l,i)
    // when a is transposed.
    std::vector<double> expect = c0;
    for (int32_t j = 0; j < f.n; ++j)
      for (int32_t i = 0; i < f.m; ++i) {
        double s = 0.0;
        for (int32_t l = 0; l < f.k; ++l) s += (ta ? a[l + i * f.ld] : a[i + l * f.ld]) * b[l + j * f.ld];
        expect[i + j * f.ld] = f.alpha * s + f.beta * c0[i + j * f.ld];
      }
    // The tolerance scales with the k terms summed, e.g. 2.9e-12 for k 29.
    const double tol = 1e-13 * f.k;
    EXPECT_LE(max_abs_diff(r.van, expect), tol);
    EXPECT_LE(max_abs_diff(r.opt, expect), tol);
    EXPECT_LE(max_abs_diff(r.van, r.opt), tol);
    // Rows beyond m of each column are outside the product and stay as they were.
    for (int32_t j = 0; j < f.n; ++j)
      for (int32_t i = f.m; i < f.ld; ++i) EXPECT_EQ(r.opt[i + j * f.ld], c0[i + j * f.ld]);
  }
}

// One dgemv call shape; sizes are shared by all forms.
struct GemvForm {
  char trans;
  double alpha, beta;
};

TEST_F(BlasDispatch, DgemvFormsAgreeAcrossImplementations) {
  const int32_t m = 53, n = 31, lda = 60;
  const GemvForm forms[] = {{'N', -1.0, 1.0}, {'T', 1.0, 0.0}, {'t', 1.0, 0.0}, {'n', -1.0, 1.0}};
  const std::vector<double> a = random_matrix(lda, n, 31);
  for (const GemvForm& f : forms) {
    SCOPED_TRACE(std::string("dgemv ") + f.trans);
    const bool t = f.trans == 'T' || f.trans == 't';
    // 'N' maps an n-vector to an m-vector, 'T' the reverse: with m 53 and n 31, 'T' reads 53
    // values of x and writes 31 of y.
    const int32_t nx = t ? m : n, ny = t ? n : m;
    // x and y are drawn per form because their lengths depend on the transposition.
    const std::vector<double> x = random_matrix(nx, 1, 32), y0 = random_matrix(ny, 1, 33);
    BothRuns r = run_both(kDgemv, [&] {
      std::vector<double> y = y0;
      wrp_dgemv(lumexa_test::context(), f.trans, m, n, f.alpha, a.data(), lda, x.data(), 1, f.beta, y.data(), 1);
      return y;
    });
    std::vector<double> expect(ny);
    for (int32_t i = 0; i < ny; ++i) {
      double s = 0.0;
      for (int32_t l = 0; l < nx; ++l) s += (t ? a[l + i * lda] : a[i + l * lda]) * x[l];
      expect[i] = f.alpha * s + f.beta * y0[i];
    }
    EXPECT_LE(max_abs_diff(r.van, expect), 1e-13 * nx);
    EXPECT_LE(max_abs_diff(r.opt, expect), 1e-13 * nx);
  }
}

TEST_F(BlasDispatch, DdotAgreesAcrossImplementations) {
  // n 0 checks the empty sum, which must be 0; the vectors keep at least one element so the
  // pointers passed point into real storage.
  for (int32_t n : {0, 1, 7, 1000}) {
    const std::vector<double> x = random_matrix(std::max(n, 1), 1, 41), y = random_matrix(std::max(n, 1), 1, 42);
    BothRuns r = run_both(kDdot, [&] { return std::vector<double>{wrp_ddot(lumexa_test::context(), n, x.data(), 1, y.data(), 1)}; });
    double expect = 0.0;
    for (int32_t i = 0; i < n; ++i) expect += x[i] * y[i];
    // (n + 1) keeps a positive tolerance of 1e-13 when n is 0.
    EXPECT_NEAR(r.van[0], expect, 1e-13 * (n + 1)) << n;
    EXPECT_NEAR(r.opt[0], expect, 1e-13 * (n + 1)) << n;
  }
}

// dpotrf, dtrtri and dlauum in the sequence of the Cholesky inversion, on orders below and above
// the reference LAPACK's block size (64), which switches it to its blocked code.
TEST_F(BlasDispatch, CholeskyRoutinesAgreeAcrossImplementations) {
  // The seed changes with the order, so each order sees its own matrix.
  for (int32_t n : {1, 5, 150}) {
    SCOPED_TRACE("order " + std::to_string(n));
    const std::vector<double> a = spd_matrix(n, 50 + n);
    // Both start at -1 so a run that never stores its status fails; the lambda picks its target
    // from the switch run_both has just set.
    int32_t info_van = -1, info_opt = -1;
    BothRuns f = run_both(kDpotrf, [&] {
      std::vector<double> w = a;
      int32_t info = -1;
      // 'U' overwrites the upper triangle with U where A = U'U; only upper triangles are read
      // afterwards.
      wrp_dpotrf(lumexa_test::context(), 'U', n, w.data(), n, info);
      (lumexa_test::context().options.use_van_blas ? info_van : info_opt) = info;
      return w;
    });
    EXPECT_EQ(info_van, 0);
    EXPECT_EQ(info_opt, 0);
    // U'U reproduces the upper triangle of the input.
    for (const std::vector<double>* u : {&f.van, &f.opt})
      for (int32_t j = 0; j < n; ++j)
        for (int32_t i = 0; i <= j; ++i) {
          double s = 0.0;
          // U is upper triangular, so (U'U)(i,j) needs only l up to i.
          for (int32_t l = 0; l <= i; ++l) s += (*u)[l + i * n] * (*u)[l + j * n];
          EXPECT_NEAR(s, a[i + j * n], 1e-12 * n);
        }

    // Both implementations invert the same reference factor, so any difference in t comes from
    // dtrtri alone.
    BothRuns t = run_both(kDtrtri, [&] {
      std::vector<double> w = f.van;
      int32_t info = -1;
      wrp_dtrtri(lumexa_test::context(), 'U', 'N', n, w.data(), n, info);
      EXPECT_EQ(info, 0);
      return w;
    });
    // U times its inverse is the identity (upper triangles only).
    for (int32_t j = 0; j < n; ++j)
      for (int32_t i = 0; i <= j; ++i) {
        double s = 0.0;
        // Both factors are upper triangular, so only l from i to j contributes; this pairs the
        // reference U with OpenBLAS's inverse.
        for (int32_t l = i; l <= j; ++l) s += f.van[i + l * n] * t.opt[l + j * n];
        EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-12);
      }
    EXPECT_LE(max_abs_diff(t.van, t.opt), 1e-13);

    BothRuns p = run_both(kDlauum, [&] {
      // Both runs start from the reference inverse V.
      std::vector<double> w = t.van;
      int32_t info = -1;
      wrp_dlauum(lumexa_test::context(), 'U', n, w.data(), n, info);
      EXPECT_EQ(info, 0);
      return w;
    });
    // The upper triangle of V V' (V = U^-1) is the inverse of the input.
    for (int32_t j = 0; j < n; ++j)
      for (int32_t i = 0; i <= j; ++i) {
        double s = 0.0;
        // V is upper triangular, so (V V')(i,j) with i <= j has nonzero terms only for l >= j;
        // since A = U'U, V V' is A's inverse.
        for (int32_t l = j; l < n; ++l) s += t.van[i + l * n] * t.van[j + l * n];
        EXPECT_NEAR(p.van[i + j * n], s, 1e-14);
        EXPECT_NEAR(p.opt[i + j * n], s, 1e-14);
      }
  }
}

TEST_F(BlasDispatch, DpotrfStatusNamesTheFailingMinorInBothImplementations) {
  // Leading 2x2 minor singular: 1 1 / 1 1.
  const std::vector<double> a = {1, 1, 0, 1, 1, 0, 0, 0, 4};
  for (bool van : {true, false}) {
    lumexa_test::context().options.use_van_blas = van;
    std::vector<double> w = a;
    int32_t info = -1;
    // The first minor is 1, so U(1,1) is 1; the second pivot is 1 - 1*1 = 0, not positive, so both
    // libraries stop at 2.
    wrp_dpotrf(lumexa_test::context(), 'U', 3, w.data(), 3, info);
    EXPECT_EQ(info, 2) << (van ? "reference" : "OpenBLAS");
  }
}

// A householder reflector I - 2vv'/v'v: orthogonal, built without any library.
std::vector<double> reflector(int32_t n, unsigned seed) {
  // h is symmetric and h h = I, since v'v / vv is 1, which makes it orthogonal.
  const std::vector<double> v = random_matrix(n, 1, seed);
  double vv = 0.0;
  for (double x : v) vv += x * x;
  std::vector<double> h(static_cast<std::size_t>(n) * n);
  for (int32_t j = 0; j < n; ++j)
    for (int32_t i = 0; i < n; ++i) h[i + j * n] = (i == j ? 1.0 : 0.0) - 2.0 * v[i] * v[j] / vv;
  return h;
}

TEST_F(BlasDispatch, DgesvdxFormAgreesAcrossImplementations) {
  // A = H1 diag(s) H2 with orthogonal H1, H2: its singular values are s and its left singular
  // vectors the columns of H1, up to sign.
  const int32_t n = 6;
  // Distinct, positive and descending: dgesvdx returns singular values in descending order, so
  // they compare entry by entry with sv.
  const double sv[n] = {9.0, 5.0, 3.5, 2.0, 0.75, 0.125};
  const std::vector<double> h1 = reflector(n, 61), h2 = reflector(n, 62);
  std::vector<double> a(n * n, 0.0);
  for (int32_t j = 0; j < n; ++j)
    for (int32_t i = 0; i < n; ++i)
      for (int32_t l = 0; l < n; ++l) a[i + j * n] += h1[i + l * n] * sv[l] * h2[l + j * n];

  BothRuns r = run_both(kDgesvdx, [&] {
    // Only left vectors are asked for ('N' for vt), so vt holds one element with ldvt 1; work
    // holds one element for the size query.
    std::vector<double> w = a, s(n), u(n * n), vt(1), work(1);
    std::vector<int32_t> iwork(12 * n);
    int32_t ns = -1, info = -1;
    // Workspace query first, as callers do.
    wrp_dgesvdx(lumexa_test::context(), 'V', 'N', 'A', n, n, w.data(), n, 0.0, 0.0, 0, 0, ns, s.data(), u.data(), n, vt.data(), 1,
                work.data(), -1, iwork.data(), info);
    EXPECT_EQ(info, 0);
    // The query returns the workspace length it needs in work[0].
    work.resize(static_cast<std::size_t>(work[0]));
    wrp_dgesvdx(lumexa_test::context(), 'V', 'N', 'A', n, n, w.data(), n, 0.0, 0.0, 0, 0, ns, s.data(), u.data(), n, vt.data(), 1,
                work.data(), static_cast<int32_t>(work.size()), iwork.data(), info);
    EXPECT_EQ(info, 0);
    EXPECT_EQ(ns, n);
    // s followed by u in column order, so one vector carries both through run_both.
    std::vector<double> out = s;
    out.insert(out.end(), u.begin(), u.end());
    return out;
  });
  // Each result is checked against the construction, since singular vectors are fixed only up to
  // sign and the two libraries may pick different signs.
  for (const std::vector<double>* out : {&r.van, &r.opt}) {
    for (int32_t i = 0; i < n; ++i) EXPECT_NEAR((*out)[i], sv[i], 1e-13);
    for (int32_t j = 0; j < n; ++j) {
      double dot = 0.0;
      // Both columns have unit length, so a dot of magnitude 1 means the computed column j of U
      // equals column j of H1 up to sign.
      for (int32_t i = 0; i < n; ++i) dot += (*out)[n + i + j * n] * h1[i + j * n];
      EXPECT_NEAR(std::fabs(dot), 1.0, 1e-12) << "column " << j;
    }
  }
}

TEST_F(BlasDispatch, OptionsReadingSelectsTheImplementationAndDefaultsToReference) {
  options::control c;
  const double x[3] = {1, 2, 3};
  // The fit driver hands the option read over to the fit's context.
  const auto read = [&](const std::string& text) {
    // Each step reads a fresh text into the same control, copied to the context as a fit would.
    fresh_options(c, text.data(), static_cast<int64_t>(text.size()));
    lumexa_test::context().options.use_van_blas = c.use_van_blas;
  };
  struct Step {
    const char* text;
    bool van;
  };
  // A later text without the key is back on the reference routines.
  const Step steps[] = {{"{}", true}, {R"({"use_van_blas":0})", false}, {R"({"workspace":1e6})", true},
                        {R"({"use_van_blas":false})", false}, {R"({"use_van_blas":1})", true}};
  // Clear before the first read, so "{}" giving the reference routines shows the read set the
  // switch rather than leaving it as it was.
  lumexa_test::context().options.use_van_blas = false;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.text);
    read(s.text);
    clear_counts();
    // 1*1 + 2*2 + 3*3 = 14 with either library.
    EXPECT_DOUBLE_EQ(wrp_ddot(lumexa_test::context(), 3, x, 1, x, 1), 14.0);
    EXPECT_EQ(van_calls[kDdot].load(), s.van ? 1 : 0);
    EXPECT_EQ(opt_calls[kDdot].load(), s.van ? 0 : 1);
  }
}

TEST_F(BlasDispatch, ArgumentErrorsAreRecordedAndDoNotStopTheProcess) {
  using namespace error_handler_type;
  for (bool van : {true, false}) {
    SCOPED_TRACE(van ? "reference" : "OpenBLAS");
    // Starts each pass from an empty record, so the count below sees only this call's report.
    reset(lumexa_test::context().einfo, true);
    lumexa_test::context().options.use_van_blas = van;
    double a = 1.0;
    int32_t info = 0;
    // n -1 is argument 2 of dpotrf (uplo, n, a, lda, info); the library rejects it before touching
    // a and reports status -2.
    wrp_dpotrf(lumexa_test::context(), 'U', -1, &a, 1, info);
    EXPECT_EQ(info, -2);
    EXPECT_EQ(a, 1.0);
    ASSERT_EQ(lumexa_test::context().einfo.count, 1);
    EXPECT_TRUE(lumexa_test::context().einfo.fatal);
    EXPECT_EQ(lumexa_test::context().einfo.text(1), "On entry to DPOTRF parameter number 2 had an illegal value");
    EXPECT_EQ(lumexa_test::context().einfo.routine(1), "DPOTRF");
    EXPECT_EQ(lumexa_test::context().einfo.type(1), kFatal);
  }
  // Leaves the shared context empty; later tests check that it holds no report.
  reset(lumexa_test::context().einfo, true);
}

// A rejected argument lands on the context the wrapper was handed, not on another the caller
// holds; once the call is over a stray report from the library has nowhere to go.
TEST_F(BlasDispatch, ArgumentErrorsGoToTheHandedContextOnly) {
  lumexa::FitContext& caller = lumexa_test::context();
  for (bool van : {true, false}) {
    SCOPED_TRACE(van ? "reference" : "OpenBLAS");
    lumexa::FitContext fit;
    fit.options.use_van_blas = van;
    // The caller's switch is opposite to fit's, so the counter check shows the library was chosen
    // by the handed context.
    caller.options.use_van_blas = !van;
    clear_counts();
    double a = 1.0;
    int32_t info = 0;
    // n -1 is argument 3 of dtrtri (uplo, diag, n, ...), hence status -3.
    wrp_dtrtri(fit, 'U', 'N', -1, &a, 1, info);
    EXPECT_EQ(info, -3);
    EXPECT_EQ((van ? van_calls : opt_calls)[kDtrtri].load(), 1);  // the handed context's switch
    ASSERT_EQ(fit.einfo.count, 1);
    EXPECT_EQ(fit.einfo.text(1), "On entry to DTRTRI parameter number 3 had an illegal value");
    EXPECT_EQ(caller.einfo.count, 0);
    const int32_t number = 2;
    // Direct xerbla calls after the wrapper has returned: neither fit nor caller gains a report.
    van_xerbla_("DPOTRF", &number, 6);
    opt_xerbla_("DPOTRF", &number, 7);
    EXPECT_EQ(fit.einfo.count, 1);
    EXPECT_EQ(caller.einfo.count, 0);
  }
}

// A wrapper called while another record takes the reports (a wrapper further up the same
// thread) has its own in between and hands the thread back to that record after.
TEST_F(BlasDispatch, AWrapperPutsBackTheRecordItReplaced) {
  lumexa::FitContext outer, inner;
  {
    // While the sink lives, reports on this thread outside a wrapper go to outer, as the xerbla
    // call after the wrapper shows.
    const ArgumentErrorSink sink(outer.einfo);
    double a = 1.0;
    int32_t info = 0;
    wrp_dpotrf(inner, 'U', -1, &a, 1, info);
    const int32_t number = 4;
    // The expected text shows the name's trailing blank is dropped when the report is recorded.
    van_xerbla_("DGEMM ", &number, 6);
  }
  ASSERT_EQ(inner.einfo.count, 1);
  EXPECT_EQ(inner.einfo.routine(1), "DPOTRF");
  ASSERT_EQ(outer.einfo.count, 1);
  EXPECT_EQ(outer.einfo.text(1), "On entry to DGEMM parameter number 4 had an illegal value");
  EXPECT_EQ(lumexa_test::context().einfo.count, 0);
}

// OpenMP workers calling wrappers record on the contexts their calls were handed: their own, or
// one they share, which then holds one report from each.
TEST_F(BlasDispatch, WorkerThreadsRecordOnTheContextTheirCallWasHanded) {
  for (bool van : {true, false}) {
    SCOPED_TRACE(van ? "reference" : "OpenBLAS");
    std::vector<std::unique_ptr<lumexa::FitContext>> own;
    for (int t = 0; t < 2; ++t) own.push_back(std::make_unique<lumexa::FitContext>());
    lumexa::FitContext shared;
    for (auto& c : own) c->options.use_van_blas = van;
    shared.options.use_van_blas = van;
    // The team may have fewer than two threads, so the checks loop over its actual size.
    int team = 0;
#pragma omp parallel num_threads(2)
    {
#pragma omp single
      team = omp_get_num_threads();
      double a = 1.0;
      int32_t info = 0;
      // Thread numbers are 0 and 1 at most, matching the two contexts in own.
      wrp_dpotrf(*own[static_cast<std::size_t>(omp_get_thread_num())], 'U', -1, &a, 1, info);
      wrp_dpotrf(shared, 'U', -1, &a, 1, info);
    }
    for (int t = 0; t < team; ++t) EXPECT_EQ(own[static_cast<std::size_t>(t)]->einfo.count, 1) << t;
    // One report per thread on the shared context, so concurrent reports to one record are all
    // kept.
    EXPECT_EQ(shared.einfo.count, team);
    for (int k = 1; k <= shared.einfo.count; ++k)
      EXPECT_EQ(shared.einfo.text(k), "On entry to DPOTRF parameter number 2 had an illegal value");
  }
  EXPECT_EQ(lumexa_test::context().einfo.count, 0);
}

// A child forked by R (parallel::mclapply) records on its own contexts, with either library.
TEST_F(BlasDispatch, AForkedChildRecordsOnItsOwnContext) {
  // The child's result comes back only through its exit status, since assertions inside the child
  // would not reach the parent's test.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int wrong = 0;
    for (bool van : {true, false}) {
      lumexa::FitContext child;
      child.options.use_van_blas = van;
      double a = 1.0;
      int32_t info = 0;
      wrp_dpotrf(child, 'U', -1, &a, 1, info);
      if (info != -2 || child.einfo.count != 1 ||
          child.einfo.text(1) != "On entry to DPOTRF parameter number 2 had an illegal value")
        wrong = 1;
    }
    // _exit ends the child without running exit handlers or flushing stdio buffers copied from the
    // parent.
    _exit(wrong);
  }
  int status = 0;
  // The parent waits for this child only and requires a normal exit with status 0.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
