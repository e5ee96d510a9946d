// Module `tylinklist`: the cell of the engine's linked-row stores, and `growll`, the one routine
// that makes such a store longer.
#ifndef LUMEXA_ENGINE_MODEL_STATE_LINKED_LISTS_H
#define LUMEXA_ENGINE_MODEL_STATE_LINKED_LISTS_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/model/arrays/owned_array.h"
#include "engine/model/messages/error_handler.h"

namespace tylinklist {

struct linklist_cell {
  int32_t column = 0;  // column (or parameter) index of the entry
  int32_t next = 0;    // index of the next cell of the row, in the same store
  double value = 0.0;
};
static_assert(sizeof(linklist_cell) == 16, "a cell is 16 bytes");

using linklist_store = lumexa::OwnedArray1<linklist_cell>;

namespace detail {
// Obtains `n` new cells into the vector; throws std::bad_alloc when it cannot. Lets tests make
// the growth fail without exhausting memory.
using CellSource = void (*)(std::vector<linklist_cell>& cells, std::size_t n);
void new_cells(std::vector<linklist_cell>& cells, std::size_t n);
int32_t growll_from(error_handler_type::error_handler& err, CellSource source, std::string_view name,
                    linklist_store& store, int32_t keep, int32_t& length, int32_t wanted);
}  // namespace detail

}  // namespace tylinklist

// Grows `store` to exactly `wanted` cells when it is unallocated or shorter, keeping its first
// `keep` cells (at most the old length and `wanted`) and zero-filling the rest; `length` is the
// owner's length variable. Result 0, or 1 when the cells cannot be had: then the store and
// `length` are untouched and two messages naming the store go to `err`.
int32_t growll(error_handler_type::error_handler& err, std::string_view name, tylinklist::linklist_store& store,
               int32_t keep, int32_t& length, int32_t wanted);

#endif
