// Autoregressive (orders 1 to 3), moving-average (1, 2), ARMA(1,1) and simultaneous
// autoregressive (1, 2) structures: symmetric Toeplitz matrices of a stationary series at d
// equally spaced points, in correlation form (descriptor entry 6 = 1) or as autocovariances of
// the unit-innovation process.
#include <cmath>
#include <vector>

#include "engine/model/messages/core_messages.h"
#include "engine/model/messages/fault_codes.h"
#include "engine/model/numerics/symmetric_inversion.h"
#include "engine/setup/codes.h"
#include "engine/varstruct/packed_kernels.h"
#include "engine/varstruct/vs_families.h"
#include "engine/setup/known_structures.h"

namespace varstruct {

namespace se = struc_entry;
namespace mc = model_code;

namespace {

// Single-precision constants of the parameter adjustments, widened.
constexpr double kF099 = 0.9900000095367432;
// Each adjustment constant is a single-precision literal widened to double, so comparisons and
// rescalings act on exactly those widened values.
constexpr double kF001 = 0.009999999776482582;
constexpr double kF0995 = 0.9950000047683716;
constexpr double kF098 = 0.9800000190734863;
constexpr double kF09 = 0.8999999761581421;
constexpr double kF101 = 1.0099999904632568;

// Written by mark_types into gtype for each of the structure's parameters.
constexpr int32_t kTypeCorrelation = 3;

// Maps the 1-based pair (i, j) to a 0-based position in a packed upper triangle stored by columns;
// the swap lets either order be passed. Example: (3, 2) becomes (2, 3), giving 3 + 2 - 1 = 4.
inline std::size_t pk(int64_t i, int64_t j) {
  if (i > j) std::swap(i, j);
  return static_cast<std::size_t>(j * (j - 1) / 2 + i - 1);
}

// Autocorrelations rho(0 .. n-1) of the unit-innovation process, their derivatives with respect
// to the structure's parameters, the process variance g0 and its derivatives.
struct Series {
  int32_t n = 0;
  int32_t k = 0;  // parameters
  std::vector<double> rho;
  // Indexed drho[parameter][lag].
  std::vector<std::vector<double>> drho;
  double g0 = 1.0;
  std::vector<double> dg0;
  Series(int32_t n_, int32_t k_)
      : n(n_), k(k_), rho(static_cast<std::size_t>(n_), 0.0),
        drho(static_cast<std::size_t>(k_), std::vector<double>(static_cast<std::size_t>(n_), 0.0)),
        dg0(static_cast<std::size_t>(k_), 0.0) {}
};

// AR(p), p <= 3, in its coefficients phi: Yule-Walker for lags 1 .. p-1, recurrence beyond.
Series ar_series(int32_t n, const std::vector<double>& phi) {
  // The number of coefficients sets the order p and the number of derivative rows.
  const int32_t p = static_cast<int32_t>(phi.size());
  Series s(n, p);
  // Sized to at least p + 1, so rho_1 .. rho_p exist for den below even when the series has n <= p
  // points.
  std::vector<double> r(static_cast<std::size_t>(std::max(n, p + 1)), 0.0);
  std::vector<std::vector<double>> dr(static_cast<std::size_t>(p), r);
  r[0] = 1.0;
  // For p = 1 there are no unknowns: rho_1 comes straight from the recurrence below.
  const int32_t u = p - 1;  // unknowns rho_1 .. rho_(p-1)
  if (u >= 1) {
    double m[2][2] = {{0, 0}, {0, 0}}, b[2] = {0, 0};
    for (int32_t kk = 1; kk <= u; ++kk) {
      // Equation kk is rho_kk - sum_i phi_i rho_|kk-i| = 0; the term at lag 0 (rho_0 = 1) moves to
      // b. Example p = 2: m = 1 - phi_2, b = phi_1, so rho_1 = phi_1 / (1 - phi_2).
      m[kk - 1][kk - 1] += 1.0;
      for (int32_t i = 1; i <= p; ++i) {
        const int32_t lag = std::abs(kk - i);
        if (lag == 0)
          b[kk - 1] += phi[static_cast<std::size_t>(i - 1)];
        else
          m[kk - 1][lag - 1] -= phi[static_cast<std::size_t>(i - 1)];
      }
    }
    // Cramer's rule for one or two unknowns; a zero pivot or determinant is not checked.
    auto solve = [&](const double* rhs, double* x) {
      if (u == 1) {
        x[0] = rhs[0] / m[0][0];
      } else {
        const double det = m[0][0] * m[1][1] - m[0][1] * m[1][0];
        x[0] = (rhs[0] * m[1][1] - m[0][1] * rhs[1]) / det;
        x[1] = (m[0][0] * rhs[1] - m[1][0] * rhs[0]) / det;
      }
    };
    double x[2] = {0, 0};
    solve(b, x);
    for (int32_t kk = 1; kk <= u; ++kk) r[static_cast<std::size_t>(kk)] = x[kk - 1];
    // Differentiating m x = b by phi_q gives m dx = db - dm x; entry kk of that right side is rho
    // at lag |kk - q|, where lag 0 reads r[0] = 1 and stands for db.
    for (int32_t q = 1; q <= p; ++q) {
      double rhs[2] = {0, 0};
      for (int32_t kk = 1; kk <= u; ++kk) rhs[kk - 1] = r[static_cast<std::size_t>(std::abs(kk - q))];
      double dx[2] = {0, 0};
      solve(rhs, dx);
      for (int32_t kk = 1; kk <= u; ++kk) dr[static_cast<std::size_t>(q - 1)][static_cast<std::size_t>(kk)] = dx[kk - 1];
    }
  }
  // Runs to at least lag p, so r[p] is set for short series too.
  const int32_t last = std::max(n - 1, p);
  // rho_lag = sum_i phi_i rho_(lag-i); its derivative by phi_q is rho_(lag-q) plus sum_i phi_i
  // drho_(lag-i), the product rule.
  for (int32_t lag = p; lag <= last; ++lag) {
    double v = 0.0;
    for (int32_t i = 1; i <= p; ++i) v += phi[static_cast<std::size_t>(i - 1)] * r[static_cast<std::size_t>(lag - i)];
    r[static_cast<std::size_t>(lag)] = v;
    for (int32_t q = 1; q <= p; ++q) {
      auto& d = dr[static_cast<std::size_t>(q - 1)];
      double dv = r[static_cast<std::size_t>(lag - q)];
      for (int32_t i = 1; i <= p; ++i) dv += phi[static_cast<std::size_t>(i - 1)] * d[static_cast<std::size_t>(lag - i)];
      d[static_cast<std::size_t>(lag)] = dv;
    }
  }
  // den = 1 - sum phi_i rho_i, and the unit-innovation variance is 1/den. Example p = 1, phi =
  // 0.5: rho_1 = 0.5, den = 0.75, g0 = 1.333.
  double den = 1.0;
  for (int32_t i = 1; i <= p; ++i) den -= phi[static_cast<std::size_t>(i - 1)] * r[static_cast<std::size_t>(i)];
  s.g0 = 1.0 / den;
  for (int32_t q = 1; q <= p; ++q) {
    double dden = -r[static_cast<std::size_t>(q)];
    for (int32_t i = 1; i <= p; ++i)
      dden -= phi[static_cast<std::size_t>(i - 1)] * dr[static_cast<std::size_t>(q - 1)][static_cast<std::size_t>(i)];
    // Quotient rule: d(1/den) = -dden / den^2.
    s.dg0[static_cast<std::size_t>(q - 1)] = -dden / (den * den);
  }
  // Only lags 0 .. n-1 go to the series; any extra lag filled for den is dropped.
  for (int32_t lag = 0; lag < n; ++lag) {
    s.rho[static_cast<std::size_t>(lag)] = r[static_cast<std::size_t>(lag)];
    for (int32_t q = 0; q < p; ++q)
      s.drho[static_cast<std::size_t>(q)][static_cast<std::size_t>(lag)] =
          dr[static_cast<std::size_t>(q)][static_cast<std::size_t>(lag)];
  }
  return s;
}

// The series of parameters theta from that of phi(theta), by the chain rule (jac(q, i) =
// dphi_q/dtheta_i).
Series chain(const Series& f, const std::vector<std::vector<double>>& jac, int32_t k) {
  // Values carry over unchanged; only the derivatives are recombined.
  Series s(f.n, k);
  s.rho = f.rho;
  s.g0 = f.g0;
  for (int32_t i = 0; i < k; ++i) {
    for (int32_t q = 0; q < f.k; ++q) {
      const double jq = jac[static_cast<std::size_t>(q)][static_cast<std::size_t>(i)];
      // Each new derivative sums the derivative by phi_q times dphi_q/dtheta_i over the f.k
      // coefficients.
      s.dg0[static_cast<std::size_t>(i)] += f.dg0[static_cast<std::size_t>(q)] * jq;
      for (int32_t lag = 0; lag < f.n; ++lag)
        s.drho[static_cast<std::size_t>(i)][static_cast<std::size_t>(lag)] +=
            f.drho[static_cast<std::size_t>(q)][static_cast<std::size_t>(lag)] * jq;
    }
  }
  return s;
}

// Autocovariances g(0 .. 2) (zero beyond `order`) with derivatives, as a series.
Series from_autocovariances(int32_t n, int32_t k, const double* g, const double (*dg)[3], int32_t order) {
  // Lags beyond `order` keep the zero the Series was built with; dg has three lags per parameter,
  // so order is at most 2.
  Series s(n, k);
  s.g0 = g[0];
  for (int32_t i = 0; i < k; ++i) s.dg0[static_cast<std::size_t>(i)] = dg[i][0];
  for (int32_t lag = 0; lag < n && lag <= order; ++lag) {
    // rho = g(lag)/g(0), its derivative by the quotient rule. Example MA1 with theta = 0.5: g =
    // (1.25, -0.5), rho_1 = -0.4.
    s.rho[static_cast<std::size_t>(lag)] = g[lag] / g[0];
    for (int32_t i = 0; i < k; ++i)
      s.drho[static_cast<std::size_t>(i)][static_cast<std::size_t>(lag)] = (dg[i][lag] * g[0] - g[lag] * dg[i][0]) / (g[0] * g[0]);
  }
  return s;
}

// Precision of the unit-innovation AR process with coefficients phi, element (i, j), i <= j, or
// its derivative with respect to phi_q (q = 0: the value). Gohberg-Semencul, exact for n > p:
// sum_l a_l a_(l+d) - sum_l b_l b_(l+d) over l < i, a = (1, -phi), b_0 = 0, b_l = a_(n-l).
double ar_precision(const std::vector<double>& phi, int32_t n, int32_t i, int32_t j, int32_t q) {
  const int32_t p = static_cast<int32_t>(phi.size());
  // a is the lag polynomial's coefficient, zero outside 0 .. p.
  auto a = [&](int32_t k) { return k == 0 ? 1.0 : (k >= 1 && k <= p ? -phi[static_cast<std::size_t>(k - 1)] : 0.0); };
  // The derivative by phi_q is -1 at k = q only; q = 0 makes every da zero and selects the value
  // branch.
  auto da = [&](int32_t k) { return (q >= 1 && k == q) ? -1.0 : 0.0; };
  auto b = [&](int32_t l) { return l == 0 ? 0.0 : a(n - l); };
  auto db = [&](int32_t l) { return l == 0 ? 0.0 : da(n - l); };
  // d is the lag between the two indices; since i <= j the sum runs over the smaller index.
  const int32_t d = j - i;
  double v = 0.0;
  // Example p = 1, n = 3: (1,1) gives 1, (2,2) gives 1 + phi^2 (b_1 = a_2 = 0), (1,2) gives -phi,
  // the known AR(1) precision band.
  for (int32_t l = 0; l < i; ++l) {
    if (q == 0)
      v += a(l) * a(l + d) - b(l) * b(l + d);
    else
      v += da(l) * a(l + d) + a(l) * da(l + d) - db(l) * b(l + d) - b(l) * db(l + d);
  }
  return v;
}

// Band storage keeps diagonal 0, then 1, 2, ...; diagonal e holds n - e entries, so diagonal d
// starts after sum_(e<d) (n - e) words. Example n = 5, d = 2: 5 + 4 = 9.
inline int64_t band_offset(int32_t n, int32_t d) { return static_cast<int64_t>(d) * n - static_cast<int64_t>(d) * (d - 1) / 2; }

class TimeSeries {
 public:
  // The order of the matrix is the context's d.
  explicit TimeSeries(StructCtx& c) : c_(c), a_(c.a), n_(c.d) {}
  Next run();

 private:
  // Rewrites the descriptor to model 1, with one parameter plus one when a variance parameter is
  // present, and asks for another pass.
  Next fall_back() {
    c_.entry(se::kModel) = 1;
    c_.entry(se::kNParam) = 1 + (c_.entry(se::kVarianceParam) > 0 ? 1 : 0);
    return Next::kAgain;
  }
  bool correlation_form() const { return c_.entry(se::kSubCode) == 1; }
  // The structure's i-th parameter (1-based) by reference, so an adjustment writes back into
  // gamma.
  double& g(int32_t i) { return a_.gamma(c_.p + i - 1); }
  void mark_types(int32_t k) {
    for (int32_t i = 1; i <= k; ++i) a_.gtype(c_.p + i - 1) = kTypeCorrelation;
  }
  // First rows of R and its derivatives from the series; c = 1/g0 (correlation form) or 1.
  void rows_from(const Series& s);
  // Blocks r, dr_1 .. dr_k then the given number of inverse blocks of `len` words each.
  bool take_blocks(int32_t k, int32_t inverse_blocks, int64_t len);
  // The structure record points at the first row and first inverse block; parameter i's record
  // points at its derivative row and inverse block i. The code names the inverse storage chosen by
  // the caller.
  void records(int32_t k, int64_t code);
  // Entry (i, j) of the packed symmetric matrix is row[j - i].
  void fill_toeplitz(double* dest, const std::vector<double>& row) const;
  // Copies diagonals 0 .. w of a packed matrix into band storage.
  void keep_band(const double* packed, double* band, int32_t w) const;

  Next ar1();
  Next closed_band(const std::vector<double>& phi, const std::vector<std::vector<double>>& jac, int32_t k,
                   bool sar);
  Next numeric(const Series& s, int32_t k, int32_t band_width, const char* failure);
  Next ma1();

  StructCtx& c_;
  VvsfArgs& a_;
  int32_t n_;
  // First row of R; dr_ holds one derivative row per parameter.
  std::vector<double> r_;
  std::vector<std::vector<double>> dr_;
  // Scale such that the inverse written is the unit-innovation precision divided by cf_; dcf_
  // holds its derivatives.
  double cf_ = 1.0;
  std::vector<double> dcf_;
  // Work-vector starts of the row, derivative-row and inverse blocks, set by take_blocks.
  int64_t pr_ = 0;
  std::vector<int64_t> pdr_;
  std::vector<int64_t> pinv_;
};

void TimeSeries::rows_from(const Series& s) {
  const int32_t k = s.k;
  r_.assign(static_cast<std::size_t>(n_), 0.0);
  dr_.assign(static_cast<std::size_t>(k), r_);
  dcf_.assign(static_cast<std::size_t>(k), 0.0);
  const bool corr = correlation_form();
  // In correlation form R = Gamma / g0, so R^-1 = g0 P = P / cf_ with cf_ = 1/g0; in covariance
  // form cf_ = 1 and dcf_ stays zero.
  cf_ = corr ? 1.0 / s.g0 : 1.0;
  for (int32_t i = 0; i < k; ++i)
    if (corr) dcf_[static_cast<std::size_t>(i)] = -s.dg0[static_cast<std::size_t>(i)] / (s.g0 * s.g0);
  for (int32_t lag = 0; lag < n_; ++lag) {
    const double rho = s.rho[static_cast<std::size_t>(lag)];
    // Covariance form rescales rho by g0; its derivative takes the product rule.
    r_[static_cast<std::size_t>(lag)] = corr ? rho : s.g0 * rho;
    for (int32_t i = 0; i < k; ++i) {
      const double d = s.drho[static_cast<std::size_t>(i)][static_cast<std::size_t>(lag)];
      dr_[static_cast<std::size_t>(i)][static_cast<std::size_t>(lag)] =
          corr ? d : s.dg0[static_cast<std::size_t>(i)] * rho + s.g0 * d;
    }
  }
}

bool TimeSeries::take_blocks(int32_t k, int32_t inverse_blocks, int64_t len) {
  // A zero start means no space was obtained; the caller then returns without records.
  pr_ = c_.take(n_);
  if (pr_ == 0) return false;
  pdr_.assign(static_cast<std::size_t>(k), 0);
  for (int32_t i = 0; i < k; ++i)
    if ((pdr_[static_cast<std::size_t>(i)] = c_.take(n_)) == 0) return false;
  pinv_.assign(static_cast<std::size_t>(inverse_blocks), 0);
  for (int32_t i = 0; i < inverse_blocks; ++i)
    if ((pinv_[static_cast<std::size_t>(i)] = c_.take(len)) == 0) return false;
  // Rows are copied only after every block is obtained; offsets are relative to each block's
  // start.
  for (int32_t lag = 0; lag < n_; ++lag) {
    a_.wk(pr_ + lag) = r_[static_cast<std::size_t>(lag)];
    for (int32_t i = 0; i < k; ++i)
      a_.wk(pdr_[static_cast<std::size_t>(i)] + lag) = dr_[static_cast<std::size_t>(i)][static_cast<std::size_t>(lag)];
  }
  return true;
}

void TimeSeries::records(int32_t k, int64_t code) {
  c_.set_srec({2, c_.s, pr_, code, c_.si, pinv_[0]});
  for (int32_t i = 1; i <= k; ++i)
    c_.set_prec(c_.p + i - 1, {2, c_.s, pdr_[static_cast<std::size_t>(i - 1)], code, c_.si,
                               pinv_[static_cast<std::size_t>(i)]});
}

void TimeSeries::fill_toeplitz(double* dest, const std::vector<double>& row) const {
  for (int32_t j = 1; j <= n_; ++j)
    for (int32_t i = 1; i <= j; ++i) dest[pk(i, j)] = row[static_cast<std::size_t>(j - i)];
}

void TimeSeries::keep_band(const double* packed, double* band, int32_t w) const {
  for (int32_t d = 0; d <= w; ++d)
    for (int32_t i = 1; i + d <= n_; ++i) band[band_offset(n_, d) + i - 1] = packed[pk(i, i + d)];
}

// A coefficient at or beyond rhomax in magnitude is clamped to it, keeping its sign, and gcon is
// set to 4.
Next TimeSeries::ar1() {
  double& rho = g(1);
  if (std::fabs(rho) >= a_.rhomax) {
    rho = std::copysign(std::fabs(a_.rhomax), rho);
    a_.gcon(c_.p) = 4;
  }
  // gcon is also set to 4 when a second parameter follows whose gcon is 7.
  if (c_.entry(se::kNParam) == 2 && c_.p + 1 <= a_.ngamma && a_.gcon(c_.p + 1) == 7) a_.gcon(c_.p) = 4;
  mark_types(1);
  const double ph = rho;
  // Section codes of the rows: a change between rows restarts the chain.
  std::vector<char> restart(static_cast<std::size_t>(n_) + 1, 0);
  int32_t sections = 1;
  // A negative entry names known matrix -grouping, whose integer pattern holds a code for each row
  // at stride 2.
  const int32_t grouping = c_.entry(se::kRowGrouping);
  if (grouping < 0) {
    const int32_t k = -grouping;
    if (k > a_.nknown) {
      c_.fault(fault_codes::structure(c_.code));
      return Next::kReturn;
    }
    const int64_t base = known_arrays::entry(a_.locainv, k).words();
    // The pattern must hold every row's code from base to base + 2(n - 1).
    if (base < 1 || base + 2 * static_cast<int64_t>(n_ - 1) > a_.llainv.size()) {
      c_.fault(fault_codes::structure(c_.code));
      return Next::kReturn;
    }
    // A change of code between rows i and i + 1 marks row i + 1 as a section start.
    for (int32_t i = 1; i < n_; ++i)
      if (a_.llainv(base + 2 * (i - 1)) != a_.llainv(base + 2 * i)) {
        restart[static_cast<std::size_t>(i + 1)] = 1;
        ++sections;
      }
    // Level-2 message when more than half the rows begin sections.
    if (sections > n_ / 2) w6verror(a_.ctx->einfo, "Possible !SUBSECTION error: Check order of data", 2);
  }
  const bool corr = correlation_form();
  const double one_m = 1.0 - ph * ph;
  // Example ph = 0.5: one_m = 0.75, g0 = 1.333, dg0 = 1.778.
  const double g0 = 1.0 / one_m, dg0 = 2.0 * ph / (one_m * one_m);
  r_.assign(static_cast<std::size_t>(n_), 0.0);
  dr_.assign(1, r_);
  std::vector<double>& d1 = dr_[0];
  r_[0] = 1.0;
  // With no sections this gives ph^lag; a section start resets the value to 1 and its derivative
  // to 0.
  for (int32_t i = 2; i <= n_; ++i) {
    const std::size_t x = static_cast<std::size_t>(i - 1);
    if (restart[static_cast<std::size_t>(i)]) {
      r_[x] = 1.0;
      d1[x] = 0.0;
    } else {
      r_[x] = ph * r_[x - 1];
      d1[x] = r_[x - 1] + ph * d1[x - 1];
    }
  }
  for (int32_t i = 0; i < n_; ++i) {
    const std::size_t x = static_cast<std::size_t>(i);
    if (!corr) {
      d1[x] = dg0 * r_[x] + g0 * d1[x];
      r_[x] = g0 * r_[x];
    }
    // Magnitudes at or below 1e-20 are stored as exact zeros.
    if (std::fabs(r_[x]) <= 1e-20) r_[x] = 0.0;
  }
  // In correlation form cf = 1/g0 = 1 - ph^2, as rows_from sets it for the other forms.
  const double cf = corr ? one_m : 1.0;
  const double dcf = corr ? -2.0 * ph : 0.0;
  // Two inverse blocks of 2n - 1 words: n diagonal entries, then n - 1 first off-diagonal entries.
  if (!take_blocks(1, 2, 2 * static_cast<int64_t>(n_) - 1)) return Next::kReturn;
  double* inv = c_.w(pinv_[0]);
  double* b = c_.w(pinv_[1]);
  // Unit-innovation precision band within sections, scaled by 1/c; B = -d(R^-1)/drho.
  for (int32_t i = 1; i <= n_; ++i) {
    const bool first = i == 1 || restart[static_cast<std::size_t>(i)];
    const bool last = i == n_ || restart[static_cast<std::size_t>(i + 1)];
    // A row alone in its section is a series of one point: precision 1 - rho^2.
    const double dv = (first && last) ? 1.0 - ph * ph : ((first || last) ? 1.0 : 1.0 + ph * ph);
    const double ddv = (first && last) ? -2.0 * ph : ((first || last) ? 0.0 : 2.0 * ph);
    inv[i - 1] = dv / cf;
    // B is minus the quotient-rule derivative of dv/cf.
    b[i - 1] = -(ddv / cf - dv * dcf / (cf * cf));
    if (i < n_) {
      // Across a section boundary the off-diagonal is zero, so sections are independent.
      const bool split = restart[static_cast<std::size_t>(i + 1)] != 0;
      const double ov = split ? 0.0 : -ph;
      const double dov = split ? 0.0 : -1.0;
      inv[n_ + i - 1] = ov / cf;
      b[n_ + i - 1] = -(dov / cf - ov * dcf / (cf * cf));
    }
  }
  records(1, 3);
  // In correlation form each section of m rows contributes (m - 1) log(1 - ph^2).
  a_.sldet(c_.j) = corr ? (n_ - sections) * std::log(one_m) : -std::log(one_m);
  a_.gtrace(c_.p) = n_ * dcf / cf + 2.0 * sections * ph / one_m;
  return Next::kTail;
}

// AR2 and SAR1: closed-form precision band of an AR(2) process.
Next TimeSeries::closed_band(const std::vector<double>& phi, const std::vector<std::vector<double>>& jac, int32_t k,
                             bool sar) {
  // AR2 passes an identity Jacobian; SAR1 maps derivatives back to its one parameter.
  const Series f = ar_series(n_, phi);
  const Series s = sar ? chain(f, jac, k) : f;
  rows_from(s);
  // Three diagonals: n + (n - 1) + (n - 2) words.
  const int64_t len = 3 * static_cast<int64_t>(n_) - 3;
  if (!take_blocks(k, k + 1, len)) return Next::kReturn;
  double* inv = c_.w(pinv_[0]);
  for (int32_t dd = 0; dd <= 2; ++dd) {
    for (int32_t i = 1; i + dd <= n_; ++i) {
      const int64_t at = band_offset(n_, dd) + i - 1;
      // Exact for n > 2; run requires n >= 3 before reaching here.
      const double v = ar_precision(phi, n_, i, i + dd, 0);
      inv[at] = v / cf_;
      for (int32_t t = 0; t < k; ++t) {
        double dv = 0.0;
        // The derivative by parameter t is chained through both coefficients, then scaled by cf_
        // with the quotient rule.
        for (int32_t q = 1; q <= 2; ++q)
          dv += ar_precision(phi, n_, i, i + dd, q) * jac[static_cast<std::size_t>(q - 1)][static_cast<std::size_t>(t)];
        const double dc = dcf_[static_cast<std::size_t>(t)];
        c_.w(pinv_[static_cast<std::size_t>(t + 1)])[at] = -(dv / cf_ - v * dc / (cf_ * cf_));
      }
    }
  }
  records(k, 4);
  const double p1 = phi[0], p2 = phi[1];
  const double aa = ((1.0 - p2) * (1.0 - p2) - p1 * p1) * (1.0 + p2);
  // (1 + p2) * aa is the determinant of the unit-innovation precision, and R^-1 = P / cf_, so
  // log|R| = n log|cf_| minus its log.
  a_.sldet(c_.j) = n_ * std::log(std::fabs(cf_)) - std::log(std::fabs((1.0 + p2) * aa));
  if (!sar) {
    a_.gtrace(c_.p) = n_ * dcf_[0] / cf_ + 2.0 * p1 * (1.0 + p2) / aa;
    a_.gtrace(c_.p + 1) = n_ * dcf_[1] / cf_ + (4.0 * p2 * (1.0 - p2) + 2.0 * p1 * p1) / aa;
  } else {
    // tr(R^-1 dR/drho) from the band of R^-1 and the first row of dR/drho.
    double tr = 0.0;
    for (int32_t dd = 0; dd <= 2; ++dd)
      for (int32_t i = 1; i + dd <= n_; ++i)
        tr += (dd == 0 ? 1.0 : 2.0) * inv[band_offset(n_, dd) + i - 1] * dr_[0][static_cast<std::size_t>(dd)];
    a_.gtrace(c_.p) = tr;
  }
  return Next::kTail;
}

// AR3, SAR2 (band of three sub-diagonals kept), MA2 and ARMA (packed): inverse by Cholesky.
Next TimeSeries::numeric(const Series& s, int32_t k, int32_t band_width, const char* failure) {
  rows_from(s);
  const int64_t m = static_cast<int64_t>(n_) * (n_ + 1) / 2;
  const int64_t nn = static_cast<int64_t>(n_) * n_;
  const bool banded = band_width > 0;
  // Banded inverses keep four diagonals: n + (n-1) + (n-2) + (n-3) = 4n - 6 words; otherwise the
  // full packed triangle.
  const int64_t len = banded ? 4 * static_cast<int64_t>(n_) - 6 : m;
  if (!take_blocks(k, k + 1, len)) return Next::kReturn;
  // Scratch: dR at word 1, S T S at m + 1, S T at 2m + 1, and for the banded forms the packed
  // inverse behind those.
  const int64_t scratch = 2 * m + nn + (banded ? m : 0);
  if (!c_.bottom_scratch(scratch)) return Next::kReturn;
  double* dR = c_.w(1);
  double* prod = c_.w(m + 1);
  double* full = c_.w(2 * m + 1);
  // Banded forms invert in scratch and keep only the band afterwards; packed forms invert directly
  // into the inverse block.
  double* inv = banded ? c_.w(2 * m + nn + 1) : c_.w(pinv_[0]);
  fill_toeplitz(inv, r_);
  int32_t status = 0;
  double logdet = 0.0;
  // The packed Toeplitz matrix at inv is used below as R^-1 and logdet as log|R|; a nonzero status
  // gives a level-3 message with the given text, and the run still continues.
  smilm(*a_.ctx, inv, nullptr, n_, logdet, false, status);
  if (status != 0) w6verror(a_.ctx->einfo, failure, 3);
  a_.sldet(c_.j) = logdet;
  for (int32_t t = 0; t < k; ++t) {
    fill_toeplitz(dR, dr_[static_cast<std::size_t>(t)]);
    a_.gtrace(c_.p + t) = w6vvtr(inv, dR, n_);
    // Banded forms build the full product in scratch, then keep only its band.
    double* dest = banded ? prod : c_.w(pinv_[static_cast<std::size_t>(t + 1)]);
    w6vvaa(dest, inv, dR, full, n_);
    if (banded) keep_band(prod, c_.w(pinv_[static_cast<std::size_t>(t + 1)]), band_width);
  }
  if (banded) keep_band(inv, c_.w(pinv_[0]), band_width);
  records(k, banded ? 5 : 9);
  return Next::kTail;
}

// A magnitude above kF099 is reset to 0.995 with the same sign.
Next TimeSeries::ma1() {
  double& th = g(1);
  if (std::fabs(th) > kF099) th = std::copysign(0.995, th);
  mark_types(1);
  // Unit-innovation MA(1): variance 1 + theta^2, lag-1 covariance -theta, none beyond.
  const double gg[3] = {1.0 + th * th, -th, 0.0};
  const double dg[1][3] = {{2.0 * th, -1.0, 0.0}};
  rows_from(from_autocovariances(n_, 1, gg, dg, 1));
  const int64_t m = static_cast<int64_t>(n_) * (n_ + 1) / 2;
  if (!take_blocks(1, 2, m)) return Next::kReturn;
  const int64_t nn = static_cast<int64_t>(n_) * n_;
  if (!c_.bottom_scratch(m + nn)) return Next::kReturn;
  double* dR = c_.w(1);
  double* full = c_.w(m + 1);
  // Diagonal and off-diagonal of the tridiagonal R, in the form rows_from chose.
  const double r1 = r_[0], r2 = n_ > 1 ? r_[1] : 0.0;
  double* inv = c_.w(pinv_[0]);
  w6vvma(r1, r2, inv, n_);
  fill_toeplitz(dR, dr_[0]);
  w6vvaa(c_.w(pinv_[1]), inv, dR, full, n_);
  double tr = 0.0;
  // Trace read from the diagonal of the n x n row-major scratch w6vvaa left in full.
  for (int32_t i = 1; i <= n_; ++i) tr += full[static_cast<std::size_t>(i - 1) * n_ + (i - 1)];
  a_.gtrace(c_.p) = tr;
  // log D_n of the tridiagonal recurrence, through the ratios D_k / D_(k-1) so that long series
  // neither over- nor underflow.
  double logdet = 0.0, q = 0.0;
  for (int32_t i = 1; i <= n_; ++i) {
    // D_k = r1 D_(k-1) - r2^2 D_(k-2) gives q_k = D_k / D_(k-1) = r1 - r2^2 / q_(k-1). Example r1
    // = 1.25, r2 = -0.5: q1 = 1.25, q2 = 1.05.
    q = (i == 1) ? r1 : r1 - r2 * r2 / q;
    logdet += std::log(q);
  }
  a_.sldet(c_.j) = logdet;
  records(1, 9);
  return Next::kTail;
}

Next TimeSeries::run() {
  // The parameter count is the order of the process.
  const int32_t order = c_.np;
  if (order < 1 || c_.p < 1) {
    c_.fault(fault_codes::structure(c_.code));
    return Next::kReturn;
  }
  switch (c_.code) {
    case mc::kAr: {
      if (order == 1) return ar1();
      // Orders above 3, AR2 on fewer than 3 points and AR3 on fewer than 4 fall back.
      if (order > 3 || (order == 2 && n_ < 3) || (order == 3 && n_ <= 3)) return fall_back();
      if (order == 2) {
        double &p1 = g(1), &p2 = g(2);
        // Either magnitude above kF099 divides both coefficients by it plus kF001, bringing it to
        // |s|/(|s| + kF001), just below 1. Example p1 = 0.8, p2 = 0.3: f = 1.11.
        if (std::fabs(p1 + p2) > kF099) {
          const double f = std::fabs(p1 + p2) + kF001;
          p1 /= f;
          p2 /= f;
        }
        if (std::fabs(p2 - p1) > kF099) {
          const double f = std::fabs(p2 - p1) + kF001;
          p1 /= f;
          p2 /= f;
        }
        mark_types(2);
        return closed_band({p1, p2}, {{1.0, 0.0}, {0.0, 1.0}}, 2, false);
      }
      mark_types(3);
      return numeric(ar_series(n_, {g(1), g(2), g(3)}), 3, 3, "Failed to invert AR3 structure");
    }
    case mc::kSar: {
      if (order > 2) {
        c_.fault(fault_codes::structure(c_.code));
        return Next::kReturn;
      }
      // SAR1 needs at least 3 points and SAR2 at least 4.
      if ((order == 1 && n_ < 3) || (order == 2 && n_ < 4)) return fall_back();
      if (order == 1) {
        double& rho = g(1);
        if (std::fabs(rho) > kF0995) rho /= std::fabs(rho) + kF001;
        mark_types(1);
        // (1 - rho B / 2)^2 expands to phi = (rho, -rho^2 / 4); the Jacobian column is dphi/drho.
        // Example rho = 0.8: phi = (0.8, -0.16).
        return closed_band({rho, -rho * rho / 4.0}, {{1.0}, {-rho / 2.0}}, 1, true);
      }
      double &r1 = g(1), &r2 = g(2);
      // Equal parameters are split by scaling the second by kF098.
      if (r1 == r2) r2 *= kF098;
      mark_types(2);
      // Coefficients of (1 - r1 B)(1 - r2 B)^2 expanded; jac holds their derivatives by r1 and r2.
      const std::vector<double> phi = {r1 + 2.0 * r2, -(2.0 * r1 + r2) * r2, r1 * r2 * r2};
      const std::vector<std::vector<double>> jac = {{1.0, 2.0}, {-2.0 * r2, -2.0 * r1 - 2.0 * r2}, {r2 * r2, 2.0 * r1 * r2}};
      return numeric(chain(ar_series(n_, phi), jac, 2), 2, 3, "Failed to invert SAR3 structure");
    }
    case mc::kMa: {
      if (order == 1) return ma1();
      if (order > 2 || n_ < 3) return fall_back();
      double &t1 = g(1), &t2 = g(2);
      // Zero or equal parameters are moved apart before the shrinking steps.
      if (t1 == 0.0) t1 = kF001;
      if (t2 == 0.0) t2 = kF001;
      if (t2 == t1) t2 = kF09 * t1;
      if (std::fabs(t1 + t2) > kF099) {
        const double f = std::fabs(t1 + t2) + kF001;
        t1 /= f;
        t2 /= f;
      }
      if (std::fabs(t2 - t1) > kF099) {
        const double f = std::fabs(t2 - t1) + kF001;
        t1 /= f;
        t2 /= f;
      }
      mark_types(2);
      // Unit-innovation MA(2) autocovariances at lags 0, 1, 2.
      const double gg[3] = {1.0 + t1 * t1 + t2 * t2, -t1 * (1.0 - t2), -t2};
      const double dg[2][3] = {{2.0 * t1, -(1.0 - t2), 0.0}, {2.0 * t2, t1, -1.0}};
      return numeric(from_autocovariances(n_, 2, gg, dg, 2), 2, 0, "Failed to invert ARMA structure");
    }
    default: {  // ARMA(1,1)
      if (order != 2 || n_ < 3) return fall_back();
      double &ph = g(1), &th = g(2);
      if (ph == 0.0) ph = kF001;
      if (th == 0.0) th = kF001;
      if (th == ph) th = kF09 * ph;
      if (std::fabs(ph) > 0.999) ph = std::copysign(0.999, ph);
      if (std::fabs(th) > 0.995) th = std::copysign(0.995, th);
      // The left side equals n0 below, so this fires when |n1| > n0, that is when the lag-1
      // correlation would exceed 1 in magnitude.
      if (1.0 - (2.0 * ph - th) * th < std::fabs((1.0 - ph * th) * (ph - th))) {
        const double f = std::fabs(kF101 * ph * th);
        ph /= f;
        th /= f;
      }
      mark_types(2);
      const double qq = 1.0 - ph * ph;
      // g0 = n0 / (1 - ph^2), rho_1 = n1 / n0. Example ph = 0.5, th = 0.2: n0 = 0.84, n1 = 0.27,
      // rho_1 = 0.321, g0 = 1.12.
      const double n0 = 1.0 - 2.0 * ph * th + th * th, n1 = (1.0 - ph * th) * (ph - th);
      const double g0 = n0 / qq;
      const double dn0[2] = {-2.0 * th, -2.0 * ph + 2.0 * th};
      const double dn1[2] = {-th * (ph - th) + (1.0 - ph * th), -ph * (ph - th) - (1.0 - ph * th)};
      const double dq[2] = {-2.0 * ph, 0.0};
      Series s(n_, 2);
      s.g0 = g0;
      s.rho[0] = 1.0;
      if (n_ > 1) s.rho[1] = n1 / n0;
      for (int32_t i = 0; i < 2; ++i) {
        s.dg0[static_cast<std::size_t>(i)] = (dn0[i] * qq - n0 * dq[i]) / (qq * qq);
        if (n_ > 1) s.drho[static_cast<std::size_t>(i)][1] = (dn1[i] * n0 - n1 * dn0[i]) / (n0 * n0);
      }
      // Beyond lag 1, rho_lag = ph * rho_(lag-1), so theta enters only through rho_1 and ph also
      // through the product rule.
      for (int32_t lag = 2; lag < n_; ++lag) {
        const std::size_t x = static_cast<std::size_t>(lag);
        s.rho[x] = ph * s.rho[x - 1];
        s.drho[0][x] = s.rho[x - 1] + ph * s.drho[0][x - 1];
        s.drho[1][x] = ph * s.drho[1][x - 1];
      }
      return numeric(s, 2, 0, "Failed to invert ARMA structure");
    }
  }
}

}  // namespace

// One TimeSeries object per call; all its state lives for that call only.
Next form_time_series(StructCtx& c) {
  TimeSeries t(c);
  return t.run();
}

}  // namespace varstruct
