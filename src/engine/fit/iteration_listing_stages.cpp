/*
 * Iteration stages that only list diagnostics; each reads iteration state and returns
 * Outcome::next, so none alters the iteration's course. flags.detail selects value and store
 * listings, and flags.timing selects counters and time stamps. Time stamps go through w6vtme to
 * the listing unit given by control entry kListingUnit. Each stage lists the state named in its
 * title: control entries, structures, G-inverse store use, ordering, absorption, the AI matrix
 * before and after absorption, scores and the update.
 */
#include <cmath>
#include <vector>

#include "engine/fit/iteration_listing.h"
#include "engine/fit/iteration_stages.h"
#include "engine/model/text/listings.h"

namespace reml_iteration {

// The control entries, the final pass's start and the test-mode line.
Outcome Iteration::list_entry() {
  if (flags.detail) {
    std::vector<int32_t> entries;
    // The entries are copied into a contiguous vector because e(i) is an accessor, not an array
    // the listing can view.
    for (int32_t i = 1; i <= ctl::kLength; ++i) entries.push_back(e(i));
    iteration_listing::vector(" Control", CView1<int32_t>(entries.data(), ctl::kLength), ctl::kLength);
  }
  // The final-pass stamp also needs unit19() to be true.
  if (e(ctl::kFinalPass) >= 1 && unit19()) w6vtme(ctx.timecall, e(ctl::kListingUnit), " Final Started");
  if (flags.detail && e(ctl::kTestMode) > 0) iteration_listing::values("!TESTMODE", {double(dall)});
  return Outcome::next;
}

// The sections and what the structures left: log-determinants and traces.
Outcome Iteration::list_structures() {
  if (!flags.detail) return Outcome::next;
  // "Getting Started" is stamped only on the first iteration.
  if (k == 1) w6vtme(ctx.timecall, e(ctl::kListingUnit), " Getting Started");
  for (int32_t s = 1; s <= nsect; ++s) {
    const auto sec = section(sect, s);
    const int32_t ps = sec.scale_param();
    // A section whose scale parameter lies outside 1..np lists 1.0 in place of gamma.
    iteration_listing::values(" Section", {double(s), double(sec.size()), double(ps), double(sec.first_structure()),
                                           ps >= 1 && ps <= np ? gamma(ps) : 1.0});
  }
  iteration_listing::vector(" LDET ", cv(sldet), nstruc);
  iteration_listing::vector(" TRDI ", cv(gtrace), np);
  return Outcome::next;
}

Outcome Iteration::list_ginverses() {
  if (flags.detail) iteration_listing::store_use(false, nsect, ndata, store.count, store.capacity);
  if (flags.timing) {
    // Store use as a percentage of workspace words; an empty workspace lists 0.
    const double words = static_cast<double>(w.wspace.size());
    iteration_listing::values("XXG done IF EQ %", {double(m.ifault), double(e(ctl::kEqorder)),
                                                   words > 0 ? 100.0 * static_cast<double>(store.count) / words : 0.0});
  }
  if (flags.detail) {
    iteration_listing::store(" SSPG ", store);
    const double room = static_cast<double>(store.capacity - store.count);
    // The second value is the packed size of the dense block (ndense 4 gives 10). The percentage
    // is the free share rounded to two decimals, e.g. 300 free of 1200 gives 25.
    lumexa::diagnostic_output() << "NTHREADS LSSP LX MAXLX % NWV LENWK AIOPT(27 " << e(ctl::kThreads) << ' '
                                << static_cast<int64_t>(ndense) * (ndense + 1) / 2 << ' ' << store.count << ' '
                                << store.capacity - store.count << ' '
                                << (store.capacity > 0 ? std::round(10000.0 * room / store.capacity) / 100.0 : 0.0)
                                << " % space " << nwv << ' ' << msize << ' ' << e(ctl::kStoredOrder) << '\n';
  }
  if (flags.timing) w6vtme(ctx.timecall, e(ctl::kListingUnit), " Before Order ");
  return Outcome::next;
}

Outcome Iteration::list_order() {
  // Order lines appear only when an order was found (ordered) and detail is on.
  if (ordered && flags.detail) {
    w6vtme(ctx.timecall, e(ctl::kListingUnit), " Order found");
    iteration_listing::order_lines(order, ndense, neq);
  }
  if (flags.timing) {
    w6vtme(ctx.timecall, e(ctl::kListingUnit), "Start Absorb");
    if (flags.detail && e(ctl::kSupernodeSwitch) > 0)
      lumexa::diagnostic_output() << "!SNODE 2 " << static_cast<char>(e(ctl::kSupernodeSwitch) + 96) << '\n';
  }
  return Outcome::next;
}

// The absorption's counts, solutions and inverse pivots.
Outcome Iteration::list_absorbed() {
  if (flags.timing)
    iteration_listing::values("Ex XXA IFLT LX LEX,NTHRD", {double(ab.fault), double(store.count),
                                                           double(w.wspace.size()), double(e(ctl::kThreads))});
  // The timing counters above are written without detail; everything below needs it.
  if (!flags.detail) return Outcome::next;
  w6vtme(ctx.timecall, e(ctl::kListingUnit), " C absorbed");
  iteration_listing::vector("eff", cview(m.noeff), nfactp);
  // After absorption, the store is read as contiguous rows bounded by rowptr.
  iteration_listing::store(" INVD ", store, CView1<int64_t>(w.rowptr.data(), n64));
  // Solutions are capped at 49 entries and vsoln at 95.
  iteration_listing::vector(" SOLUT", CView1<double>(m.soln.data(), n64), std::min(neq, 49));
  iteration_listing::vector(" VSOL", CView1<double>(m.vsoln.data(), n64), std::min(neq, 95));
  return Outcome::next;
}

// The AI matrix before and after the absorption of the working variables, with the scale
// parameter's row.
Outcome Iteration::list_ai() {
  if (flags.timing) w6vtme(ctx.timecall, e(ctl::kListingUnit), " WV formed");
  if (!flags.detail && !flags.timing) return Outcome::next;
  // The count is clamped to the array's size and narrowed to int32 for w6vplt.
  w6vplt("AI ", cv(ai_packed).data(), static_cast<int32_t>(std::min<int64_t>(npacked, ai_packed.size())),
         e(ctl::kListingUnit));
  // The scale parameter's row is found through its working variable and is listed only when scale
  // >= 1.
  if (flags.detail && scale >= 1) iteration_listing::write_row(wv_of(scale), cv(ai_packed), nwv);
  return Outcome::next;
}

Outcome Iteration::list_ai_absorbed() {
  if (flags.detail || flags.timing)
    w6vplt(" AIabs ", cv(ai_packed).data(), static_cast<int32_t>(std::min<int64_t>(npacked, ai_packed.size())),
           e(ctl::kListingUnit));
  if (flags.detail && scale >= 1) iteration_listing::write_row(wv_of(scale), cv(ai_packed), nwv);
  if (flags.timing) iteration_listing::store(" SSPinv ", store, CView1<int64_t>(w.rowptr.data(), n64));
  if (flags.detail) w6vtme(ctx.timecall, e(ctl::kListingUnit), " Ci reordered");
  return Outcome::next;
}

Outcome Iteration::list_scores() {
  if (flags.detail) iteration_listing::store(" SSPixp", store, CView1<int64_t>(w.rowptr.data(), n64));
  if (flags.timing) w6vtme(ctx.timecall, e(ctl::kListingUnit), " Score formed");
  if (!flags.detail) return Outcome::next;
  iteration_listing::vector(" Score", cv(scores_wv), nwv);
  iteration_listing::values(" Sigma2", {m.sigma2});
  return Outcome::next;
}

Outcome Iteration::list_update() {
  if (!flags.detail) return Outcome::next;
  // After the update, only the leading nwv(nwv+1)/2 entries are listed, as the variance of the
  // parameters.
  const int64_t inverse = static_cast<int64_t>(nwv) * (nwv + 1) / 2;
  w6vplt(" Var(g) ", cv(ai_packed).data(), static_cast<int32_t>(std::min<int64_t>(inverse, ai_packed.size())),
         e(ctl::kListingUnit));
  iteration_listing::vector(" Update", cv(gamma), np);
  return Outcome::next;
}

}  // namespace reml_iteration
