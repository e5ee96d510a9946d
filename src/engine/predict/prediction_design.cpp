// Design rows of the cells of a prediction table (`w6vprd`): term by term for each cell, summed
// over the present combinations a cell walks, scaled where averaging weights do not add to one.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/model/messages/core_messages.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/records/data_record.h"
#include "engine/model/state/fit_context.h"
#include "engine/model/text/strings.h"
#include "engine/predict/prediction_term_rows.h"
#include "engine/predict/prediction_work.h"
#include "engine/setup/term_table.h"
#include "engine/setup/workspace.h"

namespace predict_arrays {

namespace {

using namespace design;
using error_handler_type::add;
using error_handler_type::Msg;

// Explicit averaging weights that add up to S != 1 make a cell the weighted sum, not the mean,
// of its records' rows: a term that does not average over that factor is scaled by S.
std::vector<double> term_scales(const predict_s& ps, const inter_arrays::inter_s& t) {
  std::vector<double> term_scale(static_cast<std::size_t>(std::max(t.nfactp, 0)), 1.0);
  std::vector<double> total(ps.uname.size(), 1.0);
  bool any = false;
  for (std::size_t u = 0; u < ps.uname.size(); ++u) {
    if (ps.uname[u].how != role::weighted) continue;
    double sum = 0.0;
    for (double v : ps.uname[u].weights) sum += v;
    total[u] = sum;
    any = any || std::fabs(sum - 1.0) > 1e-7;
  }
  for (int32_t k = 1; any && k <= t.nfactp; ++k) {
    int32_t f = at(t.neword, k);
    if (kind(t, f) == fk::kAnd) f = term(t, f).overlaid();
    std::vector<int32_t> fs;
    factors_of(t, f, fs);
    std::vector<char> used(ps.uname.size(), 0);
    for (int32_t g : fs) {
      const int32_t kg = kind(t, g);
      const bool averages = (kg > 0 && at(t.nlev, g) == 1) || kg == fk::kAt || kg == fk::kContrast || kg == factor_coding::kHelmert || kg == fk::kGpf ||
                            (kg == fk::kSbs && at(t.nlev, g) == 1);
      const int32_t u = base_index(ps, t, g);
      if (averages && u >= 0) used[static_cast<std::size_t>(u)] = 1;
    }
    double P = 1.0;
    for (std::size_t u = 0; u < ps.uname.size(); ++u)
      if (!used[u]) P *= total[u];
    if (std::fabs(P - 1.0) > 1e-7) term_scale[static_cast<std::size_t>(k - 1)] = P;
  }
  return term_scale;
}

// The rows of one cell: the values a record of the cell would have (`cell`, word 0 the trait) and
// what the rows met so far have left behind.
struct cell_rows {
  predict_s& ps;
  const inter_arrays::inter_s& t;
  const class_data::data& d;
  const work_arrays::work_s* w;
  std::vector<double> cell;
  std::vector<double> term_scale;
  int32_t invalid = 0;
  std::vector<int32_t> warned;  // terms already named for holding two associated factors

  cell_rows(predict_s& p, const inter_arrays::inter_s& terms, const class_data::data& data,
            const work_arrays::work_s* work)
      : ps(p), t(terms), d(data), w(work),
        cell(static_cast<std::size_t>(std::max(data.ncol, 0)) + 1, std::nan("")),
        term_scale(term_scales(p, terms)) {}

  void set(int32_t column, double v) {
    if (column >= 0 && column < static_cast<int32_t>(cell.size())) cell[column] = v;
  }

  // The values of cell `digit` of the classify names.
  void start_cell(const std::vector<std::size_t>& digit) {
    const std::size_t nc = ps.classify.size();
    std::fill(cell.begin(), cell.end(), std::nan(""));
    if (t.ntrait <= 1) cell[0] = 1.0;  // a single trait is always the first
    for (std::size_t i = 0; i < nc; ++i) set(ps.uname[static_cast<std::size_t>(ps.classify[i])].column, ps.values[i][digit[i]]);
    // A classified associated factor fixes the levels of the factors it is nested in.
    for (const auto& a : ps.assoc) {
      if (a.classified <= 0) continue;
      const int32_t c = a.classified;
      const int32_t col = ps.uname[static_cast<std::size_t>(a.entry[static_cast<std::size_t>(c)])].column;
      const int32_t l = col >= 1 && col < static_cast<int32_t>(cell.size()) && !std::isnan(cell[col]) ? nearest(cell[col]) : 0;
      for (int32_t j = c - 1; j >= 0; --j)
        set(ps.uname[static_cast<std::size_t>(a.entry[static_cast<std::size_t>(j)])].column, a.outer(c, l, j));
    }
  }

  // The row a record with the values of `cell` would have.
  int32_t build(design_row& row) {
    int32_t base = 1;
    for (int32_t k = 1; k <= t.nfactp; ++k) {
      const int32_t f = at(t.neword, k);
      // An and() overlay adds its scaled entries to the equations of the term just before it.
      const bool overlay = kind(t, f) == fk::kAnd;
      const int32_t width = overlay ? 0 : at(t.flevel, f);
      const int32_t code = ps.term_code.empty() ? 0 : ps.term_code[static_cast<std::size_t>(k - 1)];
      // A hidden factor's own block stays empty in the records' design, so it does here too.
      const bool hidden = t.hidlim == 0 && at(t.submds, k) == 1 && at(t.nlev, f) == 1 && kind(t, f) != fk::kAnd;
      if (code < 0 || hidden) {
        base += width;
        continue;
      }
      term_builder b(ps, t, d, cell);
      b.random_term = term_has_variance_model(t, f);
      b.use_listed = code == 1;
      b.w = w;
      b.direct = ps.direct;
      int32_t start = f, from = base;
      double scale = term_scale[static_cast<std::size_t>(k - 1)];
      if (overlay) {
        start = term(t, f).overlaid();
        from = base - at(t.flevel, f);
        scale *= static_cast<double>(term(t, f).overlay_scale());
      }
      const auto entries = b.chain(start, 1.0);
      invalid += b.invalid;
      const std::string term = trimmed(t.facnam, f);
      if (b.reversed) {
        add(ps.context().einfo, Msg(" Error in PREDICT  1 Unable to properly weight " + term).type(error_handler_type::kWarning));
        add(ps.context().einfo,
            Msg("Reverse the order of the two associated components.  ").type(error_handler_type::kContinuation));
        return 1;
      }
      if (b.two_associated && ps.rows.empty() &&
          std::find(warned.begin(), warned.end(), k) == warned.end()) {
        warned.push_back(k);
        add(ps.context().einfo, Msg(" Warn in PREDICT  1. Model term " + term + " involves two associated factors.")
                       .type(error_handler_type::kWarning));
        add(ps.context().einfo, Msg("This is usually not necessary and should be avoided if possible.")
                       .type(error_handler_type::kContinuation));
      }
      if (b.cannot_average) {
        // The name inside the call: "pol(x,2)" gives x.
        const std::size_t open = b.bad.find('(') == std::string::npos ? 0 : b.bad.find('(') + 1;
        const std::size_t close = std::min(b.bad.find(','), b.bad.find(')'));
        w6vcormsg(ps.context().einfo, "Predict statement aborted: cannot average over " + b.bad, core_msg::kFatalError);
        w6vcormsg(ps.context().einfo, "Nominate a particular level of " + b.bad.substr(open, close == std::string::npos ? std::string::npos : close - open) +
                      " to predict",
                  core_msg::kContinuation);
        return 1;
      }
      if (!b.ok) {
        ps.unpredictable = true;
        ps.unpredictable_name = b.bad;
        return 1;
      }
      for (const auto& [l, v] : entries) row.add(from + l, scale * v);
      base += width;
    }
    if (!row.eq.empty() && row.eq.back() > t.neq) {
      add(ps.context().einfo, Msg("Internal error: Invalid PREDICT design!").type(error_handler_type::kError));
      return 1;
    }
    return 0;
  }

  // A cell of a table with present sets: the rows of the present combinations it walks, each
  // with its weight.
  int32_t present_row(const present_weights& pw, const std::vector<std::size_t>& walked,
                      const std::vector<std::size_t>& digit, design_row& row) {
    // The cell's key on the classify factors that are present factors; a level outside the
    // factor gives the cell no weight.
    int64_t key0 = 0;
    bool inside = true;
    for (std::size_t j = 0; j < ps.present.size(); ++j) {
      const base_factor& b = ps.uname[static_cast<std::size_t>(ps.present[j])];
      if (b.how != role::classify) continue;
      const auto i = std::find(ps.classify.begin(), ps.classify.end(), ps.present[j]) - ps.classify.begin();
      const int32_t l = nearest(ps.values[static_cast<std::size_t>(i)][digit[static_cast<std::size_t>(i)]]);
      if (l < 1 || l > pw.size[j]) inside = false;
      key0 += static_cast<int64_t>(l - 1) * pw.stride[j];
    }
    std::vector<int32_t> level(walked.size(), 1);
    while (inside) {
      int64_t key = key0;
      for (std::size_t q = 0; q < walked.size(); ++q) key += static_cast<int64_t>(level[q] - 1) * pw.stride[walked[q]];
      const double weight = pw.weight_of(key);
      if (weight != 0.0) {
        for (std::size_t q = 0; q < walked.size(); ++q)
          set(ps.uname[static_cast<std::size_t>(ps.present[walked[q]])].column, level[q]);
        design_row part;
        if (build(part) != 0) return 1;
        for (std::size_t i = 0; i < part.eq.size(); ++i) row.add(part.eq[i], weight * part.val[i]);
      }
      std::size_t q = walked.size();
      while (q-- > 0) {
        if (++level[q] <= pw.size[walked[q]]) break;
        level[q] = 1;
      }
      if (q == static_cast<std::size_t>(-1)) break;
    }
    return 0;
  }
};

}  // namespace

void design_row::add(int32_t e, double v) {
  auto it = std::lower_bound(eq.begin(), eq.end(), e);
  const auto pos = it - eq.begin();
  if (it != eq.end() && *it == e) {
    val[static_cast<std::size_t>(pos)] += v;
    return;
  }
  eq.insert(it, e);
  val.insert(val.begin() + pos, v);
}

int32_t w6vprd(predict_s& ps, const inter_arrays::inter_s& t, const class_data::data& d,
               const work_arrays::work_s* w) {
  ps.rows.clear();
  ps.unpredictable = false;
  present_weights pw;
  if (!ps.present.empty() && present_table(ps, t, d, pw) != 0) return 1;
  if (!ps.assoc.empty() && associate_levels(ps, t, d) != 0) return 1;
  const std::size_t nc = ps.classify.size();
  std::vector<std::size_t> digit(nc, 0);
  cell_rows rows(ps, t, d, w);
  // Present factors that the table does not classify by are walked inside each cell.
  std::vector<std::size_t> walked;
  for (std::size_t j = 0; j < ps.present.size(); ++j)
    if (ps.uname[static_cast<std::size_t>(ps.present[j])].how == role::present) walked.push_back(j);
  design_row sum;
  for (int64_t c = 0; c < ps.ncells; ++c) {
    rows.start_cell(digit);
    design_row row;
    if (ps.present.empty()) {
      if (rows.build(row) != 0) return 1;
    } else if (rows.present_row(pw, walked, digit, row) != 0) {
      return 1;
    }
    if (ps.variances_only())
      for (std::size_t i = 0; i < row.eq.size(); ++i) sum.add(row.eq[i], row.val[i]);
    ps.rows.push_back(std::move(row));
    if (ps.parallel) {
      for (std::size_t i = 0; i < nc; ++i) digit[i] = static_cast<std::size_t>(c + 1) % ps.values[i].size();
      continue;
    }
    for (std::size_t i = nc; i-- > 0;) {  // the last classify name turns fastest
      if (++digit[i] < ps.values[i].size()) break;
      digit[i] = 0;
    }
  }
  if (ps.variances_only()) ps.rows.push_back(std::move(sum));
  if (rows.invalid > 0) {
    w6verror(ps.context().einfo, "Invalid levels specified for sqrt/log/exp/inv functions.", 3);
    add(ps.context().einfo, Msg(" Warning: " + strings::to_string_integer_i8b(rows.invalid) +
                   " invalid arguments to sqrt(), log(), exp() and/or inv() model terms")
                   .type(error_handler_type::kWarning));
    add(ps.context().einfo, Msg("have been given the result ZERO.").type(error_handler_type::kContinuation));
  }
  return 0;
}

}  // namespace predict_arrays
