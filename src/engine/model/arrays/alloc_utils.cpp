#include "engine/model/arrays/alloc_utils.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace lumexa {

namespace {

// From this size a block is asked to come in huge pages where the system grants them on request:
// a fit's workspace is first touched a page at a time as the factor is written, and each fault
// costs the thread that takes it far more than zeroing the page; a huge page takes one fault for
// 512. Smaller blocks stay in small pages, so that a small fit's resident size stays what it
// touches. The contents are zero either way.
constexpr std::size_t kHugePagesFrom = std::size_t{64} << 20;

void ask_huge_pages(void* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes < kHugePagesFrom) return;
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  const auto lo = (reinterpret_cast<std::uintptr_t>(p) + huge - 1) & ~(huge - 1);
  const auto hi = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(huge - 1);
  // A refusal (no such support) leaves the block as it was.
  if (hi > lo) (void)madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace

void ZeroedReals::allocate(int64_t n, double fill) {
  deallocate();
  if (n < 1) {
    allocated_ = true;
    return;
  }
  if (static_cast<uint64_t>(n) > SIZE_MAX / sizeof(double)) throw std::bad_alloc();
  void* p = std::calloc(static_cast<std::size_t>(n), sizeof(double));
  if (p == nullptr) throw std::bad_alloc();
  ask_huge_pages(p, static_cast<std::size_t>(n) * sizeof(double));
  p_ = static_cast<double*>(p);
  n_ = n;
  allocated_ = true;
  if (fill != 0.0 || std::signbit(fill)) std::fill(p_, p_ + n_, fill);
}

void ZeroedReals::allocate(int64_t lb, int64_t ub, double fill) {
  if (lb != 1) throw std::bad_alloc();
  allocate(ub, fill);
}

void ZeroedReals::deallocate() {
  std::free(p_);
  p_ = nullptr;
  n_ = 0;
  allocated_ = false;
}

}  // namespace lumexa

namespace alloc_utils {

namespace {

// Reports a failed allocation: through the status when the caller gave one, else as bad_alloc.
void fail(int32_t code, int32_t* status) {
  if (status == nullptr) throw std::bad_alloc();
  *status = code;
}

// Builds `count` elements equal to `fill` into `out`; returns 0 or a failure code. The byte
// size is checked before anything is allocated, so an absurd request never reaches the
// allocator.
template <class T>
int32_t make_storage(std::vector<T>& out, int64_t count, std::size_t width, const T& fill) {
  if (count < 0) count = 0;
  int64_t bytes = 0;
  if (__builtin_mul_overflow(count, static_cast<int64_t>(width), &bytes)) return kSizeOverflow;
  if (static_cast<uint64_t>(count) > out.max_size()) return kSizeOverflow;
  try {
    std::vector<T> v(static_cast<std::size_t>(count), fill);
    out.swap(v);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (const std::length_error&) {
    return kSizeOverflow;
  }
  return 0;
}

// The last index to copy in one dimension: both arrays' common part, cut by a keep value that
// is not negative and lies below it.
int64_t kept_last(int64_t old_last, int64_t new_last, std::optional<int32_t> keep) {
  int64_t k = std::min(old_last, new_last);
  if (keep && *keep >= 0 && *keep < k) k = *keep;
  return k;
}

template <class T>
void allocate_1d(lumexa::OwnedArray1<T>& array, int64_t n, int64_t lower, int32_t* status, const T& fill,
                 std::optional<int32_t> keep, std::size_t width) {
  std::vector<T> old;
  int64_t old_lower = 1;
  const bool keeping = keep.has_value() && array.allocated();
  if (keeping) {
    old.swap(array.storage());
    old_lower = array.lbound();
  }
  array.deallocate();

  int64_t extent = 0;
  if (n >= lower) {
    // n - lower + 1 may not fit 64 bits for a 64-bit n and a negative lower bound.
    if (__builtin_sub_overflow(n, lower, &extent) || __builtin_add_overflow(extent, int64_t{1}, &extent)) {
      std::vector<T>().swap(old);
      fail(kSizeOverflow, status);
      return;
    }
  }
  std::vector<T> v;
  if (const int32_t code = make_storage(v, extent, width, fill)) {
    std::vector<T>().swap(old);
    fail(code, status);
    return;
  }

  if (keeping) {
    const int64_t old_size = static_cast<int64_t>(old.size());
    const int64_t old_last = old_size > 0 ? old_lower + old_size - 1 : 0;
    const int64_t new_last = extent > 0 ? n : 0;
    int64_t last = kept_last(old_last, new_last, keep);
    // Only indices that lie in both ranges.
    if (old_size > 0) last = std::min(last, old_lower + old_size - 1);
    if (extent > 0) last = std::min(last, n);
    const int64_t first = std::max(old_lower, lower);
    if (old_size > 0 && extent > 0 && first <= last)
      std::copy(old.begin() + (first - old_lower), old.begin() + (last - old_lower + 1), v.begin() + (first - lower));
  }
  array.adopt(std::move(v), lower);
}

template <class T>
void allocate_2d(lumexa::OwnedArray2<T>& array, int32_t n, int32_t m, int32_t* status, const T& fill,
                 std::optional<int32_t> keep_rows, std::optional<int32_t> keep_cols) {
  std::vector<T> old;
  int64_t old_rows = 0;
  int64_t old_cols = 0;
  const bool keeping = (keep_rows.has_value() || keep_cols.has_value()) && array.allocated();
  if (keeping) {
    old.swap(array.storage());
    old_rows = array.rows();
    old_cols = array.cols();
  }
  array.deallocate();

  const int64_t rows = n > 0 ? n : 0;
  const int64_t cols = m > 0 ? m : 0;
  std::vector<T> v;
  if (const int32_t code = make_storage(v, rows * cols, sizeof(T), fill)) {
    std::vector<T>().swap(old);
    fail(code, status);
    return;
  }

  if (keeping) {
    const int64_t r = std::max<int64_t>(kept_last(old_rows, rows, keep_rows), 0);
    const int64_t c = std::max<int64_t>(kept_last(old_cols, cols, keep_cols), 0);
    for (int64_t j = 0; j < c; ++j)
      std::copy(old.begin() + j * old_rows, old.begin() + j * old_rows + r, v.begin() + j * rows);
  }
  array.adopt(std::move(v), rows, cols);
}

}  // namespace

namespace detail {
void allocate_text_1d(std::size_t length, lumexa::TextArray1& array, int32_t n, int32_t* status,
                      std::optional<std::string_view> fill) {
  // Texts own their characters, so the element needs at least the text object itself.
  const std::size_t width = std::max(length, sizeof(lumexa::FText));
  lumexa::FText value(0);
  try {
    value = lumexa::FText(length, fill.value_or(std::string_view()));
  } catch (const std::bad_alloc&) {
    array.deallocate();
    fail(kOutOfMemory, status);
    return;
  } catch (const std::length_error&) {
    array.deallocate();
    fail(kSizeOverflow, status);
    return;
  }
  allocate_1d(array, n, 1, status, value, std::nullopt, width);
}
}  // namespace detail

void qem_allocate_character_v_1d(int32_t length, lumexa::TextArray1& array, int32_t n, int32_t* status,
                                 std::optional<std::string_view> fill) {
  detail::allocate_text_1d(length > 0 ? static_cast<std::size_t>(length) : 0, array, n, status, fill);
}

void qem_allocate_integer_i4b_1d(lumexa::OwnedArray1<int32_t>& array, int32_t n, int32_t* status,
                                 std::optional<int32_t> fill, std::optional<int32_t> lower,
                                 std::optional<int32_t> keep) {
  allocate_1d<int32_t>(array, n, lower.value_or(1), status, fill.value_or(0), keep, sizeof(int32_t));
}

void qem_allocate_integer_i4b_2d(lumexa::OwnedArray2<int32_t>& array, int32_t n, int32_t m, int32_t* status,
                                 std::optional<int32_t> fill, std::optional<int32_t> keep_rows,
                                 std::optional<int32_t> keep_cols) {
  allocate_2d<int32_t>(array, n, m, status, fill.value_or(0), keep_rows, keep_cols);
}

void qem_allocate_integer_i8b_1d(lumexa::OwnedArray1<int64_t>& array, int32_t n, int32_t* status,
                                 std::optional<int64_t> fill) {
  allocate_1d<int64_t>(array, n, 1, status, fill.value_or(0), std::nullopt, sizeof(int64_t));
}

void qem_allocate_integer_i8b_2d(lumexa::OwnedArray2<int64_t>& array, int32_t n, int32_t m, int32_t* status,
                                 std::optional<int64_t> fill) {
  allocate_2d<int64_t>(array, n, m, status, fill.value_or(0), std::nullopt, std::nullopt);
}

void qem_allocate_real_wp_1d(lumexa::OwnedArray1<double>& array, int32_t n, int32_t* status,
                             std::optional<double> fill, std::optional<int32_t> lower, std::optional<int32_t> keep) {
  allocate_1d<double>(array, n, lower.value_or(1), status, fill.value_or(0.0), keep, sizeof(double));
}

void qem_allocate_real_wp_i8b_1d(lumexa::OwnedArray1<double>& array, int64_t n, int32_t* status,
                                 std::optional<double> fill, std::optional<int32_t> lower) {
  allocate_1d<double>(array, n, lower.value_or(1), status, fill.value_or(0.0), std::nullopt, sizeof(double));
}

void qem_allocate_real_wp_i8b_1d(lumexa::ZeroedReals& array, int64_t n, int32_t* status) {
  array.deallocate();
  int64_t bytes = 0;
  if (n > 0 && __builtin_mul_overflow(n, static_cast<int64_t>(sizeof(double)), &bytes)) return fail(kSizeOverflow, status);
  try {
    array.allocate(n);
  } catch (const std::bad_alloc&) {
    fail(kOutOfMemory, status);
  }
}

void qem_allocate_real_wp_2d(lumexa::OwnedArray2<double>& array, int32_t n, int32_t m, int32_t* status,
                             std::optional<double> fill, std::optional<int32_t> keep_rows,
                             std::optional<int32_t> keep_cols) {
  allocate_2d<double>(array, n, m, status, fill.value_or(0.0), keep_rows, keep_cols);
}

void qem_allocate_real_rp_1d(lumexa::OwnedArray1<float>& array, int32_t n, int32_t* status,
                             std::optional<float> fill) {
  allocate_1d<float>(array, n, 1, status, fill.value_or(0.0f), std::nullopt, sizeof(float));
}

void qem_allocate_real_rp_2d(lumexa::OwnedArray2<float>& array, int32_t n, int32_t m, int32_t* status,
                             std::optional<float> fill) {
  allocate_2d<float>(array, n, m, status, fill.value_or(0.0f), std::nullopt, std::nullopt);
}

void qem_allocate_logical_1d(lumexa::OwnedArray1<lumexa::Logical>& array, int32_t n, int32_t* status,
                             std::optional<bool> fill) {
  allocate_1d<lumexa::Logical>(array, n, 1, status, lumexa::Logical(fill.value_or(false)), std::nullopt,
                               sizeof(lumexa::Logical));
}

}  // namespace alloc_utils
