// The workspace record: allocation, control vector, response tables and the workspace check.
#include "engine/setup/workspace.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "engine/model/messages/error_handler.h"
#include "engine/model/arrays/alloc_utils.h"
#include "engine/model/records/data_record.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/records/fit_bundle.h"
#include "engine/model/state/fit_context.h"
#include "engine/model/text/strings.h"
#include "engine/model/numerics/thread_team.h"
#include "engine/setup/term_table.h"

namespace work_arrays {

namespace {

// Truncation toward zero of an option value; values beyond the 64-bit range (or NaN) give 0
// rather than an undefined conversion.
int64_t truncated(double x) {
  // The negated comparison also catches NaN, since any comparison with NaN is false.
  if (!(std::fabs(x) < 9.0e18)) return 0;
  return static_cast<int64_t>(x);
}

// An index outside the control's tolerance array gives 0.0 instead of a read past its bounds.
double tol_at(const options::control& c, int64_t k) {
  return (k >= c.tol.lbound() && k <= c.tol.ubound()) ? c.tol(k) : 0.0;
}

// Sizes beyond the 32-bit helpers' range are refused as a size overflow.
bool fits32(int64_t n) { return n <= std::numeric_limits<int32_t>::max(); }

// Gives null when there is no residual record or it holds fewer than k families; e.g. k = 2 with
// one family gives null.
const class_family::family* family_at(const reml_struct::reml_s& rs, int64_t k) {
  if (rs.residual == nullptr || rs.residual->family.size() < k) return nullptr;
  return &rs.residual->family(k);
}

int32_t data_col(const reml_struct::reml_s& rs, std::string_view name) {
  return rs.data == nullptr ? 0 : class_data::which_data_col(*rs.data, name);
}

}  // namespace

// Allocates in a fixed order and returns the first nonzero status at once, leaving the earlier
// arrays allocated; returns 0 when everything succeeded. It also writes inter.ntrait, which the
// plus-term walk below reads, so that assignment must come before the walk.
int32_t work_space(work_s& w, inter_arrays::inter_s& inter, reml_struct::reml_s& rs) {
  int32_t status = 0;
  const options::control* ctl = rs.control;
  // Without data, or with a negative row count, nrow is 0, so the data-sized buffers below get no
  // data rows.
  const int32_t nrow = rs.data != nullptr ? std::max(rs.data->nrow, 0) : 0;

  alloc_utils::qem_allocate_real_wp_i8b_1d(w.wspace, w.lenx, &status);
  if (status != 0) return status;

  // The cell store may start as large as an eighth of the workspace, but it starts with one cell
  // per equation: each iteration grows it to what its lists need before using it, and filling
  // cells that no list ever reaches would make every fit cost what the workspace grants.
  rs.context().linklists.maxcnv = w.lenx / 8;
  // Example: lenx 800 and neq 200 give maxcnv 100 and lencnv min(100, 201) = 100; with neq 50
  // lencnv is 51.
  rs.context().linklists.lencnv = std::max<int64_t>(
      std::min<int64_t>(rs.context().linklists.maxcnv, static_cast<int64_t>(inter.neq) + 1), 0);
  try {
    rs.context().linklists.cnv.allocate(1, rs.context().linklists.lencnv);
  } catch (const std::bad_alloc&) {
    return alloc_utils::kOutOfMemory;
  } catch (const std::length_error&) {
    return alloc_utils::kSizeOverflow;
  }

  // The integer control vector has full length even without a control record; its entries are then
  // filled only from a control record that is present.
  alloc_utils::qem_allocate_integer_i8b_1d(w.ictl, ctl::kLength, &status);
  if (status != 0) return status;
  w.nctl = ctl::kLength;
  if (ctl != nullptr) {
    w.ictl(ctl::kEqorder) = ctl->eqorder;
    w.ictl(ctl::kPxem) = ctl->pxem;
    w.ictl(ctl::kAiLoadings) = ctl->ailoadings;
    w.ictl(ctl::kAiPenalty) = ctl->aipenalty;
    // Tolerances are stored as whole numbers: 2.9 becomes 2 and -2.9 becomes -2.
    w.ictl(ctl::kTol1) = truncated(tol_at(*ctl, 1));
    w.ictl(ctl::kTol2) = truncated(tol_at(*ctl, 2));
    if (ctl->aom > 0) {
      w.ictl(ctl::kAom1) = 4;
      w.ictl(ctl::kAom2) = 3;
    }
  }
  // Read without opening a region: a region here would start the run time's whole pool in every
  // fit, whatever the option says.
  w.ictl(ctl::kThreads) = thread_team::capped(ctl != nullptr ? ctl->threads : 0);

  w.ictl(ctl::kScore) = ctl != nullptr ? ctl->score : 0;
  alloc_utils::qem_allocate_real_wp_1d(w.rctl, ctl::kLength, &status);
  if (status != 0) return status;

  w.iswitch = 2;
  int32_t mx = 0;
  // mx is the largest level count over the terms, bounded both by nfact and by the length of
  // flevel.
  for (int32_t e = 1; e <= inter.nfact && e <= inter.flevel.size(); ++e) mx = std::max(mx, inter.flevel(e));
  // Example: nfact 3, mx 10 and nrow 100 give a buffer of 3 + 10 + 200 + 1 = 214 entries.
  const int64_t lrbuf = static_cast<int64_t>(inter.nfact) + mx + 2LL * nrow + 1;
  if (!fits32(lrbuf)) return alloc_utils::kSizeOverflow;
  w.lrbuf = static_cast<int32_t>(lrbuf);
  alloc_utils::qem_allocate_real_wp_1d(w.rbuf, w.lrbuf, &status);
  if (status != 0) return status;
  alloc_utils::qem_allocate_integer_i4b_1d(w.kidx, kIdxLength, &status);
  if (status != 0) return status;

  const class_family::family* fam1 = family_at(rs, 1);
  // For a multinomial first family the trait count is its threshold levels; otherwise it is the
  // number of responses. It is 0 when the record it needs is absent.
  const bool multinomial = fam1 != nullptr && fam1->distribution == "multinomial";
  if (multinomial)
    inter.ntrait = rs.mres != nullptr ? rs.mres->thr_levels : 0;
  else
    inter.ntrait = rs.fixed != nullptr ? rs.fixed->nresp : 0;
  // The response table holds ntrait values per data row; a negative trait count is treated as 0.
  alloc_utils::qem_allocate_real_wp_i8b_1d(w.ydata, static_cast<int64_t>(std::max(inter.ntrait, 0)) * nrow, &status);
  if (status != 0) return status;

  {
    std::vector<int32_t> plusn, plusf;
    // Walks plusnn until a zero or an out-of-range term. Each term e adds flevel(e) entries to
    // plusf. A single-level term repeats column0 + 1 and stops after ntrait entries; otherwise
    // entry j is column0 + j + 1. E.g. column0 4 and three levels give 6, 7, 8. With one level,
    // flevel 3 and ntrait 2, it gives 5, 5.
    for (int64_t i = 1; i <= inter.plusnn.size() && inter.plusnn(i) != 0; ++i) {
      const int32_t e = inter.plusnn(i);
      if (e < 1 || e > inter.nfact) break;
      for (int32_t j = 1; j <= inter.flevel(e); ++j) {
        plusf.push_back(e);
        if (inter.nlev(e) == 1) {
          plusn.push_back(inter_arrays::term(inter, e).column0() + 1);
          if (j == inter.ntrait) break;
        } else {
          plusn.push_back(inter_arrays::term(inter, e).column0() + j + 1);
        }
      }
    }
    // Both arrays are sized to what the walk collected before the values are copied in.
    alloc_utils::qem_allocate_integer_i4b_1d(w.kplusn, static_cast<int32_t>(plusn.size()), &status);
    if (status != 0) return status;
    alloc_utils::qem_allocate_integer_i4b_1d(w.kplusf, static_cast<int32_t>(plusf.size()), &status);
    if (status != 0) return status;
    std::copy(plusn.begin(), plusn.end(), w.kplusn.begin());
    std::copy(plusf.begin(), plusf.end(), w.kplusf.begin());
  }
  alloc_utils::qem_allocate_integer_i4b_1d(w.kfacv, inter.nfact, &status);
  if (status != 0) return status;
  alloc_utils::qem_allocate_integer_i4b_1d(w.kuni, inter.nfact, &status);
  if (status != 0) return status;

  w.mkrdta = 0;
  // With debug on, diagnostics go to the diagnostic unit; otherwise the unit is 0.
  const bool debug = ctl != nullptr && ctl->debug > 0;
  w.dvmdlu = debug ? lumexa::kDiagnosticUnit : 0;
  w.dvmdlu2 = w.dvmdlu;
  w.mcount1 = 0;
  w.mcount2 = 0;

  // The weight column starts as the column named by wt_col. The first family's total column then
  // replaces it, but only when that name matches a data column (c > 0).
  w.kwtdc = rs.mres != nullptr ? data_col(rs, rs.mres->wt_col.str()) : 0;
  w.ncol = 0;
  w.ncol2 = 0;
  w.kwt = 0;
  // Weights sit in column 2 for a multinomial response and in column 1 otherwise.
  w.kwtcol = multinomial ? 2 : 1;
  if (fam1 != nullptr) {
    const int32_t c = data_col(rs, fam1->total.str());
    if (c > 0) w.kwtdc = c;
  }

  w.neqs = inter.neq;
  w.disp1 = (fam1 != nullptr && fam1->dispersion != 0.0) ? fam1->dispersion : 0.0;
  w.nglmcyc = 0;
  w.nusmod = 0;
  w.wscale = 1.0;
  w.iflag = 0;
  w.idx1 = -1;
  w.idx2 = -1;
  std::fill(std::begin(w.counters), std::end(w.counters), 0);
  w.ktot2 = 0;
  // ktot2 stays 0 unless a second family exists whose total names a data column.
  if (const class_family::family* fam2 = family_at(rs, 2)) w.ktot2 = data_col(rs, fam2->total.str());

  const int64_t neq = std::max(inter.neq, 0);
  // Example: neq 50 gives a row key of 101 entries and a row pointer of 51. The fits32 check keeps
  // the narrowing cast exact.
  if (!fits32(2 * neq + 1)) return alloc_utils::kSizeOverflow;
  alloc_utils::qem_allocate_integer_i8b_1d(w.rowkey, static_cast<int32_t>(2 * neq + 1), &status);
  if (status != 0) return status;
  alloc_utils::qem_allocate_integer_i8b_1d(w.rowptr, static_cast<int32_t>(neq + 1), &status);
  return status;
}

// Returns false when lyxz + lrsv fits within lenx. Otherwise it adds a fatal error and a
// continuation line and returns true. The size in Mb assumes 8 bytes per entry: lenx 2,000,000
// gives 16.
bool mem_check(error_handler_type::error_handler& err, work_s& w) {
  if (static_cast<int64_t>(w.lyxz) + w.lrsv <= w.lenx) return false;
  const double mb = static_cast<double>(w.lenx) * 8.0 / 1000000.0;
  error_handler_type::add(err,
                          error_handler_type::Msg("Insufficient workspace; current workspace is approx " +
                                                  strings::to_string_real_wp(mb, "G22.6") + " Mb")
                              .type(error_handler_type::kError)
                              .fatal(true));
  error_handler_type::add(err,
                          error_handler_type::Msg("Please try increasing the amount available via the workspace option")
                              .type(error_handler_type::kContinuation));
  return true;
}

// Writes the set-up arguments, the index vectors, the scalar counters and up to five data rows to
// the diagnostic stream.
void print_work(const work_s& w, const reml_struct::reml_s& rs, const inter_arrays::inter_s& inter) {
  auto& out = lumexa::diagnostic_output();
  const int32_t nrow = rs.data != nullptr ? rs.data->nrow : 0;
  const int32_t ncol = rs.data != nullptr ? rs.data->ncol : 0;
  out << "Arguments to aidsgn\n" << ' ' << nrow << ' ' << ncol << ' ' << inter.nfactp << '\n';
  auto vec = [&out](const char* label, const lumexa::OwnedArray1<int32_t>& v) {
    out << label;
    for (int32_t x : v) out << ' ' << x;
    out << '\n';
  };
  vec("kplusf ", w.kplusf);
  vec("kplusn ", w.kplusn);
  vec("kuni ", w.kuni);
  const std::pair<const char*, int64_t> scalars[] = {
      {"mvmeth ", w.mvmeth}, {"mvinclude ", w.mvinclude}, {"nycol ", w.kplusn.size()}, {"key ", w.key},
      {"nrow_yxz ", w.nrow_yxz}, {"lyxz ", w.lyxz}, {"kyxz ", w.kyxz}, {"kwt ", w.kwt}, {"kwtcol ", w.kwtcol},
      {"ncol ", w.ncol}, {"ncol2 ", w.ncol2}, {"mkrdta ", w.mkrdta}, {"kdbase ", w.kdbase}};
  for (const auto& s : scalars) out << s.first << s.second << '\n';
  out << "kzbkey ";
  for (int32_t x : w.kzbkey.storage()) out << ' ' << x;
  out << "\nlenx " << w.lenx << '\n';
  out << "mvi " << (rs.data != nullptr ? rs.data->mvi : 0.0) << '\n';
  out << "ntrt " << inter.ntrait << '\n';
  out << "debug " << (rs.control != nullptr ? rs.control->debug : 0) << '\n';
  out << "dvmdlu " << w.dvmdlu << '\n';
  // Data rows are listed only when the data table has storage, at most the first five.
  if (rs.data != nullptr && rs.data->dta.data() != nullptr) {
    for (int32_t i = 1; i <= std::min(nrow, 5); ++i) {
      out << "Data row " << i;
      for (int32_t j = 1; j <= ncol; ++j) out << ' ' << class_data::element(*rs.data, i, j);
      out << '\n';
    }
  }
}

// Frees every array of the record and restores the per-iteration keep record to its default value.
void deallocate_work_s_type(work_s& w) {
  w.glmwk.deallocate();
  w.yabsent.deallocate();
  w.kplusn.deallocate();
  w.kplusf.deallocate();
  w.kfacv.deallocate();
  w.kuni.deallocate();
  w.kzbkey.deallocate();
  w.kfixt.deallocate();
  w.waov.deallocate();
  w.spare.deallocate();
  w.ydata.deallocate();
  w.wspace.deallocate();
  w.rbuf.deallocate();
  w.ictl.deallocate();
  w.kidx.deallocate();
  w.rctl.deallocate();
  w.rowkey.deallocate();
  w.rowptr.deallocate();
  w.ktab.deallocate();
  w.keep = work_s::iteration_keep();
}

}  // namespace work_arrays
