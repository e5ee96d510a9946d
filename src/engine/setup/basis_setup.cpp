/*
 * Builds the record indices and basis storage for spline-kind model terms. lookup and nearest are
 * bisection searches with a 1e-7 tolerance over an ascending table. mbfzed and sbfzed apply them
 * to one data column to give each record a table position. For each spline-kind entry, a4dsum
 * either indexes an mbf table already copied by kzb or has spline write the basis into the
 * workspace. It then records the layout in kzbkey, stores one integer index per record after it,
 * advances kyxz and refreshes the level counts of later entries built on it.
 */
#include "engine/model/state/fit_context.h"
#include "engine/setup/basis_setup.h"

#include <algorithm>
#include <array>
#include <new>
#include <string>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/text/strings.h"
#include "engine/setup/spline_basis.h"
#include "engine/setup/term_list.h"

namespace {

using error_handler_type::Msg;

std::string i0(int64_t v) { return strings::to_string_integer_i8b(v); }

// Adds a fatal error message that names no routine.
void fatal4(error_handler_type::error_handler& err, const std::string& text) {
  error_handler_type::add(err, Msg(text).type(error_handler_type::kError).fatal(true));
}

// Returns the position of an entry within 1e-7 of x, or 0 when none matches or nt < 1. f is the
// probe, e the remaining half-width and g = (e+1)/2 the next step; e.g. with nt 5 the probe starts
// at 3 and then moves by 1 each pass.
int32_t lookup(double x, lumexa::View1<const double> t, int32_t nt) {
  constexpr double tol = 1e-7;
  if (nt < 1) return 0;
  int32_t e = nt / 2, f = e + 1;
  for (;;) {
    if (f < 1 || f > nt) return 0;
    const int32_t g = (e + 1) / 2;
    if (x + tol < t(f)) {
      // The search ends with 0 when it cannot move further left, either at the first entry or with
      // no step left; the right side behaves the same way.
      if (f == 1 || e == 0) return 0;
      f -= g;
      e /= 2;
    } else if (x - tol > t(f)) {
      if (f == nt || e == 0) return 0;
      f += g;
      e /= 2;
    } else {
      return f;
    }
  }
}

// Nearest position of x in t(1..nt); `counted` when x is not within 1e-7 of an entry.
int32_t nearest(double x, lumexa::View1<const double> t, int32_t nt, bool& counted) {
  constexpr double tol = 1e-7;
  counted = false;
  if (nt < 1) return 0;
  const double lo = x - tol, hi = x + tol;
  int32_t e = nt / 2, f = e + 1;
  for (;;) {
    // Clamping keeps the probe within 1..nt.
    f = std::clamp(f, 1, nt);
    const int32_t g = (e + 1) / 2;
    if (t(f) > hi) {
      if (f != 1 && e != 0) {
        f -= g;
        e /= 2;
        continue;
      }
      counted = true;
      if (f == 1) return 1;
      // Between t(f-1) and t(f) the nearer wins; t(f-1) is chosen when their midpoint lies above x
      // - 1e-7. E.g. t = 1, 2, 4 and x 2.9 end at f 3, the midpoint 3 exceeds 2.9, giving 2.
      return t(f) + t(f - 1) > 2.0 * lo ? f - 1 : f;
    }
    if (t(f) < lo) {
      if (f != nt && e != 0) {
        f += g;
        e /= 2;
        continue;
      }
      counted = true;
      if (f == nt) return nt;
      // Mirror case: t(f+1) wins when the midpoint lies below x + 1e-7.
      return 2.0 * hi > t(f) + t(f + 1) ? f + 1 : f;
    }
    return f;
  }
}

// Returns a writable formula, because a4dsum stores knots and points into it.
class_formula::formula* formula_of(const reml_struct::reml_s& rs, int32_t type) {
  switch (type) {
    case 1: return rs.fixed;
    case 2: return rs.random;
    case 3: return rs.sparse;
    default: return nullptr;
  }
}

// Replaces v with a 1-based array holding a copy of values.
void keep_vector(lumexa::OwnedArray1<double>& v, const std::vector<double>& values) {
  v.allocate(1, static_cast<int64_t>(values.size()), 0.0);
  std::copy(values.begin(), values.end(), v.begin());
}

}  // namespace

void mbfzed(const class_data::data& d, int32_t col, lumexa::View1<int32_t> out, int32_t n,
            lumexa::View1<const double> table, int32_t nt, double mvi, int32_t& nmiss) {
  // With the column out of range or no data, every index is 0 and nmiss stays 0.
  nmiss = 0;
  if (col < 1 || col > d.ncol || d.dta.data() == nullptr) {
    for (int32_t i = 1; i <= n; ++i) out(i) = 0;
    return;
  }
  for (int32_t i = 1; i <= n; ++i) {
    // Records are read last to first: out(1) comes from row n, out(n) from row 1.
    const double x = class_data::element(d, n + 1 - i, col);
    // Missing values get index 0 but are not counted; a value with no table match also gets 0 and
    // is counted.
    if (x == mvi) {
      out(i) = 0;
      continue;
    }
    out(i) = lookup(x, table, nt);
    if (out(i) == 0) ++nmiss;
  }
}

void sbfzed(const class_data::data& d, int32_t col, lumexa::View1<int32_t> out, int32_t n,
            lumexa::View1<const double> table, int32_t nt, double mvi, int32_t& nmiss) {
  nmiss = 0;
  for (int32_t i = 1; i <= n; ++i) {
    out(i) = 0;
    if (col < 1 || col > d.ncol || d.dta.data() == nullptr) continue;
    const double x = class_data::element(d, n + 1 - i, col);
    if (x == mvi) continue;
    bool counted = false;
    // Every non-missing value gets the nearest position; nmiss counts those not within 1e-7 of an
    // entry.
    out(i) = nearest(x, table, nt, counted);
    if (counted) ++nmiss;
  }
}

void a4dsum(reml_struct::reml_s& rs, inter_arrays::inter_s& t, work_arrays::work_s& w,
            lumexa::OwnedArray1<int32_t>& devoff) {
  error_handler_type::error_handler& err = rs.context().einfo;
  try {
    // One zero per term-table entry; only two-dimensional dev entries get a nonzero offset below.
    devoff.allocate(1, std::max(t.nfact, 0), 0);
    if (rs.data == nullptr) return;
    const class_data::data& d = *rs.data;
    const int32_t nrow = std::max(d.nrow, 0);
    // Half the workspace in real words; spline output and index vectors must fit below it.
    const int64_t half = w.lenx / 2;
    const int32_t debug = rs.control != nullptr ? rs.control->debug : 0;
    auto& out = lumexa::diagnostic_output();
    lumexa::View1<double> ws = work_arrays::reals(w);
    lumexa::IntView1 wsi = work_arrays::lower_ints(w);
    std::vector<int32_t> idx(static_cast<std::size_t>(nrow) + 1, 0);

    for (int32_t e = 1; e <= t.nfact; ++e) {
      const auto entry = inter_arrays::term(t, e);
      const int32_t kind = entry.kind();
      if (is_spl(kind) == 0) continue;
      // column0 counts from 0, so col counts from 1.
      int32_t col = entry.column0() + 1;
      // nlev 0 is what this routine sets on each entry it completes. Such an entry with a
      // nonnegative column is passed over. With a negative column -k, col becomes minus factor k's
      // flevel, and every index written for the entry is -1.
      if (t.nlev(e) == 0) {
        if (col >= 0) continue;
        if (-col > t.nfact) {
          error_handler_type::add(err, Msg("Error in aispline").type(error_handler_type::kFatal).routine("A4DSUM"));
          return;
        }
        col = -t.flevel(-col);
      } else if (debug != 0) {
        const std::array<int32_t, 4> x = entry.all();
        out << " Spline " << e << ' ' << col << ' ' << d.ncol << ' ' << nrow << ' ' << w.kyxz << ' ' << x[0] << ' '
            << x[1] << ' ' << x[2] << ' ' << x[3] << '\n';
      }
      // Knots (spl), degree (pol, leg), table levels (mbf) or the second column (two-dimensional dev).
      const int32_t c4 = entry.data4();
      // A dev entry with a second column is two-dimensional; every other entry has one dimension.
      const int32_t dim = kind == factor_kind::kDev && c4 >= 1 ? 2 : 1;
      std::array<int32_t, 4> self = entry.all();
      std::array<int32_t, 4> a = self, b = self;
      // a takes the IBV column whose row 3 matches this entry's column, b the JBV column matching
      // its fourth word; each stays the entry itself when none matches.
      for (int32_t k = 1; k <= t.nibv && k <= t.IBV.cols(); ++k)
        if (t.IBV(3, k) == entry.column0()) {
          a = {t.IBV(1, k), t.IBV(2, k), t.IBV(3, k), t.IBV(4, k)};
          break;
        }
      for (int32_t k = 1; k <= t.njbv && k <= t.JBV.cols(); ++k)
        if (t.JBV(3, k) == entry.data4()) {
          b = {t.JBV(1, k), t.JBV(2, k), t.JBV(3, k), t.JBV(4, k)};
          break;
        }

      int64_t v = 0;
      int32_t ncz = 0, nux = 0;
      if (kind == factor_kind::kMbf) {
        const int32_t m = entry.table();
        if (m < 1 || m > w.kzbkey.cols()) {
          error_handler_type::add(err,
                                  Msg("MBF_TAB not allocated").type(error_handler_type::kFatal).routine("A4DSUM"));
          return;
        }
        // The table's row count as kzb left it: end of first column minus start.
        const int32_t nt = w.kzbkey(2, m) - w.kzbkey(1, m);
        // v counts integers, two per real word, so 2 kyxz is the first integer after the copied
        // tables; row 3 of the key now holds it instead of the row count.
        v = 2LL * w.kyxz;
        w.kzbkey(3, m) = static_cast<int32_t>(v);
        int32_t nmiss = 0;
        const int64_t k1 = w.kzbkey(1, m);
        lumexa::View1<const double> keys;
        // Keys that would run outside the workspace are passed as empty with nt 0, so every
        // non-missing value counts as missing.
        if (k1 >= 0 && nt >= 1 && k1 + nt <= ws.size()) keys = lumexa::View1<const double>(ws.data() + k1, nt);
        mbfzed(d, col, lumexa::View1<int32_t>(idx.data() + 1, nrow), nrow, keys, keys.size() > 0 ? nt : 0, d.mvi, nmiss);
        entry.count() = nt;
        t.flevel(e) = c4;
      } else {
        spline_io io;
        io.err = &err;
        io.d = dim;
        io.col = col;
        io.nrow = nrow;
        io.data = &d;
        io.term = self;
        io.a = a;
        io.b = b;
        if (rs.control != nullptr) {
          const options::control& c = *rs.control;
          io.splstp.assign(c.splstp.begin(), c.splstp.end());
          io.knots = c.knots;
          io.nsppoints = c.nsppoints;
          io.splscale = c.splscale;
          io.gkrige = c.gkrige;
        }
        io.mvi = d.mvi;
        io.extra = lumexa::View1<const double>(d.extra_dta.data(), std::min<int64_t>(d.l_extra_dta, d.extra_dta.size()));
        io.name = t.facnam(e).trimmed_string();
        io.unit = w.dvmdlu;
        // The spline writes from word kyxz up to the middle of the workspace.
        const int64_t room = half - w.kyxz;
        if (w.kyxz < 0 || room < 1) {
          error_handler_type::add(
              err, Msg("Memory overflow calculating design matrix for spline").type(error_handler_type::kError));
          error_handler_type::add(err, Msg("Error in aispline").type(error_handler_type::kFatal).routine("A4DSUM"));
          return;
        }
        io.out = lumexa::View1<double>(ws.data() + w.kyxz, room);
        io.lenlim = room;
        const int32_t rc = spline(io);
        if (rs.control != nullptr) rs.control->gkrige = io.gkrige;
        if (rc == 1) {
          error_handler_type::add(err, Msg("Error in aispline").type(error_handler_type::kFatal).routine("A4DSUM"));
          return;
        }
        // A fatal state on the handler stops the routine even when spline returned 0.
        if (err.fatal) return;
        entry.set(io.term);
        ncz = io.ncz;
        nux = io.nux;
        if (kind == factor_kind::kSpl || kind == factor_kind::kPol || kind == factor_kind::kLeg) {
          class_formula::formula* fm = formula_of(rs, t.term_type(e));
          if (fm == nullptr) {
            error_handler_type::add(err, Msg("Unknown term type: " + i0(t.term_type(e)))
                                               .type(error_handler_type::kFatal)
                                               .routine("A4DSUM")
                                               .extra(1));
            return;
          }
          int32_t g = 0, tm = 0, fc = 0;
          // 0 in any of g, tm or fc leaves the formula unchanged.
          class_formula::first_factor(err, *fm, t.facnam(e).str(), g, tm, fc);
          if (err.fatal) return;
          if (g >= 1 && tm >= 1 && fc >= 1) {
            auto& construct = fm->struc_group(g).terms(tm).fac(fc).construct;
            // The knots actually placed (zeros when every point is a knot), then the points.
            std::vector<double> knots(static_cast<std::size_t>(std::max(ncz + 2, 0)), 0.0);
            if (io.knots_written)
              for (std::size_t k = 0; k < knots.size() && k < io.knotv.size(); ++k) knots[k] = io.knotv[k];
            // The points are the first nux words the spline wrote.
            std::vector<double> points(io.out.data(), io.out.data() + nux);
            if (kind == factor_kind::kSpl) {
              keep_vector(construct.spl_spec.vals1, knots);
              keep_vector(construct.spl_spec.vals2, points);
            } else if (kind == factor_kind::kPol) {
              keep_vector(construct.pol_spec.vals1, knots);
              keep_vector(construct.pol_spec.vals2, points);
            } else {
              keep_vector(construct.leg_spec.vals1, knots);
              keep_vector(construct.leg_spec.vals2, points);
            }
          }
        }
        const int32_t p4 = entry.data4();
        // kzb2 is the word after the dim p4 values at the start of the spline output; e.g. kyxz
        // 100, dim 1 and p4 10 give 110.
        const int64_t kzb2 = static_cast<int64_t>(w.kyxz) + static_cast<int64_t>(dim) * p4;
        if (debug != 0) {
          const std::array<int32_t, 4> x = entry.all();
          out << " Exit Spline ncz nux inter " << e << ' ' << ncz << ' ' << nux << ' ' << x[0] << ' ' << x[1] << ' '
              << x[2] << ' ' << x[3] << "\n kzbase " << kzb2 << '\n';
        }
        if (kind == factor_kind::kDev) {
          t.flevel(e) = nux;
          if (c4 >= 1) {
            // The second column is folded into column0 as 1000 c4, and devoff keeps that offset;
            // e.g. c4 3 adds 3000.
            entry.column0() += 1000 * c4;
            devoff(e) = 1000 * c4;
          }
        } else if (ncz < 1) {
          fatal4(err, "Insufficient points for spline: " + t.facnam(e).trimmed_string());
          return;
        } else {
          t.flevel(e) = ncz;
        }
        // Spline entries take kzbkey columns after the mbf tables, one each in term-table order.
        const int32_t G = ++w.nmbfu;
        t.nlev(e) = 0;
        if (G > w.nkzb || G > w.kzbkey.cols()) {
          fatal4(err, "Too many splines attempted, max is " + i0(w.nkzb));
          return;
        }
        entry.table() = G;
        w.kzbkey(1, G) = w.kyxz;
        w.kzbkey(2, G) = static_cast<int32_t>(kzb2);
        // v is the first integer after the ncz p4 basis values; e.g. kzb2 110, ncz 5 and p4 10
        // give 2 (110 + 50) = 320.
        v = 2 * (kzb2 + static_cast<int64_t>(ncz) * p4);
        w.kzbkey(3, G) = static_cast<int32_t>(v);
        for (int32_t i = 1; i <= nrow; ++i) idx[static_cast<std::size_t>(i)] = io.recidx[static_cast<std::size_t>(i) - 1];
      }
      // The index vector must stay below the middle of the workspace.
      if (v < 0 || v + nrow > 2 * half) {
        error_handler_type::add(
            err, Msg("Memory overflow calculating design matrix for spline").type(error_handler_type::kError));
        error_handler_type::add(err, Msg("Error in aispline").type(error_handler_type::kFatal).routine("A4DSUM"));
        return;
      }
      // Integer v+k gets idx(nrow+1-k); for mbf entries this undoes mbfzed's reversed reading, so
      // v+k holds data row k's table position.
      for (int32_t k = 1; k <= nrow; ++k) wsi.set(v + k, col < 0 ? -1 : idx[static_cast<std::size_t>(nrow + 1 - k)]);
      // kyxz moves to the real word holding the last index, rounded up; e.g. v 320 and 7 rows give
      // (7 + 320 + 1)/2 = 164.
      w.kyxz = static_cast<int32_t>((nrow + v + 1) / 2);
      w.lyxz = w.kyxz;
      // Later combining entries (nlev 0) take up this entry's new level count.
      for (int32_t f = e + 1; f <= t.nfact; ++f) {
        if (t.nlev(f) != 0) continue;
        const auto node = inter_arrays::term(t, f);
        const int32_t l = node.left(), r = node.right();
        // When the node's stored counts still multiply to its level count, both are reloaded from
        // its left and right entries; e.g. 3 by 4 (12) becomes 3 by 6 = 18 once the right entry
        // has 6 levels.
        if (static_cast<int64_t>(node.left_levels()) * node.right_levels() == t.flevel(f) && r >= 1 && l >= 1 &&
            l <= t.nfact && r <= t.nfact) {
          node.left_levels() = t.flevel(l);
          node.right_levels() = t.flevel(r);
          t.flevel(f) = t.flevel(l) * t.flevel(r);
        } else if (r == e) {
          if (node.left_levels() >= 1) {
            node.right_levels() = t.flevel(e);
            t.flevel(f) = node.left_levels() * t.flevel(e);
          } else if (node.left_levels() < 0 && node.right_levels() == t.flevel(f)) {
            node.right_levels() = t.flevel(e);
            t.flevel(f) = t.flevel(e);
          }
        }
      }
    }
  } catch (const std::bad_alloc&) {
    // A failed allocation is reported as a memory failure instead of propagating.
    error_handler_type::add(err, Msg().code(error_handler_type::kMemoryFailure).routine("A4DSUM"));
  }
}
