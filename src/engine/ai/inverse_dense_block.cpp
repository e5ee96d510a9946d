#include <algorithm>
#include <utility>

#include "engine/ai/inverse_passes.h"
#include "engine/model/numerics/thread_team.h"

namespace ai {

namespace {

using lumexa::View1;

// w(2..i-1) = Z(2..i-1, 2..i-1) f over the rows already formed. A row with a zero pivot is zero,
// so it is skipped and leaves its entry at 0.
void dense_product_serial(mme::Store& st, View1<double> vsoln, int32_t i, View1<double> f, View1<double> w) {
  for (int32_t j = 2; j <= i - 1; ++j) w(j) = 0.0;
  for (int32_t j = 2; j <= i - 1; ++j) {
    if (vsoln(j) == 0.0) continue;
    const double* zj = &st.d(j, 1);  // zj[k - 1] = Z(j, k)
    double s = 0.0;
    for (int32_t k = 2; k <= j; ++k) s += zj[k - 1] * f(k);
    w(j) += s;
    const double fj = f(j);
    for (int32_t k = 2; k <= j - 1; ++k) w(k) += zj[k - 1] * fj;
  }
}

// The same product split into interleaved pieces, each into its own work column, summed in
// piece order afterwards.
void dense_product_parallel(mme::Store& st, View1<double> vsoln, int32_t i, View1<double> f,
                            lumexa::View2<double> work, int32_t pieces, int32_t threads) {
#pragma omp parallel for schedule(static) num_threads(thread_team::team(threads, pieces))
  for (int32_t p = 1; p <= pieces; ++p) {
    double* col = &work(1, p);  // col[k - 1] = entry k
    for (int32_t k = 1; k <= i; ++k) col[k - 1] = 0.0;
    for (int32_t j = p; j <= i - 1; j += pieces) {
      if (j < 2 || vsoln(j) == 0.0) continue;
      const double* zj = &st.d(j, 1);
      double s = 0.0;
      for (int32_t k = 2; k <= j; ++k) s += zj[k - 1] * f(k);
      col[j - 1] += s;
      const double fj = f(j);
      for (int32_t k = 2; k <= j - 1; ++k) col[k - 1] += zj[k - 1] * fj;
    }
  }
  for (int32_t p = 2; p <= pieces; ++p)
    for (int32_t k = 2; k <= i - 1; ++k) work(k, 1) += work(k, p);
}

// Factor row i of the dense block into f(2..i-1), its columns renamed to the current positions.
void gather_dense_row(mme::Store& st, View1<const int32_t> sig, int32_t i, View1<double> f) {
  for (int32_t c = 2; c <= i - 1; ++c) f(sig(c)) = st.d(i, c);
}

// Row i of Z from w = Z(2..i-1, 2..i-1) f.
void finish_dense_row(mme::Store& st, View1<double> vsoln, int32_t i, View1<double> f, const double* w) {
  const double d = vsoln(i);
  double s = 0.0;
  for (int32_t j = 2; j <= i - 1; ++j) s += w[j - 1] * f(j);
  st.d(i, 1) = 0.0;
  for (int32_t j = 2; j <= i - 1; ++j) st.d(i, j) = -d * w[j - 1];
  st.d(i, i) = d * (1.0 + d * s);
  vsoln(i) = st.d(i, i);
}

void zero_dense_row(mme::Store& st, int32_t i) {
  for (int32_t j = 1; j <= i; ++j) st.d(i, j) = 0.0;
}

}  // namespace

// First pass: the dense block, positions 2..nd.
void dense_block(InverseElements& x, View1<int32_t> sig) {
  mme::Store& st = *x.factor.store;
  const int32_t nd = st.ndense;
  View1<double> f = x.w;
  View1<double> w(&x.work(1, 1), x.work.rows());
  for (int32_t k = 1; k <= nd; ++k) sig(k) = k;
  // Exchange partner of dense position i, when there is one.
  auto partner = [&](int32_t i) {
    if (x.factor.exchanges <= 0 || !x.factor.partners.in_range(i)) return 0;
    const int32_t j = x.factor.partners.second(i);
    return (j >= 2 && j < i) ? j : 0;
  };
  auto after_row = [&](int32_t i) {
    const int32_t j = partner(i);
    if (j > 0) std::swap(sig(i), sig(j));
  };
  if (nd >= 1) st.d(1, 1) = 0.0;
  if (nd >= 2) {
    st.d(2, 1) = 0.0;
    if (x.factor.pivots(2) == 0.0) st.d(2, 2) = 0.0;
    else st.d(2, 2) = x.factor.pivots(2);
    after_row(2);
  }
  const int32_t pieces_max = std::max<int32_t>(1, std::min<int64_t>({x.threads, 16, x.work.cols()}));
  int32_t done = 2;
  lumexa::InterruptPoller* const watch = x.ctx != nullptr ? &x.ctx->interrupt : nullptr;
  for (int32_t i = 3; i <= nd; ++i) {
    if (i <= done) continue;
    // Row i of the inverse takes about i^2 products (a block of 40 rows, 40 times that).
    if (lumexa::interrupted(watch, int64_t{i} * i * (i >= 250 ? 40 : 1))) return;
    if (x.factor.pivots(i) == 0.0) {
      zero_dense_row(st, i);
      after_row(i);
      continue;
    }
    if (i >= 250 && i < nd) {
      const int32_t i1 = std::min(nd, i + 39);
      // The block's rows see the exchanges made below each of them, one row at a time.
      for (int32_t r = i; r <= i1; ++r) {
        int32_t row_done = 0;
        if (x.factor.pivots(r) == 0.0) zero_dense_row(st, r);
        else dsnodebackpass(st, x.factor.pivots, View1<const int32_t>(sig.data(), sig.size()), r, r, f, w, row_done);
        after_row(r);
      }
      done = i1;
      continue;
    }
    gather_dense_row(st, View1<const int32_t>(sig.data(), sig.size()), i, f);
    const int32_t pieces = std::min(thread_team::for_work(pieces_max, int64_t{i} * i, x.grain), i / 8);
    if (pieces < 2) {
      dense_product_serial(st, x.factor.pivots, i, f, w);
    } else {
      dense_product_parallel(st, x.factor.pivots, i, f, x.work, pieces, x.threads);
    }
    finish_dense_row(st, x.factor.pivots, i, f, w.data());
    after_row(i);
  }
}

void dsnodebackpass(mme::Store& st, View1<double> vsoln, View1<const int32_t> sig, int32_t i0, int32_t i1,
                    View1<double> f, View1<double> w, int32_t& done) {
  for (int32_t i = i0; i <= i1; ++i) {
    if (vsoln(i) == 0.0) {
      zero_dense_row(st, i);
      continue;
    }
    gather_dense_row(st, sig, i, f);
    dense_product_serial(st, vsoln, i, f, w);
    finish_dense_row(st, vsoln, i, f, w.data());
  }
  done = i1;
}

}  // namespace ai
