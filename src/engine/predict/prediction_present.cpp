/*
 * Builds the weights that average predictions over the cells of the present factors' levels.
 * present_table first gives each present factor a size and a stride over one mixed-radix table
 * key. Each factor then belongs to group 1 or, optionally, group 2, and data records are counted
 * per group cell. Cells holding levels that the request leaves out are dropped. The group weights
 * are then either equal across nonempty cells that share their classify levels, or taken from the
 * user's PRWTS list. weight_of later splits a whole-table key into its group keys and multiplies
 * the two group weights.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/model/messages/core_messages.h"
#include "engine/model/records/data_record.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/state/fit_context.h"
#include "engine/model/text/strings.h"
#include "engine/predict/prediction_work.h"
#include "engine/setup/term_table.h"

namespace predict_arrays {

namespace {

using error_handler_type::add;
using error_handler_type::Msg;

// Weight tables of more cells than this are not formed: the user's list would be that long.
constexpr int64_t kMaxWeightCells = int64_t{1} << 24;
// Explicit weights across more present factors than this are refused, and reordered across at
// most this many.
constexpr std::size_t kMaxPrwtsFactors = 9;
// Used only to refuse a PRWTS list whose present order differs from the table's own order across
// more factors than this.
constexpr std::size_t kMaxReorderFactors = 5;
// Weights on empty cells: the first this many are named.
constexpr int32_t kNamedEmptyWeights = 10;

// Rounds half away from zero: 2.5 gives 3, and -2.5 gives -3.
int32_t nearest(double v) { return static_cast<int32_t>(v >= 0 ? v + 0.5 : v - 0.5); }

std::string g13(double v) { return strings::to_string_real_wp(v, "G13.6"); }

// The data column of the response, 0 when none is known.
int32_t response_column(const inter_arrays::inter_s& t) {
  // The first factor with a positive plusnn entry gives the response, as a 1-based data column.
  for (int32_t f = 1; f <= t.nfact; ++f)
    if (t.plusnn.allocated() && f <= t.plusnn.ubound() && t.plusnn(f) > 0) return inter_arrays::term(t, f).column0() + 1;
  return 0;
}

// A value counts as missing if it equals the data's own missing-value code or is an R missing
// value.
bool missing(const class_data::data& d, double v) { return v == d.mvi || api_utilities::r_is_missing(v); }

using cell_counts = std::unordered_map<int64_t, int64_t>;

// Sizes and steps of the present factors' levels over the whole table; fails when the table
// would overflow.
int32_t table_sizes(const predict_s& ps, present_weights& pw, int64_t& cells) {
  const std::size_t np = ps.present.size();
  // Walks from the last factor, which gets stride 1; for example, sizes 3 and 4 give strides 4 and
  // 1 and 12 cells.
  for (std::size_t j = np; j-- > 0;) {
    const base_factor& b = ps.uname[static_cast<std::size_t>(ps.present[j])];
    pw.size[j] = b.levels;
    pw.stride[j] = cells;
    // Overflow is checked against INT32_MAX before the multiply; a factor with no data column or
    // no levels fails the same way, and the message lists every factor's size.
    if (b.column < 1 || b.levels < 1 || cells > INT32_MAX / std::max(b.levels, 1)) {
      std::string sizes;
      for (const int32_t u : ps.present) sizes += " " + std::to_string(ps.uname[static_cast<std::size_t>(u)].levels);
      w6vcormsg(ps.context().einfo, " *Error* Overflow forming !PRESENT table with factor sizes" + sizes, 4);
      return 1;
    }
    cells *= b.levels;
  }
  return 0;
}

// Within a group, its factors in request order, the last the least significant digit.
std::vector<int64_t> group_strides(const present_weights& pw) {
  const std::size_t np = pw.size.size();
  std::vector<int64_t> gstride(np, 1);
  // Indexed by group number 1 or 2; slot 0 is unused.
  int64_t span[3] = {1, 1, 1};
  // Strides count only the factors of the same group; for example, A(3, group 1), B(2, group 2)
  // and C(4, group 1) give C stride 1, B stride 1 and A stride 4.
  for (std::size_t j = np; j-- > 0;) {
    gstride[j] = span[pw.group[j]];
    span[pw.group[j]] *= pw.size[j];
  }
  return gstride;
}

int32_t level_of(const present_weights& pw, const std::vector<int64_t>& gstride, int64_t key, std::size_t j) {
  // Gives the 1-based level of factor j held in a group key.
  return static_cast<int32_t>((key / gstride[j]) % pw.size[j]) + 1;
}

// Records per combination of each group's levels; a record without a level of every present
// factor, or without a response, is not counted.
void count_cells(const predict_s& ps, const inter_arrays::inter_s& t, const class_data::data& d,
                 const present_weights& pw, const std::vector<int64_t>& gstride, bool two, cell_counts count[3]) {
  const std::size_t np = ps.present.size();
  const int32_t ycol = response_column(t);
  const bool have_data = d.dta.data() != nullptr && d.nrow > 0;
  for (int32_t r = 1; have_data && r <= d.nrow; ++r) {
    // A record with a missing response is skipped; when no response column is known, no record is
    // skipped for this reason.
    if (ycol >= 1 && ycol <= d.ncol && missing(d, class_data::element(d, r, ycol))) continue;
    int64_t key[3] = {0, 0, 0};
    bool placed = true;
    for (std::size_t j = 0; j < np && placed; ++j) {
      const base_factor& b = ps.uname[static_cast<std::size_t>(ps.present[j])];
      const double v = class_data::element(d, r, b.column);
      // A missing level becomes 0, which fails the range check, so the record is not counted.
      const int32_t l = missing(d, v) ? 0 : nearest(v);
      placed = l >= 1 && l <= pw.size[j];
      // Each factor's digit goes only into its own group's key.
      key[pw.group[j]] += static_cast<int64_t>(l - 1) * gstride[j];
    }
    if (!placed) continue;
    // count[1] and count[2] hold the two groups; count[0] is never filled.
    count[1][key[1]] += 1;
    if (two) count[2][key[2]] += 1;
  }

  // Levels the request leaves out of a present factor (or the classify values of one the table
  // classifies by) empty their cells.
  std::vector<std::vector<char>> keep(np);
  for (std::size_t j = 0; j < np; ++j) {
    // Sized to the level count plus one so that levels can index it directly from 1.
    keep[j].assign(static_cast<std::size_t>(pw.size[j]) + 1, 0);
    for (double v : ps.present_values[j]) {
      const int32_t l = nearest(v);
      if (l >= 1 && l <= pw.size[j]) keep[j][static_cast<std::size_t>(l)] = 1;
    }
  }
  for (int32_t g = 1; g <= (two ? 2 : 1); ++g)
    for (auto it = count[g].begin(); it != count[g].end();) {
      bool kept = true;
      for (std::size_t j = 0; j < np && kept; ++j)
        if (pw.group[j] == g) kept = keep[j][static_cast<std::size_t>(level_of(pw, gstride, it->first, j))] != 0;
      // erase returns the following iterator, so the loop neither skips nor revisits a cell.
      it = kept ? std::next(it) : count[g].erase(it);
    }
}

// Equal weights over each group's nonempty cells that share the cell's classify levels.
void equal_weights(const predict_s& ps, present_weights& pw, const std::vector<int64_t>& gstride, bool two,
                   const cell_counts count[3]) {
  const std::size_t np = ps.present.size();
  for (int32_t g = 1; g <= (two ? 2 : 1); ++g) {
    // Packs the group's classify-factor levels in base size+1, so that cells with different
    // classify levels get different class keys.
    auto klass = [&](int64_t key) {
      int64_t k = 0;
      for (std::size_t j = 0; j < np; ++j)
        if (pw.group[j] == g && ps.uname[static_cast<std::size_t>(ps.present[j])].how == role::classify)
          k = k * (pw.size[j] + 1) + level_of(pw, gstride, key, j);
      return k;
    };
    std::unordered_map<int64_t, int64_t> members;
    for (const auto& [key, n] : count[g]) members[klass(key)] += 1;
    auto& out = g == 1 ? pw.weight : pw.second;
    // For example, if three nonempty cells share a classify level, each gets 1/3, and the weights
    // within each class sum to 1.
    for (const auto& [key, n] : count[g]) out[key] = 1.0 / static_cast<double>(members[klass(key)]);
  }
}

// The user's weights of the present cells, in the request's order of the present factors.
int32_t user_weights(const predict_s& ps, present_weights& pw, int64_t cells, const cell_counts& count1) {
  const std::size_t np = ps.present.size();
  if (np > kMaxPrwtsFactors) {
    w6vcormsg(ps.context().einfo, "The PRWTS list has too many factors", 3);
    return 1;
  }
  if (cells > kMaxWeightCells) {
    w6vcormsg(ps.context().einfo, "The PRWTS list is longer than this engine takes", 3);
    return 1;
  }
  // The table's own order: classify factors first, the others in model order.
  std::vector<int32_t> own(ps.present);
  // Classify factors rank by their classify position, and others rank after all of them by index;
  // stable_sort keeps the request order among ties.
  auto rank = [&](int32_t u) {
    const auto c = std::find(ps.classify.begin(), ps.classify.end(), u);
    return c != ps.classify.end() ? static_cast<int64_t>(c - ps.classify.begin())
                                  : static_cast<int64_t>(ps.classify.size()) + u;
  };
  std::stable_sort(own.begin(), own.end(), [&](int32_t a, int32_t b) { return rank(a) < rank(b); });
  const std::size_t given = ps.prwts.size();
  const int64_t p = cells;
  const bool short_list = static_cast<int64_t>(given) < p;
  // When the request's present order differs from the table's own order, a short list is refused,
  // as is a list across more than kMaxReorderFactors factors.
  if (own != ps.present) {
    if (short_list) {
      w6vcormsg(ps.context().einfo, "The PRWTS list is short and not in the order required", 2);
      w6vcormsg(ps.context().einfo, "Either expand the list or reorder !PRESENT list and !PRWTS list", 2);
      return 1;
    }
    if (np > kMaxReorderFactors) {
      w6vcormsg(ps.context().einfo, "Too many terms in PRESENT for Reordering", 2);
      return 1;
    }
  }
  // One slot per cell; as many given weights as fit are copied into the leading slots.
  std::vector<double> w(static_cast<std::size_t>(p), 0.0);
  for (int64_t c = 0; c < p && c < static_cast<int64_t>(given); ++c) w[static_cast<std::size_t>(c)] = ps.prwts[static_cast<std::size_t>(c)];
  if (short_list) {
    // The given weights go to the nonempty cells in order, the last weight to the last one.
    w[static_cast<std::size_t>(p - 1)] = -static_cast<double>(given);
    int64_t g = static_cast<int64_t>(given), met = 0;
    // Hands the given weights out backwards from the last nonempty cell, with empty cells getting
    // 0. For example, with 2 weights and 4 cells where cell 2 is empty, cells 4 and 3 get prwts[1]
    // and prwts[0], and g ends at -1.
    for (int64_t c = p; c >= 1; --c) {
      double& slot = w[static_cast<std::size_t>(c - 1)];
      if (count1.find(c - 1) == count1.end()) {
        slot = 0.0;
        continue;
      }
      ++met;
      if (--g >= 0) slot = ps.prwts[static_cast<std::size_t>(g)];
    }
    // g ends as given minus the nonempty cells met, so nonzero means a mismatch; the message is
    // raised and the weights are still stored.
    if (g != 0) {
      w6vcormsg(ps.context().einfo, "PRWTS list was short and does not match non-zero cell count", 3);
      w6vcormsg(ps.context().einfo, " Short  PRWTS list has " + std::to_string(given) + " values but the table has " + std::to_string(met) +
                    " nonempty cells",
                core_msg::kContinuation);
    }
  }
  int32_t zeroed = 0;
  // A nonzero weight on an empty cell is zeroed; only the first kNamedEmptyWeights such cells are
  // named, but all of them are counted.
  for (int64_t c = 1; c <= p; ++c) {
    double& slot = w[static_cast<std::size_t>(c - 1)];
    if (slot == 0.0 || count1.find(c - 1) != count1.end()) continue;
    if (++zeroed <= kNamedEmptyWeights)
      add(ps.context().einfo, Msg(" Possible Error in PRWTS list order [predict 1 ]: Weight " + g13(slot) + " for empty cell " +
                     std::to_string(c) + " is treated as ZERO")
                     .type(error_handler_type::kError));
    slot = 0.0;
  }
  if (zeroed > 0) {
    w6verror(ps.context().einfo, "Errors in PREDICT: weights for empty cells", 2);
    add(ps.context().einfo, Msg(" Warning: " + std::to_string(zeroed) + " weights were zeroed; check cell counts.")
                   .type(error_handler_type::kContinuation));
  }
  // Only nonzero weights are stored, and weight_of returns 0 for any key that is absent.
  for (int64_t c = 0; c < p; ++c)
    if (w[static_cast<std::size_t>(c)] != 0.0) pw.weight[c] = w[static_cast<std::size_t>(c)];
  return 0;
}

}  // namespace

// Splits the key into digits by stride and size, then rebuilds each group's key with the last
// factor least significant, as group_strides does. When no factor is in group 2, s2 stays 1 and
// the group-1 weight alone is returned.
double present_weights::weight_of(int64_t key) const {
  int64_t k1 = 0, k2 = 0, s1 = 1, s2 = 1;
  for (std::size_t j = size.size(); j-- > 0;) {
    const int64_t digit = (key / stride[j]) % size[j];
    if (!group.empty() && group[j] == 2) {
      k2 += digit * s2;
      s2 *= size[j];
    } else {
      k1 += digit * s1;
      s1 *= size[j];
    }
  }
  const auto a = weight.find(k1);
  if (a == weight.end()) return 0.0;
  if (s2 == 1) return a->second;
  const auto b = second.find(k2);
  return b == second.end() ? 0.0 : a->second * b->second;
}

int32_t present_table(const predict_s& ps, const inter_arrays::inter_s& t, const class_data::data& d,
                      present_weights& pw) {
  const std::size_t np = ps.present.size();
  // Resets any earlier contents so that sizes and maps start empty.
  pw = present_weights{};
  pw.size.assign(np, 0);
  pw.stride.assign(np, 1);
  pw.group = ps.present_group;
  // A group list that does not match the present factors puts every factor in group 1.
  if (pw.group.size() != np) pw.group.assign(np, 1);
  const bool two = std::find(pw.group.begin(), pw.group.end(), 2) != pw.group.end();
  int64_t cells = 1;
  if (table_sizes(ps, pw, cells) != 0) return 1;
  // User weights cannot be combined with a second present group.
  if (two && !ps.prwts.empty()) {
    w6vcormsg(ps.context().einfo, "PRWTS weights are not taken with a second present list", 3);
    return 1;
  }
  const std::vector<int64_t> gstride = group_strides(pw);
  cell_counts count[3];
  count_cells(ps, t, d, pw, gstride, two, count);
  // Without PRWTS, each group gets equal weights and the call always succeeds.
  if (ps.prwts.empty()) {
    equal_weights(ps, pw, gstride, two, count);
    return 0;
  }
  return user_weights(ps, pw, cells, count[1]);
}

}  // namespace predict_arrays
