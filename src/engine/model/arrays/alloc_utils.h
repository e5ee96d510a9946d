// Module `alloc_utils`: guarded (re)allocation of the engine's owned arrays.
//
// Every routine frees the array first (or, given keep, sets its contents aside and copies the
// leading elements back), allocates the index range lower..n (lower 1 unless given; no elements
// when n < lower, which still counts as allocated) and fills every element that was not kept with
// the fill value, or zero / false / blanks.
//
// Optional arguments: outputs are pointers, nullptr when absent (`status`); inputs are
// std::optional, std::nullopt when absent. So `qem_allocate_real_wp_1d(a, n, &status, std::nullopt,
// 0)` allocates a(0:n) filled with zeros and reports a failure through `status`.
//
// Failure (not enough memory, or a byte size that does not fit a signed 64-bit count, which is
// refused before anything is allocated): with status given, *status is set to kOutOfMemory or
// kSizeOverflow and the array is left unallocated, any old contents freed. Without status the
// routine throws std::bad_alloc (the array likewise unallocated); every C entry point catches it
// and reports the memory-failure message. Success never writes *status, so callers set it to 0
// first and may pass one status through a run of calls. The routines add nothing to any error
// record.
#ifndef LUMEXA_ENGINE_MODEL_ARRAYS_ALLOC_UTILS_H
#define LUMEXA_ENGINE_MODEL_ARRAYS_ALLOC_UTILS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/model/arrays/owned_array.h"
#include "engine/model/arrays/padded_text.h"

namespace lumexa {

// A vector of texts whose element length belongs to its declaration (character(len=Len)). It is a
// TextArray1 wherever one is expected.
template <std::size_t Len>
class FixedTextArray1 : public TextArray1 {
 public:
  static constexpr std::size_t kElementLength = Len;
};

// A real vector indexed 1..size() whose storage comes already zeroed from calloc. A large block is
// then fresh pages that the system zeroes only when they are first touched, so granting a large
// vector costs only what is used of it. Filling it element by element, as a std::vector does,
// would touch every page at once. Not copyable; moving hands the block over.
class ZeroedReals {
 public:
  ZeroedReals() = default;
  ZeroedReals(const ZeroedReals&) = delete;
  ZeroedReals& operator=(const ZeroedReals&) = delete;
  ZeroedReals(ZeroedReals&& other) noexcept { swap(other); }
  ZeroedReals& operator=(ZeroedReals&& other) noexcept {
    if (this != &other) {
      deallocate();
      swap(other);
    }
    return *this;
  }
  ~ZeroedReals() { deallocate(); }

  bool allocated() const { return allocated_; }
  int64_t lbound() const { return 1; }
  int64_t ubound() const { return n_; }
  int64_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  double& operator()(int64_t i) { return p_[i - 1]; }
  const double& operator()(int64_t i) const { return p_[i - 1]; }
  double* data() { return p_; }
  const double* data() const { return p_; }
  double* begin() { return p_; }
  double* end() { return p_ + n_; }
  const double* begin() const { return p_; }
  const double* end() const { return p_ + n_; }

  // Elements 1..n (none when n < 1), all equal to `fill`; only a nonzero fill writes them.
  // Throws std::bad_alloc, the vector then unallocated.
  void allocate(int64_t n, double fill = 0.0);
  // The OwnedArray1 form; the lower bound must be 1.
  void allocate(int64_t lb, int64_t ub, double fill = 0.0);
  void deallocate();

 private:
  void swap(ZeroedReals& other) noexcept {
    std::swap(p_, other.p_);
    std::swap(n_, other.n_);
    std::swap(allocated_, other.allocated_);
  }
  double* p_ = nullptr;
  int64_t n_ = 0;
  bool allocated_ = false;
};

}  // namespace lumexa

namespace alloc_utils {

// Positive status codes of a failed allocation.
constexpr int32_t kOutOfMemory = 1;
constexpr int32_t kSizeOverflow = 2;

// Keep (vectors) / keep rows, keep columns (matrices): the last index to keep; a negative value,
// or one not below what both old and new arrays hold, keeps all that both hold; 0 keeps nothing.
// For a matrix either switch turns keeping on; an absent one keeps all of its dimension.

void qem_allocate_character_v_1d(int32_t length, lumexa::TextArray1& array, int32_t n, int32_t* status = nullptr,
                                 std::optional<std::string_view> fill = std::nullopt);

namespace detail {
void allocate_text_1d(std::size_t length, lumexa::TextArray1& array, int32_t n, int32_t* status,
                      std::optional<std::string_view> fill);
}

template <std::size_t Len>
void qem_allocate_character_f_1d(lumexa::FixedTextArray1<Len>& array, int32_t n, int32_t* status = nullptr,
                                 std::optional<std::string_view> fill = std::nullopt) {
  detail::allocate_text_1d(Len, array, n, status, fill);
}

void qem_allocate_integer_i4b_1d(lumexa::OwnedArray1<int32_t>& array, int32_t n, int32_t* status = nullptr,
                                 std::optional<int32_t> fill = std::nullopt,
                                 std::optional<int32_t> lower = std::nullopt,
                                 std::optional<int32_t> keep = std::nullopt);

void qem_allocate_integer_i4b_2d(lumexa::OwnedArray2<int32_t>& array, int32_t n, int32_t m,
                                 int32_t* status = nullptr, std::optional<int32_t> fill = std::nullopt,
                                 std::optional<int32_t> keep_rows = std::nullopt,
                                 std::optional<int32_t> keep_cols = std::nullopt);

void qem_allocate_integer_i8b_1d(lumexa::OwnedArray1<int64_t>& array, int32_t n, int32_t* status = nullptr,
                                 std::optional<int64_t> fill = std::nullopt);

void qem_allocate_integer_i8b_2d(lumexa::OwnedArray2<int64_t>& array, int32_t n, int32_t m,
                                 int32_t* status = nullptr, std::optional<int64_t> fill = std::nullopt);

void qem_allocate_real_wp_1d(lumexa::OwnedArray1<double>& array, int32_t n, int32_t* status = nullptr,
                             std::optional<double> fill = std::nullopt, std::optional<int32_t> lower = std::nullopt,
                             std::optional<int32_t> keep = std::nullopt);

void qem_allocate_real_wp_i8b_1d(lumexa::OwnedArray1<double>& array, int64_t n, int32_t* status = nullptr,
                                 std::optional<double> fill = std::nullopt,
                                 std::optional<int32_t> lower = std::nullopt);

// The same for a zeroed vector: elements 1..n, zero, with pages left untouched.
void qem_allocate_real_wp_i8b_1d(lumexa::ZeroedReals& array, int64_t n, int32_t* status = nullptr);

void qem_allocate_real_wp_2d(lumexa::OwnedArray2<double>& array, int32_t n, int32_t m, int32_t* status = nullptr,
                             std::optional<double> fill = std::nullopt,
                             std::optional<int32_t> keep_rows = std::nullopt,
                             std::optional<int32_t> keep_cols = std::nullopt);

void qem_allocate_real_rp_1d(lumexa::OwnedArray1<float>& array, int32_t n, int32_t* status = nullptr,
                             std::optional<float> fill = std::nullopt);

void qem_allocate_real_rp_2d(lumexa::OwnedArray2<float>& array, int32_t n, int32_t m, int32_t* status = nullptr,
                             std::optional<float> fill = std::nullopt);

void qem_allocate_logical_1d(lumexa::OwnedArray1<lumexa::Logical>& array, int32_t n, int32_t* status = nullptr,
                             std::optional<bool> fill = std::nullopt);

}  // namespace alloc_utils

#endif
