// The equation-order restart file "EQNORD.BIN": a large model's new equation order kept in the
// working directory, so that a later fit of the same equations reads it instead of ordering again.
// Sequential unformatted layout, little-endian, every record framed by its 4-byte length before
// and after: record 1 (28 bytes) ndense, neq, nfactp (32-bit), sparse start and avail (64-bit);
// then the equation at each position of the order, 1000 positions a record, the last record
// holding the rest; last, an 8-byte record with the fingerprint of the equations' pattern, since
// models of the same sizes share the header but seldom their order.
//
// Nothing in a file is trusted: the sizes and the fingerprint must be those of the current model
// (sparse start and avail no larger than the current workspace gives), the file exactly as long
// as its records, every frame right, the dense positions in place and the sparse positions a
// permutation of the sparse equations. A file of the fit's own making that fails a test is not
// used and is replaced by the order formed afresh.
//
// The fit touches nothing at the name that it did not write: a directory, a symbolic link, a FIFO
// or another special file, a file that does not begin with the framed header, a file nobody may
// read, and a read-only file that does not fit are left as they are, with a warning, and the fit
// goes on without the file. Links are never followed; a new file is written beside the name and
// moved into place, so a failed write leaves the name as it was.
#ifndef LUMEXA_ENGINE_EQUATIONS_EQUATION_ORDER_FILE_H
#define LUMEXA_ENGINE_EQUATIONS_EQUATION_ORDER_FILE_H

#include <cstdint>
#include <string>

#include "engine/equations/coef_store.h"
#include "engine/model/messages/error_handler.h"

namespace mme {

inline constexpr const char* kOrderFileName = "EQNORD.BIN";

// What the file records of the model it was written for.
struct OrderFileSizes {
  int32_t ndense = 1;
  int32_t neq = 0;
  int32_t nfactp = 0;
  int64_t sparse_start = 0;
  int64_t avail = 0;  // words of the coefficient store in this iteration
  uint64_t fingerprint = 0;  // order_file_fingerprint of the assembled store
};

// ndense(ndense+1)/2 + 1 + (avail - ndense(ndense+1)/2 - 1) div 2.
int64_t order_file_sparse_start(int32_t ndense, int64_t avail);

// A hash of the store's sizes and of the columns of every sparse row, as assembly leaves them
// (columns ascend along a row, so the same equations give the same value whatever the order in
// which their cells were taken).
uint64_t order_file_fingerprint(const Store& store);

// The file is read before and written after a new order: control entry 4 is 1, the model has more
// than 5000 equations, the scratch unit (control entry 32) is above 7 and the detail listing is on.
bool order_file_applies(int32_t order_entry, int32_t scratch_unit, int32_t neq, bool detail);

enum class OrderFileUse {
  kRestored,   // read: the order came from the file
  kAfresh,     // read: no file, or one of the fit's own that does not fit; order afresh and write
  kWritten,    // write: the file holds the new order
  kNotWritten, // write: it could not be written (a warning said why); the name is as it was
  kLeftAlone,  // something the fit did not write, or must not replace, stands at the name (a
               // warning said what): neither read nor write it again in this fit
};

// Reads `name`. Restored: the equations by position go into the second parts of `order` (the
// first parts stay) and a notice says where they came from. Otherwise `order` is untouched, a
// notice or warning says why the file was not used, and "Closed:" with the open flag goes to the
// diagnostic listing.
OrderFileUse read_order_file(error_handler_type::error_handler& err, const std::string& name,
                             const OrderFileSizes& now, OrderPairs order);

// Writes `name` from the second parts of `order` when nothing stands there or the file there is
// the fit's own and not read-only, and lists "EQNORD.BIN written" with the sizes.
OrderFileUse write_order_file(error_handler_type::error_handler& err, const std::string& name,
                              const OrderFileSizes& sizes, OrderPairs order);

}  // namespace mme

#endif
