// Module `debug_utilities`: labelled diagnostic dumps of values, vectors, matrices, record titles,
// the term table and sparse matrices. Everything goes to lumexa::diagnostic_output() (standard
// output); nothing is reported through the error record.
//
// An entry is "<3 blanks per level><label padded to 15> :<values>". Arrays come as owned arrays
// (allocatable variants: "Not allocated" when unallocated), as spans over caller memory
// (`_pointer` variants: "Not associated" when the pointer is null) or as plain values (`_noalloc`).
// Spans convert implicitly from OwnedArray1/2, View1/2, std::vector and {pointer, count}.
#ifndef LUMEXA_ENGINE_MODEL_TEXT_DEBUG_UTILITIES_H
#define LUMEXA_ENGINE_MODEL_TEXT_DEBUG_UTILITIES_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/model/arrays/const_spans.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/model/arrays/padded_text.h"

namespace debug_utilities {

using lumexa::ConstSpan1;
using lumexa::ConstSpan2;
using lumexa::TextSpan;
using RowLabels = std::optional<lumexa::TextSpan>;

// ---- building blocks ---------------------------------------------------------------------
// 3 blanks per level; empty below 1.
std::string dump_indent(int32_t level = 0);
// Writes the indentation and the label field with " :" and leaves the line open. `label_width`
// receives the width of the label field and " :" (17, or the trimmed length + 2 when longer).
void dump_label(std::string_view label, int32_t level = 0, int32_t* label_width = nullptr);
// "output has been truncated due to lack of row labels" at the level's indentation, when truncated.
void dump_truncated_message(bool truncated, int32_t level = 0);
// Row field and continuation edit texts of a matrix dump: "A<L>,3X" and "<L+3>X" with row labels
// (L their greatest trimmed length), else "I5,3X" and "8X".
void get_row_label(std::string& row_field, std::string& continuation, const RowLabels& row_labels = std::nullopt);
// Builds into `format` (its length kept) the format text that writes a vector `per_line` values a
// line after an optional label, e.g. "('NEWORD: ',10(1X,I5),:,/,(8X,10(1X,I5)))". `item`
// defaults to I5. When `format` is too short, writes a notice line and leaves the text cut.
void vector_format(lumexa::FText& format, int32_t per_line, std::optional<std::string_view> item = std::nullopt,
                   std::optional<std::string_view> label = std::nullopt,
                   std::optional<int32_t> label_width = std::nullopt);

// ---- scalars -----------------------------------------------------------------------------
void pp_dump_logical_scalar(std::string_view label, bool value, int32_t level = 0);
void pp_dump_integer_scalar(std::string_view label, int32_t value, int32_t level = 0);
void pp_dump_integer_i8b_scalar(std::string_view label, int64_t value, int32_t level = 0);
// E11.4 without its leading blanks: 1.5 gives 0.1500E+01.
void pp_dump_real_scalar(std::string_view label, double value, int32_t level = 0);
// The text without trailing blanks.
void pp_dump_character_scalar_noalloc(std::string_view label, std::string_view value, int32_t level = 0);
void pp_dump_character_scalar_noalloc(std::string_view label, const lumexa::FText& value, int32_t level = 0);
// A text that may be unallocated: null or empty optional writes "Not allocated".
void pp_dump_character_scalar(std::string_view label, const lumexa::FText* value, int32_t level = 0);
void pp_dump_character_scalar(std::string_view label, const std::optional<lumexa::FText>& value, int32_t level = 0);

// ---- vectors -----------------------------------------------------------------------------
// `size_only`: only "is of size n". Continuation lines of the values start with the label width
// in blanks (the level's indentation not included).
void pp_dump_real_vector(std::string_view label, const lumexa::OwnedArray1<double>& v, int32_t level = 0,
                         bool size_only = false);
void pp_dump_integer_vector(std::string_view label, const lumexa::OwnedArray1<int32_t>& v, int32_t level = 0,
                            bool size_only = false);
void pp_dump_integer_i8b_vector(std::string_view label, const lumexa::OwnedArray1<int64_t>& v, int32_t level = 0,
                                bool size_only = false);
// Two alternative forms of one text vector; the first given is printed, "No arguments supplied
// to print" when both are null.
void pp_dump_char_vector(std::string_view label, const lumexa::TextArray1* first,
                         const lumexa::TextArray1* second = nullptr, int32_t level = 0, bool size_only = false);
void pp_dump_char_vector(std::string_view label, const lumexa::TextArray1& v, int32_t level = 0,
                         bool size_only = false);

// Plain vectors. With a blank label no label is written and continuation lines start with
// `indent` blanks (the label width when a label is written).
void pp_dump_real_vector_noalloc(std::string_view label, ConstSpan1<double> v, int32_t level = 0,
                                 bool size_only = false, int32_t indent = 10);
void pp_dump_integer_vector_noalloc(std::string_view label, ConstSpan1<int32_t> v, int32_t level = 0,
                                    bool size_only = false, int32_t indent = 10);
void pp_dump_integer_i8b_vector_noalloc(std::string_view label, ConstSpan1<int64_t> v, int32_t level = 0,
                                        bool size_only = false, int32_t indent = 10);
void pp_dump_char_vector_noalloc(std::string_view label, const TextSpan& v, int32_t level = 0,
                                 bool size_only = false, int32_t indent = 10);

// ---- matrices ----------------------------------------------------------------------------
// The label line, then one printed row per line group: the row number in I5 and 3 blanks (or the
// row label), then the values. `transpose` prints the columns as rows. With fewer row labels than
// printed rows only the labelled rows are printed, then the truncation message.
void pp_dump_real_matrix(std::string_view label, const lumexa::OwnedArray2<double>& m, int32_t level = 0,
                         bool size_only = false, bool transpose = false, const RowLabels& row_labels = std::nullopt);
void pp_dump_integer_matrix(std::string_view label, const lumexa::OwnedArray2<int32_t>& m, int32_t level = 0,
                            bool size_only = false, bool transpose = false,
                            const RowLabels& row_labels = std::nullopt);
void pp_dump_integer_i8b_matrix(std::string_view label, const lumexa::OwnedArray2<int64_t>& m, int32_t level = 0,
                                bool size_only = false, bool transpose = false,
                                const RowLabels& row_labels = std::nullopt);
// Caller memory: a span whose pointer is null writes "Not associated".
void pp_dump_real_matrix_pointer(std::string_view label, ConstSpan2<double> m, int32_t level = 0,
                                 bool size_only = false, bool transpose = false,
                                 const RowLabels& row_labels = std::nullopt);
void pp_dump_integer_matrix_pointer(std::string_view label, ConstSpan2<int32_t> m, int32_t level = 0,
                                    bool size_only = false, bool transpose = false,
                                    const RowLabels& row_labels = std::nullopt);
void pp_dump_integer_i8b_matrix_pointer(std::string_view label, ConstSpan2<int64_t> m, int32_t level = 0,
                                        bool size_only = false, bool transpose = false,
                                        const RowLabels& row_labels = std::nullopt);
void pp_dump_real_matrix_noalloc(std::string_view label, ConstSpan2<double> m, int32_t level = 0,
                                 bool size_only = false, bool transpose = false,
                                 const RowLabels& row_labels = std::nullopt);
void pp_dump_integer_matrix_noalloc(std::string_view label, ConstSpan2<int32_t> m, int32_t level = 0,
                                    bool size_only = false, bool transpose = false,
                                    const RowLabels& row_labels = std::nullopt);
void pp_dump_integer_i8b_matrix_noalloc(std::string_view label, ConstSpan2<int64_t> m, int32_t level = 0,
                                        bool size_only = false, bool transpose = false,
                                        const RowLabels& row_labels = std::nullopt);

// ---- titles, term table, sparse matrices ---------------------------------------------------
// One title line: "<indent><name or title> ..." when opening is true, "<indent>... <name or title>"
// (then a flush) when false, "<indent><name or title>" when absent.
void dump_title(std::optional<std::string_view> title = std::nullopt,
                std::optional<std::string_view> name = std::nullopt, std::optional<bool> opening = std::nullopt,
                int32_t level = 0);

// The model-term table: one line per factor (number, name, flevel, nlev, inter(1..4, i)), then
// "NFACTP = ", "NEWORD: " and "SUBMDS: " when given. `inter` is 4 x nfact.
void dump_term_info(int32_t nfact, const TextSpan& facnam, ConstSpan1<int32_t> flevel, ConstSpan1<int32_t> nlev,
                    ConstSpan2<int32_t> inter, std::optional<int32_t> nfactp,
                    std::optional<ConstSpan1<int32_t>> neword, std::optional<ConstSpan1<int32_t>> submds,
                    std::string_view title);
void dump_term_info(int32_t nfact, const TextSpan& facnam, ConstSpan1<int32_t> flevel, ConstSpan1<int32_t> nlev,
                    ConstSpan2<int32_t> inter, std::string_view title);

// A sparse matrix of nr rows in key and column form: the cells of row i start at position
// keys(i) + 1 and run while the columns rise. `sparse` true lists cells, else dense rows.
void dump_ccs_matrix(int32_t nr, int32_t nz, ConstSpan1<double> values, ConstSpan1<int32_t> columns,
                     ConstSpan1<int32_t> keys, std::string_view title,
                     std::optional<std::string_view> value_fmt = std::nullopt,
                     std::optional<std::string_view> index_fmt = std::nullopt,
                     std::optional<int32_t> per_line = std::nullopt, std::optional<bool> sparse = std::nullopt);
void dump_ccs_matrix_as_sparse(int32_t nr, int32_t nz, ConstSpan1<double> values, ConstSpan1<int32_t> columns,
                               ConstSpan1<int32_t> keys, std::string_view title,
                               std::optional<std::string_view> value_fmt = std::nullopt,
                               std::optional<std::string_view> index_fmt = std::nullopt);
void dump_ccs_matrix_as_dense(int32_t nr, int32_t nz, ConstSpan1<double> values, ConstSpan1<int32_t> columns,
                              ConstSpan1<int32_t> keys, std::string_view title,
                              std::optional<std::string_view> value_fmt = std::nullopt,
                              std::optional<std::string_view> index_fmt = std::nullopt,
                              std::optional<int32_t> per_line = std::nullopt);
// Edit descriptors of the sparse-matrix dump: value (given, else F12.3) and index (given, else
// I<digits of count> when a count is given, else I5). Outputs are written only when non-null.
void get_ccs_matrix_fmts(std::string* value_fmt, std::string* index_fmt,
                         std::optional<std::string_view> value_given = std::nullopt,
                         std::optional<std::string_view> index_given = std::nullopt,
                         std::optional<int32_t> count = std::nullopt);

}  // namespace debug_utilities

#endif
