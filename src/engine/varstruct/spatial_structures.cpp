// Metric correlation blocks. Coordinates hold `stride` values per point; only x (and y when
// stride >= 2) are read, so a one-dimensional layout has dy = 0 throughout.
#include "engine/model/messages/fault_codes.h"
#include "engine/varstruct/spatial_structures.h"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <vector>

#include "engine/model/messages/core_messages.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/text/fortran_format.h"
#include "engine/model/numerics/generalised_inversion.h"
#include "engine/model/text/listings.h"
#include "engine/model/numerics/symmetric_inversion.h"
#include "engine/setup/codes.h"
#include "engine/varstruct/matern.h"
#include "engine/varstruct/packed_kernels.h"

namespace spatial_structures {

using lumexa::View1;

namespace {

// Two over pi, the scale of the circular correlation and of its derivative in powisp.
constexpr double kTwoOverPi = 0.6366197722844561;
// Fraction of the smallest positive distance sum by which powexp moves a repeated point in both x
// and y.
constexpr double kMoveFraction = 0.009999999776482582;  // 0.01 in single precision
// Marks that no positive distance sum has been seen yet; every real sum is smaller, and it is
// never used as a step itself.
constexpr double kNoDistance = 1e10;

// Packed position of element (j, i), j <= i, in a triangle stored row by row: pk(2, 3) = 3 + 2 =
// 5, and the diagonal pk(3, 3) = 6.
inline int64_t pk(int64_t j, int64_t i) { return i * (i - 1) / 2 + j; }

// Reads point i (1-based): with stride 3, point 2 has x at word 4 and y at word 5, and the third
// value is skipped.
struct Layout {
  View1<const double> c;
  int32_t stride;
  double x(int64_t i) const { return c((i - 1) * stride + 1); }
  double y(int64_t i) const { return stride >= 2 ? c((i - 1) * stride + 2) : 0.0; }
};

// Distance parts of the power family.
void power_parts(int32_t code, int32_t np, int32_t stride, double dx, double dy, double& p1,
                 double& p2) {
  // For dx = 3, dy = 4, the gaussian code gives p1 = 25 (np 1) or p1 = 9, p2 = 16. The Euclidean
  // code gives p1 = 5. Other codes give p1 = 7 (np 1) or p1 = 3, p2 = 4. A one-dimensional
  // exponential or Euclidean layout with one parameter uses |dx| alone.
  p2 = 0.0;
  if (code == metric_code::kGau) {
    if (np == 1) {
      p1 = dx * dx + dy * dy;
    } else {
      p1 = dx * dx;
      p2 = dy * dy;
    }
  } else if ((code == metric_code::kExp || code == metric_code::kEuc) && np == 1 && stride == 1) {
    p1 = std::fabs(dx);
  } else if (code == metric_code::kEuc) {
    p1 = std::sqrt(dx * dx + dy * dy);
  } else if (np == 1) {
    p1 = std::fabs(dx) + std::fabs(dy);
  } else {
    p1 = std::fabs(dx);
    p2 = std::fabs(dy);
  }
}

// Smallest positive distance sum of the block, the step for a repeat met before any distance.
double smallest_positive_sum(const Layout& l, int64_t n, int32_t code, int32_t np) {
  // Scans every pair of the block; only sums above 1e-12 count, so coincident points are passed
  // over.
  double best = kNoDistance;
  for (int64_t i = 2; i <= n; ++i)
    for (int64_t j = 1; j < i; ++j) {
      double p1 = 0.0, p2 = 0.0;
      power_parts(code, np, l.stride, l.x(i) - l.x(j), l.y(i) - l.y(j), p1, p2);
      if (p1 + p2 > 1e-12) best = std::min(best, p1 + p2);
    }
  // When every pair coincides there is no distance at all, and 1.0 keeps the step finite.
  return best < kNoDistance ? best : 1.0;
}

}  // namespace

// Works row by row, so smallest holds the least positive sum over every pair already done, earlier
// rows included. coords is mutable here because a repeated point is moved in place.
void powexp(error_handler_type::error_handler& err, View1<double> coords, int32_t stride, int64_t n, int32_t code, int32_t np,
            double theta1, double theta2, double rho1, double rho2, View1<double> r,
            View1<double> d1, View1<double> d2) {
  const Layout l{View1<const double>(coords.data(), coords.size()), stride};
  double smallest = kNoDistance;
  for (int64_t i = 1; i <= n; ++i) {
    for (int64_t j = 1; j < i; ++j) {
      double p1 = 0.0, p2 = 0.0;
      power_parts(code, np, stride, l.x(i) - l.x(j), l.y(i) - l.y(j), p1, p2);
      if (p1 + p2 > 1e-12) {
        smallest = std::min(smallest, p1 + p2);
      } else {
        // Raised at every coincident pair; in one dimension nothing moves and the pair is stored
        // with p1 = p2 = 0, a correlation of 1.
        w6verror(err, "Repeated point in spatial layout", 3);
        if (stride >= 2) {
          // Before any distance was seen 1% of 1e10 would throw the point out of the layout.
          const double step =
              kMoveFraction * (smallest < kNoDistance ? smallest : smallest_positive_sum(l, n, code, np));
          // Moving point i changes its distances to all earlier points, so the pairs already
          // stored for row i no longer hold.
          coords((i - 1) * stride + 1) += step;
          coords((i - 1) * stride + 2) += step;
          // The loop increment makes j 1, so row i is recomputed against every earlier point with
          // the moved coordinates.
          j = 0;  // the row again, from its first pair
          continue;
        }
      }
      const int64_t q = pk(j, i);
      // With theta = -log(rho), as w6vvdg passes them, v = rho1^p1 rho2^p2: rho1 = 0.5 and p1 = 2
      // give v = 0.25.
      const double v = std::exp(-theta1 * p1 - theta2 * p2);
      r(q) = v;
      // The derivative of rho1^p1 in rho1 is p1 v / rho1; with the example above, 2 * 0.25 / 0.5 =
      // 1.
      d1(q) = p1 * v / rho1;
      if (np >= 2) d2(q) = p2 * v / rho2;
    }
    // Diagonal: unit correlation and zero derivatives.
    const int64_t qd = pk(i, i);
    r(qd) = 1.0;
    d1(qd) = 0.0;
    if (np >= 2) d2(qd) = 0.0;
  }
}

// Uses |dx| in one dimension and the Euclidean distance otherwise. smallest and largest are only
// updated, never reset, so a caller passing the same variables over several blocks gets the
// extremes of all of them.
void powisp(View1<const double> coords, int32_t stride, int64_t n, int32_t code, int32_t np,
            double c, double& smallest, double& largest, double r, double e, View1<double> rr,
            View1<double> dr, View1<double> de) {
  const Layout l{coords, stride};
  for (int64_t i = 1; i <= n; ++i) {
    for (int64_t j = 1; j < i; ++j) {
      const double dx = l.x(i) - l.x(j);
      const double dy = l.y(i) - l.y(j);
      const double t = stride == 1 ? std::fabs(dx) : std::sqrt(dx * dx + dy * dy);
      smallest = std::min(smallest, t);
      largest = std::max(largest, t);
      const int64_t q = pk(j, i);
      // w6vvdg passes c equal to r, so every pair at or beyond the range (u >= 1) is zero, which
      // also keeps the square root of 1 - u^2 real.
      if (t >= c) {
        rr(q) = 0.0;
        dr(q) = 0.0;
        if (np >= 2) de(q) = 0.0;
        continue;
      }
      const double u = t / r;
      if (code == metric_code::kSph) {
        // Spherical: e(1 - 1.5u + 0.5u^3), which is 0.3125e at u = 0.5; dr is its derivative in r.
        rr(q) = e * (1.0 - 0.5 * u * (3.0 - u * u));
        dr(q) = 1.5 * e * t * (1.0 - u * u) / (r * r);
      } else if (code == metric_code::kCir) {
        const double s = std::sqrt(1.0 - u * u);
        // The derivative of asin(u) + u sqrt(1 - u^2) in u is 2 sqrt(1 - u^2), and du/dr = -u/r,
        // which gives dr below.
        rr(q) = e * (1.0 - kTwoOverPi * (std::asin(u) + u * s));
        dr(q) = kTwoOverPi * e * u * 2.0 * s / r;
      } else {
        // Linear variance e(1 - u), whose derivative in r is e t / r^2.
        rr(q) = e * (1.0 - u);
        dr(q) = e * t / (r * r);
      }
      // R is linear in e, so dR/de is R / e.
      if (np >= 2) de(q) = rr(q) / e;
    }
    const int64_t qd = pk(i, i);
    rr(qd) = 1.0;
    dr(qd) = 0.0;
    if (np >= 2) de(qd) = 0.0;
  }
}

// Distances are raised to the power p before the exponential. A repeat is only reported for two
// dimensions with code below 1, and no point is moved, so coords stays const.
void powexr(error_handler_type::error_handler& err, View1<const double> coords, int32_t stride, int64_t n, int32_t code, int32_t np,
            double theta1, double theta2, double rho1, double rho2, double p, View1<double> r,
            View1<double> d1, View1<double> d2) {
  const Layout l{coords, stride};
  for (int64_t i = 1; i <= n; ++i) {
    for (int64_t j = 1; j < i; ++j) {
      const double dx = l.x(i) - l.x(j);
      const double dy = l.y(i) - l.y(j);
      double s = 0.0, s2 = 0.0;
      if (stride == 1) {
        s = std::pow(std::fabs(dx), p);
      } else if (code < 1) {
        s = std::sqrt(dx * dx + dy * dy);
        if (s <= 1e-12) w6verror(err, "Repeated point in spatial layout", 3);
        // When p is exactly 1 the plain Euclidean distance is kept.
        if (p != 1.0) s = std::pow(s, p);
      } else if (np == 1) {
        s = std::pow(std::fabs(dx), p) + std::pow(std::fabs(dy), p);
      } else {
        s = std::pow(std::fabs(dx), p);
        s2 = std::pow(std::fabs(dy), p);
      }
      const int64_t q = pk(j, i);
      const double v = std::exp(-theta1 * s - theta2 * s2);
      r(q) = v;
      d1(q) = s * v / rho1;
      // d2 is written only on the split-axis branch, the only one where s2 can be nonzero.
      if (stride >= 2 && code >= 1 && np != 1) d2(q) = s2 * v / rho2;
    }
    const int64_t qd = pk(i, i);
    r(qd) = 1.0;
    d1(qd) = 0.0;
    if (np >= 2) d2(qd) = 0.0;
  }
}

}  // namespace spatial_structures

// ---------------------------------------------------------------------------------------------
// The metric structure over its layout.

namespace spatial_structures {

namespace {

// Storage word written first and fourth in every record built at the end of w6vvdg.
constexpr int32_t kStorePacked = 9;
// dgwk(1) is set to this multiple of the smallest distance: a smallest distance of 2 gives 2.02.
constexpr double kLowerBoundFactor = 1.0099999904632568;  // 1.01
// Relative cut: inverse elements below this times the mean sampled diagonal become exact zeros.
constexpr double kInverseZero = 9.999999960041972e-13;    // 1e-12

// One diagonal block of consecutive points; offset is where its packed triangle starts inside each
// matrix of length E.
struct Blk {
  int64_t first;   // first point
  int64_t size;
  int64_t offset;  // inside each packed matrix
};

// wk by its 1-based word numbers: w[k] is wk(k), w + k points at it.
struct Word {
  double* base;
  double& operator[](int64_t k) const { return base[k - 1]; }
  double* operator+(int64_t k) const { return base + (k - 1); }
};

// Codes whose correlations come from powisp, with a range and a cut-off.
bool is_range(int32_t code) { return code == metric_code::kSph || code == metric_code::kCir || code == metric_code::kLv; }

}  // namespace

// Steps run in order: blocks and E, room, R and its derivatives, zeroing, a copy inverted in
// place, clean-up of the inverse, traces and products, records. A fault after the room is taken
// returns 1 with itop already lowered and no records written.
int32_t w6vvdg(lumexa::FitContext& ctx, View1<double> coords, View1<int32_t> header, int32_t stride, View1<int32_t> pairs,
               View1<int32_t> blocks, int32_t n, View1<double> gamma, View1<int32_t> gtype,
               View1<int32_t> gcon, int32_t& np, View1<double> dgwk, View1<double> wk,
               View1<double> /*wk2*/, int64_t s, int64_t si, int64_t& itop,
               lumexa::View2<int64_t> prec, double& sldet, View1<double> gtrace,
               View1<int32_t> struc_col, int32_t /*unused*/, View1<int64_t> srec, int32_t& nsing,
               bool lprint, int32_t& ifault, int32_t lunit) {
  std::ostream& out = lumexa::diagnostic_output();
  const int32_t code = header(1);
  const int32_t nb = header(4);

  // Blocks and the packed size E.
  std::vector<Blk> blk;
  int64_t e = 0;
  // One block of all n points: n = 4 gives E = 10.
  if (nb < 2) {
    e = static_cast<int64_t>(n) * (n + 1) / 2;
    blk.push_back({1, n, 0});
  } else {
    // A positive header(3) means the block table is not built yet. It is built once, and header(3)
    // is set to minus E, so later calls take E from it and skip this step.
    if (header(3) > 0) {
      // Runs of points that share a grouping value; the table holds nb of them.
      int64_t runs = 1;
      // Point i + 1 starts a new run when its first-point word is itself: words 1, 1, 3, 3, 3 for
      // five points give two runs.
      for (int64_t i = 1; i < n; ++i)
        if (pairs(2 * (i + 1)) == i + 1) ++runs;
      if (runs > nb) {
        ifault = fault_codes::kNotPositiveDefinite;
        return 1;
      }
      int64_t b = 1, offset = 0;
      for (int64_t i = 1; i <= n; ++i) {
        pairs(2 * i - 1) = static_cast<int32_t>(b);
        // With the words above, point 2 closes block 1 (size 2, offset 0) and point 5 closes block
        // 2 (size 5 - 3 + 1 = 3, offset 3); E ends as 3 + 6 = 9.
        if (i == n || pairs(2 * (i + 1)) == i + 1) {
          const int64_t size = i - pairs(2 * i) + 1;
          blocks(2 * b - 1) = static_cast<int32_t>(size);
          blocks(2 * b) = static_cast<int32_t>(offset);
          offset += size * (size + 1) / 2;
          ++b;
        }
      }
      header(3) = static_cast<int32_t>(-offset);
    }
    e = -static_cast<int64_t>(header(3));
    // The block number of the last point is the number of blocks.
    const int64_t nblk = n >= 1 ? pairs(2 * n - 1) : 0;
    int64_t first = 1;
    for (int64_t b = 1; b <= nblk; ++b) {
      blk.push_back({first, blocks(2 * b - 1), blocks(2 * b)});
      first += blocks(2 * b - 1);
    }
  }
  const bool blocked = nb >= 2;

  // Space: R and its derivatives above, the inverse and products below.
  const int64_t tnew = itop - 2 * (np + 1) * e;
  itop = tnew;
  if (tnew < 9 * e) {
    ifault = fault_codes::kSpace;
    return 1;
  }
  const int64_t lo = tnew + 1;
  const int64_t up = lo + (np + 1) * e;
  const Word w{wk.data()};
  // Derivatives of fixed parameters are not formed: they read as zero.
  std::fill(w + up, w + up + (np + 1) * e, 0.0);
  // A one-dimensional Matérn layout has no anisotropy; the space was taken before the cut.
  if (np >= 3 && code == metric_code::kMatern && stride == 1) {
    np = 2;
    struc_col(2) = 2;
  }

  // pos is a 1-based word number, as in w.
  auto view_at = [&](int64_t pos, int64_t len) { return View1<double>(w + pos, len); };
  auto coords_of = [&](const Blk& b) {
    return View1<const double>(coords.data() + (b.first - 1) * stride, b.size * stride);
  };
  // Only the range family sets this; it is printed with the inverse diagnostics.
  double smallest_seen = 1e10;

  // R and dR/dtheta_j.
  if (is_range(code)) {
    gtype(1) = 8;
    if (np >= 2) gtype(2) = 5;
    const double ee = np >= 2 ? gamma(2) : 1.0;
    if (lprint)
      out << " ISP/SPH/LIN/LVR Variance " << code << ' ' << n << ' ' << stride << ' ' << np << ' '
          << gamma(1) << ' ' << ee << '\n';
    // If even the closest pair is beyond the range, every off-diagonal is zero and R is the
    // identity. The range is then reset to three times the smallest distance and the blocks are
    // rebuilt once, so r = 1 with smallest 2 gives gamma(1) = 6. The second pass is kept whatever
    // it finds.
    for (int pass = 1; pass <= 2; ++pass) {
      const double r = gamma(1);
      double smallest = 1e10, largest = 0.0;
      for (const Blk& b : blk)
        powisp(coords_of(b), stride, b.size, code, np, r, smallest, largest, r, ee,
               view_at(up + b.offset, b.size * (b.size + 1) / 2),
               view_at(up + e + b.offset, b.size * (b.size + 1) / 2),
               view_at(up + 2 * e + b.offset, b.size * (b.size + 1) / 2));
      smallest_seen = smallest;
      if (smallest <= r || pass == 2) {
        dgwk(1) = kLowerBoundFactor * smallest;
        break;
      }
      if (lprint) out << " ISP Range check fail " << r << ' ' << smallest << ' ' << code << '\n';
      gamma(1) = 3.0 * smallest;
    }
  } else if (code == metric_code::kMatern) {
    const int32_t types[5] = {9, 10, 11, 12, 6};
    for (int32_t k = 1; k <= std::min(np, 5); ++k) gtype(k) = types[k - 1];
    if (np >= 5) gcon(5) = 4;
    const double phi = gamma(1);
    // Defaults for parameters the structure does not carry: nu 0.5, delta 1, alpha 0, lambda 2,
    // the last three read only in two dimensions.
    const double nu = np >= 2 ? gamma(2) : 0.5;
    const bool two_d = stride >= 2;
    const double delta = two_d && np >= 3 ? gamma(3) : 1.0;
    const double alpha = two_d && np >= 4 ? gamma(4) : 0.0;
    const double lambda = two_d && np == 5 ? gamma(5) : 2.0;
    for (const Blk& b : blk) {
      int32_t fault = 0;
      // Each block's view runs from its offset to the end of the derivative matrices, with E
      // passed as the distance between successive matrices.
      matern::w6vmat(ctx.einfo, View1<const double>(coords.data() + (b.first - 1) * stride, b.size * stride),
                     stride, b.size, view_at(up + b.offset, (np + 1) * e - b.offset), e, np,
                     View1<const int32_t>(gcon.data(), np), phi, nu, delta, alpha, lambda, 1, 1,
                     fault);
      if (fault != 0) {
        ifault = fault;
        return 1;
      }
    }
    if (lprint) {
      int64_t big = 0;
      // Only R itself is checked: a correlation above 1 in magnitude counts as a problem.
      for (int64_t k = 0; k < e; ++k)
        if (std::fabs(w[up + k]) > 1.0) ++big;
      if (big > 0)
        out << " Warning:" << lumexa::fortran::edit_i(big, 6) << " MATERN correlation calculation problems\n"
            << "Phi Nu Delta Alpha Lambda " << phi << ' ' << nu << ' ' << delta << ' ' << alpha << ' '
            << lambda << '\n';
    }
  } else {
    gtype(1) = 5;
    if (np == 2) gtype(2) = 5;
    // Clamped into [1e-7, 0.999] so that theta = -log(rho) is finite and positive; gamma 1.2 is
    // read as 0.999, giving theta about 0.001.
    const double rho1 = std::min(std::max(gamma(1), 1e-7), 0.999);
    const double rho2 = np >= 2 ? std::min(std::max(gamma(2), 1e-7), 0.999) : 0.0;
    const double theta1 = -std::log(rho1);
    const double theta2 = np >= 2 ? -std::log(rho2) : 0.0;
    for (const Blk& b : blk) {
      const int64_t len = b.size * (b.size + 1) / 2;
      powexp(ctx.einfo, View1<double>(coords.data() + (b.first - 1) * stride, b.size * stride), stride, b.size,
             code, np, theta1, theta2, rho1, rho2, view_at(up + b.offset, len),
             view_at(up + e + b.offset, len), view_at(up + 2 * e + b.offset, len));
    }
  }

  // Exact zeros for negligible correlations; the copy to invert.
  for (int64_t k = 0; k < e; ++k)
    if (std::fabs(w[up + k]) < 1e-17)
      for (int32_t j = 0; j <= np; ++j) w[up + j * e + k] = 0.0;
  // The lower copy is inverted in place; R above stays for the structure's record.
  std::copy(w + up, w + up + e, w + lo);
  if (lprint) {
    if (n > 800) w6vtme(ctx.timecall, lunit, " PowerR formed");
    w6vplt(" POWER", w + up, static_cast<int32_t>(e), lunit);
  }

  // Inverse and log-determinant.
  if (!blocked) {
    // Single block: any nonzero count of singular or negative pivots fails the structure, reported
    // first when printing.
    std::vector<int32_t> list(static_cast<std::size_t>(std::max(n, 1)), 0);
    int32_t nneg = 0;
    double logdet = 0.0;
    const int64_t tol_word = 3 * (tnew / 4);
    w6vsmige(w + 1, static_cast<int32_t>(lo - 1), static_cast<int32_t>(tol_word - 1), logdet, list.data(),
             nsing, n, nneg);
    sldet = logdet;
    if (lprint && nsing + nneg > 0)
      out << " Block" << lumexa::fortran::edit_i(1, 6) << lumexa::fortran::edit_i(nsing, 6)
          << " Singularities," << lumexa::fortran::edit_i(nneg, 6) << " Negative pivots.  At row"
          << lumexa::fortran::edit_i(1, 6) << " Block size" << lumexa::fortran::edit_i(n, 6) << '\n';
    if (nsing + nneg != 0) {
      w6verror(ctx.einfo, "Failed to invert spatial R matrix.", 3);
      return 1;
    }
  } else {
    // The log-determinant of a block-diagonal matrix is the sum over its blocks, and each block's
    // triangle is inverted in place at its offset. nsing keeps the status of the last block
    // handled.
    sldet = 0.0;
    for (std::size_t b = 0; b < blk.size(); ++b) {
      double logdet = 0.0;
      int32_t status = 0;
      smilm(ctx, w + lo + blk[b].offset, nullptr, static_cast<int32_t>(blk[b].size), logdet, false, status);
      nsing = status;
      sldet += logdet;
      if (status != 0) {
        if (lprint && status > 0)
          out << " Block" << lumexa::fortran::edit_i(static_cast<int64_t>(b) + 1, 6)
              << lumexa::fortran::edit_i(status, 6) << " Singularities," << lumexa::fortran::edit_i(0, 6)
              << " Negative pivots.  At row" << lumexa::fortran::edit_i(blk[b].first, 6) << " Block size"
              << lumexa::fortran::edit_i(blk[b].size, 6) << '\n';
        w6verror(ctx.einfo, "Failed to invert blocked spatial R matrix.", 3);
        return 1;
      }
    }
  }

  // Diagnostics of the inverse.
  if (lprint) {
    if (n > 800) w6vtme(ctx.timecall, lunit, " PowerR inverted");
    // For larger structures, prints counts of inverse elements below 1e-9, below 1e-18 and exactly
    // zero.
    if (n > 80) {
      int64_t mid = 0, tiny = 0, zero = 0;
      for (int64_t k = 0; k < e; ++k) {
        const double a = std::fabs(w[lo + k]);
        if (a == 0.0)
          ++zero;
        else if (a < 1e-18)
          ++tiny;
        else if (a < 1e-9)
          ++mid;
      }
      out << ' ' << mid << ' ' << tiny << ' ' << zero << ' ' << e << ' ' << smallest_seen << '\n';
    }
  }

  // Exact zeros for elements negligible against the diagonal. Positions 3, 6 and 10 are
  // diagonal from four points on; in a smaller structure only those within E are read.
  {
    double sum = 0.0;
    int count = 0;
    // Positions 1, 3, 6 and 10 are the packed diagonals (1,1) to (4,4), and E is the last diagonal
    // of a single block; with two points E = 3 is summed twice and count is 3.
    for (int64_t p : {int64_t{1}, int64_t{3}, int64_t{6}, int64_t{10}, e})
      if (p <= e) {
        sum += w[lo + p - 1];
        ++count;
      }
    const double cut = sum / count * kInverseZero;
    int64_t rounded = 0;
    for (int64_t k = 0; k < e; ++k)
      if (std::fabs(w[lo + k]) < cut) {
        if (w[lo + k] != 0.0) ++rounded;
        w[lo + k] = 0.0;
      }
    if (lprint) {
      if (rounded > 0) out << lumexa::fortran::edit_i(rounded, 9) << " elements of Inverse rounded to zero\n";
      w6vplt(" POWinv", w + lo, static_cast<int32_t>(e), lunit);
    }
  }

  // Traces, and the products of a blocked structure.
  double* work = w + 3 * e;
  if (!blocked) {
    // The single-block path records traces of at most four parameters; its products are formed in
    // the loop below.
    for (int32_t j = 1; j <= std::min(np, 4); ++j)
      gtrace(j) = w6vvtr(w + up + j * e, w + lo, n);
  } else {
    for (int32_t j = 1; j <= np; ++j) gtrace(j) = 0.0;
    for (const Blk& b : blk)
      for (int32_t j = 1; j <= np; ++j) {
        const int32_t nbk = static_cast<int32_t>(b.size);
        gtrace(j) += w6vvtr(w + up + j * e + b.offset, w + lo + b.offset, nbk);
        // Each block's product goes into its own triangle at the block's offset in the j-th lower
        // matrix.
        w6vvaa(w + lo + j * e + b.offset, w + lo + b.offset, w + up + j * e + b.offset, work, nbk);
      }
  }
  if (lprint) {
    if (n > 800) w6vtme(ctx.timecall, lunit, " PowerVAA2");
    out << ' ' << sldet;
    for (int32_t j = 1; j <= np; ++j) out << ' ' << gtrace(j);
    out << '\n';
    if (np >= 1) w6vplt(" POWd1", w + up + e, static_cast<int32_t>(e), lunit);
  }

  // Products of a single block and the records.
  for (int32_t j = 1; j <= np; ++j) {
    if (!blocked) w6vvaa(w + lo + j * e, w + lo, w + up + j * e, work, n);
    // Parameter j's record points at dR/dtheta_j at up + jE and at its product at lo + jE.
    const int64_t rec[6] = {kStorePacked, s, up + j * e, kStorePacked, si, lo + j * e};
    for (int k = 1; k <= 6; ++k) prec(k, j) = rec[k - 1];
  }
  // The structure's record points at R at up and at its inverse at lo.
  const int64_t rec[6] = {kStorePacked, s, up, kStorePacked, si, lo};
  for (int k = 1; k <= 6; ++k) srec(k) = rec[k - 1];
  return 0;
}

}  // namespace spatial_structures
