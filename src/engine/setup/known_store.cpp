// The known store of a fit: sizing, allocation and filling by make_known.
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "engine/model/records/data_record.h"
#include "engine/model/state/fit_context.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/records/fit_bundle.h"
#include "engine/model/text/strings.h"
#include "engine/setup/codes.h"
#include "engine/setup/known_structures.h"

namespace known_arrays {

namespace {

using error_handler_type::Msg;

constexpr const char* kMake = "KNOWN_DEF::MAKE_KNOWN";

std::string num(int64_t v) { return strings::to_string_integer_i8b(v); }

// Every fatal message of this file names the routine kMake.
void fatal(error_handler_type::error_handler& err, const std::string& text) {
  error_handler_type::add(err, Msg(text).type(error_handler_type::kFatal).routine(kMake));
}

// Uses exact comparisons; such a family needs no GLM weights entry.
bool gaussian_identity(const class_family::family& f) { return f.distribution == "gaussian" && f.link == "identity"; }

// Data value (i, j), 0 outside the data.
double cell(const class_data::data* d, int64_t i, int64_t j) {
  // Rows run 1..nrow and columns 1..ncol; a missing data block or an index outside them gives 0.
  if (d == nullptr || d->dta.data() == nullptr || i < 1 || i > d->nrow || j < 1 || j > d->ncol) return 0.0;
  return class_data::element(*d, static_cast<int32_t>(i), static_cast<int32_t>(j));
}

// A record's weight: a missing one leaves the record out, as the design rows take it, rather than
// weighting it by the missing-value code.
double weight_cell(const class_data::data* d, int64_t i, int64_t j) {
  const double w = cell(d, i, j);
  return d != nullptr && w == d->mvi ? 0.0 : w;
}

// A data value used as an integer code; values that no 32-bit integer holds give 0.
int32_t code_of(double x) {
  // The negated test also sends NaN to 0.
  if (!(std::fabs(x) < 2.0e9)) return 0;
  return static_cast<int32_t>(x);
}

// 0 means no such column, and callers treat it as absent.
int32_t data_col(const class_data::data* d, std::string_view name) {
  return d == nullptr ? 0 : class_data::which_data_col(*d, name);
}

// Design-point tables of the data.
struct Points {
  // Reads the design-point tables of d; count and ok guard the loops, which stop at the first k
  // that lies beyond any table.
  const class_data::data* d = nullptr;
  int32_t count() const { return d == nullptr ? 0 : std::max(d->npts, 0); }
  bool ok(int32_t k) const {
    return k <= d->p_term.size() && k <= d->p_dim.size() && k <= d->p_loc.size() && k <= d->p_len.size() &&
           k <= d->p_type.size();
  }
  int32_t type(int32_t k) const { return d->p_type(k); }
  std::string_view term(int32_t k) const { return d->p_term(k).str(); }
  std::string_view dim(int32_t k) const { return d->p_dim(k).str(); }
  int32_t len(int32_t k) const { return std::max(d->p_len(k), 0); }
  // Values loc .. loc + len - 1 of the design-point vector; false when they lie outside it.
  bool values(int32_t k, std::vector<double>& out) const {
    // Appends to out rather than replacing it, so a caller can gather several tables into one
    // vector; a table of length 0 adds nothing and succeeds.
    const int64_t loc = d->p_loc(k), n = len(k);
    if (n == 0) return true;
    if (loc < 1 || loc + n - 1 > d->p_values.size() || d->p_values.data() == nullptr) return false;
    for (int64_t i = 0; i < n; ++i) out.push_back(d->p_values(loc + i));
    return true;
  }
};

bool same(std::string_view a, std::string_view b) {
  return lumexa::trim_left(lumexa::trim_right(a)) == lumexa::trim_left(lumexa::trim_right(b));
}

// Parts 2 and 3 of a call text split at "(", "," and ")".
void name_parts(std::string_view name, std::string& part2, std::string& part3) {
  lumexa::TextArray1 parts;
  parts.allocate(1, 10, lumexa::FText(name.size()));
  int32_t n = 0;
  strings::parse(name, "(,)", parts, n);
  part2 = n >= 2 ? std::string(lumexa::trim_left(parts(2).trimmed())) : std::string();
  part3 = n >= 3 ? std::string(lumexa::trim_left(parts(3).trimmed())) : std::string();
}

void out_of_range(error_handler_type::error_handler& err, std::string_view term) {
  fatal(err, "design points of " + std::string(lumexa::trim_right(term)) + " lie outside the supplied values");
}

// A metric structure's index in the structure table and the two names parsed from its name, used
// as column or dimension names.
struct Metric {
  int32_t j = 0;
  std::string part2, part3;
};

// Fills the known store in two passes. sizing counts the entries (nainv) and the words of ainv and
// llainv; run then allocates them and writes in the same order, recording each entry through
// column as the next locainv column. The sizing facts kept in the members let run repeat its
// choices without counting again.
class Store {
 public:
  Store(known_s& k, lumexa::View1<const int32_t> sizes, var_arrays::var_s& vp, reml_struct::reml_s& rs,
        const ginv_array& ginv)
      : k_(k), vp_(vp), rs_(rs), err_(rs.context().einfo), ginv_(ginv), d_(rs.data) {
    // Only the first four sizes are read, a missing or negative one as 0; entries 2 and 4 pad
    // ainv, and entries 1 and 3 pad llainv.
    for (int64_t i = 1; i <= 4; ++i) sizes_[i - 1] = sizes.in_range(i) ? std::max(sizes(i), 0) : 0;
    pts_.d = d_;
  }
  void run();

 private:
  int32_t column(int64_t size, int64_t form, int64_t first, int64_t r4, int64_t r5) {
    // Entries are numbered 1, 2, ... in the order run makes them; the number returned is what
    // structures store as -e.
    ++e_;
    if (e_ > k_.nainv) return e_;  // cannot happen: the sizing counts every entry made
    entry(k_.locainv, e_).size() = size;
    entry(k_.locainv, e_).form() = form;
    entry(k_.locainv, e_).first_value() = first;
    entry(k_.locainv, e_).words() = r4;
    entry(k_.locainv, e_).extra() = r5;
    return e_;
  }
  // A name that matches no structure leaves the table unchanged.
  void set_code(std::string_view src, std::string_view name, int32_t e) {
    const int32_t j = find_name(vp_.struc_src, vp_.struc_name, src, name, vp_.nstruc);
    if (j > 0) structure(vp_.struc, j).model() = -e;
  }
  const v_model::special& model(const ginv_info_type& g) const { return known_model(rs_, g); }
  bool sizing();
  bool metric_points(const Metric& m, std::vector<double>& xy, int32_t& np);

  known_s& k_;
  var_arrays::var_s& vp_;
  reml_struct::reml_s& rs_;
  error_handler_type::error_handler& err_;
  const ginv_array& ginv_;
  const class_data::data* d_;
  Points pts_;
  int32_t sizes_[4] = {0, 0, 0, 0};
  int32_t e_ = 0;
  // Facts of the sizing pass that the filling pass repeats.
  int64_t S_ = 0, R_ = 1, N_ = 0, T_ = 0;
  bool weights_ = false, per_section_ = false, glm_ = false;
  int32_t nested_point_ = 0;  // design point of a metric nested residual, 0 when none
  std::vector<Metric> metrics_;
  int64_t lenainv_ = 0, lenllainv_ = 0;
  std::size_t text_len_ = 0;
};

bool Store::sizing() {
  const auto& res = *rs_.residual;
  // S_ is the number of data rows, R_ the number of responses (at least 1), N_ the records over
  // all residual sections and T_ the number of residual families.
  S_ = d_ != nullptr ? std::max(d_->nrow, 0) : 0;
  R_ = std::max(rs_.fixed != nullptr ? rs_.fixed->nresp : 1, 1);
  for (int64_t s = 1; s <= vp_.nsect && s <= vp_.nrsect.cols(); ++s) N_ += section(vp_.nrsect, s).size();
  T_ = res.family.size();
  int64_t nainv = 0;
  const bool one_gaussian = T_ == 1 && res.family(1).distribution == "gaussian";
  // Weights need a weight column and exactly one Gaussian family.
  weights_ = rs_.mres != nullptr && data_col(d_, rs_.mres->wt_col.str()) > 0 && one_gaussian;
  if (weights_) {
    ++nainv;
    // With two or more sections whose first has one dimension, one more entry per section and size
    // + 1 words each are reserved; run writes them only when every section is id, idv or ide.
    if (res.section.size() >= 2 && res.section(1).dimension.size() == 1) {
      per_section_ = true;
      nainv += res.section.size();
      for (int64_t s = 1; s <= vp_.nsect && s <= vp_.nrsect.cols(); ++s) lenainv_ += section(vp_.nrsect, s).size() + 1;
    }
    // Every row's weight is written for each trait, so R.S values must fit as well as N.
    lenainv_ += std::max(N_, R_ * S_);
  }
  if (T_ >= 1 && !(T_ == 1 && gaussian_identity(res.family(1)))) {
    // One entry per family that is not Gaussian-identity, each of N_ words, twice that for
    // multinomial. Example: binomial plus Gaussian-identity, N_ 100, S_ 50: one entry, max(100, 50
    // × 2) = 100 words.
    int64_t len = 0, n = 0;
    for (const auto& f : res.family) {
      if (gaussian_identity(f)) continue;
      ++n;
      len += N_;
      if (f.distribution == "multinomial") len += N_;
    }
    if (n > 0) {
      glm_ = true;
      nainv += n;
      // The entry holds S.T values (2N for thresholds); keep room for them whatever N is.
      const bool mthr = res.family(1).distribution == "multinomial";
      lenainv_ += std::max(len, mthr ? 2 * N_ : S_ * T_);
    }
  }
  int64_t running = 0;
  // Each G inverse takes its index list in llainv and its log-determinant plus values in ainv,
  // matching run's layout. nan becomes the largest g.n, or for inverses the largest running index
  // count.
  for (const auto& g : ginv_) {
    lenllainv_ += g.ind.size();
    lenainv_ += 1 + g.val.size();
    const auto& m = model(g);
    text_len_ = std::max({text_len_, m.ginverse.source.trimmed().size(), m.ginverse.term.trimmed().size()});
    running += g.ind.size();
    k_.nan = std::max<int64_t>(k_.nan, m.ginverse.inverse == 1 ? running : g.n);
  }
  nainv += ginv_.size();
  if (ginv_.size() == 0) lenainv_ += 1;
  for (int32_t j = 1; j <= vp_.nstruc; ++j) {
    const int32_t code = structure(vp_.struc, j).model();
    if (code == model_code::kOwn) {
      // Reserves p + 1 packed triangles of order dd (dd 3 and p 2 give 3 × 4 × 3 / 2 = 18 words)
      // and two llainv words.
      const int64_t dd = structure(vp_.struc, j).order(), p = structure(vp_.struc, j).nparam();
      ++nainv;
      lenllainv_ += 2;
      lenainv_ += dd * (dd + 1) * (p + 1) / 2;
    } else if (code == model_code::kMetric) {
      Metric m;
      m.j = j;
      name_parts(vp_.struc_name(j).str(), m.part2, m.part3);
      ++nainv;
      lenllainv_ += 6;
      int64_t count = 0;
      // With one coordinate, values come from the type-3 tables naming part2, or else from the
      // distinct values of data column part2, plus the type-1 tables; the total must equal the
      // structure's order.
      if (structure(vp_.struc, j).metric_dim() == 1) {
        bool kind3 = false;
        for (int32_t k = 1; k <= pts_.count() && pts_.ok(k); ++k)
          if (pts_.type(k) == 3 && same(pts_.term(k), m.part2)) {
            kind3 = true;
            count += pts_.len(k);
          }
        if (!kind3 && d_ != nullptr) count += class_data::data_unique_count(*d_, m.part2);
        for (int32_t k = 1; k <= pts_.count() && pts_.ok(k); ++k)
          if (pts_.type(k) == 1 && same(pts_.term(k), m.part2)) count += pts_.len(k);
        if (count != structure(vp_.struc, j).order()) {
          fatal(err_, "NXY = " + num(count) + ", Struc(1) = " + num(structure(vp_.struc, j).order()));
          return false;
        }
      } else {
        // With two coordinates, the type-4 tables of this structure give x from dimension part2
        // and y from part3, 2 × order words in all.
        int64_t nx = 0, ny = 0;
        for (int32_t k = 1; k <= pts_.count() && pts_.ok(k); ++k) {
          if (pts_.type(k) != 4 || !same(pts_.term(k), vp_.struc_name(j).str())) continue;
          if (same(pts_.dim(k), m.part2)) nx += pts_.len(k);
          if (same(pts_.dim(k), m.part3)) ny += pts_.len(k);
        }
        // Coordinates pair up by position: tables of unequal length, or fewer points than the
        // structure has levels, leave levels without a point.
        if (nx != ny) {
          fatal(err_, "NX = " + num(nx) + ", NY = " + num(ny) + ", Struc(1) = " + num(structure(vp_.struc, j).order()));
          return false;
        }
        if (nx != structure(vp_.struc, j).order()) {
          fatal(err_, "NXY = " + num(nx) + ", Struc(1) = " + num(structure(vp_.struc, j).order()));
          return false;
        }
        count = nx + ny;
      }
      lenainv_ += count;
      metrics_.push_back(m);
    }
  }
  if (res.nested > 0) {
    ++nainv;
    if (vp_.nstruc >= 1 && structure(vp_.struc, 1).model() == model_code::kMetric) {
      std::string part2, part3;
      name_parts(vp_.struc_name(1).str(), part2, part3);
      // The first design point, of any type, whose term is part2 carries the nested layout.
      for (int32_t k = 1; k <= pts_.count() && pts_.ok(k) && nested_point_ == 0; ++k)
        if (same(pts_.term(k), part2)) nested_point_ = k;
    }
    if (nested_point_ > 0) {
      const int64_t distinct = d_ != nullptr ? class_data::data_unique_count(*d_, res.cf.str()) : 0;
      lenainv_ += pts_.len(nested_point_);
      // Matches run: four header words, N_ code and first-row pairs, and 2 × distinct words after
      // them, where the entry's fifth field points.
      lenllainv_ += 2 * (distinct + N_) + 4;
    } else {
      lenainv_ += S_;
      lenllainv_ += 2 * S_;
    }
  }
  // Each count must fit a 32-bit integer with a margin of 16; otherwise a memory failure with the
  // larger length is reported and nothing is allocated.
  const int64_t limit = std::numeric_limits<int32_t>::max() - 16;
  if (nainv > limit || lenainv_ > limit || lenllainv_ > limit) {
    error_handler_type::add(
        err_, Msg().code(error_handler_type::kMemoryFailure).size(std::max(lenainv_, lenllainv_)).routine(kMake));
    return false;
  }
  k_.nainv = static_cast<int32_t>(nainv);
  k_.lenainv = static_cast<int32_t>(lenainv_);
  k_.lenllainv = static_cast<int32_t>(lenllainv_);
  return true;
}

bool Store::metric_points(const Metric& m, std::vector<double>& xy, int32_t& np) {
  const int32_t j = m.j;
  std::vector<double> x, y;
  // With one coordinate (metric_dim 1, or 0 once run has set it), the last type-3 table replaces
  // the data column, and the last type-1 table is appended to it.
  if (structure(vp_.struc, j).metric_dim() == 1 || structure(vp_.struc, j).metric_dim() == 0) {
    int32_t last3 = 0, last1 = 0;
    for (int32_t k = 1; k <= pts_.count() && pts_.ok(k); ++k) {
      if (pts_.type(k) == 3 && same(pts_.term(k), m.part2)) last3 = k;
      if (pts_.type(k) == 1 && same(pts_.term(k), m.part2)) last1 = k;
    }
    if (last3 > 0) {
      if (!pts_.values(last3, x)) return out_of_range(err_, pts_.term(last3)), false;
    } else {
      const int32_t c = data_col(d_, m.part2);
      if (c > 0)
        for (int64_t i = 1; i <= S_; ++i) x.push_back(cell(d_, i, c));
    }
    if (last1 > 0 && !pts_.values(last1, x)) return out_of_range(err_, pts_.term(last1)), false;
    const int32_t n = static_cast<int32_t>(x.size());
    lumexa::OwnedArray1<lumexa::Logical> keep;
    // Keeps, in their first order, the values that uniqv marks in keep; np counts them.
    uniqv(x.data(), n, 1, keep);
    for (int32_t i = 1; i <= n; ++i)
      if (keep(i)) xy.push_back(x[static_cast<std::size_t>(i - 1)]);
    np = static_cast<int32_t>(xy.size());
    return true;
  }
  int32_t lastx = 0, lasty = 0;
  // count sums every x table's length, while only the last x and y tables are read, hence the
  // minimum below.
  int64_t count = 0;
  const std::string_view name = vp_.struc_name(j).str();
  for (int32_t k = 1; k <= pts_.count() && pts_.ok(k); ++k) {
    if (pts_.type(k) != 4 || !same(pts_.term(k), name)) continue;
    if (same(pts_.dim(k), m.part2)) {
      lastx = k;
      count += pts_.len(k);
    }
    if (same(pts_.dim(k), m.part3)) lasty = k;
  }
  if (lastx > 0 && !pts_.values(lastx, x)) return out_of_range(err_, pts_.term(lastx)), false;
  if (lasty > 0 && !pts_.values(lasty, y)) return out_of_range(err_, pts_.term(lasty)), false;
  // The coordinates come from one table per dimension; never read past the shorter one.
  const int32_t n = static_cast<int32_t>(std::min<int64_t>({count, static_cast<int64_t>(x.size()), static_cast<int64_t>(y.size())}));
  // pts holds n rows of two columns, x then y, as rssortv and uniqv read them; xy is written back
  // one point at a time, x before y.
  std::vector<double> pts(static_cast<std::size_t>(2 * n));
  for (int32_t i = 0; i < n; ++i) {
    pts[static_cast<std::size_t>(i)] = x[static_cast<std::size_t>(i)];
    pts[static_cast<std::size_t>(n + i)] = y[static_cast<std::size_t>(i)];
  }
  // When struc_rg(j) is 1, the points are sorted before duplicates are marked.
  if (vp_.struc_rg(j) == 1) rssortv(pts.data(), n, 2);
  lumexa::OwnedArray1<lumexa::Logical> keep;
  uniqv(pts.data(), n, 2, keep);
  for (int32_t i = 1; i <= n; ++i)
    if (keep(i)) {
      xy.push_back(pts[static_cast<std::size_t>(i - 1)]);
      xy.push_back(pts[static_cast<std::size_t>(n + i - 1)]);
    }
  np = static_cast<int32_t>(xy.size() / 2);
  return true;
}

void Store::run() {
  // A failed sizing returns here before any array is allocated, with nainv, lenainv and lenllainv
  // still 0.
  k_.nan = 0;
  k_.nainv = k_.lenainv = k_.lenllainv = 0;
  k_.locwts = 0;
  if (!sizing()) return;

  // Without entries, the arrays hold only the padding from sizes, and locwts -1 marks that no
  // weights exist.
  if (k_.nainv == 0) {
    k_.ainv.allocate(1, static_cast<int64_t>(sizes_[1]) + 1 + sizes_[3], 0.0);
    k_.llainv.allocate(1, static_cast<int64_t>(sizes_[0]) + 2 + sizes_[2], 0);
    k_.locainv.allocate(kLocationRows, 1, 0);
    k_.source.allocate(1, 0);
    k_.term.allocate(1, 0);
    k_.locwts = -1;
    return;
  }
  k_.locainv.allocate(kLocationRows, k_.nainv, 0);
  k_.ainv.allocate(1, lenainv_ + sizes_[1] + 1 + sizes_[3], 0.0);
  k_.llainv.allocate(1, lenllainv_ + sizes_[0] + 3 + sizes_[2], 0);
  k_.source.allocate(1, k_.nainv, lumexa::FText(text_len_));
  k_.term.allocate(1, k_.nainv, lumexa::FText(text_len_));

  const auto& res = *rs_.residual;
  // ir is the next free ainv word and starts at 2; ii is the next free llainv word.
  int64_t ir = 2, ii = 1;
  auto& A = k_.ainv;
  auto& L = k_.llainv;

  if (weights_) {
    const int32_t wc = data_col(d_, rs_.mres->wt_col.str());
    for (int64_t i = 1; i <= S_; ++i)
      for (int64_t r = 1; r <= R_; ++r) A(ir + (i - 1) * R_ + r - 1) = weight_cell(d_, i, wc);
    const int32_t e = column(R_ * S_, form::kPerRecord, ir, 0, 0);
    k_.source(e).assign("weights");
    k_.term(e).assign("weights");
    if (vp_.nspat == 1) set_code("weights", "weights", e);
    k_.locwts = static_cast<int32_t>(ir);
    ir += R_ * S_;
    bool all_iid = per_section_;
    for (int64_t s = 1; s <= res.section.size() && all_iid; ++s) {
      const auto& sec = res.section(s);
      all_iid = sec.dimension.size() >= 1 && (sec.dimension(1).dvm.fun == "id" || sec.dimension(1).dvm.fun == "idv" ||
                                              sec.dimension(1).dvm.fun == "ide");
    }
    // Each section's entry holds its own rows' weights, with offset walking the data rows section
    // by section; the word skipped after each section matches the size + 1 reserved.
    if (all_iid) {
      int64_t offset = 0;
      for (int64_t s = 1; s <= res.section.size() && s <= vp_.nrsect.cols(); ++s) {
        const int64_t size = section(vp_.nrsect, s).size();
        for (int64_t i = 1; i <= size; ++i) A(ir + i - 1) = weight_cell(d_, offset + i, wc);
        const int32_t es = column(size, form::kPerRecord, ir, 0, 0);
        set_code("weights", res.section(s).name.str(), es);
        ir += size + 1;
        offset += size;
      }
    }
  }

  if (glm_) {
    const auto& f1 = res.family(1);
    if (!(f1.distribution == "multinomial")) {
      for (int64_t t = 1; t <= T_; ++t) {
        const int32_t c = data_col(d_, res.family(t).total.str());
        // Record i, family t goes to ir + (i - 1)T_ + t - 1, holding the total column's value, or
        // 1 when there is no such column.
        for (int64_t i = 1; i <= S_; ++i) A(ir + (i - 1) * T_ + t - 1) = c > 0 ? cell(d_, i, c) : 1.0;
      }
      const int32_t e = column(N_, form::kPerRecord, ir, 0, 0);
      k_.source(e).assign("glm_wts");
      k_.term(e).assign("glm_wts");
      k_.locwts = static_cast<int32_t>(ir);
      if (vp_.nspat == 1) set_code("glm_wts", "glm_wts", e);
      ir += S_ * T_;
    } else {
      const int32_t c = data_col(d_, f1.total.str());
      // Record q of every block of S records takes the total of data row ((q - 1) mod S) + 1.
      for (int64_t q = 1; q <= N_; ++q)
        A(ir + 2 * (q - 1)) = c == 0 ? 1.0 : (S_ > 0 ? cell(d_, (q - 1) % S_ + 1, c) : 0.0);
      // The totals take every second word from ir, so with S_ 50, record 51 reads data row 1. The
      // entry's fourth field is 2 and its fifth the threshold levels.
      const int32_t e = column(N_, form::kThresholds, ir, 2, rs_.mres != nullptr ? rs_.mres->thr_levels : 0);
      k_.source(e).assign("mthr");
      k_.term(e).assign("mthr");
      k_.locwts = static_cast<int32_t>(ir);
      set_code("mthr", "mthr", e);
      ir += 2 * N_;
    }
  }

  for (const auto& g : ginv_) {
    const auto& m = model(g);
    // A placeholder entry; its five fields are written once the values and indices are placed.
    const int32_t e = column(0, 0, 0, 0, 0);
    k_.source(e).assign(m.ginverse.source.str());
    k_.term(e).assign(m.ginverse.term.str());
    lumexa::OwnedArray1<int32_t> hits;
    find_name_mult(hits, vp_.struc_src, vp_.struc_name, m.ginverse.source.str(), m.ginverse.term.str(), vp_.nstruc);
    // A G inverse that no structure names is fatal and stops the filling.
    if (hits.size() == 0) {
      fatal(err_, "unable to find G inverse structure: " + m.ginverse.source.trimmed_string());
      return;
    }
    for (int32_t j : hits) structure(vp_.struc, j).model() = -e;
    // The log-determinant precedes the values; first is the word after it.
    A(ir) = g.logdet;
    ++ir;
    const int64_t first = ir;
    for (int64_t i = 1; i <= g.val.size(); ++i) A(ir + i - 1) = g.val(i);
    ir += g.val.size();
    const bool sparse = m.ginverse.inverse == 1 && m.ginverse.sparse == 1;
    int64_t r4 = 0, r5 = 0;
    // A sparse inverse points its fourth field at its index list in llainv and its fifth at gg's
    // first element. A non-inverse points the fourth at the log-determinant word, and an inverse
    // stored dense leaves 0.
    if (sparse) {
      r4 = ii;
      r5 = m.ginverse.gg.size() >= 1 ? m.ginverse.gg(m.ginverse.gg.lbound()) : 0;
    } else if (m.ginverse.inverse != 1) {
      r4 = first - 1;
    }
    for (int64_t i = 1; i <= g.ind.size(); ++i) L(ii + i - 1) = g.ind(i);
    ii += g.ind.size();
    entry(k_.locainv, e).size() = g.n;
    entry(k_.locainv, e).form() = sparse ? form::kSparseInverse : form::kDensePacked;
    entry(k_.locainv, e).first_value() = first;
    entry(k_.locainv, e).words() = r4;
    entry(k_.locainv, e).extra() = r5;
  }

  for (int32_t j = 1; j <= vp_.nstruc; ++j) {
    if (structure(vp_.struc, j).model() != model_code::kOwn) continue;
    const int64_t dd = structure(vp_.struc, j).order(), p = structure(vp_.struc, j).nparam();
    // The form carries the structure index; the words are reserved and left at 0 here.
    column(dd, form::kOwnBase + j, ir, ii, 0);
    ir += dd * (dd + 1) * (p + 1) / 2;
    ii += 2;
  }

  for (const auto& m : metrics_) {
    const int32_t j = m.j;
    // Skips a structure whose code no longer reads as metric.
    if (structure(vp_.struc, j).model() != model_code::kMetric) continue;
    // A nested residual's layout in blocks (below) replaces the plain one of structure 1: both
    // would carry its form, and the structures take the first entry of their size and form.
    if (j == 1 && nested_point_ > 0) continue;
    const int32_t stride = std::max(structure(vp_.struc, j).metric_dim(), 1);
    std::vector<double> xy;
    int32_t np = 0;
    if (!metric_points(m, xy, np)) return;
    // A repeated point of a plane would make two levels one, R singular.
    if (stride >= 2 && np != structure(vp_.struc, j).order()) {
      fatal(err_, "NXY = " + num(np) + " distinct points, Struc(1) = " + num(structure(vp_.struc, j).order()));
      return;
    }
    // From here the structure reads one coordinate set: metric_dim becomes 0 and order the number
    // of distinct points. llainv keeps the sub-code and the stride in the first two of six words.
    structure(vp_.struc, j).metric_dim() = 0;
    structure(vp_.struc, j).order() = np;
    for (std::size_t i = 0; i < xy.size(); ++i) A(ir + static_cast<int64_t>(i)) = xy[i];
    column(np, form::kMetricBase + j, ir, ii, 1);
    L(ii) = structure(vp_.struc, j).sub_code();
    L(ii + 1) = stride;
    ii += 6;
    ir += static_cast<int64_t>(np) * stride;
  }

  if (res.nested > 0) {
    const int32_t c = data_col(d_, res.cf.str());
    auto pairs = [&](int64_t at, int64_t n) {
      int32_t prev_code = 0, prev_first = 0;
      for (int64_t i = 1; i <= n; ++i) {
        const int32_t code = code_of(cell(d_, i, c));
        // Pairs each record with its code and the first record of its run of equal consecutive
        // codes: codes 7, 7, 9, 7 give firsts 1, 1, 3, 4.
        const int32_t first = (i > 1 && code == prev_code) ? prev_first : static_cast<int32_t>(i);
        L(at + 2 * (i - 1)) = code;
        L(at + 2 * (i - 1) + 1) = first;
        prev_code = code;
        prev_first = first;
      }
    };
    if (nested_point_ > 0) {
      std::vector<double> vals;
      if (!pts_.values(nested_point_, vals)) return out_of_range(err_, pts_.term(nested_point_));
      for (std::size_t i = 0; i < vals.size(); ++i) A(ir + static_cast<int64_t>(i)) = vals[i];
      const int64_t distinct = d_ != nullptr ? class_data::data_unique_count(*d_, res.cf.str()) : 0;
      // The fifth field points past the header and the N_ pairs.
      const int32_t e = column(static_cast<int64_t>(vals.size()), form::kNestedMetric, ir, ii, ii + 4 + 2 * N_);
      L(ii) = structure(vp_.struc, 1).sub_code();
      L(ii + 1) = 1;
      L(ii + 2) = c;
      L(ii + 3) = static_cast<int32_t>(distinct);
      pairs(ii + 4, N_);
      // The structure's rows find their blocks through this entry (entry 9 = -e); a plain 1 named
      // no entry, and the rows were read as one unblocked matrix over the blocked values.
      structure(vp_.struc, 1).row_grouping() = -e;
      structure(vp_.struc, 1).metric_dim() = 0;
      ii += 2 * (distinct + N_) + 4;
      ir += static_cast<int64_t>(vals.size());
    } else {
      // Without a point, the values come from the data column numbered res.nested and the codes
      // from column cf.
      for (int64_t i = 1; i <= S_; ++i) A(ir + i - 1) = cell(d_, i, res.nested);
      column(S_, form::kNested, ir, ii, 0);
      pairs(ii, S_);
      ii += 2 * S_;
      ir += S_;
    }
  }
}

}  // namespace

void make_known(known_s& known, lumexa::View1<const int32_t> sizes, var_arrays::var_s& varp, reml_struct::reml_s& rs,
                const ginv_array& ginv) {
  // Without a residual, the store is left as it is.
  if (rs.residual == nullptr) return;
  error_handler_type::error_handler& err = rs.context().einfo;
  // A known structure that no entry claims would keep the placeholder -1, which reads as entry 1
  // (another matrix, or the weights) or, without entries, ends the iterations with a structure
  // fault whose number is that of a NaN in the equations. Marked here, they are named instead.
  constexpr int32_t kUnclaimed = std::numeric_limits<int32_t>::min();
  for (int32_t j = 1; j <= varp.nstruc; ++j)
    if (structure(varp.struc, j).model() == model_code::kKnown && !lumexa::trim_right(varp.struc_src(j).str()).empty())
      structure(varp.struc, j).model() = kUnclaimed;
  try {
    // On an allocation failure the store may be partly filled; the memory message is added and the
    // unclaimed check still runs.
    Store(known, sizes, varp, rs, ginv).run();
  } catch (const std::bad_alloc&) {
    error_handler_type::add(err, Msg().code(error_handler_type::kMemoryFailure).routine(kMake));
  }
  bool named = false;
  for (int32_t j = 1; j <= varp.nstruc; ++j) {
    if (structure(varp.struc, j).model() != kUnclaimed) continue;
    structure(varp.struc, j).model() = model_code::kKnown;
    // A second term over a source gathered once shares that source's entry.
    bool shared = false;
    // Only dense or sparse G-inverse entries count, and the first one with the same source is
    // taken.
    for (int32_t e = 1; e <= known.nainv && e <= known.source.size() && !shared; ++e)
      if (entry(known.locainv, e).form() == form::kDensePacked || entry(known.locainv, e).form() == form::kSparseInverse)
        if (known.source(e) == varp.struc_src(j).str()) {
          structure(varp.struc, j).model() = -e;
          shared = true;
        }
    // One message names only the first unclaimed structure, and none is added after an earlier
    // fatal error.
    if (shared || named || err.fatal) continue;
    fatal(err, "known matrix " + varp.struc_src(j).trimmed_string() + " of " + varp.struc_name(j).trimmed_string() +
          " has no entry in the known store");
    named = true;
  }
}

void print_known(const known_s& k) {
  auto& out = lumexa::diagnostic_output();
  out << "nainv: " << k.nainv << '\n' << "nan: " << k.nan << '\n' << "locwts: " << k.locwts << '\n' << "ainv\n";
  // Prints at most 100 ainv values, and llainv and locainv in full.
  for (int64_t i = 1; i <= std::min<int64_t>(k.ainv.size(), 100); ++i) out << ' ' << k.ainv(i);
  out << "\nllainv\n";
  for (int32_t x : k.llainv) out << ' ' << x;
  out << "\nlocainv\n";
  for (int64_t r = 1; r <= k.locainv.rows(); ++r) {
    for (int64_t c = 1; c <= std::max<int64_t>(k.locainv.cols(), 1) && c <= k.locainv.cols(); ++c)
      out << ' ' << k.locainv(r, c);
    out << '\n';
  }
}

// Replaces every member with a default-constructed store.
void deallocate_known_s_type(known_s& k) { k = known_s(); }

}  // namespace known_arrays
