// Rows of the structure matrices, their inverses and their derivatives, read from the forms that
// the variance-structure library left in the work vector, as sparse (column, value) lists.
//
// Built: forms -1, identity, 0 (scalar; known matrices held diagonal, packed or as sparse rows),
// 1, 2, 3, 4, 5, 6, 8 and 9 (ordinary and doubled; 2 and 9 also block-diagonal through a linked
// known pattern, descriptor entry 9 negative), the undefined codes, and the parameter forms
// 100 + k, 1000 + k, 5000 + k, 5100 + k, the triangular-factor forms 6000 + k and 7000 + k, and
// the factor-analytic loading forms 10000 + k, 13000 + k, 17500 + k and the extended
// factor-analytic forms 15000 + k, with both post-scalings. Not yet built, ending with
// kFaultFormNotYet and a level-3 message: a doubled form 9 with block pattern.
#ifndef LUMEXA_ENGINE_VARSTRUCT_STRUCTURE_ROWS_H
#define LUMEXA_ENGINE_VARSTRUCT_STRUCTURE_ROWS_H

#include <cstdint>

#include "engine/model/fault_codes.h"
#include "engine/model/owned_array.h"

namespace structure_rows {

constexpr int32_t kFaultDerivDiagDoubled = 108;
constexpr int32_t kFaultForm6 = 115;
constexpr int32_t kFaultFormNotYet = 120;

// The fit's known matrices: location table (order, storage form, start of values, start of
// integer pattern, second pattern offset), values and integer patterns.
struct KnownData {
  lumexa::View2<const int64_t> locainv;  // 5 x known matrices
  lumexa::View1<const double> ainv;
  lumexa::View1<const int32_t> llainv;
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
// 0, or 1 with a fault stored (the row is then not valid).
int32_t w6vvrw(Row& row, int64_t& prow, lumexa::View1<const int32_t> desc, lumexa::View1<int64_t> triple,
               lumexa::View1<const double> work, int32_t selector, int32_t model_code, const KnownData& known,
               lumexa::View1<int32_t> cursors, int32_t& fault);

// Row r of a sparse symmetric known matrix of order d stored by lower-triangle rows (row i at
// positions rowstart(i) + 1 .. its diagonal, ascending columns colnum(q), values kvals(q)),
// times s. Unless `upper_off` is set, the entries (j, r), j > r, follow, read from an index of the
// matrix by column that is built when row 1 is asked (or when none is held for these arrays) and
// stamped into `cursors`; after row 1 the rows may be asked in any order and any number of times.
// False when the stored rows are malformed (a row not ascending to its diagonal).
bool w6vvar(Row& row, int32_t r, int32_t d, lumexa::View1<const double> kvals, double s,
            lumexa::View1<const int32_t> rowstart, lumexa::View1<const int32_t> colnum, int32_t upper_off,
            lumexa::View1<int32_t> cursors);

}  // namespace structure_rows

#endif
