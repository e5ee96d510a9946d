#include "engine/inference/kr_frame.h"

#include <algorithm>

#include "engine/model/iteration/centred_frame.h"

namespace inference {

std::vector<kr_frame> kr_frames(const std::vector<lumexa::CentredSlope>& blocks, int32_t first, int32_t c) {
  std::vector<kr_frame> out;
  for (std::size_t x = 0; x < blocks.size(); ++x) {
    const lumexa::CentredSlope& b = blocks[x];
    // A slope's variance scaled alone: a relative step is the same in either frame. A Cholesky
    // block holds factors, which the frame does not map linearly. The map of a matrix over several
    // pairs is block-diagonal: each pair and each block between two pairs is a frame of its own.
    if (b.q > 0.0 || !(b.s > 0.0) || b.cholesky) continue;
    kr_frame f;
    f.block = static_cast<int32_t>(x);
    const bool cross = b.k12 != 0;
    const int n = cross ? 4 : 3;
    f.size = n;
    const std::array<int32_t, 4> ks = cross ? std::array<int32_t, 4>{b.k11, b.k12, b.k21, b.k22}
                                            : std::array<int32_t, 4>{b.k11, b.k21, b.k22, 0};
    bool inside = true;
    for (int i = 0; i < f.size; ++i) {
      f.cand[i] = ks[i] - first + 1;
      inside = inside && f.cand[i] >= 1 && f.cand[i] <= c;
    }
    if (!inside) continue;
    f.set(n, cross ? centred_frame::cross_map(b.c, b.s) : centred_frame::widened(centred_frame::role_map(b.c, b.s)),
          cross ? centred_frame::cross_map_inverse(b.c, b.s)
                : centred_frame::widened(centred_frame::role_map_inverse(b.c, b.s)));
    out.push_back(f);
  }
  return out;
}

void kr_frame::set(int n, const Map4& to, const Map4& from) {
  size = n;
  cand.resize(static_cast<std::size_t>(n));
  map.assign(static_cast<std::size_t>(n) * n, 0.0);
  back.assign(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < n; ++k) {
      map[static_cast<std::size_t>(i) * n + k] = to[i][k];
      back[static_cast<std::size_t>(i) * n + k] = from[i][k];
    }
}

const kr_frame* kr_frame_of(const std::vector<kr_frame>& frames, int32_t j, int& place) {
  for (const kr_frame& f : frames)
    for (int i = 0; i < f.size; ++i)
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
    const int n = f.size;
    const std::size_t un = static_cast<std::size_t>(n);
    std::vector<int32_t> p(un, 0);
    bool listed = true;
    for (int i = 0; i < n; ++i) {
      const auto it = std::find(list.begin(), list.end(), f.cand[i]);
      p[i] = it == list.end() ? 0 : static_cast<int32_t>(it - list.begin()) + 1;
      listed = listed && p[i] >= 1 && p[i] <= q;
    }
    if (!listed || static_cast<int64_t>(w.size()) < lumexa::packed_index(q, q)) continue;
    // Rows of the block against every other position, then the block itself.
    for (int32_t col = 1; col <= q; ++col) {
      if (std::find(p.begin(), p.end(), col) != p.end()) continue;
      std::vector<double> x(un);
      for (int i = 0; i < n; ++i) x[i] = el(p[i], col);
      for (int i = 0; i < n; ++i) {
        double s = 0.0;
        for (int k = 0; k < n; ++k) s += f.m(i, k) * x[k];
        el(p[i], col) = s;
      }
    }
    // L B L' by way of L B.
    std::vector<double> b(un * un), lb(un * un, 0.0);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) b[i * un + j] = el(p[i], p[j]);
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < n; ++k)
        for (int l = 0; l < n; ++l) lb[i * un + l] += f.m(i, k) * b[k * un + l];
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) {
        double s = 0.0;
        for (int l = 0; l < n; ++l) s += lb[i * un + l] * f.m(j, l);
        el(p[i], p[j]) = s;
      }
  }
}

}  // namespace inference
