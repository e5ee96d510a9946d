/*
 * Builds orthonormal polynomial columns by a three-term recurrence, one degree per call, with the
 * caller's `prev` carrying the state between calls. It also lays a three-level bisquare grid over
 * two coordinates. `bisquare` must run first: it stores in the context the spacing, the per-axis
 * origins and the node counts that `bisqubasisfun` reads. The fine, middle and coarse functions
 * have radii of 1.5, 4.5 and 13.5 spacings.
 */
#include "engine/setup/polynomial_bases.h"

#include <cmath>

#include "engine/model/messages/core_messages.h"
#include "engine/model/state/fit_context.h"

namespace {
// Single-precision 1e-6: the vanishing limit of a new column.
constexpr double kVanish = 9.999999974752427e-7;
}  // namespace

void gorpol(int32_t k, lumexa::View1<const double> x, lumexa::View1<double> q, lumexa::View1<double> prev,
            int32_t n, lumexa::View1<double> raw, int32_t& status) {
  status = gorpol_status::kOk;
  if (n < 1) {
    status = gorpol_status::kVanishes;
    return;
  }
  // Degree 0 is the constant column 1/sqrt(n), which is 0.5 for n = 4. Tied points are reported,
  // but the column is still returned.
  if (k == 0) {
    const double c = 1.0 / std::sqrt(static_cast<double>(n));
    for (int32_t i = 1; i <= n; ++i) {
      q(i) = c;
      prev(i) = c;
      raw(i) = 1.0;
    }
    for (int32_t i = 2; i <= n && status == gorpol_status::kOk; ++i)
      for (int32_t l = 1; l < i; ++l)
        if (x(i) == x(l)) {
          status = gorpol_status::kTiedPoints;
          break;
        }
    return;
  }
  if (k == 1) {
    double m = 0.0;
    for (int32_t i = 1; i <= n; ++i) m += x(i);
    m /= n;
    double s = 0.0;
    for (int32_t i = 1; i <= n; ++i) {
      raw(i) = x(i) - m;
      s += raw(i) * raw(i);
    }
    // The mean and degree 1 go to prev for later calls, while prev(1..n) keeps the constant column
    // from degree 0.
    prev(n + 2) = m;
    prev(n + 1) = 1.0;
    // A single point or equal points give no linear column; never divide by its zero norm.
    if (s <= kVanish) {
      for (int32_t i = 1; i <= n; ++i) q(i) = raw(i);
      status = gorpol_status::kVanishes;
      return;
    }
    const double r = std::sqrt(s);
    for (int32_t i = 1; i <= n; ++i) q(i) = raw(i) / r;
    return;
  }
  // The recurrence needs the two previous columns, so only the degree after prev(n+1) is accepted.
  if (static_cast<double>(k) != prev(n + 1) + 1.0) {
    status = gorpol_status::kOutOfOrder;
    return;
  }
  const double m = prev(n + 2);
  double a = 0.0, b = 0.0;
  // a and b are the projections of (x - m) q on q and on the previous column. Subtracting them
  // leaves the new column orthogonal to both, and in exact arithmetic to every earlier column.
  for (int32_t i = 1; i <= n; ++i) {
    const double d = x(i) - m;
    a += d * q(i) * q(i);
    b += d * q(i) * prev(i);
  }
  double s = 0.0;
  for (int32_t i = 1; i <= n; ++i) {
    const double nw = (x(i) - m - a) * q(i) - b * prev(i);
    prev(i) = q(i);
    q(i) = nw;
    s += nw * nw;
  }
  if (s <= kVanish) {
    status = gorpol_status::kVanishes;
    return;
  }
  const double r = std::sqrt(s);
  for (int32_t i = 1; i <= n; ++i) {
    raw(i) = q(i);
    q(i) = q(i) / r;
  }
  prev(n + 1) = k;
}

namespace {

// Nearest integer, halves away from zero.
double nint(double v) { return std::round(v); }

// Origin, node count and offset of one axis.
void axis(double mn, double mean, double mx, double l, double& origin, int32_t& count, int32_t& off) {
  // The origin lies about two spacings below the minimum, on the grid through the mean. For
  // example, mn = 0, mean = 5, mx = 10, l = 1 give origin -2 and t = 14, then count 13 (since -2 +
  // 13 > 10) and off = 8 - (12 % 9) / 2 = 7.
  origin = mean + nint((mn - mean) / l - 2.0) * l;
  if (mn - l > origin + l) origin += l;
  const double t = std::trunc((mx - origin) / l + 2.0);
  count = static_cast<int32_t>(t);
  if (origin + (t - 1.0) * l > mx) count = static_cast<int32_t>(t) - 1;
  off = 8 - ((count - 1) % 9) / 2;
}

}  // namespace

void bisquare(lumexa::FitContext& ctx, int32_t& ntot, lumexa::View1<const int32_t> term, const lumexa::OwnedArray2<double>& summary) {
  ntot = 0;
  const int32_t xc = term(3) + 1;
  const int32_t yc = term(4);
  const int64_t ncol = summary.rows() >= 3 ? summary.cols() : 0;
  // A column outside the summary is as unusable as no column.
  if (yc < 1 || yc > ncol || xc < 1 || xc > ncol) {
    w6verror(ctx.einfo, "Need X and Y coords for BISQUARE function", 3);
    return;
  }
  const double xmin = summary(1, xc), xmean = summary(2, xc), xmax = summary(3, xc);
  const double ymin = summary(1, yc), ymean = summary(2, yc), ymax = summary(3, yc);
  // The requested size is divided by ten until it is at most 100, and a result below 5 is replaced
  // by 15. For example, 250 gives 25 divisions of the summed x and y ranges.
  double n = static_cast<double>(term(2));
  while (n > 100.0) n /= 10.0;
  const double d = n >= 5.0 ? n : 15.0;
  const double l = ((xmax - xmin) + (ymax - ymin)) / d;
  // Both coordinates constant: no grid can be laid.
  if (!(l > 0.0) || !std::isfinite(l)) {
    w6verror(ctx.einfo, "Need X and Y coords for BISQUARE function", 3);
    return;
  }
  lumexa::FitContext::Bisqucom& b = ctx.bisqucom;
  b.spacing = l;
  axis(xmin, xmean, xmax, l, b.xorig, b.nx, b.offx);
  axis(ymin, ymean, ymax, l, b.yorig, b.ny, b.offy);
  b.rsq1 = (1.5 * l) * (1.5 * l);
  b.rsq2 = (4.5 * l) * (4.5 * l);
  b.rsq3 = (13.5 * l) * (13.5 * l);
  b.nfine = b.nx * b.ny;
  // The middle and coarse levels keep every third and ninth node per axis, rounded up: nx = 13
  // gives 5 and 2.
  b.nmid = b.nfine + ((b.nx + 2) / 3) * ((b.ny + 2) / 3);
  b.ntot = b.nmid + ((b.nx + 8) / 9) * ((b.ny + 8) / 9);
  ntot = b.ntot;
}

void bisqubasisfun(lumexa::FitContext::Bisqucom& b, double x, double y, lumexa::View1<double> out) {
  for (int32_t k = 1; k <= b.ntot; ++k) out(k) = 0.0;
  for (int32_t i = 1; i <= b.nx; ++i) {
    for (int32_t j = 1; j <= b.ny; ++j) {
      const double dx = x - b.xorig - i * b.spacing;
      const double dy = y - b.yorig - j * b.spacing;
      const double d2 = dx * dx + dy * dy;
      b.lastd2 = d2;
      // Radii grow from fine to coarse, so a node beyond the coarse radius adds nothing at any
      // level.
      if (d2 >= b.rsq3) continue;
      if ((b.offx + i) % 9 == 0 && (b.offy + j) % 9 == 0) {
        const double u = 1.0 - d2 / b.rsq3;
        out(b.nmid + ((i - 1) / 9) * ((b.ny + 8) / 9) + (j + 8) / 9) = u * u;
      }
      if (d2 >= b.rsq2) continue;
      if ((b.offx + i) % 3 == 0 && (b.offy + j) % 3 == 0) {
        const double u = 1.0 - d2 / b.rsq2;
        out(b.nfine + ((i - 1) / 3) * ((b.ny + 2) / 3) + (j + 2) / 3) = u * u;
      }
      if (d2 < b.rsq1) {
        const double u = 1.0 - d2 / b.rsq1;
        out((i - 1) * b.ny + j) = u * u;
      }
    }
  }
}
