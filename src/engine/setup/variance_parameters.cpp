// make_gammas, get_ngamma and the small var_s companions.
#include "engine/model/state/fit_context.h"
#include "engine/setup/variance_parameters.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <string>

#include "engine/model/messages/error_handler.h"
#include "engine/model/records/data_record.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/records/fit_bundle.h"
#include "engine/model/text/strings.h"
#include "engine/setup/codes.h"
#include "engine/setup/constraints.h"
#include "engine/setup/term_table.h"

namespace {

using error_handler_type::Msg;
using lumexa::FText;
using v_model::special;

// Routine name attached to every message raised while the parameter vector and structure columns
// are built; get_ngamma reports under its own name.
constexpr const char* kRoutine = "make_gammas";

// Takes the smaller of the declared component count and the stored components, so loops over a
// group never index past svm even when n_svm claims more.
int64_t n_components(const class_strucgroup::struc_group& g) { return std::min<int64_t>(g.n_svm, g.svm.size()); }

// Names of a variance model's parameters may be fewer than nparam in a malformed model: missing
// ones read as blank.
std::string_view text_at(const lumexa::TextArray1& v, int64_t k) {
  return (k >= v.lbound() && k <= v.ubound()) ? v(k).str() : std::string_view();
}
// A missing starting value reads as 0.0, in the same way text_at gives a blank name.
double value_at(const lumexa::OwnedArray1<double>& v, int64_t k) {
  return (k >= v.lbound() && k <= v.ubound()) ? v(k) : 0.0;
}
// True when the model's first parameter name contains "vm(". Such a group model adds no separate
// scale structure in shape_of or rule_columns.
bool first_name_has_vm(const special& s) { return text_at(s.names, 1).find("vm(") != std::string_view::npos; }

// Values k = 1..nparam of a residual dimension that are given (not R's NA).
bool dim_value_present(const special& s, int64_t k) {
  // Positions outside vparam count as present, so a short value vector never removes parameters
  // from the counts.
  if (k < s.vparam.lbound() || k > s.vparam.ubound()) return true;
  return !api_utilities::r_is_missing(s.vparam(k));
}
// The number of parameters a residual dimension actually contributes. get_ngamma and r_part both
// use it, so the counted and the placed totals agree.
int32_t dim_present_count(const special& s) {
  int32_t n = 0;
  for (int64_t k = 1; k <= s.nparam; ++k)
    if (dim_value_present(s, k)) ++n;
  return n;
}

const class_formula::formula* random_formula(const reml_struct::reml_s& rs) { return rs.random; }

// Returns 0 when there is no random formula or the name is not found; every caller treats 0 as an
// unknown structure.
int32_t group_of(const reml_struct::reml_s& rs, std::string_view name) {
  const auto* f = random_formula(rs);
  return f == nullptr ? 0 : class_formula::which_strucgroup(*f, name, true);
}

// Facts of a group that decide its structures (step 4.5).
struct GroupShape {
  int32_t y = 0;       // components that are not at() calls
  bool allid = true;   // no at() component and every component "id"
  bool scale = false;  // a scale structure is added
};

// Example: components id and ar1 under an idv group model give y = 2, allid false and, unless the
// first sgvm name contains "vm(", scale true. Two plain id components give allid true and no
// scale.
GroupShape shape_of(const class_strucgroup::struc_group& g) {
  GroupShape s;
  for (int64_t c = 1; c <= n_components(g); ++c) {
    const special& m = g.svm(c);
    if (is_at(m.call.str())) {
      s.allid = false;
    } else {
      ++s.y;
      if (!(m.fun == "id")) s.allid = false;
    }
  }
  // The same as: the group model is "idv", not every non-at component is "id", and its first name
  // has no "vm(".
  s.scale = !(!(g.sgvm.fun == "idv") || s.allid || first_name_has_vm(g.sgvm));
  return s;
}

// A group of this kind takes one scale parameter for all its terms and no structure columns.
bool identity_like(const class_strucgroup::struc_group& g, std::string_view name) {
  return class_strucgroup::is_id(g) && !strucname_has_plus(name);
}

// Only these terms take variance parameters in the counting walks. and() overlays are left out, as
// g_part skips them too.
bool random_term(const inter_arrays::inter_s& t, int32_t e) {
  return !inter_arrays::term(t, e).is(factor_kind::kAnd) && t.term_type(e) == term_type_code::kRandom;
}

// Descriptor columns that the walk of make_gammas creates: one per non-at component and scale
// structure of every run of terms naming a group, one per residual dimension.
int32_t walk_columns(const inter_arrays::inter_s& t, const reml_struct::reml_s& rs) {
  int32_t m = 0;
  std::string remembered;
  // Walks the terms in equation order and skips those with a nonzero submds, as g_part and
  // get_ngamma do.
  for (int32_t r = 1; r <= t.nfactp; ++r) {
    if (t.submds(r) != 0) continue;
    const int32_t e = t.neword(r);
    if (!random_term(t, e)) continue;
    const std::string name(t.strucname(e).trimmed());
    // Only the last name is remembered, so just consecutive repeats are skipped. Names A, A, B, A
    // count A's columns twice.
    if (name == remembered) continue;
    remembered = name;
    const int32_t g = group_of(rs, name);
    // An unknown name ends the count. get_ngamma then reports it as fatal, and run stops before
    // any column is written.
    if (g == 0) break;
    const auto& grp = rs.random->struc_group(g);
    if (identity_like(grp, name)) continue;
    const GroupShape s = shape_of(grp);
    m += s.y + (s.scale ? 1 : 0);
  }
  // One column per dimension of every section, matching r_part's single new_column per dimension.
  if (rs.residual != nullptr)
    for (int64_t s = 1; s <= rs.residual->section.size(); ++s) m += static_cast<int32_t>(rs.residual->section(s).dimension.size());
  return m;
}

// Column count as the sizing rule gives it (step 2).
int32_t rule_columns(const reml_struct::reml_s& rs) {
  // A second estimate of the column count. run takes the larger of this and walk_columns, so that
  // struc is sized by whichever count is bigger.
  int32_t m = 0;
  const auto* res = rs.residual;
  if (res != nullptr) {
    for (int64_t s = 1; s <= res->section.size(); ++s) m += static_cast<int32_t>(res->section(s).dimension.size());
    // Applies when the weight column is found in the data. With two or more sections and a first
    // section of one dimension, this adds one per section plus one; otherwise it adds one.
    // Example: three one-dimension sections give 3 + 4 = 7.
    if (rs.data != nullptr && rs.mres != nullptr && class_data::which_data_col(*rs.data, rs.mres->wt_col.str()) > 0) {
      const bool per_section = res->section.size() >= 2 && res->section(1).dimension.size() == 1;
      m += per_section ? static_cast<int32_t>(res->section.size()) + 1 : 1;
    }
  }
  if (const auto* f = random_formula(rs)) {
    for (int64_t g = 1; g <= f->struc_group.size(); ++g) {
      const auto& grp = f->struc_group(g);
      bool all_plain = true;
      for (int64_t c = 1; c <= n_components(grp); ++c) {
        const auto& fun = grp.svm(c).fun;
        if (!(fun == "id" || fun == "idv" || fun == "spl" || fun == "at")) all_plain = false;
      }
      // A group adds one column per component unless every component is id, idv, spl or at and its
      // name holds no plus.
      if (!(all_plain && !strucname_has_plus(grp.name.str()))) m += static_cast<int32_t>(n_components(grp));
      // One more scale column is added when the group model is idv, has components and a first
      // name without "vm(", and not every component is a plain non-at id.
      if (grp.sgvm.fun == "idv" && n_components(grp) > 0 && !first_name_has_vm(grp.sgvm)) {
        bool plain_id = true;
        for (int64_t c = 1; c <= n_components(grp); ++c)
          if (!(grp.svm(c).fun == "id") || is_at(grp.svm(c).call.str())) plain_id = false;
        if (!plain_id) ++m;
      }
    }
  }
  return m;
}

// Sets the width of every name in vparameters: the longest parameter name across residual section,
// dimension, group and component models.
std::size_t longest_name(const reml_struct::reml_s& rs) {
  std::size_t len = 0;
  auto take = [&len](const special& s) {
    for (const auto& n : s.names) len = std::max(len, n.len());
  };
  if (rs.residual != nullptr)
    for (const auto& sec : rs.residual->section) {
      take(sec.rvm);
      for (const auto& d : sec.dimension) take(d.dvm);
    }
  if (const auto* f = random_formula(rs))
    for (const auto& g : f->struc_group) {
      take(g.sgvm);
      for (const auto& c : g.svm) take(c);
    }
  return len;
}

// Fills the variance-parameter vector and the structure columns, first for the random terms
// (g_part) and then for the residual sections (r_part). p_ is the last filled position and only
// place advances it. The constructor dereferences rs.mres, which make_gammas checks first.
class Builder {
 public:
  Builder(const inter_arrays::inter_s& t, reml_struct::reml_s& rs, var_arrays::var_s& v)
      : t_(t), rs_(rs), v_(v), m_(*rs.mres), err_(rs.context().einfo) {}

  void run();

 private:
  // A descriptor column built before it is copied into `struc`, read through the same names.
  struct Column : std::array<int32_t, var_arrays::kStrucRows> {
    // Maps row r, counted from 1, to element r - 1 and ignores the column. This lets the
    // structure() accessors written for v_.struc work on a single column.
    int32_t& operator()(int64_t r, int64_t) { return (*this)[static_cast<std::size_t>(r - 1)]; }
  };
  static struc_entry::column<Column> desc(Column& c) { return structure(c, 1); }

  // Places parameter k of `s` at p + 1. False (with a fatal message) when the vector is full,
  // which only a malformed model reaches (nested sections of unequal parameter counts).
  bool place(const special& s, int64_t k) {
    // The bound is ngamma from get_ngamma, so the walks below must place exactly what it counted.
    if (p_ >= v_.ngamma) {
      error_handler_type::add(err_, Msg("Variance parameter " + strings::to_string_integer_i4b(p_ + 1) +
                                         " lies beyond the parameter vector of length " +
                                         strings::to_string_integer_i4b(v_.ngamma))
                                         .type(error_handler_type::kFatal)
                                         .routine(kRoutine));
      return false;
    }
    ++p_;
    m_.vparameters(p_) = value_at(s.vparam, k);
    v_.vparameters(p_).assign(text_at(s.names, k));
    const std::string_view type = text_at(s.type, k);
    const std::string_view bound = text_at(s.boundary, k);
    // Stores only the first character of the type and boundary texts, or a blank when either is
    // empty, beside their numeric codes.
    m_.tgamma(p_).assign(type.empty() ? std::string_view(" ") : type.substr(0, 1));
    v_.tgamma(p_) = tvkpcode(type);
    m_.gmcstr(p_).assign(bound.empty() ? std::string_view(" ") : bound.substr(0, 1));
    v_.gmcstr(p_) = tvkconstr(bound);
    return true;
  }

  // Appends the column at nstruc + 1 and tags it with rg: 1 for a random (G) structure, 2 for a
  // residual (R) one, as print_vstruc labels them. run sizes struc for this from the larger of the
  // two column counts.
  int32_t new_column(const Column& col, int32_t rg) {
    ++v_.nstruc;
    const int32_t j = v_.nstruc;
    for (int32_t i = 1; i <= var_arrays::kStrucRows; ++i) structure(v_.struc, j).entry(i) = col[static_cast<std::size_t>(i - 1)];
    v_.struc_rg(j) = rg;
    return j;
  }

  // Lets tvkscode fill the column's kStrucRows entries in place.
  static lumexa::View1<int32_t> view(Column& col) { return lumexa::View1<int32_t>(col.data(), var_arrays::kStrucRows); }

  // Entry 6 of the factor-analytic, Cholesky and antedependence forms.
  static void sub_code(Column& col, const special& c, bool random) {
    const int32_t code = desc(col).model();
    if (code == model_code::kSfa || code == model_code::kFacv) {
      // Example: order 4 and 12 parameters give (12 - 4) / 4 = 2. An order of 0 gives 0 instead of
      // dividing by zero.
      desc(col).sub_code() = c.order != 0 ? (c.nparam - c.order) / c.order : 0;
    } else if (code == model_code::kFa && random) {
      // A parameter count that no order fits makes the root's argument negative: no factors.
      const double arg = static_cast<double>(c.order - 1) * (c.order - 1) + 4.0 * (c.order - c.nparam);
      // The cast truncates the square root. Examples: order 5 with 7 parameters gives arg 8, root
      // 2 and (5 - 2 - 1) / 2 = 1; order 5 with 9 parameters gives arg 0 and 2.
      desc(col).sub_code() = arg >= 0 ? (c.order - static_cast<int32_t>(std::sqrt(arg)) - 1) / 2 : 0;
    } else if (code == model_code::kChol || code == model_code::kAnte) {
      // k + 1, negated for "cholc" so that the sign tells that form apart.
      desc(col).sub_code() = c.k + 1;
      if (c.fun == "cholc") desc(col).sub_code() = -desc(col).sub_code();
    }
  }

  bool g_part();
  bool r_part();
  void report_parameterisation();

  const inter_arrays::inter_s& t_;
  reml_struct::reml_s& rs_;
  var_arrays::var_s& v_;
  class_model::model& m_;
  error_handler_type::error_handler& err_;
  int32_t p_ = 0;
};

// Walks the terms in equation order and skips sub-model terms. Each structure name opens one run
// whose columns and parameters are created once, and tyfact(r) records for each term either a
// parameter position or a column code.
bool Builder::g_part() {
  std::string remembered;
  // The parameter of the last identity-like group: its later terms are scaled identities with the
  // same parameter, so that every consumer of the term codes covers their equations too.
  int32_t shared_identity = 0;
  bool scale_flag = false;
  const auto* f = random_formula(rs_);
  for (int32_t r = 1; r <= t_.nfactp; ++r) {
    if (t_.submds(r) != 0) continue;
    const int32_t e = t_.neword(r);
    // and() overlays get no parameters. When both the overlay's group and the preceding term's
    // group start with a vm() component, their ginverse sources must match; otherwise the walk
    // stops with a fatal error.
    if (inter_arrays::term(t_, e).is(factor_kind::kAnd)) {
      if (r >= 2 && f != nullptr) {
        const int32_t g1 = group_of(rs_, t_.strucname(t_.neword(r - 1)).str());
        const int32_t g2 = group_of(rs_, t_.strucname(e).str());
        if (g1 > 0 && g2 > 0 && n_components(f->struc_group(g1)) >= 1 && n_components(f->struc_group(g2)) >= 1) {
          const special& a = f->struc_group(g1).svm(1);
          const special& b = f->struc_group(g2).svm(1);
          if (a.fun == "vm" && b.fun == "vm" && a.ginverse.source != b.ginverse.source) {
            error_handler_type::add(
                err_, Msg("It is assumed that the same object will be provided as data for the vm() in an and()")
                           .type(error_handler_type::kError)
                           .fatal(true)
                           .routine(kRoutine));
            error_handler_type::add(err_, Msg("as the vm() it is overlaying: first object = " +
                                               a.ginverse.source.trimmed_string() + ", second object = " +
                                               b.ginverse.source.trimmed_string())
                                               .type(error_handler_type::kContinuation));
            return false;
          }
        }
      }
      continue;
    }
    // Only terms of type 2 get parameters here; the others leave tyfact at 0.
    if (t_.term_type(e) != 2) continue;
    const std::string name(t_.strucname(e).trimmed());
    if (name == remembered) {
      // -1 marks a repeat of a name whose group was not identity-like.
      v_.tyfact(r) = shared_identity > 0 ? shared_identity : -1;
      continue;
    }
    remembered = name;
    shared_identity = 0;
    const int32_t g = group_of(rs_, name);
    if (g == 0) {
      error_handler_type::add(
          err_, Msg("Missing structure name: " + name).type(error_handler_type::kFatal).routine(kRoutine));
      return false;
    }
    const auto& grp = f->struc_group(g);
    // The group takes one parameter, from the group model when it has any and otherwise from its
    // idv component. tyfact then holds that parameter's position instead of a column code.
    if (identity_like(grp, name)) {
      if (grp.sgvm.nparam >= 1) {
        if (!place(grp.sgvm, 1)) return false;
      } else {
        const int32_t c = class_strucgroup::which_idv(grp);
        if (c == 0) {
          error_handler_type::add(
              err_, Msg("Missing variance model: idv").type(error_handler_type::kFatal).routine(kRoutine));
          return false;
        }
        if (!place(grp.svm(c), 1)) return false;
      }
      v_.tyfact(r) = p_;
      shared_identity = p_;
      continue;
    }
    const GroupShape shape = shape_of(grp);
    const int64_t nc = n_components(grp);
    if (!shape.scale) {
      // This is the column code: the ten-thousands count the group's columns, and the remainder is
      // the first of them, the next column to be created. Example: y = 2 with three columns
      // already made gives 20004.
      v_.tyfact(r) = shape.y * 10000 + v_.nstruc + 1;
    } else {
      // The scale column comes first, and its single parameter is the group model's first. It
      // raises the column count by one, so y = 2 and j = 4 give 30004.
      Column col{};
      desc(col).order() = 1;
      desc(col).nparam() = 1;
      // first_param names the position that place fills at the end of this branch. It stays 0 when
      // a vm() leads a group of two or more components.
      if (!(nc >= 2 && grp.svm(1).fun == "vm")) desc(col).first_param() = p_ + 1;
      const int32_t j = new_column(col, 1);
      v_.tyfact(r) = (shape.y + 1) * 10000 + j;
      // Once set, the flag stays set for the rest of the walk. get_ngamma keeps the same flag, so
      // both agree on which id components take the group parameter.
      scale_flag = true;
      if (!place(grp.sgvm, 1)) return false;
    }
    for (int64_t ci = 1; ci <= nc; ++ci) {
      const special& c = grp.svm(ci);
      // at() components get neither a column nor parameters, in line with y.
      if (is_at(c.call.str())) continue;
      Column col{};
      desc(col).order() = c.order;
      desc(col).nparam() = c.nparam;
      const bool not_id = !(c.fun == "id" || c.fun == "ide");
      // A relationship matrix in a product takes no scale of its own, except one the user fixed
      // at another value: ignoring that would fit a model other than the one asked for.
      const bool fixed_scale = c.fun == "vm" && c.nparam >= 1 && value_at(c.vparam, 1) != 1.0 &&
                               tvkconstr(text_at(c.boundary, 1)) == gmcstr_code::kFixed;
      // In a group of two or more non-at components, a vm() gets no first_param unless its scale
      // is fixed at a value other than 1.
      const bool keep_first = !(shape.y >= 2 && c.fun == "vm") || fixed_scale;
      if (c.nparam >= 1 || not_id) {
        // tvkscode codes the column from the function name; false selects the rules for random
        // terms.
        tvkscode(c.fun.str(), view(col), false);
        sub_code(col, c, true);
        const int32_t code = desc(col).model();
        if (code == model_code::kMetric) {
          // The variance of a "v" metric model follows all its correlation parameters: an
          // anisotropic model has two of them, so the marker's position would name the second.
          if (desc(col).variance_param() < 0)
            desc(col).variance_param() = p_ + std::max(-desc(col).variance_param(), desc(col).nparam());
          else if (desc(col).variance_param() == struc_entry::kVarianceLast)
            desc(col).variance_param() = p_ + desc(col).nparam();
        }
        const bool correlation = code == model_code::kAr || code == model_code::kMa || code == model_code::kCor;
        // Correlation forms take their variance from the component's second parameter, p_ + 2.
        if (correlation && desc(col).variance_param() == struc_entry::kVarianceNoRule) desc(col).variance_param() = p_ + 2;
        if (keep_first) desc(col).first_param() = p_ + 1;
      } else if (c.fun == "id" && grp.sgvm.fun == "idv" && !scale_flag) {
        desc(col).nparam() = 1;
        tvkscode(c.fun.str(), view(col), false);
        if (keep_first) desc(col).first_param() = p_ + 1;
      }
      // The column is copied into v_.struc here, so any later change to it must be written through
      // v_.struc, as below.
      const int32_t j = new_column(col, 1);
      if (desc(col).model() == model_code::kMetric) {
        v_.struc_name(j).assign(c.call.str());
        v_.struc_src(j).assign(c.call.str());
      } else if (desc(col).model() == model_code::kOwn) {
        v_.struc_rfun(j).assign(c.own.fname.str());
      } else if (desc(col).model() == model_code::kKnown) {
        v_.struc_name(j).assign(c.ginverse.term.str());
        v_.struc_src(j).assign(c.ginverse.source.str());
      }
      // A lone non-at component without parameters takes the group model's parameter as its own,
      // and its stored column is raised to one parameter.
      if (shape.y == 1 && c.nparam == 0) {
        structure(v_.struc, j).nparam() = 1;
        if (!place(grp.sgvm, 1)) return false;
        continue;
      }
      if (c.nparam == 0 && c.fun == "id" && grp.sgvm.fun == "idv" && !scale_flag)
        if (!place(grp.sgvm, 1)) return false;
      // Parameters are placed in component order, so first_param and the variance marker computed
      // from p_ above point into this run.
      for (int64_t k = 1; k <= c.nparam; ++k)
        if (!place(c, k)) return false;
    }
  }
  return true;
}

// Runs only under trace. Two or more sections always report sigma. One section reads the boundary
// code of its scale parameter: 1 means gamma and 4 means sigma. Any other code, or no section at
// all, adds a message with its fatal flag cleared.
void Builder::report_parameterisation() {
  const auto& res = *rs_.residual;
  auto& out = lumexa::diagnostic_output();
  if (res.section.size() >= 2) {
    out << "Multi-section model using the sigma parameterization.\n";
    return;
  }
  const int32_t code = res.section.size() == 1 ? tvkconstr(text_at(res.section(1).rvm.boundary, 1)) : 0;
  if (code == 1)
    out << "Model fitted using the gamma parameterization.\n";
  else if (code == 4)
    out << "Model fitted using the sigma parameterization.\n";
  else
    error_handler_type::add(
        err_, Msg("Parameterization indeterminant").type(error_handler_type::kFatal).fatal(false).routine(kRoutine));
}

bool Builder::r_part() {
  const auto& res = *rs_.residual;
  // With nested sections p_ is reset to q for each one, so every section refills the same
  // positions; get_ngamma counts only the first section in that case.
  const int32_t q = p_;
  const int32_t nsect = static_cast<int32_t>(res.section.size());
  // Residual columns are named "weights" only when a weight column exists and there is a single
  // gaussian family.
  const bool weights = rs_.data != nullptr && class_data::which_data_col(*rs_.data, m_.wt_col.str()) > 0 &&
                       res.family.size() == 1 && res.family(1).distribution == "gaussian";
  for (int32_t s = 1; s <= nsect; ++s) {
    const auto& sec = res.section(s);
    if (res.nested >= 1) p_ = q;
    // A single iid section places its scale after its dimensions' parameters; every other section
    // places it first.
    const bool early = !(nsect == 1 && class_residual::is_iid(res, s));
    const int32_t first_col = v_.nstruc + 1;
    if (early) {
      if (!place(sec.rvm, 1)) return false;
      // nrsect rows 1 to 3 hold the section size, the position of its scale parameter and its
      // first column, which is the one the next new_column creates.
      section(v_.nrsect, s).size() = sec.s_size;
      section(v_.nrsect, s).scale_param() = p_;
      section(v_.nrsect, s).first_structure() = first_col;
    }
    for (int64_t di = 1; di <= sec.dimension.size(); ++di) {
      const special& d = sec.dimension(di).dvm;
      Column col{};
      desc(col).order() = d.order;
      // Equals the count of present values: missing values in a dimension give no parameters.
      desc(col).nparam() = d.nparam - (d.nparam - dim_present_count(d));
      if (desc(col).nparam() >= 1 || !(d.fun == "id" || d.fun == "ide")) {
        tvkscode(d.fun.str(), view(col), true);
        sub_code(col, d, false);
        const int32_t code = desc(col).model();
        if (code == model_code::kMetric) {
          // Example: p_ = 5 and marker -2 give 5 + 1 + 2 = 8.
          if (desc(col).variance_param() < 0)
            desc(col).variance_param() = p_ + 1 - desc(col).variance_param();
          else if (desc(col).variance_param() == struc_entry::kVarianceLast)
            desc(col).variance_param() = p_ + desc(col).nparam();
        }
        if (d.nparam >= 1) {
          desc(col).first_param() = p_ + 1;
          bool first = true;
          for (int64_t k = 1; k <= d.nparam; ++k) {
            if (!dim_value_present(d, k)) continue;
            if (!place(d, k)) return false;
            // i is the position of the dimension's first placed parameter. Example with i = 7:
            // sar2v, armav, ar2v and ma2v get 9, ar3v gets 10, corgv and corbv get the last
            // position of the whole vector, and the others get 8.
            if (first && desc(col).variance_param() == struc_entry::kVarianceNoRule) {
              const int32_t i = p_;
              const auto& fun = d.fun;
              if (fun == "sar2v" || fun == "armav" || fun == "ar2v" || fun == "ma2v")
                desc(col).variance_param() = i + 2;
              else if (fun == "ar3v")
                desc(col).variance_param() = i + 3;
              else if (fun == "corgv" || fun == "corbv")
                desc(col).variance_param() = v_.ngamma;
              else
                desc(col).variance_param() = i + 1;
            }
            first = false;
          }
        }
      }
      FText name(var_arrays::kStrucNameLen), src(var_arrays::kStrucNameLen);
      bool named = false;
      if (desc(col).model() == model_code::kMetric) {
        name.assign(d.call.str());
        src.assign(d.call.str());
        named = true;
      }
      // A known matrix over the records' dimension finds its store entry by source and name.
      const bool known = desc(col).model() == model_code::kKnown;
      if (known) {
        name.assign(d.ginverse.term.str());
        src.assign(d.ginverse.source.str());
        named = true;
      }
      // Weight naming gives way to a known matrix. On the first dimension it is itself overridden
      // below for multinomial or non-gaussian-identity families.
      if (weights && !known) {
        name.assign(nsect == 1 ? std::string_view("weights") : sec.name.str());
        src.assign("weights");
        named = true;
      }
      if (di == 1 && res.family.size() >= 1) {
        const auto& fam = res.family(1);
        if (fam.distribution == "multinomial") {
          name.assign("mthr");
          src.assign("mthr");
          named = true;
        } else if (!(fam.distribution == "gaussian" && fam.link == "identity")) {
          name.assign("glm_wts");
          src.assign("glm_wts");
          named = true;
          // With fewer than two dimensions, an identity column becomes a known-matrix column named
          // glm_wts.
          if (sec.dimension.size() < 2 && desc(col).model() == model_code::kIdentity) desc(col).model() = model_code::kKnown;
        }
      }
      // The column is stored as a residual one only after all the model-code changes above.
      const int32_t j = new_column(col, 2);
      if (named) {
        v_.struc_name(j) = name.str();
        v_.struc_src(j) = src.str();
      }
      if (desc(col).model() == model_code::kOwn) v_.struc_rfun(j).assign(d.own.fname.str());
    }
    if (!early) {
      if (!place(sec.rvm, 1)) return false;
      section(v_.nrsect, s).size() = sec.s_size;
      section(v_.nrsect, s).scale_param() = p_;
      section(v_.nrsect, s).first_structure() = first_col;
    }
  }
  return true;
}

void Builder::run() {
  const auto& res = *rs_.residual;
  // Positions 1 to nfactp stay reserved: p_ starts at nfrstg - 1 and get_ngamma starts counting
  // there. Variance parameters therefore begin at nfactp + 1, and the reserved positions keep
  // their initial values.
  v_.nfrstg = t_.nfactp + 1;
  m_.nfrstg = v_.nfrstg;
  v_.lstruc = var_arrays::kStrucRows;
  v_.nspat = class_residual::ndim(res);
  v_.nsect = static_cast<int32_t>(res.section.size());
  v_.ngmcon = 0;

  const std::size_t name_len = longest_name(rs_);
  // Both counts run before any column exists, and the larger one sizes struc.
  const int32_t m = std::max(rule_columns(rs_), walk_columns(t_, rs_));

  // Needs nfrstg to be set above. On an unknown structure name it reports a fatal error, and the
  // build stops before any allocation.
  v_.ngamma = get_ngamma(t_, rs_, v_);
  if (err_.fatal) return;
  const int32_t n = v_.ngamma;
  v_.lgmcon = n;
  m_.vparameters.allocate(1, n, 0.0);
  m_.nextvp.allocate(1, n, 0.0);
  v_.vparameters.allocate(1, n, FText(name_len));
  m_.tgamma.allocate(1, n, FText(1, "-"));
  m_.gmcstr.allocate(1, n, FText(1, "-"));
  v_.gmcstr.allocate(1, n, 0);
  v_.gmcstr2.allocate(1, n, 0);
  v_.tgamma.allocate(1, n, 0);
  v_.vccgrp.allocate(1, n, 0);
  // vccval holds one more entry than the parameter vector.
  v_.vccval.allocate(1, n + 1, 0.0);
  v_.struc.allocate(var_arrays::kStrucRows, m, 0);
  v_.struc_name.allocate(1, m, FText(var_arrays::kStrucNameLen));
  v_.struc_rfun.allocate(1, m, FText(var_arrays::kStrucNameLen));
  v_.struc_src.allocate(1, m, FText(var_arrays::kStrucNameLen));
  v_.strucloc.allocate(var_arrays::kStrucLocRows, m, 0);
  v_.struc_rg.allocate(1, m, 0);
  v_.gammaloc.allocate(var_arrays::kGammaLocRows, n, 0);
  v_.tyfact.allocate(1, t_.nfactp, 0);
  v_.nstruc = 0;
  p_ = v_.nfrstg - 1;

  if (!g_part()) return;

  // nrsect is allocated only after g_part succeeds, with one column per section.
  v_.nrsect.allocate(3, v_.nsect, 0);
  if (rs_.control != nullptr && rs_.control->trace == 1) report_parameterisation();
  if (!r_part()) return;

  // The working copies nextvp and gmcstr2 start equal to the values and codes just placed. The
  // constraint passes below then act on that state, with vccgrp and vccval cleared.
  m_.nextvp.storage() = m_.vparameters.storage();
  v_.gmcstr2.storage() = v_.gmcstr.storage();
  std::fill(v_.vccgrp.begin(), v_.vccgrp.end(), 0);
  std::fill(v_.vccval.begin(), v_.vccval.end(), 0.0);

  // vcc constraints run before vcm ones. A failure stops the build and keeps whatever the first
  // pass left.
  if (!constraints::apply_vcc(err_, v_, m_)) return;
  if (!constraints::apply_vcm(err_, v_, m_)) return;

  // fixgammas fixes every position up to p_, the reserved leading ones included, in both
  // constraint code arrays.
  if (rs_.control != nullptr && rs_.control->fixgammas != 0 && p_ >= 1) {
    for (int32_t i = 1; i <= p_; ++i) {
      v_.gmcstr(i) = gmcstr_code::kFixed;
      v_.gmcstr2(i) = gmcstr_code::kFixed;
    }
  }
}

}  // namespace

// Must agree position for position with what g_part and r_part place, or place fails. Example:
// nfactp = 3, one group of ar1 (one parameter) and id under idv, and one residual dimension with
// one present value: 3 + 1 scale + 1 + 0 (the scale flag is set) = 5, then the section scale and
// the dimension's value give 7.
int32_t get_ngamma(const inter_arrays::inter_s& t, const reml_struct::reml_s& rs, const var_arrays::var_s& v) {
  int32_t count = v.nfrstg - 1;
  std::string remembered;
  bool scale_flag = false;
  for (int32_t r = 1; r <= t.nfactp; ++r) {
    if (t.submds(r) != 0) continue;
    const int32_t e = t.neword(r);
    if (!random_term(t, e)) continue;
    const std::string name(t.strucname(e).trimmed());
    if (name == remembered) continue;
    remembered = name;
    const int32_t g = group_of(rs, name);
    if (g == 0) {
      error_handler_type::add(
          rs.context().einfo, Msg("Missing structure name: " + name).type(error_handler_type::kFatal).routine("GET_NGAMMA"));
      // Returns the partial count; run tests the fatal flag before using it.
      return count;
    }
    const auto& grp = rs.random->struc_group(g);
    if (identity_like(grp, name)) {
      ++count;
      continue;
    }
    const GroupShape shape = shape_of(grp);
    if (shape.scale) {
      ++count;
      scale_flag = true;
    }
    for (int64_t ci = 1; ci <= n_components(grp); ++ci) {
      const special& c = grp.svm(ci);
      if (is_at(c.call.str())) continue;
      if (shape.y == 1 && c.nparam == 0) {
        ++count;
        continue;
      }
      count += std::max(c.nparam, 0);
      if (c.nparam == 0 && c.fun == "id" && grp.sgvm.fun == "idv" && !scale_flag) ++count;
    }
  }
  if (rs.residual != nullptr) {
    for (int64_t s = 1; s <= rs.residual->section.size(); ++s) {
      ++count;
      for (const auto& d : rs.residual->section(s).dimension) count += dim_present_count(d.dvm);
      // Nested sections share their positions, so only the first section is counted.
      if (rs.residual->nested >= 1) break;
    }
  }
  return count;
}

// Without a residual model or a model record nothing is built. A memory failure inside keeps
// whatever was already allocated and becomes the memory-failure message.
void make_gammas(const inter_arrays::inter_s& t, reml_struct::reml_s& rs, var_arrays::var_s& v) {
  if (rs.residual == nullptr || rs.mres == nullptr) return;
  try {
    Builder(t, rs, v).run();
  } catch (const std::bad_alloc&) {
    error_handler_type::add(rs.context().einfo, Msg().code(error_handler_type::kMemoryFailure).routine(kRoutine));
  }
}

namespace var_arrays {

// Resets every member to that of a default-constructed var_s.
void deallocate_var_s_type(var_s& v) { v = var_s(); }

void vparam_names(const var_s& v, class_model::model& m) {
  if (!v.vparameters.allocated()) {
    m.vp_names.deallocate();
    return;
  }
  // The model keeps its own copy of the names, or none when they were never built.
  m.vp_names = v.vparameters;
}

// A diagnostic dump. Model arrays are bounds-checked because they may be shorter than the name
// vector, and structure columns stop at nstruc.
void print_vstruc(const var_s& v, const class_model::model& m) {
  auto& out = lumexa::diagnostic_output();
  out << "STRUC\n";
  const std::pair<const char*, int32_t> counts[] = {{"lstruc", v.lstruc}, {"nstruc", v.nstruc}, {"nspat", v.nspat},
                                                    {"nsect", v.nsect},   {"ngamma", v.ngamma}, {"ngmcon", v.ngmcon},
                                                    {"lgmcon", v.lgmcon}, {"nfrstg", v.nfrstg}};
  for (const auto& c : counts) out << ' ' << c.first << ' ' << c.second << '\n';
  out << "tyfact ";
  for (int32_t x : v.tyfact) out << ' ' << x;
  out << "\nvparameters,gmcstr,tgamma,gmcstr,tgamma\n";
  for (int64_t i = 1; i <= v.vparameters.size(); ++i) {
    out << ' ' << i << ' ' << v.vparameters(i).trimmed() << ' '
        << (i <= m.vparameters.size() ? m.vparameters(i) : 0.0) << ' '
        << (i <= m.gmcstr.size() ? m.gmcstr(i).str() : std::string_view()) << ' '
        << (i <= m.tgamma.size() ? m.tgamma(i).str() : std::string_view()) << ' '
        << (i <= v.gmcstr.size() ? v.gmcstr(i) : 0) << ' ' << (i <= v.tgamma.size() ? v.tgamma(i) : 0) << '\n';
  }
  out << "nrsect\n";
  for (int64_t r = 1; r <= v.nrsect.rows(); ++r) {
    for (int64_t s = 1; s <= v.nrsect.cols(); ++s) out << ' ' << v.nrsect(r, s);
    out << '\n';
  }
  out << "struc\n";
  for (int64_t r = 1; r <= v.struc.rows(); ++r) {
    for (int64_t s = 1; s <= v.nstruc && s <= v.struc.cols(); ++s) out << ' ' << v.struc(r, s);
    out << '\n';
  }
  out << "struc, R/G, struc_name, struc_src\n";
  for (int32_t s = 1; s <= v.nstruc && s <= v.struc_rg.size(); ++s)
    out << ' ' << s << ' ' << v.struc_rg(s) << ' ' << v.struc_name(s).trimmed() << ' ' << v.struc_src(s).trimmed() << '\n';
  out << "1=G,2=R\n";
}

}  // namespace var_arrays
