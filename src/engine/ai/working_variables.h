// Working-variable lists of one AI-REML iteration and the working variables of the G parameters.
//
// Lists are `tylinklist::linklist_store` (1-based cells of (column, next, value)). Cells 1..H are
// row heads (row h starts at cell h; an empty row is a head with column 0); further cells are
// appended at in-use + 1 and never move. Columns of a row strictly ascend along `next`; 0 ends a
// row. A column is a working-variable column (AI position) 1..nwv.
//   effect-space list  linklists::cnv, allocated ecode::ldggiu: row e = equation e (1..neq)
//   record list        ecode::lbwvll, in use ecode::lenwvs, allocated ecode::llbwvll: row r = record r
//   design-by-WV list  ecode::xdwwll, allocated ecode::lxdwwll: row e = equation e of W'R^-1 Q,
//                      row 1 = y'R^-1 Q; in-use count, free head and free count kept by the iteration
//                      (all three start at neq + 1, neq + 1, 0 in each iteration).
//
// Built for the G parameters: simple terms (scaled identity G = gamma I) and terms of one identity
// structure (model code 0) with its parameter. Other terms of variance structures (known matrices,
// direct products, parametric, doubled and XFA structures) are not yet built: they end with fault
// kFaultStructureNotYet and a level-3 message. A term table that points outside the solutions,
// parameters or structures gives kFaultTable.
#ifndef LUMEXA_ENGINE_AI_WORKING_VARIABLES_H
#define LUMEXA_ENGINE_AI_WORKING_VARIABLES_H

#include <cstdint>

#include "engine/model/linked_lists.h"
#include "engine/model/owned_array.h"

namespace working_variables {

constexpr int32_t kFaultGrowth = 6;
constexpr int32_t kFaultStructureNotYet = 2017;
constexpr int32_t kFaultTable = 2018;

// Insert-or-add one entry into the row headed at `head`. A positive hint starts the walk at that
// cell when the column lies at or beyond it and ends at the cell holding the column; 0 stays 0.
// The caller guarantees room for one more cell (allocated is not read).
void w6vwvs(tylinklist::linklist_store& cells, int32_t& inuse, int32_t& hint, int32_t allocated, int32_t head,
            int32_t column, double value);

// Adds coef * values(k), k = 1..count, into column k of row `row`, products of magnitude at most
// 1e-15 skipped. Grows the list (doubling, tag "WVV_XW") when needed; on growth failure sets
// free_count to -1. Consistency faults add a fatal message under "W6VWVV" (callers test einfo.fatal).
void w6vwvv(tylinklist::linklist_store& list, int32_t& inuse, int32_t& free_head, int32_t& free_count,
            int32_t& allocated, int32_t row, double coef, lumexa::View1<const double> values, int32_t count);

// Arguments of the G working-variable term loop.
struct WvgArgs {
  tylinklist::linklist_store* list = nullptr;  // effect-space list, heads 1..neq zeroed
  int32_t* inuse = nullptr;
  int32_t* allocated = nullptr;
  int32_t neq = 0;
  lumexa::View1<const int32_t> wvcol;  // working-variable column by parameter (AI position map)
  int32_t nterms = 0;
  lumexa::View1<const int32_t> term_size;
  lumexa::View1<const int32_t> term_group;
  lumexa::View1<const int32_t> term_code;    // <= 0 fixed; 1..10000 parameter; nf*10000 + f0
  lumexa::View1<const int32_t> term_levels;  // level count for the log-determinant
  int32_t current_group = 0;
  lumexa::View1<const double> gamma;
  lumexa::View1<const double> solutions;  // by equation, 1 = response
  lumexa::View2<const int32_t> struc;     // 16 x structures
  lumexa::View2<const int64_t> srec;      // 6 x structures: form records
  lumexa::View1<const double> work;       // what the form records point into
  lumexa::View1<const double> sldet;      // log-determinant by structure
  double* logdet = nullptr;               // accumulator
  int32_t fault = 0;
};

// The term loop over the G parameters: working variables into the effect-space list and the
// terms' log|G| into *logdet. 0, or 1 with a.fault set.
int32_t w6vwvg(WvgArgs& a);

}  // namespace working_variables

#endif
