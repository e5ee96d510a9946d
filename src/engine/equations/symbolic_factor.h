// The reordered region of the sparse equations and its row start keys: the key path that builds
// it from the assembled store (`startkeya`, then `symbolicabs2` for the fill pattern), and
// `putxij`, which places a value into an existing row of the region.
//
// Row r (ndense < r <= n, a position of the new order) occupies cells base + key(r-1) ..
// base + key(r) - 1, columns strictly ascending with the diagonal last; key(ndense) = 1.
// key(0) holds the cell count at which the pattern was last built (0 none, -1 forces a new one).
// The column pattern is also saved in the next fields of the top key(n) - 1 cells, row ndense + 1
// lowest, so a later absorption of the same structure can skip the symbolic step.
#ifndef LUMEXA_ENGINE_EQUATIONS_SYMBOLIC_FACTOR_H
#define LUMEXA_ENGINE_EQUATIONS_SYMBOLIC_FACTOR_H

#include <cstdint>

#include "engine/equations/coef_store.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/messages/fault_codes.h"

namespace mme {

// Row start keys, indexed 0..n.
using RowKeys = lumexa::View1<int64_t>;

// Fault of the key path when its working cells or the fill pattern do not fit below the
// capacity; the fit control reports it as insufficient workspace.
// Key 0 while the in-place reordering works.
constexpr int64_t kKeyBusy = 1000000;

// Counts the cells of every reordered row and forms key(0..n) (key(0) = 0). A cell of the
// assembled store goes to the row of the higher of its two positions. `newpos`: first part of
// pair e = the new position of equation e. A row without cells (head next negative) counts one
// cell; elements that would fall into such a row belong to no pattern.
void startkeya(CellLinks links, OrderPairs order, OrderPairs newpos, int32_t nd, int32_t n, RowKeys key);

// Turns the copied rows of the region (row r at base + key(r-1) .. fill(r) - 1, unsorted) into
// their fill patterns, re-lays them contiguously at base + ndense, updates the keys and saves the
// pattern in the next fields of the top cells. On return fill(r) is the last cell of row r and
// fill(nd) the cell below the saved pattern. Returns 0, or fault_codes::kSpace (nothing usable left)
// when the pattern and its working cells do not fit below `capacity`.
int32_t symbolicabs2(lumexa::View1<double> vals, CellLinks links, int64_t capacity, int64_t& base, RowKeys key,
                     lumexa::View1<int64_t> fill, int32_t nd, int32_t n);

// Stores `value` into the cell of `column` of the row at cells first .. first + count - 1
// (ascending columns). An absent column drops the value, with "XXAI PutXij remap error" when its
// magnitude exceeds 1e-10 (on `err`).
void putxij(error_handler_type::error_handler& err, int32_t column, double value, CellLinks links,
            lumexa::View1<double> vals, int64_t first, int64_t count);

}  // namespace mme

#endif
