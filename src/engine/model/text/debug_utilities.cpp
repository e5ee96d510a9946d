/*
 * Writes labelled diagnostic dumps of scalars, vectors, matrices and titles to the diagnostic
 * stream, and builds Fortran-style edit texts for callers that format their own lines. A public
 * dump that takes an owned array, a pointer or an optional first writes the label and settles the
 * unallocated, null or absent case. It then calls the matching plain form with a blank label, so
 * the label is not written twice. Plain vectors run through vector_entry, which handles the label,
 * size-only and empty cases before write_values lays out the fields; matrices run through
 * matrix_noalloc. Indices into spans and row labels start at 1, and nothing is kept between calls
 * beyond what goes to the stream.
 */
#include "engine/model/text/debug_utilities.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "engine/model/text/fortran_format.h"
#include "engine/model/text/strings.h"

namespace debug_utilities {
namespace {

namespace ff = lumexa::fortran;

// Labels up to this many characters are padded to it, so their " :" falls at the same column.
constexpr std::size_t kLabelField = 15;
// Values per line for real vectors and matrices, whose E11.4 fields are wider than integer ones.
constexpr int kRealPerLine = 10;
constexpr int kTextPerLine = 10;

// Each write here goes to the stream diagnostic_output returns, fetched afresh at every call.
std::ostream& out() { return lumexa::diagnostic_output(); }

bool blank(std::string_view s) { return lumexa::trim_right(s).empty(); }

// Sets `width` to the label field plus " :", without the indentation. Example: "NFACT" at level 1
// gives 3 blanks, "NFACT" padded to 15 and " :", with width 17; a 20-character label is kept whole
// and gives width 22.
std::string label_part(std::string_view label, int32_t level, int32_t& width) {
  const std::string_view t = lumexa::trim_right(label);
  std::string s = dump_indent(level);
  if (t.size() > kLabelField) {
    s += t;
    width = static_cast<int32_t>(t.size()) + 2;
  } else {
    s += lumexa::pad_to(t, kLabelField);
    width = static_cast<int32_t>(kLabelField) + 2;
  }
  s += " :";
  return s;
}

// The full 11-character field, leading blanks kept, so the columns of a vector or matrix dump line
// up.
std::string real_field(double v) { return ff::edit_e(v, 11, 4); }

// Picks the values per line of an integer dump: true when the largest of the n values reaches
// 10000, so only the maximum counts. It reads p[0], so n must be at least 1; callers test for zero
// values first.
template <class T>
bool wide_integers(const T* p, int64_t n) {
  T mx = p[0];
  for (int64_t i = 1; i < n; ++i) mx = std::max(mx, p[i]);
  return mx >= 10000;
}

// The values of an open line: `per_line` fields (each a blank and the value's field) a line,
// further lines after `indent` blanks.
template <class Field>
void write_values(int64_t n, int per_line, int32_t indent, Field field) {
  std::ostream& os = out();
  std::string line;
  // Example: n = 25, per_line = 10 writes lines of 10, 10 and 5 fields. The second and third lines
  // begin with `indent` blanks; the first does not, since it continues the line the label opened.
  // A negative indent counts as 0.
  for (int64_t i = 1; i <= n; ++i) {
    line += ' ';
    line += field(i);
    if (i % per_line == 0 || i == n) {
      os << line << '\n';
      line.clear();
      if (i < n) line.assign(static_cast<std::size_t>(indent > 0 ? indent : 0), ' ');
    }
  }
}

// Shared body of the vector dumps: label handling, size-only and empty cases.
template <class Body>
void vector_entry(std::string_view label, int32_t level, bool size_only, int32_t indent, int64_t n,
                  const std::string& size_suffix, Body body) {
  // `k` starts as the caller's indent and becomes the label's width when a label is written, so
  // continuation lines sit under the first value. With a blank label nothing is written and the
  // values continue the line the caller opened.
  int32_t k = indent;
  if (!blank(label)) dump_label(label, level, &k);
  if (size_only) {
    out() << " is of size " << ff::edit_i0(n) << size_suffix << '\n';
    return;
  }
  // Tested after size_only, so an empty vector with size_only writes "is of size 0", not "None".
  if (n == 0) {
    out() << " None\n";
    return;
  }
  body(k);
}

// Shared by the 32- and 64-bit vectors; wide_integers runs only in the body, after the empty case
// has returned.
template <class T>
void integer_vector(std::string_view label, ConstSpan1<T> v, int32_t level, bool size_only, int32_t indent) {
  vector_entry(label, level, size_only, indent, v.n, "", [&](int32_t k) {
    const int per_line = wide_integers(v.p, v.n) ? 10 : 20;
    write_values(v.n, per_line, k, [&](int64_t i) { return ff::edit_i0(v(i)); });
  });
}

template <class T>
bool integer_matrix_wide(const ConstSpan2<T>& m) {
  return wide_integers(m.p, m.nr * m.nc);
}

// Unlike the vector form, the values always start on a fresh line: the newline written after the
// empty checks ends the label line, or the line a caller's own label opened.
template <class T, class Field>
void matrix_noalloc(std::string_view label, const ConstSpan2<T>& m, int32_t level, bool size_only, bool transpose,
                    const RowLabels& row_labels, int per_line, Field field) {
  if (!blank(label)) dump_label(label, level);
  if (size_only) {
    out() << " is of size " << ff::edit_i0(m.nr) << "x" << ff::edit_i0(m.nc) << '\n';
    return;
  }
  // A null pointer with a nonzero size is also written as "None".
  if (m.nr * m.nc == 0 || m.p == nullptr) {
    out() << " None\n";
    return;
  }
  out() << '\n';
  // With transpose each printed row is a column of m, read as m(j, i). Example: a 3x25 matrix
  // transposed prints 25 rows of 3 values.
  const int64_t r = transpose ? m.nc : m.nr;
  const int64_t per_row = transpose ? m.nr : m.nc;
  int64_t printed = r;
  bool truncated = false;
  std::size_t label_len = 0;
  // Fewer labels than rows limits the printed rows to the labels available and sets the truncation
  // message. The label width is the longest trimmed label over all labels, even when labels
  // outnumber rows.
  if (row_labels) {
    if (row_labels->size() < r) {
      printed = row_labels->size();
      truncated = true;
    }
    for (int64_t i = 1; i <= row_labels->size(); ++i) label_len = std::max(label_len, row_labels->trimmed(i).size());
  }
  std::ostream& os = out();
  // Blanks under the row field: the label width and 3 blanks, or 8 matching the I5 row number and
  // its 3 blanks.
  const std::string continuation(row_labels ? label_len + 3 : 8, ' ');
  for (int64_t i = 1; i <= printed; ++i) {
    std::string line;
    if (row_labels) {
      line = lumexa::pad_to(row_labels->raw(i), label_len) + "   ";
    } else {
      line = ff::edit_i(i, 5) + "   ";
    }
    // Example: per_row = 25, per_line = 10 gives fields 1-10, 11-20 and 21-25 on three lines; the
    // continuation assigned after the last line is dropped when the next row starts.
    for (int64_t j = 1; j <= per_row; ++j) {
      line += ' ';
      line += field(transpose ? m(j, i) : m(i, j));
      if (j % per_line == 0 || j == per_row) {
        os << line << '\n';
        line = continuation;
      }
    }
  }
  dump_truncated_message(truncated, level);
}

template <class T>
void integer_matrix(std::string_view label, const ConstSpan2<T>& m, int32_t level, bool size_only, bool transpose,
                    const RowLabels& row_labels) {
  // The product test keeps wide_integers off an empty matrix; then 10 a line when the largest
  // value reaches 10000, else 20.
  const int per_line = (m.nr * m.nc > 0 && integer_matrix_wide(m)) ? 10 : 20;
  matrix_noalloc(label, m, level, size_only, transpose, row_labels, per_line,
                 [](T v) { return ff::edit_i0(v); });
}

void real_matrix(std::string_view label, const ConstSpan2<double>& m, int32_t level, bool size_only, bool transpose,
                 const RowLabels& row_labels) {
  matrix_noalloc(label, m, level, size_only, transpose, row_labels, kRealPerLine, real_field);
}

}  // namespace

// ---- building blocks ---------------------------------------------------------------------

std::string dump_indent(int32_t level) {
  // Example: level 2 gives 6 blanks; 0 and negative levels give none.
  return level < 1 ? std::string() : std::string(static_cast<std::size_t>(level) * 3, ' ');
}

void dump_label(std::string_view label, int32_t level, int32_t* label_width) {
  int32_t width = 0;
  out() << label_part(label, level, width);
  // Callers use this width as the indent of continuation lines written after the label.
  if (label_width != nullptr) *label_width = width;
}

void dump_truncated_message(bool truncated, int32_t level) {
  if (truncated) out() << dump_indent(level) << "output has been truncated due to lack of row labels\n";
}

// The texts match the layout matrix_noalloc writes itself. Example: labels of trimmed lengths 4
// and 7 give "A7,3X" and "10X"; without labels "I5,3X" and "8X", five digits plus three blanks.
void get_row_label(std::string& row_field, std::string& continuation, const RowLabels& row_labels) {
  row_field.clear();
  continuation.clear();
  if (row_labels) {
    std::size_t len = 0;
    for (int64_t i = 1; i <= row_labels->size(); ++i) len = std::max(len, row_labels->trimmed(i).size());
    const int64_t l = static_cast<int64_t>(len);
    row_field = "A" + ff::edit_i0(l) + ",3X";
    continuation = ff::edit_i0(l + 3) + "X";
  } else {
    row_field = "I5,3X";
    continuation = "8X";
  }
}

// The continuation width w comes from label_width when a label is given with it, else from writing
// the label itself; without a label it is 0.
void vector_format(lumexa::FText& format, int32_t per_line, std::optional<std::string_view> item,
                   std::optional<std::string_view> label, std::optional<int32_t> label_width) {
  constexpr std::size_t kItemLen = 10, kWorkLen = 100;
  // A given item goes through pad_to at 10 characters and then loses its trailing blanks; no item
  // means I5.
  const std::string item_s =
      item ? std::string(lumexa::trim_right(lumexa::pad_to(*item, kItemLen))) : std::string("I5");
  std::string label_s = label ? lumexa::pad_to(*label, std::min(label->size(), kWorkLen)) : std::string();
  int32_t w = 0;
  if (label && label_width) {
    w = *label_width;
  } else if (label) {
    // The label's width is what it writes between two one-character texts.
    auto measure = [](const std::string& lab, const std::vector<ff::Item>& items) -> std::optional<int32_t> {
      // The two "X" texts keep the label's own leading and trailing blanks from being trimmed
      // away, and are then subtracted. Example: the quoted label 'NEWORD: ' writes "XNEWORD: X",
      // 10 characters, so the width is 8.
      const std::optional<std::string> text = ff::write("(A," + lab + ",A)", items);
      if (!text) return std::nullopt;
      const std::string line = text->substr(0, text->find('\n'));
      return static_cast<int32_t>(lumexa::trim_right(lumexa::trim_left(line)).size()) - 2;
    };
    const char c = label_s.empty() ? ' ' : label_s[0];
    std::optional<int32_t> m;
    if (c == 'A' || c == 'a') {
      m = measure(label_s, {"X", "A", "X"});
    } else if (c == 'E' || c == 'F' || c == 'e' || c == 'f') {
      m = measure(label_s, {"X", 1.0, "X"});
    } else if (c == 'I' || c == 'i') {
      m = measure(label_s, {"X", 1, "X"});
    } else if (c == '\'' || c == '"') {
      m = measure(label_s, {"X", "X"});
    }
    // Any other first character, or a write that fails, is retried as a quoted literal; if that
    // fails too the width falls back to 9.
    if (!m) {
      label_s = "'" + label_s + "'";
      m = measure(label_s, {"X", "X"});
    }
    w = m ? *m : 9;
  }
  const std::string p = ff::edit_i0(per_line);
  const std::string cont = w == 0 ? std::string() : ff::edit_i0(w) + "X,";
  // ":" stops when the values run out, "/" starts a new line, and the repeated group writes
  // further lines after w blanks. Example: per_line 10, item I5, w 8 gives
  // "10(1X,I5),:,/,(8X,10(1X,I5))".
  const std::string body = p + "(1X," + item_s + "),:,/,(" + cont + p + "(1X," + item_s + "))";
  std::string built = "(" + (label ? label_s + "," : std::string()) + body + ")";
  // Cut to 100 characters before its length is checked against `format`.
  if (built.size() > kWorkLen) built.resize(kWorkLen);
  const int64_t wanted = static_cast<int64_t>(lumexa::trim_right(built).size()) + w;
  if (static_cast<int64_t>(format.len()) < wanted) {
    // Reported and cut rather than stopping: a stop would end the host R session.
    out() << "DEBUG_UTILITIES::INTEGER_FORMAT::FMT is not long enough, wants to be at least " << wanted << '\n';
  }
  format.assign(built);
}

// ---- scalars -----------------------------------------------------------------------------

void pp_dump_logical_scalar(std::string_view label, bool value, int32_t level) {
  dump_label(label, level);
  out() << (value ? " T\n" : " F\n");
}

void pp_dump_integer_scalar(std::string_view label, int32_t value, int32_t level) {
  dump_label(label, level);
  out() << ' ' << ff::edit_i0(value) << '\n';
}

void pp_dump_integer_i8b_scalar(std::string_view label, int64_t value, int32_t level) {
  dump_label(label, level);
  out() << ' ' << ff::edit_i0(value) << '\n';
}

void pp_dump_real_scalar(std::string_view label, double value, int32_t level) {
  dump_label(label, level);
  // Leading blanks are dropped only for a scalar; vectors and matrices keep the fixed width to
  // align columns.
  out() << ' ' << lumexa::trim_left(real_field(value)) << '\n';
}

void pp_dump_character_scalar_noalloc(std::string_view label, std::string_view value, int32_t level) {
  dump_label(label, level);
  out() << ' ' << lumexa::trim_right(value) << '\n';
}

void pp_dump_character_scalar_noalloc(std::string_view label, const lumexa::FText& value, int32_t level) {
  pp_dump_character_scalar_noalloc(label, value.str(), level);
}

// Null means unallocated; the label is still written before the notice.
void pp_dump_character_scalar(std::string_view label, const lumexa::FText* value, int32_t level) {
  if (value == nullptr) {
    dump_label(label, level);
    out() << " Not allocated\n";
    return;
  }
  pp_dump_character_scalar_noalloc(label, value->str(), level);
}

void pp_dump_character_scalar(std::string_view label, const std::optional<lumexa::FText>& value, int32_t level) {
  // An empty optional maps to null, so to "Not allocated".
  pp_dump_character_scalar(label, value ? &*value : nullptr, level);
}

// ---- vectors -----------------------------------------------------------------------------

void pp_dump_real_vector_noalloc(std::string_view label, ConstSpan1<double> v, int32_t level, bool size_only,
                                 int32_t indent) {
  vector_entry(label, level, size_only, indent, v.n, "", [&](int32_t k) {
    write_values(v.n, kRealPerLine, k, [&](int64_t i) { return real_field(v(i)); });
  });
}

void pp_dump_integer_vector_noalloc(std::string_view label, ConstSpan1<int32_t> v, int32_t level, bool size_only,
                                    int32_t indent) {
  integer_vector(label, v, level, size_only, indent);
}

void pp_dump_integer_i8b_vector_noalloc(std::string_view label, ConstSpan1<int64_t> v, int32_t level,
                                        bool size_only, int32_t indent) {
  integer_vector(label, v, level, size_only, indent);
}

void pp_dump_char_vector_noalloc(std::string_view label, const TextSpan& v, int32_t level, bool size_only,
                                 int32_t indent) {
  // The size-only line of a text vector also gives the element width, e.g. " is of size 3 and
  // width 8".
  const std::string suffix = " and width " + ff::edit_i0(static_cast<int64_t>(v.width()));
  vector_entry(label, level, size_only, indent, v.size(), suffix, [&](int32_t k) {
    // Values are trimmed, so text fields vary in width and do not form columns.
    write_values(v.size(), kTextPerLine, k, [&](int64_t i) { return std::string(v.trimmed(i)); });
  });
}

namespace {
// Writes the label itself, even a blank one, whose field is then 15 blanks. It passes the label's
// width as the indent, with a blank label, so vector_entry writes no second label and continuation
// lines start under the first value.
template <class T, class Noalloc>
void allocatable_vector(std::string_view label, const lumexa::OwnedArray1<T>& v, int32_t level, bool size_only,
                        Noalloc noalloc) {
  int32_t width = 0;
  dump_label(label, level, &width);
  if (!v.allocated()) {
    out() << " Not allocated\n";
    return;
  }
  noalloc("", ConstSpan1<T>(v), level, size_only, width);
}
}  // namespace

void pp_dump_real_vector(std::string_view label, const lumexa::OwnedArray1<double>& v, int32_t level,
                         bool size_only) {
  allocatable_vector(label, v, level, size_only, pp_dump_real_vector_noalloc);
}

void pp_dump_integer_vector(std::string_view label, const lumexa::OwnedArray1<int32_t>& v, int32_t level,
                            bool size_only) {
  allocatable_vector(label, v, level, size_only, pp_dump_integer_vector_noalloc);
}

void pp_dump_integer_i8b_vector(std::string_view label, const lumexa::OwnedArray1<int64_t>& v, int32_t level,
                                bool size_only) {
  allocatable_vector(label, v, level, size_only, pp_dump_integer_i8b_vector_noalloc);
}

void pp_dump_char_vector(std::string_view label, const lumexa::TextArray1* first, const lumexa::TextArray1* second,
                         int32_t level, bool size_only) {
  int32_t width = 0;
  dump_label(label, level, &width);
  // The first pointer wins when both are given; the label is already written before the null test.
  const lumexa::TextArray1* v = first != nullptr ? first : second;
  if (v == nullptr) {
    out() << " No arguments supplied to print\n";
    return;
  }
  if (!v->allocated()) {
    out() << " Not allocated\n";
    return;
  }
  pp_dump_char_vector_noalloc("", TextSpan(*v), level, size_only, width);
}

void pp_dump_char_vector(std::string_view label, const lumexa::TextArray1& v, int32_t level, bool size_only) {
  pp_dump_char_vector(label, &v, nullptr, level, size_only);
}

// ---- matrices ----------------------------------------------------------------------------

void pp_dump_real_matrix_noalloc(std::string_view label, ConstSpan2<double> m, int32_t level, bool size_only,
                                 bool transpose, const RowLabels& row_labels) {
  real_matrix(label, m, level, size_only, transpose, row_labels);
}
void pp_dump_integer_matrix_noalloc(std::string_view label, ConstSpan2<int32_t> m, int32_t level, bool size_only,
                                    bool transpose, const RowLabels& row_labels) {
  integer_matrix(label, m, level, size_only, transpose, row_labels);
}
void pp_dump_integer_i8b_matrix_noalloc(std::string_view label, ConstSpan2<int64_t> m, int32_t level,
                                        bool size_only, bool transpose, const RowLabels& row_labels) {
  integer_matrix(label, m, level, size_only, transpose, row_labels);
}

namespace {
template <class T>
void allocatable_matrix(std::string_view label, const lumexa::OwnedArray2<T>& m, int32_t level, bool size_only,
                        bool transpose, const RowLabels& row_labels,
                        void (*noalloc)(std::string_view, ConstSpan2<T>, int32_t, bool, bool, const RowLabels&)) {
  // The blank label passed on keeps matrix_noalloc from writing it again; matrix_noalloc's newline
  // then ends this label line.
  dump_label(label, level);
  if (!m.allocated()) {
    out() << " Not allocated\n";
    return;
  }
  noalloc("", ConstSpan2<T>(m), level, size_only, transpose, row_labels);
}

template <class T>
void pointer_matrix(std::string_view label, const ConstSpan2<T>& m, int32_t level, bool size_only, bool transpose,
                    const RowLabels& row_labels,
                    void (*noalloc)(std::string_view, ConstSpan2<T>, int32_t, bool, bool, const RowLabels&)) {
  // Only a null pointer gives "Not associated"; a non-null pointer with zero size reaches
  // matrix_noalloc and writes "None".
  dump_label(label, level);
  if (m.p == nullptr) {
    out() << " Not associated\n";
    return;
  }
  noalloc("", m, level, size_only, transpose, row_labels);
}
}  // namespace

void pp_dump_real_matrix(std::string_view label, const lumexa::OwnedArray2<double>& m, int32_t level, bool size_only,
                         bool transpose, const RowLabels& row_labels) {
  allocatable_matrix(label, m, level, size_only, transpose, row_labels, pp_dump_real_matrix_noalloc);
}
void pp_dump_integer_matrix(std::string_view label, const lumexa::OwnedArray2<int32_t>& m, int32_t level,
                            bool size_only, bool transpose, const RowLabels& row_labels) {
  allocatable_matrix(label, m, level, size_only, transpose, row_labels, pp_dump_integer_matrix_noalloc);
}
void pp_dump_integer_i8b_matrix(std::string_view label, const lumexa::OwnedArray2<int64_t>& m, int32_t level,
                                bool size_only, bool transpose, const RowLabels& row_labels) {
  allocatable_matrix(label, m, level, size_only, transpose, row_labels, pp_dump_integer_i8b_matrix_noalloc);
}
void pp_dump_real_matrix_pointer(std::string_view label, ConstSpan2<double> m, int32_t level, bool size_only,
                                 bool transpose, const RowLabels& row_labels) {
  pointer_matrix(label, m, level, size_only, transpose, row_labels, pp_dump_real_matrix_noalloc);
}
void pp_dump_integer_matrix_pointer(std::string_view label, ConstSpan2<int32_t> m, int32_t level, bool size_only,
                                    bool transpose, const RowLabels& row_labels) {
  pointer_matrix(label, m, level, size_only, transpose, row_labels, pp_dump_integer_matrix_noalloc);
}
void pp_dump_integer_i8b_matrix_pointer(std::string_view label, ConstSpan2<int64_t> m, int32_t level,
                                        bool size_only, bool transpose, const RowLabels& row_labels) {
  pointer_matrix(label, m, level, size_only, transpose, row_labels, pp_dump_integer_i8b_matrix_noalloc);
}

// ---- titles ------------------------------------------------------------------------------

void dump_title(std::optional<std::string_view> title, std::optional<std::string_view> name,
                std::optional<bool> opening, int32_t level) {
  // The name takes precedence over the title; with neither, only the indentation and any dots are
  // written.
  std::string line = dump_indent(level);
  if (opening && !*opening) line += "... ";
  if (name) {
    line += lumexa::trim_right(*name);
  } else if (title) {
    line += lumexa::trim_right(*title);
  }
  if (opening && *opening) line += " ...";
  std::ostream& os = out();
  os << line << '\n';
  // Only a closing line flushes the stream; opening and plain lines stay buffered.
  if (opening && !*opening) os.flush();
}

}  // namespace debug_utilities
