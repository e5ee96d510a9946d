// GLM codes, missing-value term, GLM working vector and quadrature space.
#include "engine/model/state/fit_context.h"
#include "engine/setup/glm_codes.h"

#include <algorithm>
#include <new>

#include "engine/model/messages/error_handler.h"
#include "engine/model/arrays/alloc_utils.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/records/fit_bundle.h"
#include "engine/model/arrays/padded_text.h"
#include "engine/setup/term_table.h"

namespace work_arrays {

namespace {

struct Code {
  const char* name;
  int32_t code;
};
// Matching is exact after trimming, so case counts ("Gamma", not "gamma"); only the name matters,
// not the table order.
constexpr Code kFamilies[] = {{"gaussian", 1}, {"binomial", 2},   {"poisson", 3},           {"Gamma", 4},
                              {"inverse.gaussian", 6}, {"log.normal", -1}, {"negative.binomial", 5}, {"multinomial", 9}};
constexpr Code kLinks[] = {{"logit", 2}, {"probit", 3}, {"cloglog", 4}, {"identity", 1},
                           {"inverse", 7}, {"log", 5},  {"1/mu^2", 9},  {"sqrt", 6}};

// A linear scan that returns the code of the first listed name equal to the trimmed input, or -1
// when none matches.
template <std::size_t N>
int32_t lookup(const Code (&table)[N], std::string_view name) {
  const std::string_view key = lumexa::trim_left(lumexa::trim_right(name));
  for (const auto& c : table)
    if (key == c.name) return c.code;
  return -1;
}

// The number of slots in kfam and klnk: glm_dist and glm_link copy at most this many families, in
// family order.
constexpr int32_t kTraits = 2;

}  // namespace

int32_t family_code(std::string_view name) { return lookup(kFamilies, name); }
int32_t link_code(std::string_view name) { return lookup(kLinks, name); }

// A bundle without a residual leaves kfam untouched; family c goes to the 0-based slot c - 1.
void glm_dist(work_s& w, const reml_struct::reml_s& rs) {
  if (rs.residual == nullptr) return;
  const int64_t n = std::min<int64_t>(rs.residual->family.size(), kTraits);
  for (int64_t c = 1; c <= n; ++c) w.kfam[c - 1] = family_code(rs.residual->family(c).distribution.str());
}

void glm_link(work_s& w, const reml_struct::reml_s& rs) {
  if (rs.residual == nullptr) return;
  const int64_t n = std::min<int64_t>(rs.residual->family.size(), kTraits);
  for (int64_t c = 1; c <= n; ++c) w.klnk[c - 1] = link_code(rs.residual->family(c).link.str());
}

// Scans only up to both nfact and the length of facnam, and stops at the first match.
void mvalue_method(work_s& w, const inter_arrays::inter_s& inter) {
  w.mvinclude = 0;
  w.mvmeth = -1;
  for (int32_t i = 1; i <= inter.nfact && i <= inter.facnam.size(); ++i)
    if (inter.facnam(i) == "mv") {
      w.mvmeth = i;
      return;
    }
}

// Sized by nrow_yxz as it stands at the call, so rows that quad_space adds afterwards are not
// counted.
int32_t glm_space(work_s& w) {
  int32_t status = 0;
  alloc_utils::qem_allocate_real_wp_1d(w.glmwk, w.nrow_yxz, &status);
  return status;
}

// With "ISMV" and no fixed formula, 0 columns are kept.
int32_t y_keep(const reml_struct::reml_s& rs) {
  if (rs.mres == nullptr) return 1;
  if (rs.mres->mvar_method == "ISMV") return rs.fixed != nullptr ? rs.fixed->nresp : 0;
  if (rs.mres->mvar_method == "ASMN") return rs.mres->thr_levels;
  return 1;
}

// Each view is written only when it is long enough; qi entries 5 to 10 (zqa to zval) and qc
// entries 3 to 6 keep their values.
void init_qi(lumexa::View1<int32_t> qi, lumexa::View1<int32_t> qc) {
  if (qi.size() >= kQiLength) {
    qi(qi_entry::kTerm) = 0;
    qi(qi_entry::kZcol) = 0;
    qi(qi_entry::kThird) = 20;
    qi(qi_entry::kPoints) = 20;
    qi(qi_entry::kActrow) = 0;
  }
  if (qc.size() >= kQcLength) {
    qc(1) = 0;
    qc(2) = 0;
    for (int32_t k = 7; k <= kQcLength; ++k) qc(k) = 0;
  }
}

int32_t quad_space(work_s& w, lumexa::View1<int32_t> qi, const inter_arrays::inter_s& inter,
                   const reml_struct::reml_s& rs, QuadratureSetup setup) {
  using error_handler_type::Msg;
  error_handler_type::error_handler& err = rs.context().einfo;
  const int32_t zcol = qi(qi_entry::kZcol);
  const int32_t t = inter.nfactp >= 1 ? inter.neword(1) : 0;
  const int32_t term = qi(qi_entry::kTerm);
  // The first term in analysis order must have one level per element of a lower triangle of zcol
  // columns, so zcol 3 needs 6 levels. If any check fails, nothing in w changes.
  if (t < 1 || inter.flevel(t) != zcol * (zcol + 1) / 2 || inter.ntrait > 1 || term < 1 || term > inter.nfact) {
    error_handler_type::add(err, Msg("Unable to perform quadrature").type(error_handler_type::kError));
    return 1;
  }
  auto W = reals(w);
  auto IW1 = lower_ints(w);
  auto IWM = upper_ints(w);
  const bool debug = rs.control != nullptr && rs.control->debug != 0;
  auto& out = lumexa::diagnostic_output();
  if (debug) {
    out << "key " << w.key << " kyxz " << w.kyxz << " lyxz " << w.lyxz << '\n';
    for (int64_t k = w.kyxz; k < w.kyxz + 4 && W.in_range(k); ++k) out << ' ' << W(k);
    out << '\n';
  }
  // kPoints holds points less one: the default 20 with a term of 10 levels gives 21 × 10 = 210 new
  // rows.
  const int64_t n = static_cast<int64_t>(qi(qi_entry::kPoints) + 1) * inter.flevel(term);
  if (n > 0) {
    // The rows and their shared block must lie inside the workspace.
    if (!IW1.in_range(w.key + w.nrow_yxz + n) || !W.in_range(static_cast<int64_t>(w.lyxz) + inter.neq) ||
        !IWM.in_range(static_cast<int64_t>(w.lyxz) + inter.neq)) {
      error_handler_type::add(err, Msg("Unable to perform quadrature").type(error_handler_type::kError));
      return 1;
    }
    // Every new row gets the same start, lyxz - kyxz, so all share one block of neq entries at
    // lyxz + 1..lyxz + neq, with columns 2..neq + 1 and values 0.
    for (int64_t r = 1; r <= n; ++r) IW1(w.key + w.nrow_yxz + r) = w.lyxz - w.kyxz;
    for (int32_t j = 1; j <= inter.neq; ++j) {
      IWM(static_cast<int64_t>(w.lyxz) + j) = j + 1;
      W(static_cast<int64_t>(w.lyxz) + j) = 0.0;
    }
    // Advancing nrow_yxz and lyxz afterwards places later rows and blocks after these.
    w.nrow_yxz += static_cast<int32_t>(n);
    w.lyxz += inter.neq;
  }
  // Prints only at debug level 1, while the first print above comes at any non-zero level.
  if (rs.control != nullptr && rs.control->debug == 1) {
    out << "kyxz,lyxz,zval,zqa,zqw,zwrk,zwz,qzz,actrow,zcol " << w.kyxz << ' ' << w.lyxz << ' ' << qi(qi_entry::kZval)
        << ' ' << qi(qi_entry::kZqa) << ' ' << qi(qi_entry::kZqw) << ' ' << qi(qi_entry::kZwrk) << ' '
        << qi(qi_entry::kZwz) << ' ' << qi(qi_entry::kQzz) << ' ' << qi(qi_entry::kActrow) << ' ' << zcol << '\n';
  }
  // Returns a view from a 1-based word to the end of W; a word outside W, such as an unset 0,
  // gives an empty view.
  auto from_word = [&W](int64_t word) {
    if (word < 1 || word > W.size()) return lumexa::View1<double>();
    return lumexa::View1<double>(W.data() + (word - 1), W.size() - word + 1);
  };
  QuadratureArgs a;
  a.zcol = zcol;
  a.actrow = qi(qi_entry::kActrow);
  a.zval = from_word(qi(qi_entry::kZval));
  a.values = from_word(static_cast<int64_t>(w.kyxz) + 1);
  a.columns = IWM.shifted(w.kyxz);
  a.starts = IW1.shifted(w.key);
  a.zqa = from_word(qi(qi_entry::kZqa));
  a.zqw = from_word(qi(qi_entry::kZqw));
  a.points = qi(qi_entry::kPoints);
  a.third = qi(qi_entry::kThird);
  // Without a set-up routine the status is 1 and the set-up error is reported.
  const int32_t status = setup != nullptr ? setup(err, a) : 1;
  if (status != 0) {
    error_handler_type::add(err, Msg("Error setting up quadrature points").type(error_handler_type::kError));
    return status;
  }
  return 0;
}

}  // namespace work_arrays
