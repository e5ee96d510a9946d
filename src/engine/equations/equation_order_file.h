// The equation-order restart file "EQNORD.BIN": a large model's new equation order kept in the
// working directory, so that a later fit of the same problem reads it instead of ordering again.
// Sequential unformatted layout, little-endian, every record framed by its 4-byte length before
// and after: record 1 (28 bytes) ndense, neq, nfactp (32-bit), sparse start and avail (64-bit);
// then the equation at each position of the order, 1000 positions a record, the last record
// holding the rest.
//
// Nothing in a file is trusted: the sizes must be those of the current model (sparse start and
// avail no larger than the current workspace gives), the file exactly as long as its records,
// every frame right, the dense positions in place and the sparse positions a permutation of the
// sparse equations. A file that fails any test is removed and the order formed afresh.
#ifndef LUMEXA_ENGINE_EQUATIONS_EQUATION_ORDER_FILE_H
#define LUMEXA_ENGINE_EQUATIONS_EQUATION_ORDER_FILE_H

#include <cstdint>
#include <string>

#include "engine/equations/coef_store.h"
#include "engine/model/messages/error_handler.h"

namespace mme {

inline constexpr const char* kOrderFileName = "EQNORD.BIN";

struct OrderFileSizes {
  int32_t ndense = 1;
  int32_t neq = 0;
  int32_t nfactp = 0;
  int64_t sparse_start = 0;
  int64_t avail = 0;  // words of the coefficient store in this iteration
};

// ndense(ndense+1)/2 + 1 + (avail - ndense(ndense+1)/2 - 1) div 2.
int64_t order_file_sparse_start(int32_t ndense, int64_t avail);

// The file is read before and written after a new order: control entry 4 is 1, the model has more
// than 5000 equations, the scratch unit (control entry 32) is above 7 and the detail listing is on.
bool order_file_applies(int32_t order_entry, int32_t scratch_unit, int32_t neq, bool detail);

// Reads `name`. Accepted: the equations by position go into the second parts of `order` (the
// first parts stay), two notices are raised and true returned. Otherwise `order` is untouched, a
// file that could be opened is removed (with a notice), "Closed:" and the open flag go to the
// diagnostic listing, and false is returned.
bool read_order_file(error_handler_type::error_handler& err, const std::string& name, const OrderFileSizes& now,
                     OrderPairs order);

// Writes `name` from the second parts of `order` and lists "EQNORD.BIN written" with the sizes.
// A file that cannot be opened or written gives a warning and leaves no file of its own.
bool write_order_file(error_handler_type::error_handler& err, const std::string& name, const OrderFileSizes& sizes,
                      OrderPairs order);

}  // namespace mme

#endif
