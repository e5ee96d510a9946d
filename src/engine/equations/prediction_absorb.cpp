#include "engine/equations/prediction_absorb.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/equations/prediction_fa.h"
#include "engine/model/messages/fault_codes.h"

namespace mme {

namespace {

// A coefficient whose share of the standard deviation is below this is rounding and is dropped.
constexpr double kDrop = 1e-11;
// More than this left on a singular equation makes a row not estimable.
constexpr double kAliasMark = 1e-5;

struct Cell {
  int32_t row;
  double z;
};
using Chain = std::vector<Cell>;

// target += scale * source, both in ascending row order; cells counts the cells held.
void merge(Chain& target, const Chain& source, double scale, Chain& out, int64_t& cells) {
  out.clear();
  out.reserve(target.size() + source.size());
  std::size_t i = 0, j = 0;
  while (i < target.size() || j < source.size()) {
    if (j == source.size() || (i < target.size() && target[i].row < source[j].row)) {
      out.push_back(target[i++]);
    } else if (i == target.size() || source[j].row < target[i].row) {
      out.push_back({source[j].row, scale * source[j].z});
      ++j;
    } else {
      out.push_back({target[i].row, target[i].z + scale * source[j].z});
      ++i;
      ++j;
    }
  }
  cells += static_cast<int64_t>(out.size()) - static_cast<int64_t>(target.size());
  target.swap(out);
}

}  // namespace

void PredictionRows::add_row(const std::vector<int32_t>& eqs, const std::vector<double>& vals, int32_t first) {
  for (std::size_t i = 0; i < eqs.size() && i < vals.size(); ++i) {
    if (vals[i] == 0.0) continue;
    eq.push_back(eqs[i]);
    val.push_back(vals[i]);
  }
  start.push_back(static_cast<int64_t>(eq.size()));
  profile.push_back(first);
}

int32_t w6vpra(PredictionRows& p) {
  const Store& st = *p.store;
  const int32_t n = st.n, nd = st.ndense;
  const int32_t nrows = p.rows();
  p.fault = 0;
  if (p.xfa_zero != nullptr)
    for (const XfaZeroTerm& t : p.xfa_zero->terms) w6vprb(p, t, p.gamma);
  p.values.assign(static_cast<std::size_t>(nrows), 0.0);
  p.aliased.assign(static_cast<std::size_t>(nrows), 0);
  p.offset_.assign(static_cast<std::size_t>(nrows), 0);
  int64_t words = 0;
  for (int32_t r = 1; r <= nrows; ++r) {
    const int32_t f = std::clamp(p.profile[static_cast<std::size_t>(r - 1)], 1, r);
    p.profile[static_cast<std::size_t>(r - 1)] = f;
    p.offset_[static_cast<std::size_t>(r - 1)] = words - f;
    words += r - f + 1;
  }
  p.block.assign(static_cast<std::size_t>(words), 0.0);

  // Dense equations sit at their own positions until an exchange moves them; sparse ones at the
  // positions of the order.
  std::vector<int32_t> position(static_cast<std::size_t>(n) + 1, 0);
  for (int32_t e = 1; e <= nd && e <= n; ++e) position[static_cast<std::size_t>(e)] = e;
  for (int32_t q = nd + 1; q <= n; ++q) {
    const int32_t e = p.order.second(q);
    if (e >= 1 && e <= n) position[static_cast<std::size_t>(e)] = q;
  }
  std::vector<Chain> z(static_cast<std::size_t>(n) + 1);
  int64_t cells = 0;
  for (int32_t r = 1; r <= nrows; ++r) {
    for (int64_t i = p.start[static_cast<std::size_t>(r - 1)]; i < p.start[static_cast<std::size_t>(r)]; ++i) {
      const int32_t e = p.eq[static_cast<std::size_t>(i)];
      const int32_t at = e >= 2 && e <= n ? position[static_cast<std::size_t>(e)] : 0;
      if (at < 2) continue;
      z[static_cast<std::size_t>(at)].push_back({r, p.val[static_cast<std::size_t>(i)]});
      ++cells;
    }
  }
  if (cells > p.capacity) return p.fault = fault_codes::kSpace;

  // A coefficient z on an equation of inverse pivot q is judged by z sqrt(q), its standard
  // deviation's share, which the units of the equation's column do not change: z q alone shrinks
  // as the column's units grow, and a covariate in units of 1e7 lost its whole mean. The inverse
  // pivots also carry the units of the variances: with residual variances of 1e-8 (a response in
  // small units) every share is small, and a cut fixed for variances of order one would drop whole
  // terms and leave estimable rows aliased. The cut is read in units of the largest inverse pivot
  // when that is below 1.
  double largest = 0.0;
  for (int32_t k = 2; k <= n; ++k) largest = std::max(largest, std::fabs(p.pivots(k)));
  const double cut = kDrop * std::sqrt(largest > 0.0 && largest < 1.0 ? largest : 1.0);
  Chain scaled, spare;
  for (int32_t k = n; k >= 2; --k) {
    // Position k lowers each of its rows' cells onto every column of its factor row.
    const int64_t row_cells = k <= nd ? k : p.ends(k) - p.ends(k - 1);
    if (lumexa::interrupted(p.interrupt, static_cast<int64_t>(z[static_cast<std::size_t>(k)].size()) * row_cells + 1))
      return p.fault;
    if (k <= nd) {
      // The absorber exchanged the remaining rows k and j here; the rows of the predictions follow.
      const int32_t j = p.exchanges.second(k);
      if (j >= 1 && j < k) z[static_cast<std::size_t>(k)].swap(z[static_cast<std::size_t>(j)]);
    }
    Chain& zk = z[static_cast<std::size_t>(k)];
    if (zk.empty()) continue;
    const double dk = p.pivots(k);
    if (dk == 0.0) {
      for (const Cell& c : zk)
        if (std::fabs(c.z) > kAliasMark) p.aliased[static_cast<std::size_t>(c.row - 1)] = 1;
      cells -= static_cast<int64_t>(zk.size());
      Chain().swap(zk);
      continue;
    }
    scaled.clear();
    const double root = std::sqrt(std::fabs(dk));
    for (const Cell& c : zk) {
      if (std::fabs(c.z) * root < cut) continue;
      const double v = c.z * dk;
      scaled.push_back({c.row, v});
      const int32_t f = p.profile[static_cast<std::size_t>(c.row - 1)];
      auto q = std::lower_bound(zk.begin(), zk.end(), f, [](const Cell& a, int32_t row) { return a.row < row; });
      for (; q != zk.end() && q->row <= c.row; ++q) p.block[static_cast<std::size_t>(p.word(c.row, q->row))] += v * q->z;
    }
    auto lower = [&](int32_t j, double a) {
      if (a == 0.0 || j < 1) return true;
      if (j == 1) {
        for (const Cell& c : scaled) p.values[static_cast<std::size_t>(c.row - 1)] += c.z * a;
        return true;
      }
      if (j >= k) return true;
      merge(z[static_cast<std::size_t>(j)], scaled, -a, spare, cells);
      return cells <= p.capacity;
    };
    bool room = true;
    if (k <= nd) {
      for (int32_t j = k - 1; j >= 1 && room; --j) room = lower(j, st.d(k, j));
    } else {
      const int64_t diag = p.ends(k - 1) + 1;
      for (int64_t c = p.ends(k); c > diag && room; --c) room = lower(st.links.col(c), st.vals(c));
    }
    cells -= static_cast<int64_t>(zk.size());
    Chain().swap(zk);
    if (!room) return p.fault = fault_codes::kSpace;
  }
  return 0;
}

}  // namespace mme
