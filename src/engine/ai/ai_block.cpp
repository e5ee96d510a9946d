#include "engine/ai/ai_block.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "engine/ai/g_working_variables.h"
#include "engine/model/error_handler.h"

namespace ai {

namespace {

using lumexa::View1;

// Scatter entries below this magnitude are not worth a list cell.
constexpr double kScatterDrop = 1e-12;
constexpr int32_t kBlockFrom = 100;
constexpr int32_t kLongChainsFrom = 225;
constexpr int64_t kBlockMinCells = 10;

}  // namespace

int32_t chain_limit(int32_t n, int32_t nwv) { return std::min(81, std::max(n, 5100) / (nwv + 1)); }

bool block_starts(const AiMatrix& a, int32_t i) {
  const mme::Store& st = *a.store;
  const int32_t nd = std::min(st.ndense, st.n);
  if (i <= kBlockFrom || i <= nd + 1 || a.pivots(i - 1) == 0.0) return false;
  const int64_t lo = a.ends(i - 1), top = a.ends(i);
  if (top - lo < kBlockMinCells) return false;
  if (lo < 1 || lo > std::min(st.capacity, st.room()) || lo + 2 > top) {
    error_handler_type::add(error_handler_type::einfo, error_handler_type::Msg("")
                                                           .type(error_handler_type::kFatal)
                                                           .fatal(true)
                                                           .routine("W6VWVA"));
    return false;
  }
  return st.links.col(lo + 2) >= i - 1;
}

int32_t w6vwvablock(AiMatrix& a, int32_t i, int32_t limit, View1<const int32_t> sig) {
  const mme::Store& st = *a.store;
  tylinklist::linklist_store& list = *a.xdw.list;
  const int32_t nd = std::min(st.ndense, st.n), nwv = a.nwv, n = st.n;
  auto target = [&](int32_t c) { return c <= nd ? sig(c) : c; };

  // The chain: the top row holds i - 1, i - 2, ... as its next columns.
  std::vector<int32_t> rows{i};
  const int64_t lo = a.ends(i - 1), top = a.ends(i);
  for (int32_t r = i - 1; r > nd; --r) {
    const int64_t cell = lo + (i - r + 1);
    if (static_cast<int32_t>(rows.size()) >= limit - 1 || cell > top || st.links.col(cell) != r ||
        a.pivots(r) == 0.0 || (rows.size() >= 2 && i < kLongChainsFrom))
      break;
    rows.push_back(r);
  }
  const int32_t count = static_cast<int32_t>(rows.size());
  const int32_t last = rows.back();

  // The chain's list rows, densely.
  std::vector<double> wm(static_cast<std::size_t>(count) * nwv, 0.0);
  auto W = [&](int32_t k, int32_t col) -> double& { return wm[static_cast<std::size_t>(k) * nwv + (col - 1)]; };
  for (int32_t k = 0; k < count; ++k) {
    const int32_t r = rows[static_cast<std::size_t>(k)];
    if (list(r).column == 0) continue;
    for (int32_t c = r; c > 0; c = list(c).next) {
      const int32_t col = list(c).column;
      if (col >= 1 && col <= nwv) W(k, col) = list(c).value;
    }
  }

  std::map<int32_t, std::vector<double>> below;
  for (int32_t k = 0; k < count; ++k) {
    const int32_t r = rows[static_cast<std::size_t>(k)];
    const double d = a.pivots(r);
    for (int32_t l = 1; l <= nwv; ++l) a.w(l) = W(k, l);
    for (int32_t m = 1; m <= nwv; ++m) {
      if (a.w(m) == 0.0) continue;
      const double t = a.w(m);
      a.w(m) = d * t;
      const int64_t base = static_cast<int64_t>(m) * (m - 1) / 2;
      for (int32_t l = 1; l <= m; ++l) a.ai(base + l) -= a.w(l) * t;
    }
    const int64_t f = a.ends(r), flo = a.ends(r - 1);
    if (f == 0 || st.links.col(f) == 0 || flo + 2 > f) continue;
    for (int64_t c = f; c >= flo + 2; --c) {
      const int32_t col = st.links.col(c);
      if (col < 1 || col > n) continue;
      const double v = st.vals(c);
      if (col >= last && col < r) {
        const int32_t kk = i - col;
        for (int32_t l = 1; l <= nwv; ++l) W(kk, l) -= v * a.w(l);
        continue;
      }
      std::vector<double>& acc = below[target(col)];
      if (acc.empty()) acc.assign(static_cast<std::size_t>(nwv), 0.0);
      for (int32_t l = 1; l <= nwv; ++l) acc[static_cast<std::size_t>(l - 1)] -= v * a.w(l);
      if (col >= r) break;
    }
  }

  for (auto& [row, acc] : below) {
    if (row < 1) continue;
    bool any = false;
    for (int32_t l = 1; l <= nwv; ++l) {
      const double x = acc[static_cast<std::size_t>(l - 1)];
      a.w(l) = std::fabs(x) < kScatterDrop ? 0.0 : x;
      any = any || a.w(l) != 0.0;
    }
    if (!any) continue;
    working_variables::w6vwvv(list, *a.xdw.inuse, *a.xdw.free_head, *a.xdw.free_count, *a.xdw.allocated, row, 1.0,
                              View1<const double>(a.w.data(), nwv), nwv);
    if (error_handler_type::einfo.fatal) return last;
    if (*a.xdw.free_count < 0) {
      a.fault = kFaultListGrowth;
      return last;
    }
  }
  return last;
}

}  // namespace ai
