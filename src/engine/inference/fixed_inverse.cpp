/*
 * Copies parts of the inverse coefficient matrix, scaled by sigma2, into the model record. cxx
 * fills cfixed with the packed lower triangle of the fixed equations. For each Csparse name that
 * matches a factor, it calls aircinv to append that term's cells to csparse_id and csparse_val.
 * aircinv first counts its cells, sizes both arrays to count plus that number and fills from count
 * + 1, so count must hold the entries already kept.
 */
#include "engine/inference/fixed_inverse.h"

#include <algorithm>
#include <limits>
#include <string>

#include "engine/model/messages/error_handler.h"
#include "engine/model/arrays/alloc_utils.h"
#include "engine/model/records/fit_bundle.h"
#include "engine/model/state/fit_context.h"
#include "engine/setup/term_table.h"

namespace inference {

namespace {

using error_handler_type::add;
using error_handler_type::Msg;

void memory_failure(error_handler_type::error_handler& err, int64_t size, const char* routine) {
  add(err, Msg().code(error_handler_type::kMemoryFailure).size(size).routine(routine));
}

// Unallocated or out-of-range lookups read as 0, so a missing count adds nothing to the sums
// below.
int32_t entry(const lumexa::OwnedArray1<int32_t>& v, int64_t i) {
  return v.allocated() && i >= v.lbound() && i <= v.ubound() ? v(i) : 0;
}

}  // namespace

void aircinv(error_handler_type::error_handler& err, int32_t nfactp, const lumexa::OwnedArray1<int32_t>& counts, int32_t p, double sigma2,
             const inverse_view& cinv, int32_t neq, int32_t neqd, const lumexa::OwnedArray1<int32_t>& neword,
             int32_t& count, lumexa::OwnedArray2<int32_t>& id, lumexa::OwnedArray1<double>& val, int32_t request) {
  if (p < 1 || p > nfactp) return;
  int64_t first = 0, last = 0;
  // Position 1 covers every sparse equation neqd+1..neq. A later position starts after equation 1
  // (the response) and the earlier positions' counts: counts 3 and 4 give position 2 first = 2 + 3
  // = 5 and last = 5 - 1 + 4 = 8.
  if (p == 1) {
    first = static_cast<int64_t>(neqd) + 1;
    last = neq;
  } else {
    first = 2;
    for (int32_t k = 1; k < p; ++k) first += entry(counts, k);
    last = first - 1 + entry(counts, p);
  }
  if (first <= neqd) return;
  last = std::min<int64_t>(last, cinv.n());
  const mme::Store& st = *cinv.store;
  // A cell is kept when its column lies inside the block (first or later). For position 1, cells
  // holding zero are dropped as well.
  auto used = [&](int64_t c) { return st.links.col(c) >= first && (p != 1 || st.vals(c) != 0.0); };

  // The same walk runs twice, counting and then filling, so the array size and the entries written
  // match.
  int64_t added = 0;
  for (int64_t e = first; e <= last; ++e) {
    int64_t lo = 0, hi = 0;
    cinv.row(static_cast<int32_t>(e), lo, hi);
    for (int64_t c = hi; c >= lo; --c) added += used(c) ? 1 : 0;
  }
  const int64_t total = static_cast<int64_t>(count) + added;
  int32_t status = 0;
  if (total > std::numeric_limits<int32_t>::max()) {
    status = alloc_utils::kSizeOverflow;
  } else {
    alloc_utils::qem_allocate_integer_i4b_2d(id, 4, static_cast<int32_t>(total), &status, std::nullopt, -1, -1);
    if (status == 0)
      alloc_utils::qem_allocate_real_wp_1d(val, static_cast<int32_t>(total), &status, std::nullopt, std::nullopt, -1);
  }
  if (status != 0) {
    memory_failure(err, total, "AIRCINV");
    return;
  }
  const int32_t factor = entry(neword, p);
  int64_t k = count;
  for (int64_t e = first; e <= last; ++e) {
    int64_t lo = 0, hi = 0;
    cinv.row(static_cast<int32_t>(e), lo, hi);
    for (int64_t c = hi; c >= lo; --c) {
      if (!used(c)) continue;
      ++k;
      id(1, k) = factor;
      // Row and column are renumbered from 1 within the block.
      id(2, k) = static_cast<int32_t>(e - first + 1);
      id(3, k) = static_cast<int32_t>(st.links.col(c) - first + 1);
      id(4, k) = request;
      val(k) = sigma2 * st.vals(c);
    }
  }
  count = static_cast<int32_t>(total);
}

void cxx(reml_struct::reml_s& rs, const inter_arrays::inter_s& inter, const inverse_view& cinv, bool want_fixed,
         bool want_sparse) {
  class_model::model& m = *rs.mres;
  error_handler_type::error_handler& err = rs.context().einfo;
  // The R layer reads all three unconditionally, so every way out leaves them allocated.
  struct leave_allocated {
    class_model::model& m;
    ~leave_allocated() {
      if (!m.cfixed.allocated()) m.cfixed.allocate(1, 0);
      if (!m.csparse_val.allocated()) m.csparse_val.allocate(1, 0);
      if (!m.csparse_id.allocated()) m.csparse_id.allocate(0, 0);
    }
  } guard{m};
  // Clearing first means a request that fails or is skipped ends as an empty array, which the
  // guard then allocates with size zero.
  m.cfixed.deallocate();
  m.csparse_val.deallocate();
  m.csparse_id.deallocate();

  if (want_fixed) {
    int64_t nfix = 0;
    if (m.equations.allocated() && m.equations.cols() >= 3)
      for (int64_t t = 1; t <= m.equations.rows(); ++t)
        if (m.equations(t, 3) == 1) nfix += m.equations(t, 2) - m.equations(t, 1) + 1;
    // Fixed row r is inverse row r + 1 because equation 1 is the response, so the count is capped
    // at n - 1.
    nfix = std::max<int64_t>(std::min<int64_t>(nfix, cinv.n() - 1), 0);
    // Packed lower triangle by rows: 3 fixed equations give 6 values, in the order (1,1), (2,1),
    // (2,2), (3,1), (3,2), (3,3).
    const int64_t size = nfix * (nfix + 1) / 2;
    int32_t status = size > std::numeric_limits<int32_t>::max() ? alloc_utils::kSizeOverflow : 0;
    if (status == 0) alloc_utils::qem_allocate_real_wp_1d(m.cfixed, static_cast<int32_t>(size), &status);
    if (status != 0) {
      memory_failure(err, size, "GET_CFIXED");
      // A failure that is not fatal still goes on to the sparse requests.
      if (err.fatal) return;
    } else {
      int64_t k = 0;
      for (int32_t r = 1; r <= nfix; ++r)
        for (int32_t c = 1; c <= r; ++c) m.cfixed(++k) = m.sigma2 * cinv.element(r + 1, c + 1);
    }
  }

  if (want_sparse && rs.control != nullptr) {
    const lumexa::TextArray1& names = rs.control->Csparse;
    const int32_t requests = names.allocated() ? static_cast<int32_t>(names.size()) : 0;
    lumexa::OwnedArray1<int32_t> which, factor;
    int32_t status = 0;
    alloc_utils::qem_allocate_integer_i4b_1d(which, requests, &status);
    if (status == 0) alloc_utils::qem_allocate_integer_i4b_1d(factor, requests, &status);
    if (status != 0) {
      memory_failure(err, requests, "CXX");
    } else {
      int32_t pairs = 0;
      for (int32_t i = 1; i <= requests; ++i) {
        const lumexa::FText& name = names(names.lbound() + i - 1);
        const int32_t f = inter_arrays::which_facnam(inter, name.str());
        // Unmatched names warn and are dropped. which keeps the original request number, so each
        // appended cell records the request it came from.
        if (f == 0) {
          add(err,
              Msg("No match for " + name.trimmed_string() + " in the model").type(error_handler_type::kWarning));
          continue;
        }
        ++pairs;
        which(pairs) = i;
        factor(pairs) = f;
      }
      int32_t count = 0;
      for (int32_t k = 1; k <= pairs; ++k) {
        int32_t p = 1;
        while (p <= inter.nfactp && entry(inter.neword, p) != factor(k)) ++p;
        aircinv(err, inter.nfactp, inter.flevp, p, m.sigma2, cinv, inter.neq, inter.neqd, inter.neword, count, m.csparse_id,
                m.csparse_val, which(k));
        if (err.fatal) return;
      }
    }
  }
}

}  // namespace inference
