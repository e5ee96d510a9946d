/*
 * Builds the basis block of one spline-kind term on top of the points that spline_points has
 * already written to io.out. spline runs the point set-up first and stops on its results 1 and 2.
 * It then dispatches on the term kind: pol() and leg() get polynomial columns, and spl() gets the
 * random-effect design of a natural cubic spline, with knots taken from user knots, all
 * candidates, ranked candidates or an equal grid. Each builder checks its word count against
 * io.lenlim and io.out before writing and sets io.ncz. spline finally stores nux in the data4
 * word.
 */
#include "engine/setup/spline_basis.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/numerics/symmetric_inversion.h"
#include "engine/setup/polynomial_bases.h"

namespace {

using error_handler_type::Msg;

// Adds the overflow error to the fit's message record and returns 1, the failure code that spline
// passes on.
int32_t no_room(const spline_io& io) {
  error_handler_type::add(*io.err,
                          Msg("Memory overflow calculating design matrix for spline").type(error_handler_type::kError));
  return 1;
}

// Nearest integer, halves away from zero.
int32_t nint(double v) { return static_cast<int32_t>(std::round(v)); }

// The data4 word is the degree, and a negative degree drops the constant column. For example,
// pol() with data4 = -2 writes columns for degrees 1 and 2 only, so ncz is 2.
int32_t polynomial_columns(spline_io& io) {
  const int32_t n = io.nux;
  const int32_t g = io.words().data4();
  const int32_t top = g < 0 ? -g : g;
  const bool legendre = io.kind() == factor_kind::kLeg;
  const int32_t maxcols = legendre ? std::min(top + 1, n) : top + 1;
  // Needs the n point words plus maxcols columns of n words. Legendre columns are capped at n
  // because at most n columns over n points can be independent.
  if (static_cast<int64_t>(n) * (maxcols + 1) > std::min<int64_t>(io.lenlim, io.out.size())) return no_room(io);
  int32_t cols = 0;
  const double x1 = io.out(1), xn = io.out(n);
  std::vector<double> x(io.out.data(), io.out.data() + n), q(n), prev(static_cast<std::size_t>(n) + 2), raw(n);
  for (int32_t k = 0; k < maxcols; ++k) {
    std::vector<double> col(static_cast<std::size_t>(n));
    if (legendre) {
      for (int32_t i = 0; i < n; ++i) {
        // Maps the first point to -1 and the last to 1. When they are equal, every t is 0.
        const double t = xn != x1 ? 2.0 * (x[static_cast<std::size_t>(i)] - x1) / (xn - x1) - 1.0 : 0.0;
        double p0 = 1.0, p1 = t, pk = 1.0;
        if (k == 1) pk = t;
        // Uses the three-term recurrence. For k = 2 and t = 0.5: pk = (3*0.5*0.5 - 1)/2 = -0.125.
        for (int32_t m = 1; m < k; ++m) {
          pk = ((2.0 * m + 1.0) * t * p1 - m * p0) / (m + 1.0);
          p0 = p1;
          p1 = pk;
        }
        // The factor sqrt((2k+1)/2) normalises the polynomial. For k = 2 it is about 1.581, so
        // -0.125 becomes about -0.198.
        col[static_cast<std::size_t>(i)] = std::sqrt((2.0 * k + 1.0) / 2.0) * pk;
      }
    } else {
      int32_t status = 0;
      gorpol(k, lumexa::View1<const double>(x.data(), n), lumexa::View1<double>(q.data(), n),
             lumexa::View1<double>(prev.data(), n + 2), n, lumexa::View1<double>(raw.data(), n), status);
      // Stops at the first degree gorpol cannot form, so ncz counts only the columns actually
      // written.
      if (status == gorpol_status::kVanishes || status == gorpol_status::kOutOfOrder) break;
      // Dividing by the first point's magnitude makes every column start at +1 or -1. A zero first
      // value gives an all-zero column.
      const double scale = std::fabs(raw[0]);
      for (int32_t i = 0; i < n; ++i) col[static_cast<std::size_t>(i)] = scale > 0.0 ? raw[static_cast<std::size_t>(i)] / scale : 0.0;
    }
    if (k == 0 && g < 0) continue;
    ++cols;
    // Column cols occupies words n + (cols-1)*n + 1 .. n + cols*n, directly after the points.
    for (int32_t i = 1; i <= n; ++i) io.out(n + static_cast<int64_t>(cols - 1) * n + i) = col[static_cast<std::size_t>(i) - 1];
  }
  io.ncz = cols;
  return 0;
}

int32_t smoothing_spline(spline_io& io) {
  const int32_t count = static_cast<int32_t>(io.kpos.size());
  const int32_t kt = io.words().data4();
  const int32_t u = io.words().start();
  // cand(rank) is the value of the rank-th knot candidate. kpos is increasing, so cand(1) and
  // cand(count) are the lowest and highest candidates.
  auto cand = [&](int32_t rank) { return io.out(io.kpos[static_cast<std::size_t>(rank) - 1]); };
  // A positive kt overrides everything. Otherwise a positive io.knots caps the candidate count.
  auto choose_r = [&]() {
    int32_t r = count;
    if (io.knots > 0) r = std::min(count, io.knots);
    if (kt > 0) r = kt;
    return r;
  };
  int32_t r = choose_r();
  // Fewer than three knots give no random columns. ncz then holds r - 2, which is 0 or less, and
  // the call still succeeds.
  if (r - 2 < 1) {
    io.ncz = r - 2;
    return 0;
  }
  std::vector<double> t;
  double s = io.s0;
  bool map_points = false;
  double map_a = 0.0, map_b = 1.0;
  const double span = count >= 1 ? cand(count) - cand(1) : 0.0;
  // Spreads r knots from the first point across span and scales so that each interval is 1. For
  // example, r = 5 and span = 8 give steps of 2 and s = 4/8 = 0.5, so every h is 1.
  auto equal_spacing = [&]() {
    t.resize(static_cast<std::size_t>(r));
    for (int32_t i = 1; i <= r; ++i) t[static_cast<std::size_t>(i) - 1] = io.out(1) + (i - 1) * span / (r - 1);
    // With a scale option the same knots are kept and the option is a pure scale.
    s = io.splscale > 0.0 ? io.splscale : (r - 1) / span;
  };
  bool user = false;
  // User knots are read only when their location is set, their count equals kt and all r values
  // lie inside the additional data.
  if (u >= 1 && r == kt && static_cast<int64_t>(u) + r <= io.extra.size()) {
    t.resize(static_cast<std::size_t>(r));
    for (int32_t i = 1; i <= r; ++i) t[static_cast<std::size_t>(i) - 1] = io.extra(u + i);
    s = io.splscale > 0.0 ? io.splscale : 9.0 / (t.back() - t.front());
    user = true;
    // Scaled intervals must be strictly positive. Otherwise the start word is cleared and r is
    // recomputed, which leaves r == kt, so the next branch spaces the knots equally.
    for (int32_t i = 1; i < r && user; ++i)
      if (!(s * (t[static_cast<std::size_t>(i)] - t[static_cast<std::size_t>(i) - 1]) > 0.0)) user = false;
    if (!user) {
      io.words().start() = 0;
      r = choose_r();
    }
  }
  if (user) {
    const int32_t n = io.nux;
    const int32_t i3 = std::clamp(3, 1, n), in2 = std::clamp(n - 2, 1, n);
    const double mid = (io.out(i3) + io.out(in2)) / 2.0;
    // The user knots must cover the data: the third knot must not pass xmax, the third-last knot
    // must not fall below xmin, and the first and last knots must bracket the middle of the 3rd
    // and (n-2)th points.
    const bool fails = io.xmin > t[static_cast<std::size_t>(r) - 3] || t[2] > io.xmax || t[0] > mid || mid > t.back();
    if (fails) {
      auto& out = lumexa::diagnostic_output();
      if (io.unit == lumexa::kDiagnosticUnit) {
        out << " Spline Z list";
        for (int32_t i = 1; i <= n; ++i) out << ' ' << static_cast<float>(io.out(i));
        out << "\n Spline Z list";
        for (int32_t k = 1; k <= count; ++k) out << ' ' << static_cast<float>(cand(k));
        out << '\n';
      }
      // On that failure the points are mapped linearly onto the knot range, sending the lowest
      // candidate to t.front() and stretching span to the knot span, so evaluation falls inside
      // the knots.
      map_points = span != 0.0;
      map_a = t.front();
      map_b = span != 0.0 ? (t.back() - t.front()) / span : 1.0;
    }
  } else if (kt > 0 && r == kt) {
    equal_spacing();
  } else if (r == count) {
    t.resize(static_cast<std::size_t>(r));
    for (int32_t i = 1; i <= r; ++i) t[static_cast<std::size_t>(i) - 1] = cand(i);
    s = io.s0;
  } else if (count / 5 >= r) {
    t.resize(static_cast<std::size_t>(r));
    t[0] = cand(1);
    for (int32_t i = 1; i <= r - 1; ++i)
      t[static_cast<std::size_t>(i)] = cand(std::clamp(nint(static_cast<double>(i) * count / (r - 1)), 1, count));
    s = io.s0;
  } else {
    equal_spacing();
  }
  if (r - 2 < 1) {
    io.ncz = r - 2;
    return 0;
  }

  const int32_t n = io.nux, m = r - 2, d = io.d == 2 ? 2 : 1;
  bool all_knots = n == r;
  // all_knots holds only when each point equals the knot of the same index and no mapping applies.
  // Only then can knotv be skipped.
  for (int32_t i = 1; i <= n && all_knots; ++i) all_knots = io.out(i) == t[static_cast<std::size_t>(i) - 1] && !map_points;
  // The word estimate covers the rows, the knot-value block (omitted when every point is a knot),
  // the packed matrix and band work. It must fit both lenlim and the view.
  const int64_t need = static_cast<int64_t>(n) * (r - 1) + (all_knots ? 0 : static_cast<int64_t>(r) * m) +
                       static_cast<int64_t>(m) * (r - 1) / 2 + 5LL * (r - 1);
  if (need > io.lenlim || need > io.out.size()) return no_room(io);

  std::vector<double> h(static_cast<std::size_t>(r) - 1);
  for (int32_t i = 1; i <= r - 1; ++i)
    h[static_cast<std::size_t>(i) - 1] = s * (t[static_cast<std::size_t>(i)] - t[static_cast<std::size_t>(i) - 1]);
  auto H = [&](int32_t i) { return h[static_cast<std::size_t>(i) - 1]; };
  // Q (r x m), column-major.
  std::vector<double> Q(static_cast<std::size_t>(r) * m, 0.0);
  auto Qr = [&](int32_t i, int32_t j) -> double& { return Q[static_cast<std::size_t>(j - 1) * r + (i - 1)]; };
  // Column j of Q has band entries 1/h_j, -(1/h_j + 1/h_{j+1}) and 1/h_{j+1} in rows j to j+2.
  for (int32_t j = 1; j <= m; ++j) {
    Qr(j, j) = 1.0 / H(j);
    Qr(j + 1, j) = -1.0 / H(j) - 1.0 / H(j + 1);
    Qr(j + 2, j) = 1.0 / H(j + 1);
  }
  // L: lower Cholesky factor of the tridiagonal R.
  std::vector<double> Ld(static_cast<std::size_t>(m)), Ls(static_cast<std::size_t>(m), 0.0);
  // R has diagonal (h_j + h_{j+1})/3 and off-diagonal h_{j+1}/6. Its factor L is lower bidiagonal,
  // with Ld on the diagonal and Ls below it.
  for (int32_t j = 1; j <= m; ++j) {
    const double rjj = (H(j) + H(j + 1)) / 3.0;
    const double prev = j > 1 ? Ls[static_cast<std::size_t>(j) - 2] : 0.0;
    Ld[static_cast<std::size_t>(j) - 1] = std::sqrt(rjj - prev * prev);
    if (j < m) Ls[static_cast<std::size_t>(j) - 1] = (H(j + 1) / 6.0) / Ld[static_cast<std::size_t>(j) - 1];
  }
  // Q'Q packed, inverted in place.
  std::vector<double> qq(static_cast<std::size_t>(m) * (m + 1) / 2 + 2 * static_cast<std::size_t>(m) + 2, 0.0);
  for (int32_t j = 1; j <= m; ++j)
    for (int32_t i = 1; i <= j; ++i) {
      double sum = 0.0;
      for (int32_t k = 1; k <= r; ++k) sum += Qr(k, i) * Qr(k, j);
      qq[static_cast<std::size_t>(lumexa::packed_index(i, j)) - 1] = sum;
    }
  std::vector<int32_t> pos(static_cast<std::size_t>(m)), piv(static_cast<std::size_t>(m));
  double logdet = 0.0;
  int32_t mode = -100, rank = m, nneg = 0;
  // Inverts the packed matrix in place, starting from mode -100. A nonzero mode adds a fatal
  // message and returns 0 with ncz still 0, as spline_points left it.
  w6vsmi(qq.data(), 0, m * (m + 1) / 2, logdet, pos.data(), piv.data(), mode, rank, nneg);
  if (mode != 0) {
    error_handler_type::add(*io.err, Msg().type(error_handler_type::kFatal).fatal(true).routine("SPLINE"));
    return 0;
  }
  auto QQi = [&](int32_t i, int32_t j) { return qq[static_cast<std::size_t>(lumexa::packed_index(i, j)) - 1]; };
  // Z = Q (Q'Q)^-1 L: values at the knots; G = (L')^-1 with zero rows at both ends: second derivatives.
  std::vector<double> Z(static_cast<std::size_t>(r) * m, 0.0), G(static_cast<std::size_t>(r) * m, 0.0);
  std::vector<double> tmp(static_cast<std::size_t>(m));
  for (int32_t g = 1; g <= m; ++g) {
    // Column g of L: Ld(g) at g, Ls(g) at g+1.
    for (int32_t i = 1; i <= m; ++i) {
      double v = QQi(i, g) * Ld[static_cast<std::size_t>(g) - 1];
      if (g < m) v += QQi(i, g + 1) * Ls[static_cast<std::size_t>(g) - 1];
      tmp[static_cast<std::size_t>(i) - 1] = v;
    }
    for (int32_t k = 1; k <= r; ++k) {
      double v = 0.0;
      for (int32_t i = 1; i <= m; ++i) v += Qr(k, i) * tmp[static_cast<std::size_t>(i) - 1];
      Z[static_cast<std::size_t>(g - 1) * r + (k - 1)] = v;
    }
    // Column g of (L')^-1 by back substitution of L' x = e_g.
    std::vector<double> x(static_cast<std::size_t>(m), 0.0);
    // L' is upper bidiagonal with superdiagonal Ls, so each x_i needs only x_{i+1}.
    for (int32_t i = m; i >= 1; --i) {
      double v = i == g ? 1.0 : 0.0;
      if (i < m) v -= Ls[static_cast<std::size_t>(i) - 1] * x[static_cast<std::size_t>(i)];
      x[static_cast<std::size_t>(i) - 1] = v / Ld[static_cast<std::size_t>(i) - 1];
    }
    // Writes into rows 2 .. m+1. Rows 1 and r stay zero, which keeps the second derivative zero at
    // both end knots.
    for (int32_t i = 1; i <= m; ++i) G[static_cast<std::size_t>(g - 1) * r + i] = x[static_cast<std::size_t>(i) - 1];
  }
  auto Zv = [&](int32_t k, int32_t g) { return Z[static_cast<std::size_t>(g - 1) * r + (k - 1)]; };
  auto Gv = [&](int32_t k, int32_t g) { return G[static_cast<std::size_t>(g - 1) * r + (k - 1)]; };

  // Each point gets its row of m values. At a knot the value is read directly; outside the knots
  // it is extended linearly; between knots it follows the cubic piece.
  for (int32_t p = 1; p <= n; ++p) {
    double x = io.out(p);
    if (map_points) x = map_a + (x - io.out(1)) * map_b;
    int32_t knot = 0;
    for (int32_t k = 1; k <= r && knot == 0; ++k)
      if (x == t[static_cast<std::size_t>(k) - 1]) knot = k;
    // Row p starts after the d*n point words, matching the layout in the header.
    const int64_t base = static_cast<int64_t>(d) * n + static_cast<int64_t>(p - 1) * m;
    for (int32_t g = 1; g <= m; ++g) {
      double v = 0.0;
      if (knot != 0) {
        v = Zv(knot, g);
      } else if (x < t.front()) {
        // Gives the slope at the first knot, where the second derivative is zero. It is multiplied
        // by s because h is in scaled units.
        const double slope = (Zv(2, g) - Zv(1, g)) / H(1) - H(1) * Gv(2, g) / 6.0;
        v = Zv(1, g) + slope * s * (x - t.front());
      } else if (x > t.back()) {
        const double slope = (Zv(r, g) - Zv(r - 1, g)) / H(r - 1) + H(r - 1) * Gv(r - 1, g) / 6.0;
        v = Zv(r, g) + slope * s * (x - t.back());
      } else {
        int32_t i = 1;
        while (i < r - 1 && x > t[static_cast<std::size_t>(i)]) ++i;
        const double xs = s * x, a = xs - s * t[static_cast<std::size_t>(i) - 1], b = s * t[static_cast<std::size_t>(i)] - xs;
        const double hi = H(i);
        v = (a * Zv(i + 1, g) + b * Zv(i, g)) / hi -
            a * b * ((1.0 + a / hi) * Gv(i + 1, g) + (1.0 + b / hi) * Gv(i, g)) / 6.0;
      }
      io.out(base + g) = v;
    }
  }
  io.ncz = m;
  // Knots are handed back only when they differ from the points.
  if (!all_knots) {
    io.knotv = t;
    io.knots_written = true;
  }
  return 0;
}

}  // namespace

// Result 1 is a failure, and result 2 means the points alone complete the entry. Other kinds, such
// as dev() and position entries, fall through without a basis.
int32_t spline(spline_io& io) {
  const int32_t st = spline_points(io);
  if (st == 1) return 1;
  if (st == 2) return 0;
  int32_t rc = 0;
  switch (io.kind()) {
    case factor_kind::kPol:
    case factor_kind::kLeg:
      rc = polynomial_columns(io);
      break;
    case factor_kind::kSpl:
      rc = smoothing_spline(io);
      break;
    default:
      break;
  }
  if (rc != 0) return rc;
  io.words().data4() = io.nux;
  return 0;
}
