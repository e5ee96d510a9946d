#include "engine/setup/distance_scales.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "engine/setup/codes.h"

namespace distance_scales {

namespace {

constexpr int32_t kHeaderWords = 4;

// The nearest positive distance from point i of the block [first, last) whose points `order` lists
// by their first coordinate; 0 when there is none. The scan stops once the first coordinate alone
// is as far as the nearest found.
double nearest(const std::vector<double>& c, int32_t stride, const std::vector<int64_t>& order, int64_t first,
               int64_t last, int64_t at) {
  const int64_t i = order[static_cast<std::size_t>(at)];
  auto coord = [&](int64_t p, int32_t d) { return c[static_cast<std::size_t>(p * stride + d)]; };
  double best = HUGE_VAL;
  auto look = [&](int64_t other) {
    const int64_t p = order[static_cast<std::size_t>(other)];
    const double dx = coord(p, 0) - coord(i, 0);
    if (std::fabs(dx) >= best) return false;
    double ss = dx * dx;
    for (int32_t d = 1; d < stride; ++d) ss += (coord(p, d) - coord(i, d)) * (coord(p, d) - coord(i, d));
    const double dist = stride == 1 ? std::fabs(dx) : std::sqrt(ss);
    if (dist > 0.0) best = std::min(best, dist);
    return true;
  };
  for (int64_t o = at + 1; o < last && look(o);) ++o;
  for (int64_t o = at - 1; o >= first && look(o);) --o;
  return std::isfinite(best) ? best : 0.0;
}

// The parameters of metric structure j whose values depend on the unit of distance.
std::vector<lumexa::DistanceParameter> parameters_of(const var_arrays::var_s& var, int32_t j) {
  const auto st = structure(var.struc, j);
  const int32_t code = st.sub_code();
  std::vector<int32_t> own;
  for (int32_t q = st.first_param(); q < st.first_param() + st.nparam(); ++q)
    if (q >= 1 && q <= var.ngamma && q != st.variance_param()) own.push_back(q);
  std::vector<lumexa::DistanceParameter> out;
  if (code == metric_code::kExp || code == metric_code::kEuc || code == metric_code::kGau) {
    // One correlation per axis at most; each is rho^(d^p).
    for (std::size_t i = 0; i < own.size() && i < 2; ++i) out.push_back({own[i], code == metric_code::kGau ? 2 : 1});
  } else if (code == metric_code::kSph || code == metric_code::kCir || code == metric_code::kLv ||
             code == metric_code::kMatern) {
    if (!own.empty()) out.push_back({own.front(), 0});
  }
  return out;
}

// A value the user gave fixed, or tied to another parameter, keeps its meaning only in the
// user's units.
bool user_bound(const var_arrays::var_s& var, int32_t k) {
  if (k <= var.gmcstr.size() && var.gmcstr(k) == gmcstr_code::kFixed) return true;
  return var_arrays::tied(var, k);
}

// Column of the known store that holds structure j's layout (as the structure looks it up), 0 when none.
int64_t layout_entry(const known_arrays::known_s& known, const var_arrays::var_s& var, int32_t j) {
  for (int64_t k = 1; k <= known.nainv; ++k) {
    const auto e = known_arrays::entry(known.locainv, k);
    if (e.size() == structure(var.struc, j).order() && e.form() == known_arrays::form::kMetricBase + j) return k;
  }
  return 0;
}

}  // namespace

double median_spacing(const std::vector<double>& coords, int32_t stride, const std::vector<int64_t>& block_starts) {
  if (stride < 1) return 1.0;
  const int64_t n = static_cast<int64_t>(coords.size()) / stride;
  std::vector<int64_t> starts = block_starts.empty() ? std::vector<int64_t>{0} : block_starts;
  starts.push_back(n);
  std::vector<int64_t> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), int64_t{0});
  std::vector<double> spacing;
  spacing.reserve(static_cast<std::size_t>(n));
  for (std::size_t b = 0; b + 1 < starts.size(); ++b) {
    const int64_t first = std::clamp<int64_t>(starts[b], 0, n), last = std::clamp<int64_t>(starts[b + 1], first, n);
    std::sort(order.begin() + first, order.begin() + last, [&](int64_t a, int64_t c) {
      return coords[static_cast<std::size_t>(a * stride)] < coords[static_cast<std::size_t>(c * stride)];
    });
    for (int64_t at = first; at < last; ++at) {
      const double d = nearest(coords, stride, order, first, last, at);
      if (d > 0.0) spacing.push_back(d);
    }
  }
  if (spacing.empty()) return 1.0;
  const std::size_t half = spacing.size() / 2;
  std::nth_element(spacing.begin(), spacing.begin() + static_cast<std::ptrdiff_t>(half), spacing.end());
  double h = spacing[half];
  if (spacing.size() % 2 == 0) h = (h + *std::max_element(spacing.begin(), spacing.begin() + static_cast<std::ptrdiff_t>(half))) / 2.0;
  return std::isfinite(h) && h > 0.0 ? h : 1.0;
}

double to_internal(const lumexa::DistanceParameter& p, double h, double user) {
  if (h == 1.0) return user;
  if (p.power == 0) return user / h;
  return std::exp(std::log(user) * std::pow(h, p.power));
}

double to_user(const lumexa::DistanceParameter& p, double h, double internal) {
  if (h == 1.0) return internal;
  if (p.power == 0) return internal * h;
  return std::exp(std::log(internal) / std::pow(h, p.power));
}

double jacobian(const lumexa::DistanceParameter& p, double h, double internal, double user) {
  if (p.power == 0) return 1.0 / h;
  return std::pow(h, p.power) * internal / user;
}

void scale_layouts(known_arrays::known_s& known, const var_arrays::var_s& var, lumexa::Scales& scales) {
  scales.distances.clear();
  for (int32_t j = 1; j <= var.nstruc && j <= var.struc.cols(); ++j) {
    if (structure(var.struc, j).model() != model_code::kMetric) continue;
    const std::vector<lumexa::DistanceParameter> params = parameters_of(var, j);
    if (params.empty()) continue;
    lumexa::DistanceScale s;
    s.structure = j;
    for (const lumexa::DistanceParameter& p : params) {
      bool listed = false;
      for (const lumexa::DistanceScale& o : scales.distances)
        for (const lumexa::DistanceParameter& q : o.parameters) listed = listed || q.k == p.k;
      if (!listed) s.parameters.push_back(p);
    }
    // Listed in the user's units unless scaled below.
    scales.distances.push_back(s);
    if (std::any_of(params.begin(), params.end(), [&](const auto& p) { return user_bound(var, p.k); })) continue;
    const int64_t at = layout_entry(known, var, j);
    if (at == 0) continue;  // the structure reports its missing layout itself
    const auto e = known_arrays::entry(known.locainv, at);
    const int64_t n = e.size(), first = e.first_value(), words = e.words();
    if (n < 1 || words < 1 || words + kHeaderWords - 1 > known.llainv.size()) continue;
    const int32_t stride = known.llainv(words + 1);
    if (stride < 1 || first < 1 || first + n * stride - 1 > known.ainv.size()) continue;
    std::vector<double> coords(&known.ainv(first), &known.ainv(first) + n * stride);
    // A layout in blocks: the pairs after the header give each point the first point of its run.
    std::vector<int64_t> starts;
    if (known.llainv(words + 3) >= 2 && words + kHeaderWords + 2 * n - 1 <= known.llainv.size())
      for (int64_t i = 1; i <= n; ++i)
        if (known.llainv(words + kHeaderWords + 2 * i - 1) == i) starts.push_back(i - 1);
    double h = median_spacing(coords, stride, starts);
    // Parameters already measured in another layout's scale keep it.
    for (const lumexa::DistanceScale& o : scales.distances)
      for (const lumexa::DistanceParameter& q : o.parameters)
        for (const lumexa::DistanceParameter& p : params)
          if (p.k == q.k && o.structure != j) h = o.h;
    for (int64_t i = 0; i < n * stride; ++i) known.ainv(first + i) /= h;
    scales.distances.back().h = h;
  }
}

}  // namespace distance_scales
