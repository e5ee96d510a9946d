// Coefficients of covariate and basis entries of a prediction row: splines and tabulated bases,
// dev() points, transformed and combined covariates, power and bisquare bases, markers and
// stored code columns.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/model/state/fit_context.h"
#include "engine/predict/prediction_term_rows.h"
#include "engine/setup/column_codings.h"
#include "engine/setup/polynomial_bases.h"

namespace predict_arrays::design {

// Interpolates a tabulated spline basis at the cell's value of the column. Knots sit at word(k1 +
// 1..k1 + m), and point j of level l sits at word(k2 + (j - 1) * levels + l). A missing table
// fails the row under the term's name.
term_builder::pairs term_builder::spline(int32_t f, double s, int32_t column, int32_t levels, const base_factor* b) {
  pairs out;
  int64_t k1 = 0, k2 = 0;
  if (!tabulated(f, k1, k2)) {
    ok = false;
    bad = trimmed(t.facnam, f);
    return out;
  }
  const int64_t m = k2 - k1;
  auto basis = [&](int64_t j, int32_t l) { return word(k2 + (j - 1) * levels + l); };
  const bool weighted = b != nullptr && !b->weights.empty();
  double x = 0.0;
  bool have = given(column, x);
  if (!have && random_term && !weighted) {
    x = data_mean(d, column);
    have = true;
  }
  if (have) {
    int64_t i = 1;
    double dd = 1.0;
    // dd weighs point i against i + 1. From the last knot up, or at or below the first, point i is
    // used alone. With knots 0, 1, 2 and x = 0.25, i = 1 and dd = 0.75, so v = 0.75 * basis(1) +
    // 0.25 * basis(2).
    if (x >= word(k1 + m)) {
      i = m;
    } else if (x > word(k1 + 1)) {
      while (i < m && word(k1 + i + 1) <= x) ++i;
      dd = (word(k1 + i + 1) - x) / (word(k1 + i + 1) - word(k1 + i));
    }
    for (int32_t l = 1; l <= levels; ++l) {
      const double v = 1.0 - dd < 1e-10 ? dd * basis(i, l) : dd * basis(i, l) + (1.0 - dd) * basis(i + 1, l);
      if (v != 0.0) out.emplace_back(l, v);
    }
    return out;
  }
  // Without a value the basis is averaged over its points. The factor's weights are used when
  // there is one per point, 1 / m each otherwise, and only this average is scaled by s.
  if (b != nullptr && !b->fixed && random_term && !use_listed && !weighted) return out;
  for (int32_t l = 1; l <= levels; ++l) {
    double v = 0.0;
    for (int64_t j = 1; j <= m; ++j)
      v += basis(j, l) * (weighted && static_cast<int64_t>(b->weights.size()) == m ? b->weights[static_cast<std::size_t>(j - 1)]
                                                                                     : 1.0 / static_cast<double>(m));
    if (v != 0.0) out.emplace_back(l, s * v);
  }
  return out;
}

// Takes the row of the tabulated point nearest the given value by counting midpoints below it.
// With points 0, 1, 2 and x = 1.6, j = 3. Rows here run level by level, m words apiece. A missing
// value fails the row and marks it as one that cannot be averaged.
term_builder::pairs term_builder::tabulated_basis(int32_t f, int32_t column, int32_t levels) {
  pairs out;
  int64_t k1 = 0, k2 = 0;
  double x = 0.0;
  if (!given(column, x)) {
    ok = false;
    cannot_average = true;
    bad = trimmed(t.facnam, f);
    return out;
  }
  // The sparse basis keeps its rows in a layout no set-up of this engine writes yet.
  if (kind(t, f) == fk::kSparseLookup || !tabulated(f, k1, k2)) return refuse(f);
  const int64_t m = k2 - k1;
  int64_t j = 1;
  for (int64_t i = 1; i < m; ++i)
    if ((word(k1 + i) + word(k1 + i + 1)) / 2.0 < x) ++j;
  for (int32_t l = 1; l <= levels; ++l) {
    const double v = word(k2 + static_cast<int64_t>(l - 1) * m + j);
    if (v != 0.0) out.emplace_back(l, v);
  }
  return out;
}

// Each of the nlev consecutive columns takes its given value, else the factor's weight when there
// is one per column, else its data mean. In a random term, a factor neither fixed nor listed for
// use drops the whole entry, including the columns already read.
term_builder::pairs term_builder::columns(int32_t f, int32_t column, int32_t nlev) {
  pairs out;
  const base_factor* b = base_of(f);
  const bool weighted = b != nullptr && static_cast<int32_t>(b->weights.size()) == nlev;
  for (int32_t l = 1; l <= nlev; ++l) {
    double x = 0.0;
    double v = 0.0;
    if (given(column + l - 1, x))
      v = x;
    else if (weighted)
      v = b->weights[static_cast<std::size_t>(l - 1)];
    else if (random_term && !(b != nullptr && b->fixed) && !use_listed)
      return {};
    else
      v = data_mean(d, column + l - 1);
    if (v != 0.0) out.emplace_back(l, v);
  }
  return out;
}

// The transforms apply to a + k, but sin and cos use a alone with period k, and the above and
// below tests compare a with k. A result outside the domain adds to invalid and gives no entry.
term_builder::pairs term_builder::transformed(int32_t f, double s, int32_t column) {
  pairs out;
  const double k = constant(f);
  double a = 0.0;
  // s scales only the data mean that stands in for a missing value.
  if (!given(column, a)) a = s * data_mean(d, column);
  const double y = a + k;
  constexpr double kPi4 = 3.1415927410125732;
  double v = 0.0;
  bool valid = true;
  switch (kind(t, f)) {
    case fk::kSin: v = std::sin(2.0 * a * kPi4 / k); break;
    case fk::kCos: v = std::cos(2.0 * a * kPi4 / k); break;
    case fk::kSqrt: valid = !(y < 0.0); if (valid) v = std::sqrt(y); break;
    case fk::kExp: valid = std::fabs(y) <= 35.0; if (valid) v = std::exp(y); break;
    case fk::kInverse: valid = y != 0.0; if (valid) v = 1.0 / y; break;
    case fk::kLog: valid = y > 0.0; if (valid) v = std::log(y); break;
    case fk::kAbove: v = a > k ? 1.0 : 0.0; break;
    default: v = a < k ? 1.0 : 0.0; break;
  }
  if (!valid) {
    ++invalid;
    return out;
  }
  if (v != 0.0) out.emplace_back(1, v);
  return out;
}

term_builder::pairs term_builder::combination(int32_t f, double s, int32_t column) {
  pairs out;
  // The two weights are kept as bit patterns of single-precision floats. A missing value of either
  // column takes that column's data mean.
  auto real4 = [](int32_t bits) {
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return static_cast<double>(v);
  };
  double x1 = 0.0, x2 = 0.0;
  if (!given(column, x1)) x1 = data_mean(d, column);
  if (!given(column + 1, x2)) x2 = data_mean(d, column + 1);
  const double v = s * (real4(term(t, f).weight1()) * x1 + real4(term(t, f).weight2()) * x2);
  if (v != 0.0) out.emplace_back(1, v);
  return out;
}

// Evaluates every bisquare basis function at (x, y), with y from the term's second column. It
// keeps the nonzero ones among the first levels.
term_builder::pairs term_builder::bisquare(int32_t f, int32_t column, int32_t levels) {
  pairs out;
  const int32_t nb = ps.context().bisqucom.ntot;
  if (nb < 1) return out;
  double x = 0.0, y = 0.0;
  if (!given(column, x)) x = data_mean(d, column);
  if (!given(term(t, f).second_column(), y)) y = data_mean(d, term(t, f).second_column());
  std::vector<double> v(static_cast<std::size_t>(nb), 0.0);
  bisqubasisfun(ps.context().bisqucom, x, y, lumexa::View1<double>(v.data(), nb));
  for (int32_t l = 1; l <= levels && l <= nb; ++l)
    if (v[static_cast<std::size_t>(l - 1)] != 0.0) out.emplace_back(l, v[static_cast<std::size_t>(l - 1)]);
  return out;
}

// The value given for column 0 picks the column: column 5 with 2 gives column 6. Without that
// value the entry is empty, and the result is not scaled by s.
term_builder::pairs term_builder::per_trait(int32_t column) {
  pairs out;
  double j = 0.0;
  if (!given(0, j)) return out;
  const int32_t c = column - 1 + static_cast<int32_t>(j);
  double x = 0.0;
  if (!given(c, x)) x = data_mean(d, c);
  if (x != 0.0) out.emplace_back(1, x);
  return out;
}

// The given value is passed to snp as an integer with the term's marker. A result equal to the
// stored missing value is dropped like a zero.
term_builder::pairs term_builder::marker(int32_t f, double s, int32_t column) {
  pairs out;
  double x = 0.0;
  if (w == nullptr || !given(column, x)) return out;
  const double v = snp(ps.context(), static_cast<int32_t>(x), term(t, f).marker(), ints().shifted(w->mkrdta));
  if (v != ps.context().missing_value.stored_dpmv && v != 0.0) out.emplace_back(1, s * v);
  return out;
}

term_builder::pairs term_builder::deviation(int32_t f, double s, int32_t column, int32_t levels, const base_factor* b) {
  pairs out;
  double x = 0.0;
  // A code of 1000 or more packs two columns: 3004 takes x from column 5 and y from column 3. The
  // nearest stored (x, y) pair wins, the earlier one on ties, and a pair within kSame ends the
  // search.
  if (term(t, f).column0() >= 1000) {
    const int32_t cx = term(t, f).column0() % 1000 + 1, cy = term(t, f).column0() / 1000;
    double y = 0.0;
    if (!given(cx, x) || !given(cy, y)) return out;
    int64_t k1 = 0, k2 = 0;
    if (!tabulated(f, k1, k2) || k1 + 2 * static_cast<int64_t>(levels) > w->wspace.size()) return refuse(f);
    constexpr double kSame = 1.000000013351432e-10;
    int32_t best = 0;
    double dmin = 0.0;
    for (int32_t p = 1; p <= levels; ++p) {
      const double dx = word(k1 + 2 * p - 1) - x, dy = word(k1 + 2 * p) - y;
      const double dd = dx * dx + dy * dy;
      if (dd < kSame) {
        best = p;
        break;
      }
      if (best == 0 || dd < dmin) {
        best = p;
        dmin = dd;
      }
    }
    if (best >= 1) out.emplace_back(best, s);
    return out;
  }
  if (given(column, x)) {
    int64_t k1 = 0, k2 = 0;
    if (!tabulated(f, k1, k2)) return refuse(f);
    int32_t j = 1;
    for (int64_t i = 1; i < k2 - k1; ++i)
      if ((word(k1 + i) + word(k1 + i + 1)) / 2.0 < x) ++j;
    if (j <= levels) out.emplace_back(j, s);
    return out;
  }
  // With no value, a random term lacking one weight per level gives nothing, as does a factor for
  // which left_out holds. Otherwise each level gets its weight or 1 / levels, times s.
  const bool weighted = b != nullptr && static_cast<int32_t>(b->weights.size()) == levels;
  if (random_term && !weighted) return out;
  if (left_out(b)) return out;
  for (int32_t l = 1; l <= levels; ++l) {
    const double v = weighted ? b->weights[static_cast<std::size_t>(l - 1)] : 1.0 / levels;
    if (v != 0.0) out.emplace_back(l, s * v);
  }
  return out;
}

// Stored words follow start. A given value truncated to i in 1..n picks word(a + i), and any other
// index leaves no entry. Weights combine as many words as both lists cover; with no weights the
// words are averaged.
term_builder::pairs term_builder::stored_column(int32_t f, double s, int32_t column, const base_factor* b) {
  pairs out;
  const int32_t n = term(t, f).count();
  const int64_t a = term(t, f).start();
  if (w == nullptr || n < 1) {
    ok = false;
    bad = trimmed(t.facnam, f);
    return out;
  }
  double x = 0.0, v = 0.0;
  if (given(column, x)) {
    const int32_t i = static_cast<int32_t>(x);
    if (i >= 1 && i <= n) v = word(a + i);
  } else if (b != nullptr && !b->weights.empty()) {
    for (int32_t i = 1; i <= n && i <= static_cast<int32_t>(b->weights.size()); ++i)
      v += word(a + i) * b->weights[static_cast<std::size_t>(i - 1)];
  } else {
    for (int32_t i = 1; i <= n; ++i) v += word(a + i) / n;
  }
  if (v != 0.0) out.emplace_back(1, s * v);
  return out;
}

// The exponent is coded in thousandths. 1000, 2000 and 3000 multiply directly, so a negative base
// is kept. Otherwise a base below 1e-09 gives zero, and e = 500 takes the square root of x + k.
term_builder::pairs term_builder::power(int32_t f, double s, int32_t column, int32_t levels) {
  pairs out;
  const int32_t e = term(t, f).power();
  const double k = t.facarg.allocated() ? t.facarg(f) : 0.0;
  for (int32_t l = 1; l <= levels; ++l) {
    double x = 0.0;
    if (!given(column + l - 1, x)) x = data_mean(d, column + l - 1);
    const double z = x + k;
    double v = 0.0;
    if (e == 1000)
      v = z;
    else if (e == 2000)
      v = z * z;
    else if (e == 3000)
      v = z * z * z;
    else if (z < 1e-09)
      v = 0.0;
    else if (e == factor_coding::kPowerInverse)
      v = 1.0 / z;
    else
      v = std::pow(z, static_cast<double>(static_cast<float>(e) * 0.001f));
    if (v != 0.0) out.emplace_back(l, s * v);
  }
  return out;
}

}  // namespace predict_arrays::design
