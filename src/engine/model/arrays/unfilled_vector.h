// A std::vector whose resize leaves new elements of a trivial type unwritten. For buffers that
// every reader writes before it reads: a large block then arrives as fresh pages that the system
// zeroes when they are first touched, and that first touch falls in whichever thread writes the
// element first (the threads of a parallel fill), not in one pass on the calling thread.
#ifndef LUMEXA_ENGINE_MODEL_ARRAYS_UNFILLED_VECTOR_H
#define LUMEXA_ENGINE_MODEL_ARRAYS_UNFILLED_VECTOR_H

#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace lumexa {

template <class T>
class UnfilledAllocator : public std::allocator<T> {
 public:
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UnfilledAllocator<U>;
  };
  UnfilledAllocator() = default;
  template <class U>
  UnfilledAllocator(const UnfilledAllocator<U>& /*other*/) noexcept {}

  // Default construction is default-initialisation: nothing written for a trivial type.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  void destroy(U* p) noexcept {
    p->~U();
  }
};

template <class T, class U>
bool operator==(const UnfilledAllocator<T>& /*a*/, const UnfilledAllocator<U>& /*b*/) noexcept {
  return true;
}
template <class T, class U>
bool operator!=(const UnfilledAllocator<T>& /*a*/, const UnfilledAllocator<U>& /*b*/) noexcept {
  return false;
}

template <class T>
using UnfilledVector = std::vector<T, UnfilledAllocator<T>>;

}  // namespace lumexa

#endif
