// Read-only, 1-based views that the dump and text routines take, so that callers can pass owned
// arrays, views of workspace memory, std::vector or a pointer with a count alike.
#ifndef LUMEXA_ENGINE_MODEL_ARRAYS_CONST_SPANS_H
#define LUMEXA_ENGINE_MODEL_ARRAYS_CONST_SPANS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/model/arrays/owned_array.h"
#include "engine/model/arrays/padded_text.h"

namespace lumexa {

// n values at p; element i (1-based) is p[i - 1]. A null p is an empty run whatever the count.
template <class T>
struct ConstSpan1 {
  const T* p = nullptr;
  int64_t n = 0;

  ConstSpan1() = default;
  ConstSpan1(const T* base, int64_t size) : p(base), n(base != nullptr && size > 0 ? size : 0) {}
  ConstSpan1(const std::vector<T>& v) : p(v.data()), n(static_cast<int64_t>(v.size())) {}
  ConstSpan1(const OwnedArray1<T>& a) : p(a.data()), n(a.size()) {}
  ConstSpan1(const View1<T>& v) : ConstSpan1(v.data(), v.size()) {}
  ConstSpan1(const View1<const T>& v) : ConstSpan1(v.data(), v.size()) {}

  int64_t size() const { return n; }
  const T& operator()(int64_t i) const { return p[i - 1]; }
};

// nr x nc values stored column by column; element (i, j) is p[(j - 1) nr + i - 1]. A null p
// (an unassociated reference) holds no values.
template <class T>
struct ConstSpan2 {
  const T* p = nullptr;
  int64_t nr = 0, nc = 0;

  ConstSpan2() = default;
  ConstSpan2(const T* base, int64_t rows, int64_t cols)
      : p(base), nr(rows > 0 ? rows : 0), nc(cols > 0 ? cols : 0) {}
  ConstSpan2(const OwnedArray2<T>& a) : p(a.data()), nr(a.rows()), nc(a.cols()) {}
  ConstSpan2(const View2<T>& v) : ConstSpan2(v.data(), v.rows(), v.cols()) {}
  ConstSpan2(const View2<const T>& v) : ConstSpan2(v.data(), v.rows(), v.cols()) {}

  const T& operator()(int64_t i, int64_t j) const { return p[(j - 1) * nr + (i - 1)]; }
};

// A vector of texts with one declared element length (`width`); elements are read padded or cut
// to it, so TextArray1, std::vector<FText> and std::vector<std::string> all present the same view.
class TextSpan {
 public:
  TextSpan() = default;
  TextSpan(const TextArray1& a) : kind_(kFText), ftext_(a.data()), n_(a.size()) {
    width_ = n_ > 0 ? a.data()[0].len() : 0;
  }
  TextSpan(const std::vector<FText>& v) : kind_(kFText), ftext_(v.data()), n_(static_cast<int64_t>(v.size())) {
    width_ = n_ > 0 ? v[0].len() : 0;
  }
  // Elements take the length of the longest string, as a vector of texts does.
  TextSpan(const std::vector<std::string>& v)
      : kind_(kString), string_(v.data()), n_(static_cast<int64_t>(v.size())), width_(longest(v)) {}

  int64_t size() const { return n_; }
  // The declared length of the elements.
  std::size_t width() const { return width_; }
  // Element i (1-based) as stored, without padding to the common width.
  std::string_view raw(int64_t i) const {
    return kind_ == kFText ? ftext_[i - 1].str() : std::string_view(string_[i - 1]);
  }
  // Element i without trailing blanks.
  std::string_view trimmed(int64_t i) const { return trim_right(raw(i)); }

 private:
  enum Kind { kFText, kString };
  Kind kind_ = kFText;
  const FText* ftext_ = nullptr;
  const std::string* string_ = nullptr;
  int64_t n_ = 0;
  std::size_t width_ = 0;
};

}  // namespace lumexa

#endif
