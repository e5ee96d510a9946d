// Rows of the structure matrices, their inverses and their derivatives, read from the forms that
// the variance-structure library left in the work vector, as sparse (column, value) lists.
//
// Built: forms -1, identity, 0 (scalar; known matrices held diagonal, packed or as sparse rows),
// 1, 2, 3, 4, 5, 6, 8 and 9 (ordinary and doubled; 2 and 9 also block-diagonal through a linked
// known pattern, descriptor entry 9 negative), the undefined codes, and the parameter forms
// 100 + k, 1000 + k, 5000 + k, 5100 + k, the triangular-factor forms 6000 + k and 7000 + k, and
// the factor-analytic loading forms 10000 + k, 13000 + k, 17500 + k and the extended
// factor-analytic forms 15000 + k, with both post-scalings. Not yet built, ending with
// fault_codes::kFormNotYet and a level-3 message: a doubled form 9 with block pattern.
#ifndef LUMEXA_ENGINE_VARSTRUCT_STRUCTURE_ROWS_H
#define LUMEXA_ENGINE_VARSTRUCT_STRUCTURE_ROWS_H

#include <cstdint>
#include <vector>

#include "engine/model/messages/fault_codes.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/model/state/fit_context.h"

namespace structure_rows {

// The fit's known matrices: location table (order, storage form, start of values, start of
// integer pattern, second pattern offset), values and integer patterns.
// Entries below the diagonal of sparse known matrices gathered by column, so that the part of row
// r above its diagonal is read straight off column r. Reading those entries through one cursor per
// later row costs a walk over all of them per row, quadratic in the order, which dominated fits
// of large pedigrees. An index is keyed by the arrays it was built from and rebuilt whenever row 1
// is asked, which every pass over a matrix does first. The fit's iteration owns one set.
struct KnownIndexes {
  struct UpperIndex {
    const int32_t* rowstart = nullptr;
    const int32_t* colnum = nullptr;
    int64_t ncol = 0;
    int32_t d = 0;
    int32_t gen = 0;  // copied into the caller's cursors; 0 marks a free slot
    uint64_t used = 0;
    std::vector<int64_t> head;  // column c's entries at head[c - 1] .. head[c] - 1
    std::vector<int32_t> row;   // later rows j, ascending within a column
    std::vector<int64_t> pos;   // their stored positions
  };
  static constexpr int kSlots = 8;
  UpperIndex slot[kSlots];
  std::vector<int64_t> head, pos;  // spare arrays of a rebuild
  std::vector<int32_t> row;
  uint64_t clock = 0;
  int32_t next_gen = 0;
};

struct KnownData {
  lumexa::View2<const int64_t> locainv;  // 5 x known matrices
  lumexa::View1<const double> ainv;
  lumexa::View1<const int32_t> llainv;
  KnownIndexes* indexes = nullptr;  // none: sparse rows are read through the cursors alone
};

// What the variance-structure library left for the current parameters, as the routines after it
// read it: one view, formed once per iteration.
struct Forms {
  lumexa::View2<const int32_t> struc;  // descriptor columns (16 x structures)
  lumexa::View2<const int64_t> srec;   // 6 x structures: structure records
  lumexa::View2<const int64_t> prec;   // 6 x parameters: parameter records (derivatives)
  lumexa::View1<const double> work;    // the structure work vector the records point into
  KnownData known;                     // known matrices (location table 5 x k, values, patterns)
  lumexa::FitContext* ctx = nullptr;   // the fit's context (missing-value code, messages)
};

// The caller's row: values by column (1..d; only listed columns written), the listed columns
// and their count.
struct Row {
  lumexa::View1<double> values;
  lumexa::View1<int32_t> cols;
  int32_t count = 0;
};

// One row of a component of order d = desc(1). `prow` is a 0-based row index of a direct product
// whose last factor is this component: the row is prow mod d + 1 and prow becomes prow / d.
// `triple` is the form triple (form code, scaling word, data word); the extended factor-analytic
// loading form may overwrite its scaling word. Selector 0: values; -k: a reversed inverse
// derivative of heterogeneous parameter k; k > 0: a derivative. `cursors` (d integers) persists
// between calls for one sparse known matrix, whose first pass starts at row 1 (see w6vvar).
// 0, or 1 with a fault stored (the row is then not valid); messages go to the context's record.
int32_t w6vvrw(lumexa::FitContext& ctx, Row& row, int64_t& prow, lumexa::View1<const int32_t> desc,
               lumexa::View1<int64_t> triple, lumexa::View1<const double> work, int32_t selector, int32_t model_code,
               const KnownData& known, lumexa::View1<int32_t> cursors, int32_t& fault);

// Row r of a sparse symmetric known matrix of order d stored by lower-triangle rows (row i at
// positions rowstart(i) + 1 .. its diagonal, ascending columns colnum(q), values kvals(q)),
// times s. Unless `upper_off` is set, the entries (j, r), j > r, follow. With `indexes` they are
// read from an index of the matrix by column that is built when row 1 is asked (or when none is
// held for these arrays) and stamped into `cursors`; after row 1 the rows may then be asked in any
// order and any number of times. Without, they follow through the cursors, rows asked in
// increasing order from row 1. False when the stored rows are malformed.
bool w6vvar(Row& row, int32_t r, int32_t d, lumexa::View1<const double> kvals, double s,
            lumexa::View1<const int32_t> rowstart, lumexa::View1<const int32_t> colnum, int32_t upper_off,
            lumexa::View1<int32_t> cursors, KnownIndexes* indexes = nullptr);

}  // namespace structure_rows

#endif
