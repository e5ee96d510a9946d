#include "engine/update/centred_slope.h"

#include <array>

#include "engine/update/parameter_update.h"

namespace update {

using lumexa::packed_index;
using lumexa::View1;

namespace {

using Block3 = std::array<std::array<double, 3>, 3>;

// The parameter-space map theta_c = J theta of a block, or its inverse (c taken as -c).
Block3 jmap(double c) { return {{{1.0, 2.0 * c, c * c}, {0.0, 1.0, c}, {0.0, 0.0, 1.0}}}; }

Block3 transposed(const Block3& a) {
  Block3 t{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) t[i][j] = a[j][i];
  return t;
}

double& sym(View1<double> a, int32_t i, int32_t j) { return a(i <= j ? packed_index(i, j) : packed_index(j, i)); }

// v <- L v on the three entries.
void map_vector(View1<double> v, const std::array<int32_t, 3>& at, const Block3& L) {
  std::array<double, 3> x{v(at[0]), v(at[1]), v(at[2])};
  for (int i = 0; i < 3; ++i) v(at[i]) = L[i][0] * x[0] + L[i][1] * x[1] + L[i][2] * x[2];
}

// A <- L A L' for the packed m x m matrix A, L the identity but on the three positions.
void congruence(View1<double> a, int32_t m, const std::array<int32_t, 3>& p, const Block3& L) {
  // Rows: A <- L A on the rows p, every column.
  for (int32_t col = 1; col <= m; ++col) {
    if (col == p[0] || col == p[1] || col == p[2]) continue;
    std::array<double, 3> x{sym(a, p[0], col), sym(a, p[1], col), sym(a, p[2], col)};
    for (int i = 0; i < 3; ++i) sym(a, p[i], col) = L[i][0] * x[0] + L[i][1] * x[1] + L[i][2] * x[2];
  }
  Block3 b{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) b[i][j] = sym(a, p[i], p[j]);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = 0.0;
      for (int k = 0; k < 3; ++k)
        for (int l = 0; l < 3; ++l) s += L[i][k] * b[k][l] * L[j][l];
      sym(a, p[i], p[j]) = s;
    }
}

bool usable(const UpdateContext& u, const CentredBlock& b, std::array<int32_t, 3>& pos) {
  if (u.iteration <= u.emctl / 10) return false;
  const std::array<int32_t, 3> ks{b.k11, b.k21, b.k22};
  for (int i = 0; i < 3; ++i) {
    const int32_t k = ks[i];
    if (k < 1 || k > u.n || u.gamlink(k) != 0) return false;
    const int32_t r = u.rgmstr(k);
    if (r == kFixed || r == kConstrained || r == kSingular) return false;
    pos[i] = u.aimap(1, k);
    if (pos[i] < 1 || pos[i] > u.m) return false;
  }
  return true;
}

enum class Way { kIn, kOut };

void move(UpdateContext& u, const MovedBlock& mb, Way way) {
  const CentredBlock& b = mb.block;
  const std::array<int32_t, 3>& p = mb.at;
  const std::array<int32_t, 3> ks{b.k11, b.k21, b.k22};
  const Block3 J = jmap(way == Way::kIn ? b.c : -b.c);  // parameters
  const Block3 Jinv = jmap(way == Way::kIn ? -b.c : b.c);
  // Scores and curvature are covariant (s_c = J^-T s, A_c = J^-T A J^-1), inverses contravariant.
  const Block3 S = transposed(Jinv);
  for (View1<double> g : {u.gamma, u.gamold, u.gamentry, u.gamprev}) map_vector(g, ks, J);
  map_vector(u.score, p, S);
  map_vector(u.step, p, S);
  congruence(u.folded_ai, u.m, p, S);
  if (way == Way::kIn) {
    congruence(u.work_ai, u.m, p, S);
  } else {
    congruence(u.work_ai, u.m, p, J);
    congruence(u.ai, u.m, p, J);
  }
}

}  // namespace

std::vector<MovedBlock> to_centred(UpdateContext& u) {
  std::vector<MovedBlock> moved;
  for (const CentredBlock& b : u.centred) {
    MovedBlock mb;
    mb.block = b;
    if (usable(u, b, mb.at)) moved.push_back(mb);
  }
  for (const MovedBlock& mb : moved) move(u, mb, Way::kIn);
  return moved;
}

void from_centred(UpdateContext& u, const std::vector<MovedBlock>& moved) {
  for (const MovedBlock& mb : moved) move(u, mb, Way::kOut);
}

}  // namespace update
