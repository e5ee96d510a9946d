// Test helpers of the variance-structure library: a one-fit harness around w6vvsf, expansion of
// the records' storage forms to dense matrices, and straightforward dense references (Gauss-Jordan
// inverse, LU log-determinant, autocovariances from the moving-average weights of a series).
#ifndef LUMEXA_TESTS_UNIT_VARSTRUCT_DENSE_H
#define LUMEXA_TESTS_UNIT_VARSTRUCT_DENSE_H

#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/model/state/fit_context.h"

#include "engine/model/messages/error_handler.h"
#include "engine/varstruct/vs_driver.h"
#include "test_context.h"

namespace vsd {

// A square matrix stored column-major with 1-based indices: (i, j) sits at (j-1)*n + i-1. An order
// of 0 gives an empty matrix.
struct Mat {
  int n = 0;
  std::vector<double> v;
  explicit Mat(int order = 0) : n(order), v(static_cast<std::size_t>(order) * order, 0.0) {}
  double& operator()(int i, int j) { return v[static_cast<std::size_t>(j - 1) * n + (i - 1)]; }
  double operator()(int i, int j) const { return v[static_cast<std::size_t>(j - 1) * n + (i - 1)]; }
};

inline Mat identity(int n) {
  Mat m(n);
  for (int i = 1; i <= n; ++i) m(i, i) = 1.0;
  return m;
}
// Both operands must have order a.n. The j-k-i loop order walks the columns contiguously.
inline Mat mul(const Mat& a, const Mat& b) {
  Mat c(a.n);
  for (int j = 1; j <= a.n; ++j)
    for (int k = 1; k <= a.n; ++k)
      for (int i = 1; i <= a.n; ++i) c(i, j) += a(i, k) * b(k, j);
  return c;
}
// Element by element x*a + y*b, for operands of equal order.
inline Mat lin(double x, const Mat& a, double y, const Mat& b) {
  Mat c(a.n);
  for (std::size_t k = 0; k < c.v.size(); ++k) c.v[k] = x * a.v[k] + y * b.v[k];
  return c;
}
// Entry (i, j) is row[|i - j|]; {1, 0.5, 0.2} puts 0.2 at (1,3) and (3,1).
inline Mat toeplitz(const std::vector<double>& row) {
  const int n = static_cast<int>(row.size());
  Mat m(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) m(i, j) = row[static_cast<std::size_t>(std::abs(i - j))];
  return m;
}
// Packed (i, j), i <= j, at j(j-1)/2 + i (0-based vector).
inline std::vector<double> pack(const Mat& a) {
  // Upper triangle column by column: (1,1), (1,2), (2,2), (1,3), ... A 3x3 matrix gives 6 values.
  std::vector<double> p;
  for (int j = 1; j <= a.n; ++j)
    for (int i = 1; i <= j; ++i) p.push_back(a(i, j));
  return p;
}
// p must hold n(n+1)/2 values, and the full symmetric matrix is rebuilt. For (2,3) the index is
// 3*2/2 + 2 - 1 = 4, the fifth value.
inline Mat unpack(const double* p, int n) {
  Mat a(n);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= j; ++i) a(i, j) = a(j, i) = p[static_cast<std::size_t>(j) * (j - 1) / 2 + i - 1];
  return a;
}

// Gauss-Jordan with partial pivoting in long double.
inline Mat inverse(const Mat& a) {
  const int n = a.n;
  // The augmented [A | I] is stored row-major, n rows of 2n values.
  std::vector<long double> m(static_cast<std::size_t>(n) * 2 * n, 0.0L);
  auto at = [&](int i, int j) -> long double& { return m[static_cast<std::size_t>(i - 1) * 2 * n + (j - 1)]; };
  for (int i = 1; i <= n; ++i) {
    for (int j = 1; j <= n; ++j) at(i, j) = a(i, j);
    at(i, n + i) = 1.0L;
  }
  for (int k = 1; k <= n; ++k) {
    int best = k;
    for (int i = k + 1; i <= n; ++i)
      if (std::fabs(static_cast<double>(at(i, k))) > std::fabs(static_cast<double>(at(best, k)))) best = i;
    // Whole augmented rows are swapped, so the right half ends as the inverse with no unscrambling
    // needed.
    for (int j = 1; j <= 2 * n; ++j) std::swap(at(k, j), at(best, j));
    const long double p = at(k, k);
    // Only an exactly zero pivot throws. A nearly singular matrix yields large entries instead.
    if (p == 0.0L) throw std::runtime_error("singular");
    for (int j = 1; j <= 2 * n; ++j) at(k, j) /= p;
    for (int i = 1; i <= n; ++i)
      if (i != k && at(i, k) != 0.0L) {
        const long double f = at(i, k);
        for (int j = 1; j <= 2 * n; ++j) at(i, j) -= f * at(k, j);
      }
  }
  Mat inv(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) inv(i, j) = static_cast<double>(at(i, n + j));
  return inv;
}
// log |det a| by LU with partial pivoting in long double.
inline double logdet(const Mat& a) {
  const int n = a.n;
  // This is a long double copy of the column-major data, indexed as in Mat.
  std::vector<long double> m(a.v.begin(), a.v.end());
  auto at = [&](int i, int j) -> long double& { return m[static_cast<std::size_t>(j - 1) * n + (i - 1)]; };
  long double sum = 0.0L;
  for (int k = 1; k <= n; ++k) {
    int best = k;
    for (int i = k + 1; i <= n; ++i)
      if (std::fabs(static_cast<double>(at(i, k))) > std::fabs(static_cast<double>(at(best, k)))) best = i;
    // A row swap only flips the sign of the determinant, which the absolute value discards.
    for (int j = 1; j <= n; ++j) std::swap(at(k, j), at(best, j));
    const long double p = at(k, k);
    sum += std::log(std::fabs(static_cast<double>(p)));
    for (int i = k + 1; i <= n; ++i) {
      const long double f = at(i, k) / p;
      // Columns before k in row i are already zero, so elimination starts at column k.
      for (int j = k; j <= n; ++j) at(i, j) -= f * at(k, j);
    }
  }
  return static_cast<double>(sum);
}
inline double trace(const Mat& a) {
  double t = 0.0;
  for (int i = 1; i <= a.n; ++i) t += a(i, i);
  return t;
}
// max |a - b| / max(1, max |b|).
inline double rel_diff(const Mat& a, const Mat& b) {
  // s starts at 1, so references with entries below 1 are compared by absolute difference. Both
  // matrices must be the same size.
  double d = 0.0, s = 1.0;
  for (std::size_t k = 0; k < a.v.size(); ++k) {
    d = std::max(d, std::fabs(a.v[k] - b.v[k]));
    s = std::max(s, std::fabs(b.v[k]));
  }
  return d / s;
}
// Central difference of a matrix-valued function.
inline Mat central(const std::function<Mat(double)>& f, double x, double h) {
  // This is (f(x+h) - f(x-h)) / (2h), with O(h^2) error and exact for an f that is linear in x.
  return lin(0.5 / h, f(x + h), -0.5 / h, f(x - h));
}

// Autocovariances (lags 0 .. n-1) of y_t = sum phi_i y_(t-i) + e_t - sum theta_i e_(t-i) with
// unit innovations, from the moving-average weights psi (truncated where they are negligible).
inline std::vector<double> arma_autocov(const std::vector<double>& phi, const std::vector<double>& theta, int n) {
  const int len = 20000;
  std::vector<double> psi(len, 0.0);
  psi[0] = 1.0;
  for (int k = 1; k < len; ++k) {
    double v = k <= static_cast<int>(theta.size()) ? -theta[static_cast<std::size_t>(k - 1)] : 0.0;
    // psi_k = -theta_k + sum_i phi_i psi_(k-i). With phi = {0.5} and no theta, psi_k = 0.5^k and
    // the lag-0 autocovariance is 1 / (1 - 0.25) = 4/3.
    for (int i = 1; i <= static_cast<int>(phi.size()) && i <= k; ++i) v += phi[static_cast<std::size_t>(i - 1)] * psi[static_cast<std::size_t>(k - i)];
    psi[static_cast<std::size_t>(k)] = v;
  }
  std::vector<double> g(static_cast<std::size_t>(n), 0.0);
  for (int lag = 0; lag < n; ++lag) {
    long double s = 0.0L;
    // The lag autocovariance is sum_j psi_j psi_(j+lag), cut off where j + lag reaches len.
    for (int j = 0; j + lag < len; ++j) s += static_cast<long double>(psi[static_cast<std::size_t>(j)]) * psi[static_cast<std::size_t>(j + lag)];
    g[static_cast<std::size_t>(lag)] = static_cast<double>(s);
  }
  return g;
}

// One fit's worth of w6vvsf arguments, owned.
struct Harness {
  int32_t ngamma, nstruc;
  // struc holds 16 descriptor words per structure. prec and srec hold six words per parameter and
  // per structure.
  std::vector<int32_t> struc;
  std::vector<double> gamma, gammax, wk, wk2, kldet, ainv, sldet, gtrace;
  std::vector<int32_t> gcon, gtype, llainv;
  std::vector<int64_t> prec, srec, locainv;
  varstruct::VvsfArgs a;

  // gamma, gammax and gtrace start at zero and every gcon at 1. words sizes both workspaces and
  // the starting itop. ainv, llainv, locainv and kldet stay empty until tests fill them.
  Harness(int32_t ng, int32_t ns, int64_t words = 200000)
      : ngamma(ng), nstruc(ns), struc(static_cast<std::size_t>(16) * ns, 0), gamma(static_cast<std::size_t>(ng), 0.0),
        gammax(gamma), wk(static_cast<std::size_t>(words), 0.0), wk2(static_cast<std::size_t>(words), 0.0),
        sldet(static_cast<std::size_t>(ns), 0.0), gtrace(gamma), gcon(static_cast<std::size_t>(ng), 1),
        gtype(static_cast<std::size_t>(ng), 0), prec(static_cast<std::size_t>(6) * ng, 0),
        srec(static_cast<std::size_t>(6) * ns, 0) {
    a.ctx = &lumexa_test::context();
    a.itop = words;
    a.kiter = 2;
  }
  // Descriptor column j: dimension, parameter count, model code, first parameter, entry 6,
  // entry 13.
  void describe(int32_t j, int32_t d, int32_t np, int32_t code, int32_t p, int32_t sub = 1, int32_t var = 0) {
    // Only descriptor entries 1 to 4, 6 and 13 are written. The rest keep earlier values, zero
    // from the constructor, and tests set them through entry().
    int32_t* c = &struc[static_cast<std::size_t>(16) * (j - 1)];
    c[0] = d;
    c[1] = np;
    c[2] = code;
    c[3] = p;
    c[5] = sub;
    c[12] = var;
  }
  int32_t& entry(int32_t k, int32_t j) { return struc[static_cast<std::size_t>(16) * (j - 1) + (k - 1)]; }
  int64_t& srec_w(int32_t k, int32_t j) { return srec[static_cast<std::size_t>(6) * (j - 1) + (k - 1)]; }
  int64_t& prec_w(int32_t k, int32_t i) { return prec[static_cast<std::size_t>(6) * (i - 1) + (k - 1)]; }
  // Each inner vector is one five-word column of the known-matrix table. kldet gets one zeroed
  // slot per column, which also sets nknown in run().
  void known(const std::vector<std::vector<int64_t>>& table) {
    locainv.clear();
    for (const auto& col : table) locainv.insert(locainv.end(), col.begin(), col.end());
    kldet.assign(table.size(), 0.0);
  }
  void run(int64_t top = -1) {
    using lumexa::View1;
    using lumexa::View2;
    // Views are rebuilt on every call from the current data(), because tests reassign gamma, gcon,
    // ainv and others between calls. gamma and gcon must hold ngamma values.
    a.nstruc = nstruc;
    a.ngamma = ngamma;
    a.struc = View2<int32_t>(struc.data(), 16, nstruc);
    a.gamma = View1<double>(gamma.data(), ngamma);
    a.gammax = View1<double>(gammax.data(), ngamma);
    a.wk = View1<double>(wk.data(), static_cast<int64_t>(wk.size()));
    a.wk2 = View1<double>(wk2.data(), static_cast<int64_t>(wk2.size()));
    // A non-negative top overrides itop. Otherwise itop keeps whatever the constructor or an
    // earlier call left.
    if (top >= 0) a.itop = top;
    a.prec = View2<int64_t>(prec.data(), 6, ngamma);
    a.srec = View2<int64_t>(srec.data(), 6, nstruc);
    a.nknown = static_cast<int32_t>(kldet.size());
    a.locainv = View2<int64_t>(locainv.data(), 5, a.nknown);
    a.kldet = View1<double>(kldet.data(), static_cast<int64_t>(kldet.size()));
    a.ainv = View1<double>(ainv.data(), static_cast<int64_t>(ainv.size()));
    a.llainv = View1<int32_t>(llainv.data(), static_cast<int64_t>(llainv.size()));
    a.gcon = View1<int32_t>(gcon.data(), ngamma);
    a.gtype = View1<int32_t>(gtype.data(), ngamma);
    a.sldet = View1<double>(sldet.data(), nstruc);
    a.gtrace = View1<double>(gtrace.data(), ngamma);
    varstruct::w6vvsf(a);
  }
  // Workspace word pos, counted from 1.
  double w(int64_t pos) const { return wk[static_cast<std::size_t>(pos - 1)]; }

  // Matrix of storage `code` at `pos` (order d), then scaled by word `scale`: -q multiplies by
  // wk(q), +q forms S M S with S = diag(wk(q .. q+d-1)).
  Mat expand(int64_t code, int64_t scale, int64_t pos, int d) const {
    // Storage codes: 0 is a scaled identity from word pos (zero when pos is 0). 2 is Toeplitz, 3-5
    // are banded with bandwidth code-2 stored diagonal first, 8 is diagonal, 9 is packed, 100+k is
    // a unit at (k,k), 1000+k is a unit pair at packed index k, and 5000+lag is a unit band at
    // that lag.
    Mat m(d);
    if (code == 0) {
      if (pos > 0)
        for (int i = 1; i <= d; ++i) m(i, i) = w(pos);
    } else if (code == 2) {
      std::vector<double> row;
      for (int k = 0; k < d; ++k) row.push_back(w(pos + k));
      m = toeplitz(row);
    } else if (code >= 3 && code <= 5) {
      const int bw = static_cast<int>(code) - 2;
      int64_t off = pos;
      for (int s = 0; s <= bw; ++s)
        for (int i = 1; i + s <= d; ++i) {
          m(i + s, i) = m(i, i + s) = w(off++);
        }
    } else if (code == 8) {
      for (int i = 1; i <= d; ++i) m(i, i) = w(pos + i - 1);
    } else if (code == 9) {
      m = unpack(&wk[static_cast<std::size_t>(pos - 1)], d);
    } else if (code > 100 && code <= 100 + d) {
      m(static_cast<int>(code - 100), static_cast<int>(code - 100)) = 1.0;
    } else if (code > 1000 && code < 5000) {
      // j is the smallest column with j(j+1)/2 >= k. For code 1005, k = 5 gives j = 3 and i = 5 -
      // 3 = 2, so the ones go at (2,3) and (3,2).
      int64_t k = code - 1000, j = 1;
      while (j * (j + 1) / 2 < k) ++j;
      const int i = static_cast<int>(k - j * (j - 1) / 2);
      m(i, static_cast<int>(j)) = m(static_cast<int>(j), i) = 1.0;
    } else if (code > 5000 && code < 6000) {
      const int lag = static_cast<int>(code - 5000);
      for (int i = 1; i + lag <= d; ++i) m(i, i + lag) = m(i + lag, i) = 1.0;
    } else {
      throw std::runtime_error("storage code");
    }
    if (scale < 0) {
      for (double& x : m.v) x *= w(-scale);
    } else if (scale > 0) {
      for (int i = 1; i <= d; ++i)
        for (int j = 1; j <= d; ++j) m(i, j) *= w(scale + i - 1) * w(scale + j - 1);
    }
    return m;
  }
  // Words 1-3 of a record describe its A matrix and words 4-6 its B matrix, each as code, scale
  // and position.
  Mat srec_a(int32_t j, int d) { return expand(srec_w(1, j), srec_w(2, j), srec_w(3, j), d); }
  Mat srec_b(int32_t j, int d) { return expand(srec_w(4, j), srec_w(5, j), srec_w(6, j), d); }
  Mat prec_a(int32_t i, int d) { return expand(prec_w(1, i), prec_w(2, i), prec_w(3, i), d); }
  // B of a parameter record; the unit-matrix codes leave B implicit: R^-1 A R^-1 with R^-1 at
  // word 6 (diagonal for 100+k, packed otherwise).
  Mat prec_b(int32_t i, int d) {
    const int64_t code = prec_w(4, i);
    if (code < 100) return expand(code, prec_w(5, i), prec_w(6, i), d);
    // For code 102 the inverse comes from the diagonal at word 6, and B is R^-1 E22 R^-1.
    const Mat rinv = expand(code < 1000 ? 8 : 9, prec_w(5, i), prec_w(6, i), d);
    return mul(mul(rinv, expand(code, 0, 0, d)), rinv);
  }
};

// Texts of the messages held in einfo.
inline std::vector<std::string> messages() {
  std::vector<std::string> out;
  // Message texts are numbered from 1 up to count.
  for (int k = 1; k <= lumexa_test::context().einfo.count; ++k)
    out.emplace_back(lumexa_test::context().einfo.text(k));
  return out;
}

}  // namespace vsd

#endif
