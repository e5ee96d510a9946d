/*
 * Solves K^-1 x = b without forming K. read_lower unpacks the stored inverse into a diagonal and
 * sparse rows of lower columns. w6vwvq renumbers the levels by degree when n is large, then
 * eliminates from the last row toward the first, merging fill-in into the row lists as it arises.
 * It then forward substitutes and maps the solutions back into the caller's order. The right-hand
 * sides sit in a work array with n + 1 slots per side, slot 0 unused.
 */
#include "engine/ai/xfa_known_solve.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include "engine/model/messages/core_messages.h"
#include "engine/model/messages/fault_codes.h"
#include "engine/setup/known_structures.h"

namespace working_variables {

namespace {

struct Cell {
  int32_t col;
  double v;
};

// Lower rows of K^-1 (columns below the row) and its diagonal, in the caller's numbering.
bool read_lower(const structure_rows::KnownData& kd, int32_t k, int64_t n, std::vector<std::vector<Cell>>& rows,
                std::vector<double>& diag, bool& readable) {
  // Returns false only for an unknown form. It returns true with readable left false when a
  // position falls outside the stored arrays.
  readable = false;
  const auto e = known_arrays::entry(kd.locainv, k);
  int64_t form = e.form(), start = e.first_value();
  // Forms 11..19 are read as form - 10, with values starting n later: form 17 reads as 7 from
  // start + n.
  if (form > 10 && form < 20) {
    form -= 10;
    start += n;
  }
  auto value = [&](int64_t pos, double& v) {
    if (pos < 1 || pos > kd.ainv.size()) return false;
    v = kd.ainv(pos);
    return true;
  };
  double v = 0.0;
  switch (form) {
    case known_arrays::form::kPerRecord:
      for (int64_t i = 1; i <= n; ++i)
        if (!value(start + i - 1, diag[i])) return true;
      break;
    case known_arrays::form::kDensePacked:
      for (int64_t i = 1; i <= n; ++i)
        for (int64_t j = 1; j <= i; ++j) {
          // Packed lower index i(i - 1)/2 + j; for example, i = 3, j = 2 reads start + 4.
          if (!value(start - 1 + i * (i - 1) / 2 + j, v)) return true;
          if (j == i)
            diag[i] = v;
          else if (v != 0.0)
            rows[i].push_back({static_cast<int32_t>(j), v});
        }
      break;
    case known_arrays::form::kSparseInverse: {
      const int64_t l = e.words();
      if (l < 1 || l + n - 1 > kd.llainv.size()) return true;
      const int64_t cbase = l + n - 1;
      for (int64_t i = 1; i <= n; ++i)
        for (int64_t q = static_cast<int64_t>(kd.llainv(l + i - 1)) + 1;; ++q) {
          if (cbase + q > kd.llainv.size() || !value(start + q - 1, v)) return true;
          const int32_t c = kd.llainv(cbase + q);
          if (c < 1 || c > i) return true;
          if (c == i) {
            diag[i] = v;
            break;
          }
          if (v != 0.0) rows[i].push_back({c, v});
        }
      break;
    }
    default:
      return false;
  }
  readable = true;
  return true;
}

}  // namespace

int32_t w6vwvq(error_handler_type::error_handler& err, const structure_rows::KnownData& known, int32_t k, int64_t n,
               std::vector<double>& b, int32_t nrhs, int32_t& fault) {
  // With no sides or no levels, b is left unchanged and 0 is returned.
  if (nrhs < 1 || n < 1) return 0;
  if (k < 1 || k > known.locainv.cols() || known_arrays::entry(known.locainv, k).size() != n ||
      static_cast<int64_t>(b.size()) < n * nrhs)
    return w6vflt(fault, fault_codes::kWorkingVariableTables);
  try {
    std::vector<std::vector<Cell>> orig(static_cast<std::size_t>(n + 1));
    std::vector<double> odiag(static_cast<std::size_t>(n + 1), 0.0);
    bool readable = false;
    if (!read_lower(known, k, n, orig, odiag, readable)) return 0;  // a kind without a solve
    if (!readable) return w6vflt(fault, fault_codes::kWorkingVariableTables);

    // Above 110 levels the levels with most entries are eliminated last: they would otherwise
    // spread fill over every row that meets them.
    std::vector<int32_t> to(static_cast<std::size_t>(n + 1));  // caller's level -> elimination position
    for (int64_t i = 1; i <= n; ++i) to[i] = static_cast<int32_t>(i);
    if (n >= 111) {
      std::vector<int64_t> degree(static_cast<std::size_t>(n + 1), 0);
      for (int64_t i = 1; i <= n; ++i)
        for (const Cell& c : orig[i]) {
          ++degree[i];
          ++degree[c.col];
        }
      std::vector<int32_t> order(static_cast<std::size_t>(n));
      for (int64_t i = 0; i < n; ++i) order[i] = static_cast<int32_t>(i + 1);
      // Position 1, which is eliminated last, goes to the level with the most off-diagonal
      // entries; the stable sort keeps the caller's order among equal degrees.
      std::stable_sort(order.begin(), order.end(), [&](int32_t x, int32_t y) { return degree[x] > degree[y]; });
      for (int64_t p = 0; p < n; ++p) to[order[p]] = static_cast<int32_t>(p + 1);
    }
    std::vector<std::vector<Cell>> rows(static_cast<std::size_t>(n + 1));
    std::vector<double> diag(static_cast<std::size_t>(n + 1), 0.0);
    for (int64_t i = 1; i <= n; ++i) {
      const int32_t r = to[i];
      diag[r] = odiag[i];
      for (const Cell& c : orig[i]) {
        const int32_t s = to[c.col];
        // Each entry is filed in the row of its larger position, so every row holds only columns
        // below it.
        if (s < r)
          rows[r].push_back({s, c.v});
        else
          rows[s].push_back({r, c.v});
      }
      // Each source row is freed once copied, which keeps only one full copy of the matrix alive.
      std::vector<Cell>().swap(orig[i]);
    }
    for (int64_t i = 1; i <= n; ++i)
      std::sort(rows[i].begin(), rows[i].end(), [](const Cell& x, const Cell& y) { return x.col < y.col; });
    std::vector<double> x(static_cast<std::size_t>(n + 1) * nrhs, 0.0);
    auto at = [&](int32_t c, int64_t pos) -> double& { return x[static_cast<std::size_t>(c) * (n + 1) + pos]; };
    for (int32_t c = 0; c < nrhs; ++c)
      for (int64_t i = 1; i <= n; ++i) at(c, to[i]) = b[static_cast<std::size_t>(c * n + i - 1)];

    std::vector<char> skipped(static_cast<std::size_t>(n + 1), 0);
    bool told = false;
    auto pivot_ok = [&](int64_t i) {
      if (std::fabs(diag[i]) >= 1e-10) return true;
      if (!told) w6verror(err, " CANNOT handle Lagrange equations in sparse Ainverse", 3);
      told = true;
      skipped[i] = 1;
      return false;
    };
    // From the last row down: row i's remaining neighbours all lie below it, in its own row.
    std::vector<Cell> merged;
    // Eliminating row i updates, for each neighbour j below it, x_j, diag(j) and row j's fill-in
    // at i's other columns below j. Rows above i have already passed their fill into row i.
    for (int64_t i = n; i >= 2; --i) {
      if (!pivot_ok(i)) continue;
      const double d = diag[i];
      std::vector<Cell>& nb = rows[i];
      nb.erase(std::remove_if(nb.begin(), nb.end(), [](const Cell& c) { return std::fabs(c.v) < 1e-20; }), nb.end());
      for (std::size_t s = 0; s < nb.size(); ++s) {
        const int32_t j = nb[s].col;
        const double f = nb[s].v / d;
        for (int32_t c = 0; c < nrhs; ++c) at(c, j) -= at(c, i) * f;
        diag[j] -= nb[s].v * f;
        // Row i's cells are sorted, so the first neighbour has no columns below it within row i
        // and takes no fill.
        if (s == 0) continue;
        // Row j takes -a(i, j) a(i, m) / d at the columns m < j of row i.
        std::vector<Cell>& rj = rows[j];
        merged.clear();
        merged.reserve(rj.size() + s);
        std::size_t p = 0, q = 0;
        // A sorted merge keeps row j ascending: fill adds to an existing column or enters as a new
        // nonzero cell.
        while (p < rj.size() || q < s) {
          if (q == s || (p < rj.size() && rj[p].col < nb[q].col)) {
            merged.push_back(rj[p++]);
          } else {
            const double add = -nb[q].v * f;
            if (p < rj.size() && rj[p].col == nb[q].col) {
              merged.push_back({rj[p].col, rj[p].v + add});
              ++p;
            } else if (add != 0.0) {
              merged.push_back({nb[q].col, add});
            }
            ++q;
          }
        }
        rj.swap(merged);
      }
    }
    // Row 1 has no lower neighbours, so its value is only divided by its pivot.
    if (pivot_ok(1))
      for (int32_t c = 0; c < nrhs; ++c) at(c, 1) /= diag[1];
    // Forward pass: x_i = (b_i - sum a(i, j) x_j) / d_i over the lower columns already solved.
    // Skipped rows keep their reduced value.
    for (int64_t i = 2; i <= n; ++i) {
      if (skipped[i]) continue;
      for (int32_t c = 0; c < nrhs; ++c) {
        double s = at(c, i);
        for (const Cell& e : rows[i]) s -= e.v * at(c, e.col);
        at(c, i) = s / diag[i];
      }
    }
    for (int32_t c = 0; c < nrhs; ++c)
      for (int64_t i = 1; i <= n; ++i) b[static_cast<std::size_t>(c * n + i - 1)] = at(c, to[i]);
  } catch (const std::bad_alloc&) {
    w6verror(err, "Insufficient space for Working variable cross products", 3);
    w6verror(err, "This error cannot be fixed by the user.  Contact QEM support", 3);
    return w6vflt(fault, fault_codes::kXfaSolveSpace);
  }
  return 0;
}

}  // namespace working_variables
