/*
 * Runs one fit and settles the Kenward-Roger choice for it. varoka builds a private context and
 * then, in order: reads ginv info, makes the term table and the variance parameters, fixes kenwrd,
 * allocates the workspace, lays out the known store's areas (including the list of equations named
 * by the `last` pairs) and sets the family, link and missing-value method. It then hands
 * everything to tvk_work. Each step is skipped once an interrupt or a fatal message appears; after
 * that the messages are copied out and the stores are freed.
 */
#include "engine/fit/fit_driver.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <string>

#include "engine/model/boundary/c_interface.h"
#include "engine/model/messages/core_messages.h"
#include "engine/model/messages/kr_declined.h"
#include "engine/model/text/core_version.h"
#include "engine/inference/kr_work_matrix.h"
#include "engine/fit/iteration_log.h"
#include "engine/fit/fit_loop.h"
#include "engine/model/records/fit_bundle.h"
#include "engine/model/state/fit_context.h"
#include "engine/model/numerics/thread_team.h"
#include "engine/setup/distance_scales.h"
#include "engine/setup/glm_codes.h"
#include "engine/setup/known_structures.h"
#include "engine/setup/term_table.h"
#include "engine/setup/variance_parameters.h"
#include "engine/setup/working_var_store.h"
#include "engine/setup/workspace.h"

namespace fit_driver {

namespace {

using error_handler_type::add;
using error_handler_type::Msg;

// Walks the listed equations of every `last` pair, calling take(equation) for each, in order.
template <class Take>
void walk_listed(const inter_arrays::inter_s& t, Take take) {
  if (!t.lastterm.allocated()) return;
  auto in_range = [](const auto& a, int64_t i) { return a.allocated() && i >= 1 && i <= a.size(); };
  auto ok2 = [](const auto& a, int64_t j) { return a.allocated() && j >= 1 && j <= a.cols(); };
  // Pairs are read until a term of 0. Each pair walks from the first factor again, so two pairs
  // naming the same term list its equations twice.
  for (int64_t pair = 1; pair <= t.lastterm.cols(); ++pair) {
    const int32_t term = t.lastterm(1, pair);
    const int32_t count = t.lastterm(2, pair);
    if (term == 0) break;
    // A term outside the table has no equations to list.
    if (!in_range(t.flevel, term) || !in_range(t.nlev, term) || !ok2(t.inter, term)) continue;
    // e is the last equation before factor v's block; it starts at 1, so the first equation ever
    // offered is 2.
    int64_t e = 1;
    auto first_k = [&](int64_t k) {
      for (int64_t q = 1; q <= k; ++q) take(static_cast<int32_t>(e + q));
    };
    const int32_t term_column = inter_arrays::term(t, term).column0();
    for (int32_t pos = 1; pos <= t.nfactp && pos <= t.neword.size(); ++pos) {
      const int32_t v = t.neword(pos);
      if (!in_range(t.flevel, v) || !in_range(t.nlev, v) || !ok2(t.inter, v)) continue;
      const auto tv = inter_arrays::term(t, v);
      bool runwise = false;
      if (v == term) {
        // The listed term itself gives its first count equations: with count 2 and e at 10, it
        // takes 11 and 12.
        first_k(std::min(t.flevel(v), count));
      } else if (t.nlev(v) != 0) {
        // Another factor in the same column0, with at least as many levels as the term, also gives
        // up its first count equations.
        if (t.flevel(v) >= t.flevel(term) && tv.column0() == term_column) first_k(std::min(t.flevel(v), count));
      } else {
        const int32_t p = tv.left();
        if (p > 0 && in_range(t.nlev, p) && ok2(t.inter, p)) {
          if (t.nlev(p) == 1 && inter_arrays::term(t, p).column0() == term_column) {
            // An interaction whose left factor has nlev 1 in the term's column0 takes min(left
            // levels, count) times its right levels as one run: left 3, right 4 and count 2 take 8
            // equations.
            first_k(static_cast<int64_t>(std::min(tv.left_levels(), count)) * tv.right_levels());
          } else {
            const int32_t q = tv.right();
            if (in_range(t.nlev, q) && ok2(t.inter, q) && t.nlev(q) == 1 &&
                inter_arrays::term(t, q).column0() == term_column) {
              // When the right factor is the one in the column, each left level's run gives its
              // first count right levels and e steps over every run. For this reason the block's
              // size is not added again below.
              runwise = true;
              for (int32_t run = 1; run <= tv.left_levels(); ++run) {
                first_k(std::min(tv.right_levels(), count));
                e += tv.right_levels();
              }
            }
          }
        }
      }
      if (!runwise) e += t.flevel(v);
    }
  }
}

}  // namespace

int32_t counthigh(const inter_arrays::inter_s& inter) {
  int32_t n = 0;
  walk_listed(inter, [&](int32_t) { ++n; });
  return n;
}

void sethigh(int32_t& pos, lumexa::View1<int32_t> area, const inter_arrays::inter_s& inter) {
  walk_listed(inter, [&](int32_t eq) {
    // pos advances for every equation walked, starting from the caller's value, but only the
    // equations that land inside area are stored.
    if (area.in_range(area.lbound() + pos)) area(area.lbound() + pos) = eq;
    ++pos;
  });
}

void dfltknwd(const inter_arrays::inter_s& inter, const var_arrays::var_s& var, reml_struct::reml_s& rs) {
  options::control& c = *rs.control;
  const class_model::model& m = *rs.mres;
  error_handler_type::error_handler& err = rs.context().einfo;
  // -1 leaves kenwrd as given; 0 makes the engine choose a value, and any other value is checked
  // against what the model allows.
  int32_t k = c.kenwrd;
  if (k == -1) return;
  auto vp = [&](int64_t i) { return i >= 1 && i <= m.vparameters.size() ? m.vparameters(i) : 0.0; };
  if (k == 0) {
    int32_t z = 0;
    for (int32_t i = var.nfrstg % 1000; i <= var.ngamma; ++i) z += !(vp(i) == 0.0);
    // Large problems take 1 and others take 6: neq 2000, neqd 100, maxit 20 and 4 nonzero
    // parameters give 6. A parameter index outside vparameters counts as 0.
    k = (inter.neq >= 10000 || inter.neqd >= 500 || c.maxit <= 1 || z >= 10) ? 1 : 6;
  }
  for (int32_t s = 1; s <= var.nstruc && s <= var.struc.cols(); ++s) {
    const auto st = structure(var.struc, s);
    if (st.model() != model_code::kFa) continue;
    const int32_t from = st.first_param();
    // The inclusive bounds read nparam + 1 parameters. A zero among them turns the adjustment off,
    // and the warning is added once for each FA structure that has a zero.
    for (int64_t j = from; j <= static_cast<int64_t>(from) + st.nparam(); ++j) {
      if (vp(j) == 0.0) {
        k = 0;
        add(err, Msg("Kenward adjustments not done for FA with zero psi.").type(error_handler_type::kWarning));
        break;
      }
    }
  }
  c.kenwrd = k;
  if (k < 1) return;
  if (k == 1) {
    if (c.kenadj > 0) c.kenadj = 2;
    return;
  }
  bool negative_model = false;
  for (int32_t s = 1; s <= var.nstruc && s <= var.struc.cols(); ++s) negative_model |= structure(var.struc, s).uses_known();
  // Any value other than 1, chosen or given, falls back to 1 with a warning for one iteration,
  // several traits, ISMV or a structure that uses known matrices.
  if (c.maxit == 1 || inter.ntrait > 1 || m.mvar_method.trimmed() == "ISMV" || negative_model) {
    k = 1;
    add(err, Msg("Algebraic derivatives for denominator df not available.").type(error_handler_type::kWarning));
  } else {
    k = 6;
  }
  // This size test runs after the choice, so 6 stands only for at most 10000 equations.
  if (k == 6 && inter.neq > 10000) k = 1;
  c.kenwrd = k;
  if (c.kenadj > 0) c.kenadj = (k == 6) ? 1 : 2;
}

namespace {

// Sizes the known store's areas (the Wald table, the Kenward-Roger and score areas, the last-list
// of terms) within the workspace, builds the store and marks where each area starts. False when
// a step fails (einfo holds why).
bool known_areas(reml_struct::reml_s& rs, options::control& c, const inter_arrays::inter_s& inter,
                 var_arrays::var_s& var, work_arrays::work_s& work, known_arrays::known_s& known,
                 known_arrays::ginv_array& ginv, tvk::loop_state& state) {
  error_handler_type::error_handler& err = rs.context().einfo;
  const int64_t f = inter.nfix;
  const int64_t d = inter.neqd;
  const int64_t ng = var.ngamma;
  // The areas are sized before they are allocated: one beyond the workspace's own size is
  // refused like the workspace, not taken from the system first.
  const int64_t table_words = f * f + 2;
  const int64_t score_words = c.score >= 1 ? ng * (ng + 3) / 2 + 2 * ng : 0;
  if (table_words > INT32_MAX || score_words > INT32_MAX) {
    add(err, Msg("Insufficient workspace; current workspace is approx " +
                 iteration_log::general_number(static_cast<double>(work.lenx) * 8.0 / 1e6) + " Mb")
                 .type(error_handler_type::kError)
                 .fatal(true)
                 .routine("VAROKA"));
    add(err, Msg("Please try increasing the amount available via the workspace option")
                 .type(error_handler_type::kContinuation));
    return false;
  }
  // A Kenward-Roger area that does not fit is declined with a message and kenwrd is set to 0, so
  // the fit goes on without it instead of failing.
  int64_t kr_words = c.kenwrd >= 1 ? inference::kr_area_words(ng, f, d) : 0;
  if (kr_words > INT32_MAX || !inference::kr_within_workspace(kr_words, work.lenx)) {
    kr_messages::declined(err, c.kenwrd == 6);
    c.kenwrd = 0;
    kr_words = 0;
  }
  // The slots are in the order passed to make_known: table, Kenward-Roger, last list, scores. The
  // list takes at least one word even when it is empty.
  int32_t sizes_raw[4];
  sizes_raw[0] = static_cast<int32_t>(table_words);
  sizes_raw[1] = static_cast<int32_t>(kr_words);
  sizes_raw[3] = static_cast<int32_t>(score_words);
  work.ictl(ctl::kLastListLength) = 0;
  const int32_t listed = counthigh(inter);
  work.ictl(ctl::kLastListLength) = listed;
  sizes_raw[2] = std::max(listed, 1);
  known_arrays::make_known(known, lumexa::View1<const int32_t>(sizes_raw, 4), var, rs, ginv);
  if (err.fatal) return false;
  distance_scales::scale_layouts(known, var, work.keep.scales);

  ginv.deallocate();
  // The Wald table sits just past the store's own llainv words. Each of its words gets a starting
  // mark, and words outside llainv's bounds are skipped.
  work.ictl(ctl::kWaldTable) = static_cast<int64_t>(known.lenllainv) + 1;
  work.ictl(ctl::kWeights) = known.locwts;
  for (int64_t i = 0; i < sizes_raw[0]; ++i) {
    const int64_t at = work.ictl(ctl::kWaldTable) + i;
    if (known.llainv.allocated() && at >= known.llainv.lbound() && at <= known.llainv.ubound())
      known.llainv(at) = i == 0 ? -113 : -9;
  }
  if (c.kenwrd >= 1) {
    // The Kenward-Roger area starts right after lenainv, and the score areas follow it: lenainv
    // 1000, kr_words 50 and ngamma 4 place them at 1051 and 1059.
    state.kr_start = known.lenainv + 1;
    work.ictl(ctl::kKenwardRoger) = 0;
  }
  if (c.score >= 1) {
    work.ictl(ctl::kScoreArea1) = static_cast<int64_t>(known.lenainv) + sizes_raw[1] + 1;
    work.ictl(ctl::kScoreArea2) = work.ictl(ctl::kScoreArea1) + 2 * static_cast<int64_t>(var.ngamma);
  }
  work.ictl(ctl::kLastListStart) = work.ictl(ctl::kWaldTable) + sizes_raw[0];

  // The list is written into llainv just past the Wald table, as far as llainv reaches. The stored
  // length is then pos, the number of equations sethigh walked.
  if (work.ictl(ctl::kLastListLength) >= 1) {
    work.ictl(ctl::kLastListLength) = 0;
    int32_t pos = 0;
    const int64_t start = work.ictl(ctl::kLastListStart);
    const int64_t room = known.llainv.allocated() ? known.llainv.ubound() - start + 1 : 0;
    if (room > 0) sethigh(pos, lumexa::View1<int32_t>(&known.llainv(start), room), inter);
    if (err.fatal) return false;
    work.ictl(ctl::kLastListLength) = pos;
  }
  return true;
}

}  // namespace

void varoka(error_handler_type::error_handler& err, reml_struct::reml_s& rs) {
  error_handler_type::reset(err, true);
  // Every fit runs in a context of its own, so nothing an earlier call left can reach it. The
  // bundle carries it to every routine below for the fit's length.
  lumexa::FitContext ctx;
  options::control& c = *rs.control;
  // Routines reach the context through rs.ctx, which must be cleared before ctx goes out of scope;
  // the end sequence below does this.
  rs.ctx = &ctx;
  ctx.interrupt.set_pace(rs.interrupt_pace);
  ctx.options.use_van_blas = c.use_van_blas;
  if (rs.data != nullptr) ctx.missing_value.stored_dpmv = rs.data->mvi;
  if (c.trace == 1) {
    lumexa::FText version(100);
    get_version_string(version);
    c_interface::fr_print(iteration_log::banner(version.trimmed(), iteration_log::dmy()));
  }

  inter_arrays::inter_s inter;
  var_arrays::var_s var;
  work_arrays::work_s work;
  known_arrays::known_s known;
  working_var_type::working_var store;
  known_arrays::ginv_array ginv;
  tvk::loop_state state;
  int64_t free_words = 0;

  // Every step below runs only while einfo holds no fatal error; the end sequence always runs,
  // also after a failed allocation inside a step.
  // An interrupt seen between the steps ends the fit as a fatal message does.
  auto stop = [&] { return ctx.interrupt.poll_now() || ctx.einfo.fatal; };
  auto steps = [&] {
    known_arrays::get_ginv_info(ctx.einfo, rs, ginv);
    if (stop()) return;
    make_inter(rs, inter);
    if (stop()) return;
    make_gammas(inter, rs, var);
    if (stop()) return;
    dfltknwd(inter, var, rs);
    if (stop()) return;

    work.lenx = static_cast<int64_t>(std::trunc(c.workspace));
    if (work_arrays::work_space(work, inter, rs) != 0) {
      add(ctx.einfo, Msg("Unable to allocate the requested amount of workspace")
                         .type(error_handler_type::kError)
                         .fatal(true));
      return;
    }
    // known_areas may set kenwrd to 0, after dfltknwd and before the iteration reads it.
    if (!known_areas(rs, c, inter, var, work, known, ginv, state) || stop()) return;

    work_arrays::glm_dist(work, rs);
    work_arrays::glm_link(work, rs);
    if (work.kfam[0] <= 1) rs.mres->deviance = 0.0;
    work_arrays::mvalue_method(work, inter);
    if (stop()) return;

    working_var_type::wvt_reset(store, false);
    iteration_seam::iteration_args a{rs,
                                     known,
                                     inter,
                                     var,
                                     work,
                                     work_arrays::reals(work),
                                     work_arrays::upper_reals(work),
                                     nullptr,
                                     store,
                                     0,
                                     free_words};
    tvk::tvk_work(a, state);
    if (ctx.einfo.fatal) return;

    // Kept working variates are handed to the caller: store's arrays move into rs, and store is
    // emptied before the reset at the end.
    if (store.keep && store.nused >= 1) {
      working_var_type::wvt_resize(store, 0, true);
      rs.wrkv_col = std::move(store.col);
      rs.wrkv_row = std::move(store.row);
      rs.wrkv_val = std::move(store.val);
      store.col.deallocate();
      store.row.deallocate();
      store.val.deallocate();
      store.nused = 0;
    }
    rs.max_num_threads = static_cast<int32_t>(work.ictl(ctl::kThreads));
  };
  // The fit's regions and the BLAS's teams take the fit's thread count, not the run time's.
  const thread_team::scope threads(thread_team::capped(c.threads));
  try {
    steps();
  } catch (const std::exception&) {
    add(ctx.einfo, Msg().type(error_handler_type::kMemoryFailure).routine("VAROKA"));
  }

  error_handler_type::copy(ctx.einfo, err);
  rs.ctx = nullptr;  // the context ends with this call
  working_var_type::wvt_reset(store, false);
  work_arrays::deallocate_work_s_type(work);
  var_arrays::deallocate_var_s_type(var);
  known_arrays::deallocate_known_s_type(known);
  inter = inter_arrays::inter_s();
  for (int64_t i = 1; ginv.allocated() && i <= ginv.size(); ++i) known_arrays::deallocate_ginv_info_type(ginv(i));
  ginv.deallocate();
}

}  // namespace fit_driver
