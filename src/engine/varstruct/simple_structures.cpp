// Identity, scaled identity, known and diagonal structures, and the refresh of the known
// matrices' log-determinants at the start of every pass.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/model/messages/core_messages.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/messages/fault_codes.h"
#include "engine/setup/codes.h"
#include "engine/varstruct/known_inverse.h"
#include "engine/varstruct/packed_kernels.h"
#include "engine/varstruct/vs_families.h"
#include "engine/setup/known_structures.h"

namespace varstruct {

namespace se = struc_entry;

namespace {

constexpr char kSingularPivots[] = "GIV matrix not positive definite: Singular pivots ";
constexpr char kNegativePivots[] = "GIV matrix not positive definite: Negative pivots ";

// Type 2 for a single trait with at most one count, else type 1. It goes into gtype for the scale
// parameter.
int32_t scale_type(const VvsfArgs& a) { return (a.ntrait == 1 && a.nrcount <= 1) ? 2 : 1; }

// True when the 1-based range [first, first + count - 1] lies inside ainv; in_llainv does the same
// for llainv.
bool in_ainv(const VvsfArgs& a, int64_t first, int64_t count) {
  return first >= 1 && count >= 0 && first + count - 1 <= a.ainv.size();
}
bool in_llainv(const VvsfArgs& a, int64_t first, int64_t count) {
  return first >= 1 && count >= 0 && first + count - 1 <= a.llainv.size();
}

}  // namespace

bool refresh_known_logdets(VvsfArgs& a) {
  // On the first pass every cached log-determinant is cleared, so nothing is reused from stale
  // values.
  if (a.kiter <= 1)
    for (int32_t k = 1; k <= a.nknown; ++k) a.kldet(k) = 0.0;
  for (int32_t k = 1; k <= a.nknown; ++k) {
    const int64_t n = known_arrays::entry(a.locainv, k).size();
    int64_t form = known_arrays::entry(a.locainv, k).form();
    int64_t start = known_arrays::entry(a.locainv, k).first_value();
    if (n <= 0 || form == 10) continue;
    // Forms 11 to 99 are handled as form - 10, with the values starting n words later. For
    // example, form 18 with start 50 and n = 4 becomes form 8 at start 54.
    if (form > 10 && form < 100) {
      form -= 10;
      start += n;
    }
    // The stored log-determinant sits just before the matrix.
    if (!in_ainv(a, start - 1, 1)) {
      a.kldet(k) = 0.0;
      continue;
    }
    double& stored = a.ainv(start - 1);
    const double t = stored;
    // A nonzero stored value that matches the cache is reused with no recompute and no printing.
    if (t != 0.0 && t == a.kldet(k)) continue;
    switch (form) {
      case 8: {
        double ld = 0.0;
        if (in_ainv(a, start, n))
          for (int64_t i = 0; i < n; ++i) {
            const double x = a.ainv(start + i);
            if (x != 0.0) ld -= std::log(std::fabs(x));
          }
        a.kldet(k) = ld;
        // For form 8 the result is written back into the store only for entries after the first.
        if (k > 1) stored = ld;
        break;
      }
      case 3: {
        double ld = 0.0;
        if (in_ainv(a, start, 2 * n))
          for (int64_t i = 0; i < n; ++i) {
            const double x = a.ainv(start + 2 * i), y = a.ainv(start + 2 * i + 1);
            // Pairs whose y - x^2 lies within 1e-12 of zero add nothing, and form 3 never writes
            // back.
            if (std::fabs(y - x * x) > 1e-12) ld -= std::log(std::fabs(y - x * x));
          }
        a.kldet(k) = ld;
        break;
      }
      case 7: {
        int64_t rs = known_arrays::entry(a.locainv, k).words();
        // When the first offset word is 0 and the last offset is below the one before it, the
        // offsets start one word later.
        if (in_llainv(a, rs, n + 1) && a.llainv(rs) == 0 && a.llainv(rs + n) < a.llainv(rs + n - 1)) ++rs;
        // The value is recomputed when the stored one is missing or has magnitude at least 5n;
        // otherwise it is reused.
        if (std::fabs(t) >= 5.0 * static_cast<double>(n) || t == a.vmiss) {
          a.kldet(k) = 0.0;
          if (n > INT32_MAX || !in_llainv(a, rs, n)) {
            a.ifault = fault_codes::kStructure;
            return false;
          }
          const int32_t* offsets = a.llainv.data() + (rs - 1);
          const int64_t cstart = rs + n;
          const int64_t ncols = a.llainv.size() - cstart + 1;
          const int64_t nvals = a.ainv.size() - start + 1;
          const int64_t nz = ncols < nvals ? ncols : nvals;
          // Half of itop less n is passed as the work length, never below 0.
          const int64_t h = a.itop / 2 - n;
          int32_t nsing = 0, nneg = 0;
          double ld = 0.0;
          w6vld7(a.ctx->einfo, static_cast<int32_t>(n), a.ainv.data() + (start - 1), nz > 0 ? nz : 0, offsets,
                 a.llainv.data() + (cstart - 1), a.wk.data(), h > 0 ? h : 0, ld, nsing, nneg);
          if (a.ctx->einfo.fatal) return false;
          // More singular pivots than the entry's extra() allows, or any negative pivot, raises a
          // message of severity 1 after the log-determinant is taken.
          if (nsing > known_arrays::entry(a.locainv, k).extra()) w6verror(a.ctx->einfo, kSingularPivots, 1);
          if (nneg > 0) w6verror(a.ctx->einfo, kNegativePivots, 1);
          a.kldet(k) = -ld;
          stored = -ld;
        } else {
          a.kldet(k) = t;
        }
        break;
      }
      case 9: {
        // Form 9 is recomputed only on the first pass, and only when the entry has no words or its
        // stored value is missing or zero.
        if (a.kiter == 1 && (known_arrays::entry(a.locainv, k).words() == 0 || t == a.vmiss || t == 0.0)) {
          a.kldet(k) = 0.0;
          const int64_t m = n * (n + 1) / 2;
          if (n > 46000 || !in_ainv(a, start, m)) {
            a.ifault = fault_codes::kStructure;
            return false;
          }
          const int64_t need = n + m + 2 * n;
          std::vector<double> own;
          double* w = a.wk2.data();
          // The shared wk2 is used when it holds n + m + 2n words; otherwise a local buffer of
          // that size is used.
          if (a.wk2.size() < need) {
            own.assign(static_cast<std::size_t>(need), 0.0);
            w = own.data();
          }
          std::vector<int32_t> iw(static_cast<std::size_t>(2 * n));
          int32_t nsing = 0;
          double ld = 0.0;
          w6vvsd(a.ctx->einfo, static_cast<int32_t>(n), a.ainv.data() + (start - 1), w, iw.data(), 9, ld, nsing);
          if (nsing > known_arrays::entry(a.locainv, k).extra()) w6verror(a.ctx->einfo, kSingularPivots, 1);
          a.kldet(k) = -ld;
          stored = -ld;
        } else {
          a.kldet(k) = t;
        }
        break;
      }
      default:
        a.kldet(k) = 0.0;
        break;
    }
    if (a.lprint) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "LOG DET FIXED: %6d", k);
      std::string line = buf;
      for (int32_t r = 1; r <= 5; ++r) line += " " + std::to_string(static_cast<long long>(a.locainv(r, k)));
      std::snprintf(buf, sizeof buf, " %.10g\n", a.kldet(k));
      lumexa::diagnostic_output() << line << buf;
    }
  }
  return true;
}

Next form_identity(StructCtx& c) {
  VvsfArgs& a = c.a;
  const int32_t np = c.entry(se::kNParam);
  // More than one parameter, a zero scale, or a known-structure index beyond the store is a fault.
  if (np > 1 || c.scale == 0.0 || (c.code < 0 && -c.code > a.nknown)) {
    // 1000 + code of a known structure falls among the absorption's faults (entry 1 gives the
    // NaN fault): the message says what failed.
    if (c.code < 0)
      w6vcormsg(c.a.ctx->einfo, " A known-matrix structure (store entry " + std::to_string(-c.code) +
                    ") cannot be formed: it takes at most one parameter, with a value other than 0",
                core_msg::kFatalError);
    c.fault(fault_codes::structure(c.code));
    return Next::kReturn;
  }
  // The two w6vva0 calls take up to four words below itop, so itop must be at least 5 for every
  // index to stay at or above 1.
  if (a.itop < 5) {
    c.fault(fault_codes::kSpace);
    return Next::kReturn;
  }
  const double sigma = c.scale;
  w6vva0(&a.srec(1, c.j), a.wk.data(), a.itop, sigma, 1.0 / sigma);
  if (c.p >= 1) {
    // The parameter record holds 1/sigma^2 and 1 in two fresh words.
    w6vva0(&a.prec(1, c.p), a.wk.data(), a.itop, 1.0 / (sigma * sigma), 1.0);
    // The trace is d/sigma for the scaled identity and 1/sigma for a known matrix.
    a.gtrace(c.p) = c.code == 0 ? c.d / sigma : 1.0 / sigma;
    a.gtype(c.p) = scale_type(a);
  }
  if (c.code == 0) {
    a.sldet(c.j) = c.d * std::log(std::fabs(sigma));
  } else {
    const int32_t k = -c.code;
    const double m = static_cast<double>(known_arrays::entry(a.locainv, k).extra());
    // The known matrix contributes its cached log-determinant, and the scale covers d - m
    // dimensions, where m is the entry's extra().
    a.sldet(c.j) = (c.d - m) * std::log(std::fabs(sigma)) + a.kldet(k);
  }
  return Next::kTail;
}

Next form_diagonal(StructCtx& c) {
  VvsfArgs& a = c.a;
  // A diagonal structure needs exactly one parameter per dimension.
  if (c.entry(se::kNParam) != c.d) {
    c.fault(fault_codes::structure(c.code));
    return Next::kReturn;
  }
  const int64_t v = c.take(c.d);
  if (v == 0) return Next::kReturn;
  const int64_t w = c.take(c.d);
  if (w == 0) return Next::kReturn;
  // In doubled mode only the second block is filled. A gcon of 2 becomes 4, with gamma zeroed.
  const bool doubled = c.entry(se::kDoubled) == 2;
  for (int32_t k = 1; k <= c.d; ++k) {
    const int32_t q = c.p + k - 1;
    if (doubled) {
      if (a.gcon(q) == 2) {
        a.gcon(q) = 4;
        a.gamma(q) = 0.0;
      }
      a.wk(w + k - 1) = a.gamma(q);
    } else {
      const double x = a.gamma(q);
      if (a.kiter <= 1 && x == 0.0) a.gcon(q) = 4;
      // A zero variance gives a zero trace and a missing inverse and adds nothing to the
      // log-determinant; on the first pass it also sets gcon to 4.
      if (x == 0.0) {
        a.gtrace(q) = 0.0;
        a.wk(v + k - 1) = 0.0;
        a.wk(w + k - 1) = a.vmiss;
      } else {
        a.sldet(c.j) += std::log(std::fabs(x));
        a.gtrace(q) = 1.0 / x;
        a.wk(v + k - 1) = x;
        a.wk(w + k - 1) = 1.0 / x;
      }
    }
    // Parameter k's record carries code 100 + k and points at the inverse block w.
    c.set_prec(q, {100 + k, c.s, 0, 100 + k, c.si, w});
  }
  // The structure record has code 8, with the variances in block v and their inverses in block w.
  c.set_srec({8, c.s, v, 8, c.si, w});
  return Next::kTail;
}

}  // namespace varstruct
