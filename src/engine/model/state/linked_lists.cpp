#include "engine/model/state/linked_lists.h"

#include <algorithm>
#include <exception>
#include <string>

#include "engine/model/messages/core_messages.h"

namespace tylinklist::detail {

void new_cells(std::vector<linklist_cell>& cells, std::size_t n) { cells.assign(n, linklist_cell{}); }

int32_t growll_from(error_handler_type::error_handler& err, CellSource source, std::string_view name,
                    linklist_store& store, int32_t keep, int32_t& length, int32_t wanted) {
  if (store.allocated() && length >= wanted) return 0;
  const std::size_t n = wanted > 0 ? static_cast<std::size_t>(wanted) : 0;
  std::vector<linklist_cell> cells;
  try {
    source(cells, n);
  } catch (const std::exception&) {
    w6verror(err, "Failed to extend LinkList " + std::string(name), 3);
    w6verror(err,
             std::string("Unable to allocate internal workspace.Try reducing the amount of workspace requested "
                         "via the workspace") +
                 " and pworkspace options to free up some memory",
             3);
    return 1;
  }
  if (store.allocated()) {
    // keep is trusted by callers to be at most the old length; bound it anyway so a wrong one
    // cannot read past the old cells or write past the new ones.
    const int64_t copy = std::min<int64_t>({keep, store.size(), static_cast<int64_t>(n)});
    for (int64_t i = 0; i < copy; ++i) cells[static_cast<std::size_t>(i)] = store.data()[i];
  }
  store.adopt(std::move(cells), 1);
  length = wanted;
  return 0;
}

}  // namespace tylinklist::detail

int32_t growll(error_handler_type::error_handler& err, std::string_view name, tylinklist::linklist_store& store,
               int32_t keep, int32_t& length, int32_t wanted) {
  return tylinklist::detail::growll_from(err, tylinklist::detail::new_cells, name, store, keep, length, wanted);
}
