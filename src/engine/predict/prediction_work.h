// The prediction work record (`predict_s`) of the fit's one prediction table and the routines
// that fill it: classification of the request against the term table (`prd_struc`), one design
// row per cell (`w6vprd`), the reduction of the rows through the factored equations of the final
// pass (`absorb_rows`), the
// standard errors of differences (`w6vsed`) and the report into the model's `predict` record
// (`aipvals`) with its heading.
#ifndef LUMEXA_ENGINE_PREDICT_PREDICTION_WORK_H
#define LUMEXA_ENGINE_PREDICT_PREDICTION_WORK_H

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/equations/prediction_absorb.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/model/state/fit_context.h"

namespace predictions {
struct predict;
}
namespace inter_arrays {
struct inter_s;
}
namespace class_data {
struct data;
}
namespace work_arrays {
struct work_s;
}

namespace predict_arrays {

// Row status: estimable, never given a weight, not estimable from the data.
constexpr int32_t kEstimable = 1;
constexpr int32_t kEmpty = 0;
constexpr int32_t kAliased = -1;
// Figure of an unusable variance or standard error.
constexpr double kUnusable = 1e37;

// One sparse design row: equations ascending, each once.
struct design_row {
  std::vector<int32_t> eq;
  std::vector<double> val;
  // Adds v on equation e (kept even when the sum is 0, as a design entry is).
  void add(int32_t e, double v);
};

// How a base name of the model takes part in the table.
enum class role { classify, averaged, weighted, covariate_mean, ignored, present, none };

struct base_factor {
  std::string name;      // base name
  int32_t factor = 0;    // first term-table index with this base name
  int32_t column = 0;    // data column (1-based), 0 for none
  int32_t levels = 0;    // flevel of that factor
  bool fixed = false;    // a factor of some fixed or sparse term
  bool covariate = false;
  role how = role::none;
  int32_t present = 0;          // position in the request's present list, 0 for none
  int32_t assoc = -1;           // entry of its association list, -1 for none
  int32_t assoc_group = 0;      // which association list (0 the first)
  std::vector<double> weights;  // explicit averaging weights
};

struct predict_s {
  // The context of the fit the table belongs to (messages, bisquare grid, marker settings, the
  // missing-value code); set by prd_struc.
  lumexa::FitContext* ctx = nullptr;
  lumexa::FitContext& context() const { return *ctx; }
  std::vector<base_factor> uname;
  std::vector<int32_t> classify;              // uname positions (0-based), request order
  std::vector<std::vector<double>> values;    // per classify name: levels or covariate values
  int64_t ncells = 0;
  int32_t request = 0;                        // 1 variance matrix, 2 SEDs, 3 both
  bool parallel = false;                      // classify factors walked together, not crossed
  bool direct = false;                        // every factor of levels at the cell's level, none averaged
  bool abandoned = false;                     // the table cannot be formed (messages given)
  int32_t link = 1;                           // link code of the first trait (1 identity)
  bool aliased_request = false;
  // Classify covariates predicted at the tabulated points of their spline, polynomial or Legendre
  // term: per such name its classify position (1-based) and its points (`pvdpclass`, `pvdpsize`,
  // `pvdpoints` of the record).
  std::vector<int32_t> spline_class;
  std::vector<std::vector<double>> spline_points;
  bool term_list = false;                     // an ignore/use list applies
  std::vector<int32_t> term_code;             // per model term (equation order): -1 ignored, 1 used, 0
  // Rows: the cells in odometer order (first classify name slowest), then, when neither the
  // variance matrix nor SEDs are asked for, the sum row of the table.
  std::vector<design_row> rows;
  std::vector<int32_t> status;
  std::vector<double> pv;
  // Variances only: vb[r] the variance of row r. Otherwise the packed lower triangle by rows.
  std::vector<double> vb;
  // Averaging over the combinations present in the data: the present factors (uname positions,
  // request order, the first the most significant digit of a present cell), the levels each may
  // take (a classify factor's values, or the levels named for it, or all), and the user's weights
  // of the present cells (`prwts`, request order; empty for equal weights of the present cells).
  std::vector<int32_t> present;
  std::vector<int32_t> present_group;  // 1 the present list, 2 the second present list
  std::vector<std::vector<double>> present_values;
  std::vector<double> prwts;
  // Associated (nested) factors, one or two lists, each outer first: which level of the entry
  // before each level of an entry occurs with in the data (parent, 0: the level does not occur),
  // and the averaging weights of every entry's levels for the table; `classified` the entry the
  // table classifies by (-1 none).
  struct association {
    std::vector<int32_t> entry;  // uname positions
    std::vector<std::vector<int32_t>> parent;
    std::vector<std::vector<char>> occurs;
    std::vector<std::vector<double>> weight;
    int32_t classified = -1;
    // Level of entry `to` (< k) that level l of entry k is nested in; 0 when it never occurs.
    int32_t outer(int32_t k, int32_t l, int32_t to) const;
  };
  std::vector<association> assoc;
  bool unpredictable = false;                 // a term kind the rows cannot express
  std::string unpredictable_name;
  int64_t pool_cells = 0;                     // row cells the reduction may hold at once
  bool absorbed = false;                      // the final pass has reduced the rows
  bool pool_short = false;                    // ... and ran out of row cells

  bool variances_only() const { return request == 0; }
  int64_t npvals() const { return static_cast<int64_t>(rows.size()); }
  // Words of the prediction workspace the table needs before its rows exist: values, headers,
  // variance block and the requested matrices.
  int64_t table_words() const;
};

// Classification: base names, roles, classify values, table size, in the fit context `ctx`, which
// the table keeps. Fatal messages on its message record ("<name> is not in the model, unable to predict using it", routine "PRD_STRUC"); returns 0 or 1.
// `w` gives the tabulated points of spline-kind terms, at which their covariates are classified.
int32_t prd_struc(lumexa::FitContext& ctx, predict_s& ps, const predictions::predict& request, const inter_arrays::inter_s& t,
                  const class_data::data& d, const work_arrays::work_s* w = nullptr);

// The weights of the present cells (combinations of the present factors' levels; key from 0 in
// the request's order of the factors, the first the most significant digit): equal over the
// combinations that the data hold for the cell's classify levels, or the user's weights.
struct present_weights {
  std::vector<int32_t> size;    // level count per present factor
  std::vector<int64_t> stride;  // key step per level
  std::unordered_map<int64_t, double> weight;  // nonzero weights only
  // With a second present list the weight of a cell is the product of its two groups' weights,
  // each on its own group's key (the cell key's digits of that group's factors).
  std::vector<int32_t> group;
  std::unordered_map<int64_t, double> second;
  double weight_of(int64_t key) const;
};
// Returns 0, or 1 when the table cannot be formed (the messages are on the table's context).
int32_t present_table(const predict_s& ps, const inter_arrays::inter_s& t, const class_data::data& d,
                      present_weights& pw);

// The nesting of the associated factors in the data and their averaging weights for the table.
// Returns 0, or 1 when the association cannot be formed (the messages are on the table's context).
int32_t associate_levels(predict_s& ps, const inter_arrays::inter_s& t, const class_data::data& d);

// Design rows of every cell (and the sum row). Returns 0, or 1 when a model term of the table
// cannot be expressed in a row (`unpredictable` is then set).
// `w` gives the tabulated points and bases of spline, polynomial and model-by-frame terms.
int32_t w6vprd(predict_s& ps, const inter_arrays::inter_s& t, const class_data::data& d,
               const work_arrays::work_s* w = nullptr);

// Carries the rows through the factored equations of the final pass (`in` holds the store, the
// row ends, the inverse pivots, the order and the dense exchanges): predicted values, their
// (co)variances before the scale and the statuses (a row without entries is empty, one that
// loads on a singular equation aliased). Returns 0, or fault_codes::kSpace when the rows'
// cells passed `pool_cells` (the table is then left out).
int32_t absorb_rows(predict_s& ps, mme::PredictionRows& in);

// SEDs of one table: the packed (co)variance rows of n cells with their statuses. Writes the
// variance matrix (odd request) and then the SEDs (request / 2 == 1) after `out`'s end, and the
// minimum, mean and maximum SED into avsed[1..3] when any pair counts.
void w6vsed(const std::vector<double>& packed, const std::vector<int32_t>& status, int32_t n, int32_t request,
            std::vector<double>& out, double avsed[4]);

// A predicted value x and its standard error s on the data scale of link code `link` (2 logit,
// 3 probit, 4 complementary log-log, 5 log, 6 square root, 7 inverse; 9 to 11 as the engine's
// other links): the inverse link at x and the half-difference of it at x - s and x + s (one-sided
// for the logit, hence signed). Other codes give 0 and 0.
void retran(int32_t link, double x, double s, double& value, double& se);

// "text," becomes "text " when character `length` is a comma.
void delcom(std::string& text, std::size_t length);

// The table into the `predict` record: prdvals, prdlevs, l_prdlevs, avsed, vcov, npvals, the
// heading.
void aipvals(const predict_s& ps, predictions::predict& p, const inter_arrays::inter_s& t,
             const class_data::data& d);

}  // namespace predict_arrays

#endif
