#include "engine/setup/polynomial_bases.h"

#include <cmath>

#include "engine/model/core_messages.h"

namespace bisqucom {
double spacing = 0.0;
double xorig = 0.0;
double yorig = 0.0;
double lastd2 = 0.0;
double rsq1 = 0.0;
double rsq2 = 0.0;
double rsq3 = 0.0;
int32_t nx = 0;
int32_t ny = 0;
int32_t offx = 0;
int32_t offy = 0;
int32_t nfine = 0;
int32_t nmid = 0;
int32_t ntot = 0;

void reset() {
  spacing = xorig = yorig = lastd2 = rsq1 = rsq2 = rsq3 = 0.0;
  nx = ny = offx = offy = nfine = nmid = ntot = 0;
}
}  // namespace bisqucom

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
  if (static_cast<double>(k) != prev(n + 1) + 1.0) {
    status = gorpol_status::kOutOfOrder;
    return;
  }
  const double m = prev(n + 2);
  double a = 0.0, b = 0.0;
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
  origin = mean + nint((mn - mean) / l - 2.0) * l;
  if (mn - l > origin + l) origin += l;
  const double t = std::trunc((mx - origin) / l + 2.0);
  count = static_cast<int32_t>(t);
  if (origin + (t - 1.0) * l > mx) count = static_cast<int32_t>(t) - 1;
  off = 8 - ((count - 1) % 9) / 2;
}

}  // namespace

void bisquare(int32_t& ntot, lumexa::View1<const int32_t> term, const lumexa::OwnedArray2<double>& summary) {
  ntot = 0;
  const int32_t xc = term(3) + 1;
  const int32_t yc = term(4);
  const int64_t ncol = summary.rows() >= 3 ? summary.cols() : 0;
  // A column outside the summary is as unusable as no column.
  if (yc < 1 || yc > ncol || xc < 1 || xc > ncol) {
    w6verror("Need X and Y coords for BISQUARE function", 3);
    return;
  }
  const double xmin = summary(1, xc), xmean = summary(2, xc), xmax = summary(3, xc);
  const double ymin = summary(1, yc), ymean = summary(2, yc), ymax = summary(3, yc);
  double n = static_cast<double>(term(2));
  while (n > 100.0) n /= 10.0;
  const double d = n >= 5.0 ? n : 15.0;
  const double l = ((xmax - xmin) + (ymax - ymin)) / d;
  // Both coordinates constant: no grid can be laid.
  if (!(l > 0.0) || !std::isfinite(l)) {
    w6verror("Need X and Y coords for BISQUARE function", 3);
    return;
  }
  using namespace bisqucom;
  spacing = l;
  axis(xmin, xmean, xmax, l, xorig, nx, offx);
  axis(ymin, ymean, ymax, l, yorig, ny, offy);
  rsq1 = (1.5 * l) * (1.5 * l);
  rsq2 = (4.5 * l) * (4.5 * l);
  rsq3 = (13.5 * l) * (13.5 * l);
  nfine = nx * ny;
  nmid = nfine + ((nx + 2) / 3) * ((ny + 2) / 3);
  bisqucom::ntot = nmid + ((nx + 8) / 9) * ((ny + 8) / 9);
  ntot = bisqucom::ntot;
}

void bisqubasisfun(double x, double y, lumexa::View1<double> out) {
  using namespace bisqucom;
  for (int32_t k = 1; k <= ntot; ++k) out(k) = 0.0;
  for (int32_t i = 1; i <= nx; ++i) {
    for (int32_t j = 1; j <= ny; ++j) {
      const double dx = x - xorig - i * spacing;
      const double dy = y - yorig - j * spacing;
      const double d2 = dx * dx + dy * dy;
      lastd2 = d2;
      if (d2 >= rsq3) continue;
      if ((offx + i) % 9 == 0 && (offy + j) % 9 == 0) {
        const double u = 1.0 - d2 / rsq3;
        out(nmid + ((i - 1) / 9) * ((ny + 8) / 9) + (j + 8) / 9) = u * u;
      }
      if (d2 >= rsq2) continue;
      if ((offx + i) % 3 == 0 && (offy + j) % 3 == 0) {
        const double u = 1.0 - d2 / rsq2;
        out(nfine + ((i - 1) / 3) * ((ny + 2) / 3) + (j + 2) / 3) = u * u;
      }
      if (d2 < rsq1) {
        const double u = 1.0 - d2 / rsq1;
        out((i - 1) * ny + j) = u * u;
      }
    }
  }
}
