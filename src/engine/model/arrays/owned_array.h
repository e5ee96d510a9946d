// Owned arrays with Fortran index semantics: a lower bound per dimension (1 unless set), an
// extent that may be 0 while still counting as allocated, and column-major matrices; plus
// non-owning 1-based views of caller or workspace memory.
#ifndef LUMEXA_ENGINE_MODEL_ARRAYS_OWNED_ARRAY_H
#define LUMEXA_ENGINE_MODEL_ARRAYS_OWNED_ARRAY_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace lumexa {

// A 4-byte logical: logical vectors stay plain contiguous storage (std::vector<bool> packs bits and
// hands out proxies, which OwnedArray1's element access cannot return).
class Logical {
 public:
  constexpr Logical(bool value = false) : v_(value ? 1 : 0) {}
  constexpr operator bool() const { return v_ != 0; }

 private:
  int32_t v_;
};
static_assert(sizeof(Logical) == 4, "logicals are 4 bytes wide");

// Vector indexed lbound()..ubound(). Element access does not check bounds in release builds
// (sanitized builds turn on the standard library's assertions).
template <class T>
class OwnedArray1 {
 public:
  bool allocated() const { return allocated_; }
  int64_t lbound() const { return lb_; }
  int64_t ubound() const { return lb_ + static_cast<int64_t>(v_.size()) - 1; }
  int64_t size() const { return static_cast<int64_t>(v_.size()); }
  bool empty() const { return v_.empty(); }

  T& operator()(int64_t i) { return v_[static_cast<std::size_t>(i - lb_)]; }
  const T& operator()(int64_t i) const { return v_[static_cast<std::size_t>(i - lb_)]; }
  T* data() { return v_.data(); }
  const T* data() const { return v_.data(); }
  std::vector<T>& storage() { return v_; }
  const std::vector<T>& storage() const { return v_; }
  typename std::vector<T>::iterator begin() { return v_.begin(); }
  typename std::vector<T>::iterator end() { return v_.end(); }
  typename std::vector<T>::const_iterator begin() const { return v_.begin(); }
  typename std::vector<T>::const_iterator end() const { return v_.end(); }

  // Allocates lb..ub filled with `fill` (no elements when ub < lb). Throws std::bad_alloc.
  void allocate(int64_t lb, int64_t ub, const T& fill = T()) {
    deallocate();
    const int64_t n = ub >= lb ? ub - lb + 1 : 0;
    v_.assign(static_cast<std::size_t>(n), fill);
    lb_ = lb;
    allocated_ = true;
  }
  // Takes ownership of `values` as the range lb..lb+size-1.
  void adopt(std::vector<T>&& values, int64_t lb = 1) {
    v_ = std::move(values);
    lb_ = lb;
    allocated_ = true;
  }
  void deallocate() {
    std::vector<T>().swap(v_);
    lb_ = 1;
    allocated_ = false;
  }

 private:
  std::vector<T> v_;
  int64_t lb_ = 1;
  bool allocated_ = false;
};

// Matrix indexed (1..rows, 1..cols), stored column by column.
template <class T>
class OwnedArray2 {
 public:
  bool allocated() const { return allocated_; }
  int64_t rows() const { return rows_; }
  int64_t cols() const { return cols_; }
  int64_t size() const { return static_cast<int64_t>(v_.size()); }

  T& operator()(int64_t i, int64_t j) { return v_[index(i, j)]; }
  const T& operator()(int64_t i, int64_t j) const { return v_[index(i, j)]; }
  T* data() { return v_.data(); }
  const T* data() const { return v_.data(); }
  std::vector<T>& storage() { return v_; }
  const std::vector<T>& storage() const { return v_; }

  // Allocates rows x cols (negative counts as 0) filled with `fill`. Throws std::bad_alloc.
  void allocate(int64_t rows, int64_t cols, const T& fill = T()) {
    deallocate();
    rows_ = rows > 0 ? rows : 0;
    cols_ = cols > 0 ? cols : 0;
    v_.assign(static_cast<std::size_t>(rows_ * cols_), fill);
    allocated_ = true;
  }
  // Takes ownership of `values` (column-major, rows * cols of them; negative counts as 0) as the matrix.
  void adopt(std::vector<T>&& values, int64_t rows, int64_t cols) {
    v_ = std::move(values);
    rows_ = rows > 0 ? rows : 0;
    cols_ = cols > 0 ? cols : 0;
    allocated_ = true;
  }
  void deallocate() {
    std::vector<T>().swap(v_);
    rows_ = cols_ = 0;
    allocated_ = false;
  }

 private:
  std::size_t index(int64_t i, int64_t j) const { return static_cast<std::size_t>((j - 1) * rows_ + (i - 1)); }
  std::vector<T> v_;
  int64_t rows_ = 0, cols_ = 0;
  bool allocated_ = false;
};

// Non-owning view of contiguous memory with Fortran-style indexing from `lb` (default 1).
template <class T>
class View1 {
 public:
  View1() = default;
  View1(T* base, int64_t size, int64_t lb = 1) : p_(base), n_(size), lb_(lb) {}
  T& operator()(int64_t i) const { return p_[i - lb_]; }
  T* data() const { return p_; }
  int64_t size() const { return n_; }
  int64_t lbound() const { return lb_; }
  int64_t ubound() const { return lb_ + n_ - 1; }
  bool in_range(int64_t i) const { return i >= lb_ && i < lb_ + n_; }

 private:
  T* p_ = nullptr;
  int64_t n_ = 0;
  int64_t lb_ = 1;
};

// Non-owning column-major view indexed (1..rows, 1..cols).
template <class T>
class View2 {
 public:
  View2() = default;
  View2(T* base, int64_t rows, int64_t cols) : p_(base), rows_(rows), cols_(cols) {}
  T& operator()(int64_t i, int64_t j) const { return p_[(j - 1) * rows_ + (i - 1)]; }
  T* data() const { return p_; }
  int64_t rows() const { return rows_; }
  int64_t cols() const { return cols_; }

 private:
  T* p_ = nullptr;
  int64_t rows_ = 0, cols_ = 0;
};

// Packed symmetric storage: element (i, j), i <= j, 1-based, at j(j-1)/2 + i.
inline int64_t packed_index(int64_t i, int64_t j) {
  if (i > j) std::swap(i, j);
  return j * (j - 1) / 2 + i;
}

}  // namespace lumexa

#endif
