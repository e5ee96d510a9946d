#include "engine/update/us_em.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/model/messages/core_messages.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/numerics/generalised_inversion.h"
#include "engine/model/text/listings.h"
#include "engine/setup/codes.h"
#include "engine/update/newton_step.h"
#include "engine/update/us_adjustments.h"

namespace update {

namespace {

constexpr double kNoCap = HUGE_VAL;

using Vec = std::vector<double>;

// Packed (i, k) in either order, 1-based; 0-based offset into the vector.
std::size_t pk(int32_t i, int32_t k) {
  return static_cast<std::size_t>(i >= k ? i * (i - 1) / 2 + k : k * (k - 1) / 2 + i) - 1;
}

// Generalised inverse of a packed t x t matrix; false with negative or singular pivots.
bool invert(const Vec& a, int32_t t, Vec& out) {
  const std::size_t m = a.size();
  Vec w(m + 5 * static_cast<std::size_t>(t) + 2, 0.0);
  std::copy(a.begin(), a.end(), w.begin());
  std::vector<int32_t> list(static_cast<std::size_t>(t) + 1);
  double logdet = 0.0;
  int32_t nsing = 0, nneg = 0;
  w6vsmige(w.data(), 0, static_cast<int32_t>(m), logdet, list.data(), nsing, t, nneg);
  out.assign(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(m));
  return nsing == 0 && nneg == 0;
}

// y = A x, A packed symmetric.
Vec times(const Vec& A, const Vec& x, int32_t t) {
  Vec y(static_cast<std::size_t>(t), 0.0);
  for (int32_t i = 1; i <= t; ++i)
    for (int32_t k = 1; k <= t; ++k) y[i - 1] += A[pk(i, k)] * x[k - 1];
  return y;
}

// Ratio of the (1, 1) elements of a matrix and its inverse: the drift towards singularity.
double drift(const Vec& G, const Vec& Gi) { return G[0] * Gi[0]; }

// The largest such ratio over the diagonal: a matrix can be all but singular in directions the
// first variable hardly enters.
double worst_drift(const Vec& G, const Vec& Gi, int32_t t) {
  double w = 0.0;
  for (int32_t i = 1; i <= t; ++i) w = std::fmax(w, G[pk(i, i)] * Gi[pk(i, i)]);
  return w;
}

// Solves K z = r in place (K dense n x n symmetric, column-major) by elimination without
// interchanges; a pivot at or below 1e-8 leaves its unknown at 0.
void solve_skipping(Vec& K, Vec& r, int32_t n) {
  auto k = [&](int32_t i, int32_t j) -> double& { return K[static_cast<std::size_t>(j) * n + i]; };
  std::vector<bool> skip(static_cast<std::size_t>(n), false);
  for (int32_t p = 0; p < n; ++p) {
    if (k(p, p) <= 1e-8) {
      skip[p] = true;
      continue;
    }
    for (int32_t i = p + 1; i < n; ++i) {
      const double f = k(i, p) / k(p, p);
      if (f == 0.0) continue;
      for (int32_t j = p; j < n; ++j) k(i, j) -= f * k(p, j);
      r[i] -= f * r[p];
    }
  }
  for (int32_t p = n - 1; p >= 0; --p) {
    if (skip[p]) {
      r[p] = 0.0;
      continue;
    }
    double s = r[p];
    for (int32_t j = p + 1; j < n; ++j) s -= k(p, j) * r[j];
    r[p] = s / k(p, p);
  }
}

// The iterated EM (PX-EM for even methods) update of a t x t matrix over q copies, from the old
// values G0 and the single-step result G1; leaves the result in G and returns whether it is
// almost singular.
bool iterated(const UpdateContext& c, int64_t j, int32_t t, int32_t q, int32_t method, const Vec& G0, const Vec& G1,
              Vec& G, double cap, bool& capped) {
  const std::size_t m = static_cast<std::size_t>(t) * (t + 1) / 2;
  G = G1;
  Vec G0i;
  if (!invert(G0, t, G0i)) return false;
  // From a matrix whose drift along some variable is past the cap the copies' information
  // R_c = PEV_c^-1 - G0^-1 is the difference of matrices far larger than it, and iterations on it
  // climb a likelihood that is not the copies' (on simulated copies they lost up to 26 units of
  // it): the single step, formed from the copies directly, stands.
  if (cap < kNoCap && worst_drift(G0, G0i, t) > cap) return false;
  std::vector<Vec> y(static_cast<std::size_t>(q)), R(static_cast<std::size_t>(q));
  Vec x(static_cast<std::size_t>(t)), pev(m), pevi;
  for (int32_t cp = 1; cp <= q; ++cp) {
    const bool got = c.em->gather(j, cp, x.data(), pev.data());
    if (got) copy_into_frame(c, structure(c.structures, j).first_param(), t, x.data(), pev.data());
    if (!got || !invert(pev, t, pevi)) {
      if (c.debug & 1) w6vplt(" SINGULARITY CII", pev.data(), static_cast<int32_t>(m), c.unit);
      return false;
    }
    y[cp - 1] = times(pevi, x, t);
    R[cp - 1].resize(m);
    for (std::size_t e = 0; e < m; ++e) R[cp - 1][e] = pevi[e] - G0i[e];
  }
  if (method == 6) G = G0;
  const bool px = method >= 2 && method % 2 == 0;
  const bool once = method / 3 == 2;
  const int32_t iterations = std::max(10, method);
  const int32_t n2 = t * t;
  Vec prev = G, Gi, S(m), V, K, B;
  for (int32_t k = 1; k <= iterations; ++k) {
    if (!invert(G, t, Gi)) {
      G = prev;
      break;
    }
    // The cap comes first: a matrix past it (and past the early stop's 1e7) must not stand.
    if (drift(G, Gi) > cap) {
      G = prev;
      capped = true;
      break;
    }
    if (k > 2 && drift(G, Gi) > 1.0e7) break;
    prev = G;
    std::fill(S.begin(), S.end(), 0.0);
    if (px) {
      K.assign(static_cast<std::size_t>(n2) * n2, 0.0);
      B.assign(static_cast<std::size_t>(n2), 0.0);
    }
    bool failed = false;
    for (int32_t cp = 0; cp < q && !failed; ++cp) {
      Vec A(m);
      for (std::size_t e = 0; e < m; ++e) A[e] = Gi[e] + R[cp][e];
      if (!invert(A, t, V)) {
        failed = true;
        break;
      }
      const Vec mc = times(V, y[cp], t);
      Vec W(m);
      for (int32_t a = 1; a <= t; ++a)
        for (int32_t b = 1; b <= a; ++b) W[pk(a, b)] = mc[a - 1] * mc[b - 1] + V[pk(a, b)];
      for (std::size_t e = 0; e < m; ++e) S[e] += W[e];
      if (!px) continue;
      // Expansion u = A b: sum_c R_c A W_c = sum_c y_c m_c', i.e. (sum_c W_c (x) R_c) vec(A) = vec(B).
      for (int32_t jj = 1; jj <= t; ++jj)
        for (int32_t ii = 1; ii <= t; ++ii) {
          const int32_t row = (jj - 1) * t + ii - 1;
          B[static_cast<std::size_t>(row)] += y[cp][ii - 1] * mc[jj - 1];
          for (int32_t ll = 1; ll <= t; ++ll)
            for (int32_t kk = 1; kk <= t; ++kk) {
              const int32_t col = (ll - 1) * t + kk - 1;
              K[static_cast<std::size_t>(col) * n2 + row] += W[pk(jj, ll)] * R[cp][pk(ii, kk)];
            }
        }
    }
    if (failed) {
      G = prev;
      break;
    }
    for (std::size_t e = 0; e < m; ++e) G[e] = S[e] / q;
    if (c.debug & 1) w6vplt(" USnxtEM", G.data(), static_cast<int32_t>(m), c.unit);
    if (px) {
      // Solved as the deviation of A from the identity, so that a direction the copies carry no
      // information about keeps its scale.
      for (int32_t d = 0; d < t; ++d)
        for (int32_t r = 0; r < n2; ++r) B[static_cast<std::size_t>(r)] -= K[static_cast<std::size_t>(d * t + d) * n2 + r];
      solve_skipping(K, B, n2);
      Vec A(static_cast<std::size_t>(n2));
      for (int32_t r = 0; r < n2; ++r) A[r] = B[r] + (r % (t + 1) == 0 ? 1.0 : 0.0);
      Vec out(m, 0.0);
      for (int32_t a = 1; a <= t; ++a)
        for (int32_t b = 1; b <= a; ++b) {
          double s = 0.0;
          for (int32_t u = 1; u <= t; ++u)
            for (int32_t v = 1; v <= t; ++v)
              s += A[static_cast<std::size_t>((u - 1) * t + a - 1)] * G[pk(u, v)] * A[static_cast<std::size_t>((v - 1) * t + b - 1)];
          out[pk(a, b)] = s;
        }
      G = out;
      if (c.debug & 1) w6vplt(" USnxtPX", G.data(), static_cast<int32_t>(m), c.unit);
    }
    if (once) break;
  }
  // The last iteration's matrix is held to the cap as the others are.
  if (cap < kNoCap && (!invert(G, t, Gi) || drift(G, Gi) > cap)) {
    G = prev;
    capped = true;
  }
  if (c.debug & 1) w6vplt(" USnxt", G.data(), static_cast<int32_t>(m), c.unit);
  return !invert(G, t, Gi) || drift(G, Gi) > 1.0e8;
}

}  // namespace

bool em_step_from_copies(const UpdateContext& c, int64_t j, int32_t t, double* out) {
  const int32_t q = c.em != nullptr ? c.em->copies(j) : 0;
  if (q < 1) return false;
  const std::size_t m = static_cast<std::size_t>(t) * (t + 1) / 2;
  Vec x(static_cast<std::size_t>(t)), pev(m), sum(m, 0.0);
  for (int32_t cp = 1; cp <= q; ++cp) {
    if (!c.em->gather(j, cp, x.data(), pev.data())) return false;
    copy_into_frame(c, structure(c.structures, j).first_param(), t, x.data(), pev.data());
    for (int32_t i = 1; i <= t; ++i)
      for (int32_t k = 1; k <= i; ++k) sum[pk(i, k)] += x[i - 1] * x[k - 1] + pev[pk(i, k)];
  }
  for (std::size_t e = 0; e < m; ++e) out[e] = sum[e] / q;
  return true;
}

void w6vemp(double* out, const double* B, const double* S, int32_t n) {
  std::vector<double> w(static_cast<std::size_t>(n));
  for (int32_t i = 1; i <= n; ++i) {
    for (int32_t r = 1; r <= n; ++r) {
      double s = 0.0;
      for (int32_t l = 1; l <= n; ++l) s += S[pk(r, l)] * B[pk(l, i)];
      w[r - 1] = s;
    }
    for (int32_t k = 1; k <= i; ++k) {
      double s = 0.0;
      for (int32_t l = 1; l <= n; ++l) s += B[pk(k, l)] * w[l - 1];
      out[pk(i, k)] = s;
    }
  }
}

int32_t w6vemu(UpdateContext& c, int64_t j, int32_t method, int32_t& em_count, double cap, bool* at_cap) {
  const int32_t np = structure(c.structures, j).nparam(), first = structure(c.structures, j).first_param();
  const int32_t div = structure(c.structures, j).doubling();
  const int32_t t = structure(c.structures, j).order() / div;
  const int32_t pos = first >= 1 && first <= c.n ? c.aimap(1, first) : 0;
  if (t < 1 || pos < 1 || pos + np - 1 > c.m || static_cast<int64_t>(t) * (t + 1) / 2 != np) return 0;
  const int64_t nstruc = c.structures.cols();
  const int64_t partner = j < nstruc ? j + 1 : j - 1;
  const double copies = c.em != nullptr ? static_cast<double>(c.em->partner_order(j))
                                        : partner >= 1 ? static_cast<double>(structure(c.structures, partner).order()) : 1.0;
  if (!(copies > 0.0)) return 0;
  const int32_t m = method == 0 ? 5 : method;

  // The single step from the score: G0 + G0 S~ G0 / q.
  Vec G0(static_cast<std::size_t>(np)), St(G0.size()), G1(G0.size());
  for (int32_t e = 0; e < np; ++e) {
    G0[e] = c.gamentry(first + e);
    St[e] = c.score(pos + e);
  }
  for (int32_t i = 1; i <= t; ++i) St[pk(i, i)] *= 2.0;
  if (!em_step_from_copies(c, j, t, G1.data())) {
    w6vemp(G1.data(), G0.data(), St.data(), t);
    for (int32_t e = 0; e < np; ++e) G1[e] = G1[e] / copies + G0[e];
  }
  if ((c.debug & 1) && c.em != nullptr && c.em->residual(j)) {
    // A residual section's matrix has no copies of its own to iterate on.
    w6vplt(" USprevR", G0.data(), np, c.unit);
    w6vplt(" USScore", St.data(), np, c.unit);
    w6vplt(" USem00R", G1.data(), np, c.unit);
    lumexa::diagnostic_output() << "Single step EM update of R structure done;\n"
                                << "Iterated (PX)EM is not available for R structures\n";
  } else if (c.debug & 1) {
    w6vplt(" USprev", G0.data(), np, c.unit);
    w6vplt(" USem00", G1.data(), np, c.unit);
  }
  Vec G = G1;
  int32_t base = 61;
  const int32_t q = m != 5 && c.em != nullptr ? c.em->copies(j) : 0;
  bool capped = false;
  if (q > 0 && iterated(c, j, t, q, m, G0, G1, G, cap, capped) && cap >= kNoCap) {
    w6verror(c.ctx->einfo, "US structure fixed; almost SINGULAR", 1);
    base = 8;
  }

  // The single step is not tested by the EM itself: halved back towards the old values while it
  // is not positive definite, as the update's own single step is.
  const lumexa::View1<const double> vals(G.data(), np);
  for (int32_t h = 0; h < 4 && !us_values_positive_definite(vals, 1, t, div == 2); ++h)
    for (int32_t e = 0; e < np; ++e) G[e] = 0.5 * (G[e] + G0[e]);

  // Held for the rest of the call; the other positions' scores see the change.
  int32_t already = 0;
  for (int32_t e = 0; e < np; ++e) already += c.rgmstr(first + e) > 50 ? 1 : 0;
  for (int32_t e = 0; e < np; ++e) c.rgmstr(first + e) += base - 1;
  for (int32_t e = 0; e < np; ++e) {
    const int32_t k = first + e;
    const double change = G[e] - c.gamold(k);
    for (int32_t l = 1; l <= c.m; ++l) {
      const int32_t kl = param_at(c, l);
      if (l >= pos && l < pos + np) continue;
      if (kl <= 0 || c.rgmstr(kl) >= 10) continue;
      c.score(l) -= c.folded_ai(lumexa::packed_index(std::min(l, pos + e), std::max(l, pos + e))) * change;
    }
    c.gamold(k) = G[e];
    c.gamma(k) = G[e];
  }
  em_count += 1;
  if (at_cap != nullptr) *at_cap = capped;
  return np - already;
}

}  // namespace update
