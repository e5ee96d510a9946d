/*
 * Computes Kenward-Roger scale factors (lambda) and denominator df (m) for fixed-effect tests.
 * w6vkwd selects the variance parameters. For each one it gathers a derivative of the inverse
 * information, either algebraically as Phi P Phi or as a central difference of refitted inverse
 * blocks. It sweeps other terms' equations out of those matrices and hands each term's block and
 * derivatives to kr_term_statistics. That routine reduces them with the weights w to A1 and A2,
 * then to lambda and m, falling back to lambda 1 and m = nedf - q with a notice when a divisor
 * nears zero. kr_appstvar separately fills the appstvar table from ai. All matrices are packed
 * lower triangles indexed through at(), and equation 1 takes no part.
 */
#include "engine/inference/kr_statistics.h"

#include <algorithm>
#include <cmath>

#include "engine/inference/wald_kernel.h"
#include "engine/model/messages/core_messages.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/text/fortran_format.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/numerics/symmetric_inversion.h"

namespace inference {

namespace {

// Position of (i, j) in a packed lower triangle stored by rows, 1-based and symmetric in its
// arguments: at(3, 2) = 3 + 2 = 5, and at(n, n) = n(n + 1) / 2 is the packed length.
int64_t at(int64_t i, int64_t j) { return i >= j ? i * (i - 1) / 2 + j : j * (j - 1) / 2 + i; }

// Divisors within this of zero send kr_term_statistics to a fallback; it also bounds how close m
// may come to 2.
constexpr double kTiny = 1e-10;

// Every rounding fallback in kr_term_statistics passes through here, so such a term leaves a
// notice-level message naming its label rather than an error.
void add_rounding(error_handler_type::error_handler& err, const std::string& label) {
  using namespace error_handler_type;
  add(err, Msg("Rounding errors calculating DenDF for " + label).type(kNotice).check_duplicates(true));
}

// Generalised inverse in place (input order); returns the rejected pivots.
int32_t invert_packed(std::vector<double>& p, int32_t n) {
  // An order below 1 leaves the matrix as it is and reports no rejected pivots.
  if (n < 1) return 0;
  const int64_t len = at(n, n);
  // The working copy is 2n + 1 reals longer than the packed triangle; only the first at(n, n)
  // reals go back to the caller.
  std::vector<double> a(static_cast<std::size_t>(len + 2 * n + 1), 0.0);
  std::copy(p.begin(), p.begin() + len, a.begin());
  std::vector<int32_t> pos(static_cast<std::size_t>(n) + 1), piv(static_cast<std::size_t>(n) + 1);
  double logdet = 0.0;
  // mode goes in as -100, and its value after w6vsmi is what the function returns.
  int32_t mode = -100, order = n, nneg = 0;
  w6vsmi(a.data(), 0, static_cast<int32_t>(len), logdet, pos.data(), piv.data(), mode, order, nneg);
  std::copy(a.begin(), a.begin() + len, p.begin());
  return mode;
}

}  // namespace

// Clears entries in each of nwv + 1 consecutive packed matrices of a reals. An equation whose
// marker is 0 or lies beyond markers loses its whole row up to the diagonal. A kept equation loses
// only its couplings with such equations, while its column 1 is left alone. Element (1, 1) is
// cleared in every matrix.
void w6vkzr(lumexa::View1<const double> markers, lumexa::View1<double> array, int64_t a, int32_t nwv, int32_t n) {
  if (n < 1 || a < 1) return;
  for (int32_t col = 0; col <= nwv; ++col) {
    const int64_t base = col * a;
    // A matrix that would run past the array's end stops the clearing of it and of every later
    // matrix.
    if (base + a > array.size()) return;
    array(base + 1) = 0.0;
    for (int32_t i = 2; i <= n; ++i) {
      const bool out = i > markers.size() || markers(i) == 0.0;
      if (out) {
        for (int32_t j = 1; j <= i; ++j) array(base + at(i, j)) = 0.0;
      } else {
        for (int32_t j = 2; j < i; ++j)
          if (j > markers.size() || markers(j) == 0.0) array(base + at(i, j)) = 0.0;
      }
    }
  }
}

// Copies the diagonal block of equations f0 + 2 .. f0 + 1 + t into a packed target of order t; the
// + 1 skips equation 1. For f0 = 0 and t = 2, the target takes source entries at(2,2), at(3,2) and
// at(3,3).
void kwd_sub_block(lumexa::View1<const double> source, int32_t f0, int32_t t, lumexa::View1<double> target) {
  for (int32_t i = 1; i <= t; ++i)
    for (int32_t j = 1; j <= i; ++j) target(at(i, j)) = source(at(f0 + 1 + i, f0 + 1 + j));
}

// Forms the lower triangle of the block of Phi P Phi for equations f0 + 2 .. f0 + 1 + t, summing
// only over equations 2..n. The result is written at the block's own positions in order n, and the
// rest of d is untouched, so callers read it back with kwd_sub_block.
void kwd_block_product(lumexa::View1<double> d, lumexa::View1<const double> p, lumexa::View1<const double> phi,
                       int32_t f0, int32_t n, int32_t t) {
  // Y = P Phi'[:, block], n x t; then the block of Phi' Y.
  std::vector<double> y(static_cast<std::size_t>(n) * t, 0.0);
  for (int32_t c = 1; c <= t; ++c) {
    const int32_t b = f0 + 1 + c;
    double* yc = y.data() + static_cast<int64_t>(c - 1) * n;
    for (int32_t i = 2; i <= n; ++i) {
      for (int32_t k = 2; k <= n; ++k) {
        const double pik = p(at(i, k));
        // Zero couplings of P contribute nothing and are skipped.
        if (pik == 0.0) continue;
        yc[i - 1] += pik * phi(at(k, b));
      }
    }
  }
  // Only c <= r is formed, as the product is symmetric.
  for (int32_t r = 1; r <= t; ++r) {
    const int32_t br = f0 + 1 + r;
    for (int32_t c = 1; c <= r; ++c) {
      const double* yc = y.data() + static_cast<int64_t>(c - 1) * n;
      double s = 0.0;
      for (int32_t i = 2; i <= n; ++i) s += phi(at(br, i)) * yc[i - 1];
      d(at(br, f0 + 1 + c)) = s;
    }
  }
}

// Reduces one test to lambda and m from four inputs: the tested block of the inverse information,
// each parameter's derivative block G_k, the packed weights w over the q parameters, and the
// test's df l. Three things lead to the fallback, lambda 1 and m = nedf - q with a notice: a
// non-joint block whose inverse rejects more than t - df pivots, A2 near zero, or another divisor
// near zero.
kr_result kr_term_statistics(error_handler_type::error_handler& err, const std::vector<double>& phi_block, const std::vector<std::vector<double>>& blocks,
                             lumexa::View1<const double> w, double sigma2, int32_t scale_pos, int32_t t, int32_t df,
                             int32_t nedf, bool joint, const std::string& label, bool debug) {
  const int32_t q = static_cast<int32_t>(blocks.size());
  kr_result out;
  // The fallback df: the error df less one per selected parameter.
  const double m0 = static_cast<double>(nedf - q);
  auto rounding = [&] {
    add_rounding(err, label);
    out.lambda = 1.0;
    out.m = m0;
    return out;
  };

  // The inverse of the tested block of Phi.
  std::vector<double> binv(phi_block);
  if (t == 1) {
    const double x = binv[0];
    // A 1 x 1 block below 1e-20 raises the scale error and stays uninverted for the rest of the
    // reduction.
    if (x < 1e-20) {
      if (debug) lumexa::diagnostic_output() << " KNWD296 " << lumexa::fortran::edit_g(x, 25, 16) << '\n';
      w6verror(err, "Scale problem calculating DenDF for " + label, 1);
    } else {
      binv[0] = 1.0 / x;
    }
  } else {
    const int32_t s = invert_packed(binv, t);
    // Rejected pivots are not checked for the joint test.
    if (!joint && t - df < s) return rounding();
  }

  // M_k = Binv G_k (full, by columns), its trace, and the running sums.
  const std::size_t tt = static_cast<std::size_t>(t) * t;
  // Each M_k is a full t x t matrix stored by columns, with element (r, c) at (c - 1) t + r - 1;
  // tr is indexed by parameter from 1.
  std::vector<std::vector<double>> M(static_cast<std::size_t>(q), std::vector<double>(tt, 0.0));
  std::vector<double> tr(static_cast<std::size_t>(q) + 1, 0.0);
  double A1 = 0.0, A2 = 0.0;
  for (int32_t k = 1; k <= q; ++k) {
    std::vector<double>& mk = M[static_cast<std::size_t>(k - 1)];
    const std::vector<double>& g = blocks[static_cast<std::size_t>(k - 1)];
    for (int32_t c = 1; c <= t; ++c)
      for (int32_t r = 1; r <= t; ++r) {
        double s = 0.0;
        for (int32_t l = 1; l <= t; ++l) {
          const double b = binv[static_cast<std::size_t>(at(r, l) - 1)];
          // Inverse entries below 1e-12 in magnitude are treated as zero in the product.
          if (std::fabs(b) < 1e-12) continue;
          s += b * g[static_cast<std::size_t>(at(l, c) - 1)];
        }
        mk[static_cast<std::size_t>(c - 1) * t + (r - 1)] = s;
      }
    // The scale parameter's G is the tested block itself (set in w6vkwd), so its M is the inverse
    // times the block, over sigma2.
    if (k == scale_pos)
      for (double& v : mk) v /= sigma2;
    double trace = 0.0;
    for (int32_t r = 1; r <= t; ++r) trace += mk[static_cast<std::size_t>(r - 1) * t + (r - 1)];
    tr[static_cast<std::size_t>(k)] = trace;
    // Only j <= k is visited, so omega counts each off-diagonal weight of the symmetric w twice.
    // A1 accumulates w_kj tr(M_k) tr(M_j) and A2 accumulates w_kj tr(M_j M_k).
    for (int32_t j = 1; j <= k; ++j) {
      const double omega = j == k ? 1.0 : 2.0;
      const double wkj = w(at(k, j));
      const std::vector<double>& mj = M[static_cast<std::size_t>(j - 1)];
      double prod = 0.0;
      for (int32_t x = 0; x < t; ++x)
        for (int32_t y = 0; y < t; ++y)
          prod += mj[static_cast<std::size_t>(y) * t + x] * mk[static_cast<std::size_t>(x) * t + y];
      A1 += omega * wkj * trace * tr[static_cast<std::size_t>(j)];
      A2 += omega * wkj * prod;
    }
    // Debug lines give the trace and row k of w.
    if (debug) {
      std::ostream& o = lumexa::diagnostic_output();
      o << lumexa::fortran::edit_e(trace, 14, 6);
      for (int32_t j = 1; j <= k; ++j) o << lumexa::fortran::edit_e(w(at(k, j)), 14, 6);
      o << '\n';
    }
  }

  if (std::fabs(A2) <= kTiny) return rounding();
  const double l = df;
  // Example: l = 1, A1 = 0.2 and A2 = 0.1 give g = -1/3, d = 17/3, C1 = -0.0588, C2 = 0.2353, C3 =
  // 0.5882, E = 0.9, B = 0.4, V3 = 0.7647 and V2 = 0.9059. Then rho = 1.2603, x = 0.2603, m = 3 /
  // 0.2603 + 4 = 15.53 and lambda = 0.9 x 15.53 / 13.53 = 1.033.
  const double g = ((l + 1.0) * A1 - (l + 4.0) * A2) / (l + 2.0) / A2;
  const double d = 3.0 * l + 2.0 * (1.0 - g);
  if (std::fabs(d) <= kTiny) return rounding();
  const double C1 = g / d, C2 = (l - g) / d, C3 = (l + 2.0 - g) / d;
  const double E = 1.0 - A2 / l;
  const double B = (A1 + 6.0 * A2) / (2.0 * l);
  const double V3 = 1.0 - C3 * B;
  // V3 near zero ends at the limiting m = 4 and lambda = 2E, before any division by V3.
  if (std::fabs(V3) <= kTiny) {
    out.m = 4.0;
    out.lambda = 2.0 * E;
    return out;
  }
  const double V2 = 1.0 - C2 * B;
  double x = 0.0, m = 0.0;
  // When |V2| equals E within kTiny, E^2 / V2^2 is 1, so rho reduces to (1 + C1 B) / (l V3), and m
  // is capped at nedf.
  if (std::fabs(std::fabs(V2) - E) <= kTiny) {
    x = l * ((1.0 + C1 * B) / l / V3) - 1.0;
    m = std::min(static_cast<double>(nedf), (l + 2.0) / x + 4.0);
  } else if (std::fabs(V2) <= kTiny) {
    out.m = 4.0;
    out.lambda = 2.0 * E;
    return out;
  } else {
    const double rho = E * E * (1.0 + C1 * B) / l / (V2 * V2) / V3;
    x = l * rho - 1.0;
    m = (l + 2.0) / x + 4.0;
  }
  // x near zero would make m unbounded, so it falls back.
  if (std::fabs(x) <= kTiny) return rounding();
  out.m = m;
  // lambda is 1 when m is within kTiny of 2 or below it.
  out.lambda = m - 2.0 > kTiny ? E * m / (m - 2.0) : 1.0;
  return out;
}

// Fills appstvar with one row per pivot of the inverted N x N matrix ai over the parameters with
// values v. Each row holds a slot or table row, a value g, a transformed value x, and from column
// 4 onward a row of the factor. When rows are given, g and x also go into the term table. Nothing
// is written when ai, N or appstvar is too small, or when no pivot remains.
void kr_appstvar(lumexa::View1<const double> ai, const std::vector<double>& v, const std::vector<int32_t>& slot,
                 double sigma2, lumexa::OwnedArray2<double>& appstvar, const appstvar_rows* rows) {
  const int32_t N = static_cast<int32_t>(v.size());
  if (N < 1 || ai.size() < at(N, N) || !appstvar.allocated() || appstvar.rows() < N || appstvar.cols() < N + 3) return;
  const int64_t len = at(N, N);
  std::vector<double> C(static_cast<std::size_t>(len + 2 * N + 1), 0.0);
  auto c = [&](int32_t i, int32_t j) -> double& { return C[static_cast<std::size_t>(at(i, j) - 1)]; };
  for (int64_t k = 1; k <= len; ++k) C[static_cast<std::size_t>(k - 1)] = ai(k);
  std::vector<double> x(static_cast<std::size_t>(N) + 1, 0.0);
  // x_k is the value times sigma2, or 0 for a parameter whose diagonal in ai is 0.
  for (int32_t k = 1; k <= N; ++k) x[k] = c(k, k) == 0.0 ? 0.0 : sigma2 * v[static_cast<std::size_t>(k - 1)];

  // Variance-component scale: the scale row is transformed last, so every other row reads it as
  // it came.
  if (!(sigma2 == 1.0)) {
    const double s4 = sigma2 * sigma2;
    for (int32_t k = 1; k < N; ++k)
      for (int32_t j = 1; j <= k; ++j) {
        if (c(k, j) == 0.0) continue;
        // Zero entries are kept zero through the transform.
        c(k, j) = c(N, j) * x[k] + c(N, k) * x[j] + s4 * c(k, j) + c(N, N) * x[k] * x[j] / s4;
      }
    for (int32_t j = 1; j < N; ++j) c(N, j) = c(N, N) * x[j] / sigma2 + sigma2 * c(N, j);
  }
  double mu = 1.0;
  for (int32_t k = 1; k <= N; ++k) mu = std::max(mu, c(k, k));
  // A largest diagonal above 1000 divides the whole matrix before inversion, and g is divided by
  // it afterwards; mu is never below 1.
  const bool scaled = mu > 1000.0;
  if (scaled)
    for (int64_t k = 0; k < len; ++k) C[static_cast<std::size_t>(k)] /= mu;

  std::vector<double> inv(C.begin(), C.begin() + len);
  // The matrix becomes its generalised inverse, which w6vsmi (mode -98) then works on. The pivot
  // order is left in pi, and r, passed as N, is read back as the number of rows to process.
  invert_packed(inv, N);
  std::copy(inv.begin(), inv.end(), C.begin());
  std::vector<int32_t> pi(static_cast<std::size_t>(N) + 1, 0), piv(static_cast<std::size_t>(N) + 1, 0);
  double logdet = 0.0;
  int32_t mode = -98, r = N, nneg = 0;
  w6vsmi(C.data(), 0, static_cast<int32_t>(len), logdet, pi.data() + 1, piv.data() + 1, mode, r, nneg);
  if (r < 1) return;

  std::vector<double> s(static_cast<std::size_t>(r) + 1, 0.0), t(static_cast<std::size_t>(r) + 1, 0.0);
  for (int32_t k = 1; k <= r; ++k) {
    // Each diagonal becomes its square root s_k, and the entries left of it are multiplied by s_j.
    s[k] = std::sqrt(std::fabs(c(k, k)));
    for (int32_t j = 1; j < k; ++j) c(k, j) *= s[j];
    c(k, k) = s[k];
  }
  for (int32_t l = 1; l <= r; ++l) {
    // t_l is the reciprocal of row r's entry in column l, or 0 when that entry is not positive.
    t[l] = c(r, l) > 0.0 ? 1.0 / c(r, l) : 0.0;
    for (int32_t j = 1; j <= l; ++j) c(l, j) *= t[j];
  }
  for (int32_t m = 1; m <= r; ++m) {
    const int32_t pm = pi[m];
    // A pivot outside 1..N contributes nothing.
    const double u = pm >= 1 && pm <= N ? x[pm] : 0.0;
    x[m] = 0.0;
    for (int32_t j = 1; j <= m; ++j) x[j] += u * c(m, j);
  }
  for (int32_t k = 1; k <= r; ++k) {
    // g = 2 (x_k / t_k)^2, or 0 when t_k is 0.
    double g = t[k] > 0.0 ? 2.0 * (x[k] / t[k]) * (x[k] / t[k]) : 0.0;
    if (scaled) g /= mu;
    // Row r is a buffer: column k from row k to r - 1 is copied into it before columns 4 onward
    // read it, and its entry k is cleared after.
    for (int32_t j = k; j <= r - 1; ++j) c(r, j) = c(j, k);
    const int32_t pk = pi[k];
    appstvar(k, 1) = pk >= 1 && pk <= N ? slot[static_cast<std::size_t>(pk - 1)] : 0;
    if (rows != nullptr && rows->table != nullptr && pk >= 1 && pk <= static_cast<int32_t>(rows->slot.size())) {
      lumexa::OwnedArray2<double>& tab = *rows->table;
      const int32_t L = std::min<int32_t>(rows->L, static_cast<int32_t>(tab.rows()));
      const bool wide = tab.cols() >= 4;
      // The search starts at mT plus the slot less rows->r and takes the first row up to L with a
      // nonzero value and a kind of at least 1. When there is none, R ends at L + 1 and g and x go
      // to row mT + 1, columns 3 and 4.
      int32_t R = rows->mT + rows->slot[static_cast<std::size_t>(pk - 1)] - rows->r;
      bool found = false;
      for (; R <= L; ++R) {
        const int32_t j = R - rows->mT + rows->r;
        const double vj = j >= 1 && j <= rows->values.size() ? rows->values(j) : 0.0;
        const int32_t kind = R <= rows->kind.size() ? rows->kind(R) : 0;
        if (vj != 0.0 && kind >= 1) {
          found = true;
          break;
        }
      }
      if (found && wide) {
        tab(R, 1) = g;
        tab(R, 2) = x[k];
      } else if (!found && L > rows->mT && wide) {
        tab(rows->mT + 1, 3) = g;
        tab(rows->mT + 1, 4) = x[k];
      }
      // With a table, column 1 holds R rather than the slot.
      appstvar(k, 1) = R;
    }
    appstvar(k, 2) = g;
    appstvar(k, 3) = x[k];
    for (int32_t j = 1; j <= r; ++j) appstvar(k, 3 + j) = c(r, j);
    c(r, k) = 0.0;
  }
}

// Fills pairs with (lambda, m) for each of the first mT terms, at positions 2r - 1 and 2r, and
// through put also writes m into columns 3 and 4 of the table. It returns false only when nwv or
// the selected count exceeds kKrMaxParameters.
bool w6vkwd(const kwd_inputs& in, lumexa::View1<double> pairs, lumexa::OwnedArray2<double>& table,
            lumexa::OwnedArray2<double>& appstvar) {
  const int32_t n = in.n;
  const int64_t a = in.a;
  // Cleared first, so terms past mT or skipped read 0.
  for (int64_t i = 1; i <= pairs.size(); ++i) pairs(i) = 0.0;
  auto df = [&](int32_t r) { return r >= 1 && r <= in.df.size() ? in.df(r) : 0; };
  auto eff = [&](int32_t r) { return r >= 1 && r <= in.effects.size() ? std::max(in.effects(r), 0) : 0; };

  int32_t mT = 0;
  {
    int64_t sum = 0;
    // mT counts the leading terms whose effects, summed, stay below n, since equation 1 takes no
    // part. With n = 6 and effects 1, 2, 3, the sums are 1, 3, 6, so mT = 2.
    for (int32_t m = 1; m <= in.nterms; ++m) {
      sum += eff(m);
      if (sum < n) mT = m;
      else break;
    }
  }
  std::vector<double> scratch(static_cast<std::size_t>(2 * std::max(mT, 1)), 0.0);
  auto put = [&](int32_t r, const kr_result& k) {
    scratch[static_cast<std::size_t>(2 * r - 2)] = k.lambda;
    scratch[static_cast<std::size_t>(2 * r - 1)] = k.m;
    if (table.allocated() && r <= table.rows() && table.cols() >= 4) table(r, 3) = table(r, 4) = k.m;
  };
  if (in.nwv > kKrMaxParameters) return false;
  // With at most one variance parameter there is no adjustment: each term gets lambda 1 and m =
  // nedf.
  if (in.nwv <= 1) {
    for (int32_t r = 1; r <= mT && 2 * r <= pairs.size(); ++r) {
      pairs(2 * r - 1) = 1.0;
      pairs(2 * r) = in.nedf;
    }
    return true;
  }

  // A joint test of the first mT - 1 terms, with tJ effects and lJ df, runs when there are at
  // least three terms and the last has one df and at most one effect.
  const bool J = mT >= 3 && df(mT) == 1 && eff(mT) <= 1;
  int32_t tJ = 0, lJ = 0;
  for (int32_t r = 1; r < mT; ++r) {
    tJ += eff(r);
    lJ += df(r);
  }

  // Selection list.
  std::vector<int32_t> list;
  for (int32_t j = 1; j <= in.c; ++j) {
    const double v = in.values(j);
    if (v == in.excluded) continue;
    // A parameter is kept when its value is nonzero, or, with thr_levels at most 1, when mT + j
    // exceeds table_rows.
    if (!(v != 0.0 || (in.thr_levels <= 1 && mT + j > in.table_rows))) continue;
    if (static_cast<int32_t>(list.size()) >= kKrMaxParameters) return false;
    list.push_back(j);
  }
  const int32_t q = static_cast<int32_t>(list.size());
  // scale_pos stays 0 when the scale candidate is not kept.
  int32_t scale_pos = 0;
  for (int32_t k = 1; k <= q; ++k)
    if (list[static_cast<std::size_t>(k - 1)] == in.scale_index) scale_pos = k;

  // The inverse blocks the tests reduce: Phi' first; for the refit method, Phi' is the
  // unperturbed refit, every refitted parameter's block stepped up follows (list position k at
  // index k) and then the blocks stepped down (index q + k). The differences are taken after the
  // sweeps, which are not linear in the block.
  const bool refit = in.method == 1;
  // The refit layout of deriv follows kr_refit_blocks: the unperturbed block at offset c a,
  // candidate p stepped up at (p - 1) a, and stepped down at (c + p) a.
  const double* base = refit ? in.deriv.data() + in.c * a : in.phi.data();
  std::vector<const double*> source(1, base);
  std::vector<double> step(static_cast<std::size_t>(q) + 1, 0.0);
  if (refit) {
    source.resize(static_cast<std::size_t>(2 * q) + 1, nullptr);
    for (int32_t k = 1; k <= q; ++k) {
      const int32_t p = list[static_cast<std::size_t>(k - 1)];
      const double* up = in.deriv.data() + (p - 1) * a;
      const double* down = in.deriv.data() + (in.c + p) * a;
      const double h = p <= in.steps.size() ? in.steps(p) : 0.0;
      // A parameter not refitted, or one whose step is 0, has no derivative.
      const bool none = k == scale_pos || up[0] == in.excluded || down[0] == in.excluded || h == 0.0;
      source[static_cast<std::size_t>(k)] = none ? nullptr : up;
      source[static_cast<std::size_t>(q + k)] = none ? nullptr : down;
      step[static_cast<std::size_t>(k)] = h;
    }
  }
  // Derivatives by a frame's elements are weighed with the information moved into that frame.
  std::vector<double> framed;
  lumexa::View1<const double> weights = in.ai;
  // A supplied framed_ai is used first. Otherwise the framed weights are formed from ai with
  // kr_frame_weights. Without frames, ai is used as given.
  if (refit && !in.frames.empty() && in.framed_ai.size() >= at(q, q)) {
    weights = lumexa::View1<const double>(in.framed_ai.data(), at(q, q));
  } else if (refit && !in.frames.empty() && in.ai.size() >= at(q, q)) {
    framed.assign(in.ai.data(), in.ai.data() + at(q, q));
    kr_frame_weights(framed, q, list, in.frames);
    weights = lumexa::View1<const double>(framed.data(), at(q, q));
  }
  std::vector<std::vector<double>> mats(source.size());
  // Reloads each matrix 1-based, with n spare reals after the packed block, and clears column 1 of
  // every row; a missing source leaves an empty matrix that later steps skip.
  auto fresh = [&] {
    for (std::size_t x = 0; x < source.size(); ++x) {
      std::vector<double>& m = mats[x];
      if (source[x] == nullptr) {
        std::vector<double>().swap(m);
        continue;
      }
      m.assign(static_cast<std::size_t>(a + n) + 1, 0.0);
      std::copy(source[x], source[x] + a, m.begin() + 1);
      for (int32_t r = 1; r <= n; ++r) m[static_cast<std::size_t>(at(r, 1))] = 0.0;
    }
  };
  // The sweeps stay in the matrices until the next fresh.
  auto sweep = [&](int32_t lo, int32_t hi) {
    for (std::vector<double>& m : mats)
      if (!m.empty()) w6vkdr(lumexa::View1<double>(m.data() + 1, a + n), a, n, lo, hi);
  };
  std::vector<double> D(static_cast<std::size_t>(a) + 1, 0.0);

  // Pass 0, the joint test, runs only when J. It makes no sweep and gives every term the same
  // joint statistic, which pass 1 overwrites for each term with nonzero df.
  for (int pass = J ? 0 : 1; pass <= 1; ++pass) {
    const bool joint = pass == 0;
    // The table is filled only in the separate pass, when the scale is the last kept parameter and
    // all nwv parameters are kept, under mode 2 or refit.
    if (!joint && in.fill_appstvar && scale_pos == q && q == in.nwv && scale_pos > 0 && (in.mode == 2 || refit)) {
      std::vector<double> v;
      std::vector<int32_t> slot;
      appstvar_rows rows;
      rows.table = &table;
      rows.mT = mT;
      rows.L = in.table_rows;
      rows.r = in.wald_rows;
      rows.values = in.slots;
      rows.kind = in.row_kind;
      for (int32_t k : list) {
        v.push_back(in.values(k));
        slot.push_back(in.first_slot + k - 1);
      }
      rows.slot = slot;
      kr_appstvar(in.ai, v, slot, in.sigma2, appstvar, table.allocated() ? &rows : nullptr);
    }
    fresh();
    lumexa::View1<const double> phic(mats[0].data() + 1, a);
    int32_t previous = 0;
    for (int32_t r = 1; r <= mT; ++r) {
      if (!joint && df(r) == 0) continue;
      int32_t before = 0;
      for (int32_t s = 1; s < r; ++s) before += eff(s);
      const int32_t f0 = joint ? 0 : before;
      const int32_t t = joint ? tJ : eff(r);
      const int32_t l = joint ? lJ : df(r);
      if (t < 1 || f0 + t + 1 > n) continue;
      // In mode 1, T(s, r) nonzero marks term s as kept for the test of r, and every other term
      // with effects is swept out. Sweeps are not undone, so the matrices are reloaded when r
      // keeps a term the previous test swept.
      if (!joint && in.mode == 1) {
        bool restore = false;
        for (int32_t s = 1; s <= mT && previous > 0; ++s)
          if (in.T(s, r) > 0 && in.T(s, previous) == 0) restore = true;
        if (restore) fresh();
        int32_t first = 2;
        for (int32_t s = 1; s <= mT; ++s) {
          if (in.T(s, r) == 0 && eff(s) > 0) sweep(first, first + eff(s) - 1);
          first += eff(s);
        }
      } else if (!joint && r >= 2 && before >= 1) {
        // Otherwise the equations of all earlier terms, 2 .. before + 1, are swept.
        sweep(2, before + 1);
      }
      previous = r;

      std::vector<double> phib(static_cast<std::size_t>(at(t, t)), 0.0);
      kwd_sub_block(phic, f0, t, lumexa::View1<double>(phib.data(), at(t, t)));
      std::vector<std::vector<double>> blocks;
      for (int32_t k = 1; k <= q; ++k) {
        const int32_t p = list[static_cast<std::size_t>(k - 1)];
        std::vector<double> g(static_cast<std::size_t>(at(t, t)), 0.0);
        // kr_term_statistics divides this block by sigma2.
        if (k == scale_pos) {
          g = phib;
        } else if (refit) {
          // The derivative of the block: stepped up less stepped down over both steps.
          const std::vector<double>& zu = mats[static_cast<std::size_t>(k)];
          const std::vector<double>& zd = mats[static_cast<std::size_t>(q + k)];
          // When a side is missing, g stays zero and the parameter adds nothing to A1 or A2.
          if (!zu.empty() && !zd.empty()) {
            std::vector<double> gd(g.size(), 0.0);
            kwd_sub_block(lumexa::View1<const double>(zu.data() + 1, a), f0, t,
                          lumexa::View1<double>(g.data(), at(t, t)));
            kwd_sub_block(lumexa::View1<const double>(zd.data() + 1, a), f0, t,
                          lumexa::View1<double>(gd.data(), at(t, t)));
            // Example: with step 1e-4, h = 2e-4, so an entry of 0.5002 up and 0.4998 down gives
            // 0.0004 / 0.0002 = 2.
            const double h = 2.0 * step[static_cast<std::size_t>(k)];
            for (std::size_t x = 0; x < g.size(); ++x) g[x] = (g[x] - gd[x]) / h;
          }
        } else {
          // Algebraic method: deriv holds each candidate's P, and the block of Phi P Phi is formed
          // from the swept base.
          kwd_block_product(lumexa::View1<double>(D.data() + 1, a),
                            lumexa::View1<const double>(in.deriv.data() + (p - 1) * a, a), phic, f0, n, t);
          kwd_sub_block(lumexa::View1<const double>(D.data() + 1, a), f0, t, lumexa::View1<double>(g.data(), at(t, t)));
        }
        blocks.push_back(std::move(g));
      }
      const std::string& label = r <= static_cast<int32_t>(in.labels.size()) ? in.labels[static_cast<std::size_t>(r - 1)]
                                                                              : std::string();
      put(r, kr_term_statistics(*in.err, phib, blocks, weights, in.sigma2, scale_pos, t, l, in.nedf, joint, label, in.debug));
    }
  }
  // Results reach pairs only here, so an earlier false return leaves pairs cleared.
  for (int32_t r = 1; r <= mT && 2 * r <= pairs.size(); ++r) {
    pairs(2 * r - 1) = scratch[static_cast<std::size_t>(2 * r - 2)];
    pairs(2 * r) = scratch[static_cast<std::size_t>(2 * r - 1)];
  }
  return true;
}

}  // namespace inference
