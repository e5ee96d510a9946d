/*
 * Computes outlier statistics from the factorised mixed-model equations. FactorSolve gathers a
 * vector by equation through add. quadratic then runs it through the stored factor's sparse and
 * dense rows, returns the sum of pivot x t squared, and leaves the vector empty. Each add batch
 * must therefore end with one quadratic call. ProductRows produces rows of a product variance
 * structure via mme::w6vxxr. w6vrie fills residual columns 2 and 3, and w6vgiua and w6vgiud fill
 * solution columns 2 and 3 for random terms.
 */
#include "engine/inference/outlier_statistics.h"

#include <algorithm>
#include <new>
#include <utility>

#include "engine/model/messages/core_messages.h"
#include "engine/setup/design_row_scan.h"
#include "engine/model/messages/fault_codes.h"
#include "engine/model/boundary/c_interface.h"
#include "engine/setup/codes.h"

namespace outliers {

namespace {

constexpr const char* kShortText =
    "Insufficient workspace available when calculating outlier statistics. Please try increasing the amount "
    "available via the workspace option";

// Models of this many equations or more are told that the statistics take time.
constexpr int32_t kNoticeAbove = 15000;

}  // namespace

// The solver is usable only when a store is present and the end, pivot and order tables cover all
// n_ equations. pos_of_ maps each equation to its elimination position through order.second.
FactorSolve::FactorSolve(const Factor& f) : f_(f) {
  if (f.store == nullptr) return;
  n_ = f.store->n;
  nd_ = std::max(0, std::min(f.store->ndense, n_));
  if (n_ < 1 || f.ends.size() < n_ || f.pivots.size() < n_ || f.order.pairs() < n_) return;
  x_.assign(static_cast<std::size_t>(n_) + 1, 0.0);
  pos_of_.assign(x_.size(), 0);
  queued_.assign(x_.size(), 0);
  for (int32_t p = 1; p <= n_; ++p) {
    const int32_t e = f.order.second(p);
    if (e >= 1 && e <= n_) pos_of_[static_cast<std::size_t>(e)] = p;
  }
  // Dense rows name their columns as they stood when the row was eliminated: before any exchange
  // for the sparse rows, and for a dense row after the exchanges at and above it.
  sig0_.assign(static_cast<std::size_t>(nd_) + 1, 0);
  // sig0_ starts as the identity and applies each dense exchange from row 2 upward.
  for (int32_t k = 1; k <= nd_; ++k) sig0_[k] = k;
  for (int32_t i = 2; i <= nd_; ++i)
    if (const int32_t j = dense_partner(i); j > 0) std::swap(sig0_[i], sig0_[j]);
  ok_ = true;
}

// A partner is returned only when exchanges exist and it lies in 2 .. i - 1; otherwise 0 means no
// swap.
int32_t FactorSolve::dense_partner(int32_t i) const {
  if (f_.exchanges <= 0 || !f_.partners.in_range(i)) return 0;
  const int32_t j = f_.partners.second(i);
  return (j >= 2 && j < i) ? j : 0;
}

// A sparse position is queued once until it is popped again. Dense positions only set a flag,
// because they are all processed in one pass.
void FactorSolve::touch(int32_t p) {
  if (p > nd_) {
    if (!queued_[p]) {
      queued_[p] = 1;
      sparse_.push(p);
    }
  } else {
    dense_touched_ = true;
  }
}

// Equation 1, equations out of range, and equations whose order.first is negative are ignored, as
// are positions below 2.
void FactorSolve::add(int32_t equation, double v) {
  if (!ok_ || equation < 2 || equation > n_) return;
  if (f_.order.first(equation) < 0) return;
  const int32_t p = pos_of_[equation];
  if (p < 2) return;
  x_[p] += v;
  touch(p);
}

// Each queued sparse position is taken once: t is cleared from x_, d t squared is added, and the
// lower entries of its row subtract val x d x t from their positions. Columns in the dense block
// are redirected through sig0_, and each updated position is queued again.
double FactorSolve::quadratic() {
  if (!ok_) return 0.0;
  const mme::Store& st = *f_.store;
  double sum = 0.0;
  while (!sparse_.empty()) {
    const int32_t i = sparse_.top();
    sparse_.pop();
    queued_[i] = 0;
    const double t = x_[i];
    x_[i] = 0.0;
    const double d = f_.pivots(i);
    if (t == 0.0 || d == 0.0) continue;
    const double dt = d * t;
    sum += dt * t;
    const int64_t last = f_.ends(i), lo = f_.ends(i - 1);
    // A row that ends at 0, whose last column code is 0, or that has fewer than two stored entries
    // has nothing to pass on.
    if (last == 0 || st.links.col(last) == 0 || lo + 2 > last) continue;
    for (int64_t c = last; c >= lo + 2; --c) {
      const int32_t col = st.links.col(c);
      // Entries are read from the end of the row backwards; the walk stops at the first column at
      // or past the row itself.
      if (col >= i) break;
      if (col < 2 || col > n_) continue;
      const int32_t row = col <= nd_ ? sig0_[col] : col;
      if (row < 2) continue;
      x_[row] -= st.vals(c) * dt;
      touch(row);
    }
  }
  // The dense pass runs from nd_ down to 2. It rebuilds sig_ from sig0_ on each call and swaps as
  // it goes, so later rows see the exchange order that held when they were eliminated.
  if (dense_touched_) {
    sig_ = sig0_;
    for (int32_t i = nd_; i >= 2; --i) {
      if (const int32_t j = dense_partner(i); j > 0) std::swap(sig_[i], sig_[j]);
      const double t = x_[i];
      x_[i] = 0.0;
      const double d = f_.pivots(i);
      if (t == 0.0 || d == 0.0) continue;
      const double dt = d * t;
      sum += dt * t;
      for (int32_t j = 2; j <= i - 1; ++j) {
        const double v = st.d(i, j);
        if (v != 0.0 && sig_[j] >= 2) x_[sig_[j]] -= v * dt;
      }
    }
    // Zeroes the whole dense part of x_ so that nothing carries into the next call.
    std::fill(x_.begin(), x_.begin() + nd_ + 1, 0.0);
    dense_touched_ = false;
  }
  return sum;
}

// The order is the product of the component orders: components of order 3 and 4 give 12 rows. A
// component order below 1, or a product past INT32_MAX, leaves the object unusable.
ProductRows::ProductRows(const mme::ProductForms& forms, int32_t first, int32_t ncomp)
    : forms_(forms), first_(first), ncomp_(ncomp) {
  if (ncomp < 1 || first < 1 || first + ncomp - 1 > forms.struc.cols() || first + ncomp - 1 > forms.srec.cols())
    return;
  int64_t dmax = 1;
  for (int32_t c = first; c < first + ncomp; ++c) {
    const int32_t d = structure(forms.struc, c).order();
    if (d < 1) return;
    order_ *= d;
    dmax = std::max<int64_t>(dmax, d);
    if (order_ > INT32_MAX) return;
  }
  vals_.assign(static_cast<std::size_t>(order_), 0.0);
  cols_.assign(vals_.size(), 0);
  cv_.assign(static_cast<std::size_t>(dmax), 0.0);
  cc_.assign(cv_.size(), 0);
  // Cursor space is order_ plus dmax per component.
  cursors_.assign(static_cast<std::size_t>(order_ + dmax * ncomp), 0);
  ok_ = true;
}

// Returns false for a row outside 1..order_ or when w6vxxr fails; in that case fault holds
// w6vxxr's code.
bool ProductRows::row(int64_t i, double divisor, int32_t& fault) {
  if (!ok_ || i < 1 || i > order_) return false;
  mme::ProductRowSpec spec;
  spec.p = i;
  spec.ncomp = ncomp_;
  spec.first = first_;
  spec.divisor = divisor;
  out_ = structure_rows::Row{lumexa::View1<double>(vals_.data(), static_cast<int64_t>(vals_.size())),
                             lumexa::View1<int32_t>(cols_.data(), static_cast<int64_t>(cols_.size())), 0};
  structure_rows::Row comp{lumexa::View1<double>(cv_.data(), static_cast<int64_t>(cv_.size())),
                           lumexa::View1<int32_t>(cc_.data(), static_cast<int64_t>(cc_.size())), 0};
  return mme::w6vxxr(spec, forms_, out_, comp,
                     lumexa::View1<int32_t>(cursors_.data(), static_cast<int64_t>(cursors_.size())), fault) == 0;
}

int32_t w6vrie(ResidualArgs& a) {
  // Units of several trait records use the pattern path instead.
  if (a.patterns > 0) return residual_patterns(a);
  const int64_t nrec = a.resid.rows();
  if (a.resid.cols() < 3) return 0;
  for (int64_t r = 1; r <= nrec; ++r) a.resid(r, 2) = a.resid(r, 3) = 0.0;
  FactorSolve solve(a.factor);
  if (!solve.usable()) return w6vflt(a.fault, fault_codes::kSpace);
  int64_t first = 0;  // records before the section
  for (int32_t s = 1; s <= a.nsect; ++s) {
    const int64_t n = a.sections(1, s);
    const int32_t ps = a.sections(2, s);
    const double gamma = ps >= 1 && ps <= a.gamma.size() ? a.gamma(ps) : 1.0;
    double V = a.s * gamma, mu = a.s;
    if (a.nsect == 1) {
      V = gamma == 1.0 ? a.s : gamma;
      mu = gamma == 1.0 ? a.s : 1.0;
    }
    if (first + n > nrec || first + n > a.start.size()) return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
    ProductRows rows(a.forms, a.sections(3, s), a.nspat);
    // The product structure must have exactly one row per record of the section.
    if (!rows.usable() || rows.order() != n) return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
    if (a.wsqrt.size() > 0 && first + n > a.wsqrt.size()) return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
    for (int64_t r = 1; r <= n; ++r) {
      const int64_t R = first + r;
      // A failed row returns 1 with the fault that w6vxxr set, not with a table fault.
      if (!rows.row(r, V, a.fault)) return 1;
      double re = 0.0, diag = 0.0;
      for (int32_t q = 1; q <= rows.count(); ++q) {
        const int64_t k = rows.col(q);
        // Weighted records: R^-1 = W^1/2 S^-1 W^1/2.
        const double rho = a.wsqrt.size() > 0 ? rows.val(q) * a.wsqrt(R) * a.wsqrt(first + k) : rows.val(q);
        // The diagonal is taken only when the row has an entry in column r; otherwise it stays 0.
        if (k == r) diag = rho;
        re += rho * a.resid(first + k, 1);
        const int64_t p = a.start(first + k);
        if (p < 1 || p > a.ix.size() || p > a.x.size()) return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
        const int64_t end = std::min<int64_t>(lumexa::design_row_end(a.ix, p), a.x.size() + 1);
        for (int64_t i = p + 1; i < end; ++i) solve.add(a.ix(i), rho * a.x(i));
      }
      a.resid(R, 2) = re;
      // diag - mu x quadratic: the diagonal of R^-1 less mu times the quadratic form of the design
      // rows combined by that row.
      a.resid(R, 3) = diag - mu * solve.quadratic();
    }
    first += n;
  }
  return 0;
}

namespace {

// Calls f(z, n, code) for every term that takes part: z equations before its first (the response
// included), n its equations and those of the terms of negative code that follow it.
template <class F>
bool each_term(const RandomArgs& a, F&& f) {
  // z starts at 1 to skip the response equation. It advances past every term's own equations,
  // including terms that are skipped.
  int64_t z = 1;
  for (int32_t t = 1; t <= a.terms.count; ++t) {
    const int32_t own = std::max(a.terms.size(t), 0);
    const int32_t code = a.terms.code(t);
    const int32_t group = t <= a.terms.group.size() ? a.terms.group(t) : 0;
    if (code >= 1 && (group < 1 || group == a.current_group)) {
      int64_t n = own;
      // Terms of negative code that follow a term add their equations to its count.
      for (int32_t u = t + 1; u <= a.terms.count && a.terms.code(u) < 0; ++u) n += std::max(a.terms.size(u), 0);
      // A term running past the solution rows stops the walk and returns false.
      if (z + n > a.soln.rows()) return false;
      if (!f(z, n, code)) return false;
    }
    z += own;
  }
  return true;
}

void clear_columns(RandomArgs& a) {
  for (int64_t e = 1; e <= a.soln.rows(); ++e) a.soln(e, 2) = a.soln(e, 3) = 0.0;
}

}  // namespace

// Requires aom of at least 3. Terms of code up to 10000 are treated as diagonal with g = s x
// gamma: column 2 gets u/g and column 3 gets 1/g - s x quadratic of the unit vector over g. Larger
// codes give the first structure as code % 10000 and the component count as code / 10000; for
// example, 20005 means structures 5 and 6.
int32_t w6vgiua(RandomArgs& a) {
  if (a.aom == nullptr || *a.aom < 3 || a.soln.cols() < 3) return 0;
  clear_columns(a);
  if (a.soln.rows() > kNoticeAbove) c_interface::fr_print("Calculating outlier statistics; this may take some time.");
  bool short_of_room = false;
  try {
    FactorSolve solve(a.factor);
    if (!solve.usable()) {
      short_of_room = true;
    } else {
      const double s = a.s;
      short_of_room = !each_term(a, [&](int64_t z, int64_t n, int32_t code) {
        if (code <= 10000) {
          if (code > a.gamma.size()) return true;
          const double gamma = a.gamma(code);
          if (gamma == 0.0) return true;
          const double g = s * gamma;
          for (int64_t i = 1; i <= n; ++i) {
            const int64_t e = z + i;
            a.soln(e, 2) = a.soln(e, 1) / g;
            solve.add(static_cast<int32_t>(e), 1.0 / g);
            a.soln(e, 3) = 1.0 / g - s * solve.quadratic();
          }
          return true;
        }
        ProductRows rows(a.forms, code % 10000, code / 10000);
        if (!rows.usable()) return false;
        // Only the first min(n, order) equations of the term are filled.
        const int64_t m = std::min<int64_t>(n, rows.order());
        for (int64_t i = 1; i <= m; ++i) {
          const int64_t e = z + i;
          int32_t fault = 0;
          if (!rows.row(i, s, fault)) return false;
          double gu = 0.0, diag = 0.0;
          for (int32_t q = 1; q <= rows.count(); ++q) {
            const int64_t k = rows.col(q);
            if (k < 1 || k > m) return false;
            const double w = rows.val(q);
            if (k == i) diag = w;
            gu += a.soln(z + k, 1) * w;
            solve.add(static_cast<int32_t>(z + k), w);
          }
          a.soln(e, 2) = gu;
          a.soln(e, 3) = diag - s * solve.quadratic();
        }
        return true;
      });
    }
  } catch (const std::bad_alloc&) {
    short_of_room = true;
  }
  // Running out of space, or a failed row, gives the workspace message and sets aom to 1.
  if (short_of_room) {
    w6verror(*a.err, kShortText, 3);
    *a.aom = 1;
  }
  return 0;
}

// This variant needs no factor. For diagonal terms, column 3 becomes (1 - vsoln(e)/gamma)/g;
// equations past vsoln get 0. It skips codes above 10000 and ignores the walk's result.
int32_t w6vgiud(RandomArgs& a) {
  if (a.aom == nullptr || *a.aom < 3 || a.soln.cols() < 3) return 0;
  clear_columns(a);
  const double s = a.s;
  each_term(a, [&](int64_t z, int64_t n, int32_t code) {
    // Without variance structures every term has one parameter.
    if (code > 10000 || code > a.gamma.size() || n < 1) return true;
    const double gamma = a.gamma(code);
    if (gamma == 0.0) return true;
    const double g = s * gamma;
    for (int64_t i = 1; i <= n; ++i) {
      const int64_t e = z + i;
      a.soln(e, 2) = a.soln(e, 1) / g;
      a.soln(e, 3) = e <= a.vsoln.size() ? (1.0 - a.vsoln(e) / gamma) / g : 0.0;
    }
    return true;
  });
  return 0;
}

}  // namespace outliers
