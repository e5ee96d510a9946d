/*
 * Forms record working variables for univariate and blocked residual sections and accumulates from
 * them the packed cross-product table and the per-equation xdw lists. Each record's residual is
 * its response less the fitted value from w6vybr. Its working-variable vector holds the response
 * in column ref, e / gamma in the section column, and the design row expanded through the cnv
 * chains. univariate_section handles one record at a time with a scalar weight (w6vwv1).
 * block_section builds a block's rows in a record list, adds residual-parameter rows through
 * w6vwvr, then weights the rows by rows of R^-1 from ResidualInverseRows in w6vwvx. w6vwvc adds
 * the structure working variables of doubled terms to the xdw lists.
 */
#include "engine/ai/record_working_variables.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/ai/g_working_variables.h"
#include "engine/ai/kept_working_variables.h"
#include "engine/setup/design_row_scan.h"
#include "engine/model/messages/error_handler.h"
#include "engine/equations/ginverse_insert.h"
#include "engine/model/messages/core_messages.h"
#include "engine/model/messages/fault_codes.h"
#include "engine/setup/codes.h"

namespace working_variables {

using tylinklist::linklist_store;

// Fitted value of the design row at p: the sum of x(i) times solution ix(i) over the positions
// after p while column numbers keep rising. Columns beyond limit or the solutions are skipped.
// Example: ix = 1, 3, 7, 2 from p, with x = y, 1.5, 2.0, 4.0 and s(3) = 0.4, s(7) = 1, gives
// 1.5*0.4 + 2.0*1 = 2.6. It stops at 2 because 2 is not above 7.
double w6vybr(lumexa::View1<const double> x, lumexa::View1<const int32_t> ix, lumexa::View1<const double> s,
              int32_t limit, int64_t p) {
  double sum = 0.0;
  // An out-of-range position yields a fitted value of 0.
  if (p < 1 || p > ix.size()) return sum;
  const int64_t lim = std::min<int64_t>(limit, s.size());
  int32_t prev = ix(p);
  for (int64_t i = p + 1; i <= ix.size() && i <= x.size() && ix(i) > prev; ++i) {
    prev = ix(i);
    if (prev <= lim) sum += x(i) * s(prev);
  }
  return sum;
}

// v must arrive holding the record's response and e / gamma entries. The design row's cnv
// contributions are added to it, then u = weight * v.
int32_t w6vwv1(lumexa::View1<double> v, lumexa::View1<const double> x, lumexa::View1<const int32_t> ix,
               const linklist_store& cnv, int64_t p, int32_t nwv, lumexa::View1<double> cross, XdwList xdw,
               lumexa::View1<double> u, double weight, lumexa::View2<const int32_t> eqorder, int32_t& fault) {
  if (p < 1 || p > ix.size() || nwv > v.size() || nwv > u.size() ||
      static_cast<int64_t>(nwv) * (nwv + 1) / 2 > cross.size())
    return w6vflt(fault, fault_codes::kWorkingVariableTables);
  const int64_t end = lumexa::design_row_end(ix, p);
  if (end - 1 > x.size()) return w6vflt(fault, fault_codes::kWorkingVariableTables);
  // For each design entry after the response, the equation's cnv chain lists the working-variable
  // columns it feeds, each scaled here by the design coefficient.
  for (int64_t i = p + 1; i < end; ++i) {
    const int32_t e = ix(i);
    if (e > cnv.size()) return w6vflt(fault, fault_codes::kWorkingVariableTables);
    for (int32_t c = e; c != 0;) {
      const auto& cell = cnv(c);
      if (cell.column == 0) break;
      if (cell.column > nwv || cell.next < 0 || cell.next > cnv.size()) return w6vflt(fault, fault_codes::kWorkingVariableTables);
      v(cell.column) += x(i) * cell.value;
      c = cell.next;
    }
  }
  for (int32_t k = 1; k <= nwv; ++k) u(k) = weight * v(k);
  for (int32_t l = 1; l <= nwv; ++l) {
    const double vl = v(l);
    if (vl == 0.0) continue;  // a NaN goes on, so that it shows in the products
    // The packed lower triangle is stored by rows: (l, k) with k <= l sits at l(l-1)/2 + k, so (3,
    // 2) is entry 5.
    const int64_t base = static_cast<int64_t>(l) * (l - 1) / 2;
    for (int32_t k = 1; k <= l; ++k) cross(base + k) += u(k) * vl;
  }
  const lumexa::View1<const double> uc(u.data(), nwv);
  // Each equation of the row from p receives x(i) with the weighted vector u; equations with
  // eqorder(1,e) < 0 are skipped.
  for (int64_t i = p; i < end; ++i) {
    const int32_t e = ix(i);
    if (e < 1 || e > eqorder.cols() || e > *xdw.allocated) return w6vflt(fault, fault_codes::kWorkingVariableTables);
    if (eqorder(1, e) < 0) continue;
    w6vwvv(*xdw.err, *xdw.list, *xdw.inuse, *xdw.free_head, *xdw.free_count, *xdw.allocated, e, x(i), uc, nwv);
    if (xdw.err->fatal) return 1;
    if (*xdw.free_count < 0) return w6vflt(fault, fault_codes::kSpace);
  }
  return 0;
}

int32_t w6vwvc(const linklist_store& cnv, XdwList xdw, int32_t nwv, int32_t nterms,
               lumexa::View1<const int32_t> term_size, lumexa::View1<const int32_t> term_group,
               lumexa::View1<const int32_t> term_code, int32_t current_group, lumexa::View2<const int32_t> struc,
               lumexa::View1<double> work, int32_t& fault) {
  if (nwv > work.size() || struc.rows() < struc_entry::kDoubled) return w6vflt(fault, fault_codes::kWorkingVariableTables);
  for (int32_t k = 1; k <= nwv; ++k) work(k) = 0.0;
  const lumexa::View1<const double> wc(work.data(), nwv);
  int64_t offset = 1;
  for (int32_t t = 1; t <= nterms; ++t) {
    const int32_t code = term_code(t);
    const int64_t first = offset;
    // offset advances past every term, skipped ones included, so later terms keep their equation
    // numbers.
    offset += term_size(t);
    // Only terms with a structure code above 10000 are handled, and only in the current group or
    // with no group (group <= 0).
    if (code <= 10000 || (term_group(t) > 0 && term_group(t) != current_group)) continue;
    // Example: code 20003 gives nf = 2 structures starting at f0 = 3, so structures 3 and 4.
    const int32_t nf = code / 10000, f0 = code % 10000;
    if (f0 < 1 || f0 + nf - 1 > struc.cols()) return w6vflt(fault, fault_codes::kWorkingVariableTables);
    int64_t tdoubled = 1;
    // The product of the doubled() values of the term's structures; a product of 1 means the term
    // is skipped.
    for (int32_t f = f0; f < f0 + nf; ++f) tdoubled *= structure(struc, f).doubled();
    if (tdoubled == 1) continue;
    // The structure of a group's first term spans the group's later terms (code < 0).
    int64_t end = offset;
    // Later terms with negative codes extend the equation range of this term.
    for (int32_t u = t + 1; u <= nterms && term_code(u) < 0; ++u) end += term_size(u);
    for (int64_t e = first + 1; e <= end; ++e) {
      if (e > cnv.size() || e > *xdw.allocated) return w6vflt(fault, fault_codes::kWorkingVariableTables);
      // An equation whose head cell has column 0 has no working variables.
      if (cnv(e).column == 0) continue;
      for (int64_t c = e; c != 0;) {
        const auto& cell = cnv(c);
        if (cell.column < 1 || cell.column > nwv || cell.next < 0 || cell.next > cnv.size())
          return w6vflt(fault, fault_codes::kWorkingVariableTables);
        // Values are assigned into work, so a later cell with the same column replaces an earlier
        // one.
        work(cell.column) = cell.value;
        c = cell.next;
      }
      w6vwvv(*xdw.err, *xdw.list, *xdw.inuse, *xdw.free_head, *xdw.free_count, *xdw.allocated,
             static_cast<int32_t>(e), 1.0, wc, nwv);
      // work is zeroed after each equation so the next one starts from zeros.
      for (int32_t k = 1; k <= nwv; ++k) work(k) = 0.0;
      if (xdw.err->fatal) return 1;
      if (*xdw.free_count < 0) return w6vflt(fault, fault_codes::kSpace);
    }
  }
  return 0;
}

int32_t univariate_section(SectionArgs& a) {
  // Only univariate sections take this path; any other is refused with kPathNotYet.
  if (!a.univariate) {
    w6vrefuse(*a.xdw.err, " Record working variables of this residual section not yet available");
    return w6vflt(a.fault, fault_codes::kPathNotYet);
  }
  // known_diag, when given, needs at least one entry per record of the section.
  if (a.nwv < 1 || a.ref < 1 || a.ref > a.nwv || a.section_col < 1 || a.section_col > a.nwv || a.cnv == nullptr ||
      a.v.size() < a.nwv || a.first < 1 || a.first + a.count - 1 > a.start.size() ||
      a.first + a.count - 1 > a.residuals.size() || (a.known_diag.size() > 0 && a.known_diag.size() < a.count))
    return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
  for (int64_t j = 1; j <= a.count; ++j) {
    const int64_t r = a.first + j - 1;
    const int64_t p = a.start(r);
    if (p < 1 || p > a.x.size() || p > a.ix.size()) return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
    const double y = a.x(p);
    const double e = y - w6vybr(a.x, a.ix, a.solutions, a.neq, p);
    a.residuals(r) = e;
    // v is rebuilt for each record: zeros, then the response in ref and e / gamma in the section
    // column, before w6vwv1 adds the design part.
    for (int32_t k = 1; k <= a.nwv; ++k) a.v(k) = 0.0;
    a.v(a.ref) = y;
    if (a.section_col != a.ref) a.v(a.section_col) = e / a.gamma_ps;
    // The record's weight is the section scale, times its known diagonal entry when one is given.
    double w = a.scale;
    if (a.known_diag.size() > 0) w *= a.known_diag(j);
    if (w6vwv1(a.v, a.x, a.ix, *a.cnv, p, a.nwv, a.cross, a.xdw, a.u, w, a.eqorder, a.fault) != 0) return 1;
    // The kept values are v before weighting, since w6vwv1 writes the weighted copy into u.
    if (a.kept != nullptr) keep_record(*a.kept, r, lumexa::View1<const double>(a.v.data(), a.nwv), a.nwv);
  }
  return 0;
}

// Expands the design row at p into row `row` of the record list. Each design coefficient times
// each cell of its equation's cnv chain is inserted through w6vwvs using the row's hint.
int32_t w6vwvz(linklist_store& records, int32_t row, int32_t& hint, int32_t& inuse, int32_t allocated,
               lumexa::View1<const double> x, lumexa::View1<const int32_t> ix, const linklist_store& cnv, int64_t p,
               int32_t& fault) {
  if (p < 1 || p > ix.size() || row < 1 || row > records.size()) return w6vflt(fault, fault_codes::kWorkingVariableTables);
  const int64_t end = lumexa::design_row_end(ix, p);
  if (end - 1 > x.size()) return w6vflt(fault, fault_codes::kWorkingVariableTables);
  for (int64_t i = p + 1; i < end; ++i) {
    const int32_t e = ix(i);
    if (e < 1 || e > cnv.size()) return w6vflt(fault, fault_codes::kWorkingVariableTables);
    for (int32_t c = e; c != 0;) {
      const auto& cell = cnv(c);
      if (cell.column == 0) break;
      if (cell.next < 0 || cell.next > cnv.size()) return w6vflt(fault, fault_codes::kWorkingVariableTables);
      // inuse reaching the list's size stops with kSpace before any insertion.
      if (inuse >= records.size()) return w6vflt(fault, fault_codes::kSpace);
      w6vwvs(records, inuse, hint, allocated, row, cell.column, x(i) * cell.value);
      c = cell.next;
    }
  }
  return 0;
}

// Adds w times each cell of row `row` into u. Returns false on a column above nwv or a link
// outside the list, leaving u partly updated.
bool add_record_cells(const linklist_store& records, int64_t row, double w, lumexa::View1<double> u, int32_t nwv) {
  for (int64_t c = row; c != 0;) {
    const auto& cell = records(c);
    if (cell.column == 0) break;
    if (cell.column > nwv || cell.next < 0 || cell.next > records.size()) return false;
    u(cell.column) += w * cell.value;
    c = cell.next;
  }
  return true;
}

// Adds the product of u with row `row` into the packed lower triangle of cross: for each cell in
// column l, every k up to l.
void add_record_cross(const linklist_store& records, int64_t row, lumexa::View1<const double> u,
                      lumexa::View1<double> cross) {
  for (int64_t c = row; c != 0;) {
    const auto& cell = records(c);
    if (cell.column == 0) break;
    const int32_t l = cell.column;
    const int64_t base = static_cast<int64_t>(l) * (l - 1) / 2;
    for (int32_t k = 1; k <= l; ++k) cross(base + k) += u(k) * cell.value;
    c = cell.next;
  }
}

namespace {

// Rows of R^-1 of a block of a section: the direct product of the inverse forms of the section's
// structures (last fastest), divided by the section scale. The first structure's order may be
// replaced by the block's count of its levels, so the product rows are read from a copy of the
// section's descriptor columns. Scratch is taken once per section.
class ResidualInverseRows {
 public:
  // longest is the longest block, so the product-row buffers hold either a whole block row or a
  // structure's order.
  ResidualInverseRows(const Structures& s, int32_t f0, int32_t nf, int64_t longest) : nf_(nf) {
    const int64_t rows = s.struc.rows();
    int64_t dmax = 1;
    for (int32_t f = f0; f < f0 + nf; ++f) dmax = std::max<int64_t>(dmax, structure(s.struc, f).order());
    const int32_t* first = structure(s.struc, f0).entries().data();
    // The nf descriptor columns from f0 are copied as one run of rows * nf entries, so row() can
    // change the first order without touching the section's descriptors.
    struc_.assign(first, first + rows * nf);
    const int64_t P = std::max(dmax, longest);
    vals_.assign(static_cast<std::size_t>(P), 0.0);
    cols_.assign(vals_.size(), 0);
    cv_.assign(static_cast<std::size_t>(dmax), 0.0);
    cc_.assign(cv_.size(), 0);
    // Cursors: P for the product plus dmax for each structure.
    cursors_.assign(static_cast<std::size_t>(P + dmax * nf), 0);
    forms_.struc = lumexa::View2<const int32_t>(struc_.data(), rows, nf);
    forms_.srec = lumexa::View2<const int64_t>(&s.srec(1, f0), s.srec.rows(), nf);
    forms_.work = s.work;
    forms_.known = s.known;
    forms_.ctx = s.ctx;
  }

  // Row `idx` (1-based within the block) in cols()/vals(); false with the reader's fault.
  bool row(int64_t idx, int32_t first_order, double divisor, int32_t& fault) {
    const int32_t given = struc_[0];
    // first_order, when positive, stands in for the first structure's order for this row only; it
    // is restored after the call, on failure too.
    if (first_order > 0) struc_[0] = first_order;
    mme::ProductRowSpec spec;
    spec.p = idx;
    spec.ncomp = nf_;
    spec.first = 1;
    // The product's values are divided by divisor, which w6vwvx passes as gamma_ps.
    spec.divisor = divisor;
    out_ = structure_rows::Row{lumexa::View1<double>(vals_.data(), static_cast<int64_t>(vals_.size())),
                               lumexa::View1<int32_t>(cols_.data(), static_cast<int64_t>(cols_.size())), 0};
    structure_rows::Row comp{lumexa::View1<double>(cv_.data(), static_cast<int64_t>(cv_.size())),
                             lumexa::View1<int32_t>(cc_.data(), static_cast<int64_t>(cc_.size())), 0};
    const int32_t rc = mme::w6vxxr(spec, forms_, out_, comp,
                                   lumexa::View1<int32_t>(cursors_.data(), static_cast<int64_t>(cursors_.size())), fault);
    struc_[0] = given;
    return rc == 0;
  }
  int64_t count() const { return out_.count; }
  int32_t col(int64_t q) const { return out_.cols(q); }
  // values are indexed by column number, so val(q) reads at col(q).
  double val(int64_t q) const { return out_.values(out_.cols(q)); }

 private:
  int32_t nf_;
  std::vector<int32_t> struc_;
  std::vector<double> vals_, cv_;
  std::vector<int32_t> cols_, cc_, cursors_;
  mme::ProductForms forms_;
  structure_rows::Row out_;
};

// Cross products of the records b0 .. b1 (within the section) of one block.
int32_t w6vwvx(BlockSectionArgs& a, ResidualInverseRows& rows, int64_t b0, int64_t b1, int32_t first_order) {
  const linklist_store& rec = *a.records;
  const lumexa::View1<const double> uc(a.u.data(), a.nwv);
  // For each record j of the block, u is row j of R^-1 applied to the block's record rows; then
  // cross gains u times row j.
  for (int64_t j = b0; j <= b1; ++j) {
    for (int32_t k = 1; k <= a.nwv; ++k) a.u(k) = 0.0;
    if (!rows.row(j - b0 + 1, first_order, a.gamma_ps, a.fault)) return 1;
    for (int64_t q = 1; q <= rows.count(); ++q) {
      // Product columns are 1-based within the block: with b0 = 901, column 5 names list row 905.
      // A column outside the block is a table fault.
      const int64_t k = b0 - 1 + rows.col(q);
      if (k < b0 || k > b1) return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
      const double w = rows.val(q);
      if (!add_record_cells(rec, k, w, a.u, a.nwv)) return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
    }
    add_record_cross(rec, j, uc, a.cross);
    const int64_t p = a.start(a.first + j - 1);
    const int64_t end = lumexa::design_row_end(a.ix, p);
    // ws scales only the design coefficients passed to xdw; u is already on the weighted scale
    // because the record rows were scaled.
    const double ws = a.wsqrt.size() > 0 ? a.wsqrt(a.first + j - 1) : 1.0;
    for (int64_t i = p; i < end; ++i) {
      const int32_t e = a.ix(i);
      if (e < 1 || e > a.eqorder.cols() || e > *a.xdw.allocated) return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
      if (a.eqorder(1, e) < 0) continue;
      w6vwvv(*a.xdw.err, *a.xdw.list, *a.xdw.inuse, *a.xdw.free_head, *a.xdw.free_count, *a.xdw.allocated, e,
             ws * a.x(i), uc, a.nwv);
      if (a.xdw.err->fatal) return 1;
      if (*a.xdw.free_count < 0) return w6vflt(a.fault, fault_codes::kSpace);
    }
  }
  return 0;
}

}  // namespace

// Serves a section whose residual structure is the direct product of nspat structures from f0,
// with one record per cell of that product.
int32_t block_section(BlockSectionArgs& a) {
  const Structures& s = a.s;
  if (a.nwv < 1 || a.ref < 1 || a.ref > a.nwv || a.section_col < 1 || a.section_col > a.nwv || a.cnv == nullptr ||
      a.records == nullptr || a.u.size() < a.nwv || a.first < 1 || a.count < 1 ||
      a.first + a.count - 1 > a.start.size() || a.first + a.count - 1 > a.residuals.size() || a.count > INT32_MAX / 4 ||
      static_cast<int64_t>(a.nwv) * (a.nwv + 1) / 2 > a.cross.size() || a.nspat < 1 || a.f0 < 1 ||
      a.f0 + a.nspat - 1 > s.struc.cols() || a.f0 + a.nspat - 1 > s.srec.cols() || s.struc.rows() < struc_entry::kDoubled ||
      a.gamma_ps == 0.0)
    return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
  // Sections with missing-trait patterns are refused.
  if (a.patterns > 0) {
    w6vrefuse(*a.xdw.err, " Record working variables of multivariate sections with missing traits not yet available");
    return w6vflt(a.fault, fault_codes::kPathNotYet);
  }
  int64_t N = 1;
  bool params = false;
  for (int32_t f = a.f0; f < a.f0 + a.nspat; ++f) {
    const auto st = structure(s.struc, f);
    if (st.order() < 1) return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
    N *= st.order();
    if (st.nparam() > 0) params = true;
  }
  // The product of the structures' orders must equal the section's record count.
  if (N != a.count) return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
  // Blocks of whole levels of a leading identity, about 1000 records; otherwise one block.
  const int32_t nrec = static_cast<int32_t>(a.count);
  int64_t m = a.count;
  const bool blocked = a.nspat >= 2 && structure(s.struc, a.f0).model() == model_code::kIdentity;
  if (blocked) {
    // b is the records per level of the leading identity. m is the largest multiple of b not above
    // 1000, or b itself. Example: 6000 records over order 20 give b = 300 and m = 900; b = 1500
    // gives m = 1500.
    const int64_t b = a.count / structure(s.struc, a.f0).order();
    // At least one level per block, also when a level holds more than 1000 records.
    m = std::max<int64_t>(b * (1000 / b), b);
  }
  // The record list for the section: rows 1..nrec.
  linklist_store& rec = *a.records;
  // The list starts with 2 * nrec cells: nrec row heads and as many again for their cells.
  if (*a.rec_allocated < 2 * nrec && growll(*a.xdw.err, "LBWVLL", rec, 0, *a.rec_allocated, 2 * nrec) != 0)
    return w6vflt(a.fault, fault_codes::kSpace);
  for (int32_t j = 1; j <= nrec; ++j) rec(j) = tylinklist::linklist_cell{0, 0, 0.0};
  *a.rec_inuse = nrec;

  ResidualInverseRows rows(s, a.f0, a.nspat, m);
  // ev is split into three block-long parts: the weighted residuals, then v and out for w6vwvr.
  std::vector<double> ev(static_cast<std::size_t>(3 * m), 0.0);
  std::vector<int32_t> iw;
  int64_t dmax = 1;
  for (int32_t f = a.f0; f < a.f0 + a.nspat; ++f) dmax = std::max<int64_t>(dmax, structure(s.struc, f).order());
  std::vector<double> rv(static_cast<std::size_t>(dmax), 0.0);
  // rv and the two halves of iw are row scratch of length dmax for w6vwvr.
  iw.assign(static_cast<std::size_t>(2 * dmax), 0);

  int64_t b0 = 1;
  for (int64_t j = 1; j <= a.count; ++j) {
    const int64_t r = a.first + j - 1;
    // Before each record at least nwv free cells are ensured, growing by nrec cells at a time.
    if (*a.rec_allocated < *a.rec_inuse + a.nwv) {
      const int64_t want = static_cast<int64_t>(*a.rec_allocated) + nrec;
      if (want > INT32_MAX ||
          growll(*a.xdw.err, "LBWVLL", rec, *a.rec_inuse, *a.rec_allocated, static_cast<int32_t>(want)) != 0)
        return w6vflt(a.fault, fault_codes::kSpace);
    }
    const int64_t p = a.start(r);
    if (p < 1 || p > a.x.size() || p > a.ix.size()) return w6vflt(a.fault, fault_codes::kWorkingVariableTables);
    const double y = a.x(p);
    const double e = y - w6vybr(a.x, a.ix, a.solutions, a.neq, p);
    a.residuals(r) = e;
    // The hint starts at the record's own head, row j.
    int32_t hint = static_cast<int32_t>(j);
    w6vwvs(rec, *a.rec_inuse, hint, *a.rec_allocated, static_cast<int32_t>(j), a.ref, y);
    if (a.section_col != a.ref)
      w6vwvs(rec, *a.rec_inuse, hint, *a.rec_allocated, static_cast<int32_t>(j), a.section_col, e / a.gamma_ps);
    if (w6vwvz(rec, static_cast<int32_t>(j), hint, *a.rec_inuse, *a.rec_allocated, a.x, a.ix, *a.cnv, p, a.fault) != 0)
      return 1;
    if (a.wsqrt.size() > 0) {
      const double ws = a.wsqrt(r);
      // With weights, every cell of the row, response and e / gamma included, is scaled by the
      // record's weight.
      for (int64_t c = j; c != 0; c = rec(c).next)
        if (rec(c).column != 0) rec(c).value *= ws;
    }
    // A block closes after m records or at the section's last record.
    const bool closes = j - b0 + 1 == m || j == a.count;
    if (!closes) continue;
    // A short block ending the section is processed only when last_block is set. Otherwise the
    // loop stops with its rows built but without their cross products.
    if (j - b0 + 1 < m && !a.last_block) break;
    const int64_t len = j - b0 + 1;
    // first_order is the number of leading levels in the block: 900 records at 300 per level give
    // 3. It is 0, which keeps the given order, when the section is not blocked.
    const int32_t first_order = blocked ? static_cast<int32_t>(len / (a.count / structure(s.struc, a.f0).order())) : 0;
    if (params) {
      // The residual parameters' working variables: (dR/dtheta) R^-1 e over the block.
      if (*a.rec_allocated < *a.rec_inuse + len) {
        // Room for len more cells, growing by at least nrec.
        const int64_t want = static_cast<int64_t>(*a.rec_allocated) + std::max<int64_t>(len, nrec);
        if (want > INT32_MAX ||
            growll(*a.xdw.err, "W6VWVR", rec, *a.rec_inuse, *a.rec_allocated, static_cast<int32_t>(want)) != 0)
          return w6vflt(a.fault, fault_codes::kSpace);
      }
      for (int64_t q = 1; q <= len; ++q) {
        const int64_t rq = a.first + b0 + q - 2;
        // The first part of ev holds the block's residuals on the weighted scale.
        ev[static_cast<std::size_t>(q - 1)] = a.residuals(rq) * (a.wsqrt.size() > 0 ? a.wsqrt(rq) : 1.0);
      }
      WvrArgs w;
      w.list = &rec;
      w.inuse = a.rec_inuse;
      w.allocated = a.rec_allocated;
      // An offset of b0 - 1 makes w6vwvr's rows 1..len the list rows b0..j. Columns ref and
      // section_col are passed as skip1 and skip2.
      w.offset = b0 - 1;
      w.n = len;
      w.f0 = a.f0;
      w.nf = a.nspat;
      w.first_order = first_order;
      w.u = lumexa::View1<const double>(ev.data(), len);
      w.r_mode = true;
      w.skip1 = a.ref;
      w.skip2 = a.section_col;
      w.s = s;
      w.v = lumexa::View1<double>(ev.data() + m, len);
      w.out = lumexa::View1<double>(ev.data() + 2 * m, len);
      w.rs = RowScratch{lumexa::View1<double>(rv.data(), dmax), lumexa::View1<int32_t>(iw.data(), dmax),
                        lumexa::View1<int32_t>(iw.data() + dmax, dmax)};
      if (w6vwvr(w) != 0) {
        // The callee's fault is handed back to the caller.
        a.fault = w.fault;
        return 1;
      }
    }
    if (a.kept != nullptr)
      keep_rows(*a.kept, rec, static_cast<int32_t>(b0), static_cast<int32_t>(j), a.first - 1);
    if (w6vwvx(a, rows, b0, j, first_order) != 0) return 1;
    // Rows stay in the list; only the block start moves on.
    b0 = j + 1;
  }
  return 0;
}

}  // namespace working_variables
