// The buffers and memory rules of the inverse pass's nodes, one kernel per thread that forms them.
#ifndef LUMEXA_ENGINE_AI_INVERSE_NODE_KERNEL_H
#define LUMEXA_ENGINE_AI_INVERSE_NODE_KERNEL_H

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "engine/model/arrays/unfilled_vector.h"
#include "engine/model/iteration/node_buffers.h"
#include "engine/model/numerics/node_product.h"

namespace ai {

// Rows i..i+k-1 whose factor rows nest (row r: columns r-1..i, then the columns S of row i, then
// column 1) form a node. Row by row, every row of the node walks the rows of all of S, one
// mispredicted branch per pair; gathering Z(S, S) once per node turns the bulk of the work into
// one matrix product. Buffers grow on demand and live for the pass, or for the fit when it keeps
// them. When the memory for the whole of Z(S, S) is not there, it is gathered and multiplied in
// panels of columns: never a node's rows one by one, whose cost is the square of their length.
struct NodeKernel {
  static constexpr int32_t kMaxRows = 64;
  static constexpr int64_t kMinWidth = 16;
  int64_t max_square = 0;  // most reals Y grows to ahead of need
  // The smallest block of Y the memory refused: none that large is asked for again.
  int64_t refused = std::numeric_limits<int64_t>::max();
  int64_t panel = 0;  // columns of Y held at once for the node being formed (s: the whole)
  lumexa::NodeBuffers own;
  lumexa::NodeBuffers& b;
  std::vector<int32_t>&cols, &rows;
  lumexa::UnfilledVector<double>&y, &w, &p, &zs, &g, &wj, &zj, &zd;
  // The last node's block: k and s, 0 when there is none; last_place(e) = q + 1 for its column
  // S_q, -t - 1 for its row t, 0 for an equation outside it.
  int32_t last_k = 0;
  int64_t last_s = 0;
  // Below the cut of the elimination tree a node is cut only from its parent's block (one that
  // holds the parent among its rows): the last block of a thread then never depends on which
  // subtrees that thread happened to be dealt.
  bool parent_only = false;

  explicit NodeKernel(lumexa::NodeBuffers* kept)
      : b(kept != nullptr ? *kept : own), cols(b.cols), rows(b.rows), y(b.y), w(b.w), p(b.p), zs(b.zs), g(b.g), wj(b.wj),
        zj(b.zj), zd(b.zd) {}

  void forget_places() {
    int32_t* place = b.last_place.data();
    if (last_k > 0) {
      for (int64_t q = 0; q < last_s; ++q) place[b.last_cols[q]] = 0;
      for (int32_t t = 0; t < last_k; ++t) place[b.last_rows[t]] = 0;
    }
    last_k = 0;
    last_s = 0;
  }

  // Keeps the node just formed (k rows over s columns) as the last block: its buffers trade
  // places with the last block's, which the next node then overwrites.
  void keep_block(int32_t k, int64_t s) {
    forget_places();
    std::swap(b.y, b.last_y);
    std::swap(b.zs, b.last_zs);
    std::swap(b.zj, b.last_zj);
    std::swap(b.cols, b.last_cols);
    std::swap(b.rows, b.last_rows);
    last_k = k;
    last_s = s;
    int32_t* place = b.last_place.data();
    for (int64_t q = 0; q < s; ++q) place[b.last_cols[q]] = static_cast<int32_t>(q + 1);
    for (int32_t t = 0; t < k; ++t) place[b.last_rows[t]] = -t - 1;
  }

  // Gives up the last node's block (the next node is gathered, not cut); of each pair of buffers
  // the larger stays as this node's.
  void drop_last() {
    forget_places();
    for (auto [now, last] : {std::pair{&y, &b.last_y}, std::pair{&zs, &b.last_zs}, std::pair{&zj, &b.last_zj}}) {
      if (last->size() > now->size()) std::swap(*now, *last);
      lumexa::UnfilledVector<double>().swap(*last);
    }
  }

  // Nodes widen as the pass goes on: grow geometrically (up to `cap`) so fresh memory is faulted
  // in about once. The contents need not survive: a buffer is dropped before it grows, never held
  // twice. The reals are left unwritten (node_pass writes every element it reads), so the
  // gather's threads, not this one, take the faults of Y's pages. false, with v left empty, when
  // the memory is not there.
  template <class V>
  static bool grow(V& v, int64_t size, int64_t cap) {
    if (v.size() >= static_cast<std::size_t>(size)) return true;
    const int64_t want = std::max(size, std::min(cap, 2 * static_cast<int64_t>(v.size())));
    V().swap(v);  // `v = {}` would keep the old block
    try {
      v.resize(static_cast<std::size_t>(want));
      return true;
    } catch (const std::bad_alloc&) {
      if (want == size) return false;
    }
    try {
      v.resize(static_cast<std::size_t>(size));
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  // Once the memory has refused a block, no node's block is kept for the next one: each would
  // then take a fresh buffer beside it, whose pages are faulted in anew for every node.
  bool short_of_memory = false;
  // Bytes that must stay free beside the buffers: the rebuild after the pass takes its counts then.
  int64_t headroom = 0;

  bool room_left() const {
    void* volatile probe = ::operator new(static_cast<std::size_t>(headroom), std::nothrow);
    const bool ok = probe != nullptr;
    ::operator delete(probe);
    return ok;
  }

  // Y of `size` reals with the headroom left beside it; false, with Y let go, otherwise.
  bool take_y(int64_t size, int64_t cap) {
    if (grow(y, size, cap) && room_left()) return true;
    lumexa::UnfilledVector<double>().swap(y);
    return false;
  }

  // Room for Y of a node over s columns: whole (panel = s), or else as many columns as the memory
  // gives once the last node's block is given up (its buffer serves when it is large enough).
  // false when not one column can be had.
  bool reserve_y(int64_t s) {
    const int64_t whole = s * s;
    panel = s;
    if (y.size() >= static_cast<std::size_t>(whole)) return true;
    if (!short_of_memory && take_y(whole, std::max(whole, max_square))) return true;
    // Without the last node's block, at the size needed.
    short_of_memory = true;
    drop_last();
    if (y.size() >= static_cast<std::size_t>(whole)) return true;
    if (whole < refused) {
      if (take_y(whole, whole)) return true;
      refused = whole;
    }
    panel = std::min(s - 1, static_cast<int64_t>(y.size()) / s);
    if (panel >= 1) return true;
    for (panel = std::min(s - 1, (refused - 1) / s); panel >= 1; panel /= 2) {
      if (take_y(panel * s, panel * s)) return true;
      refused = std::min(refused, panel * s);
    }
    return false;
  }

  // Room for a node of k rows over s columns; false when the memory is not there even for Y in
  // panels of one column. The scratch of the product over Y's lower triangle is wanted only when
  // Y is whole: without it, Y is taken in two panels.
  bool reserve(int64_t k, int64_t s, int32_t threads) {
    auto small = [&] {
      bool ok = true;
      for (auto* v : {&w, &p, &zs}) ok = ok && grow(*v, k * s, 2 * k * s);
      for (auto* v : {&g, &wj, &zj}) ok = ok && grow(*v, k * k, k * k);
      return ok && grow(zd, k, k) && grow(cols, s, 2 * s) && grow(b.cut, s, 2 * s);
    };
    if (!small()) {
      // Y is asked for again below, in panels if need be.
      short_of_memory = true;
      drop_last();
      lumexa::UnfilledVector<double>().swap(y);
      if (!small()) return false;
    }
    if (!reserve_y(s)) return false;
    if (panel < s) return true;
    const int64_t scratch =
        std::max(threads, 1) * lumexa::node_product_lower_scratch(static_cast<int32_t>(k), static_cast<int32_t>(s));
    if (grow(b.panels, scratch, 2 * scratch)) return true;
    short_of_memory = true;
    drop_last();
    panel = s - 1;
    return true;
  }
};

}  // namespace ai

#endif
