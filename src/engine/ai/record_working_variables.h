// Record-level working variables of the univariate path: residuals, the packed Q'R^-1 Q and the
// design-by-working-variable rows W'R^-1 Q (row 1: y'R^-1 Q).
//
// Design rows: X (coefficients) and IX (equations) over all records; a record's row starts at p
// with IX(p) = 1, X(p) = y and continues with strictly ascending equations above 1 until the
// next equation is not larger. Packed element (k, l), k <= l, at l(l - 1)/2 + k.
// Sections that fail the univariate test take the block path (`block_section`): record-list rows,
// the residual parameters' working variables per block (`w6vwvr` in R mode) and the block's cross
// products with rows of R^-1 (`w6vwvx`). `univariate_section` refuses such sections with
// fault_codes::kPathNotYet. Multivariate sections (units of trait records, residual-inverse blocks by
// pattern of present traits) take multivariate_working_variables.h.
#ifndef LUMEXA_ENGINE_AI_RECORD_WORKING_VARIABLES_H
#define LUMEXA_ENGINE_AI_RECORD_WORKING_VARIABLES_H

#include <cstdint>

#include "engine/ai/g_working_variables.h"
#include "engine/setup/design_row_scan.h"
#include "engine/model/messages/fault_codes.h"
#include "engine/model/state/linked_lists.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/setup/working_var_store.h"

namespace working_variables {


// Fitted value of the record starting at p: sum of X(i) s(IX(i)) over its design entries after
// the response whose equation is at most L (and within s).
double w6vybr(lumexa::View1<const double> x, lumexa::View1<const int32_t> ix, lumexa::View1<const double> s,
              int32_t limit, int64_t p);

// The design-by-working-variable list with its counts (kept by the iteration).
struct XdwList {
  tylinklist::linklist_store* list = nullptr;
  int32_t* inuse = nullptr;
  int32_t* free_head = nullptr;
  int32_t* free_count = nullptr;
  int32_t* allocated = nullptr;
  error_handler_type::error_handler* err = nullptr;  // the fit's message record
};

// One record of the univariate path. On entry v holds the record's response-side values (ref and
// e / gamma columns); the record's G working variables are added from the effect-space list,
// then u = weight v. Equations whose first integer in the equation-order array (2 x neq) is
// negative get no design-by-working-variable entries. 1 with fault 6 when growing the list
// failed; 1 with the fault untouched when a fatal message stands in the list's message record.
int32_t w6vwv1(lumexa::View1<double> v, lumexa::View1<const double> x, lumexa::View1<const int32_t> ix,
               const tylinklist::linklist_store& cnv, int64_t p, int32_t nwv, lumexa::View1<double> cross,
               XdwList xdw, lumexa::View1<double> u, double weight, lumexa::View2<const int32_t> eqorder,
               int32_t& fault);

// Terms' own contributions after the record loop (terms of doubled structures). `struc` is the
// 16 x structures descriptor table; `work` holds nwv reals.
int32_t w6vwvc(const tylinklist::linklist_store& cnv, XdwList xdw, int32_t nwv, int32_t nterms,
               lumexa::View1<const int32_t> term_size, lumexa::View1<const int32_t> term_group,
               lumexa::View1<const int32_t> term_code, int32_t current_group, lumexa::View2<const int32_t> struc,
               lumexa::View1<double> work, int32_t& fault);

// What every path over one residual section's records reads and writes alike; the univariate,
// block and multivariate arguments derive from it, so one assignment hands it on.
struct SectionPass : lumexa::RecordRows {
  int64_t first = 1;  // the section's first record
  lumexa::View1<const double> solutions;
  int32_t neq = 0;
  int32_t nwv = 0;
  int32_t ref = 0;          // column of the reference scale parameter
  int32_t section_col = 0;  // column of the section's scale parameter
  double gamma_ps = 1.0;    // value of the section's scale parameter
  const tylinklist::linklist_store* cnv = nullptr;
  lumexa::View1<double> cross;
  XdwList xdw;
  lumexa::View2<const int32_t> eqorder;
  lumexa::View1<double> residuals;  // by record
  lumexa::View1<double> u;          // nwv reals
  working_var_type::working_var* kept = nullptr;  // the records' working variables are kept here

  SectionPass& section_pass() { return *this; }
};

// One residual section on the univariate path, records first .. first + count - 1 in order.
struct SectionArgs : SectionPass {
  int64_t count = 0;
  bool univariate = true;  // the iteration's test for this section and those before it
  double scale = 1.0;      // f_s
  lumexa::View1<const double> known_diag;  // the section's known diagonal by record in section, or empty
  lumexa::View1<double> v;                 // nwv reals
  int32_t fault = 0;
};

// Residuals e_r = y_r - fitted, working variables and cross products of one section's records.
int32_t univariate_section(SectionArgs& a);

// Adds, for each design entry (x, e) of the record starting at p and each cell (k, w) of row e of
// the effect-space list, x w into column k of row `row` of the record list (w6vwvs with the
// hint). The caller makes room for nwv cells first.
int32_t w6vwvz(tylinklist::linklist_store& records, int32_t row, int32_t& hint, int32_t& inuse, int32_t allocated,
               lumexa::View1<const double> x, lumexa::View1<const int32_t> ix, const tylinklist::linklist_store& cnv,
               int64_t p, int32_t& fault);

// u(k) += w x value for each cell (k, value) of row `row` of the record list; false when a cell
// points outside u (1 .. nwv) or outside the list.
bool add_record_cells(const tylinklist::linklist_store& records, int64_t row, double w, lumexa::View1<double> u,
                      int32_t nwv);

// cross(l(l-1)/2 + k) += u(k) x value for each cell (l, value) of row `row` and k <= l: the record's
// share of the packed cross products.
void add_record_cross(const tylinklist::linklist_store& records, int64_t row, lumexa::View1<const double> u,
                      lumexa::View1<double> cross);

// One residual section on the block path. R = gamma(p_s) x (direct product of the section's
// structures f0 .. f0 + nspat - 1, last fastest over the section's records). The record list is
// reset for the section here (row j = the section's record j).
struct BlockSectionArgs : SectionPass {
  int64_t count = 0;
  // Record list (the fit context's) with its in-use count and allocated length.
  tylinklist::linklist_store* records = nullptr;
  int32_t* rec_inuse = nullptr;
  int32_t* rec_allocated = nullptr;
  int32_t f0 = 0;
  int32_t nspat = 1;
  int32_t patterns = 0;  // multivariate missing-trait patterns (not yet built when positive)
  // Square roots of the record weights by record, or empty: the block is then formed on the
  // weighted scale (design rows and residuals times sqrt(w), R the unweighted structure).
  lumexa::View1<const double> wsqrt;
  bool last_block = true;  // false: the final partial block is left out (the iteration's rule)
  Structures s;
  int32_t fault = 0;
};
int32_t block_section(BlockSectionArgs& a);

}  // namespace working_variables

#endif
