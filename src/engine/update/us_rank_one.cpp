#include "engine/update/us_rank_one.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/model/numerics/symmetric_inversion.h"
#include "engine/setup/codes.h"
#include "engine/update/newton_step.h"
#include "engine/update/us_loadings.h"
#include "engine/update/us_stall.h"

namespace update {

using lumexa::packed_index;

namespace {

constexpr int32_t kMaxHalvings = 10;
constexpr double kHeldStep = 0.5;

// A US matrix: its first parameter and order, the AI positions of its packed elements, its
// loadings and their first coordinate in the step.
struct Block {
  int32_t first = 0;
  int32_t q = 0;
  std::vector<int32_t> at;
  us_loadings::Loadings form;
  int32_t coord = 0;
  int32_t nfree() const { return us_loadings::free_count(form.q, form.r); }
  int32_t np() const { return q * (q + 1) / 2; }
};

bool in_centred(const UpdateContext& c, int32_t first, int32_t np) {
  for (const CentredBlock& b : c.centred)
    for (int32_t k : {b.k11, b.k21, b.k22})
      if (k >= first && k < first + np) return true;
  return false;
}

// The frame of a 2 x 2 intercept-and-slope matrix stepped about its covariate's mean (first
// parameter `first`); null for any other matrix. Rank one is the same in every frame, so such a
// matrix takes this form as any other does; only whether it is near rank one is read in its frame.
const CentredBlock* plain_centred(const UpdateContext& c, int32_t first) {
  for (const CentredBlock& b : c.centred)
    if (b.q == 0.0 && !b.cholesky && b.order == 0 && b.k12 == 0 && std::min({b.k11, b.k21, b.k22}) == first &&
        std::max({b.k11, b.k21, b.k22}) == first + 2 && b.k21 == first + 1)
      return &b;
  return nullptr;
}

bool eligible(const UpdateContext& c, int64_t j, Block& b) {
  const auto s = structure(c.structures, j);
  const int32_t q = s.order(), np = q * (q + 1) / 2;
  if (s.model() != model_code::kUs || s.doubling() != 1 || q < 2 || s.nparam() != np) return false;
  const int32_t first = s.first_param();
  if (first < 1 || first + np - 1 > c.n || (in_centred(c, first, np) && (q != 2 || plain_centred(c, first) == nullptr)))
    return false;
  b.at.assign(static_cast<std::size_t>(np), 0);
  for (int e = 0; e < np; ++e) {
    const int32_t k = first + e;
    const int32_t code = c.rgmstr(k) % 10;
    // The residual matrix of a single section carries the excluded scale parameter.
    if (k == c.excluded) return false;
    if (code == kFixed || code == kConstrained || c.gamlink(k) != 0) return false;
    b.at[static_cast<std::size_t>(e)] = c.aimap(1, k);
    if (b.at[static_cast<std::size_t>(e)] < 1 || b.at[static_cast<std::size_t>(e)] > c.m) return false;
  }
  b.first = first;
  b.q = q;
  return true;
}

int32_t diagonal(int32_t i) { return i * (i + 1) / 2 + i; }

// The full update left a variance of the matrix where it was although its own Newton step would
// take off more than kHeldStep of it: the step it wanted would have made the matrix indefinite.
// (A converged fit leaves its values where they are too, with scores near zero.)
bool variance_held(const UpdateContext& c, const Block& b) {
  for (int32_t i = 0; i < b.q; ++i) {
    const int32_t e = diagonal(i), k = b.first + e, at = b.at[static_cast<std::size_t>(e)];
    const double aii = c.ai(packed_index(at, at));
    if (c.gamma(k) > 0.0 && c.gamma(k) == c.gamprev(k) && aii > 0.0 && c.score(at) / aii < -kHeldStep * c.gamma(k))
      return true;
  }
  return false;
}

double correlation(const UpdateContext& c, int32_t first) {
  double g11 = c.gamma(first), g21 = c.gamma(first + 1), g22 = c.gamma(first + 2);
  if (const CentredBlock* b = plain_centred(c, first)) {
    // In the structure's order: the frame's map takes (1,1), (2,1), (2,2) as they stand.
    const centred_frame::Packed g = centred_frame::congruent(centred_frame::frame_of(*b), {g11, g21, g22});
    g11 = g[0];
    g21 = g[1];
    g22 = g[2];
  }
  if (!(g11 > 0.0) || !(g22 > 0.0)) return 0.0;
  return std::fabs(g21) / std::sqrt(g11 * g22);
}

std::vector<double> elements(const UpdateContext& c, const Block& b) {
  std::vector<double> g(static_cast<std::size_t>(b.np()));
  for (int32_t e = 0; e < b.np(); ++e) g[static_cast<std::size_t>(e)] = c.gamma(b.first + e);
  return g;
}

// The rank a matrix is held at in this iteration, 0 when it takes the full update. Order 2 joins
// at a correlation near +-1 or a held variance; a larger order when its correlation matrix has
// eigenvalues near 0 (their count sets the rank), and once held its rank is read from G itself,
// so a column of L that shrinks away gives its dimension up. A larger order the full update holds
// back short of a singular optimum joins too (engine/update/us_stall.h).
int32_t rank_for(const UpdateContext& c, const Block& b, bool held) {
  const bool settled = std::fabs(c.progress) < kRankOneSettled;
  if (b.q == 2) return held || (settled && (correlation(c, b.first) >= kRankOneEntry || variance_held(c, b))) ? 1 : 0;
  const std::vector<double> g = elements(c, b);
  int32_t r = held      ? us_loadings::held_rank(g.data(), b.q)
              : settled ? us_loadings::entry_rank(g.data(), b.q)
                        : us_loadings::entry_rank(g.data(), b.q, us_loadings::kUnsettledEntryGap);
  if (!held && settled && !(r >= 1 && r < b.q)) r = us_stall::stalled_rank(c, b.first, b.q, b.at);
  return r >= 1 && r < b.q ? r : 0;
}

// The loadings of the matrix's leading eigenvectors (order 2: the larger element positive).
bool loadings(const UpdateContext& c, Block& b, int32_t r) {
  if (b.q != 2) {
    const std::vector<double> g = elements(c, b);
    return us_loadings::loadings_of(g.data(), b.q, r, b.form);
  }
  const Eigen2 e = eigen2(c.gamma(b.first), c.gamma(b.first + 1), c.gamma(b.first + 2));
  if (!(e.lambda > 0.0) || !std::isfinite(e.lambda)) return false;
  const double norm = std::hypot(e.u1, e.u2);
  if (!(norm > 0.0)) return false;
  const double sign = std::fabs(e.u1) >= std::fabs(e.u2) ? (e.u1 < 0.0 ? -1.0 : 1.0) : (e.u2 < 0.0 ? -1.0 : 1.0);
  const double s = std::sqrt(e.lambda) * sign / norm;
  b.form.q = 2;
  b.form.r = 1;
  b.form.rows = {0, 1};
  b.form.L = {s * e.u1, s * e.u2};
  return true;
}

// G = L L' + h (I - P), P the projection on the columns of L and h a hair of tr(L'L): the variance
// structures refuse a matrix that does not invert and move it back towards the last one; a hair
// of kHair keeps the pivots above their tolerance (1e-10 of the diagonal) and moves the
// log-likelihood by kHair tr(L'L) times the score outside the columns.
void set_block(UpdateContext& c, const Block& b, const double* x) {
  if (b.q == 2) {
    const double l1 = x[0], l2 = x[1];
    const double n2 = l1 * l1 + l2 * l2, h = kHair;
    const double w1 = n2 > 0.0 ? -l2 : 0.0, w2 = n2 > 0.0 ? l1 : 0.0;
    c.gamma(b.first) = l1 * l1 + h * w1 * w1;
    c.gamma(b.first + 1) = l1 * l2 + h * w1 * w2;
    c.gamma(b.first + 2) = l2 * l2 + h * w2 * w2;
    return;
  }
  us_loadings::Loadings f = b.form;
  us_loadings::set_free(f, x);
  std::vector<double> g(static_cast<std::size_t>(b.np()));
  us_loadings::matrix_of(f, kHair, g.data());
  for (int32_t e = 0; e < b.np(); ++e) c.gamma(b.first + e) = g[static_cast<std::size_t>(e)];
}

double ai_at(const UpdateContext& c, int32_t i, int32_t j) { return c.ai(packed_index(std::min(i, j), std::max(i, j))); }

// The gain a matrix held at rank r would make by growing along v v', v the direction orthogonal
// to the columns of L where the score rises most (order 2: w orthogonal to l): the score there,
// its Newton length t and the direction by packed element. Positive only when the score points
// into the interior.
double release_gain(const UpdateContext& c, const Block& b, double& t, std::vector<double>& dir) {
  const std::size_t np = static_cast<std::size_t>(b.np());
  double size = 0.0;
  for (double l : b.form.L) size += l * l;
  if (b.q == 2) {
    const double n = std::hypot(b.form.L[0], b.form.L[1]);
    size = n * n;
    const double w1 = -b.form.L[1] / n, w2 = b.form.L[0] / n;
    dir = {w1 * w1, w1 * w2, w2 * w2};
  } else {
    std::vector<double> s(np), v;
    for (std::size_t e = 0; e < np; ++e) s[e] = c.score(b.at[e]);
    us_loadings::steepest_outside(b.form, s.data(), v);
    dir.assign(np, 0.0);
    for (int32_t i = 0; i < b.q; ++i)
      for (int32_t j = 0; j <= i; ++j) dir[static_cast<std::size_t>(i * (i + 1) / 2 + j)] = v[static_cast<std::size_t>(i)] * v[static_cast<std::size_t>(j)];
  }
  double d = 0.0, a = 0.0;
  for (std::size_t e = 0; e < np; ++e) {
    d += c.score(b.at[e]) * dir[e];
    for (std::size_t f = 0; f < np; ++f) a += dir[e] * ai_at(c, b.at[e], b.at[f]) * dir[f];
  }
  if (!(d > 0.0) || !(a > 0.0)) return 0.0;
  t = std::min(d / a, size);
  return 0.5 * d * d / a;
}

// What the closing stage of the full update does to codes, counts and the step memory.
void close_call(UpdateContext& c, int32_t largest) {
  double count = -static_cast<double>(c.count_to_subtract);
  int32_t singular = 0;
  for (int32_t k = 1; k <= c.n; ++k) {
    if (c.rgmstr(k) > 50 && c.rgmstr(k) < 60) c.rgmstr(k) %= 10;
    if (c.rgmstr(k) == kReleased) {
      c.rgmstr(k) = kPositive;
    } else if (c.rgmstr(k) == kTempFix) {
      c.rgmstr(k) = kReleased;
      largest = std::max(largest, 100);
    }
  }
  for (int32_t i = 1; i <= c.m; ++i) {
    const int32_t k = param_at(c, i);
    if (k <= 0) continue;
    c.step(i) = c.gamma(k) - c.gamentry(k);
    if (c.rgmstr(k) == kSingular) ++singular;
    if (c.rgmstr(k) == kConstrained || c.gamma(k) == 0.0) continue;
    if (c.rgmstr(k) == kFixed && (c.tgamma(k) == 6 || c.gamma(k) == 1.0)) continue;
    count += 1.0;
  }
  for (int32_t k = 1; k <= c.n; ++k) c.gamprev(k) = c.gamentry(k);
  c.param_count = count;
  c.updctl(1) = singular;
  c.updctl(2) = 1000;
  c.largest_change = largest;
  c.pass_count = 0;
  c.stepsz = 1.0;
  c.kept.stepkeep = 1.0;
  c.kept.crawling = false;
}

bool listed(const UpdateContext& c, int32_t first) {
  return std::find(c.kept.rank_one.begin(), c.kept.rank_one.end(), first) != c.kept.rank_one.end();
}

// Scales the step up to the sum of the series it and the last step begin; true when it did.
bool extrapolate(UpdateContext& c, std::vector<double>& delta) {
  std::vector<double>& last = c.kept.rank_one_step;
  const bool can = !c.kept.rank_one_jumped && last.size() == delta.size();
  double dot = 0.0, now = 0.0, before = 0.0;
  for (std::size_t i = 0; can && i < delta.size(); ++i) {
    dot += delta[i] * last[i];
    now += delta[i] * delta[i];
    before += last[i] * last[i];
  }
  last = delta;
  c.kept.rank_one_jumped = false;
  if (!can || !(now > 0.0) || !(before > 0.0) || !(std::fabs(dot) > kJumpCosine * std::sqrt(now * before))) return false;
  const double ratio = dot / before;
  if (!(std::fabs(ratio) > 0.1 && std::fabs(ratio) < 0.95)) return false;
  const double factor = std::min(1.0 / (1.0 - ratio), kMaxJump);
  for (double& d : delta) d *= factor;
  c.kept.rank_one_jumped = true;
  return true;
}

// What Gauss-Newton leaves out of the curvature in L: the scores times the second derivatives of
// L L', 2 M for two elements of the same column, M the scores as a symmetric matrix (an
// off-diagonal score counts both triangles).
void add_score_curvature(const UpdateContext& c, const Block& b, std::vector<double>& info, int nc) {
  const int32_t q = b.q;
  std::vector<double> m(static_cast<std::size_t>(q) * q);
  for (int32_t i = 0; i < q; ++i)
    for (int32_t j = 0; j <= i; ++j) {
      const double s = c.score(b.at[static_cast<std::size_t>(i * (i + 1) / 2 + j)]);
      m[static_cast<std::size_t>(i * q + j)] = m[static_cast<std::size_t>(j * q + i)] = i == j ? s : 0.5 * s;
    }
  int32_t col0 = b.coord;
  for (int32_t j = 0; j < b.form.r; ++j) {
    for (int32_t k1 = j; k1 < q; ++k1)
      for (int32_t k2 = j; k2 < q; ++k2) {
        const int32_t i1 = b.form.rows[static_cast<std::size_t>(k1)], i2 = b.form.rows[static_cast<std::size_t>(k2)];
        info[static_cast<std::size_t>(col0 + k1 - j) * nc + (col0 + k2 - j)] -= 2.0 * m[static_cast<std::size_t>(i1 * q + i2)];
      }
    col0 += q - j;
  }
}

// The joint Newton step on the loadings and the other free parameters; false when its curvature
// is not positive definite. With `hold` the step is formed (the inverse AI matrix handed back is
// the form's) but not taken: the blocks only move onto their forms.
bool newton(UpdateContext& c, std::vector<Block>& blocks, bool hold) {
  // Coordinates: one per free AI position outside the blocks, two per block.
  std::vector<int32_t> coord(static_cast<std::size_t>(c.m) + 1, -1);
  int nc = 0;
  for (Block& b : blocks) {
    b.coord = nc;
    nc += b.nfree();
    for (int32_t at : b.at) coord[static_cast<std::size_t>(at)] = -2;
  }
  for (int32_t i = 1; i <= c.m; ++i)
    if (coord[static_cast<std::size_t>(i)] == -1 && position_active(c, i)) coord[static_cast<std::size_t>(i)] = nc++;
  // J, m x nc: the derivatives of the parameters at each position by the coordinates.
  std::vector<double> J(static_cast<std::size_t>(c.m) * nc, 0.0);
  auto jat = [&](int32_t i, int col) -> double& { return J[static_cast<std::size_t>(i - 1) * nc + col]; };
  for (int32_t i = 1; i <= c.m; ++i)
    if (coord[static_cast<std::size_t>(i)] >= 0) jat(i, coord[static_cast<std::size_t>(i)]) = 1.0;
  for (const Block& b : blocks) {
    const std::vector<double> dg = us_loadings::jacobian(b.form);
    const int32_t nf = b.nfree();
    for (int32_t e = 0; e < b.np(); ++e)
      for (int32_t k = 0; k < nf; ++k) jat(b.at[static_cast<std::size_t>(e)], b.coord + k) = dg[static_cast<std::size_t>(e * nf + k)];
  }
  std::vector<double> info(static_cast<std::size_t>(nc) * nc, 0.0), grad(static_cast<std::size_t>(nc), 0.0);
  std::vector<double> aj(static_cast<std::size_t>(c.m) * nc, 0.0);
  for (int32_t i = 1; i <= c.m; ++i)
    for (int col = 0; col < nc; ++col) {
      double s = 0.0;
      for (int32_t k = 1; k <= c.m; ++k)
        if (jat(k, col) != 0.0) s += ai_at(c, i, k) * jat(k, col);
      aj[static_cast<std::size_t>(i - 1) * nc + col] = s;
    }
  for (int r = 0; r < nc; ++r) {
    for (int32_t i = 1; i <= c.m; ++i) grad[r] += jat(i, r) * c.score(i);
    for (int col = 0; col < nc; ++col) {
      double s = 0.0;
      for (int32_t i = 1; i <= c.m; ++i) s += jat(i, r) * aj[static_cast<std::size_t>(i - 1) * nc + col];
      info[static_cast<std::size_t>(r) * nc + col] = s;
    }
  }
  // Gauss-Newton for order 2: the curvature of G = l l' itself (the scores times the second
  // derivatives of the elements) lies along the direction orthogonal to l, where the scores are
  // least accurate. Of a larger order the scores outside the columns of L, pointing out of the
  // space, hold the steps on the columns back: without them the steps overshoot by more each
  // cycle. That curvature is taken when the sum stays positive definite.
  // The inverse gives the step, the standard units of the change and the inverse AI handed back.
  std::vector<double> packed(static_cast<std::size_t>(nc) * (nc + 1) / 2);
  auto inverted = [&](const std::vector<double>& a) {
    for (int j = 0; j < nc; ++j)
      for (int i = 0; i <= j; ++i) packed[static_cast<std::size_t>(packed_index(i + 1, j + 1) - 1)] = a[static_cast<std::size_t>(i) * nc + j];
    double logdet = 0.0;
    int32_t status = 0;
    smilm(*c.ctx, packed.data(), nullptr, nc, logdet, false, status);
    return status == 0;
  };
  std::vector<double> full = info;
  bool curved = false;
  for (const Block& b : blocks)
    if (b.q > 2) {
      add_score_curvature(c, b, full, nc);
      curved = true;
    }
  if (!(curved && inverted(full)) && !inverted(info)) return false;
  std::vector<double> inv(static_cast<std::size_t>(nc) * nc), delta(static_cast<std::size_t>(nc), 0.0);
  for (int j = 0; j < nc; ++j)
    for (int i = 0; i < nc; ++i) inv[static_cast<std::size_t>(i) * nc + j] = packed[static_cast<std::size_t>(packed_index(std::min(i, j) + 1, std::max(i, j) + 1) - 1)];
  double gain = 0.0;
  for (int i = 0; i < nc; ++i) {
    for (int j = 0; j < nc; ++j) delta[i] += inv[static_cast<std::size_t>(i) * nc + j] * grad[j];
    gain += 0.5 * delta[i] * grad[i];
  }
  const bool jump = extrapolate(c, delta);
  // Kept positive where the parameters must be, and the loadings moved at most their own length.
  // A cycle repeated after the likelihood fell asks for a shorter step (the loop's step size),
  // which the form must take: the same step again would fall the same way.
  const double reduced = std::min(c.stepsz, 1.0 / c.stepsz);
  double alpha = hold ? 0.0 : reduced > 0.0 && reduced < 1.0 ? reduced : 1.0;
  if (hold) {
    c.kept.rank_one_step.clear();
    c.kept.rank_one_jumped = false;
  }
  for (const Block& b : blocks) {
    double dl = 0.0, ln = 0.0;
    if (b.q == 2) {
      dl = std::hypot(delta[b.coord], delta[b.coord + 1]);
      ln = std::hypot(b.form.L[0], b.form.L[1]);
    } else {
      for (int32_t k = 0; k < b.nfree(); ++k) dl += delta[b.coord + k] * delta[b.coord + k];
      for (double l : b.form.L) ln += l * l;
      dl = std::sqrt(dl);
      ln = std::sqrt(ln);
    }
    if (dl > ln) alpha = std::min(alpha, ln / dl);
  }
  auto feasible = [&](double a) {
    for (int32_t i = 1; i <= c.m; ++i) {
      const int32_t k = param_at(c, i), p = coord[static_cast<std::size_t>(i)];
      if (p < 0 || k == c.excluded) continue;
      const int32_t code = c.rgmstr(k);
      if ((code == kPositive || code == kReleased) && c.gamma(k) > 0.0 && !(c.gamma(k) + a * delta[p] > 0.0)) return false;
    }
    return true;
  };
  for (int t = 0; t < kMaxHalvings && !feasible(alpha); ++t) alpha *= 0.5;
  int32_t largest = 0;
  for (int32_t i = 1; i <= c.m; ++i) {
    const int32_t k = param_at(c, i), p = coord[static_cast<std::size_t>(i)];
    if (p < 0 || k == c.excluded) continue;
    double v = c.gamma(k) + alpha * delta[p];
    const int32_t code = c.rgmstr(k);
    if ((code == kPositive || code == kReleased) && c.gamma(k) > 0.0 && !(v > 0.0)) v = c.gamma(k) / 10.0;
    c.gamma(k) = v;
  }
  for (const Block& b : blocks) {
    std::vector<double> x = us_loadings::free_of(b.form);
    for (std::size_t k = 0; k < x.size(); ++k) x[k] += alpha * delta[static_cast<std::size_t>(b.coord) + k];
    set_block(c, b, x.data());
  }
  for (int p = 0; p < nc; ++p) {
    const double se = std::sqrt(std::fabs(inv[static_cast<std::size_t>(p) * nc + p]));
    if (!(se > 0.0)) continue;
    const double pct = std::min(std::fabs(alpha * delta[p]) * 100.0 / se, 10000.0);
    largest = std::max(largest, static_cast<int32_t>(std::lround(pct)));
  }
  // The inverse AI matrix by parameter: J inv J', singular along the direction the form holds.
  const int64_t np = static_cast<int64_t>(c.m) * (c.m + 1) / 2;
  for (int64_t e = 1; e <= np && e <= c.ai_copy.size(); ++e) c.ai_copy(e) = c.ai(e);
  for (int64_t e = 1; e <= np; ++e) c.folded_ai(e) = c.ai(e);
  for (int32_t j = 1; j <= c.m; ++j)
    for (int32_t i = 1; i <= j; ++i) {
      double s = 0.0;
      for (int a = 0; a < nc; ++a) {
        if (jat(i, a) == 0.0) continue;
        for (int b = 0; b < nc; ++b) s += jat(i, a) * inv[static_cast<std::size_t>(a) * nc + b] * jat(j, b);
      }
      c.ai(packed_index(i, j)) = s;
    }
  close_call(c, jump || !(gain <= kRankOneGain) ? std::max(largest, 2) : largest);
  return true;
}

}  // namespace

Eigen2 eigen2(double a, double off, double d) {
  Eigen2 e;
  const double half = 0.5 * (a - d), root = std::hypot(half, off);
  e.lambda = 0.5 * (a + d) + root;
  e.hair = 0.5 * (a + d) - root;
  if (off != 0.0) {
    e.u1 = half >= 0.0 ? e.lambda - d : off;
    e.u2 = half >= 0.0 ? off : e.lambda - a;
  } else if (d > a) {
    e.u1 = 0.0;
    e.u2 = 1.0;
  }
  return e;
}

bool us_rank_one_update(UpdateContext& c) {
  if (c.structures.rows() < struc_entry::kFirstParam || c.iteration < 3 || c.iteration <= c.emctl / 10) return false;
  for (int32_t k = 1; k <= c.n; ++k)
    if (c.gamlink(k) != 0) return false;
  std::vector<Block> blocks;
  std::vector<int32_t> now, forms;
  const std::vector<int32_t> before = c.kept.rank_one;
  for (int64_t j = 1; j <= c.structures.cols(); ++j) {
    Block b;
    if (!eligible(c, j, b)) continue;
    const int32_t r = rank_for(c, b, listed(c, b.first));
    if (r == 0 || !loadings(c, b, r)) continue;
    blocks.push_back(b);
    now.push_back(b.first);
    forms.push_back(r);
    forms.insert(forms.end(), b.form.rows.begin(), b.form.rows.end());
  }
  c.kept.rank_one = now;
  // The step memory holds coordinates of the forms it was taken in.
  if (forms != c.kept.rank_one_forms) c.kept.rank_one_step.clear();
  c.kept.rank_one_forms = forms;
  if (blocks.empty()) {
    c.kept.rank_one_step.clear();
    return false;
  }
  for (int32_t k = 1; k <= c.n; ++k) {
    c.gamentry(k) = c.gamma(k);
    c.gamold(k) = c.gamma(k);
  }
  // The matrices' own elements are free in this form, whatever the full update held them at.
  for (const Block& b : blocks)
    for (int32_t i = 0; i < b.q; ++i) {
      const int32_t k = b.first + diagonal(i);
      if (c.rgmstr(k) % 10 == kBoundary || c.rgmstr(k) == kTempFix || c.rgmstr(k) == kReleased) c.rgmstr(k) = kPositive;
    }
  // A score that points inside: the matrix gets that direction back and the full update resumes
  // from there in the next iteration.
  bool released = false;
  if (c.kept.rank_one_releases < kRankOneMaxReleases) {
    for (const Block& b : blocks) {
      // Judged once the form has settled: at its first steps the other parameters still move.
      if (std::find(before.begin(), before.end(), b.first) == before.end() || !(std::fabs(c.progress) < kRankOneSettled)) continue;
      double t = 0.0;
      std::vector<double> dir;
      if (!(release_gain(c, b, t, dir) > kRankOneReleaseGain)) continue;
      const std::vector<double> x = us_loadings::free_of(b.form);
      set_block(c, b, x.data());
      for (int32_t e = 0; e < b.np(); ++e) c.gamma(b.first + e) += t * dir[static_cast<std::size_t>(e)];
      // The codes the variance structures gave the singular matrix no longer hold.
      for (int32_t i = 0; i < b.q; ++i)
        for (int32_t j = 0; j <= i; ++j) {
          int32_t& code = c.rgmstr(b.first + i * (i + 1) / 2 + j);
          if (i == j) code = kPositive;
          else if (code % 10 >= kSingular) code = kUnrestricted;
        }
      c.kept.rank_one.erase(std::find(c.kept.rank_one.begin(), c.kept.rank_one.end(), b.first));
      c.kept.rank_one_releases += 1;
      released = true;
    }
  }
  if (released) {
    c.kept.rank_one_step.clear();
    close_call(c, 100);
    return true;
  }
  // A matrix of order 3 or more joining the form: its AI matrix and scores were formed at the full
  // matrix, close to singular, where they describe the barrier the full update met rather than
  // the form's surface; a step from them can land far from the optimum (it lost 18 units of
  // log-likelihood on one fit, and a tenth of it still 0.75). The matrix moves onto its form
  // alone, and the next cycle steps from the AI matrix and scores formed there.
  bool hold = false;
  for (const Block& b : blocks)
    hold = hold || (b.q > 2 && std::find(before.begin(), before.end(), b.first) == before.end());
  if (!newton(c, blocks, hold)) {
    c.kept.rank_one.clear();
    return false;
  }
  // A matrix joining the form is moved onto its rank besides the step, which the step's gain does
  // not count: the fit may not end before the likelihood there is known.
  for (const Block& b : blocks)
    if (std::find(before.begin(), before.end(), b.first) == before.end()) c.largest_change = std::max(c.largest_change, 2);
  return true;
}

}  // namespace update
