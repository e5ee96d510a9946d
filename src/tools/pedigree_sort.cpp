// R entry point `sortped`: puts a pedigree in an order where every parent's record precedes its
// offspring, inserting base records for parents without one and completing the fourth column.
#include <cmath>
#include <cstdint>

#include "engine/api/lumexa_api.h"
#include "tools/r_list.h"

namespace {

using lumexa::tools::elem;
using lumexa::tools::r_work;

// Raised whenever the records, plus the base records to be inserted, would not give exactly one
// record per individual.
constexpr const char* kCountMismatch = "Error: nrow(pedigree)+insertions != number of individuals\n";

// Records of a pedigree, 0-based codes, -1 for an unknown parent.
struct Records {
  // Individual code, 0 to n - 1.
  int32_t* ind;
  int32_t* p1;
  int32_t* p2;
  // Fourth-column value; it stays 0.0 when the fourth column is not in use.
  double* col4;
};

// True when some individual is its own ancestor, following the first record of each individual.
bool has_cycle(int32_t n, const int32_t* pos0, const Records& ped) {
  // 0 unvisited, 1 on the current path, 2 done.
  int8_t* state = r_work<int8_t>(n);
  // A vertex is pushed only while unvisited, and each one leaves that state once, so n slots
  // always suffice.
  int32_t* stack = r_work<int32_t>(n);
  // How many of a vertex's two parents have been explored: 0 means p1 is next, 1 means p2 is next,
  // 2 means it is finished.
  int8_t* step = r_work<int8_t>(n);
  // Only state needs clearing here, because step is set whenever a vertex is pushed.
  for (int32_t v = 0; v < n; ++v) state[v] = 0;
  for (int32_t root = 0; root < n; ++root) {
    if (state[root] != 0) continue;
    int32_t top = 0;
    stack[0] = root;
    step[root] = 0;
    state[root] = 1;
    while (top >= 0) {
      const int32_t v = stack[top];
      // An individual without a record, or one whose two parents are both explored, is finished
      // and popped.
      if (pos0[v] < 0 || step[v] >= 2) {
        state[v] = 2;
        --top;
        continue;
      }
      const int32_t r = pos0[v];
      const int32_t parent = step[v] == 0 ? ped.p1[r] : ped.p2[r];
      // Advanced before any push, so when the parent is popped this vertex resumes with its other
      // parent.
      ++step[v];
      if (parent < 0) continue;
      // The parent is still on the current path, which is a back edge; for example, 0 with p1 = 1
      // and 1 with p1 = 0 reaches 0 again from 1.
      if (state[parent] == 1) return true;
      // A parent in state 2 was cleared by an earlier walk and is not entered again.
      if (state[parent] == 0) {
        state[parent] = 1;
        step[parent] = 0;
        stack[++top] = parent;
      }
    }
  }
  return false;
}

}  // namespace

// Returns a two-element list: the sorted codes as a 3-column integer matrix, then the fourth
// column, which is left as R's NULL when it is not in use.
extern "C" LUMEXA_EXPORT SEXP sortped(SEXP control, SEXP pedigree) {
  SEXP dim = Rf_getAttrib(pedigree, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 || INTEGER(dim)[0] < 0 || INTEGER(dim)[1] < 3)
    Rf_error("Error: the pedigree must be a matrix with 3 columns\n");
  const int32_t nrow = INTEGER(dim)[0];
  SEXP ped_r = PROTECT(Rf_coerceVector(pedigree, INTSXP));
  SEXP levels = elem(control, "levels");
  if (levels == R_NilValue) Rf_error("Parameter (%s) missing\n", "levels");
  if (TYPEOF(levels) != STRSXP) Rf_error("The type of parameter (%s) is incorrect\n", "levels");
  // Keeps three times n within 32-bit range.
  if (XLENGTH(levels) > INT32_MAX / 3) Rf_error("The length of parameter (%s) is incorrect\n", "levels");
  const int32_t n = static_cast<int32_t>(XLENGTH(levels));

  SEXP col4_r = PROTECT(lumexa::tools::coerced_elem(control, "col4", REALSXP));
  // A first value of -1 or below switches the fourth column off entirely.
  const bool with_col4 = col4_r != R_NilValue && XLENGTH(col4_r) > 0 &&
                         (R_IsNA(REAL(col4_r)[0]) || REAL(col4_r)[0] > -1.0);
  double fg = 0.0;
  if (with_col4) {
    if (XLENGTH(col4_r) < nrow) Rf_error("The length of parameter (%s) is incorrect\n", "col4");
    // fg fills inserted base records, and NA values in records with an unknown parent.
    fg = lumexa::tools::first_real(control, "fg");
    // NA marks a missing value and is carried; an infinite or NaN value would come back as a result.
    if (!R_IsNA(fg) && !std::isfinite(fg)) Rf_error("Parameter (%s) must be a finite number or NA\n", "fg");
    for (int32_t r = 0; r < nrow; ++r) {
      const double v = REAL(col4_r)[r];
      if (!R_IsNA(v) && !std::isfinite(v))
        Rf_error("Parameter (%s) holds an infinite or NaN value in row %d; NA marks a missing value\n", "col4", r + 1);
    }
  }

  // With no levels, only an empty pedigree is accepted.
  if (n < 1 && nrow != n) Rf_error("%s", kCountMismatch);
  // Every record and every pass fits in max(nrow, n) records.
  const int32_t size = nrow > n ? nrow : n;
  // Each pass reads cur and writes nxt, and the two are then swapped, so no pass allocates.
  Records cur{r_work<int32_t>(size), r_work<int32_t>(size), r_work<int32_t>(size), r_work<double>(size)};
  Records nxt{r_work<int32_t>(size), r_work<int32_t>(size), r_work<int32_t>(size), r_work<double>(size)};
  const int* pin = INTEGER(ped_r);
  // Coercion truncates a fractional code to a valid-looking one.
  const double* raw = TYPEOF(pedigree) == REALSXP ? REAL(pedigree) : nullptr;
  for (int32_t r = 0; r < nrow; ++r) {
    const R_xlen_t at[3] = {r, r + static_cast<R_xlen_t>(nrow), r + 2 * static_cast<R_xlen_t>(nrow)};
    const int a = pin[at[0]];
    const int b = pin[at[1]];
    const int c = pin[at[2]];
    bool whole = true;
    // A code of 2.5, for example, differs from its truncation 2 and is rejected.
    for (int k = 0; raw != nullptr && k < 3; ++k) whole = whole && raw[at[k]] == std::trunc(raw[at[k]]);
    // Individuals must be 1 to n; a parent may also be 0, meaning unknown.
    if (!whole || a == NA_INTEGER || b == NA_INTEGER || c == NA_INTEGER || a < 1 || a > n || b < 0 ||
        b > n || c < 0 || c > n)
      Rf_error("Error: pedigree record %d holds a code outside 0 to the number of individuals\n", r + 1);
    // Shifting to 0-based turns an unknown parent 0 into -1.
    cur.ind[r] = a - 1;
    cur.p1[r] = b - 1;
    cur.p2[r] = c - 1;
    cur.col4[r] = with_col4 ? REAL(col4_r)[r] : 0.0;
  }

  // pos0, pos1 and pos2 give, for each individual, the first row where it appears as the
  // individual, as p1 and as p2; newpos gives its row in the next order.
  int32_t* pos0 = r_work<int32_t>(n);
  int32_t* pos1 = r_work<int32_t>(n);
  int32_t* pos2 = r_work<int32_t>(n);
  int32_t* newpos = r_work<int32_t>(n);
  int8_t* inserted = r_work<int8_t>(n);

  int32_t rows = nrow;
  bool first_pass = true;
  // Each pass settles at least one more generation, so an acyclic pedigree needs at most n + 1.
  for (int64_t pass = 0;; ++pass) {
    for (int32_t v = 0; v < n; ++v) pos0[v] = pos1[v] = pos2[v] = newpos[v] = -1;
    // Scanning backwards lets earlier rows overwrite later ones, so each position is the smallest
    // row.
    for (int32_t r = rows - 1; r >= 0; --r) {
      pos0[cur.ind[r]] = r;
      if (cur.p1[r] >= 0) pos1[cur.p1[r]] = r;
      if (cur.p2[r] >= 0) pos2[cur.p2[r]] = r;
    }
    if (n < 1) {
      if (n != rows) Rf_error("%s", kCountMismatch);
      break;
    }
    // Checked once, on the input records; later passes only reorder them.
    if (first_pass) {
      if (has_cycle(n, pos0, cur))
        Rf_error("Error: the pedigree holds an individual that is its own ancestor\n");
      first_pass = false;
    }
    // Ends the loop should an order never settle.
    if (pass > static_cast<int64_t>(n) + 1) Rf_error("Error: the pedigree order does not settle\n");

    int32_t next = 0;
    int32_t insertions = 0;
    for (int32_t v = 0; v < n; ++v) {
      inserted[v] = 0;
      const char* name = R_CHAR(STRING_ELT(levels, v));
      // A parent with no record of its own gets a new base record at the front.
      if (pos0[v] == -1 && (pos1[v] != -1 || pos2[v] != -1)) {
        newpos[v] = next;
        inserted[v] = 1;
        Rprintf("Pedigree insert: Individual \"%s\" inserted at record %d\n", name, next + 1);
        ++next;
        ++insertions;
      } else if (pos1[v] >= 0 && pos1[v] < pos0[v]) {
        newpos[v] = next;
        Rprintf("Pedigree  order (P1): Individual \"%s\" moved to record %d\n", name, next + 1);
        ++next;
      } else if (pos2[v] >= 0 && pos2[v] < pos0[v]) {
        newpos[v] = next;
        Rprintf("Pedigree  order (P2): Individual \"%s\" moved to record %d\n", name, next + 1);
        ++next;
      }
    }
    const bool changed = next > 0;
    // Example: n = 3 with 2 rows and 1 insertion passes; a third row would need a duplicate or a
    // foreign code.
    if (static_cast<int64_t>(rows) + insertions != n) Rf_error("%s", kCountMismatch);
    // Unmoved records follow in their old relative order; a duplicate record of an individual is
    // dropped because its newpos is already set.
    for (int32_t r = 0; r < rows; ++r) {
      const int32_t v = cur.ind[r];
      if (newpos[v] == -1) newpos[v] = next++;
    }
    // A duplicated record that balances an individual with neither record nor offspring.
    if (next != n) Rf_error("%s", kCountMismatch);

    // Each individual gets exactly one record at newpos, copied from its first record; inserted
    // individuals have both parents unknown.
    for (int32_t v = 0; v < n; ++v) {
      const int32_t at = newpos[v];
      const int32_t own = pos0[v];
      nxt.ind[at] = v;
      nxt.p1[at] = own >= 0 ? cur.p1[own] : -1;
      nxt.p2[at] = own >= 0 ? cur.p2[own] : -1;
      if (!with_col4) continue;
      const bool unknown_parent = nxt.p1[at] < 0 || nxt.p2[at] < 0;
      double value;
      if (inserted[v]) {
        value = fg;
      } else {
        value = cur.col4[own];
        if (R_IsNA(value) && unknown_parent) value = fg;
      }
      // A value of 1 or more with an unknown parent becomes 1 - 0.5^value, so 2 gives 0.75;
      // results stay below 1, so later passes leave them alone.
      if (unknown_parent && value >= 1.0 && !R_IsNA(fg)) value = 1.0 - std::pow(0.5, value);
      nxt.col4[at] = value;
    }
    // After this swap the other buffer is reused, and from here on rows = n.
    const Records old = cur;
    cur = nxt;
    nxt = old;
    rows = n;
    // No insertion or move means every parent already precedes its offspring.
    if (!changed) break;
  }

  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  // Column-major, with individual, p1 and p2 each taking rows values.
  SEXP codes = PROTECT(Rf_allocVector(INTSXP, 3 * static_cast<R_xlen_t>(rows)));
  int* o = INTEGER(codes);
  for (int32_t r = 0; r < rows; ++r) {
    // Back to 1-based, so an unknown parent -1 becomes 0.
    o[r] = cur.ind[r] + 1;
    o[r + static_cast<R_xlen_t>(rows)] = cur.p1[r] + 1;
    o[r + 2 * static_cast<R_xlen_t>(rows)] = cur.p2[r] + 1;
  }
  SET_VECTOR_ELT(out, 0, codes);
  if (with_col4) {
    SEXP c4 = PROTECT(Rf_allocVector(REALSXP, rows));
    for (int32_t r = 0; r < rows; ++r) REAL(c4)[r] = cur.col4[r];
    SET_VECTOR_ELT(out, 1, c4);
    UNPROTECT(1);
  }
  // Releases ped_r, col4_r, out and codes.
  UNPROTECT(4);
  return out;
}
