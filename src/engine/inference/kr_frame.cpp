#include "engine/inference/kr_frame.h"

#include <algorithm>

#include "engine/model/iteration/centred_frame.h"

namespace inference {

std::vector<kr_frame> kr_frames(const std::vector<lumexa::CentredSlope>& blocks, int32_t first, int32_t c) {
  std::vector<kr_frame> out;
  for (std::size_t x = 0; x < blocks.size(); ++x) {
    const lumexa::CentredSlope& b = blocks[x];
    // A slope's variance scaled alone: a relative step is the same in either frame. A Cholesky
    // block holds factors, which the frame does not map linearly. The block between two pairs of a
    // larger matrix stays in the user's frame: the map is block-diagonal, each block is a frame.
    if (b.q > 0.0 || !(b.s > 0.0) || b.cholesky || b.k12 != 0) continue;
    kr_frame f;
    f.block = static_cast<int32_t>(x);
    const std::array<int32_t, 3> ks{b.k11, b.k21, b.k22};
    bool inside = true;
    for (int i = 0; i < 3; ++i) {
      f.cand[i] = ks[i] - first + 1;
      inside = inside && f.cand[i] >= 1 && f.cand[i] <= c;
    }
    if (!inside) continue;
    f.map = centred_frame::role_map(b.c, b.s);
    f.back = centred_frame::role_map_inverse(b.c, b.s);
    out.push_back(f);
  }
  return out;
}

const kr_frame* kr_frame_of(const std::vector<kr_frame>& frames, int32_t j, int& place) {
  for (const kr_frame& f : frames)
    for (int i = 0; i < 3; ++i)
      if (f.cand[i] == j) {
        place = i;
        return &f;
      }
  place = -1;
  return nullptr;
}

void kr_frame_weights(std::vector<double>& w, int32_t q, const std::vector<int32_t>& list,
                      const std::vector<kr_frame>& frames) {
  auto el = [&](int32_t i, int32_t j) -> double& { return w[static_cast<std::size_t>(lumexa::packed_index(i, j) - 1)]; };
  for (const kr_frame& f : frames) {
    std::array<int32_t, 3> p{};
    bool listed = true;
    for (int i = 0; i < 3; ++i) {
      const auto it = std::find(list.begin(), list.end(), f.cand[i]);
      p[i] = it == list.end() ? 0 : static_cast<int32_t>(it - list.begin()) + 1;
      listed = listed && p[i] >= 1 && p[i] <= q;
    }
    if (!listed || static_cast<int64_t>(w.size()) < lumexa::packed_index(q, q)) continue;
    const Map3& L = f.map;
    // Rows of the block against every other position, then the block itself.
    for (int32_t col = 1; col <= q; ++col) {
      if (col == p[0] || col == p[1] || col == p[2]) continue;
      std::array<double, 3> x{};
      for (int i = 0; i < 3; ++i) x[i] = el(p[i], col);
      for (int i = 0; i < 3; ++i) el(p[i], col) = L[i][0] * x[0] + L[i][1] * x[1] + L[i][2] * x[2];
    }
    Map3 b{};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) b[i][j] = el(p[i], p[j]);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j <= i; ++j) {
        double s = 0.0;
        for (int k = 0; k < 3; ++k)
          for (int l = 0; l < 3; ++l) s += L[i][k] * b[k][l] * L[j][l];
        el(p[i], p[j]) = s;
      }
  }
}

}  // namespace inference
