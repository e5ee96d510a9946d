/*
 * Turns one leaf of a model term and the current record into (column, value) entries of the design
 * through design_sink::put, which appends each entry and sets `full` once capacity is reached.
 * code_leaf dispatches on the leaf's kind in stages: special kinds return from their own case,
 * then covariate and grouped-factor columns are tried when nlev fits, then intercept-like kinds,
 * and last the plain factor coding. aixfac, aihelm and aixspl write factor, Helmert and
 * table-driven entries, while subsetfac, groupfac and snp map a data value to a level, a group or
 * a marker value. Missing data values are reported through missing_notes, and a column outside the
 * record is remembered in leaf_context for the kBadColumn status.
 */
#include "engine/setup/column_codings.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/model/text/diagnostic_output.h"
#include "engine/model/state/fit_context.h"
#include "engine/setup/polynomial_bases.h"

namespace {

namespace fk = factor_kind;

// Single-precision constants of the codings.
constexpr double kTwoPi = 6.2831854820251465;
// Scales a power leaf's code e to its exponent in single precision: e = 500 gives 0.5.
constexpr float kMilli = 0.001f;

// Column t of kzbkey exists and has the three rows read as k1, k2 and k3.
bool in_table(const lumexa::OwnedArray2<int32_t>& kzbkey, int32_t t) {
  return kzbkey.rows() >= 3 && t >= 1 && t <= kzbkey.cols();
}

// Real word k of the workspace, or nothing outside it.
bool word(const lumexa::View1<double>& w, int64_t k, double& out) {
  if (!w.in_range(k)) return false;
  out = w(k);
  return true;
}

// The n values from word a + 1 as a 1-based view; empty when they do not all lie in the workspace.
lumexa::View1<const double> run_of(const lumexa::View1<double>& w, int64_t a, int32_t n) {
  if (a < 0 || n < 1 || a + n > w.size()) return lumexa::View1<const double>();
  return lumexa::View1<const double>(w.data() + a, n);
}

// Reinterprets the bits of a 32-bit integer as a single-precision real, for values stored bitwise
// in integer slots such as 32-bit marker matrices and combination weights.
float as_real4(int32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace

// The explicit bounds keep the cast defined, since casting NaN or a double outside the int32 range
// is undefined: 3e9 gives INT32_MAX and -7.9 truncates to -7.
int32_t int_part(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (x <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(x);
}

// A zero value writes nothing. Example with nl = 3, nt = 3, t = 2: level 2 writes -val to columns
// 2 and 5, one per earlier block, and a level above 3 writes +val to columns 1 to 6.
void aixfac(design_sink& s, int32_t nt, int32_t t, int32_t lev, int32_t nl, double val, int32_t base) {
  if (val == 0.0) return;
  if (t < 0) {
    // Only the plain coding with t = -nt writes; any other negative t writes nothing.
    if (t != -nt) return;
    if (lev >= 1 && lev <= nl) {
      s.put(lev, val, base);
    } else if (lev > nl) {
      // A level above nl spreads -val over all nl columns, the sum-to-zero row of the last level.
      for (int32_t c = 1; c <= nl; ++c) s.put(c, -val, base);
    }
    return;
  }
  if (nt >= 1 && t >= nt) {
    // Block nt starts after nt - 1 blocks of nl columns: nt = 3, nl = 4 gives offset 8, so level 2
    // goes to column 10.
    const int32_t off = (nt - 1) * nl;
    if (lev >= 1 && lev <= nl) {
      s.put(off + lev, val, base);
    } else if (lev > nl) {
      for (int32_t c = off + 1; c <= nt * nl; ++c) s.put(c, -val, base);
    }
    return;
  }
  if (t < nt) {
    if (lev >= 1 && lev <= nl) {
      for (int32_t q = 0; q < t; ++q) s.put(lev + q * nl, -val, base);
    } else if (lev > nl) {
      for (int32_t c = 1; c <= t * nl; ++c) s.put(c, val, base);
    }
  }
}

// Example with lev = 3, nc = 4: column 2 gets 2*val and columns 3 and 4 get -val. Level 1 writes
// -val in every column 1..nc, and a level above nc writes only column lev - 1.
void aihelm(design_sink& s, int32_t lev, int32_t nc, double val, int32_t base) {
  if (val == 0.0 || lev < 1) return;
  if (lev >= 2) s.put(lev - 1, (lev - 1) * val, base);
  if (nc >= lev)
    for (int32_t c = lev; c <= nc; ++c) s.put(c, -val, base);
}

int32_t subsetfac(double x, lumexa::View1<const double> vals, int32_t n) {
  constexpr double tol = 1e-07;
  // Short lists (n below 9) are scanned linearly over |n| values in any order; only this branch
  // accepts a negative n.
  if (n < 9) {
    const int32_t m = n < 0 ? -n : n;
    for (int32_t k = 1; k <= m && k <= vals.size(); ++k)
      if (std::fabs(vals(k) - x) < tol) return k;
    return 0;
  }
  if (vals.size() < n) return 0;
  // Values outside [vals(1), vals(n)] widened by the tolerance cannot match; NaN fails this test
  // too.
  if (!(vals(1) - tol <= x && x <= vals(n) + tol)) return 0;
  int32_t o = 0;
  int32_t h = n;
  // Probes position o + h with h halving from n; o moves to each probe whose value lies below x,
  // so the match, if any, is after o. The loop stops at h <= 5 and a short linear scan finishes.
  while (h > 5) {
    const int32_t k = o + h;
    if (k <= n) {
      if (vals(k) - tol < x && x <= vals(k) + tol) return k;
      if (x > vals(k) + tol) o = k;
    }
    h /= 2;
  }
  for (int32_t k = o + 1; k <= n; ++k) {
    if (std::fabs(vals(k) - x) < tol) return k;
    // Ascending values let the scan stop at the first value above x.
    if (vals(k) > x) break;
  }
  return 0;
}

int32_t groupfac(double x, lumexa::View1<const double> g, int32_t n) {
  // x is truncated, so 2.9 selects g(2); the stored group number is rounded, so 3.5 gives 4.
  const int32_t l = int_part(x);
  if (l < 1 || l > n || l > g.size()) return 0;
  return int_part(std::round(g(l)));
}

double snp(const lumexa::FitContext& ctx, int32_t id, int32_t m, lumexa::IntView1 mat) {
  const lumexa::FitContext::Markercommon& mc = ctx.markercommon;
  const double mv = ctx.missing_value.stored_dpmv;
  // Either index outside the marker settings gives the missing-value code.
  if (id < 1 || id > mc.nmkrids || m < 1 || m > mc.nmkrs) return mv;
  // Each individual's row holds nmkrse integers of the 1-based view.
  const int64_t row = static_cast<int64_t>(id - 1) * mc.nmkrse;
  // In 32-bit mode each marker has its own integer holding a single-precision real.
  if (mc.smode == 32) {
    const int64_t k = row + m;
    if (!mat.in_range(k)) return mv;
    return static_cast<double>(as_real4(mat.get(k)));
  }
  // Settings that would shift outside a 32-bit word leave every marker missing.
  if (mc.sbits < 1 || mc.smode < 1 || mc.smode > 31) return mv;
  // Otherwise sbits codes of smode bits share one integer. Example with smode = 2, sbits = 16, m =
  // 5: integer row + 1, shift 10, so bits 10 and 11.
  const int32_t shift = mc.smode * (m % mc.sbits);
  if (shift + mc.smode > 32) return mv;
  const int64_t k = row + (static_cast<int64_t>(m) + mc.sbits - 1) / mc.sbits;
  if (!mat.in_range(k)) return mv;
  const uint32_t wordv = static_cast<uint32_t>(mat.get(k));
  // Keeps the low smode bits: smode = 2 gives mask 3.
  const uint32_t mask = (uint32_t{1} << mc.smode) - 1u;
  const int32_t code = static_cast<int32_t>((wordv >> shift) & mask);
  // Codes at or above mkrmvs give the missing-value code.
  if (code >= mc.mkrmvs) return mv;
  // Decoded in single precision: with sscale = 1, codes 0, 1, 2 give -1, 0, 1.
  const float value = static_cast<float>(code) * mc.sscale - 1.0f;
  return static_cast<double>(value);
}

void missing_notes::note(int32_t c) {
  // Nothing is noted once noting is off (count < 0), for a hidden term, after a failed at()
  // condition, or when the response is missing and mvinclude is not negative.
  if (count < 0 || hidden_term || !at_ok) return;
  if (response_missing && mvinclude >= 0) return;
  // Only the first four distinct columns are kept; count keeps growing past 4 while cols stays
  // fixed, so later repeats are counted again.
  const int32_t held = count < 4 ? count : 4;
  for (int32_t k = 0; k < held; ++k)
    if (cols[k] == c) return;
  if (count < 4) cols[count] = c;
  ++count;
  // Consecutive notes in one record count that record once; the first noted record and its column
  // are kept.
  if (record != last_noted_record) {
    if (noted_records++ == 0) {
      first_record = record;
      first_column = c;
    }
    last_noted_record = record;
  }
  // Each note is echoed to the diagnostic unit only when mvinclude is 0; the field name is added
  // when a names table covers column c.
  if (dvmdlu == lumexa::kDiagnosticUnit && mvinclude == 0) {
    std::string name;
    if (names != nullptr && c >= 1 && c <= names->size()) name = std::string((*names)(c).str());
    lumexa::diagnostic_output() << " Missing Value in Design: record" << ' ' << record << " Field" << ' ' << c
                                << ' ' << name << '\n';
  }
}

bool leaf_context::value(int32_t c, double& x, bool past_end_is_zero) {
  // A uni leaf may read the column past the record, which reads as 0 and is not a bad column.
  if (past_end_is_zero && c > ncol) {
    x = 0.0;
    return true;
  }
  if (c < 0 || c > ncol) {
    // Only the first bad column is kept; later ones just keep the flag set.
    if (!bad_column_seen) bad_column = c;
    bad_column_seen = true;
    return false;
  }
  x = rec(c);
  return true;
}

void aixspl(design_sink& s, int32_t kind, int32_t F, int32_t a, const lumexa::OwnedArray2<int32_t>& kzbkey,
            lumexa::IntView1 iw1, int32_t i, int32_t v, int32_t base, int32_t& nmiss, double mvi) {
  // nmiss starts at 0, so a leaf that writes nothing for row 0 is not counted missing.
  nmiss = 0;
  if (!in_table(kzbkey, a)) {
    nmiss = 1;
    return;
  }
  // Column a of kzbkey gives positions k1, k2, k3; integer k3 + i holds record i's row number in
  // the table.
  const int64_t k1 = kzbkey(1, a), k2 = kzbkey(2, a), k3 = kzbkey(3, a);
  const int64_t ridx = k3 + i;
  if (!iw1.in_range(ridx)) {
    nmiss = 1;
    return;
  }
  int32_t r = iw1.get(ridx);
  // -1 means no row stored for the record, so the leaf's level v is used.
  if (r == -1) r = v;
  // Row 0 writes nothing except for pol and leg, which handle it below.
  if (r == 0 && kind != fk::kPol && kind != fk::kLeg) return;
  const lumexa::View1<double>& w = s.w;
  double u = 0.0;
  switch (kind) {
    case fk::kDev:
      // A dev leaf's row is the column itself, so it must lie in 1..F.
      if (r < 1 || r > F) {
        nmiss = 1;
        return;
      }
      s.put(r, 1.0, base);
      return;
    case fk::kSpl: {
      // The table holds F values per row from word k2 + 1, so row r, column c is word k2 + (r-1)*F
      // + c; F = 3, r = 2 gives words k2 + 4 to k2 + 6. The second test keeps row r inside the
      // workspace.
      const int64_t rows = F >= 1 ? (k3 / 2 - k2) / F : 0;
      if (r < 1 || r > rows || k2 + static_cast<int64_t>(r) * F > w.size()) {
        nmiss = 1;
        return;
      }
      for (int32_t c = 1; c <= F; ++c) s.put(c, w(k2 + static_cast<int64_t>(r - 1) * F + c), base);
      return;
    }
    case fk::kPol:
    case fk::kLeg:
    case fk::kMbf: {
      // Pol, leg and mbf tables are stored column by column with rows = k2 - k1 values per column:
      // rows = 10, r = 4, c = 2 reads word k2 + 14.
      const int64_t rows = k2 - k1;
      // Row 0 writes the first table value into column 1 only when the first two values agree.
      if (r == 0) {
        double u1 = 0.0, u2 = 0.0;
        if (word(w, k2 + 1, u1) && word(w, k2 + 2, u2) && u1 == u2) s.put(1, u1, base);
        return;
      }
      if (r < 1 || r > rows) {
        nmiss = 1;
        return;
      }
      for (int32_t c = 1; c <= F; ++c) {
        if (!word(w, k2 + r + static_cast<int64_t>(c - 1) * rows, u)) {
          ++nmiss;
          continue;
        }
        // Each missing or unreadable basis value adds one to nmiss while the others are still
        // written; zeros are skipped.
        if (u == mvi)
          ++nmiss;
        else if (u != 0.0)
          s.put(c, u, base);
      }
      return;
    }
    case fk::kSparseLookup: {
      double off = 0.0;
      if (!word(w, k2 + 1, off)) {
        nmiss = 1;
        return;
      }
      // Sparse table starting at integer st = 2*k1 + the offset stored at word k2 + 1. Row r's
      // entries are p from iw1(st + r) + 1 to iw1(st + r + 1); entry p has column iw1(st + p) and
      // value at word k1 + p.
      const int64_t st = static_cast<int64_t>(2 * k1) + int_part(off);
      if (!iw1.in_range(st + r) || !iw1.in_range(st + r + 1)) {
        nmiss = 1;
        return;
      }
      const int64_t lo = static_cast<int64_t>(iw1.get(st + r)) + 1;
      const int64_t hi = iw1.get(st + r + 1);
      for (int64_t p = lo; p <= hi; ++p) {
        if (!iw1.in_range(st + p) || !word(w, k1 + p, u)) continue;
        const int32_t c = iw1.get(st + p);
        // A missing value is counted and still written when its column lies in 1..F.
        if (u == mvi) ++nmiss;
        if (c >= 1 && c <= F) s.put(c, u, base);
      }
      return;
    }
    default:
      return;
  }
}

// Returns a coding_status; bad() reports kBadColumn for any bad column seen so far on cx, not only
// in this leaf.
int32_t code_leaf(leaf_context& cx, int32_t n, int32_t base) {
  inter_arrays::inter_s& t = *cx.t;
  design_sink& s = *cx.sink;
  missing_notes& nt = *cx.notes;
  // The entry's a, b and e carry kind-specific data; b is the data column before the leaf's own,
  // which are read from b + 1 on.
  const auto entry = inter_arrays::term(t, n);
  const int32_t kind = entry.kind();
  const int32_t a = entry.data2();
  const int32_t b = entry.data3();
  const int32_t e = entry.data4();
  const int32_t F = t.flevel(n);
  const int32_t N = t.nlev(n);
  const double phi = t.facarg(n);
  const lumexa::View1<double>& W = s.w;
  double x = 0.0;
  // v: the leaf's level; its data value was read and checked by the design walk when N = 1.
  auto level = [&]() -> int32_t {
    // With several levels the trait number is the level.
    if (N != 1) return cx.j;
    double xv = 0.0;
    // A failed read gives level 0; a uni leaf reads past the record as 0.
    return cx.value(b + 1, xv, kind == fk::kUni) ? int_part(xv) : 0;
  };
  auto bad = [&]() { return cx.bad_column_seen ? coding_status::kBadColumn : coding_status::kOk; };

  switch (kind) {
    case fk::kSpl:
    case fk::kPol:
    case fk::kAbsDeviation:
    case fk::kLeg:
    case fk::kMbf:
    case fk::kSparseLookup: {
      // An entry laid on the levels of another entry has no data column of its own.
      const bool has_col = b + 1 >= 0 && b + 1 <= cx.ncol;
      // A missing data value is noted and the leaf writes nothing, with status OK.
      if (has_col && cx.missing(cx.rec(b + 1))) {
        nt.note(b + 1);
        return coding_status::kOk;
      }
      int32_t nmiss = 0;
      // Without a kzbkey table nothing is written.
      if (cx.kzbkey != nullptr)
        aixspl(s, kind, F, a, *cx.kzbkey, cx.iw1, cx.i, level(), base, nmiss, cx.mvi);
      if (nmiss > 0) nt.note(b + 1);
      return bad();
    }
    case fk::kMv:
      // Only the first mv leaf of the row writes: the response's missing level gets -1, then
      // mv_level is cleared.
      if (cx.mv_level > 0) {
        aixfac(s, 1, -1, cx.mv_level, F, -1.0, base);
        cx.mv_level = 0;
      }
      return coding_status::kOk;
    case fk::kDev: {
      int32_t nmiss = 0;
      // b up to ncol names one data column; a larger b packs two, q = b / 1000 and r = b % 1000 +
      // 1, so b = 3004 reads columns 3 and 5.
      if (b <= cx.ncol) {
        if (!cx.value(b + 1, x)) return bad();
        if (cx.missing(x)) {
          nt.note(b + 1);
          return coding_status::kOk;
        }
      } else {
        const int32_t q = b / 1000, r = b % 1000 + 1;
        double xq = 0.0, xr = 0.0;
        if (!cx.value(q, xq) || !cx.value(r, xr)) return bad();
        const bool mq = cx.missing(xq), mr = cx.missing(xr);
        if (mq) nt.note(q);
        if (mr) nt.note(r);
        if (mq || mr) return coding_status::kOk;
      }
      if (cx.kzbkey != nullptr) aixspl(s, kind, F, a, *cx.kzbkey, cx.iw1, cx.i, level(), base, nmiss, cx.mvi);
      return bad();
    }
    case fk::kAt:
      // A failed at() condition writes nothing and stops noting for the rest of the term.
      if (level() == e)
        s.put(1, 1.0, base);
      else
        nt.at_ok = false;
      return bad();
    case fk::kBisquare: {
      double xv = 0.0, yv = 0.0;
      if (!cx.value(b + 1, xv) || !cx.value(e, yv)) return bad();
      const int32_t nb = cx.ctx->bisqucom.ntot;
      // Without basis functions nothing is written.
      if (nb < 1) return coding_status::kOk;
      std::vector<double>& out = cx.bisquare_values;
      out.assign(static_cast<std::size_t>(nb), 0.0);
      bisqubasisfun(cx.ctx->bisqucom, xv, yv, lumexa::View1<double>(out.data(), nb));
      // Only the first F basis values are written, and only the nonzero ones.
      for (int32_t k = 1; k <= F && k <= nb; ++k)
        if (out[static_cast<std::size_t>(k - 1)] != 0.0) s.put(k, out[static_cast<std::size_t>(k - 1)], base);
      return coding_status::kOk;
    }
    case fk::kIntLookup: {
      const int32_t v = level();
      if (cx.kzbkey == nullptr || !in_table(*cx.kzbkey, a)) return bad();
      const auto& kz = *cx.kzbkey;
      // The level must lie within the kz(3, a) entries of the table; the column is then the
      // integer at kz(1, a) + v.
      if (v >= 1 && v <= kz(3, a) && cx.iw1.in_range(static_cast<int64_t>(kz(1, a)) + v)) {
        const int32_t col = cx.iw1.get(static_cast<int64_t>(kz(1, a)) + v);
        // A looked-up column outside the leaf would land in another term.
        if (col > 0 && col <= F) s.put(col, 1.0, base);
      }
      return bad();
    }
    case fk::kRealLookup: {
      const int32_t v = level();
      if (cx.kzbkey == nullptr || !in_table(*cx.kzbkey, a)) return bad();
      const auto& kz = *cx.kzbkey;
      double d = 0.0;
      // Column numbers are stored as reals at word kz(1, a) + kz(3, a) + v and truncated; the
      // missing code there is noted instead.
      if (v >= 1 && v <= kz(3, a) && word(W, static_cast<int64_t>(kz(1, a)) + kz(3, a) + v, d)) {
        const int32_t col = int_part(d);
        if (d == cx.mvi)
          nt.note(b + 1);
        else if (col > 0 && col <= F)
          s.put(col, 1.0, base);
      }
      return bad();
    }
    case fk::kSelection: {
      const int32_t v = level();
      // Levels e and 1 write the entry; any other level writes nothing and turns noting off for
      // the rest of the term.
      if (v == e || v == 1)
        s.put(1, 1.0, base);
      else
        nt.count = -1;
      return bad();
    }
    case fk::kSin:
    case fk::kCos:
    case fk::kSqrt:
    case fk::kExp:
    case fk::kInverse:
    case fk::kLog:
    case fk::kAbove:
    case fk::kBelow:
      // Each of the F columns applies the function to data column b + m shifted by phi; sin and
      // cos instead use y with period phi.
      for (int32_t m = 1; m <= F; ++m) {
        double y = 0.0;
        if (!cx.value(b + m, y)) return bad();
        if (cx.missing(y)) {
          nt.note(b + m);
          continue;
        }
        const double z = y + phi;
        bool ok = true;
        double r = 0.0;
        switch (kind) {
          // kTwoPi is 2*pi rounded to single precision.
          case fk::kSin: r = std::sin(kTwoPi * y / phi); break;
          case fk::kCos: r = std::cos(kTwoPi * y / phi); break;
          case fk::kSqrt: ok = z >= 0.0; if (ok) r = std::sqrt(z); break;
          // exp is limited to |z| <= 35; a larger |z| is noted as missing like the other domain
          // failures.
          case fk::kExp: ok = std::fabs(z) <= 35.0; if (ok) r = std::exp(z); break;
          case fk::kInverse: ok = z != 0.0; if (ok) r = 1.0 / z; break;
          case fk::kLog: ok = z > 0.0; if (ok) r = std::log(z); break;
          case fk::kAbove: r = y > phi ? 1.0 : 0.0; break;
          default: r = y < phi ? 1.0 : 0.0; break;
        }
        if (!ok) {
          nt.note(b + m);
          continue;
        }
        s.put(m, r, base);  // the zeros of the threshold indicators are written too
      }
      return coding_status::kOk;
    case fk::kContrast: {
      if (!cx.value(b + 1, x)) return bad();
      if (cx.missing(x)) {
        nt.note(b + 1);
        return coding_status::kOk;
      }
      // The truncated data value picks one of e contrast weights, at word a + v.
      const int32_t v = int_part(x);
      double c = 0.0;
      if (v >= 1 && v <= e && word(W, static_cast<int64_t>(a) + v, c)) s.put(1, c, base);
      return coding_status::kOk;
    }
    case fk::kCombination: {
      if (!cx.value(b + 1, x)) return bad();
      if (cx.missing(x)) return coding_status::kOk;
      double x2 = 0.0;
      if (!cx.value(b + 2, x2)) return bad();
      // a and e hold the two weights as single-precision bit patterns, so the entry is A*x + C*x2.
      const double A = as_real4(a), C = as_real4(e);
      s.put(1, A * x + C * x2, base);
      return coding_status::kOk;
    }
    case fk::kSbs: {
      // With at most one level, the data value is looked up among the e values from word a + 1 and
      // its position is the column.
      if (N <= 1) {
        if (!cx.value(b + 1, x)) return bad();
        if (cx.missing(x)) {
          nt.note(b + 1);
          return coding_status::kOk;
        }
        const int32_t k = subsetfac(x, run_of(W, a, e), e);
        if (k > 0 && k <= F) s.put(k, 1.0, base);
        return coding_status::kOk;
      }
      // a = 0: data column b + e holds either the value itself (F = 1) or the column number.
      if (a == 0) {
        double y = 0.0;
        if (!cx.value(b + e, y)) return bad();
        if (cx.missing(y)) {
          nt.note(b + 1);
          return coding_status::kOk;
        }
        if (F == 1) {
          if (y != 0.0) s.put(1, y, base);
        } else {
          const int32_t k = int_part(y);
          if (k >= 1 && k <= F) s.put(k, 1.0, base);
        }
        return coding_status::kOk;
      }
      // Otherwise word a + m gives the offset of the m-th data column; with F = e the values go
      // one per column, else each truncated value selects a column in 1..F/e.
      for (int32_t m = 1; m <= e; ++m) {
        double off = 0.0, y = 0.0;
        if (!word(W, static_cast<int64_t>(a) + m, off)) continue;
        if (!cx.value(b + int_part(off), y)) return bad();
        if (cx.missing(y)) {
          nt.note(b + 1);
          continue;
        }
        if (F == e) {
          if (y != 0.0) s.put(m, y, base);
        } else {
          const int32_t k = int_part(y);
          if (k >= 1 && k <= F / e) s.put(k, 1.0, base);
        }
      }
      return coding_status::kOk;
    }
    case fk::kSingleRecord:
      // Writes 1 only for record e and trait a.
      if (cx.i == e && cx.j == a) s.put(1, 1.0, base);
      return coding_status::kOk;
    case fk::kPow:
      for (int32_t m = 1; m <= F; ++m) {
        double y = 0.0;
        if (!cx.value(b + m, y)) return bad();
        if (cx.missing(y)) continue;
        const double z = y + phi;
        // e is the power times 1000: 1000, 2000 and 3000 are computed by products, other codes
        // through pow with e * 0.001, so 500 gives sqrt(z).
        if (e == 1000) {
          s.put(m, z, base);
        } else if (e == 2000) {
          s.put(m, z * z, base);
        } else if (e == 3000) {
          s.put(m, z * z * z, base);
        } else if (z < 1e-09) {
          continue;
        } else if (e == factor_coding::kPowerInverse) {
          s.put(m, 1.0 / z, base);
        } else {
          const float p = static_cast<float>(e) * kMilli;
          s.put(m, std::pow(z, static_cast<double>(p)), base);
        }
      }
      return coding_status::kOk;
    case fk::kTraitColumn: {
      double y = 0.0;
      // Trait j picks data column b + j: a single column takes the value, otherwise the truncated
      // value is the column.
      if (!cx.value(b + cx.j, y)) return bad();
      if (F <= 1) {
        s.put(1, y, base);
      } else {
        const int32_t k = int_part(y);
        if (k > 0 && k <= F) s.put(k, 1.0, base);
      }
      return coding_status::kOk;
    }
    case fk::kGpf: {
      if (!cx.value(b + 1, x)) return bad();
      if (cx.missing(x)) {
        nt.note(b + 1);
        return coding_status::kOk;
      }
      // Levels map to group numbers stored as e reals from word a + 1.
      const int32_t g = groupfac(x, run_of(W, a, e), e);
      if (g > 0 && g <= F) s.put(g, 1.0, base);
      return coding_status::kOk;
    }
    case fk::kMarker: {
      const int32_t v = level();
      // The marker matrix starts mkrdta integers into the view; the level is the individual and e
      // the marker.
      const double sv = snp(*cx.ctx, v, e, cx.iw1.shifted(cx.mkrdta));
      if (sv == cx.ctx->missing_value.stored_dpmv)
        nt.note(b + 1);
      else if (sv != 0.0)
        s.put(1, sv, base);
      return bad();
    }
    default:
      break;
  }

  // Covariates and factors.
  if (N == F && e >= 0) {
    // Column m takes data column b + m; a zero becomes -phi when phi is set, and is noted as
    // missing only when the missing code is itself 0.
    for (int32_t m = 1; m <= F; ++m) {
      double y = 0.0;
      if (!cx.value(b + m, y)) return bad();
      if (y == 0.0) {
        if (phi != 0.0)
          s.put(m, -phi, base);
        else if (cx.missing(y))
          nt.note(b + m);
      } else if (cx.missing(y)) {
        nt.note(b + m);
      } else {
        s.put(m, y, base);
      }
    }
    return coding_status::kOk;
  }
  if (N > 1 && e >= 0) {
    // Grouped factor: each of N data columns selects one of k = F / N columns in its own block.
    // Example F = 6, N = 2: value 3 in the second column writes column 3 + 3 = 6; zeros write
    // nothing.
    const int32_t k = F / N;
    for (int32_t m = 1; m <= N; ++m) {
      double y = 0.0;
      if (!cx.value(b + m, y)) return bad();
      if (y == 0.0) continue;
      if (cx.missing(y)) {
        nt.note(b + m);
        continue;
      }
      const int32_t c = int_part(static_cast<double>(m - 1) * k + y);
      if (c >= 1 && c <= F) s.put(c, 1.0, base);
    }
    return coding_status::kOk;
  }
  switch (kind) {
    case fk::kMaFac: {
      // Writes +1 for levels l and l + 1, where l is the record when b is 0; a level above F gives
      // the sum-to-zero entries.
      const int32_t l = b == 0 ? cx.i : level();
      aixfac(s, 1, -1, l, F, 1.0, base);
      aixfac(s, 1, -1, l + 1, F, 1.0, base);
      return bad();
    }
    case fk::kIntercept:
      if (F == 1) {
        // Only a term named (Intercept) writes 1; another single-column intercept writes the trait
        // number.
        if (t.facnam(n).trimmed() == "(Intercept)")
          s.put(1, 1.0, base);
        else
          s.put(1, static_cast<double>(cx.j), base);
      } else {
        // With several columns the trait selects one of ntrait columns.
        aixfac(s, 1, -1, cx.j, t.ntrait, 1.0, base);
      }
      return coding_status::kOk;
    case fk::kDropRecord:
      // Reached directly it has nothing defined to write: no entry.
      return coding_status::kOk;
    case fk::kUni: {
      // A single column holds the record number.
      if (F == 1) {
        s.put(1, static_cast<double>(cx.i), base);
        return coding_status::kOk;
      }
      const int32_t v = level();
      bool applies = true;
      // e > 0 applies the leaf only at level e; otherwise a positive level is needed when N > 0.
      if (e > 0)
        applies = v == e;
      else if (N > 0)
        applies = v > 0;
      if (!applies) return bad();
      // kuni(n) holds the last record counted for leaf n, so records_met counts changes of record;
      // more records than columns gives kUniCount.
      if (cx.kuni != nullptr && cx.kuni->size() > 0 && n >= cx.kuni->lbound() && n <= cx.kuni->ubound() &&
          (*cx.kuni)(n) != cx.i) {
        entry.records_met() += 1;
        (*cx.kuni)(n) = cx.i;
        if (entry.records_met() > F) return coding_status::kUniCount;
      }
      // The column is the record when e > 0 and nrow equals F, or when e <= 0 and N <= 0;
      // otherwise it is the running record count.
      const int32_t lev = (e > 0 && cx.nrow == F) || (e <= 0 && N <= 0) ? cx.i : entry.records_met();
      aixfac(s, 1, -1, lev, F, 1.0, base);
      return bad();
    }
    default:
      break;
  }
  // From here only single-level factors are coded; any other nlev is a fault.
  if (N != 1) return coding_status::kFaulted;
  const int32_t v = level();
  // Non-positive levels become 0, which writes nothing in aixfac or aihelm.
  const int32_t w = v > 0 ? v : 0;
  if (kind == fk::kVm) {
    if (w >= 1 && w <= F) s.put(w, 1.0, base);
  } else if (kind == fk::kSkipLevel) {
    // Level e is skipped; any other level is coded as usual.
    if (w != e) aixfac(s, 1, -1, w, F, 1.0, base);
  } else if (e == factor_coding::kHelmert) {
    aihelm(s, w, F, 1.0, base);
  } else {
    // A level above F gives the sum-to-zero entries.
    aixfac(s, 1, -1, w, F, 1.0, base);
  }
  return bad();
}
