#include "engine/update/centred_slope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using Dense = std::vector<std::vector<double>>;

int64_t at(int32_t i, int32_t j) {
  const int32_t hi = std::max(i, j), lo = std::min(i, j);
  return int64_t{hi} * (hi - 1) / 2 + lo;
}

// d(packed A G A') / d(packed G) of the order-q matrix over pairs, A written out densely.
Dense element_jacobian(int32_t q, bool slope_first, double c, double s) {
  const int32_t n = q / 2, np = q * (q + 1) / 2;
  Dense a(q, std::vector<double>(q, 0.0));
  for (int p = 0; p < n; ++p) {
    const int ri = slope_first ? n + p : p, rs = slope_first ? p : n + p;
    a[ri][ri] = 1.0;
    a[ri][rs] = c;
    a[rs][rs] = s;
  }
  Dense jac(np, std::vector<double>(np, 0.0));
  for (int32_t r = 1; r <= q; ++r)
    for (int32_t t = 1; t <= r; ++t) {
      // A (E_rt + E_tr) A' (E_rr alone on the diagonal).
      for (int32_t i = 1; i <= q; ++i)
        for (int32_t j = 1; j <= i; ++j) {
          double v = a[i - 1][r - 1] * a[j - 1][t - 1];
          if (r != t) v += a[i - 1][t - 1] * a[j - 1][r - 1];
          jac[static_cast<std::size_t>(at(i, j) - 1)][static_cast<std::size_t>(at(r, t) - 1)] = v;
        }
    }
  return jac;
}

}  // namespace

// The AI matrix formed by the centred elements of a matrix over pairs goes to the user's elements
// as J' A J, J the elements' map, on every record of it (the pairs' three elements and the blocks'
// four); the scores go the other way (J' s_c = s). A parameter outside the matrix and a free one
// at its end ride along.
TEST(CentredSlopeAi, PairsMatrixMovesWholeToTheUsersElements) {
  struct Case {
    const char* name;
    int32_t q;
    bool slope_first;
    double c, s;
  };
  for (const Case& cs : {Case{"two pairs", 4, false, 2003.5, 4.6}, Case{"two pairs, slopes first", 4, true, 37.0, 0.5},
                         Case{"three pairs", 6, false, -12.0, 2.0}}) {
    SCOPED_TRACE(cs.name);
    const int32_t first = 2, np = cs.q * (cs.q + 1) / 2, m = np + 2;
    const auto blocks = centred_frame::pair_records(first, cs.q, cs.slope_first, cs.c, cs.s);
    std::vector<int32_t> framed;
    for (std::size_t i = 0; i < blocks.size(); ++i) framed.push_back(static_cast<int32_t>(i));
    // Parameter k at AI position k, the matrix's at 2 .. np + 1.
    std::vector<int32_t> wv_of(static_cast<std::size_t>(m));
    for (int32_t k = 1; k <= m; ++k) wv_of[static_cast<std::size_t>(k - 1)] = k;
    const Dense jm = element_jacobian(cs.q, cs.slope_first, cs.c, cs.s);
    Dense j(m, std::vector<double>(m, 0.0));
    for (int32_t k = 1; k <= m; ++k) j[k - 1][k - 1] = 1.0;
    for (int32_t r = 0; r < np; ++r)
      for (int32_t t = 0; t < np; ++t) j[first - 1 + r][first - 1 + t] = jm[r][t];

    std::vector<double> ai(static_cast<std::size_t>(m) * (m + 1) / 2);
    for (int32_t r = 1; r <= m; ++r)
      for (int32_t t = 1; t <= r; ++t)
        ai[static_cast<std::size_t>(at(r, t) - 1)] = r == t ? 10.0 + r : std::sin(0.3 * r + 0.7 * t);
    const std::vector<double> formed = ai;
    std::vector<double> kept;
    update::ai_to_user(lumexa::View1<double>(ai.data(), static_cast<int64_t>(ai.size())), m, blocks, framed,
                       lumexa::View1<const int32_t>(wv_of.data(), m), lumexa::View1<const double>(), kept);
    EXPECT_EQ(kept, formed);
    for (int32_t r = 1; r <= m; ++r)
      for (int32_t t = 1; t <= r; ++t) {
        double want = 0.0, size = 0.0;
        for (int32_t x = 1; x <= m; ++x)
          for (int32_t y = 1; y <= m; ++y) {
            const double term = j[x - 1][r - 1] * formed[static_cast<std::size_t>(at(x, y) - 1)] * j[y - 1][t - 1];
            want += term;
            size += std::fabs(term);
          }
        EXPECT_NEAR(ai[static_cast<std::size_t>(at(r, t) - 1)], want, 1e-13 * size) << r << "," << t;
      }

    std::vector<double> score(static_cast<std::size_t>(m));
    for (int32_t k = 1; k <= m; ++k) score[static_cast<std::size_t>(k - 1)] = std::cos(1.1 * k);
    const std::vector<double> user = score;
    update::scores_into_frame(lumexa::View1<double>(score.data(), m), m, blocks, framed,
                              lumexa::View1<const int32_t>(wv_of.data(), m), lumexa::View1<const double>());
    for (int32_t t = 1; t <= m; ++t) {
      double back = 0.0, size = 0.0;
      for (int32_t x = 1; x <= m; ++x) {
        back += j[x - 1][t - 1] * score[static_cast<std::size_t>(x - 1)];
        size += std::fabs(j[x - 1][t - 1] * score[static_cast<std::size_t>(x - 1)]);
      }
      // The terms cancel to the user's score from sizes some c^2 times it.
      EXPECT_NEAR(back, user[static_cast<std::size_t>(t - 1)], 1e-13 * size) << t;
    }
  }
}
