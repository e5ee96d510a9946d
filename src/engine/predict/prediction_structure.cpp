// Classification of a prediction table against the model's terms (`prd_struc`): base names and
// their roles, the classify values and cells, present sets, associated factors, averaging
// weights and the term lists.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/model/messages/core_messages.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/records/data_record.h"
#include "engine/model/records/prediction_record.h"
#include "engine/model/state/fit_context.h"
#include "engine/predict/prediction_term_rows.h"
#include "engine/predict/prediction_work.h"
#include "engine/setup/term_table.h"
#include "engine/setup/workspace.h"

namespace predict_arrays {

namespace {

using namespace design;
using error_handler_type::add;
using error_handler_type::Msg;

// The design points the request gives for `name`: their values (null when none) and coordinates.
struct given_points {
  const lumexa::OwnedArray1<double>* values = nullptr;
  int32_t dim = 1;
};
given_points design_points(const predictions::predict& p, const std::string& name) {
  const auto& labs = p.design_pt_labs;
  const auto& pts = p.design_points.elements;
  if (!labs.allocated() || !pts.allocated()) return {};
  const int64_t n = std::min(labs.size(), pts.size());
  for (int64_t i = 0; i < n; ++i) {
    if (labs(labs.lbound() + i).trimmed() != name) continue;
    const auto& dims = p.design_pt_dim;
    const int64_t j = dims.allocated() ? dims.lbound() + i : 0;
    const int32_t dim = dims.allocated() && j <= dims.ubound() ? dims(j) : 1;
    return {&pts(pts.lbound() + i).vec, std::max(dim, 1)};
  }
  return {};
}

// Where a spline-kind term is built on a classify covariate, the covariate is predicted at the
// term's tabulated points (`spline` set): those of its last spl(), pol() or leg() factor. Without
// such a term, a one-coordinate dev() term on it gives the minimum, mean and maximum of its data
// column. Empty otherwise.
std::vector<double> term_points(const inter_arrays::inter_s& t, const class_data::data& d, const work_arrays::work_s* w,
                                const std::string& base, bool& spline) {
  spline = false;
  int32_t s = 0, dev = 0;
  for (int32_t e = 1; e <= t.nfact; ++e) {
    if (is_node(t, e) || trimmed(t.base_name, e) != base) continue;
    const int32_t k = kind(t, e);
    if (k == fk::kSpl || k == fk::kPol || k == fk::kLeg) s = e;
    if (k == fk::kDev && term(t, e).column0() >= 0 && term(t, e).column0() < 1000) dev = e;
  }
  std::vector<double> out;
  if (s > 0) {
    const int32_t a = term(t, s).table();
    if (w == nullptr || !w->kzbkey.allocated() || a < 1 || a > w->kzbkey.cols()) return out;
    const int64_t k1 = w->kzbkey(1, a), k2 = w->kzbkey(2, a);
    if (k1 < 0 || k2 <= k1 || k2 > w->wspace.size()) return out;
    for (int64_t i = k1 + 1; i <= k2; ++i) out.push_back(w->wspace(i));
    spline = true;
    return out;
  }
  const int32_t column = dev > 0 ? term(t, dev).column0() + 1 : 0;
  if (column < 1 || column > d.ncol || !d.summary.allocated() || d.summary.cols() < column) return out;
  return {d.summary(1, column), d.summary(2, column), d.summary(3, column)};
}

// Base names in term-table order; a name counts at its first factor, unless a later one is the
// plain factor of that name (a C() or at() column of one level comes before its base factor).
void base_names(predict_s& ps, const inter_arrays::inter_s& t, const class_data::data& d) {
  auto plain = [&](int32_t e) { return kind(t, e) > 0 && at(t.nlev, e) == 1 && at(t.flevel, e) > 1; };
  for (int32_t e = 1; e <= t.nfact; ++e) {
    if (at(t.plusnn, e) > 0 || is_node(t, e)) continue;
    const std::string name = trimmed(t.base_name, e);
    if (name.empty() || name == "mv") continue;
    if (const int32_t u = find_base(ps, name); u >= 0) {
      base_factor& b = ps.uname[static_cast<std::size_t>(u)];
      const bool drawn = kind(t, b.factor) == fk::kSbs || kind(t, b.factor) == fk::kGpf;
      if (plain(e) && !plain(b.factor) && (b.levels <= 1 || drawn) && term(t, e).column0() + 1 == b.column) {
        b.factor = e;
        b.levels = at(t.flevel, e);
        b.covariate = false;
      }
      continue;
    }
    base_factor b;
    b.name = name;
    b.factor = e;
    b.levels = at(t.flevel, e);
    b.column = kind(t, e) == fk::kIntercept ? 0 : term(t, e).column0() + 1;
    b.covariate = kind(t, e) > 0 && b.levels == 1 && at(t.nlev, e) == 1;
    // A subset or grouping factor names the factor it is drawn from: that factor's levels are the
    // groups' members (gpf) or the data's codes (sbs).
    if (kind(t, e) == fk::kGpf && at(t.nlev, e) == 1) {
      b.levels = std::max(term(t, e).count(), 1);
    } else if (kind(t, e) == fk::kSbs && at(t.nlev, e) == 1 && b.column >= 1 && b.column <= d.ncol &&
               d.summary.allocated() && d.summary.cols() >= b.column) {
      b.levels = std::max(nearest(d.summary(3, b.column)), 1);
    }
    ps.uname.push_back(b);
  }
  // An at() column named by its call is no base name of its own when the plain factor of its
  // column is in the model.
  for (std::size_t u = ps.uname.size(); u-- > 0;) {
    const base_factor& b = ps.uname[u];
    if (kind(t, b.factor) == fk::kAt && b.name.rfind("at(", 0) == 0 && plain_on_column(ps, t, b.column) >= 0)
      ps.uname.erase(ps.uname.begin() + static_cast<std::ptrdiff_t>(u));
  }
  for (int32_t k = 1; k <= t.nfactp; ++k) {
    const int32_t f = at(t.neword, k);
    if (term_has_variance_model(t, f)) continue;
    std::vector<int32_t> fs;
    leaves(t, f, fs);
    for (int32_t g : fs) {
      const int32_t u = base_index(ps, t, g);
      if (u >= 0) ps.uname[static_cast<std::size_t>(u)].fixed = true;
    }
  }
}

// Design points over m coordinates given for a covariate: its own values are the first column,
// the next m - 1 classify names take the others, and the names are walked together, one cell
// per point.
int32_t coordinate_values(predict_s& ps, const predictions::predict& request, const class_data::data& d,
                          std::vector<std::vector<double>>& coordinate, bool& coordinates) {
  const lumexa::TextArray1& cls = request.classify;
  for (int64_t i = cls.lbound(); i <= cls.ubound(); ++i) {
    const std::string name(cls(i).trimmed());
    const given_points dp = design_points(request, name);
    const int32_t u = find_base(ps, name);
    if (dp.values == nullptr || dp.dim < 2 || u < 0 || !ps.uname[static_cast<std::size_t>(u)].covariate) continue;
    const int64_t m = dp.dim, n = dp.values->size() / m;
    if (n * m != dp.values->size() || i + m - 1 > cls.ubound()) {
      add(ps.context().einfo, Msg(name + " has design points of " + std::to_string(m) + " coordinates; the " +
                       std::to_string(m - 1) + " classify names after it must take the others")
                       .type(error_handler_type::kError)
                       .fatal(true)
                       .routine("PRD_STRUC"));
      return 1;
    }
    for (int64_t c = 0; c < m; ++c) {
      auto& v = coordinate[static_cast<std::size_t>(i - cls.lbound() + c)];
      v.assign(dp.values->data() + c * n, dp.values->data() + (c + 1) * n);
    }
    coordinates = true;
  }
  // A classify name with two design-point tables of the data (a layout over two coordinates)
  // walks the classify names together too.
  for (int64_t i = cls.lbound(); i <= cls.ubound() && !coordinates; ++i)
    if (class_data::dim_design_pts(d, cls(i).trimmed()) == 2) coordinates = true;
  return 0;
}

// The values each classify name takes.
int32_t classify_values(predict_s& ps, const predictions::predict& request, const inter_arrays::inter_s& t,
                        const class_data::data& d, const work_arrays::work_s* w,
                        std::vector<std::vector<double>>& coordinate) {
  const lumexa::TextArray1& cls = request.classify;
  for (int64_t i = cls.lbound(); i <= cls.ubound(); ++i) {
    const std::string name(cls(i).trimmed());
    const int32_t u = find_base(ps, name);
    if (u < 0) {
      add(ps.context().einfo, Msg(name + " is not in the model, unable to predict using it")
                     .type(error_handler_type::kError)
                     .fatal(true)
                     .routine("PRD_STRUC"));
      return 1;
    }
    if (std::find(ps.classify.begin(), ps.classify.end(), u) != ps.classify.end()) {
      add(ps.context().einfo, Msg(name + " is named twice in classify, unable to predict using it")
                     .type(error_handler_type::kError)
                     .fatal(true)
                     .routine("PRD_STRUC"));
      return 1;
    }
    base_factor& b = ps.uname[static_cast<std::size_t>(u)];
    b.how = role::classify;
    std::vector<double> v;
    const int32_t which = predictions::which_lvec(request, name);
    bool spline = false;
    std::vector<double> points = which > 0 || b.column < 1 ? std::vector<double>() : term_points(t, d, w, b.name, spline);
    const given_points given = design_points(request, name);
    const auto* dp = given.values;
    auto& coord = coordinate[static_cast<std::size_t>(i - cls.lbound())];
    if (which > 0) {
      const auto& lv = request.levels.elements(request.levels.elements.lbound() + which - 1).vec;
      v.assign(lv.data(), lv.data() + lv.size());
    } else if (!coord.empty()) {
      if (!b.covariate) {
        add(ps.context().einfo, Msg(name + " takes a coordinate of design points but is not a covariate")
                       .type(error_handler_type::kError)
                       .fatal(true)
                       .routine("PRD_STRUC"));
        return 1;
      }
      v = std::move(coord);
    } else if (!points.empty() && (spline || dp == nullptr)) {
      if (spline) {
        ps.spline_class.push_back(static_cast<int32_t>(ps.classify.size()) + 1);
        ps.spline_points.push_back(points);
      }
      v = std::move(points);
    } else if (b.column == 0 && b.levels > 1) {  // the traits
      for (int32_t l = 1; l <= b.levels; ++l) v.push_back(l);
    } else if (b.covariate && dp != nullptr) {
      v.assign(dp->data(), dp->data() + dp->size());
    } else if (b.covariate || b.column == 0) {
      v.push_back(b.column == 0 ? 1.0 : data_mean(d, b.column));
    } else {
      // A factor whose last level is coded through the others has one level more than columns.
      const int32_t n = b.levels + (term(t, b.factor).coding() == factor_coding::kLastThroughOthers && kind(t, b.factor) > 0 ? 1 : 0);
      for (int32_t l = 1; l <= n; ++l) v.push_back(l);
      // Design points of a factor are further levels after its own, one per point.
      if (dp != nullptr)
        for (int64_t l = 1; l <= dp->size() / given.dim; ++l) v.push_back(static_cast<double>(n + l));
    }
    // A classify name without values would leave the table without cells: it is given up.
    if (v.empty() && !ps.abandoned) {
      add(ps.context().einfo, Msg("W6VPRD FAILURE AA 100").type(error_handler_type::kWarning));
      add(ps.context().einfo, Msg(name + " has no values to predict at").type(error_handler_type::kContinuation));
      ps.abandoned = true;
    }
    ps.classify.push_back(u);
    ps.values.push_back(std::move(v));
  }
  return 0;
}

void table_cells(predict_s& ps, const predictions::predict& request, bool coordinates) {
  // The traits are classified last, so that they turn fastest, as the R layer labels them.
  for (std::size_t i = 0; i + 1 < ps.classify.size(); ++i) {
    if (ps.uname[static_cast<std::size_t>(ps.classify[i])].name != "trait") continue;
    std::rotate(ps.classify.begin() + static_cast<std::ptrdiff_t>(i), ps.classify.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                ps.classify.end());
    std::rotate(ps.values.begin() + static_cast<std::ptrdiff_t>(i), ps.values.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                ps.values.end());
    break;
  }
  ps.ncells = 1;
  for (const auto& v : ps.values) ps.ncells *= static_cast<int64_t>(v.size());
  // Parallel classify factors take their i-th values together: as many cells as the first has.
  ps.parallel = (request.parallel || coordinates) && ps.classify.size() >= 2;
  if (ps.parallel) {
    ps.ncells = static_cast<int64_t>(ps.values.front().size());
    bool same = ps.ncells > 0;
    for (const auto& v : ps.values) same = same && static_cast<int64_t>(v.size()) == ps.ncells;
    if (!same) {
      add(ps.context().einfo, Msg("PARALLEL lists not all the same length.").type(error_handler_type::kError));
      ps.abandoned = true;
    }
  }
}

// Present sets: the combinations of these factors that the data hold are averaged over.
int32_t present_sets(predict_s& ps, const predictions::predict& request) {
  for (int32_t group = 1; group <= 2; ++group) {
  const lumexa::TextArray1& pr = group == 1 ? request.present : request.presen2;
  for (int64_t i = pr.lbound(); pr.allocated() && i <= pr.ubound(); ++i) {
    const std::string name(pr(i).trimmed());
    const int32_t u = find_base(ps, name);
    if (u < 0) {
      add(ps.context().einfo, Msg(name + " not found in UNAME").type(error_handler_type::kFatal).routine("PRD_STRUC"));
      return 1;
    }
    base_factor& b = ps.uname[static_cast<std::size_t>(u)];
    if (b.present > 0) continue;
    b.present = static_cast<int32_t>(ps.present.size()) + 1;
    std::vector<double> v;
    const auto c = std::find(ps.classify.begin(), ps.classify.end(), u);
    if (c != ps.classify.end()) {
      v = ps.values[static_cast<std::size_t>(c - ps.classify.begin())];
    } else if (const int32_t which = predictions::which_lvec(request, name); which > 0) {
      const auto& lv = request.levels.elements(request.levels.elements.lbound() + which - 1).vec;
      v.assign(lv.data(), lv.data() + lv.size());
    } else {
      for (int32_t l = 1; l <= b.levels; ++l) v.push_back(l);
    }
    ps.present.push_back(u);
    ps.present_group.push_back(group);
    ps.present_values.push_back(std::move(v));
  }
  }
  return 0;
}

// What associate_lists returns when the classification goes on.
constexpr int32_t kCarryOn = -1;

// Associated factors, one or two lists, each outer first: each must be a factor of some model
// term with two or more levels and in one list only; the table may classify by one factor of
// each list at most. Returns what prd_struc ends with, or kCarryOn.
int32_t associate_lists(predict_s& ps, const predictions::predict& request) {
  for (int group = 0; group < 2; ++group) {
    const lumexa::TextArray1& as = group == 0 ? request.associate : request.associat2;
    if (!(as.allocated() && as.size() > 0)) continue;
    if (group == 1 && ps.assoc.empty()) break;  // a second list counts only after a first
    ps.assoc.emplace_back();
    auto& list = ps.assoc.back();
    for (int64_t i = as.lbound(); i <= as.ubound(); ++i) {
      const std::string name(as(i).trimmed());
      const int32_t u = find_base(ps, name);
      if (u < 0) {
        add(ps.context().einfo, Msg(name + " not found in UNAME").type(error_handler_type::kFatal).routine("PRD_STRUC"));
        return 1;
      }
      if (ps.uname[static_cast<std::size_t>(u)].levels < 2 || ps.uname[static_cast<std::size_t>(u)].covariate ||
          ps.uname[static_cast<std::size_t>(u)].column < 1 || ps.uname[static_cast<std::size_t>(u)].assoc >= 0) {
        add(ps.context().einfo, Msg(" Warning: Failed to set up association for PREDICT in relation to " + name +
                       " Aborting all PREDICT statements.")
                       .type(error_handler_type::kWarning));
        ps.abandoned = true;
        return 0;
      }
      base_factor& b = ps.uname[static_cast<std::size_t>(u)];
      b.assoc = static_cast<int32_t>(list.entry.size());
      b.assoc_group = static_cast<int32_t>(ps.assoc.size()) - 1;
      b.fixed = true;  // associated factors are included in every term that holds them
      if (b.how == role::classify) {
        if (list.classified >= 0) {
          const std::string first = ps.uname[static_cast<std::size_t>(list.entry[static_cast<std::size_t>(list.classified)])].name;
          w6verror(ps.context().einfo, " Predict !ASSOCIATE qualifier confusion " + name, 2);
          add(ps.context().einfo, Msg("Unable to predict both associated factors " + first + " and " + name)
                         .type(error_handler_type::kContinuation));
          ps.abandoned = true;
          return 0;
        }
        list.classified = b.assoc;
      }
      list.entry.push_back(u);
    }
  }
  return kCarryOn;
}

// Factors named for averaging, with their weights.
int32_t averaged_names(predict_s& ps, const predictions::predict& request) {
  const lumexa::TextArray1& av = request.average;
  for (int64_t i = av.lbound(); av.allocated() && i <= av.ubound(); ++i) {
    const std::string name(av(i).trimmed());
    const int32_t u = find_base(ps, name);
    if (u < 0) {
      add(ps.context().einfo, Msg(name + " not found in UNAME").type(error_handler_type::kFatal).routine("PRD_STRUC"));
      return 1;
    }
    base_factor& b = ps.uname[static_cast<std::size_t>(u)];
    if (b.how == role::classify) continue;
    const int64_t j = i - av.lbound() + request.av_vals.elements.lbound();
    if (request.av_vals.elements.allocated() && j <= request.av_vals.elements.ubound()) {
      const auto& w = request.av_vals.elements(j).vec;
      b.weights.assign(w.data(), w.data() + w.size());
    }
    b.fixed = true;  // named for averaging: averaged even in terms with a variance model
  }
  return 0;
}

void assign_roles(predict_s& ps) {
  for (base_factor& b : ps.uname) {
    if (b.how == role::classify) continue;
    if (b.present > 0) {
      b.how = role::present;
      continue;
    }
    if (b.column == 0) {
      b.how = role::none;
    } else if (b.covariate) {
      b.how = role::covariate_mean;
    } else if (!b.weights.empty()) {
      b.how = role::weighted;
    } else {
      b.how = b.fixed ? role::averaged : role::ignored;
    }
  }
}

  // Terms named for ignoring (the residual's "units" term always), for use, as exceptions or as
  // the only ones: of the lists that name some model term the last one decides. A code of 1 uses
  // the term even when it has a variance model, -1 leaves it out.
void term_codes(predict_s& ps, const predictions::predict& request, const inter_arrays::inter_s& t) {
  const std::size_t nterms = static_cast<std::size_t>(std::max(t.nfactp, 0));
  ps.term_code.assign(nterms, 0);
  auto term_named = [&](const lumexa::TextArray1& names, int32_t k) {
    const std::string term = trimmed(t.facnam, at(t.neword, k));
    for (int64_t i = names.lbound(); names.allocated() && i <= names.ubound(); ++i)
      if (names(i).trimmed() == term) return true;
    return false;
  };
  const bool units = find_base(ps, "units") >= 0;
  ps.term_list = false;
  for (int list = 0; list < 4; ++list) {
    const lumexa::TextArray1& names = list == 0 ? request.ignore : list == 1 ? request.use : list == 2 ? request.except : request.only;
    if (list > 0 && !(names.allocated() && names.size() > 0)) continue;
    std::vector<int32_t> code(nterms, 0);
    bool any = false;
    for (int32_t k = 1; k <= t.nfactp; ++k) {
      bool named = term_named(names, k);
      if (list == 0) named = named || (units && trimmed(t.facnam, at(t.neword, k)) == "units");
      any = any || named;
      int32_t& c = code[static_cast<std::size_t>(k - 1)];
      switch (list) {
        case 0: c = named ? -1 : 0; break;
        case 1: c = named ? 1 : 0; break;
        case 2: c = named ? -1 : 1; break;
        default: c = named ? 1 : -1; break;
      }
    }
    if (!any) continue;
    ps.term_code = std::move(code);
    ps.term_list = true;
  }
}

}  // namespace

int64_t predict_s::table_words() const {
  if (ncells > (int64_t{1} << 30)) return INT64_MAX;
  const int64_t n = ncells + (variances_only() ? 1 : 0);
  const int64_t block = variances_only() ? n : n * (n + 1) / 2;
  const int64_t matrices = (request % 2 == 1 ? n * (n + 1) / 2 : 0) + (request / 2 == 1 ? n * (n - 1) / 2 : 0);
  return 5 * n + block + matrices;
}

int32_t prd_struc(lumexa::FitContext& ctx, predict_s& ps, const predictions::predict& request,
                  const inter_arrays::inter_s& t, const class_data::data& d, const work_arrays::work_s* w) {
  ps = predict_s{};
  ps.ctx = &ctx;
  base_names(ps, t, d);

  // The R layer labels one column per classify name: every name must give exactly one block.
  const lumexa::TextArray1& cls = request.classify;
  if (cls.size() == 1 && cls(cls.lbound()).trimmed().empty()) return 0;  // no table asked for
  std::vector<std::vector<double>> coordinate(static_cast<std::size_t>(cls.size()));
  bool coordinates = false;
  if (coordinate_values(ps, request, d, coordinate, coordinates) != 0) return 1;
  if (classify_values(ps, request, t, d, w, coordinate) != 0) return 1;
  table_cells(ps, request, coordinates);
  if (present_sets(ps, request) != 0) return 1;
  if (request.prwts.allocated() && request.prwts.size() > 0)
    ps.prwts.assign(request.prwts.data(), request.prwts.data() + request.prwts.size());
  if (const int32_t status = associate_lists(ps, request); status != kCarryOn) return status;
  if (averaged_names(ps, request) != 0) return 1;
  assign_roles(ps);
  term_codes(ps, request, t);
  ps.request = (request.vcov_flag ? 1 : 0) + (request.sed_flag ? 2 : 0);
  ps.aliased_request = request.aliased;
  ps.direct = request.direct > 0;
  return 0;
}

}  // namespace predict_arrays
