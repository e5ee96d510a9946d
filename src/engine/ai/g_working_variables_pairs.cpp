/*
 * Forms the working variables of unstructured and Cholesky intercept-and-slope matrices in their
 * centred frame and adds them to a linked list. pairs_block and factors_block find the matching
 * centred record, add its index to `framed`, and factors_block also yields the centred factors fc.
 * pairs_inverse_frame builds B = A^-1, which the w6vwvu variants need. Each variant first turns v
 * into w = B' v, the centred G^-1 u. It then forms B (dGc/dtheta) w for each parameter column and
 * adds the nonzero entries to rows offset + at(copy, trait, level). All of them share list, inuse
 * and allocated, grown through room_for before any cells are added, and they report problems
 * through `fault`.
 */
#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/ai/g_working_variables.h"
#include "engine/model/iteration/centred_factors.h"
#include "engine/model/messages/core_messages.h"
#include "engine/model/messages/error_handler.h"

namespace working_variables {

using tylinklist::linklist_store;

namespace {

// The list grown to hold `want` cells, by at least twice one column's `column` cells.
bool room_for(error_handler_type::error_handler& err, linklist_store& list, int32_t& inuse, int32_t& allocated,
              int64_t want, int64_t column) {
  // The list already holds enough cells, so nothing is grown.
  if (static_cast<int64_t>(allocated) >= want) return true;
  // With allocated 100, want 130 and column 20, the new size is 100 + max(40, 30) = 140, so each
  // growth adds at least two columns' worth of cells.
  const int64_t grown = static_cast<int64_t>(allocated) + std::max(2 * column, want - allocated);
  // The 64-bit size is checked against INT32_MAX before narrowing, so an oversized request fails
  // instead of wrapping; a nonzero return from growll counts as failure.
  return grown <= INT32_MAX && growll(err, "WVU_WV", list, inuse, allocated, static_cast<int32_t>(grown)) == 0;
}

// v <- B' v for every copy and level (traits t, levels h): the centred G^-1 u. `inv` is B, t x t by rows.
void into_centred(lumexa::View1<double> v, int64_t h, int32_t t, int64_t reps, const std::vector<double>& inv) {
  const std::size_t tt = static_cast<std::size_t>(t);
  // The index of trait `trait` of copy b at level k, traits of one copy contiguous: with h = 3, t
  // = 4, b = 2, trait = 3, k = 1 it gives 3 (4 + 2) + 1 = 19.
  auto at = [&](int64_t b, int32_t trait, int64_t k) { return h * (static_cast<int64_t>(t) * (b - 1) + trait - 1) + k; };
  // w holds the new trait values of one copy and level, so writing back in place cannot feed later
  // sums.
  std::vector<double> w(tt);
  for (int64_t r = 1; r <= reps; ++r)
    for (int64_t k = 1; k <= h; ++k) {
      for (int32_t i = 1; i <= t; ++i) {
        double s = 0.0;
        for (int32_t l = 1; l <= t; ++l)
          s += inv[static_cast<std::size_t>(l - 1) * tt + static_cast<std::size_t>(i - 1)] * v(at(r, l, k));
        w[static_cast<std::size_t>(i - 1)] = s;
      }
      for (int32_t i = 1; i <= t; ++i) v(at(r, i, k)) = w[static_cast<std::size_t>(i - 1)];
    }
}

}  // namespace

const lumexa::CentredSlope* pairs_block(const std::vector<lumexa::CentredSlope>* centred, std::vector<int32_t>* framed,
                                        int32_t first, int32_t order) {
  // A pairs matrix has an even order of at least 4; any other order gives null.
  if (centred == nullptr || order < 4 || order % 2 != 0) return nullptr;
  const lumexa::CentredSlope* pair = nullptr;
  for (const lumexa::CentredSlope& b : *centred)
    if (b.first == first && b.order == order && b.k12 == 0 && !b.cholesky && !(b.q > 0.0) && b.s > 0.0) pair = &b;
  if (pair == nullptr) return nullptr;
  // The whole matrix takes its centred columns, so every record of it is formed in the frame.
  for (std::size_t i = 0; framed != nullptr && i < centred->size(); ++i) {
    const lumexa::CentredSlope& b = (*centred)[i];
    const int32_t id = static_cast<int32_t>(i);
    if (b.first == first && b.order == order && std::find(framed->begin(), framed->end(), id) == framed->end())
      framed->push_back(id);
  }
  return pair;
}

std::vector<double> pairs_inverse_frame(const lumexa::CentredSlope& b) {
  const int32_t t = b.order;
  const std::size_t tt = static_cast<std::size_t>(t);
  std::vector<double> inv(tt * tt, 0.0), x(tt), p(tt * (tt + 1) / 2);
  // T^-1 = [[1, -c/s], [0, 1/s]] has the form of T, so the frame's own map gives A^-1 column by column.
  for (int32_t j = 1; j <= t; ++j) {
    std::fill(x.begin(), x.end(), 0.0);
    x[static_cast<std::size_t>(j - 1)] = 1.0;
    centred_frame::into_pairs_frame(t, b.slope_first || b.k11 > b.k22, -b.c / b.s, 1.0 / b.s, x.data(), p.data());
    for (std::size_t i = 0; i < tt; ++i) inv[i * tt + static_cast<std::size_t>(j - 1)] = x[i];
  }
  return inv;
}

int32_t w6vwvu_pairs(error_handler_type::error_handler& err, linklist_store& list, int64_t offset, int32_t& inuse,
                     int32_t& allocated, int32_t col1, int64_t h, int32_t t, int64_t reps, lumexa::View1<double> v,
                     const std::vector<double>& inv, int32_t& fault) {
  const std::size_t tt = static_cast<std::size_t>(t);
  // Rows offset + 1 .. offset + h t reps must lie within both the list and the allocated cells, so
  // every row head they use exists.
  if (h < 1 || t < 1 || reps < 1 || v.size() < h * t * reps || col1 < 1 || inv.size() != tt * tt || offset < 0 ||
      offset + h * t * reps > std::min<int64_t>(list.size(), allocated))
    return w6vflt(fault, fault_codes::kWorkingVariableTables);
  auto at = [&](int64_t b, int32_t trait, int64_t k) { return h * (static_cast<int64_t>(t) * (b - 1) + trait - 1) + k; };
  auto bm = [&](int32_t r, int32_t c) { return inv[static_cast<std::size_t>(r - 1) * tt + static_cast<std::size_t>(c - 1)]; };
  // From here on, v holds w = B' v rather than the caller's values.
  into_centred(v, h, t, reps, inv);
  const int64_t hr = h * reps;
  // dG/dGc(fi) G^-1 u = B (E(fi) + E(if)) B' G^-1 u; a column of B has two rows, so four traits at most.
  for (int32_t f = 1; f <= t; ++f)
    for (int32_t i = 1; i <= f; ++i) {
      // Packed row-by-row position of element (f, i): f = 3, i = 2 gives col1 + 3 + 1 = col1 + 4.
      const int32_t col = col1 + f * (f - 1) / 2 + i - 1;
      // Room for four new cells per copy and level; an entry added to an existing column takes no
      // new cell.
      if (!room_for(err, list, inuse, allocated, static_cast<int64_t>(inuse) + 4 * hr, hr))
        return w6vflt(fault, fault_codes::kSpace);
      for (int64_t r = 1; r <= reps; ++r)
        for (int64_t k = 1; k <= h; ++k) {
          const double wi = v(at(r, i, k)), wf = v(at(r, f, k));
          for (int32_t l = 1; l <= t; ++l) {
            // The diagonal element has the single term B(., f) w_f; an off-diagonal one has both
            // halves of E(fi) + E(if).
            const double x = i == f ? bm(l, f) * wf : bm(l, f) * wi + bm(l, i) * wf;
            // A hint of 0 makes each insert walk its row from the head.
            int32_t nohint = 0;
            // Zero products are left out, so only nonzero working variables take cells.
            if (x != 0.0) w6vwvs(list, inuse, nohint, allocated, static_cast<int32_t>(offset + at(r, l, k)), col, x);
          }
        }
    }
  // After the loop, a count beyond the allocated cells is reported as lack of space.
  return inuse > allocated ? w6vflt(fault, fault_codes::kSpace) : 0;
}

const lumexa::CentredSlope* factors_block(const std::vector<lumexa::CentredSlope>* centred, std::vector<int32_t>* framed,
                                          int32_t first, int32_t order, lumexa::View1<const double> gamma,
                                          std::vector<double>& fc) {
  if (centred == nullptr) return nullptr;
  const int64_t np = int64_t{order} * (order + 1) / 2;
  for (std::size_t i = 0; i < centred->size(); ++i) {
    const lumexa::CentredSlope& b = (*centred)[i];
    if (!lumexa::whole_factors(b) || b.first != first || b.order != order) continue;
    // Parameters out of range end the search with null; later records are not tried.
    if (first < 1 || first - 1 + np > gamma.size()) return nullptr;
    const centred_frame::PairsFrame a{order, b.slope_first, b.c, b.s};
    std::vector<double> jac, inv;
    // fc is written only after the maps succeed, so on a null return it keeps whatever it held
    // before.
    if (!centred_frame::factor_maps(a, gamma.data() + first - 1, jac, inv)) return nullptr;
    fc = centred_frame::factors_through(a, gamma.data() + first - 1);
    const int32_t id = static_cast<int32_t>(i);
    if (framed != nullptr && std::find(framed->begin(), framed->end(), id) == framed->end()) framed->push_back(id);
    return &b;
  }
  return nullptr;
}

int32_t w6vwvu_factors_frame(error_handler_type::error_handler& err, linklist_store& list, int64_t offset,
                             int32_t& inuse, int32_t& allocated, int32_t col1, int64_t h, int32_t t, int64_t reps,
                             lumexa::View1<double> v, const std::vector<double>& inv, const std::vector<double>& fc,
                             int32_t& fault) {
  const std::size_t tt = static_cast<std::size_t>(t);
  // Cholesky pairs need at least two traits, and fc must hold exactly the t (t + 1) / 2 packed
  // values.
  if (h < 1 || t < 2 || reps < 1 || v.size() < h * t * reps || col1 < 1 || inv.size() != tt * tt ||
      fc.size() != tt * (tt + 1) / 2 || offset < 0 || offset + h * t * reps > std::min<int64_t>(list.size(), allocated))
    return w6vflt(fault, fault_codes::kWorkingVariableTables);
  auto at = [&](int64_t b, int32_t trait, int64_t k) { return h * (static_cast<int64_t>(t) * (b - 1) + trait - 1) + k; };
  auto bm = [&](int32_t r, int32_t c) { return inv[static_cast<std::size_t>(r - 1) * tt + static_cast<std::size_t>(c - 1)]; };
  // pk gives the 0-based packed row-wise index of (r, c) with r >= c: pk(3, 2) = 3 + 1 = 4; pk(f,
  // f) holds pivot d_f.
  auto pk = [](int32_t r, int32_t c) { return static_cast<std::size_t>(r) * (r - 1) / 2 + c - 1; };
  // Lc has a unit diagonal; its entries below the diagonal are the multipliers in fc.
  auto lval = [&](int32_t r, int32_t c) { return r == c ? 1.0 : fc[pk(r, c)]; };
  into_centred(v, h, t, reps, inv);
  std::vector<double> y(tt);
  const int64_t hr = h * reps;
  // dG/dfc G^-1 u = B (dGc/dfc) w: for the pivot d_f, l_f (l_f' w); for the multiplier (j, f),
  // d_f (e_j (l_f' w) + l_f w_j), l_f column f of Lc.
  for (int32_t f = 1; f <= t; ++f)
    for (int32_t j = f; j <= t; ++j) {
      const int32_t col = col1 + static_cast<int32_t>(pk(j, f));
      // At most t new cells per copy and level for this column.
      if (!room_for(err, list, inuse, allocated, static_cast<int64_t>(inuse) + static_cast<int64_t>(tt) * hr, hr))
        return w6vflt(fault, fault_codes::kSpace);
      const double df = fc[pk(f, f)];
      for (int64_t r = 1; r <= reps; ++r)
        for (int64_t k = 1; k <= h; ++k) {
          double s = 0.0;
          // s = l_f' w starts at row f, because column f of the lower-triangular Lc is zero above
          // it.
          for (int32_t m = f; m <= t; ++m) s += lval(m, f) * v(at(r, m, k));
          for (int32_t l = 1; l <= t; ++l) {
            const double lf = l >= f ? lval(l, f) : 0.0;
            y[static_cast<std::size_t>(l - 1)] = j == f ? lf * s : df * (lf * v(at(r, j, k)) + (l == j ? s : 0.0));
          }
          for (int32_t l = 1; l <= t; ++l) {
            double x = 0.0;
            // x is row l of B times y, so y is taken back out of the centred frame.
            for (int32_t e = 1; e <= t; ++e) x += bm(l, e) * y[static_cast<std::size_t>(e - 1)];
            int32_t nohint = 0;
            if (x != 0.0) w6vwvs(list, inuse, nohint, allocated, static_cast<int32_t>(offset + at(r, l, k)), col, x);
          }
        }
    }
  return inuse > allocated ? w6vflt(fault, fault_codes::kSpace) : 0;
}

int32_t w6vwvu_cholesky_frame(error_handler_type::error_handler& err, linklist_store& list, int64_t offset,
                              int32_t& inuse, int32_t& allocated, int32_t col1, int64_t h, int64_t reps,
                              lumexa::View1<const double> v, const centred_frame::Frame& frame,
                              const centred_frame::Packed& fc, int32_t& fault) {
  if (h < 1 || reps < 1 || v.size() < 2 * h * reps || col1 < 1 || offset < 0 ||
      offset + 2 * h * reps > std::min<int64_t>(list.size(), allocated))
    return w6vflt(fault, fault_codes::kWorkingVariableTables);
  // Six cells per copy and level (three columns by two traits) are reserved once, before any
  // insert.
  if (!room_for(err, list, inuse, allocated, static_cast<int64_t>(inuse) + 6 * h * reps, h * reps))
    return w6vflt(fault, fault_codes::kSpace);
  const centred_frame::Frame b = centred_frame::inverse(frame);
  // fc[0] is the first pivot and fc[1] the multiplier; none of the three derivatives uses the
  // second pivot fc[2].
  const double d1 = fc[0], l = fc[1];
  auto at = [&](int64_t r, int32_t trait, int64_t k) { return h * (2 * (r - 1) + trait - 1) + k; };
  for (int64_t r = 1; r <= reps; ++r)
    for (int64_t k = 1; k <= h; ++k) {
      // w = B' v, the centred G^-1 u; Gc = Lc Dc Lc' with Lc's column (1, l).
      const double v1 = v(at(r, 1, k)), v2 = v(at(r, 2, k));
      // w = B' v: w1 uses column 1 of B (a11, a21) and w2 uses column 2.
      const double w1 = b.a11 * v1 + b.a21 * v2, w2 = b.a12 * v1 + b.a22 * v2;
      const double s = w1 + l * w2;
      // dGc/dfc w for the first pivot, the multiplier and the second pivot, each taken through B.
      const double x[3][2] = {{s, l * s}, {d1 * w2, d1 * (s + l * w2)}, {0.0, w2}};
      for (int32_t c = 0; c < 3; ++c) {
        const double y[2] = {b.a11 * x[c][0] + b.a12 * x[c][1], b.a21 * x[c][0] + b.a22 * x[c][1]};
        for (int32_t trait = 1; trait <= 2; ++trait) {
          int32_t nohint = 0;
          if (y[trait - 1] != 0.0)
            w6vwvs(list, inuse, nohint, allocated, static_cast<int32_t>(offset + at(r, trait, k)), col1 + c, y[trait - 1]);
        }
      }
    }
  return inuse > allocated ? w6vflt(fault, fault_codes::kSpace) : 0;
}

}  // namespace working_variables
