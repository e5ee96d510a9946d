/*
 * Implements the C entry point that fits a model: c_fit_model resolves nine caller handles into
 * the fit bundle's record pointers, runs fit_model, checks the model's equation table against its
 * solutions, and then fills the caller's RESULTS block. The block receives data pointers and
 * element counts of the model and bundle arrays, plus a few values copied outright. fill_results
 * builds every text it hands out before it writes to the block, so a bad_alloc, which run_entry
 * reports as a memory failure, leaves the block as the caller passed it. Every integer and real
 * slot is cleared first, and a slot is then set only when its array has a count that is positive
 * and fits in 32 bits.
 */
#include "engine/api/fit_entry_point.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>

#include "engine/api/entry_frame.h"
#include "engine/api/handles.h"
#include "engine/fit/fit_model.h"
#include "engine/model/arrays/alloc_utils.h"
#include "engine/model/records/fit_bundle.h"

// The interface layer reads the block field by field: keep its layout fixed (LP64).
static_assert(offsetof(RESULTS, dbl_len) == 184);
static_assert(offsetof(RESULTS, int_ptr) == 280);
static_assert(offsetof(RESULTS, int_len) == 384);
static_assert(offsetof(RESULTS, p_con) == 440);
static_assert(offsetof(RESULTS, n_fac) == 464);
static_assert(offsetof(RESULTS, prdvals) == 480);
static_assert(offsetof(RESULTS, ndpcount) == 528);
static_assert(offsetof(RESULTS, max_num_threads) == 560);
static_assert(offsetof(RESULTS, mkrfx) == 568);
static_assert(offsetof(RESULTS, n_mkrfx) == 576);
static_assert(offsetof(RESULTS, draw) == 584);
static_assert(offsetof(RESULTS, n_draw) == 592);
// Together with the offset checks, this fixes the block's total size, so adding, removing or
// reordering a field fails to compile instead of shifting what the interface layer reads.
static_assert(sizeof(RESULTS) == 600);

namespace c_interface {

namespace {

using error_handler_type::error_handler;
using error_handler_type::Msg;

// A count handed out in a 32-bit field; a result too large for it is not handed out.
int32_t count32(int64_t n) { return n > 0 && n <= std::numeric_limits<int32_t>::max() ? static_cast<int32_t>(n) : 0; }

// Sets the slot only when the element count is positive and fits in int32. Otherwise ptr and len
// keep what they held, which fill_results has already set to null and zero.
template <class T>
void set_vector(const T*& ptr, int32_t& len, const lumexa::OwnedArray1<T>& v) {
  const int32_t n = count32(v.size());
  if (n > 0) {
    ptr = v.data();
    len = n;
  }
}

// Same as set_vector, with rows*cols as the count. A 3x4 matrix gives len 12, and a matrix with no
// rows leaves the slot untouched.
template <class T>
void set_matrix(const T*& ptr, int32_t& len, const lumexa::OwnedArray2<T>& m) {
  const int32_t n = count32(m.rows() * m.cols());
  if (n > 0) {
    ptr = m.data();
    len = n;
  }
}

// Entries first..first+count-1 of `v` (counting from its lower bound), the count cut to what `v`
// holds from that entry on, and the start to its first entry.
template <class T>
void set_from(const T*& ptr, int32_t& len, const lumexa::OwnedArray1<T>& v, int64_t first, int64_t count) {
  if (v.size() < 1) return;
  // A first below 1 starts at entry 1. For size 10, first 3 and count 20, count becomes min(20, 8)
  // = 8 and ptr is data()+2. A first past the end makes the count zero or less, so the slot stays
  // untouched.
  first = std::max<int64_t>(first, 1);
  count = std::min<int64_t>(count, v.size() - first + 1);
  const int32_t n = count32(count);
  if (n > 0) {
    ptr = v.data() + (first - 1);
    len = n;
  }
}

// Character i (1-based) of a one-letter text vector, blank beyond its end.
char letter(const lumexa::TextArray1& v, int64_t i) {
  // i counts from the lower bound, so i = 1 reads v(lbound()). An empty element also yields a
  // blank.
  if (i < 1 || i > v.size()) return ' ';
  const std::string_view s = v(v.lbound() + i - 1).str();
  return s.empty() ? ' ' : s[0];
}

// `count` names of `names` from entry `first`, each with the vector's full width; entries beyond
// the vector's end are blank, so that the text keeps count x width characters.
void fixed_width_names(lumexa::OwnedArray1<char>& out, const lumexa::TextArray1& names, int64_t first, int64_t count) {
  // The first element's length is the width used for every name, so longer names are cut to it.
  const int64_t width = names.size() > 0 ? static_cast<int64_t>(names(names.lbound()).len()) : 0;
  count = std::max<int64_t>(count, 0);
  // One blank-filled character per name position plus one for the terminating NUL. Width 4 and
  // count 3 give 13 characters.
  out.allocate(1, count * width + 1, ' ');
  char* p = out.data();
  for (int64_t k = 0; k < count; ++k) {
    const int64_t i = first + k;
    // Indices outside 1..size leave their width of blanks in place.
    if (i < 1 || i > names.size()) continue;
    const std::string_view s = names(names.lbound() + i - 1).str();
    std::copy_n(s.begin(), std::min<int64_t>(width, static_cast<int64_t>(s.size())), p + k * width);
  }
  p[count * width] = '\0';
}

}  // namespace

void rs_sanity_checks(error_handler& record, const reml_struct::reml_s& rs) {
  const class_model::model& m = *rs.mres;
  lumexa::FText text(error_handler_type::kTextLen);
  const auto& eq = m.equations;
  // A table without the type column cannot be checked.
  if (eq.cols() < 3) return;
  const int64_t solution_length = m.soln.rows();
  for (int64_t i = 1; i <= eq.rows(); ++i) {
    // Rows with a negative value in column 3 are skipped.
    if (eq(i, 3) < 0) continue;
    // A row passes when column 1 is positive and column 2 does not exceed the number of solution
    // rows.
    if (eq(i, 1) > 0 && eq(i, 2) <= solution_length) continue;
    text.assign("Unexpected reference in RS%MRES%EQUATIONS(" + std::to_string(i) + ",:)");
    add(record, Msg(text.str()).type(error_handler_type::kFatal).routine("C_API:RS_SANITY_CHECKS"));
    text.assign("Range: " + std::to_string(eq(i, 1)) + " to " + std::to_string(eq(i, 2)));
    add(record, Msg(text.str()).type(error_handler_type::kContinuation));
    text.assign("Solution length: " + std::to_string(solution_length));
    add(record, Msg(text.str()).type(error_handler_type::kContinuation));
    // Only the first failing row is reported: one fatal message and its two continuation lines.
    return;
  }
}

void rnd_flvl(reml_struct::reml_s& rs) {
  const class_formula::formula& f = *rs.random;
  // Without structure groups nothing is allocated, and fill_results skips slot 9 under the same
  // test.
  if (f.struc_group.size() < 1) return;
  // Counted over what the vectors hold, not what the count fields say.
  int64_t count = 0;
  for (const auto& g : f.struc_group)
    for (const auto& t : g.terms) count += t.fac.size();
  // Too many entries for a 32-bit column count are thrown as bad_alloc before anything is
  // allocated.
  if (count > std::numeric_limits<int32_t>::max()) throw std::bad_alloc();
  // Two rows with one column per factor entry. Columns are filled in group, term, factor order,
  // with flev in row 1 and nlev in row 2.
  alloc_utils::qem_allocate_integer_i4b_2d(rs.rnd_flvl, 2, static_cast<int32_t>(count));
  int64_t k = 0;
  for (const auto& g : f.struc_group)
    for (const auto& t : g.terms)
      for (const auto& x : t.fac) {
        ++k;
        rs.rnd_flvl(1, k) = x.flev;
        rs.rnd_flvl(2, k) = x.nlev;
      }
}

void fill_results(reml_struct::reml_s& rs, RESULTS& results) {
  class_model::model& m = *rs.mres;

  // Number of variance parameters handed out, from entry nfrstg of vparameters.
  const int64_t first = std::max<int64_t>(m.nfrstg, 1);
  // Clamped at zero. With 10 vparameters and nfrstg 3, first is 3 and n_params is 8. With nfrstg
  // 0, first is 1 and n_params is min(11, 10) = 10. With nfrstg 12, n_params is 0.
  const int64_t n_params =
      std::max<int64_t>(0, std::min<int64_t>(m.vparameters.size() - m.nfrstg + 1, m.vparameters.size() - first + 1));

  // Everything that allocates comes first, so a failure leaves the caller's block as it was.
  rnd_flvl(rs);
  // The same size test later decides whether p_vpn is handed out, so the text and its pointer stay
  // in step.
  if (m.vp_names.size() > 0) fixed_width_names(rs.p_vpn, m.vp_names, first, n_params);
  if (m.tgamma.size() > 0 && m.gmcstr.size() > 0) {
    // Layout: n_params tgamma letters, then n_params gmcstr letters, then a NUL. For n_params 3
    // that is 7 characters.
    rs.p_con.allocate(1, 2 * n_params + 1, ' ');
    for (int64_t k = 0; k < n_params; ++k) {
      rs.p_con(1 + k) = letter(m.tgamma, first + k);
      rs.p_con(1 + n_params + k) = letter(m.gmcstr, first + k);
    }
    rs.p_con(2 * n_params + 1) = '\0';
  }
  if (m.facnam.size() > 0) fixed_width_names(rs.p_fac, m.facnam, 1, m.facnam.size());

  RESULTS& r = results;
  // Clears all 23 real and 13 integer slots, so any slot the helpers skip reads null and zero.
  for (int k = 0; k < 23; ++k) {
    r.dbl_ptr[k] = nullptr;
    r.dbl_len[k] = 0;
  }
  for (int k = 0; k < 13; ++k) {
    r.int_ptr[k] = nullptr;
    r.int_len[k] = 0;
  }

  // Slots 0 to 4 point at the model's own scalar fields, each with length 1.
  const int32_t* scalars_i[] = {&m.ifault, &m.converge, &m.nedf, &m.nwv, &m.nsing};
  for (int k = 0; k < 5; ++k) {
    r.int_ptr[k] = scalars_i[k];
    r.int_len[k] = 1;
  }
  set_vector(r.int_ptr[5], r.int_len[5], m.noeff);
  set_matrix(r.int_ptr[6], r.int_len[6], m.equations);
  set_vector(r.int_ptr[7], r.int_len[7], rs.design.col);
  set_vector(r.int_ptr[8], r.int_len[8], rs.design.row_offset);
  // Only when rnd_flvl was built above.
  if (rs.random->struc_group.size() >= 1) set_matrix(r.int_ptr[9], r.int_len[9], rs.rnd_flvl);
  set_matrix(r.int_ptr[10], r.int_len[10], m.csparse_id);
  // Workspace arrays are handed out whenever they are allocated. count32 turns an oversized count
  // into 0 while the pointer stays set.
  if (rs.wrkv_col.allocated()) {
    r.int_ptr[11] = rs.wrkv_col.data();
    r.int_len[11] = count32(rs.wrkv_col.size());
  }
  if (rs.wrkv_row.allocated()) {
    r.int_ptr[12] = rs.wrkv_row.data();
    r.int_len[12] = count32(rs.wrkv_row.size());
  }

  // The model's stored deviance is replaced by its absolute value, not just the copy seen by the
  // caller.
  m.deviance = std::fabs(m.deviance);
  const double* scalars_d[] = {&m.loglik, &m.sigma2, &m.deviance, &m.det};
  for (int k = 0; k < 4; ++k) {
    r.dbl_ptr[k] = scalars_d[k];
    r.dbl_len[k] = 1;
  }
  set_from(r.dbl_ptr[4], r.dbl_len[4], m.vparameters, m.nfrstg, m.vparameters.size() - m.nfrstg + 1);
  set_from(r.dbl_ptr[5], r.dbl_len[5], m.nextvp, m.nfrstg, m.nextvp.size() - m.nfrstg + 1);
  // Starts at entry 1 but takes size - nfrstg + 1 entries. For 10 scores and nfrstg 3, that is
  // entries 1 to 8.
  set_from(r.dbl_ptr[6], r.dbl_len[6], m.score, 1, m.score.size() - m.nfrstg + 1);
  set_matrix(r.dbl_ptr[7], r.dbl_len[7], m.soln);
  set_vector(r.dbl_ptr[8], r.dbl_len[8], m.vsoln);
  set_matrix(r.dbl_ptr[9], r.dbl_len[9], m.resid);
  set_vector(r.dbl_ptr[10], r.dbl_len[10], m.linear_prd);
  set_vector(r.dbl_ptr[11], r.dbl_len[11], m.yssqu);
  set_vector(r.dbl_ptr[12], r.dbl_len[12], m.hat);
  set_vector(r.dbl_ptr[13], r.dbl_len[13], m.ai);
  set_matrix(r.dbl_ptr[14], r.dbl_len[14], m.appstvar);
  set_matrix(r.dbl_ptr[15], r.dbl_len[15], m.aov);
  // Slots 16 (aodev) and 20 (aom) are never handed out.
  set_matrix(r.dbl_ptr[17], r.dbl_len[17], m.trace);
  set_vector(r.dbl_ptr[18], r.dbl_len[18], m.cfixed);
  set_vector(r.dbl_ptr[19], r.dbl_len[19], rs.design.val);
  set_vector(r.dbl_ptr[21], r.dbl_len[21], m.csparse_val);
  if (rs.wrkv_val.allocated()) {
    r.dbl_ptr[22] = rs.wrkv_val.data();
    r.dbl_len[22] = count32(rs.wrkv_val.size());
  }
  r.nit = m.nit;
  r.n_fac = count32(m.facnam.size());

  // Every prediction pointer is reset, so none survives from the block's earlier contents.
  r.prdvals = r.prdlevs = r.avsed = r.vcov = r.pvdpoints = nullptr;
  r.l_prdlevs = r.pvdpclass = r.pvdpsize = nullptr;
  r.heading = nullptr;
  r.ndpcount = 0;
  // Only the prediction at prd's lower bound is exposed, and only when n_prd is at least 1.
  if (m.n_prd >= 1 && m.prd.size() >= 1) {
    const predictions::predict& p = m.prd(m.prd.lbound());
    // npvals rows when either the vcov or the sed flag is set, otherwise npvals - 1.
    r.n_pred_rows = p.vcov_flag || p.sed_flag ? p.npvals : p.npvals - 1;
    r.n_pred_cols = p.npcols;
    if (p.prdvals.size() > 0) r.prdvals = p.prdvals.data();
    if (p.prdlevs.size() > 0) r.prdlevs = p.prdlevs.data();
    if (p.l_prdlevs.size() > 0) r.l_prdlevs = p.l_prdlevs.data();
    if (p.vcov.size() > 0) r.vcov = p.vcov.data();
    if (p.heading.len() > 0) r.heading = p.heading.str().data();
    if (p.avsed.size() > 0) r.avsed = p.avsed.data();
    // The point class, size and point arrays are handed out only when ndpcount is at least 1, and
    // otherwise stay null with ndpcount 0.
    if (p.ndpcount >= 1) {
      r.ndpcount = p.ndpcount;
      if (p.pvdpclass.size() > 0) r.pvdpclass = p.pvdpclass.data();
      if (p.pvdpsize.size() > 0) r.pvdpsize = p.pvdpsize.data();
      if (p.pvdpoints.size() > 0) r.pvdpoints = p.pvdpoints.data();
    }
  } else {
    r.n_pred_rows = 0;
  }

  // Each text pointer uses the same test that decided whether its text was built above.
  r.p_vpn = m.vp_names.size() > 0 ? rs.p_vpn.data() : nullptr;
  r.p_con = m.tgamma.size() > 0 && m.gmcstr.size() > 0 ? rs.p_con.data() : nullptr;
  r.p_fac = m.facnam.size() > 0 ? rs.p_fac.data() : nullptr;
  r.max_num_threads = rs.max_num_threads;
  r.mkrfx = m.mkrfx.size() > 0 ? m.mkrfx.data() : nullptr;
  // n_mkrfx is mkrfx's row count, while n_draw below is draw's element count.
  r.n_mkrfx = r.mkrfx != nullptr ? count32(m.mkrfx.rows()) : 0;
  r.draw = m.draw.allocated() && m.draw.size() > 0 ? m.draw.data() : nullptr;
  r.n_draw = r.draw != nullptr ? count32(m.draw.size()) : 0;
}

}  // namespace c_interface

// Handles are converted in a fixed order and the call stops at the first fatal report or null
// result. The result block is checked only after all nine, and the fit runs only after that check.
extern "C" LUMEXA_EXPORT void c_fit_model(c_error_handler_type* err, void* hnd_rs, void* hnd_rdata, void* hnd_mbf,
                                          void* hnd_fixed, void* hnd_random, void* hnd_sparse, void* hnd_resid,
                                          void* hnd_opt, void* hnd_mres, RESULTS* results) {
  using error_handler_type::error_handler;
  constexpr std::string_view kRoutine = "C_FIT_MODEL";
  c_interface::run_entry(err, kRoutine, [&](error_handler& local) {
    reml_struct::reml_s* rs = nullptr;
    // The bundle comes first because the other eight conversions bind into its fields.
    handle_type::handle_to_reml_s_type(local, hnd_rs, rs, "HND_RS", kRoutine);
    if (local.fatal || rs == nullptr) return;
    // Each conversion binds straight into the bundle; those bound before a failure stay bound.
    handle_type::handle_to_data_type(local, hnd_rdata, rs->data, "HND_RDATA", kRoutine);
    if (local.fatal || rs->data == nullptr) return;
    handle_type::handle_to_mbf_s_type(local, hnd_mbf, rs->mbf, "HND_MBF", kRoutine);
    if (local.fatal || rs->mbf == nullptr) return;
    handle_type::handle_to_formula_type(local, hnd_fixed, rs->fixed, "HND_FIXED", kRoutine);
    if (local.fatal || rs->fixed == nullptr) return;
    handle_type::handle_to_formula_type(local, hnd_random, rs->random, "HND_RANDOM", kRoutine);
    if (local.fatal || rs->random == nullptr) return;
    handle_type::handle_to_formula_type(local, hnd_sparse, rs->sparse, "HND_SPARSE", kRoutine);
    if (local.fatal || rs->sparse == nullptr) return;
    handle_type::handle_to_residual_type(local, hnd_resid, rs->residual, "HND_RESID", kRoutine);
    if (local.fatal || rs->residual == nullptr) return;
    handle_type::handle_to_control_type(local, hnd_opt, rs->control, "HND_OPT", kRoutine);
    if (local.fatal || rs->control == nullptr) return;
    handle_type::handle_to_model_type(local, hnd_mres, rs->mres, "HND_MRES", kRoutine);
    if (local.fatal || rs->mres == nullptr) return;
    if (results == nullptr) {
      add(local, error_handler_type::Msg("No result block was supplied")
                     .type(error_handler_type::kFatal)
                     .routine(kRoutine));
      return;
    }

    // A fatal fit, or a failed equation check, returns before the block is written.
    fit_model(local, *rs);
    if (local.fatal) return;
    c_interface::rs_sanity_checks(local, *rs);
    if (local.fatal) return;
    // May throw bad_alloc, which run_entry reports as a memory failure under C_FIT_MODEL.
    c_interface::fill_results(*rs, *results);
  });
}
