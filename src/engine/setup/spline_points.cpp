/*
 * Turns the covariate values of a term's data records into the ordered points that the basis is
 * built on. spline_points reads the records last first, sorts them, and merges runs of near values
 * into averaged points. For one-dimensional data it interleaves grid points, design points and
 * user knots between those points. Pairs are grouped by y then x, with design pairs placed after
 * their group. put_point and put_pair are the only writers of io.out, and both check lenlim first.
 * Each record's point number goes to recidx, data points are listed in kpos as knot candidates,
 * and xmin, xmax, s0 and tol are left for the basis.
 */
#include "engine/setup/spline_points.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "engine/model/messages/error_handler.h"
#include "engine/model/messages/core_messages.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/text/fortran_format.h"
#include "engine/model/numerics/sorting.h"
#include "engine/model/text/strings.h"

namespace {

using error_handler_type::Msg;

// The tolerance used when deciding that two values are equal.
constexpr double kNear = 1e-10;
constexpr double kGroupStretch = 0.949999988079071;  // single-precision 0.95
constexpr double kPairTol = 0.0010000000474974513;   // single-precision 0.001

std::string i0(int64_t v) { return strings::to_string_integer_i8b(v); }

// The listed values starting at 1-based `loc` of the additional data; false (with a fatal message)
// when they do not all lie inside it.
bool listed(const spline_io& io, int64_t loc, int64_t n, std::vector<double>& v) {
  v.clear();
  if (n <= 0) return true;
  // The listed values occupy 1-based words loc .. loc+n-1 of the additional data.
  if (loc < 1 || loc + n - 1 > io.extra.size()) {
    error_handler_type::add(*io.err, Msg("Additional data not set up correctly, fpos = " + i0(loc) + ", n = " + i0(n) +
                                       ", data length = " + i0(io.extra.size()))
                                       .type(error_handler_type::kFatal)
                                       .routine("SPLINE"));
    return false;
  }
  for (int64_t k = 0; k < n; ++k) v.push_back(io.extra(loc + k));
  return true;
}

bool put_point(spline_io& io, double x) {
  // On failure nux is unchanged, so callers can report overflow without undoing anything.
  if (io.nux + 1 > io.lenlim || io.nux + 1 > io.out.size()) return false;
  ++io.nux;
  io.out(io.nux) = x;
  return true;
}

bool put_pair(spline_io& io, double x, double y) {
  // Point k occupies words 2k-1 (x) and 2k (y).
  if (2 * (io.nux + 1) > io.lenlim || 2 * (io.nux + 1) > io.out.size()) return false;
  ++io.nux;
  io.out(2 * io.nux - 1) = x;
  io.out(2 * io.nux) = y;
  return true;
}

int32_t no_room(const spline_io& io) {
  error_handler_type::add(*io.err,
                          Msg("Memory overflow calculating design matrix for spline").type(error_handler_type::kError));
  return 1;
}

}  // namespace

int32_t spline_points(spline_io& io) {
  io.ncz = 0;
  io.nux = 0;
  io.kpos.clear();
  io.knots_written = false;
  // recidx starts at zero for every record, and zero means the record has no point.
  const int32_t nrow = std::max(io.nrow, 0);
  io.recidx.assign(static_cast<std::size_t>(nrow), 0);
  const int32_t kind = io.kind();
  const bool is_spl = kind == factor_kind::kSpl;

  // A column of 0 or less gives the positions 1 .. -col, each a knot candidate. For example, col =
  // -4 gives points 1, 2, 3, 4 with xmax = 4.
  if (io.col <= 0) {
    for (int32_t k = 1; k <= -io.col; ++k) {
      if (!put_point(io, k)) return no_room(io);
      io.kpos.push_back(k);
    }
    io.tol = 1.0;
    io.s0 = 1.0;
    io.xmin = 1.0;
    io.xmax = io.nux;
  } else {
    const int32_t d = io.d == 2 ? 2 : 1;
    const int32_t ncol = io.data != nullptr ? io.data->ncol : 0;
    // Returns 1 without a message when a column is outside the data or no data is attached.
    if (io.col > ncol || (d == 2 && (io.words().data4() < 1 || io.words().data4() > ncol)) || io.data == nullptr ||
        (nrow > 0 && io.data->dta.data() == nullptr))
      return 1;
    std::vector<double> buf(static_cast<std::size_t>(ncol), 0.0);
    std::vector<double> xs(static_cast<std::size_t>(d) * nrow);
    std::vector<bool> miss(static_cast<std::size_t>(nrow), false);
    for (int32_t i = 1; i <= nrow; ++i) {
      // Reads the records last first, so xs row i is record nrow+1-i.
      class_data::get_row(*io.data, nrow + 1 - i, buf.data());
      const double x = buf[static_cast<std::size_t>(io.col) - 1];
      xs[static_cast<std::size_t>(d) * (i - 1)] = x;
      // A record is missing when x, or y for pairs, equals the missing-value code.
      bool m = x == io.mvi;
      if (d == 2) {
        const double y = buf[static_cast<std::size_t>(io.words().data4()) - 1];
        xs[static_cast<std::size_t>(2) * (i - 1) + 1] = y;
        m = m || y == io.mvi;
      }
      miss[static_cast<std::size_t>(i) - 1] = m;
    }
    std::vector<int32_t> perm(static_cast<std::size_t>(nrow));
    if (d == 1)
      sortd1(nrow, xs.data(), perm.data());
    else
      sortd2(nrow, xs.data(), perm.data());
    auto X = [&](int32_t r) { return xs[static_cast<std::size_t>(d) * (r - 1)]; };
    auto Y = [&](int32_t r) { return xs[static_cast<std::size_t>(d) * (r - 1) + d - 1]; };
    auto key = [&](int32_t r) { return d == 1 ? X(r) : Y(r); };
    int32_t first = 0;
    for (int32_t k = 1; k <= nrow && first == 0; ++k)
      if (!miss[static_cast<std::size_t>(perm[static_cast<std::size_t>(k) - 1]) - 1]) first = k;
    if (first == 0) return 1;
    const int32_t rmin = perm[static_cast<std::size_t>(first) - 1];
    const int32_t rmax = perm[static_cast<std::size_t>(nrow) - 1];
    double xlo = std::numeric_limits<double>::max(), xhi = -std::numeric_limits<double>::max();
    double ylo = xlo, yhi = xhi;
    for (int32_t r = 1; r <= nrow; ++r) {
      if (miss[static_cast<std::size_t>(r) - 1]) continue;
      xlo = std::min(xlo, X(r));
      xhi = std::max(xhi, X(r));
      ylo = std::min(ylo, Y(r));
      yhi = std::max(yhi, Y(r));
    }
    const double range = key(rmax) - key(rmin);
    io.xmin = d == 1 ? X(rmin) : xlo;
    io.xmax = d == 1 ? X(rmax) : xhi;
    // Pairs count as constant only when both x and y are constant. All present records then share
    // one point at 0 or (0,0), and the entry is complete.
    const bool constant = d == 1 ? range == 0.0 : (xlo == xhi && ylo == yhi);
    if (constant) {
      if (d == 1 ? !put_point(io, 0.0) : !put_pair(io, 0.0, 0.0)) return no_room(io);
      for (int32_t r = 1; r <= nrow; ++r)
        if (!miss[static_cast<std::size_t>(r) - 1]) io.recidx[static_cast<std::size_t>(r) - 1] = 1;
      io.words().data4() = 1;
      return 2;
    }
    io.s0 = io.splscale > 0.0 ? io.splscale : 9.0 / (io.xmax - io.xmin);
    const int32_t j = std::min(-kind, 7);
    // The divisor is chosen by the negated kind, capped at 7. For example, spl() (-3) uses
    // splstp[2].
    const double div = j >= 1 && j <= static_cast<int32_t>(io.splstp.size()) ? io.splstp[static_cast<std::size_t>(j) - 1] : 0.0;
    // For example, range 4 with divisor 10 gives tol 0.2. tol never exceeds 0.5.
    io.tol = div == 0.0 ? 0.5 : std::min((range / 2.0) / div, 0.5);
    // Fewer than one grid point would never end the placement: taken as one, no grid points.
    const int32_t nsp = std::max(io.nsppoints, 1);
    // With nsp = 11 over 0 .. 10 the step is 1.
    double step = nsp == 1 ? std::numeric_limits<double>::infinity() : (io.xmax - io.xmin) / (nsp - 1);
    if (kind == factor_kind::kDev) step = io.xmax - io.xmin;

    std::vector<double> dp, dpy, uk;
    // Design points come from the a record: location a[1] and length a[3]. User knots start one
    // word after the start word and number data4.
    const bool have_dp = io.a[0] == 1 && io.a[1] >= 1;
    if (have_dp && !listed(io, io.a[1], io.a[3], dp)) return 1;
    if (d == 1 && is_spl && io.words().start() >= 1 && !listed(io, static_cast<int64_t>(io.words().start()) + 1, io.words().data4(), uk))
      return 1;

    if (d == 1) {
      std::size_t next = static_cast<std::size_t>(first);  // sorted position of the next unplaced value
      // Skip missing records among the sorted ones.
      auto advance = [&]() {
        while (next <= static_cast<std::size_t>(nrow) &&
               miss[static_cast<std::size_t>(perm[next - 1]) - 1])
          ++next;
      };
      // Merges sorted present records up to v + 1.95 tol into one point at their mean. For
      // example, tol 0.5 and v = 2 take 2, 2.4 and 2.9 (limit 2.975) into a point at 2.433. v is
      // always a present record's value, so cnt is at least 1.
      auto group = [&](double v) -> bool {
        double sum = 0.0;
        int32_t cnt = 0;
        const double lim = v + io.tol + kGroupStretch * io.tol;
        const int32_t pt = io.nux + 1;
        while (next <= static_cast<std::size_t>(nrow)) {
          const int32_t r = perm[next - 1];
          if (miss[static_cast<std::size_t>(r) - 1]) {
            ++next;
            continue;
          }
          if (X(r) > lim) break;
          sum += X(r);
          ++cnt;
          io.recidx[static_cast<std::size_t>(r) - 1] = pt;
          ++next;
        }
        if (!put_point(io, sum / cnt)) return false;
        io.kpos.push_back(io.nux);
        return true;
      };
      std::size_t cd = 0, cu = 0;  // cursors (0-based) into the design points and user knots
      bool dp_on = !dp.empty(), uk_on = !uk.empty();
      double start = io.xmin;
      if (dp_on) start = std::min(start, dp[0]);
      if (uk_on) start = std::min(start, uk[0]);
      // A design point or user knot below the data becomes the first point. It carries no records
      // and is not a knot candidate.
      if (start < io.xmin) {
        if (!put_point(io, start)) return no_room(io);
      } else {
        if (!group(X(perm[next - 1]))) return no_room(io);
      }
      advance();
      while (next <= static_cast<std::size_t>(nrow)) {
        const double p = io.out(io.nux);
        const double q = p + kNear;
        const double v = X(perm[next - 1]);
        double cand = 0.0;
        bool have = false;
        if (dp_on) {
          // Design points at or below the last point are passed over.
          if (dp[cd] <= q) ++cd;
          if (cd >= dp.size()) {
            dp_on = false;
          } else {
            cand = dp[cd];
            have = true;
          }
        }
        if (!have) {
          // The grid point is one step past the last point, snapped to v when v lies within a
          // quarter step. For example, with step 1 after point 0, v = 1.1 is taken directly. With
          // an infinite step the window test is false, so records are grouped in order.
          cand = q + step;
          if (cand - step / 4.0 <= v && v < cand + step / 4.0) cand = v;
        }
        if (uk_on) {
          if (uk[cu] <= q) ++cu;
          if (cu >= uk.size())
            uk_on = false;
          else if (uk[cu] < cand)
            cand = uk[cu];
        }
        // A candidate below the next record is placed as an empty point. Otherwise the next record
        // starts a group.
        if (cand < v) {
          if (!put_point(io, cand)) return no_room(io);
        } else {
          if (!group(v)) return no_room(io);
          advance();
        }
      }
      // Places the design points and user knots above the last point in increasing order, merging
      // the two lists.
      while (dp_on || uk_on) {
        const double p = io.out(io.nux);
        if (dp_on && dp[cd] <= p && ++cd >= dp.size()) dp_on = false;
        if (uk_on && uk[cu] <= p && ++cu >= uk.size()) uk_on = false;
        if (!dp_on && !uk_on) break;
        const double c = dp_on && uk_on ? std::min(dp[cd], uk[cu]) : dp_on ? dp[cd] : uk[cu];
        if (!put_point(io, c)) return no_room(io);
      }
    } else {
      // A tol of zero can occur when the y values are all equal, and then the fixed pair tolerance
      // applies.
      const double ptol = io.tol == 0.0 ? kPairTol : io.tol;
      // Design pairs, merged into the sorted order of the records.
      std::vector<std::pair<double, double>> pairs;
      if (have_dp && io.b[0] == 1 && io.b[1] >= 1 && io.gkrige >= 0) {
        if (!listed(io, io.b[1], io.b[3], dpy)) return 1;
        // More than 30 equal-length lists switch gkrige 0 to paired points. Paired points with
        // unequal lengths become a full grid, which is also used for gkrige 2.
        if (io.gkrige == 0 && dp.size() == dpy.size() && dp.size() > 30) io.gkrige = 1;
        if (io.gkrige == 1 && dp.size() != dpy.size()) io.gkrige = 2;
        if (io.gkrige == 1) {
          for (std::size_t k = 0; k < dp.size(); ++k) pairs.emplace_back(dp[k], dpy[k]);
        } else {
          for (double yv : dpy)
            for (double xv : dp) pairs.emplace_back(xv, yv);
        }
        // Sorts by y, then by x, treating values within kNear as equal, so the pairs follow the
        // order in which records are walked.
        std::stable_sort(pairs.begin(), pairs.end(), [](const auto& u, const auto& w) {
          return u.second < w.second - kNear || (std::fabs(u.second - w.second) <= kNear && u.first < w.first - kNear);
        });
      }
      std::size_t cp = 0;
      std::size_t k = static_cast<std::size_t>(first);
      while (k <= static_cast<std::size_t>(nrow)) {
        const int32_t r0 = perm[k - 1];
        if (miss[static_cast<std::size_t>(r0) - 1]) {
          ++k;
          continue;
        }
        const double x0 = X(r0), y0 = Y(r0);
        double sx = 0.0, sy = 0.0;
        int32_t cnt = 0;
        const int32_t pt = io.nux + 1;
        std::vector<std::pair<double, double>> after;
        while (k <= static_cast<std::size_t>(nrow)) {
          const int32_t r = perm[k - 1];
          if (miss[static_cast<std::size_t>(r) - 1]) {
            ++k;
            continue;
          }
          // Sorted records join the group while y does not rise past y0 and x stays within ptol of
          // x0. The first record that fails ends the group.
          if (!(Y(r) < y0 + kNear && std::fabs(X(r) - (x0 + kNear)) <= ptol)) break;
          sx += X(r);
          sy += Y(r);
          ++cnt;
          io.recidx[static_cast<std::size_t>(r) - 1] = pt;
          ++k;
        }
        // Design pairs the walk has reached while this group formed.
        while (cp < pairs.size() &&
               (pairs[cp].second < y0 + kNear ||
                (k <= static_cast<std::size_t>(nrow) && pairs[cp].second < Y(perm[k - 1]) - kNear))) {
          // A design pair matching the group's own (x0, y0) is dropped, since the data point
          // already stands there.
          if (!(std::fabs(pairs[cp].first - x0) <= kNear && std::fabs(pairs[cp].second - y0) <= kNear))
            after.push_back(pairs[cp]);
          ++cp;
        }
        if (!put_pair(io, sx / cnt, sy / cnt)) return no_room(io);
        io.kpos.push_back(io.nux);
        for (const auto& pr : after)
          if (!put_pair(io, pr.first, pr.second)) return no_room(io);
      }
      for (; cp < pairs.size(); ++cp)
        if (!put_pair(io, pairs[cp].first, pairs[cp].second)) return no_room(io);
    }

    // Records: every present record on a point, no missing one.
    bool reported = false;
    auto& out = lumexa::diagnostic_output();
    for (int32_t i = 1; i <= nrow; ++i) {
      const int32_t pt = io.recidx[static_cast<std::size_t>(i) - 1];
      const bool m = miss[static_cast<std::size_t>(i) - 1];
      // A missing record with a point (ExpectMV) or a present record without one (NotMV) is listed
      // only on the diagnostic unit, but either raises the level-3 error.
      if (m && pt != 0) {
        if (io.unit == lumexa::kDiagnosticUnit)
          out << " ExpectMV" << lumexa::fortran::edit_i(i, 7) << lumexa::fortran::edit_i(pt, 7)
              << lumexa::fortran::edit_g(io.out(d == 1 ? pt : 2 * pt - 1), 14, 6) << '\n';
        reported = true;
      } else if (!m && pt == 0) {
        if (io.unit == lumexa::kDiagnosticUnit)
          out << " NotMV" << lumexa::fortran::edit_i(i, 7) << lumexa::fortran::edit_i(0, 7)
              << lumexa::fortran::edit_g(X(i), 14, 6) << '\n';
        reported = true;
      }
    }
    if (reported) w6verror(*io.err, "Failed to identify data points for " + io.name, 3);
  }

  // For spl(), the notice compares counts only: fewer points than d*nrow words. For example, tol
  // 0.5 is reported as closer than 1.
  if (is_spl && io.nux < (io.d == 2 ? 2 : 1) * nrow) {
    error_handler_type::add(*io.err, Msg("Spline design points closer than " +
                                       std::string(lumexa::trim_left(lumexa::fortran::edit_f(2.0 * io.tol, 0, 6))) +
                                       " have been merged")
                                       .type(error_handler_type::kNotice)
                                       .check_duplicates());
  }
  // dev() entries need only the points, so nux is stored and the entry is complete.
  if (kind == factor_kind::kDev) {
    io.words().data4() = io.nux;
    return 2;
  }
  return 0;
}
