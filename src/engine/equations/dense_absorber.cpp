#include "engine/equations/dense_absorber.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <ostream>

#include "engine/equations/dense_pivot.h"
#include "engine/equations/elimination_kernels.h"
#include "engine/equations/ordering_setup.h"
#include "engine/model/messages/core_messages.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/text/listings.h"
#include "engine/model/numerics/random_numbers.h"

namespace mme {

namespace {

constexpr int32_t kWaldMarker = -113;

int32_t term_of(const Absorption& a, int32_t e) { return a.order.first(e); }

// Symmetric exchange of positions i and j (j < i) within rows 1..i; the eliminated rows above i
// keep naming the two equations by their old places (the solution pass follows that). Position j
// takes the tolerance of position i, which keeps its own.
void exchange(Store& st, int32_t i, int32_t j, lumexa::View1<double> tol) {
  for (int32_t k = 1; k <= j - 1; ++k) std::swap(st.d(i, k), st.d(j, k));
  std::swap(st.d(i, i), st.d(j, j));
  for (int32_t k = j + 1; k <= i - 1; ++k) std::swap(st.d(k, j), st.d(i, k));
  tol(j) = tol(i);
}

void singular(Absorption& a, int32_t i, int32_t e, double d, bool marked_before) {
  if (!marked_before) {
    a.order.set_first(e, -std::abs(term_of(a, e)));
    if (a.unit == lumexa::kDiagnosticUnit && a.iteration > 1 && d != 0.0) {
      auto& out = lumexa::diagnostic_output();
      const auto flags = out.flags();
      const auto precision = out.precision();
      out << " W6VXXA Extra singularity " << e << ' ' << i << ' ' << std::setprecision(16) << d << ' '
          << a.pivots(i) << ' ' << a.t << '\n';
      out.flags(flags);
      out.precision(precision);
    }
  }
  a.nsing += 1;
  a.soln(i) = 0.0;
  a.pivots(i) = 0.0;
}

}  // namespace

bool all_dense(const Store& st, bool dense_declared) {
  return st.count < 0 || (dense_declared && st.ndense >= st.n);
}

int32_t w6vxxa(Absorption& a) {
  Store& st = *a.store;
  const int32_t n = st.n, nd = st.ndense;
  if (n < 1 || nd < n) return a.fault;
  const int32_t top = static_cast<int32_t>(std::min<int64_t>({nd, a.pivots.size(), st.n}));

  a.t = base_tolerance(a.tol_exp1, a.tol_exp2, 0, a.iteration);
  a.nsing = 0;

  // Term boundaries of the Wald statistics: every equation is dense, so the first boundary is the
  // last equation and the current term the last one that has equations.
  int32_t boundary = 0, current = 0;
  const int32_t nterms = static_cast<int32_t>(a.term_sizes.size());
  if (a.wald.size() >= 2 && a.wald(1) == kWaldMarker) {
    current = nterms;
    if (current >= 1 && a.term_sizes(current) == 0) --current;
    if (current >= 1) {
      boundary = n;
      const int64_t cells = static_cast<int64_t>(current) * current;
      for (int64_t x = 1; x <= std::min<int64_t>(cells, a.wald.size()); ++x) a.wald(x) = 0;
      a.wald(2) = current;
    }
  }

  for (int32_t i = 2; i <= top; ++i) a.pivots(i) = dense_tolerance_at(a, i, st.d(i, i));

  a.base = st.count;
  a.logdet = 0.0;
  a.exchanges = 0;
  a.lagrangian_swaps = 0;
  for (int64_t k = 1; k <= a.term_ss.size(); ++k) a.term_ss(k) = 0.0;
  for (int64_t k = 1; k <= a.term_count.size(); ++k) a.term_count(k) = 0;
  for (int32_t i = 1; i <= n; ++i) a.invmap.set_second(i, 0);
  if (a.timing) w6vtme(a.ctx->timecall, a.unit, " Shuffled");
  a.free_pos = std::min(st.capacity, st.room());

  // The term capture works in the cells, all free on this path.
  auto capture = [&] {
    const int64_t low = std::max<int64_t>(st.count, 0);
    const int64_t room = std::max<int64_t>(a.free_pos - low, 0);
    w6vkam2(st, a.wald, lumexa::View1<double>(room > 0 ? &st.vals(low + 1) : nullptr, room), boundary, current,
            a.term_sizes, a.pivots);
  };

  for (int32_t i = n; i >= 2; --i) {
    // A pivot updates the i(i-1)/2 elements above it.
    if (lumexa::interrupted(&a.ctx->interrupt, int64_t{i} * i / 2)) return a.fault;
    const int32_t e = a.order.second(i);
    if (e < 1 || e > n) {
      a.soln(i) = 0.0;
      a.pivots(i) = 0.0;
      continue;
    }
    const double s0 = st.d(1, 1);
    if (term_of(a, e) < 0) {
      singular(a, i, e, st.d(i, i), true);
      if (i == boundary) capture();
      continue;
    }
    const bool accepted =
        accept_dense_pivot(a, i, e, [&](int32_t p, int32_t r) { exchange(st, p, r, a.pivots); });
    const int32_t ecur = a.order.second(i);
    const double d = st.d(i, i);
    if (!accepted) {
      singular(a, i, ecur, d, false);
      if (i == boundary) capture();
      continue;
    }
    a.logdet += std::log(std::fabs(d));
    if (i == boundary) capture();
    const int32_t term = term_of(a, ecur);
    if (term != 0 && std::abs(term) <= a.term_count.size()) a.term_count(std::abs(term)) += 1;
    const double q = 1.0 / d;
    a.pivots(i) = q;
    st.d(1, 1) -= q * st.d(i, 1) * st.d(i, 1);
    dense_pivot_update(st, i, q, a.threads, a.grain);
    if (term != 0 && std::abs(term) <= a.term_ss.size()) a.term_ss(std::abs(term)) += s0 - st.d(1, 1);
  }
  if (boundary == 1) capture();
  if (nd <= a.ends.size()) a.ends(nd) = a.free_pos;

  // Solutions, forward. A row eliminated before a dense exchange names the two exchanged
  // equations by their places before it: sigma (in scratch) maps such a column to the position
  // that holds the solution it needs.
  for (int32_t k = 1; k <= n; ++k) a.scratch(k) = k;
  auto sigma = [&](int32_t c) { return static_cast<int32_t>(a.scratch(c)); };
  // The draw solves the same factor with a deviate in place of the right-hand side, as the
  // supernodal absorber draws it: u = M'^-1 D^-1/2 z has variance v C^-1.
  const bool drawing = a.draw_low >= 1 && a.draw.size() >= n;
  if (drawing) std::fill(a.draw.data(), a.draw.data() + n, 0.0);
  for (int32_t i = 2; i <= n; ++i) {
    const double q = a.pivots(i);
    const int32_t e = a.order.second(i);
    if (q == 0.0 || e < 1 || e > n || term_of(a, e) < 0) {
      for (int32_t j = 1; j <= i; ++j) st.d(i, j) = 0.0;
      a.soln(i) = 0.0;
    } else {
      double r = st.d(i, 1);
      for (int32_t j = 2; j <= i - 1; ++j) r -= st.d(i, j) * a.soln(sigma(j));
      a.soln(i) = q * r;
      if (drawing && e > a.draw_low && e <= a.draw_high) {
        double u = 0.0;
        for (int32_t j = 2; j <= i - 1; ++j) u -= st.d(i, j) * a.draw(sigma(j));
        a.draw(i) = q * u + w6vnrv(*a.ctx, a.draw_variance) * std::sqrt(std::fabs(q));
      }
    }
    const int32_t partner = a.invmap.second(i);
    if (partner >= 1 && partner < i) std::swap(a.scratch(i), a.scratch(partner));
  }
  w6vxxi(a.soln, a.scratch, a.order, n);
  if (drawing) w6vxxi(a.draw, a.scratch, a.order, n);
  return a.fault;
}

}  // namespace mme
