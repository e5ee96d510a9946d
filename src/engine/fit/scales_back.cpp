#include "engine/fit/scales_back.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "engine/fit/ai_iteration.h"
#include "engine/model/records/control_entries.h"
#include "engine/model/records/data_record.h"
#include "engine/model/records/model_record.h"
#include "engine/setup/codes.h"
#include "engine/setup/distance_scales.h"

namespace scales_back {

namespace {

using error_handler_type::add;
using error_handler_type::Msg;

std::string shown(double x) {
  char b[32];
  std::snprintf(b, sizeof b, "%.6g", x);
  return b;
}

constexpr double kNotAvailable = std::numeric_limits<double>::quiet_NaN();
// How closely a user-scale value must give back the internal one to count as holding it.
constexpr double kRoundTrip = 1e-8;

// ---------------------------------------------------------------------------------------------
// Distances.

struct Mapped {
  double user = 0.0;
  double jacobian = kNotAvailable;  // d internal / d user
  bool held = true;                 // the user's scale holds the value
};

Mapped distance_value(const lumexa::DistanceParameter& p, double h, double internal) {
  // No correlation at all is none in any unit.
  if (p.power != 0 && !(internal > 0.0)) return {internal, kNotAvailable, true};
  Mapped v;
  v.user = distance_scales::to_user(p, h, internal);
  const double back = distance_scales::to_internal(p, h, v.user);
  if (p.power == 0)
    v.held = std::isfinite(v.user) && std::fabs(back - internal) <= kRoundTrip * std::fabs(internal);
  else
    v.held = v.user > 0.0 && std::isfinite(v.user) &&
             std::fabs(std::log(back) - std::log(internal)) <= kRoundTrip * std::fabs(std::log(internal));
  if (v.held) v.jacobian = distance_scales::jacobian(p, h, internal, v.user);
  return v;
}

void not_held(error_handler_type::error_handler& err, const var_arrays::var_s& var, const lumexa::DistanceParameter& p,
              double h, double internal, double user) {
  const std::string name = p.k <= var.vparameters.size() ? var.vparameters(p.k).trimmed_string() : std::to_string(p.k);
  const std::string spacing = "the layout's median spacing between nearest neighbours, " + shown(h);
  std::string text;
  if (p.power == 0) {
    text = name + " cannot be represented in the units of the positions: it is " + shown(internal) +
           " times " + spacing + ", and is returned as " + shown(user);
  } else {
    text = name + " cannot be represented in the units of the positions: its correlation at distance 1 is exp(" +
           shown(std::log(internal) / std::pow(h, p.power)) + "), returned as " + shown(user) +
           "; at " + spacing + ", the correlation is " + shown(internal);
  }
  add(err, Msg(text).type(error_handler_type::kWarning));
}

// The number of every parameter's working variable in the AI matrix returned (0: none), as the
// last iteration numbered them (from the values it was formed at) less the scale placeholder it
// took out; empty when that numbering does not give the matrix's order.
std::vector<int32_t> working_variables(const var_arrays::var_s& var, const work_arrays::work_s& work,
                                       const class_model::model& m, const std::vector<double>& formed_at,
                                       double missing) {
  const int32_t np = var.ngamma;
  if (np < 1 || m.vparameters.size() < np || var.tgamma.size() < np || var.gmcstr.size() < np) return {};
  std::vector<int32_t> con(var.gmcstr.data(), var.gmcstr.data() + np), wv(static_cast<std::size_t>(np)),
      param(static_cast<std::size_t>(np));
  const bool at_formed = formed_at.size() >= static_cast<std::size_t>(np);
  const lumexa::View1<const double> values(at_formed ? formed_at.data() : m.vparameters.data(), np);
  const int32_t nfactp = var.nfrstg - 1;
  const int32_t s1 = var.nsect >= 1 ? section(var.nrsect, 1).scale_param() : 0;
  const int32_t scale = ai_iteration::scale_parameter(var.nsect, s1, nfactp, lumexa::View1<const int32_t>(var.tgamma.data(), np),
                                                      values, lumexa::View1<int32_t>(con.data(), np));
  int32_t nwv = ai_iteration::number_working_variables(np, values, missing, nfactp, scale,
                                                       lumexa::View1<int32_t>(wv.data(), np),
                                                       lumexa::View1<int32_t>(param.data(), np));
  const int64_t removed = work.ictl.allocated() && work.ictl.size() >= ctl::kRemovedScale ? work.ictl(ctl::kRemovedScale) : 0;
  if (removed > 0) {
    for (int32_t& w : wv)
      if (w == removed)
        w = 0;
      else if (w > removed)
        --w;
    --nwv;
  }
  if (nwv != m.nwv) return {};
  return wv;
}

void map_distances(error_handler_type::error_handler& err, const lumexa::Scales& scales, const var_arrays::var_s& var,
                   const work_arrays::work_s& work, const std::vector<double>& formed_at, reml_struct::reml_s& rs) {
  class_model::model& m = *rs.mres;
  const double missing = rs.data != nullptr ? rs.data->mvi : 0.0;
  const std::vector<int32_t> wv = working_variables(var, work, m, formed_at, missing);
  const int64_t nwv = m.nwv;
  for (const lumexa::DistanceScale& s : scales.distances)
    for (const lumexa::DistanceParameter& p : s.parameters) {
      const int32_t k = p.k;
      if (s.h == 1.0 || k < 1 || k > m.vparameters.size()) continue;
      const double internal = m.vparameters(k);
      const Mapped v = distance_value(p, s.h, internal);
      m.vparameters(k) = v.user;
      if (k <= m.nextvp.size()) m.nextvp(k) = distance_value(p, s.h, m.nextvp(k)).user;
      const int64_t row = 5 + k - var.nfrstg;
      if (m.trace.allocated() && k >= var.nfrstg && row <= m.trace.rows())
        for (int64_t c = 1; c <= m.trace.cols(); ++c) m.trace(row, c) = distance_value(p, s.h, m.trace(row, c)).user;
      // The derivatives were formed where the last likelihood was evaluated.
      const double J = static_cast<std::size_t>(k) <= formed_at.size()
                           ? distance_value(p, s.h, formed_at[static_cast<std::size_t>(k - 1)]).jacobian
                           : v.jacobian;
      // Scores and working variables are numbered from the first variance parameter.
      const int64_t q = int64_t{k} - var.nfrstg + 1;
      if (m.score.allocated() && q >= 1 && q <= m.score.size()) m.score(q) *= J;
      // The AI matrix returned is its inverse: the parameters' covariance, moved by d user / d internal.
      const int64_t w = static_cast<std::size_t>(k) <= wv.size() ? wv[static_cast<std::size_t>(k - 1)] : 0;
      if (w >= 1 && w <= nwv && m.ai.size() >= nwv * (nwv + 1) / 2)
        for (int64_t j = 1; j <= nwv; ++j) m.ai(lumexa::packed_index(w, j)) /= j == w ? J * J : J;
      for (int64_t e = 1; e <= rs.wrkv_col.size() && e <= rs.wrkv_val.size(); ++e)
        if (rs.wrkv_col(e) == q) rs.wrkv_val(e) *= J;
      if (!v.held) not_held(err, var, p, s.h, internal, v.user);
    }
}

}  // namespace

void map_back(error_handler_type::error_handler& err, const lumexa::Scales& scales, const var_arrays::var_s& var,
              const work_arrays::work_s& work, const std::vector<double>& formed_at, reml_struct::reml_s& rs) {
  if (rs.mres == nullptr) return;
  map_distances(err, scales, var, work, formed_at, rs);
}

}  // namespace scales_back
