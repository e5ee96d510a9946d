/*
 * Copies the values that some model terms look up into the workspace, appending each block at the
 * running end kyxz, counted in real words. kzb sets kyxz to 0 and sizes kzbkey, so it has to come
 * first: anything appended before it would be overwritten. a4dsum later places spline data after
 * its tables. The sbs(), gpf() and C() copies rewrite each entry's start word to the word just
 * before its values. Each routine stops at its first failure and leaves a message on the error
 * handler.
 */
#include "engine/model/state/fit_context.h"
#include "engine/setup/additional_data.h"

#include <new>
#include <string>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/text/strings.h"
#include "engine/setup/term_list.h"

namespace work_arrays {

namespace {

using error_handler_type::Msg;

std::string i0(int64_t v) { return strings::to_string_integer_i8b(v); }

void no_room(error_handler_type::error_handler& err, const work_s& w, const char* routine) {
  // Workspace size in megabytes at 8 bytes per word of lenx; e.g. 2,000,000 words give 16.
  const std::string mb = strings::to_string_real_wp(static_cast<double>(w.lenx) * 8.0 / 1.0e6, "G22.6");
  error_handler_type::add(err, Msg("Insufficient workspace; current workspace is approx " + mb + " Mb")
                                     .type(error_handler_type::kError)
                                     .fatal(true)
                                     .routine(routine));
  error_handler_type::add(err, Msg("Please try increasing the amount available via the workspace option")
                                     .type(error_handler_type::kContinuation));
}

// Words kyxz+1 .. kyxz+n lie in the workspace.
bool fits(const work_s& w, int64_t n) { return w.kyxz >= 0 && n >= 0 && w.kyxz + n <= w.wspace.size(); }

// Shared by the sbs() and gpf() copies.
void copy_additional(work_s& w, inter_arrays::inter_s& t, const reml_struct::reml_s& rs, int32_t kind,
                     const char* routine, bool with_length) {
  // With no data record, len and avail are 0, so any entry of this kind fails the range check
  // below.
  const class_data::data* d = rs.data;
  const int64_t len = d != nullptr ? d->l_extra_dta : 0;
  // Only words that both the stated length and the stored array hold count as available.
  const int64_t avail = d != nullptr ? std::min<int64_t>(len, d->extra_dta.size()) : 0;
  lumexa::View1<double> ws = reals(w);
  for (int32_t i = 1; i <= t.nfact; ++i) {
    const auto entry = inter_arrays::term(t, i);
    if (entry.kind() != kind) continue;
    // Before this step the start word holds the values' position in the data's additional data.
    const int32_t f = entry.start();
    const int32_t n = entry.count();
    // A negative count is as unusable as none: it would move kyxz backwards.
    if (f < 1 || n < 1 || avail < static_cast<int64_t>(f) + n - 1) {
      std::string text = "Additional data not set up correctly, fpos = " + i0(f) + ", n = " + i0(n);
      // Only the sbs() copy adds the data length to the message.
      if (with_length) text += ", data length = " + i0(len);
      error_handler_type::add(rs.context().einfo, Msg(text).type(error_handler_type::kFatal).routine(routine));
      // The first bad entry stops the copy, so later entries of this kind keep their data
      // positions as start words.
      return;
    }
    if (!fits(w, n)) {
      no_room(rs.context().einfo, w, routine);
      return;
    }
    for (int32_t k = 0; k < n; ++k) ws(w.kyxz + 1 + k) = d->extra_dta(f + k);
    // The start word now names the workspace word just before the first copied value.
    entry.start() = w.kyxz;
    w.kyxz += n;
  }
}

// Term types 1, 2 and 3 select the fixed, random and sparse formula; any other type gives none.
const class_formula::formula* formula_of(const reml_struct::reml_s& rs, int32_t type) {
  switch (type) {
    case 1: return rs.fixed;
    case 2: return rs.random;
    case 3: return rs.sparse;
    default: return nullptr;
  }
}

}  // namespace

void kzb(error_handler_type::error_handler& err, work_s& w, const class_mbf::mbf_s& mbf, const inter_arrays::inter_s& t) {
  try {
    // A negative file count is taken as no files.
    const int32_t nfiles = mbf.n_files > 0 ? mbf.n_files : 0;
    std::vector<bool> used(static_cast<std::size_t>(nfiles), false);
    bool any = false;
    int32_t nspl = 0;
    for (int32_t e = 1; e <= t.nfact; ++e) {
      const int32_t kind = inter_arrays::term(t, e).kind();
      // Mbf entries are tested before is_spl, so they never add to nspl; only tables referenced
      // with an index in 1..nfiles are marked used.
      if (kind == factor_kind::kMbf) {
        any = true;
        const int32_t m = inter_arrays::term(t, e).table();
        if (m >= 1 && m <= nfiles) used[static_cast<std::size_t>(m - 1)] = true;
      } else if (is_spl(kind) != 0) {
        ++nspl;
      }
    }
    // Once any mbf term exists, every table gets a kzbkey column, used or not, and spline entries
    // take the columns after them; e.g. 2 tables and 3 spline entries give nkzb 5.
    w.nmbfu = any ? nfiles : 0;
    w.nkzb = nspl + w.nmbfu;
    w.kyxz = 0;
    // Rows of kzbkey: start word, end of the table's first column, and row count; a4dsum later
    // reuses row 3.
    w.kzbkey.allocate(3, w.nkzb, 0);
    // Without mbf terms nothing is copied and kyxz stays 0.
    if (w.nmbfu < 1) return;
    if (!mbf.mbf_file.allocated() || mbf.mbf_file.size() < nfiles) {
      error_handler_type::add(err, Msg("MBF_TAB not allocated").type(error_handler_type::kFatal).routine("KZB"));
      return;
    }
    lumexa::View1<double> ws = reals(w);
    for (int32_t m = 1; m <= nfiles; ++m) {
      const class_mbf_file::mbf_file& tab = mbf.mbf_file(mbf.mbf_file.lbound() + m - 1);
      w.kzbkey(1, m) = w.kyxz;
      // An unused table takes no words: its start equals its end and its row count is 0.
      if (!used[static_cast<std::size_t>(m - 1)]) {
        w.kzbkey(2, m) = w.kyxz;
        w.kzbkey(3, m) = 0;
        continue;
      }
      const int64_t r = tab.nrow > 0 ? tab.nrow : 0;
      const int64_t c = tab.ncol > 0 ? tab.ncol : 0;
      // A table with cells but no values is reported as unallocated.
      if (r * c > 0 && tab.values.data() == nullptr) {
        error_handler_type::add(err, Msg("MBF_TAB not allocated").type(error_handler_type::kFatal).routine("KZB"));
        return;
      }
      if (!fits(w, r * c)) {
        no_room(err, w, "KZB");
        return;
      }
      // Row 2 marks the end of the first column; e.g. kyxz 10 and 4 rows give 14, which a4dsum
      // turns back into 4 keys by subtracting row 1.
      w.kzbkey(2, m) = static_cast<int32_t>(w.kyxz + r);
      w.kzbkey(3, m) = static_cast<int32_t>(r);
      // Column-major copy: cell (i, j) goes to word kyxz + (j-1)r + i, so with r 4 cell (1,2)
      // lands 4 words after cell (1,1).
      for (int64_t j = 1; j <= c; ++j)
        for (int64_t i = 1; i <= r; ++i) ws(w.kyxz + (j - 1) * r + i) = tab.values(i, j);
      w.kyxz += static_cast<int32_t>(r * c);
    }
  } catch (const std::bad_alloc&) {
    // A failed allocation is reported as a memory failure instead of propagating.
    error_handler_type::add(err, Msg().code(error_handler_type::kMemoryFailure).routine("KZB"));
  }
}

void subset_kyxz(work_s& w, inter_arrays::inter_s& t, const reml_struct::reml_s& rs) {
  copy_additional(w, t, rs, factor_kind::kSbs, "SUBSET_KYXZ", true);
}

void combine_kyxz(work_s& w, inter_arrays::inter_s& t, const reml_struct::reml_s& rs) {
  copy_additional(w, t, rs, factor_kind::kGpf, "COMBINE_KYXZ", false);
}

void contr_kyxz(work_s& w, inter_arrays::inter_s& t, const reml_struct::reml_s& rs) {
  lumexa::View1<double> ws = reals(w);
  for (int32_t i = 1; i <= t.nfact; ++i) {
    const auto entry = inter_arrays::term(t, i);
    if (!entry.is(factor_kind::kContrast)) continue;
    const int32_t n = entry.count();
    const int32_t type = t.term_type(i);
    // Only entries with a positive count and a term type of 1 to 3 are filled.
    if (n > 0 && type >= 1 && type <= 3) {
      if (!fits(w, n)) {
        no_room(rs.context().einfo, w, "CONTR_KYXZ");
        return;
      }
      // Codes the formula does not hold are taken as 0, so no stale workspace is read as a contrast.
      for (int32_t k = 1; k <= n; ++k) ws(w.kyxz + k) = 0.0;
      const class_formula::formula* fm = formula_of(rs, type);
      // stf gives the group, the term within it and the factor within the term, each from 1 and
      // each range-checked before use.
      const int32_t g = t.stf(1, i), tm = t.stf(2, i), fc = t.stf(3, i);
      if (fm != nullptr && g >= 1 && g <= fm->struc_group.size()) {
        const auto& grp = fm->struc_group(fm->struc_group.lbound() + g - 1);
        if (tm >= 1 && tm <= grp.terms.size()) {
          const auto& term = grp.terms(grp.terms.lbound() + tm - 1);
          if (fc >= 1 && fc <= term.fac.size()) {
            const auto& codes = term.fac(term.fac.lbound() + fc - 1).construct.contrast_spec.codes;
            // Codes beyond n are ignored; with fewer codes than n, the remaining words keep the
            // zeros written above.
            for (int32_t k = 1; k <= n && k <= codes.size(); ++k)
              ws(w.kyxz + k) = static_cast<double>(codes(codes.lbound() + k - 1));
          }
        }
      }
    }
    // Every C() entry gets the current end as its start word; only a positive count advances kyxz.
    entry.start() = w.kyxz;
    if (n > 0) w.kyxz += n;
  }
}

void print_yxz(const work_s& w, const inter_arrays::inter_s& t, lumexa::View1<const int32_t> row_start,
               lumexa::View1<const int32_t> columns, lumexa::View1<const double> values) {
  auto& out = lumexa::diagnostic_output();
  out << "DESIGN YXZ: nrow " << w.nrow_yxz << " neq " << t.neq << '\n';
  // Row i's entries run from row_start(i) to row_start(i+1) - 1; the loops stop at the ends of the
  // given arrays.
  for (int32_t i = 1; i <= w.nrow_yxz && i + 1 <= row_start.size(); ++i)
    for (int32_t p = row_start(i); p < row_start(i + 1) && p <= columns.size() && p <= values.size(); ++p)
      out << i << ' ' << columns(p) << ' ' << values(p) << '\n';
}

}  // namespace work_arrays
