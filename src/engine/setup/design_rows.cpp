/*
 * Builds the design rows of the mixed-model equations in the shared workspace. For each data
 * record and each trait, rows() reads the record, derives the response through the trait factor's
 * transform, applies the missing-value method, the offset and the row weight, and stores the row
 * start; then, term by term, walk() descends the term tree, codes each leaf with code_leaf and
 * multiplies the leaf's entries into the term's partial product in place. Rows with overlays,
 * leading columns or ma() leaves are sorted and merged afterwards, and in the diagnostic unit each
 * row is checked for strictly rising columns. design_builder's sink_ holds the workspace views and
 * the fill position lyxz that all steps share; aidsgn wraps the builder and turns an allocation
 * failure into a memory-failure message.
 */
#include "engine/model/state/fit_context.h"
#include "engine/setup/design_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <utility>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/model/messages/core_messages.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/text/strings.h"
#include "engine/setup/column_codings.h"

namespace {

using error_handler_type::Msg;
using inter_arrays::term;
namespace fk = factor_kind;

constexpr const char* kRoutine = "AIDSGN";
// Single-precision constants of the response transforms and the at() test.
constexpr double kPi4 = 3.1415927410125732;
constexpr float kMilli = 0.001f;
constexpr double kPowFloor = 9.99999993922529e-09;
constexpr double kAtNudge = 9.999999974752427e-07;

// Integers rendered for message text.
std::string i0(int64_t v) { return strings::to_string_integer_i8b(v); }

// kDropRow empties the current term's entries in this row while the term keeps its columns;
// kDropTerm empties them and also leaves the column offset where it was; kFailed means a fault
// code and message are already set.
enum class walk_end { kDone, kDropRow, kDropTerm, kFailed };

class design_builder {
 public:
  design_builder(lumexa::FitContext& ctx, work_arrays::work_s& w, inter_arrays::inter_s& t,
                 const class_data::data& d, const design_inputs& in)
      : ctx_(ctx), err_(ctx.einfo), w_(w), t_(t), d_(d), in_(in) {}

  int32_t run() {
    const int32_t r = rows();
    // sink_ has no data only when rows() failed before the workspace views were taken; otherwise
    // the fill position reached so far, even after a failure, is written back.
    if (sink_.w.data() != nullptr) w_.lyxz = static_cast<int32_t>(sink_.lyxz);
    return r;
  }
  std::string fault_text;

 private:
  // Returns the code so a caller can write `return fail(...)`; the stored text is cut to 60
  // characters, matching what aidsgn hands out in fault_text.
  int32_t fail(const std::string& text, int32_t code, bool fatal_message = true) {
    fault_text = text.substr(0, 60);
    ifault_ = code;
    failed_ = true;
    if (fatal_message) error_handler_type::add(err_, Msg(text).type(error_handler_type::kFatal).routine(kRoutine));
    return code;
  }
  // The message carries no text; callers that need text in fault_text set it themselves before
  // calling.
  void fail_without_text(int32_t code) {
    ifault_ = code;
    failed_ = true;
    error_handler_type::add(err_, Msg().fatal(true).routine(kRoutine));
  }
  // Term-table nodes are numbered 1..nfact; every index taken from the table is checked against
  // this before use.
  bool node_ok(int32_t n) const { return n >= 1 && n <= t_.nfact; }
  bool interaction(int32_t n) const { return term(t_, n).is_node(); }
  std::string name_of(int32_t n) const { return node_ok(n) ? t_.facnam(n).trimmed_string() : std::string(); }
  // The fault code is the current record number.
  void bad_column(int32_t c, int32_t n) {
    fail("Data column " + i0(c) + " of " + name_of(n) + " is outside the data record", rec_i_);
  }
  bool at_condition(int32_t n);
  double response(int32_t j, bool& ok);
  walk_end walk(int32_t start, int32_t term_base);
  void sort_row(int64_t row_start);
  bool check_row(int64_t row_start, int32_t j);
  int32_t rows();

  lumexa::FitContext& ctx_;
  error_handler_type::error_handler& err_;
  work_arrays::work_s& w_;
  inter_arrays::inter_s& t_;
  const class_data::data& d_;
  const design_inputs& in_;
  design_sink sink_;
  leaf_context cx_;
  missing_notes notes_;
  std::vector<double> rec_;
  std::vector<int32_t> stack_;
  std::vector<std::pair<int32_t, double>> scratch_;
  int32_t ifault_ = 0;
  bool failed_ = false;
  int32_t rec_i_ = 0;
  int32_t nmissing_ = 0;
  int32_t missing_offsets_ = 0;
  int32_t first_missing_offset_ = 0;
  bool unordered_leaf_ = false;  // the row holds a leaf whose entries may repeat or fall
};

// A single-level node compares the integer part of its data column, after a small nudge, with the
// node's level, so a value stored a hair low such as 2.9999995 still selects level 3; any other
// node compares the current trait number with the level.
bool design_builder::at_condition(int32_t n) {
  if (t_.nlev(n) == 1) {
    double x = 0.0;
    if (!cx_.value(term(t_, n).column0() + 1, x)) return false;
    return int_part(x + kAtNudge) == term(t_, n).level();
  }
  return cx_.j == term(t_, n).level();
}

// The response of trait j is data column kplusn(j), transformed by the kind of factor kplusf(j).
// On a fault, ok is false, the message is already added and the missing-value code is returned.
// Transforms gated on `present` leave a missing response missing; abs(), at() and the
// absolute-deviation kind transform it as a number.
double design_builder::response(int32_t j, bool& ok) {
  ok = true;
  const double mvi = d_.mvi;
  const int32_t c = w_.kplusn(j);
  const int32_t f = w_.kplusf(j);
  if (!node_ok(f)) {
    ok = false;
    fail("Faulted forming design matrix", rec_i_);
    return mvi;
  }
  double y = 0.0;
  if (!cx_.value(c, y)) {
    ok = false;
    bad_column(c, f);
    return mvi;
  }
  const auto e = term(t_, f);
  const int32_t kind = e.kind();
  const double a = t_.facarg(f);
  const bool present = y != mvi;
  switch (kind) {
    case 1:
      // Several traits sharing one response factor: the column holds a trait number, turned into
      // an indicator for this trait, so a value of 2 gives 1 on trait 2 and 0 on every other
      // trait.
      if (t_.ntrait > 1 && w_.kplusf(1) == w_.kplusf(t_.ntrait)) y = y == static_cast<double>(j) ? 1.0 : 0.0;
      break;
    case fk::kSbs:
      // The column read is either fixed by the node's uid or looked up per trait in the workspace
      // word at start + j; a lookup outside the workspace yields a column that cx_.value rejects.
      if (t_.nlev(f) > 1) {
        int32_t col = e.column0() + e.uid();
        if (e.start() != 0) {
          const int64_t k = static_cast<int64_t>(e.start()) + j;
          col = e.column0() + (sink_.w.in_range(k) ? int_part(sink_.w(k)) : -1 - e.column0());
        }
        if (!cx_.value(col, y)) {
          ok = false;
          bad_column(col, f);
        }
      }
      break;
    case fk::kGpf:
      if (t_.ntrait > 1) {
        const int64_t off = e.start();
        const int32_t n = e.count();
        lumexa::View1<const double> g;
        // The group table is taken from the workspace only when the whole slice fits; otherwise
        // groupfac receives an empty view.
        if (off >= 0 && n >= 1 && off + n <= sink_.w.size()) g = lumexa::View1<const double>(sink_.w.data() + off, n);
        y = groupfac(y, g, n) == j ? 1.0 : 0.0;
      }
      break;
    case fk::kPow:
      if (present) {
        y += a;
        const int32_t p = e.power();
        // The power is stored in thousandths: 1000, 2000 and 3000 are handled exactly, any other p
        // gives y^(p/1000) (p = 500 gives the square root) for y above the floor, 0 within the
        // floor either side of zero, and missing below it.
        if (p == 1000) {
        } else if (p == 2000) {
          y = y * y;
        } else if (p == 3000) {
          y = y * y * y;
        } else if (y > kPowFloor) {
          y = std::pow(y, static_cast<double>(static_cast<float>(p) * kMilli));
        } else if (y > -kPowFloor) {
          y = 0.0;
        } else {
          y = mvi;
        }
      }
      break;
    case fk::kAbsDeviation:
      // Absolute deviation from row 2 of the data summary for this column, divided by 3; without
      // that summary row the value is left as read.
      if (c >= 1 && c <= d_.summary.cols() && d_.summary.rows() >= 2)
        y = std::fabs(y - d_.summary(2, c)) / 3.0;
      break;
    case fk::kAt:
      y = std::fabs(y - e.level()) < 1e-8 ? 1.0 : 0.0;
      break;
    case fk::kAbsolute:
      y = std::fabs(y);
      break;
    case fk::kSin: case fk::kCos: case fk::kSqrt: case fk::kExp: case fk::kInverse: case fk::kLog: case fk::kAbove: case fk::kBelow:
      if (present) {
        // z carries the shift a for sqrt, exp, inverse and log; sin and cos use a as the divisor
        // of y, above and below compare y with a.
        const double z = y + a;
        switch (kind) {
          case fk::kSin: y = std::sin(2.0 * y * kPi4 / a); break;
          case fk::kCos: y = std::cos(2.0 * y * kPi4 / a); break;
          case fk::kSqrt: y = z < 0.0 ? mvi : std::sqrt(z); break;
          // Exponents beyond 35 in size are returned as missing rather than risking overflow.
          case fk::kExp: y = std::fabs(z) > 35.0 ? mvi : std::exp(z); break;
          case fk::kInverse: y = z == 0.0 ? mvi : 1.0 / z; break;
          case fk::kLog: y = z <= 0.0 ? mvi : std::log(z); break;
          case fk::kAbove: y = y > a ? 1.0 : 0.0; break;
          default: y = y < a ? 1.0 : 0.0; break;
        }
      }
      break;
    default:
      break;
  }
  return y;
}

// Walks the term tree from `start`, multiplying the leaves of interactions in place.
walk_end design_builder::walk(int32_t start, int32_t term_base) {
  // The term's entries occupy term_start+1 .. term_start+P; `width` is the column span they cover
  // relative to term_base.
  const int64_t term_start = sink_.lyxz;
  stack_.clear();
  int64_t P = 0;      // entries of the partial product
  int64_t width = 0;  // columns the partial product spans
  int32_t n = start;
  for (;;) {
    // Aliases: a -40 node stands for its base factor, a -2 node possibly for the entry after its column.
    // A -40 node spans its base's levels and then its factors: the factors to its right are laid
    // out over that whole span, whatever its place in the term.
    int32_t alias_width = 0;
    // Aliases are followed at most nfact times, so a cycle in the table faults instead of looping.
    // The first fa() alias fixes the leaf's width to its own level count; a vm node redirects to
    // node column0+1 when that node exists, is another node and, for a data column, has no more
    // levels.
    for (int32_t hops = 0;; ++hops) {
      if (!node_ok(n) || hops > t_.nfact) {
        fail("Faulted forming design matrix", rec_i_);
        return walk_end::kFailed;
      }
      const int32_t kind = term(t_, n).kind();
      if (kind == fk::kFa && !interaction(n)) {
        if (term(t_, n).base_factor() == 0) return walk_end::kDropTerm;
        if (alias_width == 0) alias_width = t_.flevel(n);
        n = term(t_, n).base_factor();
        continue;
      }
      if (kind == fk::kVm) {
        const int32_t c3 = term(t_, n).column0();
        if (c3 >= d_.ncol && node_ok(c3 + 1) && c3 + 1 != n) {
          n = c3 + 1;
          continue;
        }
        if (c3 < d_.ncol && t_.nlev(n) == 0 && node_ok(c3 + 1) && c3 + 1 != n && t_.flevel(n) >= t_.flevel(c3 + 1)) {
          n = c3 + 1;
          continue;
        }
      }
      break;
    }
    // A node with no levels ends the walk, keeping whatever product has been formed so far.
    if (t_.flevel(n) == 0) return walk_end::kDone;

    bool conditional_unit = false;
    if (interaction(n)) {
      const auto node = term(t_, n);
      const int32_t left = node.left();
      if (!node_ok(left)) {
        fail("Faulted forming design matrix", rec_i_);
        return walk_end::kFailed;
      }
      // A negative left level count is a conditional interaction on level c: the selector comes
      // from the trait number (capped at the intercept's levels) or from the left factor's data
      // column. Any other level empties the term for this row; a match walks the right side, or
      // writes a single unit entry when there is none.
      if (node.left_levels() < 0) {
        const int32_t c = -node.left_levels();
        int32_t sel = 0;
        if (term(t_, left).is(fk::kIntercept)) {
          sel = std::min(t_.flevel(left), cx_.j);
        } else {
          double x = 0.0;
          const int32_t col = term(t_, left).column0() + 1;
          if (!cx_.value(col, x)) {
            bad_column(col, left);
            return walk_end::kFailed;
          }
          if (x == d_.mvi) notes_.note(col);
          sel = int_part(x);
        }
        if (sel != c) return walk_end::kDropRow;
        if (node.right() > 0) {
          n = node.right();
          continue;
        }
        conditional_unit = true;
      } else {
        if (term(t_, left).is(fk::kDropRecord)) return walk_end::kDropRow;
        if (term(t_, left).is(fk::kFa) && term(t_, left).base_factor() == 0) return walk_end::kDropTerm;
        // An at() that fails switches noting off before the other factors are read.
        int32_t lm = left;
        // Follows the leftmost chain, bounded by nfact hops, to find an at() that gates the whole
        // product.
        for (int32_t hops = 0; interaction(lm) && hops <= t_.nfact; ++hops) {
          const int32_t next = term(t_, lm).left();
          if (!node_ok(next)) break;
          lm = next;
        }
        if (!interaction(lm) && term(t_, lm).is(fk::kAt) && !at_condition(lm)) notes_.at_ok = false;
        if (failed_) return walk_end::kFailed;
        // The right side is walked first and the left factors wait on the stack, so the first leaf
        // coded varies fastest in the product.
        stack_.push_back(left);
        n = node.right();
        continue;
      }
    }

    // A leaf.
    const int64_t leaf_start = sink_.lyxz;
    // The leaf is coded from term_base plus the span so far, so a leaf column minus leaf_base is
    // its level 1..leaf_width.
    const int32_t leaf_base = term_base + static_cast<int32_t>(width);
    int32_t leaf_width = std::max(t_.flevel(n), alias_width);
    if (conditional_unit) {
      sink_.put(1, 1.0, leaf_base);
      leaf_width = 1;
    } else {
      // Single-level leaves read their data column here to note a missing value and to bound
      // recoded pedigree identifiers by in_.nan.
      if (t_.nlev(n) == 1) {
        double x = 0.0;
        const int32_t col = term(t_, n).column0() + 1;
        if (!cx_.value(col, x, term(t_, n).is(fk::kUni))) {
          bad_column(col, n);
          return walk_end::kFailed;
        }
        if (x == d_.mvi) notes_.note(col);
        const int32_t v = int_part(x);
        if (term(t_, n).pedigree_ids() && v > in_.nan) {
          fail("Recoded pedigree identifier " + i0(v) + " in data record " + i0(rec_i_) + " exceeds maximum " +
                   i0(in_.nan),
               w_.nrow_yxz);
          return walk_end::kFailed;
        }
      }
      if (term(t_, n).is(fk::kAt) && !at_condition(n)) notes_.at_ok = false;
      // Cleared so that code_leaf's bad-column report refers to this leaf only.
      cx_.bad_column_seen = false;
      const int32_t st = code_leaf(cx_, n, leaf_base);
      // An ma() record on the last level writes that level and then, for the level past it, the
      // sum-to-zero coding over all levels: a repeated, falling column that the row sort mends.
      if (term(t_, n).is(fk::kMaFac)) unordered_leaf_ = true;
      if (st == coding_status::kFaulted) {
        fail("Faulted forming design matrix", rec_i_);
        return walk_end::kFailed;
      }
      if (st == coding_status::kUniCount) {
        fault_text.clear();
        fail_without_text(9);
        return walk_end::kFailed;
      }
      if (st == coding_status::kBadColumn) {
        bad_column(cx_.bad_column, n);
        return walk_end::kFailed;
      }
    }
    if (sink_.full) {
      fail("Not enough workspace to form design.", w_.nrow_yxz);
      return walk_end::kFailed;
    }
    // L is the number of entries this leaf wrote, directly after the partial product; a leaf with
    // none leaves the term empty in this row.
    const int64_t L = sink_.lyxz - leaf_start;
    if (L == 0) return walk_end::kDropRow;
    if (P == 0) {
      P = L;
      width = leaf_width;
    } else {
      // The expansion writes P*L entries from term_start, overwriting the leaf's own entries, so
      // the space is checked first.
      if (term_start + P * L > sink_.capacity) {
        fail("Not enough workspace to form design.", w_.nrow_yxz);
        return walk_end::kFailed;
      }
      // The leaf's entries are copied out before the in-place expansion destroys them. Blocks run
      // from k = L down to 1 and positions from P down to 1, so block 1, which lands on the
      // partial product itself, reads each entry just before overwriting it. Example: A:B with B
      // (3 levels) at b then A at level a gives column (a-1)*3 + b of the term.
      scratch_.clear();
      for (int64_t k = 1; k <= L; ++k)
        scratch_.emplace_back(sink_.column(leaf_start + k) - leaf_base, sink_.w(leaf_start + k));
      for (int64_t k = L; k >= 1; --k) {
        const auto& lv = scratch_[static_cast<std::size_t>(k - 1)];
        for (int64_t p = P; p >= 1; --p) {
          const int32_t alpha = sink_.column(term_start + p) - term_base;
          const double u = sink_.w(term_start + p);
          const int64_t pos = term_start + (k - 1) * P + p;
          sink_.w(pos) = u * lv.second;
          sink_.iwm.set(pos, term_base + static_cast<int32_t>((lv.first - 1) * width) + alpha);
        }
      }
      P *= L;
      sink_.lyxz = term_start + P;
      width *= leaf_width;
    }
    // Entries may not reach the workspace's kdbase word.
    if (sink_.lyxz > w_.kdbase) {
      fail("Out of memory: forming design", w_.nrow_yxz);
      return walk_end::kFailed;
    }
    // Left factors still on the stack are multiplied in next.
    if (stack_.empty()) return walk_end::kDone;
    n = stack_.back();
    stack_.pop_back();
  }
}

// Called only when overlays, leading columns or an ma() leaf may have left columns repeated or
// falling; the stable sort keeps equal columns in write order before they are summed.
void design_builder::sort_row(int64_t row_start) {
  // Entries after the response, into strictly ascending columns with equal columns added up.
  const int64_t first = row_start + 2;
  // Nothing follows the response entry at row_start+1.
  if (first > sink_.lyxz) return;
  scratch_.clear();
  for (int64_t p = first; p <= sink_.lyxz; ++p) scratch_.emplace_back(sink_.column(p), sink_.w(p));
  std::stable_sort(scratch_.begin(), scratch_.end(),
                   [](const std::pair<int32_t, double>& x, const std::pair<int32_t, double>& y) { return x.first < y.first; });
  // out starts before `first`, so the first sorted entry always opens a new position.
  int64_t out = first - 1;
  for (const auto& e : scratch_) {
    if (out >= first && sink_.column(out) == e.first) {
      sink_.w(out) += e.second;
    } else {
      ++out;
      sink_.w(out) = e.second;
      sink_.iwm.set(out, e.first);
    }
  }
  sink_.lyxz = out;
}

// Reports every position whose column does not rise over the previous one, printing the columns
// two before to one after it (0 outside the row); at the 99th report it faults with the row count
// as code.
bool design_builder::check_row(int64_t row_start, int32_t j) {
  int32_t violations = 0;
  auto& out = lumexa::diagnostic_output();
  for (int64_t p = row_start + 2; p <= sink_.lyxz; ++p) {
    if (p - 1 < row_start + 2 || sink_.column(p) > sink_.column(p - 1)) continue;
    ++violations;
    w6verror(err_, " Design matrix Problem: send job to QEM. ", 3);
    if (violations == 1) out << " Design matrix issue:\n" << "Record TRT     Row   K-2:k+1   1:I:N\n";
    char line[200];
    auto col_at = [&](int64_t q) { return q > row_start && q <= sink_.lyxz ? sink_.column(q) : 0; };
    std::snprintf(line, sizeof line, "%7d%4d%8d%6d%6d%6d%6d%8lld%8lld%8lld\n", rec_i_, j, w_.nrow_yxz, col_at(p - 2),
                  col_at(p - 1), col_at(p), col_at(p + 1), static_cast<long long>(row_start - w_.kyxz + 1),
                  static_cast<long long>(p - w_.kyxz), static_cast<long long>(sink_.lyxz - w_.kyxz));
    out << line;
    if (violations >= 99) {
      fail_without_text(w_.nrow_yxz);
      return false;
    }
  }
  return true;
}

// The data, the per-trait response vectors and the term order are checked for size before any
// workspace word is touched.
int32_t design_builder::rows() {
  const int32_t nrow = d_.nrow, ncol = d_.ncol;
  if (nrow < 0 || ncol < 0) return fail("Faulted forming design matrix", 0);
  if (nrow > 0 && d_.dta.data() == nullptr) return fail("Faulted forming design matrix", 0);
  if (w_.kplusn.size() < t_.ntrait || w_.kplusf.size() < t_.ntrait || t_.neword.size() < t_.nfactp)
    return fail("Faulted forming design matrix", 0);

  // Values go to the real view and columns to the integer view from the middle word, in the same
  // positions.
  sink_.w = work_arrays::reals(w_);
  sink_.iwm = work_arrays::upper_ints(w_);
  sink_.lyxz = w_.lyxz;
  // Past the middle word the real values would overwrite the column integers of earlier entries.
  sink_.capacity = std::min<int64_t>(work_arrays::middle_word(w_) - 1, sink_.iwm.size());
  const lumexa::IntView1 iw1 = work_arrays::lower_ints(w_);

  // Element 0 of the record buffer holds the current trait number, elements 1..ncol the data
  // columns, so column 0 names the trait.
  rec_.assign(static_cast<std::size_t>(ncol) + 1, 0.0);
  stack_.reserve(static_cast<std::size_t>(std::max(t_.nfact, 1)));
  notes_.mvinclude = w_.mvinclude;
  notes_.dvmdlu = w_.dvmdlu;
  notes_.names = &t_.facnam;
  cx_.ctx = &ctx_;
  cx_.sink = &sink_;
  cx_.t = &t_;
  cx_.rec = lumexa::View1<double>(rec_.data(), ncol + 1, 0);
  cx_.ncol = ncol;
  cx_.nrow = nrow;
  cx_.mvi = d_.mvi;
  cx_.kzbkey = &w_.kzbkey;
  cx_.iw1 = iw1;
  cx_.mkrdta = w_.mkrdta;
  cx_.kuni = &w_.kuni;
  cx_.notes = &notes_;

  int32_t m = 0;
  // The "uni" counts are cleared for every node up to the largest one in the term order.
  for (int32_t k = 1; k <= t_.nfactp; ++k) m = std::max(m, t_.neword(k));
  if (w_.kuni.allocated())
    for (int32_t f = 1; f <= m; ++f)
      if (f >= w_.kuni.lbound() && f <= w_.kuni.ubound()) w_.kuni(f) = 0;

  const int32_t mv = w_.mvmeth;
  for (int32_t i = 1; i <= nrow; ++i) {
    rec_i_ = i;
    class_data::get_row(d_, i, rec_.data() + 1);
    cx_.i = i;
    notes_.record = i;
    for (int32_t j = 1; j <= t_.ntrait; ++j) {
      rec_[0] = j;
      cx_.j = j;
      cx_.mv_level = 0;
      bool ok = true;
      const double y = response(j, ok);
      if (!ok) return ifault_;
      const bool missing = y == d_.mvi;
      // With a missing response: mvmeth >= 1 gives each such row its own level of factor mvmeth
      // and faults once their number exceeds its levels; mvmeth -1 keeps the row as it is; any
      // other method drops the row.
      if (missing) {
        if (mv >= 1) {
          ++nmissing_;
          cx_.mv_level = nmissing_;
          if (!node_ok(mv) || nmissing_ > t_.flevel(mv))
            return fail("Missing Value Miscount forming design", w_.nrow_yxz);
        } else if (mv != -1) {
          continue;
        }
      }
      notes_.response_missing = missing;
      double stored = y;
      // A missing offset leaves the response unchanged and is only counted here; the set-up fails
      // after all rows.
      if (in_.offset_col > 0 && !missing) {
        double off = 0.0;
        if (!cx_.value(in_.offset_col, off)) {
          fail("Data column " + i0(in_.offset_col) + " of the offset is outside the data record", i);
          return ifault_;
        }
        if (off == d_.mvi) {
          if (missing_offsets_++ == 0) first_missing_offset_ = i;
        } else {
          stored = y - off;
        }
      }

      // The row count rises first, so row r's table slot is key + r, holding the position before
      // the row's first entry, less kyxz.
      ++w_.nrow_yxz;
      const int64_t slot = w_.key + w_.nrow_yxz;
      if (!iw1.in_range(slot)) return fail("Not enough workspace to form design.", w_.nrow_yxz);
      iw1.set(slot, static_cast<int32_t>(sink_.lyxz - w_.kyxz));
      if (w_.kwt > 0) {
        // Under mvmeth -2 or above 0 the second trait takes its weight from ncol2; a missing
        // weight becomes 0, giving the row no weight.
        const int32_t wc = j == 2 && (mv == -2 || mv > 0) ? w_.ncol2 : w_.ncol;
        double wt = 1.0;
        if (wc != 0) {
          if (!cx_.value(wc, wt)) {
            bad_column(wc, w_.kplusf(j));
            return ifault_;
          }
          if (wt == d_.mvi) wt = 0.0;
        }
        const int64_t pos = in_.locwts - 1 + w_.kwt + static_cast<int64_t>(w_.nrow_yxz) * w_.kwtcol;
        if (!in_.ainv.in_range(pos)) return fail("Not enough workspace to form design.", w_.nrow_yxz);
        in_.ainv(pos) = wt;
      }
      const int64_t row_start = sink_.lyxz;
      // The response is the row's first entry, in column 1.
      sink_.put(1, stored, 0);
      bool sorted = false;
      unordered_leaf_ = false;
      if (in_.nlead > 0) {
        // Leading columns 2..nlead+1 are written as zeros; the row is then sorted so they merge
        // with any term entries on the same columns.
        for (int32_t c = 2; c <= in_.nlead + 1; ++c) sink_.put(c, 0.0, 0);
        sorted = true;
      }
      if (sink_.full) return fail("Not enough workspace to form design.", w_.nrow_yxz);

      int32_t offset = 1;
      for (int32_t k = 1; k <= t_.nfactp; ++k) {
        const int32_t f = t_.neword(k);
        if (!node_ok(f)) return fail("Faulted forming design matrix", i);
        // Hiding applies only when hidlim is 0 and submds marks the term.
        const bool hidden = t_.hidlim == 0 && k <= t_.submds.size() && t_.submds(k) == 1;
        notes_.reset_term(hidden);
        const int64_t term_start = sink_.lyxz;
        const bool is_and = term(t_, f).is(fk::kAnd);
        // An and() overlay steps back over the previous term's columns and, below, leaves the
        // offset unchanged: after a term of width 4 at offset 1 the offset is 5, and an and() of
        // width 4 writes from base 1 again.
        const int32_t term_base = is_and ? offset - t_.flevel(f) : offset;
        // A hidden factor (one that occurs only inside interactions, or the base of a constructor)
        // only lends its coding to the terms built on it: its own block stays empty, so its
        // equations are singular (the iteration expects exactly these) and it neither aliases the
        // terms before it nor takes residual degrees of freedom. The hidden trait factor keeps its
        // columns: it carries the trait means.
        if (hidden && !is_and && t_.nlev(f) == 1) {
          offset = term_base + t_.flevel(f);
          continue;
        }
        double scale = 1.0;
        int32_t start = f;
        if (is_and) {
          // The overlay's entries are scaled after the walk by the node's overlay scale.
          scale = static_cast<double>(term(t_, f).overlay_scale());
          start = term(t_, f).overlaid();
          sorted = true;
        }
        const walk_end end = walk(start, term_base);
        if (end == walk_end::kFailed) return ifault_;
        // A dropped term also keeps the offset where it was, so the following term starts on this
        // term's columns.
        if (end == walk_end::kDropTerm) {
          sink_.lyxz = term_start;
          continue;
        }
        if (end == walk_end::kDropRow) sink_.lyxz = term_start;
        if (!is_and) offset = term_base + t_.flevel(f);
        if (scale != 1.0)
          for (int64_t p = term_start + 1; p <= sink_.lyxz; ++p) sink_.w(p) *= scale;
        if (sink_.lyxz > in_.entry_limit) return fail("Not enough workspace to form design.", w_.nrow_yxz);
        // A term may not write past its own last column.
        const int32_t end_col = term_base + t_.flevel(f);
        for (int64_t p = term_start + 1; p <= sink_.lyxz; ++p) {
          if (sink_.column(p) > end_col) {
            const std::string text = "Failed to properly form design for " + std::string(t_.facnam(f).str());
            w6verror(err_, text, 3);
            fault_text = text.substr(0, 60);
            fail_without_text(9);
            return ifault_;
          }
        }
      }
      // A row is sorted only when the flags set above say it may be out of order; otherwise the
      // walk's order is kept.
      if (sorted || unordered_leaf_) sort_row(row_start);
      if (w_.dvmdlu == lumexa::kDiagnosticUnit && !check_row(row_start, j)) return ifault_;
    }
  }
  // The total is written back only here, once every row has been formed.
  w_.lyxz = static_cast<int32_t>(sink_.lyxz);
  // R users expect such records to be dropped; the design takes the value as absent instead.
  if (notes_.noted_records > 0) {
    // The first noted column is named from the data's column names, with trailing blanks removed,
    // or as "column c" when out of range.
    const int32_t c = notes_.first_column;
    std::string name = c >= 1 && c <= d_.v_names.size() ? std::string(d_.v_names(c).str()) : "column " + i0(c);
    name.erase(name.find_last_not_of(' ') + 1);
    w6verror(err_, "Missing values in the explanatory data of " + i0(static_cast<int32_t>(notes_.noted_records)) +
                       " records with a response (the first: record " + i0(notes_.first_record) + ", " + name +
                       "): a missing covariate counts as 0 and a missing factor level adds no effect",
             2);
  }
  // Such a record would otherwise fit its response as if its offset were 0.
  if (missing_offsets_ > 0)
    return fail(missing_offsets_ == 1 ? "Missing offset in record " + i0(first_missing_offset_)
                                      : "Missing offset in " + i0(missing_offsets_) + " records, the first record " +
                                            i0(first_missing_offset_),
                first_missing_offset_);
  return 0;
}

}  // namespace

// Any other failure returns the builder's code with its message already added; an allocation
// failure returns 1 with an empty fault text.
int32_t aidsgn(lumexa::FitContext& ctx, work_arrays::work_s& w, inter_arrays::inter_s& t, const class_data::data& d, const design_inputs& in,
               std::string* fault_text) {
  int32_t ifault = 0;
  std::string text;
  try {
    design_builder b(ctx, w, t, d, in);
    ifault = b.run();
    text = b.fault_text;
  } catch (const std::bad_alloc&) {
    error_handler_type::add(ctx.einfo, Msg().code(error_handler_type::kMemoryFailure).routine(kRoutine));
    ifault = 1;
  }
  if (fault_text != nullptr) *fault_text = text;
  return ifault;
}
