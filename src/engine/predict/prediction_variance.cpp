#include <algorithm>
#include <cmath>

#include "engine/predict/prediction_work.h"

namespace predict_arrays {

namespace {

// A pivot below this share of its original diagonal marks a column that the earlier ones span.
constexpr double kSingular = 1e-8;
// A row whose residual on a singular equation exceeds this is not estimable.
constexpr double kAlias = 1e-5;

}  // namespace

estimability null_space(int32_t p, std::vector<double> a) {
  estimability es;
  es.p = p;
  if (p <= 0 || a.size() < static_cast<std::size_t>(p) * p) return es;
  auto m = [&](int32_t i, int32_t j) -> double& { return a[static_cast<std::size_t>(j) * p + i]; };
  std::vector<double> diag(static_cast<std::size_t>(p));
  for (int32_t i = 0; i < p; ++i) diag[static_cast<std::size_t>(i)] = m(i, i);
  std::vector<char> swept(static_cast<std::size_t>(p), 0);
  // Columns in equation order, as the absorption meets them: a column is singular when the
  // columns swept before it leave (almost) nothing of its diagonal.
  for (int32_t k = 0; k < p; ++k) {
    const double d = m(k, k);
    if (!(diag[static_cast<std::size_t>(k)] > 0.0) || !(d > kSingular * diag[static_cast<std::size_t>(k)])) {
      es.singular.push_back(k + 1);
      continue;
    }
    for (int32_t i = 0; i < p; ++i) {
      if (i == k) continue;
      const double f = m(i, k) / d;
      if (f == 0.0) continue;
      for (int32_t j = 0; j < p; ++j)
        if (j != k) m(i, j) -= f * m(k, j);
    }
    for (int32_t j = 0; j < p; ++j)
      if (j != k) m(k, j) /= d;
    for (int32_t i = 0; i < p; ++i)
      if (i != k) m(i, k) = -m(i, k) / d;
    m(k, k) = 1.0 / d;
    swept[static_cast<std::size_t>(k)] = 1;
  }
  for (int32_t j : es.singular) {
    std::vector<double> b(static_cast<std::size_t>(p), 0.0);
    for (int32_t i = 0; i < p; ++i)
      if (swept[static_cast<std::size_t>(i)]) b[static_cast<std::size_t>(i)] = m(i, j - 1);
    es.beta.push_back(std::move(b));
  }
  return es;
}

std::vector<double> fixed_ginverse(const estimability& es, const std::vector<double>& xtx) {
  const int32_t p = es.p;
  std::vector<double> g(static_cast<std::size_t>(p) * p, 0.0);
  std::vector<int32_t> keep;
  for (int32_t i = 1; i <= p; ++i)
    if (!std::binary_search(es.singular.begin(), es.singular.end(), i)) keep.push_back(i - 1);
  const std::size_t r = keep.size();
  if (r == 0 || xtx.size() < static_cast<std::size_t>(p) * p) return g;
  // Cholesky factor of the non-singular block, then its inverse column by column.
  std::vector<double> l(r * r, 0.0);
  auto a = [&](std::size_t i, std::size_t j) { return xtx[static_cast<std::size_t>(keep[j]) * p + keep[i]]; };
  for (std::size_t j = 0; j < r; ++j) {
    double d = a(j, j);
    for (std::size_t k = 0; k < j; ++k) d -= l[j * r + k] * l[j * r + k];
    if (!(d > 0.0)) return g;
    const double djj = std::sqrt(d);
    l[j * r + j] = djj;
    for (std::size_t i = j + 1; i < r; ++i) {
      double v = a(i, j);
      for (std::size_t k = 0; k < j; ++k) v -= l[i * r + k] * l[j * r + k];
      l[i * r + j] = v / djj;
    }
  }
  std::vector<double> x(r);
  for (std::size_t c = 0; c < r; ++c) {
    for (std::size_t i = 0; i < r; ++i) {  // L y = e_c
      double v = i == c ? 1.0 : 0.0;
      for (std::size_t k = 0; k < i; ++k) v -= l[i * r + k] * x[k];
      x[i] = v / l[i * r + i];
    }
    for (std::size_t i = r; i-- > 0;) {  // L' x = y
      double v = x[i];
      for (std::size_t k = i + 1; k < r; ++k) v -= l[k * r + i] * x[k];
      x[i] = v / l[i * r + i];
    }
    for (std::size_t i = 0; i < r; ++i)
      g[static_cast<std::size_t>(keep[c]) * p + keep[i]] = x[i];
  }
  return g;
}

bool estimable(const estimability& es, const design_row& row) {
  if (es.singular.empty()) return true;
  std::vector<double> l(static_cast<std::size_t>(es.p), 0.0);
  double size = 1.0;
  for (std::size_t i = 0; i < row.eq.size(); ++i) {
    const int32_t k = row.eq[i] - 2;
    if (k >= 0 && k < es.p) {
      l[static_cast<std::size_t>(k)] = row.val[i];
      size = std::max(size, std::fabs(row.val[i]));
    }
  }
  for (std::size_t s = 0; s < es.singular.size(); ++s) {
    double z = l[static_cast<std::size_t>(es.singular[s] - 1)];
    const std::vector<double>& b = es.beta[s];
    for (int32_t i = 0; i < es.p; ++i) z -= b[static_cast<std::size_t>(i)] * l[static_cast<std::size_t>(i)];
    if (std::fabs(z) > kAlias * size) return false;
  }
  return true;
}

int32_t w6vpra(predict_s& ps, const estimability& es, lumexa::View1<const double> soln,
               const std::function<bool(int32_t, int32_t, double&)>& cinv, double scale) {
  const int64_t n = ps.npvals();
  ps.pv.assign(static_cast<std::size_t>(n), 0.0);
  ps.status.assign(static_cast<std::size_t>(n), kEstimable);
  // The equations any row touches, and the inverse on them.
  std::vector<int32_t> eqs;
  for (const auto& r : ps.rows) eqs.insert(eqs.end(), r.eq.begin(), r.eq.end());
  std::sort(eqs.begin(), eqs.end());
  eqs.erase(std::unique(eqs.begin(), eqs.end()), eqs.end());
  const std::size_t q = eqs.size();
  std::vector<double> k(q * q, 0.0);
  for (std::size_t i = 0; i < q; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      double v = 0.0;
      if (!cinv(eqs[i], eqs[j], v)) return 1;
      k[i * q + j] = k[j * q + i] = v;
    }
  auto slot = [&](int32_t e) { return static_cast<std::size_t>(std::lower_bound(eqs.begin(), eqs.end(), e) - eqs.begin()); };
  // Each row as a dense vector on the touched equations, and K times it.
  std::vector<std::vector<double>> kl(static_cast<std::size_t>(n));
  const int64_t cells = ps.variances_only() ? n - 1 : n;
  for (int64_t r = 0; r < n; ++r) {
    const design_row& row = ps.rows[static_cast<std::size_t>(r)];
    double value = 0.0;
    for (std::size_t i = 0; i < row.eq.size(); ++i) {
      const int32_t e = row.eq[i];
      if (e >= 1 && e <= soln.size()) value += row.val[i] * soln(e);
    }
    ps.pv[static_cast<std::size_t>(r)] = value;
    if (row.eq.empty() && r < cells) {
      ps.status[static_cast<std::size_t>(r)] = kEmpty;
    } else if (!estimable(es, row)) {
      ps.status[static_cast<std::size_t>(r)] = kAliased;
    }
    std::vector<double>& y = kl[static_cast<std::size_t>(r)];
    y.assign(q, 0.0);
    for (std::size_t i = 0; i < row.eq.size(); ++i) {
      const std::size_t a = slot(row.eq[i]);
      for (std::size_t j = 0; j < q; ++j) y[j] += k[a * q + j] * row.val[i];
    }
  }
  auto cov = [&](int64_t r, int64_t s) {
    const design_row& row = ps.rows[static_cast<std::size_t>(s)];
    const std::vector<double>& y = kl[static_cast<std::size_t>(r)];
    double v = 0.0;
    for (std::size_t i = 0; i < row.eq.size(); ++i) v += row.val[i] * y[slot(row.eq[i])];
    return scale * v;
  };
  ps.vb.clear();
  if (ps.variances_only()) {
    for (int64_t r = 0; r < n; ++r) ps.vb.push_back(cov(r, r));
  } else {
    for (int64_t r = 0; r < n; ++r)
      for (int64_t s = 0; s <= r; ++s) ps.vb.push_back(cov(r, s));
  }
  if (ps.variances_only() && n >= 1) ps.status[static_cast<std::size_t>(n - 1)] = kEstimable;
  return 0;
}

void w6vsed(const std::vector<double>& packed, const std::vector<int32_t>& status, int32_t n, int32_t request,
            std::vector<double>& out, double avsed[4]) {
  auto row = [&](int32_t i) { return static_cast<std::size_t>(i) * (i - 1) / 2; };  // start of row i (1-based)
  auto ok = [&](int32_t i) { return status[static_cast<std::size_t>(i - 1)] > 0; };
  if (request % 2 == 1) {
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = 1; j <= i; ++j) out.push_back(ok(i) ? packed[row(i) + j - 1] : kUnusable);
  }
  const bool seds = request / 2 == 1;
  std::vector<double> d(static_cast<std::size_t>(n), 0.0);
  double lo = 1e25, total = 0.0, hi = 0.0;
  int64_t count = 0;
  for (int32_t i = 1; i <= n; ++i) {
    if (!ok(i)) {
      if (seds)
        for (int32_t j = 1; j < i; ++j) out.push_back(kUnusable);
      continue;
    }
    const double vi = packed[row(i) + i - 1];
    d[static_cast<std::size_t>(i - 1)] = vi;
    for (int32_t j = 1; j < i; ++j) {
      const double vj = d[static_cast<std::size_t>(j - 1)];
      const double r = vj > 0.0 ? std::sqrt(std::fabs(vi + vj - 2.0 * packed[row(i) + j - 1])) : 0.0;
      if (seds) out.push_back(r);
      if (ok(j)) {
        lo = std::min(lo, r);
        total += r;
        hi = std::max(hi, r);
        ++count;
      }
    }
  }
  if (count > 0) {
    avsed[1] = lo;
    avsed[2] = total / static_cast<double>(count);
    avsed[3] = hi;
  }
}

}  // namespace predict_arrays
