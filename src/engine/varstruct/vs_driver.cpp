/*
 * Forms every variance structure of one iteration. w6vvsf checks that the argument arrays are
 * large enough, clears the parameter records, trace terms and log-determinants, refreshes the
 * known store's log-determinants and normalises the constraint codes. It then walks the descriptor
 * columns in order. A column marked as a repeat borrows an earlier column's record. Every other
 * column goes through form_structure, which reads the descriptor into a StructCtx, sets up the
 * scaling blocks, dispatches on the model code to a family routine and, unless the family returns
 * or asks to run again, adds trace terms and the log-determinant in tail. Blocks come from wk
 * through StructCtx::take, so itop only falls during a call.
 */
#include "engine/model/messages/fault_codes.h"
#include "engine/varstruct/vs_driver.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "engine/model/messages/core_messages.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/text/listings.h"
#include "engine/setup/codes.h"
#include "engine/setup/variance_parameters.h"
#include "engine/varstruct/factor_analytic.h"
#include "engine/varstruct/own_structure.h"
#include "engine/varstruct/unstructured.h"
#include "engine/varstruct/vs_families.h"
#include "engine/setup/known_structures.h"

namespace varstruct {

namespace se = struc_entry;
namespace mc = model_code;

// Writes the listed values into words 1, 2, ... of structure j's record; words past the end of the
// list keep their values.
void StructCtx::set_srec(std::initializer_list<int64_t> w) const {
  int32_t k = 1;
  for (int64_t v : w) a.srec(k++, j) = v;
}
void StructCtx::set_prec(int32_t i, std::initializer_list<int64_t> w) const {
  int32_t k = 1;
  for (int64_t v : w) a.prec(k++, i) = v;
}
// Points parameter i's record at the same matrix and inverse as structure j by copying all six
// words.
void StructCtx::copy_srec_to_prec(int32_t i) const {
  for (int32_t k = 1; k <= 6; ++k) a.prec(k, i) = a.srec(k, j);
}
// Returns the lowest word of the block. For example, itop = 100 and n = 2 leave itop at 98 and
// return 99, so the block is wk(99..100). At least word 1 always stays below the blocks, so 0 can
// mark the failure.
int64_t StructCtx::take(int64_t n) const {
  if (n < 0 || a.itop - n < 1) {
    a.ifault = fault_codes::kSpace;
    return 0;
  }
  a.itop -= n;
  return a.itop + 1;
}
bool StructCtx::bottom_scratch(int64_t n) const {
  // Scratch at the bottom of wk must stay below every block taken so far.
  if (n > a.itop) {
    a.ifault = fault_codes::kSpace;
    return false;
  }
  return true;
}

namespace {

constexpr double kVarianceFloor = 1e-18;

// Floors a variance parameter at 1e-18, marking it positive-constrained when it had to be raised.
double floored_variance(VvsfArgs& a, int32_t q) {
  if (a.gamma(q) < kVarianceFloor) {
    a.gamma(q) = kVarianceFloor;
    a.gcon(q) = 1;
  }
  return a.gamma(q);
}

// Checks each view against the counts it will be indexed by; negative counts count as zero, and
// the known-store tables are needed only when nknown > 0.
bool arrays_fit(const VvsfArgs& a) {
  const int64_t ng = a.ngamma > 0 ? a.ngamma : 0;
  const int64_t ns = a.nstruc > 0 ? a.nstruc : 0;
  const int64_t nk = a.nknown > 0 ? a.nknown : 0;
  return a.struc.rows() >= se::kLength && a.struc.cols() >= ns && a.gamma.size() >= ng &&
         a.gcon.size() >= ng && a.gtype.size() >= ng && a.gtrace.size() >= ng && a.prec.rows() >= 6 &&
         a.prec.cols() >= ng && a.srec.rows() >= 6 && a.srec.cols() >= ns && a.sldet.size() >= ns &&
         a.itop <= a.wk.size() && (nk == 0 || (a.locainv.rows() >= 5 && a.locainv.cols() >= nk &&
                                                 a.kldet.size() >= nk));
}

// Entry 11 = -1: the latest earlier structure of the same dimension, model code and first
// parameter lends its record, entries 5 to 10 and log-determinant.
bool copy_repeat(VvsfArgs& a, int32_t j) {
  // Searching backwards makes the nearest match win; the borrowed record points at the same wk
  // blocks, so no new space is taken.
  for (int32_t i = j - 1; i >= 1; --i) {
    if (a.struc(se::kOrder, i) != a.struc(se::kOrder, j) || a.struc(se::kModel, i) != a.struc(se::kModel, j) ||
        a.struc(se::kFirstParam, i) != a.struc(se::kFirstParam, j))
      continue;
    for (int32_t k = 1; k <= 6; ++k) a.srec(k, j) = a.srec(k, i);
    for (int32_t k = se::kNonVariance; k <= se::kRepeatCopy; ++k) a.struc(k, j) = a.struc(k, i);
    a.sldet(j) = a.sldet(i);
    return true;
  }
  return false;
}

// Scaling blocks and descriptor entry 5. False on a fault.
bool scaling_blocks(StructCtx& c, int32_t np, int32_t ovar) {
  VvsfArgs& a = c.a;
  c.s = c.si = 0;
  // With a separate overall variance at gamma(ovar), two words hold sigma^2 and 1/sigma^2. The
  // negative positions in s and si mark a single scale. For example, top = 50 gives s = -50 and si
  // = -49.
  if (ovar > 0 && c.code != mc::kOwn) {
    const double v = floored_variance(a, ovar);
    const int64_t top = a.itop;
    if (c.take(2) == 0) return false;
    a.wk(top) = v;
    a.wk(top - 1) = 1.0 / v;
    c.s = -top;
    c.si = -(top - 1);
    c.entry(se::kNonVariance) = np - 1;
    return true;
  }
  // A general correlation has d(d-1)/2 parameters, more than d from d = 4 on; that count is never
  // one of the heterogeneous ones, so it is read as correlations alone.
  const bool general_cor = c.code == mc::kCor && np == static_cast<int64_t>(c.d) * (c.d - 1) / 2;
  // Without ovar, codes 1 to 6 with more than d parameters carry d variances at the end of their
  // parameter list.
  if (ovar == 0 && np > c.d && c.code >= 1 && c.code <= 6 && !general_cor) {
    const int64_t d = c.d;
    // A correlation accepts only d+1, 2d-1 or d(d+1)/2 parameters here; for d = 3 that means 4, 5
    // or 6.
    if (c.code == mc::kCor && !(np == d + 1 || np == 2 * d - 1 || np == d * (d + 1) / 2)) {
      c.fault(fault_codes::structure(c.code));
      return false;
    }
    // The variances are the last d parameters. For example, p = 10, np = 5 and d = 3 read
    // gamma(12..14).
    const int32_t first = c.p + np - c.d;
    const int64_t top = a.itop;
    if (c.take(2 * d) == 0) return false;
    for (int32_t i = 1; i <= c.d; ++i) {
      const double v = floored_variance(a, first + i - 1);
      // With top = 100 and d = 3, the standard deviations sit at wk(98..100) (s = 98) and their
      // inverses at wk(95..97) (si = 95).
      a.wk(top - d + i) = std::sqrt(v);
      a.wk(top - 2 * d + i) = 1.0 / std::sqrt(v);
    }
    c.s = top - d + 1;
    c.si = top - 2 * d + 1;
    c.entry(se::kNonVariance) = np - c.d;
    return true;
  }
  // With no separate variances, all np parameters count in entry 5.
  c.entry(se::kNonVariance) = np;
  return true;
}

// The family name a user asks for by a model code (and, for the metric models, its sub-code and
// dimension).
std::string family_name(const StructCtx& c) {
  switch (c.code) {
    case mc::kUs: return "us";
    case mc::kSfa: return "sfa";
    case mc::kChol: return "chol";
    case mc::kAnte: return "ante";
    case mc::kFacv: return "facv";
    case mc::kFa: return "fa";
    case mc::kOwn: return "own";
    case mc::kMetric: {
      const bool two = c.entry(se::kMetricDim) == 2;
      switch (c.entry(se::kSubCode)) {
        case metric_code::kExp: return "exp";
        case metric_code::kGau: return "gau";
        case metric_code::kEuc: return "euc";
        case metric_code::kSph: return "sph";
        case metric_code::kCir: return "cir";
        case metric_code::kLv: return two ? "ilv" : "lvr";
        case metric_code::kMatern: return "mtrn";
        default: return "metric";
      }
    }
    default: return "code " + std::to_string(c.code);
  }
}

// A structure whose family the engine does not form yet ends the fit with a message that names it
// rather than with the fault text of a structure that is not positive definite.
void not_yet_available(StructCtx& c) {
  w6vcormsg(c.a.ctx->einfo, " Variance structure " + family_name(c) + " is not yet available in this version of the engine",
            core_msg::kFatalError);
  c.fault(fault_codes::structure(c.code));
}

// With ovar (and not an own structure), the variance scales all d diagonal terms. Its trace term
// is therefore d/v, and it adds d log v to the log-determinant. For example, d = 4 and v = 2 add 4
// log 2.
void tail(StructCtx& c) {
  VvsfArgs& a = c.a;
  const int32_t k = c.entry(se::kVarianceParam);
  if (k > 0 && c.code != mc::kOwn) {
    const double v = a.gamma(k);
    c.copy_srec_to_prec(k);
    a.gtrace(k) = c.d / v;
    a.sldet(c.j) += c.d * std::log(v);
    return;
  }
  // Otherwise, each trailing variance parameter, from position p + entry 5 to p + np - 1, shares
  // the structure's record and adds 1/v and log v.
  const int32_t np = c.entry(se::kNParam);
  for (int32_t i = c.p + c.entry(se::kNonVariance); i <= c.p + np - 1; ++i) {
    const double v = a.gamma(i);
    c.copy_srec_to_prec(i);
    a.gtrace(i) = 1.0 / v;
    a.sldet(c.j) += std::log(v);
  }
}

// One structure; false when w6vvsf must return.
bool form_structure(VvsfArgs& a, int32_t j) {
  StructCtx c(a);
  c.j = j;
  // A family that returns kAgain has rewritten the descriptor, and the column is read again. After
  // eight passes without settling, the structure faults.
  for (int32_t pass = 0; pass < 8; ++pass) {
    const int32_t d0 = c.entry(se::kOrder);
    const int32_t np = c.entry(se::kNParam);
    c.code = c.entry(se::kModel);
    c.p = c.entry(se::kFirstParam);
    const int32_t ovar = c.entry(se::kVarianceParam);
    c.entry(se::kLibraryCount) = 0;
    c.d = d0;
    // A doubled structure (entry 2) works at half its order, so d0 = 6 gives d = 3. Any other
    // value of the entry is reset to 1.
    if (c.entry(se::kDoubled) == 2)
      c.d = d0 / 2;
    else
      c.entry(se::kDoubled) = 1;
    if (a.lprint && (np > 0 || c.code != 0)) {
      char head[24];
      std::snprintf(head, sizeof head, " STRUC %6d", j);
      std::string line = head;
      for (int32_t k = 1; k <= se::kLength; ++k) line += " " + std::to_string(c.entry(k));
      lumexa::diagnostic_output() << line << '\n';
    }
    if (c.d < 1) {
      c.fault(fault_codes::structure(c.code));
      return false;
    }
    // Parameter positions must lie in the parameter vector.
    if ((c.p >= 1 && (np < 0 || static_cast<int64_t>(c.p) + np - 1 > a.ngamma)) || ovar > a.ngamma) {
      c.fault(fault_codes::structure(c.code));
      return false;
    }
    // The first parameter is the scale. Without parameters, any positive model code falls back to
    // the identity, while negative (known) codes are kept.
    if (c.p >= 1) {
      c.scale = a.gamma(c.p);
    } else {
      c.scale = 1.0;
      if (c.code > 0) c.code = 0;
    }
    if (c.code == 4 || c.code > 15) {
      c.fault(fault_codes::structure(c.code));
      return false;
    }
    if (!scaling_blocks(c, np, ovar)) return false;
    // Read only after scaling_blocks has written entry 5.
    c.np = c.entry(se::kNonVariance);

    Next next = Next::kTail;
    switch (c.code) {
      case mc::kAr:
      case mc::kMa:
      case mc::kArma:
      case mc::kSar:
        next = form_time_series(c);
        break;
      case mc::kCor:
        next = form_correlation(c);
        break;
      case mc::kDiag:
        next = form_diagonal(c);
        break;
      case mc::kSfa:
      case mc::kChol:
      case mc::kAnte:
      case mc::kFacv:
      case mc::kFa:
        // At order 1 these families reduce to model 0 and the column is formed again; sfa and facv
        // keep a single parameter.
        if (c.d == 1) {
          c.entry(se::kModel) = 0;
          if (c.code == mc::kSfa || c.code == mc::kFacv) c.entry(se::kNParam) = 1;
          next = Next::kAgain;
          break;
        }
        if (c.code == mc::kChol) {
          next = form_cholesky(c);
          break;
        }
        if (c.code == mc::kAnte) {
          next = form_antedependence(c);
          break;
        }
        if (c.code == mc::kSfa || c.code == mc::kFacv) {
          next = form_factor_analytic(c);
          break;
        }
        if (c.code == mc::kFa) {
          next = form_extended_fa(c);
          break;
        }
        // Formed by the families of a later stage.
        not_yet_available(c);
        return false;
      case mc::kMetric:
        next = form_metric(c);
        break;
      case mc::kUs:
        next = form_unstructured(c);
        break;
      case mc::kOwn:
        next = form_own(c);
        break;
      default:  // identity, scaled identity and known structures (codes 0 and -k)
        next = form_identity(c);
        break;
    }
    if (next == Next::kReturn) return false;
    if (next == Next::kAgain) continue;
    tail(c);
    // Prints the matrices of small structures with codes 1 to 4; the second parameter's matrices
    // are printed only when there are at least two non-variance parameters.
    if (a.lprint && c.d <= 20 && c.code >= 1 && c.code <= 4 && c.p >= 1) {
      w6vplt("r", c.w(a.srec(3, j)), c.d, a.lunit);
      w6vplt("ri", c.w(a.srec(6, j)), c.d, a.lunit);
      w6vplt("dr", c.w(a.prec(3, c.p)), c.d, a.lunit);
      w6vplt("dri", c.w(a.prec(6, c.p)), c.d, a.lunit);
      if (c.np >= 2) {
        w6vplt("dr2", c.w(a.prec(3, c.p + 1)), c.d, a.lunit);
        w6vplt("dri2", c.w(a.prec(6, c.p + 1)), c.d, a.lunit);
      }
    }
    return true;
  }
  c.fault(fault_codes::structure(c.code));
  return false;
}

}  // namespace

void w6vvsf(VvsfArgs& a) {
  if (!arrays_fit(a)) {
    a.ifault = fault_codes::kSpace;
    return;
  }
  for (int32_t i = 1; i <= a.ngamma; ++i) {
    for (int32_t k = 1; k <= 6; ++k) a.prec(k, i) = 0;
    a.gtrace(i) = 0.0;
  }
  for (int32_t j = 1; j <= a.nstruc; ++j) a.sldet(j) = 0.0;
  a.nfafix = 0;
  a.nxfa = 0;
  a.nusmod = 0;

  if (!refresh_known_logdets(a)) return;
  if (a.lprint && a.nknown >= 1 && known_arrays::entry(a.locainv, a.nknown).size() > 800) w6vtme(a.ctx->timecall, a.lunit, " pre loop");

  for (int32_t i = 1; i <= a.ngamma; ++i) {
    // Codes above 11 keep their last digit, so 13 becomes 3. At the reset iteration, code 8
    // reverts to 1.
    if (a.gcon(i) > 11) a.gcon(i) %= 10;
    if (a.kiter == a.kreset && a.gcon(i) == 8) a.gcon(i) = 1;
  }

  for (int32_t j = 1; j <= a.nstruc; ++j) {
    if (a.struc(se::kRepeats, j) == -1) {
      // A repeat with no earlier matching column ends the call with that column's structure fault.
      if (!copy_repeat(a, j)) {
        a.ifault = fault_codes::structure(a.struc(se::kModel, j));
        return;
      }
      continue;
    }
    if (!form_structure(a, j)) return;
  }
}

void bind_var_s(VvsfArgs& a, var_arrays::var_s& v) {
  a.nstruc = v.nstruc;
  a.ngamma = v.ngamma;
  a.struc = lumexa::View2<int32_t>(v.struc.data(), v.struc.rows(), v.struc.cols());
  a.gtype = lumexa::View1<int32_t>(v.tgamma.data(), v.tgamma.size());
  a.prec = lumexa::View2<int64_t>(v.gammaloc.data(), v.gammaloc.rows(), v.gammaloc.cols());
  a.srec = lumexa::View2<int64_t>(v.strucloc.data(), v.strucloc.rows(), v.strucloc.cols());
}

}  // namespace varstruct
