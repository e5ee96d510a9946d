// Fortran edit descriptors for output: the single edits (Iw, I0, Fw.d, Ew.d, Gw.d, A, Aw) and an
// interpreter of whole format texts such as "('NEWORD: ',10(1X,I5),:,/,(8X,10(1X,I5)))", with
// repeat counts, groups, ':' and '/' and format reversion. Results match gfortran byte for byte:
// round to nearest on the exact binary value (ties to even), a minus sign for negative zero,
// exponents beyond +-99 written as a sign and three digits without the E, asterisks when a value
// does not fit its field.
#ifndef LUMEXA_ENGINE_MODEL_TEXT_FORTRAN_FORMAT_H
#define LUMEXA_ENGINE_MODEL_TEXT_FORTRAN_FORMAT_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumexa::fortran {

// Iw: right-justified in w characters, w asterisks when it does not fit; w == 0 gives I0.
std::string edit_i(int64_t value, int w);
// I0: the decimal digits with a leading minus sign when negative.
std::string edit_i0(int64_t value);
// Fw.d; w == 0 gives the minimal width (F0.d).
std::string edit_f(double value, int w, int d);
// Ew.d; e > 0 gives Ew.dEe (an exponent of e digits after the E).
std::string edit_e(double value, int w, int d, int e = 0);
// Gw.d for reals: F(w-4).(d-k) and 4 blanks for magnitudes 0.1 <= |x| < 10**d after rounding
// to d significant digits (and for zero), else Ew.d.
std::string edit_g(double value, int w, int d);
// Aw: a shorter text right-justified, a longer one cut to its first w characters; w < 0 gives A
// (the text in full).
std::string edit_a(std::string_view text, int w = -1);
// Lw: w-1 blanks and T or F.
std::string edit_l(bool value, int w);

// One value of an output list.
class Item {
 public:
  enum class Kind { kInteger, kReal, kText, kLogical };
  Item(int v) : kind_(Kind::kInteger), i_(v) {}
  Item(long v) : kind_(Kind::kInteger), i_(v) {}
  Item(long long v) : kind_(Kind::kInteger), i_(static_cast<int64_t>(v)) {}
  Item(double v) : kind_(Kind::kReal), r_(v) {}
  Item(bool v) : kind_(Kind::kLogical), b_(v) {}
  Item(std::string_view v) : kind_(Kind::kText), t_(v) {}
  Item(const char* v) : kind_(Kind::kText), t_(v) {}
  Item(const std::string& v) : kind_(Kind::kText), t_(v) {}

  Kind kind() const { return kind_; }
  int64_t integer() const { return i_; }
  double real() const { return r_; }
  bool logical() const { return b_; }
  const std::string& text() const { return t_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  double r_ = 0.0;
  bool b_ = false;
  std::string t_;
};

// Writes `items` with the format text `format` (enclosing parentheses required, blanks between
// items allowed, descriptors in either letter case). The result holds every record written, each
// ended by '\n'. No value: the format is not valid, or an item does not suit its edit descriptor
// (an integer under F, a text under I, ...); then nothing should be written.
std::optional<std::string> write(std::string_view format, const std::vector<Item>& items);

// Checks a format text without writing.
bool valid_format(std::string_view format);

}  // namespace lumexa::fortran

#endif
