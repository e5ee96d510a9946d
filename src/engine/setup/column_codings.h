// Column codings of the design: how one leaf of a model term (a factor, covariate or function of
// the data) and the current record become (column, value) entries of the leaf's design columns.
// The design rows (design_rows.h) walk the term tree and multiply the leaves of an interaction
// together; everything here writes the entries of one leaf.
//
// Entry p of the design is the pair (iwm(p), w(p)): the value in real word p of the workspace and
// the column in integer p of the integer view from the middle word.
#ifndef LUMEXA_ENGINE_SETUP_COLUMN_CODINGS_H
#define LUMEXA_ENGINE_SETUP_COLUMN_CODINGS_H

#include <cstdint>
#include <string>
#include <vector>

#include "engine/model/arrays/owned_array.h"
#include "engine/model/arrays/padded_text.h"
#include "engine/model/state/fit_context.h"
#include "engine/setup/term_table.h"
#include "engine/setup/workspace.h"

// Where design entries go. `put` refuses an entry beyond `capacity` (the last position whose real
// word and column integer lie inside the workspace without overlapping each other) and sets `full`.
struct design_sink {
  lumexa::View1<double> w;
  lumexa::IntView1 iwm;
  int64_t lyxz = 0;
  int64_t capacity = 0;
  bool full = false;

  void put(int32_t c, double value, int32_t base) {
    if (lyxz + 1 > capacity) {
      full = true;
      return;
    }
    ++lyxz;
    w(lyxz) = value;
    iwm.set(lyxz, c + base);
  }
  int32_t column(int64_t p) const { return iwm.get(p); }
};

// Level `lev` of a factor of `nl` columns in block `t` of `nt` blocks (t < 0: the plain coding,
// valid only for t = -nt). A level above nl is the last level of a sum-to-zero coding.
void aixfac(design_sink& s, int32_t nt, int32_t t, int32_t lev, int32_t nl, double val, int32_t base);
// Helmert entries of level `lev` over `nc` columns.
void aihelm(design_sink& s, int32_t lev, int32_t nc, double val, int32_t base);
// Position (from 1) of x among vals(1..n) within 1e-07 (n >= 9: vals ascending, bisection);
// 0 when absent.
int32_t subsetfac(double x, lumexa::View1<const double> vals, int32_t n);
// Group number of level x: g(trunc(x)) rounded, halves away from zero; 0 outside 1..n.
int32_t groupfac(double x, lumexa::View1<const double> g, int32_t n);
// Marker m of individual id from the packed marker matrix `mat` (integers from 1, laid out as the
// marker settings of the context say); the data's missing-value code when either index is
// outside the matrix or the code means missing.
double snp(const lumexa::FitContext& ctx, int32_t id, int32_t m, lumexa::IntView1 mat);

// Noting of missing data values within one term of one row.
struct missing_notes {
  int32_t cols[4] = {0, 0, 0, 0};
  int32_t count = 0;       // -1: noting is off for the rest of the term
  bool at_ok = true;       // cleared by an at() condition that fails
  bool hidden_term = false;
  bool response_missing = false;
  int32_t record = 0;
  int32_t mvinclude = 0;
  int32_t dvmdlu = 0;
  const lumexa::TextArray1* names = nullptr;
  // Over the whole design: the records with a noted value, and the first of them with its column.
  int64_t noted_records = 0;
  int32_t last_noted_record = 0;
  int32_t first_record = 0;
  int32_t first_column = 0;

  void reset_term(bool hidden) {
    count = 0;
    at_ok = true;
    hidden_term = hidden;
  }
  void note(int32_t c);
};

// What a leaf coding reads besides the leaf itself.
struct leaf_context {
  lumexa::FitContext* ctx = nullptr;  // the fit's marker settings, bisquare grid and missing-value code
  design_sink* sink = nullptr;
  inter_arrays::inter_s* t = nullptr;
  lumexa::View1<double> rec;  // record buffer, elements 0..ncol (0 holds the trait number)
  int32_t ncol = 0;
  int32_t nrow = 0;
  int32_t i = 0;  // record
  int32_t j = 0;  // trait
  double mvi = 0.0;
  int32_t mv_level = 0;  // missing level of the row's response (0: present)
  const lumexa::OwnedArray2<int32_t>* kzbkey = nullptr;
  lumexa::IntView1 iw1;  // integers from word 1
  int32_t mkrdta = 0;
  lumexa::OwnedArray1<int32_t>* kuni = nullptr;
  missing_notes* notes = nullptr;
  int32_t bad_column = 0;  // set (with bad_column_seen) when a leaf names a column outside the record
  bool bad_column_seen = false;
  std::vector<double> bisquare_values;  // reused for every record

  // Record-buffer column c; false (and the bad column remembered) outside 0..ncol. A "uni"
  // factor names the column after its own, which may lie past the record: that reads as 0.
  bool value(int32_t c, double& x, bool past_end_is_zero = false);
  bool missing(double x) const { return x == mvi; }
};

// Results of a leaf coding.
namespace coding_status {
constexpr int32_t kOk = 0;
constexpr int32_t kFaulted = 1;    // a leaf with nlev other than 1 reached the plain factor coding
constexpr int32_t kUniCount = 9;   // a "uni" factor counted more records than its columns
constexpr int32_t kBadColumn = 2;  // a leaf names a data column outside the record
}  // namespace coding_status

// Writes the entries of leaf n for the row of record cx.i and trait cx.j from column base `base`.
int32_t code_leaf(leaf_context& cx, int32_t n, int32_t base);

// Entries of a spline-kind leaf from the tables of the spline and mbf set-up; nmiss (out) is
// positive when a basis value is missing or the record's point lies outside the table.
void aixspl(design_sink& s, int32_t kind, int32_t F, int32_t a, const lumexa::OwnedArray2<int32_t>& kzbkey,
            lumexa::IntView1 iw1, int32_t i, int32_t v, int32_t base, int32_t& nmiss, double mvi);

// Integer part of x, toward zero, saturated to the 32-bit range (0 for NaN).
int32_t int_part(double x);

#endif
