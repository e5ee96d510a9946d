/*
 * Solves the mixed-model equations iteratively, without reordering or factoring them. w6vslv
 * decodes the solver code, zeroes the solution and work vectors, and sets each term's count to its
 * size. dense_start then gives starting values for the dense block. When sparse rows exist, w6vslv
 * lowers nedf by the counts of fixed terms and, if degrees of freedom remain, runs
 * conjugate_gradients or gauss_seidel. finish then forms the residual sum of squares, sigma2 and
 * the per-term sums. The steps reuse soln, acc, scratch and work of IterativeSolve as different
 * vectors, so dense_start must run first and finish last.
 */
#include "engine/equations/iterative_solver.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>

#include "engine/model/messages/core_messages.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/text/fortran_format.h"

namespace mme {

namespace {

namespace fmt = lumexa::fortran;
using lumexa::View1;

constexpr int32_t kDefaultLimit = 12000;
// Pivots and dense diagonals at or below this size in magnitude count as singular in the dense
// start.
constexpr double kStartPivot = 1e-9;
// Gauss-Seidel ends once log10 of squared changes over squared solutions falls to -10, gradients
// at -9; from sweep six on, a measure above 1 ends the sweeps as divergent.
constexpr double kSweepConverged = -10.0;
constexpr double kGradientConverged = -9.0;
constexpr double kDiverged = 1.0;

// Calls f(column, value) for the off-diagonal cells of started sparse row i (columns ascending)
// and returns its diagonal (0 when the row has none); absent rows give 0 and no cells. `b` takes
// the right-hand side.
template <class F>
double walk_row(const Store& st, int32_t i, double& b, bool& present, F&& f) {
  const int64_t h = st.head(i);
  b = 0.0;
  present = false;
  // The head cell carries the right-hand side; a row whose head has no column or no next cell was
  // never started.
  if (st.links.col(h) <= 0 || st.links.next(h) <= 0) return 0.0;
  present = true;
  b = st.vals(h);
  double g = 0.0;
  for (int64_t c = st.links.next(h); c > 0; c = st.links.next(c)) {
    const int32_t col = st.links.col(c);
    // The walk ends at the diagonal, so cells stored past it are not visited and f sees only
    // columns below i.
    if (col == i) {
      g = st.vals(c);
      break;
    }
    if (col >= 1 && col < i) f(col, st.vals(c));
  }
  return g;
}

bool stop_file_found() {
  std::error_code ec;
  if (!std::filesystem::exists(kStopFile, ec) || ec) return false;
  // Found once, it is used up; a file that cannot be removed still ends the sweeps.
  std::remove(kStopFile);
  return true;
}

std::string round_line(int32_t k, double m) {
  std::string text = " Round " + fmt::edit_i(k, 6) + fmt::edit_f(m, 10, 3);
  // For example round 20 gives 7 characters of label, 6 of count and 10 of measure, 23 in all,
  // then padded to 72.
  text.resize(72, ' ');
  return text;
}

// Sets the starting values of the dense equations; singular ones keep 0, lose their term mark
// and a count of their term.
void dense_start(IterativeSolve& s) {
  const Store& st = *s.store;
  const int32_t nd = std::min(st.ndense, st.n);
  if (nd < 2) return;
  auto mark_singular = [&](int32_t i) {
    s.soln(i) = 0.0;
    const int32_t t = s.order.first(i);
    s.order.set_first(i, 0);
    if (t >= 1 && t <= s.term_count.size()) s.term_count(t) -= 1;
  };
  // Packed lower triangle with column 1 as the right-hand side: for nd = 3 this is 6 cells, W(2,1)
  // at 2 and W(3,3) at 6.
  const int64_t dsize = static_cast<int64_t>(nd) * (nd + 1) / 2;
  if (dsize <= s.scratch.size()) {
    View1<double> w = s.scratch;
    std::copy(st.dense.data(), st.dense.data() + dsize, w.data());
    auto W = [&](int64_t i, int64_t j) -> double& { return w(i * (i - 1) / 2 + j); };
    // Eliminates from the last row up: each row's coupling is subtracted from the rows above it,
    // right-hand side included, leaving a lower-triangular system that is solved forward from
    // equation 2.
    for (int32_t i = nd; i >= 3; --i) {
      const double p = W(i, i);
      // The negated test also treats a NaN pivot as singular.
      if (!(std::fabs(p) > kStartPivot)) {
        mark_singular(i);
        continue;
      }
      for (int32_t j = 2; j <= i - 1; ++j) {
        const double f = W(i, j) / p;
        if (f == 0.0) continue;
        for (int32_t k = 1; k <= j; ++k) W(j, k) -= f * W(i, k);
      }
    }
    if (std::fabs(W(2, 2)) > kStartPivot)
      s.soln(2) = W(2, 1) / W(2, 2);
    else
      mark_singular(2);
    // Equations without a term or marked singular keep their 0.
    for (int32_t i = 3; i <= nd; ++i) {
      if (s.order.first(i) < 1) continue;
      double r = W(i, 1);
      for (int32_t j = 2; j <= i - 1; ++j) r -= W(i, j) * s.soln(j);
      s.soln(i) = r / W(i, i);
    }
    return;
  }
  // When the copy does not fit, one backward pass from zero gives the start, with acc carrying the
  // upper-half terms of rows already solved; here diagonals must be positive.
  for (int32_t i = nd; i >= 2; --i) {
    const double g = st.d(i, i);
    if (!(g > 0.0)) {
      mark_singular(i);
      continue;
    }
    s.soln(i) = (st.d(i, 1) + s.acc(i)) / g;
    for (int32_t j = 2; j <= i - 1; ++j) s.acc(j) -= st.d(i, j) * s.soln(i);
  }
  // acc is cleared because the iterations use it again from zero.
  for (int32_t i = 1; i <= nd; ++i) s.acc(i) = 0.0;
}

void report_round(const IterativeSolve& s, int32_t k, double m) {
  const std::string text = round_line(k, m);
  w6vcormsg(s.err(), text, 1);
  if (s.timing) lumexa::diagnostic_output() << ' ' << text << '\n';
}

// Backward Gauss-Seidel sweeps; the change of each equation in scratch, the previous one in work.
void gauss_seidel(IterativeSolve& s, int32_t limit, double relax) {
  const Store& st = *s.store;
  const int32_t n = st.n, nd = std::min(st.ndense, st.n);
  View1<double> x = s.soln, a = s.acc, change = s.scratch, previous = s.work;
  for (int32_t i = 1; i <= n; ++i) change(i) = 0.0;
  for (int32_t k = 1;; ++k) {
    s.rounds = k;
    // a(i) gathers minus the upper-half products of rows already updated this sweep, so each sweep
    // starts it at 0.
    for (int32_t i = 1; i <= n; ++i) a(i) = 0.0;
    double sc = 0.0, sv = 0.0;
    auto record = [&](int32_t i, double u) {
      previous(i) = change(i);
      change(i) = u - x(i);
      x(i) = u;
      sc += change(i) * change(i);
      sv += u * u;
    };
    // Sparse rows run from the last down; pushing x(i) into a(j) for j < i lets the one stored
    // lower half act as the full symmetric row.
    for (int32_t i = n; i > nd; --i) {
      double b = 0.0;
      bool present = false;
      const double g = walk_row(st, i, b, present, [&](int32_t j, double v) { a(i) -= v * x(j); });
      if (!present) continue;
      a(i) += b;
      // A zero diagonal (an equation with no information) cannot be solved for: it stays at 0.
      if (a(i) == 0.0 || g == 0.0) {
        x(i) = 0.0;
        continue;
      }
      record(i, a(i) / g);
      const double xi = x(i);
      walk_row(st, i, b, present, [&](int32_t j, double v) { a(j) -= v * xi; });
    }
    // Dense rows follow and take in the sparse solutions just found through a.
    for (int32_t i = nd; i >= 2; --i) {
      const double g = st.d(i, i);
      if (g == 0.0 || s.order.first(i) < 1) continue;
      double r = a(i) + st.d(i, 1);
      for (int32_t j = 2; j <= i - 1; ++j) r -= st.d(i, j) * x(j);
      a(i) = r;
      record(i, r / g);
      for (int32_t j = 2; j <= i - 1; ++j) a(j) -= st.d(i, j) * x(i);
    }
    // The stop file ends the run before the measure is formed, so measure keeps the previous
    // sweep's value.
    if (stop_file_found()) {
      s.stopped = true;
      return;
    }
    // For example sc = 1e-12 and sv = 1 give m = -12, below -10, so the sweeps end.
    const double m = std::log10(sc / sv);
    s.measure = m;
    // Sweeps 10, 20 up to 90 are reported, then every hundredth.
    const bool noted = k < 100 ? k % 10 == 0 : k % 100 == 0;
    if (noted) report_round(s, k, m);
    // Sums that overflowed are no convergence; 0/0 (nothing changed, nothing left) is.
    if (!std::isfinite(sc) || !std::isfinite(sv) || (m > kDiverged && k >= 6)) {
      w6vcormsg(s.err(), " Convergence failure.", 4);
      if (relax > 0.0) w6vcormsg(s.err(), " Try reducing the acceleration factor.", 2);
      s.diverged = true;
      return;
    }
    // The final line is written whether the limit or convergence ended the sweeps.
    if (k < limit && m > kSweepConverged) continue;
    w6vcormsg(s.err(), round_line(k, m), 1);
    return;
  }
}

// Conjugate gradients with the diagonal preconditioner; r in scratch, p in work, z in acc.
void conjugate_gradients(IterativeSolve& s, int32_t limit) {
  const Store& st = *s.store;
  const int32_t n = st.n, nd = std::min(st.ndense, st.n);
  View1<double> x = s.soln, r = s.scratch, p = s.work, z = s.acc, mp = s.precond;
  // Equation 1 stays out of every iteration; rows without a diagonal keep a preconditioner of 1.
  for (int32_t i = 1; i <= n; ++i) {
    r(i) = 0.0;
    p(i) = x(i);
    mp(i) = 1.0;
  }
  for (int32_t i = nd + 1; i <= n; ++i) {
    double b = 0.0;
    bool present = false;
    const double g = walk_row(st, i, b, present, [](int32_t, double) {});
    if (!present) continue;
    r(i) = b;
    if (g != 0.0) mp(i) = 1.0 / g;
  }
  for (int32_t i = 2; i <= nd; ++i) {
    r(i) = st.d(i, 1);
    if (st.d(i, i) != 0.0) mp(i) = 1.0 / st.d(i, i);
    // A dense equation the start found singular stays at 0: no direction ever moves it.
    if (s.order.first(i) < 1) mp(i) = 0.0;
  }
  // q = A p into the accumulator.
  auto product = [&] {
    // Each lower cell v at (i, j) adds v p(i) to z(j) and v p(j) to z(i), the transpose half.
    for (int32_t i = 1; i <= n; ++i) z(i) = 0.0;
    for (int32_t i = nd + 1; i <= n; ++i) {
      double b = 0.0;
      bool present = false;
      const double g = walk_row(st, i, b, present, [&](int32_t j, double v) {
        z(j) += v * p(i);
        z(i) += v * p(j);
      });
      if (present) z(i) += g * p(i);
    }
    for (int32_t i = nd; i >= 2; --i) {
      if (st.d(i, i) == 0.0) continue;
      double sum = 0.0;
      for (int32_t j = 2; j <= i; ++j) sum += st.d(i, j) * p(j);
      z(i) += sum;
      for (int32_t j = 2; j <= i - 1; ++j) z(j) += st.d(i, j) * p(i);
    }
  };
  // The accumulator holds q = A p until the update of r reads each q(i) for the last time and
  // puts z(i) = M(i) r(i) in its place.
  View1<double> q = z;
  for (int32_t k = 1;; ++k) {
    s.rounds = k;
    product();
    // The first round only forms r = b - A x from the starting values and p = M r; the first step
    // is taken in round 2.
    if (k == 1) {
      for (int32_t i = 2; i <= n; ++i) {
        r(i) -= q(i);
        p(i) = mp(i) * r(i);
      }
      continue;
    }
    double rho = 0.0, pq = 0.0;
    for (int32_t i = 2; i <= n; ++i) {
      rho += mp(i) * r(i) * r(i);
      pq += p(i) * q(i);
    }
    // alpha = r'Mr / p'Ap, the step length along p.
    const double alpha = rho / pq;
    double pp = 0.0, xx = 0.0;
    for (int32_t i = 2; i <= n; ++i) {
      x(i) += alpha * p(i);
      pp += p(i) * p(i);
      xx += x(i) * x(i);
    }
    // The measure is the squared step over the squared solution: a step of norm 1e-5 on a solution
    // of norm 1 gives -10, which counts as converged.
    const double ratio = alpha * alpha * pp / xx;
    double rz = 0.0;
    for (int32_t i = 2; i <= n; ++i) {
      r(i) -= alpha * q(i);
      z(i) = mp(i) * r(i);
      rz += r(i) * z(i);
    }
    // beta is the new r'z over the old r'Mr.
    const double beta = rz / rho;
    for (int32_t i = 2; i <= n; ++i) p(i) = z(i) + beta * p(i);
    const double m = std::log10(ratio);
    s.measure = m;
    // Rounds 1 to 9 and every tenth are reported.
    const bool noted = k < 10 || k % 10 == 0;
    if (noted) {
      w6vcormsg(s.err(), round_line(k, m), 1);
      if (s.timing)
        lumexa::diagnostic_output() << " Round " << fmt::edit_i(k, 6) << fmt::edit_f(m, 10, 3)
                                    << fmt::edit_f(alpha, 10, 3) << fmt::edit_f(beta, 10, 3) << '\n';
    }
    if (!std::isfinite(ratio) && !std::isnan(ratio)) {
      // An infinite ratio is a breakdown (alpha or the solutions overflowed), not a convergence.
      w6vcormsg(s.err(), " Convergence failure.", 4);
      s.diverged = true;
      return;
    }
    if (m > kGradientConverged && k < limit) continue;
    w6vcormsg(s.err(), round_line(k, m), 1);
    return;
  }
}

void finish(IterativeSolve& s) {
  const Store& st = *s.store;
  const int32_t n = st.n, nd = std::min(st.ndense, st.n);
  // Element (1,1) less each solution times its right-hand side gives the residual sum of squares;
  // equations without a term are left out.
  double rss = st.d(1, 1);
  for (int64_t t = 1; t <= s.term_ss.size(); ++t) s.term_ss(t) = 0.0;
  for (int32_t i = 2; i <= n; ++i) {
    const int32_t t = s.order.first(i);
    if (t < 1) continue;
    double b = 0.0;
    if (i <= nd) {
      b = st.d(i, 1);
    } else {
      bool present = false;
      walk_row(st, i, b, present, [](int32_t, double) {});
    }
    const double v = b * s.soln(i);
    rss -= v;
    // Each term receives its share of the subtracted products.
    if (t <= s.term_ss.size()) s.term_ss(t) += v;
  }
  s.work(1) = rss;
  // No residual degrees of freedom: there is no variance to form, and sigma2 keeps its value.
  if (s.nedf > 0)
    s.sigma2 = rss / static_cast<double>(s.nedf);
  else
    w6vcormsg(s.err(), " No residual degrees of freedom left: sigma2 is not formed.", 2);
  if (!s.timing) return;
  auto& out = lumexa::diagnostic_output();
  out << fmt::edit_g(rss, 14, 6) << fmt::edit_i(s.nedf, 6) << fmt::edit_g(s.sigma2, 14, 6) << '\n';
  // At most 44 terms are listed.
  const int64_t listed = std::min<int64_t>(s.term_ss.size(), 44);
  for (int64_t t = 1; t <= listed; ++t)
    out << std::string(14, ' ') << fmt::edit_i(t <= s.term_count.size() ? s.term_count(t) : 0, 6)
        << fmt::edit_g(s.term_ss(t), 14, 6) << '\n';
  out << '\n';
}

}  // namespace

void w6vslv(IterativeSolve& s) {
  const Store& st = *s.store;
  const int32_t n = st.n, nd = std::min(st.ndense, st.n);
  const int32_t c = s.code;
  // For example c = 125 gives digit 5, limit 125 and relax 0.5; c = 4 or c = 100 keeps the limit
  // at 12000.
  const int32_t digit = c % 10;
  const int32_t limit = c > 100 ? c : kDefaultLimit;
  // The factor is computed in single precision before it is widened.
  const double relax = static_cast<double>(0.1f * static_cast<float>(digit));
  s.code = digit;
  s.rounds = 0;
  s.measure = 0.0;
  s.stopped = s.diverged = false;

  for (int32_t i = 1; i <= n; ++i) {
    s.soln(i) = 0.0;
    s.acc(i) = 0.0;
    s.work(i) = 0.0;
  }
  // Counts start at the term sizes; dense_start then lowers them for singular equations.
  for (int64_t t = 1; t <= s.term_count.size(); ++t)
    s.term_count(t) = t <= s.terms.size.size() ? s.terms.size(t) : 0;
  dense_start(s);

  // Without sparse rows no iteration runs, the dense start stands as the solution and nedf is left
  // as given.
  if (n > nd) {
    for (int64_t t = 1; t <= s.term_count.size(); ++t) {
      const int32_t link = t <= s.terms.code.size() ? s.terms.code(t) : 0;
      const int32_t group = t <= s.terms.group.size() ? s.terms.group(t) : 0;
      // Fixed terms (no structure link) of no group or of the current group use up one degree of
      // freedom per non-singular equation.
      if (link == 0 && (group <= 0 || group == s.current_group)) s.nedf -= s.term_count(t);
    }
    if (s.nedf > 0) {
      if (digit == 4) {
        w6vcormsg(s.err(), " Solving mixed model equations by PCG iteration method", 2);
        conjugate_gradients(s, limit);
      } else {
        w6vcormsg(s.err(), " Solving mixed model equations by Gauss Seidel iteration", 2);
        if (digit != 0) w6vcormsg(s.err(), "   with relaxation factor" + fmt::edit_f(relax + 1.0, 4, 1), 2);
        gauss_seidel(s, limit, relax);
      }
    }
  }
  // finish runs in every case, including a stop, a divergence or no iteration.
  finish(s);
}

}  // namespace mme
