#include "engine/equations/absorber.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <ostream>
#include <system_error>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/equations/absorber_reorder.h"
#include "engine/equations/absorber_subtrees.h"
#include "engine/equations/cmat_files.h"
#include "engine/equations/dense_pivot.h"
#include "engine/equations/elimination_kernels.h"
#include "engine/equations/ordering_setup.h"
#include "engine/equations/term_capture.h"
#include "engine/model/messages/core_messages.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/messages/fault_codes.h"
#include "engine/model/text/fortran_format.h"
#include "engine/model/text/listings.h"
#include "engine/model/state/fit_context.h"
#include "engine/model/numerics/random_numbers.h"

namespace mme {

namespace {

constexpr int32_t kWaldMarker = -113;
// Dense positions from here on may start a dense node.
constexpr int32_t kDenseNodeMin = 500;

// 10^k formed in single precision, as the tolerance exponents always were.
double single_power_of_ten(int32_t k) {
  float p = 1.0f;
  // Past 10^38 the single-precision power is infinite, so a huge exponent need not be walked.
  const int64_t n = k < 0 ? -static_cast<int64_t>(k) : k;
  for (int64_t j = 0; j < n && std::isfinite(p); ++j) p *= 10.0f;
  return static_cast<double>(k < 0 ? 1.0f / p : p);
}

int32_t term_of(const Absorption& a, int32_t e) { return a.order.first(e); }

void add_term_count(Absorption& a, int32_t e) {
  const int32_t k = std::abs(term_of(a, e));
  if (k >= 1 && k <= a.term_count.size()) a.term_count(k) += 1;
}

void add_term_ss(Absorption& a, int32_t e, double drop) {
  const int32_t k = std::abs(term_of(a, e));
  if (k >= 1 && k <= a.term_ss.size()) a.term_ss(k) += drop;
}

// Singular equation: its term is marked for the rest of the fit.
void declare_singular(Absorption& a, int32_t i, int32_t e, double d) {
  a.order.set_first(e, -std::abs(term_of(a, e)));
  if (a.unit == lumexa::kDiagnosticUnit && a.iteration > 1 && d != 0.0) {
    lumexa::diagnostic_output() << " XXAO Extra singularity " << e << ' ' << i << ' ' << static_cast<float>(d)
                                << ' ' << static_cast<float>(a.pivots(i)) << ' ' << static_cast<float>(a.t)
                                << '\n';
  }
  a.nsing += 1;
  a.soln(i) = 0.0;
  a.pivots(i) = 0.0;
}

void insertion_errors(error_handler_type::error_handler& err, int64_t misses) {
  if (misses > 0) w6verror(err, "IL insertion error XXAO 683", 2);
}

// A pivot below t whose row holds a strong coupling to an equation with a sound diagonal (a
// constraint equation placed before its partner): the pivot is replaced by 2a^2/|diagonal| so the
// elimination can go on, and the pair (i, c) is recorded in the position map for the reordering
// at the end. Returns the pivot to test.
double lagrangian_test(Absorption& a, int32_t i, int32_t e, int64_t end_i, double d) {
  Store& st = *a.store;
  const int64_t diag_cell = a.free_pos + 1;
  for (int64_t p = diag_cell + 1; p <= end_i; ++p) {
    const int32_t c = st.links.col(p);
    if (c <= st.ndense) break;
    const double av = st.vals(p);
    if (!(std::fabs(av) > 100.0 * a.t)) continue;
    const double dc = st.vals(a.base + a.key(c) - 1);
    if (!(std::fabs(dc) >= a.t)) continue;
    namespace fmt = lumexa::fortran;
    lumexa::diagnostic_output() << " Move " << fmt::edit_i(i, 9) << " [" << fmt::edit_i0(e) << "] to "
                                << fmt::edit_i(c, 9) << " [" << fmt::edit_i0(a.order.second(c)) << "]"
                                << fmt::edit_g(static_cast<float>(d), 12, 4)
                                << fmt::edit_g(static_cast<float>(av), 12, 4)
                                << fmt::edit_g(static_cast<float>(dc), 12, 4) << '\n';
    const double dn = 2.0 * av * av / std::fabs(dc);
    st.vals(diag_cell) = dn;
    a.lagrangian_swaps += 1;
    if (a.lagrangian_swaps <= a.posmap.pairs()) a.posmap.set(a.lagrangian_swaps, i, c);
    return dn;
  }
  return d;
}

// End with Lagrangian swaps: for each recorded (i, c), the equation at c moves to i and those at
// c + 1 .. i move down one; later pairs follow the shift. The saved pattern no longer fits.
void apply_lagrangian_swaps(Absorption& a) {
  const Store& st = *a.store;
  a.key(0) = 0;
  const int32_t count = static_cast<int32_t>(std::min<int64_t>(a.lagrangian_swaps, a.posmap.pairs()));
  for (int32_t j = 1; j <= count; ++j) {
    const int32_t i = a.posmap.first(j), c = a.posmap.second(j);
    if (c >= i || c < 1 || i > st.n) continue;
    const int32_t moved = a.order.second(c);
    for (int32_t p = c; p < i; ++p) a.order.set_second(p, a.order.second(p + 1));
    a.order.set_second(i, moved);
    for (int32_t m = j + 1; m <= count; ++m) {
      int32_t im = a.posmap.first(m), cm = a.posmap.second(m);
      if (im > c && im < i) --im;
      if (cm > c && cm < i) --cm;
      a.posmap.set(m, im, cm);
    }
  }
  if (a.timing && st.n < 70) {
    auto& out = lumexa::diagnostic_output();
    int32_t on_line = 0;
    for (int32_t p = st.ndense + 1; p <= st.n; ++p) {
      out << lumexa::fortran::edit_i(a.order.second(p), 3);
      if (++on_line == 20) {
        out << '\n';
        on_line = 0;
      }
    }
    if (on_line > 0) out << '\n';
  }
}

// The user's trigger for the C dump: only its presence in the working directory counts.
bool trigger_file_present() {
  std::error_code ec;
  return std::filesystem::exists("CMAT.RCV", ec) && !ec;
}

// Ca: the factor rows lie at ends(i-1) + 1 .. ends(i), pivot lowest and right-hand side highest;
// the writer takes the cells after the first of keys(i-1) + 1 .. keys(i), so the keys it gets
// end one cell below each right-hand side.
void write_absorbed(const Absorption& a) {
  const Store& st = *a.store;
  const int32_t nd = st.ndense, n = st.n;
  std::vector<int64_t> keys(static_cast<std::size_t>(n) + 1, 0);
  for (int32_t i = nd; i <= n; ++i) keys[static_cast<std::size_t>(i)] = a.ends(i) - 1;
  cawrite(*a.ctx, st, lumexa::View1<const int64_t>(keys.data(), n + 1, 0), a.unit);
}

// The bookkeeping of the positions above the cut, in the serial loop's order and with its sums.
// False when the message record turned fatal before a pair's report.
bool book_bottom(Absorption& a, const BottomRun& run) {
  const int32_t n = a.store->n;
  for (int32_t i = n; i > run.cut; --i) {
    const BottomStep& s = run.at(i);
    const int32_t e = a.order.second(i);
    switch (s.kind) {
      case BottomKind::absent:
      case BottomKind::no_response:
        a.soln(i) = 0.0;
        a.pivots(i) = 0.0;
        break;
      case BottomKind::empty_row:
        a.order.set_first(e, 0);
        a.soln(i) = 0.0;
        a.pivots(i) = 0.0;
        break;
      case BottomKind::unusable:
        a.nsing += 1;
        a.soln(i) = 0.0;
        a.pivots(i) = 0.0;
        break;
      case BottomKind::singular:
        declare_singular(a, i, e, s.d);
        break;
      case BottomKind::single:
        a.logdet += std::log(std::fabs(s.d));
        a.pivots(i) = 1.0 / s.d;
        add_term_count(a, e);
        insertion_errors(a.ctx->einfo, s.missed ? 1 : 0);
        add_term_ss(a, e, s.drop);
        break;
      case BottomKind::pair_upper: {
        a.logdet += std::log(std::fabs(s.d));
        a.pivots(i) = 1.0 / s.d;
        add_term_count(a, e);
        if (a.ctx->einfo.fatal) return false;
        insertion_errors(a.ctx->einfo, s.missed ? 1 : 0);
        add_term_ss(a, e, s.drop);
        const int32_t ek = a.order.second(i - 1);
        add_term_count(a, ek);
        a.logdet += std::log(std::fabs(s.pivot_k));
        a.pivots(i - 1) = 1.0 / s.pivot_k;
        add_term_ss(a, ek, run.at(i - 1).drop);
        break;
      }
      case BottomKind::pair_lower:
        break;
    }
  }
  return true;
}

}  // namespace

double base_tolerance(int32_t k1, int32_t k2, int32_t n, int32_t iteration) {
  double t = single_power_of_ten(k1) * 1e-9;
  if (n > 1000000) t *= 5.0;
  if (iteration >= 2) t *= single_power_of_ten(k2 - 1);
  return t;
}

void w6vkam2(Store& st, lumexa::View1<int32_t> wald, lumexa::View1<double> scratch, int32_t& boundary,
             int32_t& current_term, lumexa::View1<const int32_t> term_sizes, lumexa::View1<double> inverse_pivots) {
  inference::w6vkam2(lumexa::View1<const double>(st.dense.data(), st.dense.size()), wald, scratch, boundary,
                     current_term, term_sizes,
                     lumexa::View1<const double>(inverse_pivots.data(), inverse_pivots.size()));
}

int32_t w6vxxail(Absorption& a) {
  Store& st = *a.store;
  const int32_t nd = st.ndense, n = st.n;
  if (nd < 1 || nd > n || n < 1) return a.fault;
  const int64_t cap = std::min(st.capacity, st.room());

  // Base tolerance.
  a.t = base_tolerance(a.tol_exp1, a.tol_exp2, n, a.iteration);

  // Term boundaries for the Wald statistics.
  int32_t boundary = 0, current = 0;
  const int32_t nterms = static_cast<int32_t>(a.term_sizes.size());
  if (a.wald.size() >= 2 && a.wald(1) == kWaldMarker) {
    int64_t m = n;
    int32_t k = nterms;
    while (m > nd && k >= 1) {
      m -= a.term_sizes(k);
      --k;
    }
    if (k >= 1 && a.term_sizes(k) == 0) --k;
    boundary = static_cast<int32_t>(std::max<int64_t>(m, 0));
    current = k;
    if (current >= 1) {
      const int64_t cells = static_cast<int64_t>(current) * current;
      for (int64_t x = 1; x <= std::min<int64_t>(cells, a.wald.size()); ++x) a.wald(x) = 0;
      a.wald(2) = current;
    } else {
      boundary = 0;
    }
  }

  // Dense pivot tolerances.
  for (int32_t i = 2; i <= nd; ++i) a.pivots(i) = dense_tolerance_at(a, i, st.d(i, i));

  // C as assembled, on the first iteration.
  if (a.iteration == 1) {
    if (a.dump_c == 0 && trigger_file_present()) a.dump_c = -1;
    if (a.dump_c != 0 || a.ctx->ecode.dump_cmat) cwrite(*a.ctx, st, a.unit, a.dump_c);
  }

  // The sparse rows in the new order (on a first iteration with the symbolic factor: a long step).
  if (lumexa::interrupted(&a.ctx->interrupt, st.count)) return a.fault;
  if (n > nd) {
    if (!absorber_reorder(a, cap)) return a.fault;
  } else {
    a.base = st.count;
  }
  if (lumexa::interrupted(&a.ctx->interrupt, st.count)) return a.fault;

  // Start of the elimination.
  a.logdet = 0.0;
  a.exchanges = 0;
  a.lagrangian_swaps = 0;
  a.nsing = 0;
  for (int64_t k = 1; k <= a.term_ss.size(); ++k) a.term_ss(k) = 0.0;
  for (int64_t k = 1; k <= a.term_count.size(); ++k) a.term_count(k) = 0;
  for (int32_t i = 1; i <= nd; ++i) a.invmap.set_second(i, 0);
  if (a.timing) w6vtme(a.ctx->timecall, a.unit, " C reordered");
  if (a.iteration == 1) {
    if (a.dump_cp > 0 || a.ctx->ecode.dump_cpmat)
      cpwrite(*a.ctx, st, lumexa::View1<const int64_t>(a.key.data(), a.key.size(), a.key.lbound()), a.base, a.unit,
              a.dump_cp);
    if (a.dump_cp + a.dump_ca > 0 || a.ctx->ecode.dump_camat || a.ctx->ecode.dump_cpmat)
      ceowrite(*a.ctx, a.order, n);
  }
  a.free_pos = cap;

  // The term capture works in the cells between the working cells and the factor, which the
  // dense elimination leaves alone.
  auto capture = [&] {
    const int64_t low = std::max<int64_t>(st.count, 0);
    const int64_t room = std::max<int64_t>(a.free_pos - low, 0);
    w6vkam2(st, a.wald, lumexa::View1<double>(room > 0 ? &st.vals(low + 1) : nullptr, room), boundary, current,
            a.term_sizes, a.pivots);
  };

  // Elimination, from the last position to the second.
  int32_t pending = 0;  // lowest equation of a pair eliminated with the position above it
  int32_t dense_limit = n;  // highest dense position not yet absorbed
  int32_t start = n;
  a.bottom_cut = 0;
  if (n > nd) {
    BottomRun run;
    if (absorb_bottom(a, cap, run)) {
      if (!book_bottom(a, run)) return a.fault;
      start = run.cut;
      a.bottom_cut = run.cut;
    }
  }
  // Work of the pivot taken last, for the interrupt watch: about half its row's length squared.
  int64_t done = 1;
  lumexa::InterruptPoller* const watch = &a.ctx->interrupt;
  for (int32_t i = start; i >= 2; --i) {
    if (pending != 0 && i > nd) {
      if (i == pending) pending = 0;
      continue;
    }
    if (lumexa::interrupted(watch, done)) return a.fault;
    done = 1;
    const int32_t e = a.order.second(i);
    if (e < 1 || e > n) {
      a.soln(i) = 0.0;
      a.pivots(i) = 0.0;
      continue;
    }
    if (i > nd) {
      int64_t end_i = 0;
      double d = w6vxilbll(st.vals, st.links, st.count, a.base, a.free_pos, nd, n, a.key, i, end_i, a.timing,
                           a.fault, a.unit);
      a.ends(i) = end_i;
      done += (end_i - a.free_pos) * (end_i - a.free_pos) / 2;
      if (a.fault == fault_codes::kFactorOverlap) {
        a.fault = fault_codes::kCopyOverlap;
        return a.fault;
      }
      if (st.links.col(end_i) == 0) {
        a.order.set_first(e, 0);
        a.soln(i) = 0.0;
        a.pivots(i) = 0.0;
        continue;
      }
      if (end_i <= a.free_pos + 1 || term_of(a, e) < 0) {
        a.nsing += 1;
        a.soln(i) = 0.0;
        a.pivots(i) = 0.0;
        continue;
      }
      if (st.links.col(a.base + a.key(i - 1)) > 1) {
        a.soln(i) = 0.0;
        a.pivots(i) = 0.0;
        continue;
      }
      if (a.lagrangian_test && std::fabs(d) < a.t && end_i - a.free_pos > 2) d = lagrangian_test(a, i, e, end_i, d);
      if (!(std::fabs(d) > a.t && std::fabs(d) > a.pivots(i))) {
        declare_singular(a, i, e, d);
        continue;
      }
      a.logdet += std::log(std::fabs(d));
      const double q = 1.0 / d;
      a.pivots(i) = q;
      add_term_count(a, e);
      if (a.supernode_switch != 1 && pair_follows(a, i, a.free_pos, end_i, d)) {
        const int64_t below = a.base + a.key(i - 1) - 2;
        if (i - 1 > nd + 100 && below >= a.base + a.key(i - 2) && st.links.col(below) == i - 2) {
          const int32_t low = w6vxilaaall(a.ctx->einfo, st, a.base, a.key, a.free_pos, a.ends, i,
                                          lumexa::View1<const double>(a.pivots.data(), a.pivots.size()), a.pivots,
                                          a.logdet, a.scratch, a.order, a.threads, a.fault, a.grain, watch);
          if (a.fault > 0 || watch->stopped()) return a.fault;
          done *= i - low + 1;
          pending = low;
          for (int32_t k = i; k >= low; --k) {
            const int32_t ek = a.order.second(k);
            if (k < i) add_term_count(a, ek);
            add_term_ss(a, ek, a.scratch(i - k + 1));
          }
          continue;
        }
        pending = i - 1;
        const int32_t k = i - 1, ek = a.order.second(k);
        const PairResult r =
            w6vxilall(a.ctx->einfo, st, a.base, a.key, a.free_pos, a.ends, i, a.pivots(k), a.threads, a.fault, a.grain);
        if (a.ctx->einfo.fatal || a.fault > 0) return a.fault;
        insertion_errors(a.ctx->einfo, r.misses);
        add_term_ss(a, e, r.drop_i);
        if (r.pivot_k == 0.0) {
          a.nsing += 1;
          a.soln(k) = 0.0;
          a.pivots(k) = 0.0;
        } else {
          add_term_count(a, ek);
          a.logdet += std::log(std::fabs(r.pivot_k));
          a.pivots(k) = 1.0 / r.pivot_k;
          add_term_ss(a, ek, r.drop_k);
        }
        continue;
      }
      const double d11 = st.d(1, 1);
      insertion_errors(a.ctx->einfo, sparse_pivot_update(st, a.base, a.key, a.free_pos, end_i, q, a.threads, a.grain));
      if (st.count >= cap) {
        w6vflt(a.fault, fault_codes::capacity(i));
        return a.fault;
      }
      add_term_ss(a, e, d11 - st.d(1, 1));
      continue;
    }

    // Dense position; those above the dense limit went with a dense node.
    if (i > dense_limit) continue;
    done += int64_t{i} * i / 2;
    if (term_of(a, e) < 0) {
      a.nsing += 1;
      a.soln(i) = 0.0;
      a.pivots(i) = 0.0;
      if (i == boundary) capture();
      continue;
    }
    const bool accepted =
        accept_dense_pivot(a, i, e, [&](int32_t p, int32_t r) { swapdense(st, p, r, a.pivots); });
    const int32_t ecur = a.order.second(i);
    const double d = st.d(i, i);
    if (!accepted) {
      declare_singular(a, i, ecur, d);
      if (i == boundary) capture();
      continue;
    }
    if (i == boundary) capture();
    a.logdet += std::log(std::fabs(d));
    const double q = 1.0 / d;
    if (i >= kDenseNodeMin && a.pivots(i - 1) <= st.d(i - 1, i - 1) - q * st.d(i, i - 1) * st.d(i, i - 1)) {
      a.pivots(i) = q;
      dense_limit = dsminodeabs(st, i, kDenseNodeWidth, lumexa::View1<const double>(a.pivots.data(), a.pivots.size()),
                                a.pivots, a.order, a.logdet, a.threads, a.grain);
      done *= i - dense_limit;
      // The node's drop of element (1, 1) is booked equation by equation.
      for (int32_t k = i; k > dense_limit; --k) {
        const double qk = 1.0 / st.d(k, k);
        a.pivots(k) = qk;
        const int32_t ek = a.order.second(k);
        if (term_of(a, ek) > 0) {
          add_term_count(a, ek);
          add_term_ss(a, ek, qk * st.d(k, 1) * st.d(k, 1));
        }
      }
      continue;
    }
    a.pivots(i) = q;
    add_term_count(a, ecur);
    const double d11 = st.d(1, 1);
    st.d(1, 1) -= q * st.d(i, 1) * st.d(i, 1);
    dense_pivot_update(st, i, q, a.threads, a.grain);
    add_term_ss(a, ecur, d11 - st.d(1, 1));
  }

  // Constraint equations that met their coupled equation too early: the order is changed and
  // the caller assembles and absorbs again.
  if (a.lagrangian_swaps > 0) {
    apply_lagrangian_swaps(a);
    return a.fault;
  }

  // End of the elimination.
  if (boundary == 1) capture();
  a.ends(nd) = a.free_pos;
  if (a.iteration == 1 && (a.dump_ca > 0 || a.ctx->ecode.dump_camat)) write_absorbed(a);

  // Solutions, forward in the new order. Rows eliminated before a dense exchange name the two
  // exchanged equations by their places before it: sigma (in scratch(1..nd)) maps a dense column
  // of the row in hand to the position whose solution it needs.
  for (int32_t k = 1; k <= nd; ++k) a.scratch(k) = k;
  auto sigma = [&](int32_t c) { return c <= nd ? static_cast<int32_t>(a.scratch(c)) : c; };
  // The draw solves the same factor with a deviate in place of the right-hand side: with
  // C = M D M', u = M'^-1 D^-1/2 z has variance v C^-1. Equations outside the range stay 0, so
  // each draw depends only on the equations of the range.
  const bool drawing = a.draw_low >= 1 && a.draw.size() >= n;
  if (drawing) std::fill(a.draw.data(), a.draw.data() + n, 0.0);
  auto in_range = [&](int32_t i) {
    const int32_t e = a.order.second(i);
    return drawing && e > a.draw_low && e <= a.draw_high;
  };
  // A negative pivot (a constraint equation) has no real square root; its magnitude scales the deviate.
  auto deviate = [&](double q) { return w6vnrv(*a.ctx, a.draw_variance) * std::sqrt(std::fabs(q)); };
  for (int32_t i = 2; i <= n; ++i) {
    const double q = a.pivots(i);
    if (i <= nd) {
      if (q == 0.0) {
        for (int32_t j = 1; j <= i; ++j) st.d(i, j) = 0.0;
      } else {
        double r = st.d(i, 1);
        for (int32_t j = 2; j <= i - 1; ++j) r -= st.d(i, j) * a.soln(sigma(j));
        a.soln(i) = q * r;
        if (in_range(i)) {
          double u = 0.0;
          for (int32_t j = 2; j <= i - 1; ++j) u -= st.d(i, j) * a.draw(sigma(j));
          a.draw(i) = q * u + deviate(q);
        }
      }
      const int32_t partner = a.invmap.second(i);
      if (partner >= 1 && partner < i) std::swap(a.scratch(i), a.scratch(partner));
      continue;
    }
    if (q == 0.0) continue;
    const int64_t f = a.ends(i);
    if (f == 0) continue;
    if (st.links.col(f) != 1) {
      a.soln(i) = 0.0;
      continue;
    }
    double r = st.vals(f);
    for (int64_t p = f - 1; p > a.ends(i - 1) + 1; --p) r -= st.vals(p) * a.soln(sigma(st.links.col(p)));
    a.soln(i) = q * r;
    if (in_range(i)) {
      double u = 0.0;
      for (int64_t p = f - 1; p > a.ends(i - 1) + 1; --p) u -= st.vals(p) * a.draw(sigma(st.links.col(p)));
      a.draw(i) = q * u + deviate(q);
    }
  }
  w6vxxi(a.soln, a.scratch, a.order, n);
  if (drawing) w6vxxi(a.draw, a.scratch, a.order, n);
  return a.fault;
}

}  // namespace mme
