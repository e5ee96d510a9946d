#include "engine/update/centred_slope.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "engine/update/parameter_update.h"

namespace update {

using lumexa::packed_index;
using lumexa::View1;

namespace {

// Up to 4 x 4: a pair's three elements, or the four of the block between two pairs.
using Block3 = centred_frame::Square4;

Block3 transposed(const Block3& a) {
  Block3 t{};
  for (std::size_t i = 0; i < t.size(); ++i)
    for (std::size_t j = 0; j < t.size(); ++j) t[i][j] = a[j][i];
  return t;
}

double& sym(View1<double> a, int32_t i, int32_t j) { return a(i <= j ? packed_index(i, j) : packed_index(j, i)); }

// v <- L v on the n entries at `at`, L row-major with row stride `ld`.
void map_vector(View1<double> v, int n, const int32_t* at, const double* L, int ld) {
  std::vector<double> x(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) x[i] = v(at[i]);
  for (int i = 0; i < n; ++i) {
    double s = 0.0;
    for (int j = 0; j < n; ++j) s += L[i * ld + j] * x[j];
    v(at[i]) = s;
  }
}

// A <- L A L' for the packed m x m matrix A, L the identity but on the n positions p.
void congruence(View1<double> a, int32_t m, int n, const int32_t* p, const double* L, int ld) {
  auto in_block = [&](int32_t col) {
    for (int i = 0; i < n; ++i)
      if (col == p[i]) return true;
    return false;
  };
  std::vector<double> x(static_cast<std::size_t>(n)), b(static_cast<std::size_t>(n) * n);
  // Rows: A <- L A on the rows p, every other column.
  for (int32_t col = 1; col <= m; ++col) {
    if (in_block(col)) continue;
    for (int i = 0; i < n; ++i) x[i] = sym(a, p[i], col);
    for (int i = 0; i < n; ++i) {
      double s = 0.0;
      for (int j = 0; j < n; ++j) s += L[i * ld + j] * x[j];
      sym(a, p[i], col) = s;
    }
  }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) b[i * n + j] = sym(a, p[i], p[j]);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = 0.0;
      for (int k = 0; k < n; ++k)
        for (int l = 0; l < n; ++l) s += L[i * ld + k] * b[k * n + l] * L[j * ld + l];
      sym(a, p[i], p[j]) = s;
    }
}

std::array<double, 16> flat(const Block3& L) {
  std::array<double, 16> f{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) f[static_cast<std::size_t>(i * 4 + j)] = L[i][j];
  return f;
}

void map_vector(View1<double> v, int n, const std::array<int32_t, 4>& at, const Block3& L) {
  map_vector(v, n, at.data(), flat(L).data(), 4);
}

void congruence(View1<double> a, int32_t m, int n, const std::array<int32_t, 4>& p, const Block3& L) {
  congruence(a, m, n, p.data(), flat(L).data(), 4);
}

std::vector<double> transposed(const std::vector<double>& a, int n) {
  std::vector<double> t(a.size());
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) t[i * n + j] = a[j * n + i];
  return t;
}

bool scaled(const CentredBlock& b) { return b.q > 0.0; }

bool usable(const UpdateContext& u, MovedBlock& mb) {
  if (u.iteration <= u.emctl / 10) return false;
  for (int i = 0; i < mb.size; ++i) {
    const int32_t k = mb.ks[i];
    if (k < 1 || k > u.n || u.gamlink(k) != 0) return false;
    const int32_t r = u.rgmstr(k);
    if (r == kFixed || r == kConstrained || r == kSingular) return false;
    mb.at[i] = u.aimap(1, k);
    if (mb.at[i] < 1 || mb.at[i] > u.m) return false;
  }
  return true;
}

// The factors of a Cholesky block in the order of its structure.
centred_frame::Packed factors(const UpdateContext& u, const MovedBlock& mb) {
  return {u.gamma(mb.ks[0]), u.gamma(mb.ks[1]), u.gamma(mb.ks[2])};
}

// A Cholesky block's Jacobian at the current factors; false when the factors have no centred
// counterpart to step from (a first pivot of 0 in either frame).
bool cholesky_map(const UpdateContext& u, MovedBlock& mb) {
  centred_frame::Square3 jac{}, inv{};
  if (!centred_frame::factor_maps(mb.frame, factors(u, mb), jac, inv)) return false;
  mb.map = centred_frame::widened(jac);
  mb.back = centred_frame::widened(inv);
  return true;
}

MovedBlock block_of(const CentredBlock& b) {
  MovedBlock mb;
  if (b.cholesky) {
    mb.size = 3;
    mb.ks = {std::min(b.k11, b.k22), b.k21, std::max(b.k11, b.k22)};
    mb.c = b.c;
    mb.s = b.s;
    mb.slope_first = b.k11 > b.k22;
    mb.cholesky = true;
    mb.frame = centred_frame::frame_of(b);
  } else if (scaled(b)) {
    mb.size = 1;
    mb.ks = {b.k22, 0, 0};
    mb.map[0][0] = b.q;
    mb.back[0][0] = 1.0 / b.q;
  } else if (b.k12 != 0) {
    mb.size = 4;
    mb.ks = {b.k11, b.k12, b.k21, b.k22};
    mb.map = centred_frame::cross_map(b.c, b.s);
    mb.back = centred_frame::cross_map_inverse(b.c, b.s);
    mb.c = b.c;
    mb.s = b.s;
  } else {
    mb.size = 3;
    mb.ks = {b.k11, b.k21, b.k22};
    mb.map = centred_frame::widened(centred_frame::role_map(b.c, b.s));
    mb.back = centred_frame::widened(centred_frame::role_map_inverse(b.c, b.s));
    mb.c = b.c;
    mb.s = b.s;
    mb.slope_first = b.k11 > b.k22;
  }
  mb.first = b.first;
  mb.order = b.order;
  return mb;
}

// The unstructured block (a pair, or the block between two pairs) or the Cholesky block of `b` at
// its AI positions, a Cholesky block's map the Jacobian at the factors `gamma` holds; false when it
// has none there.
bool framed_block(const CentredBlock& b, int32_t m, View1<const int32_t> wv_of, View1<const double> gamma,
                  MovedBlock& mb) {
  if (scaled(b)) return false;
  mb = block_of(b);
  for (int i = 0; i < mb.size; ++i) {
    const int32_t k = mb.ks[i];
    if (k < 1 || k > wv_of.size() || (mb.cholesky && k > gamma.size())) return false;
    mb.at[i] = wv_of(k);
    if (mb.at[i] < 1 || mb.at[i] > m) return false;
  }
  if (!mb.cholesky) return true;
  centred_frame::Square3 jac{}, inv{};
  if (!centred_frame::factor_maps(mb.frame, {gamma(mb.ks[0]), gamma(mb.ks[1]), gamma(mb.ks[2])}, jac, inv)) return false;
  mb.map = centred_frame::widened(jac);
  mb.back = centred_frame::widened(inv);
  return true;
}

// A Cholesky matrix over several pairs, free to move (as `usable`) and with a centred counterpart
// at the current factors: its parameters, their AI positions and the factors' Jacobian there.
bool whole_block(const UpdateContext& u, const CentredBlock& b, MovedBlock& mb) {
  const int32_t q = b.order, np = q * (q + 1) / 2;
  mb.cholesky = true;
  mb.first = b.first;
  mb.order = q;
  mb.c = b.c;
  mb.s = b.s;
  mb.slope_first = b.slope_first;
  mb.pairs = {q, b.slope_first, b.c, b.s};
  if (u.iteration <= u.emctl / 10 || b.first < 1 || b.first - 1 + np > u.n) return false;
  std::vector<double> f;
  for (int32_t k = b.first; k < b.first + np; ++k) {
    const int32_t r = u.rgmstr(k), at = u.aimap(1, k);
    if (u.gamlink(k) != 0 || r == kFixed || r == kConstrained || r == kSingular || at < 1 || at > u.m) return false;
    mb.wide_ks.push_back(k);
    mb.wide_at.push_back(at);
    f.push_back(u.gamma(k));
  }
  return centred_frame::factor_maps(mb.pairs, f.data(), mb.wide_map, mb.wide_back);
}

// The factors of such a matrix in `g`, taken through `frame` exactly.
void factors_through(View1<double> g, const std::vector<int32_t>& ks, const centred_frame::PairsFrame& frame) {
  std::vector<double> f;
  for (const int32_t k : ks) f.push_back(g(k));
  const std::vector<double> fc = centred_frame::factors_through(frame, f.data());
  for (std::size_t i = 0; i < ks.size(); ++i) g(ks[i]) = fc[i];
}

// A Cholesky matrix over several pairs at its AI positions with the Jacobian at the factors `gamma`
// holds (in `mb`'s wide arrays); false when it has none there.
bool framed_whole(const CentredBlock& b, int32_t m, View1<const int32_t> wv_of, View1<const double> gamma,
                  MovedBlock& mb) {
  const int32_t q = b.order, np = q * (q + 1) / 2;
  if (!lumexa::whole_factors(b) || b.first < 1 || b.first - 1 + np > std::min(wv_of.size(), gamma.size())) return false;
  for (int32_t k = b.first; k < b.first + np; ++k) {
    mb.wide_ks.push_back(k);
    mb.wide_at.push_back(wv_of(k));
    if (mb.wide_at.back() < 1 || mb.wide_at.back() > m) return false;
  }
  mb.pairs = {q, b.slope_first, b.c, b.s};
  return centred_frame::factor_maps(mb.pairs, gamma.data() + b.first - 1, mb.wide_map, mb.wide_back);
}

enum class Way { kIn, kOut };

void move_whole(UpdateContext& u, const MovedBlock& mb, Way way) {
  const int n = static_cast<int>(mb.wide_ks.size());
  const std::vector<double>& J = way == Way::kIn ? mb.wide_map : mb.wide_back;
  const std::vector<double> S = transposed(way == Way::kIn ? mb.wide_back : mb.wide_map, n);
  const centred_frame::PairsFrame frame = way == Way::kIn ? mb.pairs : centred_frame::inverse(mb.pairs);
  for (View1<double> g : {u.gamma, u.gamold, u.gamentry, u.gamprev}) factors_through(g, mb.wide_ks, frame);
  const int32_t* p = mb.wide_at.data();
  map_vector(u.score, n, p, S.data(), n);
  map_vector(u.step, n, p, S.data(), n);
  congruence(u.folded_ai, u.m, n, p, S.data(), n);
  if (way == Way::kIn) {
    congruence(u.work_ai, u.m, n, p, S.data(), n);
  } else {
    congruence(u.work_ai, u.m, n, p, J.data(), n);
    congruence(u.ai, u.m, n, p, J.data(), n);
  }
}

void move(UpdateContext& u, const MovedBlock& mb, Way way) {
  if (!mb.wide_ks.empty()) {
    move_whole(u, mb, way);
    return;
  }
  const int n = mb.size;
  const std::array<int32_t, 4>& p = mb.at;
  const Block3& J = way == Way::kIn ? mb.map : mb.back;  // parameters
  const Block3& Jinv = way == Way::kIn ? mb.back : mb.map;
  // Scores and curvature are covariant (s_c = J^-T s, A_c = J^-T A J^-1), inverses contravariant.
  const Block3 S = transposed(Jinv);
  const centred_frame::Frame frame = way == Way::kIn ? mb.frame : centred_frame::inverse(mb.frame);
  for (View1<double> g : {u.gamma, u.gamold, u.gamentry, u.gamprev}) {
    if (mb.cholesky) {
      const centred_frame::Packed f = centred_frame::factors_through(frame, {g(mb.ks[0]), g(mb.ks[1]), g(mb.ks[2])});
      for (int i = 0; i < 3; ++i) g(mb.ks[i]) = f[static_cast<std::size_t>(i)];
      continue;
    }
    map_vector(g, n, mb.ks, J);
    // A covariance of zero comes back from the user's frame as a rounding residue some 1e-18,
    // which the restraint of a covariance would then let grow only a hundredfold a cycle.
    if (way == Way::kIn && n == 3 && std::fabs(g(mb.ks[1])) <= 1e-13 * std::sqrt(std::fabs(g(mb.ks[0]) * g(mb.ks[2]))))
      g(mb.ks[1]) = 0.0;
  }
  map_vector(u.score, n, p, S);
  map_vector(u.step, n, p, S);
  congruence(u.folded_ai, u.m, n, p, S);
  if (way == Way::kIn) {
    congruence(u.work_ai, u.m, n, p, S);
  } else {
    congruence(u.work_ai, u.m, n, p, J);
    congruence(u.ai, u.m, n, p, J);
  }
}

// The AI rows and scores of the moved blocks as formed in their frames, in place of the ones the
// map gave: the map cancels terms of the size c^4 of the user's. Only when the formed frames are
// exactly the moved blocks and no constraint folded the matrix since.
void take_framed(UpdateContext& u, const std::vector<MovedBlock>& moved, std::vector<int32_t> ids) {
  std::vector<int32_t> framed = u.framed;
  std::sort(framed.begin(), framed.end());
  std::sort(ids.begin(), ids.end());
  const int64_t np = static_cast<int64_t>(u.m) * (u.m + 1) / 2;
  if (framed.empty() || framed != ids || u.framed_ai.size() < np || u.framed_score.size() < u.m) return;
  for (int32_t k = 1; k <= u.n; ++k)
    if (u.gamlink(k) != 0) return;
  for (const MovedBlock& mb : moved) {
    std::vector<int32_t> at(mb.at.begin(), mb.at.begin() + mb.size);
    at.insert(at.end(), mb.wide_at.begin(), mb.wide_at.end());
    for (const int32_t p : at) {
      for (int32_t col = 1; col <= u.m; ++col) {
        const int64_t e = p <= col ? packed_index(p, col) : packed_index(col, p);
        u.folded_ai(e) = u.framed_ai(e);
        u.work_ai(e) = u.framed_ai(e);
      }
      u.score(p) = u.framed_score(p);
      u.step(p) = u.framed_score(p);
    }
  }
}

// A matrix over several pairs moves whole or stays: the EM updates take its copies into the frame
// as one matrix, which a part left in the user's frame would contradict. `ids` follows `moved`.
void drop_partial_blocks(const UpdateContext& u, std::vector<MovedBlock>& moved, std::vector<int32_t>& ids) {
  auto records = [](const auto& list, int32_t first) {
    return std::count_if(list.begin(), list.end(), [first](const auto& b) { return b.order > 2 && b.first == first; });
  };
  std::vector<MovedBlock> kept_blocks;
  std::vector<int32_t> kept_ids;
  for (std::size_t i = 0; i < moved.size(); ++i) {
    const MovedBlock& mb = moved[i];
    if (mb.order > 2 && records(moved, mb.first) != records(u.centred, mb.first)) continue;
    kept_blocks.push_back(mb);
    kept_ids.push_back(ids[i]);
  }
  moved.swap(kept_blocks);
  ids.swap(kept_ids);
}

}  // namespace

std::vector<MovedBlock> to_centred(UpdateContext& u) {
  std::vector<MovedBlock> moved;
  std::vector<int32_t> ids;
  for (std::size_t i = 0; i < u.centred.size(); ++i) {
    const CentredBlock& b = u.centred[i];
    MovedBlock mb;
    if (lumexa::whole_factors(b)) {
      if (!whole_block(u, b, mb)) continue;
    } else {
      mb = block_of(b);
      if (!usable(u, mb) || (mb.cholesky && !cholesky_map(u, mb))) continue;
    }
    if (scaled(b) && b.k11 >= 1 && b.k11 <= u.n && u.gamlink(b.k11) == 0) {
      const int32_t p = u.aimap(1, b.k11);
      if (p >= 1 && p <= u.m) mb.partner = p;
    }
    moved.push_back(mb);
    ids.push_back(static_cast<int32_t>(i));
  }
  drop_partial_blocks(u, moved, ids);
  for (const MovedBlock& mb : moved) move(u, mb, Way::kIn);
  take_framed(u, moved, ids);
  u.kept.framed_blocks = ids;
  return moved;
}

void ai_to_user(View1<double> ai, int32_t m, const std::vector<CentredBlock>& blocks, const std::vector<int32_t>& framed,
                View1<const int32_t> wv_of, View1<const double> gamma, std::vector<double>& framed_ai) {
  const int64_t np = static_cast<int64_t>(m) * (m + 1) / 2;
  framed_ai.assign(ai.data(), ai.data() + np);
  for (const int32_t i : framed) {
    MovedBlock mb;
    const CentredBlock& b = blocks[static_cast<std::size_t>(i)];
    if (lumexa::whole_factors(b)) {
      const int n = static_cast<int>(b.order * (b.order + 1) / 2);
      if (framed_whole(b, m, wv_of, gamma, mb)) congruence(ai, m, n, mb.wide_at.data(), transposed(mb.wide_map, n).data(), n);
    } else if (framed_block(b, m, wv_of, gamma, mb)) {
      congruence(ai, m, mb.size, mb.at, transposed(mb.map));
    }
  }
}

void scores_into_frame(View1<double> score, int32_t m, const std::vector<CentredBlock>& blocks,
                       const std::vector<int32_t>& framed, View1<const int32_t> wv_of, View1<const double> gamma) {
  for (const int32_t i : framed) {
    MovedBlock mb;
    const CentredBlock& b = blocks[static_cast<std::size_t>(i)];
    if (lumexa::whole_factors(b)) {
      const int n = static_cast<int>(b.order * (b.order + 1) / 2);
      if (framed_whole(b, m, wv_of, gamma, mb)) map_vector(score, n, mb.wide_at.data(), transposed(mb.wide_back, n).data(), n);
    } else if (framed_block(b, m, wv_of, gamma, mb)) {
      map_vector(score, mb.size, mb.at, transposed(mb.back));
    }
  }
}

bool free_partners(UpdateContext& u, const std::vector<MovedBlock>& moved) {
  // Restrained in this pass: the code carries 50 over its own.
  auto restrained = [&](int32_t k) { return u.rgmstr(k) > 50 && u.rgmstr(k) < 50 + kFixed; };
  bool freed = false;
  for (const MovedBlock& mb : moved) {
    if (mb.size != 1 || mb.partner <= 0 || mb.partner > mb.at[0]) continue;
    const int32_t ks = mb.ks[0], kp = u.aimap(2, mb.partner);
    if (kp < 1 || kp > u.n || !restrained(ks) || !restrained(kp) || !(u.gamma(ks) > u.gamold(ks))) continue;
    // From near zero the joint step gives the slope orders of magnitude more than the cap allows,
    // and the intercept's share of that step (often the opposite sign of its own score) with it.
    u.gamma(kp) = u.gamold(kp);
    u.rgmstr(kp) -= 50;
    freed = true;
  }
  return freed;
}

void from_centred(UpdateContext& u, const std::vector<MovedBlock>& moved) {
  const int64_t np = static_cast<int64_t>(u.m) * (u.m + 1) / 2;
  // Linked elements take their rows from their leaders' after this, in the user's frame only.
  bool linked = false;
  for (int32_t k = 1; k <= u.n; ++k) linked = linked || u.gamlink(k) != 0;
  if (moved.empty() || linked || u.ai.size() < np) {
    u.kept.framed_inverse.clear();
    u.kept.framed_blocks.clear();
  } else {
    u.kept.framed_inverse.assign(u.ai.data(), u.ai.data() + np);
  }
  for (const MovedBlock& mb : moved) move(u, mb, Way::kOut);
}

void copy_into_frame(const UpdateContext& u, int32_t first, int32_t t, double* x, double* pev) {
  if (t > 2) {
    for (const MovedBlock& mb : u.moved)
      if (mb.order == t && mb.first == first && mb.size == 3) {
        centred_frame::into_pairs_frame(t, mb.slope_first, mb.c, mb.s, x, pev);
        return;
      }
    return;
  }
  if (t != 2) return;
  for (const MovedBlock& mb : u.moved) {
    if (mb.size != 3 || mb.cholesky || std::min(mb.ks[0], mb.ks[2]) != first) continue;
    // T in the structure's own order: (intercept, slope) or (slope, intercept).
    const double a = mb.slope_first ? mb.s : 1.0, b = mb.slope_first ? 0.0 : mb.c;
    const double cc = mb.slope_first ? mb.c : 0.0, d = mb.slope_first ? 1.0 : mb.s;
    const double x0 = x[0], x1 = x[1];
    x[0] = a * x0 + b * x1;
    x[1] = cc * x0 + d * x1;
    // Packed (1,1), (2,1), (2,2).
    const double p11 = pev[0], p21 = pev[1], p22 = pev[2];
    pev[0] = a * a * p11 + 2.0 * a * b * p21 + b * b * p22;
    pev[1] = cc * a * p11 + (cc * b + d * a) * p21 + d * b * p22;
    pev[2] = cc * cc * p11 + 2.0 * cc * d * p21 + d * d * p22;
    return;
  }
}

double value_in_frame(const UpdateContext& u, int32_t k) {
  for (const CentredBlock& b : u.centred) {
    if (b.k12 != 0) continue;  // a block between two pairs holds covariances only
    if (scaled(b)) {
      if (b.k22 == k) return b.q * u.gamma(k);
      continue;
    }
    if (lumexa::whole_factors(b)) {
      const int32_t q = b.order, np = q * (q + 1) / 2;
      if (k < b.first || k >= b.first + np || b.first < 1 || b.first - 1 + np > u.n) continue;
      std::vector<double> f;
      for (int32_t j = b.first; j < b.first + np; ++j) f.push_back(u.gamma(j));
      const std::vector<double> fc = centred_frame::factors_through({q, b.slope_first, b.c, b.s}, f.data());
      const int32_t e = k - b.first + 1;  // 1-based packed position
      for (int32_t i = 1; i <= q; ++i)
        if (e == i * (i + 1) / 2 && std::isfinite(fc[static_cast<std::size_t>(e - 1)])) return fc[static_cast<std::size_t>(e - 1)];
      continue;
    }
    if (b.cholesky) {
      const MovedBlock mb = block_of(b);
      if (k != mb.ks[0] && k != mb.ks[2]) continue;
      if (mb.ks[0] < 1 || mb.ks[2] > u.n) continue;
      const centred_frame::Packed fc = centred_frame::factors_through(mb.frame, factors(u, mb));
      return k == mb.ks[0] ? fc[0] : fc[2];
    }
    if (k != b.k11 && k != b.k22) continue;
    if (b.k11 < 1 || b.k21 < 1 || b.k22 < 1 || b.k11 > u.n || b.k21 > u.n || b.k22 > u.n) continue;
    const double g11 = u.gamma(b.k11), g21 = u.gamma(b.k21), g22 = u.gamma(b.k22);
    if (k == b.k22) return b.s * b.s * g22;
    return g11 + 2.0 * b.c * g21 + b.c * b.c * g22;
  }
  return u.gamma(k);
}

}  // namespace update
