// The coefficient-matrix store of the mixed-model equations, as assembly leaves it, and the small
// operations that every reader and writer of its linked rows uses.
//
// Layout (all inside the fit's workspace, nothing owned here):
//   - one real array: the packed lower-triangle dense block of equations 1..ndense, element
//     (i, j), j <= i, at i(i-1)/2 + j (D = ndense(ndense+1)/2 values), continued directly by the
//     values of the sparse cells: the value of cell c stands at D + c;
//   - a link array of (column, next) pairs of signed 32-bit integers, pair c for cell c;
//   - cells 1 .. n - ndense are the heads of the sparse rows: cell r starts the row of equation
//     ndense + r and holds column 1 (the right-hand side); next -1 marks a row not started,
//     0 the last cell; columns ascend along a row and the diagonal closes every started row;
//   - a signed 64-bit count of cells in use; new cells are always taken at count + 1.
// Equation 1 is the response; element (i, 1) is the right-hand side of equation i.
//
// Every routine addresses cell values through a view whose element c is cell c's value
// (`Store::vals`), and links through CellLinks. Positions and counts are 64-bit; columns and
// next links 32-bit.
#ifndef LUMEXA_ENGINE_EQUATIONS_COEF_STORE_H
#define LUMEXA_ENGINE_EQUATIONS_COEF_STORE_H

#include <cstdint>

#include "engine/model/arrays/owned_array.h"
#include "engine/setup/workspace.h"

namespace mme {

// n pairs of signed 32-bit integers laid over workspace words (pair p in word p of the view's
// base), read and written through IntView1 so real and integer use of a word never alias.
class PairArray {
 public:
  PairArray() = default;
  explicit PairArray(lumexa::IntView1 ints) : v_(ints) {}
  // `first_word`: the word that holds pair 1; `pairs`: how many pairs the view may address.
  PairArray(double* first_word, int64_t pairs) : v_(first_word, 2 * pairs) {}

  int32_t first(int64_t p) const { return v_.get(2 * p - 1); }
  int32_t second(int64_t p) const { return v_.get(2 * p); }
  void set_first(int64_t p, int32_t x) const { v_.set(2 * p - 1, x); }
  void set_second(int64_t p, int32_t x) const { v_.set(2 * p, x); }
  void set(int64_t p, int32_t a, int32_t b) const {
    v_.set(2 * p - 1, a);
    v_.set(2 * p, b);
  }
  int64_t pairs() const { return v_.size() / 2; }
  bool in_range(int64_t p) const { return p >= 1 && p <= pairs(); }
  const lumexa::IntView1& ints() const { return v_; }

 private:
  lumexa::IntView1 v_;
};

// The link array of the cells: pair c = (column, next).
class CellLinks : public PairArray {
 public:
  using PairArray::PairArray;
  CellLinks() = default;
  int32_t col(int64_t c) const { return first(c); }
  int32_t next(int64_t c) const { return second(c); }
  void set_col(int64_t c, int32_t x) const { set_first(c, x); }
  void set_next(int64_t c, int32_t x) const { set_second(c, x); }
  int64_t cells() const { return pairs(); }
};

// The equation-order array: pair e first = position of e (or, in the fit's copy, e's model term);
// pair p second = the equation (numbered as assembled) at position p.
using OrderPairs = PairArray;

// Where the store's parts lie relative to the store's first word (1-based words), by the fit
// control's rule: the dense block, then `capacity` cell values, then the cell pairs from
// `sparse_start`.
struct StoreLayout {
  int64_t dense_words = 0;   // D
  int64_t sparse_start = 0;  // word of pair 1
  int64_t capacity = 0;      // cells: D + 1 + capacity == sparse_start
};

// avail: words from the store's first word that the store may use. capacity < 1 when they do not
// hold the dense block and at least one cell.
StoreLayout plan_store(int64_t avail, int32_t ndense);

struct Store {
  double* base = nullptr;        // word 1 of the real array (dense element 1)
  lumexa::View1<double> dense;   // 1..D
  lumexa::View1<double> vals;    // vals(c): value of cell c (word D + c of the real array)
  CellLinks links;               // pair c of cell c
  int32_t ndense = 0;
  int32_t n = 0;
  int64_t dsize = 0;     // D = ndense(ndense+1)/2, the offset of the cell values
  int64_t capacity = 0;  // capacity figure handed on by the iteration (cells)
  int64_t count = 0;     // cells in use

  // Dense element (i, j), j <= i <= ndense.
  double& d(int64_t i, int64_t j) const { return dense(i * (i - 1) / 2 + j); }
  // Real-array element at 64-bit position pos (1-based; cells at D + c).
  double& at(int64_t pos) const { return base[pos - 1]; }
  // Head cell of sparse equation e (> ndense).
  int64_t head(int32_t e) const { return static_cast<int64_t>(e) - ndense; }
  // Cells the arrays can really hold (values and pairs).
  int64_t room() const { return vals.size() < links.cells() ? vals.size() : links.cells(); }
};

// A store over `words` words from `first_word`, laid out by plan_store. The capacity figure is the
// layout's capacity. Nothing is initialised.
Store bind_store(double* first_word, int64_t words, int32_t ndense, int32_t n);
// A store over separately given arrays: `real_array` holds D + capacity values, `pairs` at least
// capacity pairs (the ordering pool and tests use this).
Store bind_store(double* real_array, lumexa::IntView1 pairs, int32_t ndense, int32_t n, int64_t capacity);

// The iteration's set-up before assembly: heads 1 .. n - ndense + 1 get (column 1, next -1,
// value 0), the dense block is zeroed, count = n - ndense (negative when ndense > n; then only
// the dense block is cleared). False when the store cannot hold the heads.
bool reset_store(Store& s);

// Result of an operation that takes a cell when the arrays are full: the cell is not taken and
// nothing changes. Callers report it as their own store-full fault.
constexpr int32_t kNoRoom = 2;

// Appends a cell at count + 1 (column, next 0, value) and links it behind `after`, which must be
// the last cell of its chain. Starting a row: after = head, column = own equation, value 0.
// Returns 0, or kNoRoom when count + 1 exceeds the arrays.
int32_t w6vlld(lumexa::View1<double> vals, CellLinks links, int64_t& count, int64_t after, int32_t column,
               double value);

// Adds value to column `column` of a started row, walking forward from `cursor` (left at the cell
// that holds the column). 0 on success; 1 when the row ended before the column (an inconsistent
// store; cursor then holds that next); kNoRoom when a needed new cell does not fit.
int32_t w6vlli(lumexa::View1<double> vals, CellLinks links, int64_t& count, int32_t& cursor, int32_t column,
               double value);

// Position of the diagonal of equation i in the real array: i(i+1)/2 for a dense equation; for a
// sparse one 0 when its row is not started (negative next), else D + the cell holding the first
// column >= i. 0 also when the chain ends before (an inconsistent store).
int64_t w6vxii(int32_t i, CellLinks links, int32_t ndense, int64_t dsize);

// Searches column j downwards from `pos` in a contiguous row whose columns rise as the position
// falls. Found: its value, pos moved one cell down. Column above j: 0.0, pos unchanged. Ran out
// (or pos 0): fault = fault_codes::kXijMissing and 0.0.
double w6vxij(lumexa::View1<double> vals, CellLinks links, int64_t& pos, int32_t j, int32_t& fault);

// Moves the chained row of equation i into a contiguous block ending at `free_pos` (diagonal at
// the lowest position) and returns its diagonal. Faults: 666 when the working area reaches above
// free_pos; 667 when compaction cannot make room (nothing moved either way).
double w6vxil(lumexa::View1<double> vals, CellLinks links, int64_t& last, int64_t& free_pos, int32_t ndense,
              int32_t n, int64_t& old_free, int32_t i, bool print, int32_t& fault);

// Compacts the working area below `limit`: moves cells from the top into freed cells (column 0).
// 0 on success, 1 when the last used cell stays at or above the limit.
int32_t w6vllp(lumexa::View1<double> vals, CellLinks links, int64_t& last, int32_t ndense, int32_t n,
               int64_t limit, bool print);

// Moves equation m, whose row w6vxil just compacted into the block from `top` down to free_pos + 1,
// to the earlier position k (ndense < k < m, k a column of m's row): equations k .. m - 1 become
// k + 1 .. m in the absorbed area above free_pos (up to `upper`), in the working cells and their
// heads; m's block is linked again as the row of equation k, its columns above k becoming
// elements of the rows they name; positions k .. m of the order's second parts and of `per_eq`
// are rotated (m to k). Returns 0; 1 for inputs outside that contract (nothing changed);
// kNoRoom when the new cells would reach the free position (the store is then inconsistent and
// the caller must stop).
int32_t w6vxmp(lumexa::View1<double> vals, CellLinks links, int64_t& count, int64_t free_pos, int32_t ndense,
               int64_t top, int32_t m, int32_t k, int64_t upper, OrderPairs order, lumexa::View1<double> per_eq);

}  // namespace mme

#endif
