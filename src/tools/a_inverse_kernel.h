// The inverse numerator relationship matrix of a pedigree, formed row by row from the pedigree
// without forming A. No R dependency; the caller owns and sizes every array.
#ifndef LUMEXA_TOOLS_A_INVERSE_KERNEL_H
#define LUMEXA_TOOLS_A_INVERSE_KERNEL_H

#include <cstdint>

#include "engine/model/arrays/owned_array.h"

namespace lumexa::tools {

// Receives the notes and notices that w6vaig raises (message type and text). The only caller,
// `ainverse`, shows none of them, so a null sink drops them.
struct AigNoteSink {
  void (*note)(void* context, int32_t type, const char* text) = nullptr;
  void* context = nullptr;
};

// Cells needed at most for a pedigree of `nan` rows, with room for the constraint rows of empty
// genetic groups; `ainverse` gives more (5 x nan).
inline int64_t aig_cells_needed(int64_t nan) { return 4 * nan; }

// 0 when every parent code of every row r lies in 0..r-1 (the order the cell walk and the
// ancestor trace rely on) and the genetic groups, rows 1..groups, have no parents; else the first
// offending row.
int32_t aig_first_bad_row(int32_t nan, int32_t groups, View1<const int32_t> ped);

// Arrays, all 1-based unless said otherwise:
//   pairs 1..2cap: (column, next) of each cell; values 1..cap;
//   ped 1..2nan: (p1, p2) of each row; fgsx 1..nan (overwritten: group entries and, for inbred
//   lines, path coefficients); F 0..nan (F[0] = -1 for an unknown parent); l, d, L, stack1,
//   stack2 (unused), sex 1..nan.
// On return code is 0, or the row at which processing stopped; nused holds the cells in use.
// A row whose parents are not earlier rows, or a cell store that would overflow, stops too.
// `diag_cell` (1..nan, optional) is scratch that spares the walk to a row's diagonal; the result
// is the same with or without it.
void w6vaig(View1<int32_t> pairs, View1<double> values, int64_t cap, int32_t nan, int64_t& nused,
            double& logdet, double selfing, int32_t mgs, int32_t ibl, double inBreed, int32_t xlink,
            int32_t fmode, View1<const int32_t> ped, int32_t groups, double groupOffset,
            View1<double> fgsx, View1<double> F, View1<double> l, View1<double> d, View1<int32_t> L,
            View1<int32_t> stack1, View1<int32_t> stack2, View1<const int32_t> sex, int32_t& code,
            const AigNoteSink& sink = AigNoteSink(), View1<int32_t> diag_cell = View1<int32_t>());

}  // namespace lumexa::tools

#endif
