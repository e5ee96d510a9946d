// What the GLM working-variate passes share: the design store they rewrite, the column means of
// their starting values, the texts of their data checks and the end of a pass (bounds warning,
// invalid data, deviance and how far the pass moved the linear predictors).
#ifndef LUMEXA_ENGINE_FIT_GLM_GLM_PASS_H
#define LUMEXA_ENGINE_FIT_GLM_GLM_PASS_H

#include <cstdint>
#include <string>
#include <vector>

#include "engine/fit/glm/glm_step.h"
#include "engine/model/iteration/iteration_args.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/state/fit_context.h"
#include "engine/setup/workspace.h"

namespace class_data { struct data; }
namespace class_model { struct model; }

namespace glm {

// The design store of the fit: values from word kyxz + 1, equations from integer kdcopy + 1 of the
// lower view, 0-based row starts at integer key + r.
struct DesignStore {
  double* values = nullptr;
  lumexa::IntView1 codes;
  lumexa::IntView1 starts;
  int64_t entries = 0;
  int32_t records = 0;

  bool bind(work_arrays::work_s& w);
  // 0-based position of record r's response, -1 when outside the store.
  int64_t start(int32_t r) const;
  // x'b of the record whose response sits at 0-based position s.
  double xb(int64_t s, const double* soln, int32_t neq) const;
};

// How the value of trait value k's response column becomes its observation: as read, or the
// indicator of category k when the response factor is an at() level ("at"), a grouping of levels
// ("gpf") or one category column shared by every trait value.
struct CategoryCoding {
  enum class Kind { read, at, grouped, shared };
  Kind kind = Kind::read;
  int32_t k = 1;
  double level = 0.0;                    // the at() level of trait value k
  lumexa::View1<const double> groups;    // group of each level of a "gpf" factor
  // The observation of value y; a missing value stays missing.
  double code(double y, double mvi) const;
  bool indicator() const { return kind != Kind::read; }
};

// The coding of trait value k (its response factor kplusf(k) in the term table); `shared` says
// that the trait values read one category column.
CategoryCoding category_coding(iteration_seam::iteration_args& a, int32_t k, bool shared);

// Mean of the present values of data column col; `any` (when given) says whether there was one.
double column_mean(const class_data::data& d, int32_t col, bool* any = nullptr);

// The data row of the offset column, or the missing-value code without an offset column.
double row_offset(const class_data::data& d, int32_t ocol, int32_t row);

// A real with 3 decimals and no leading blanks, as the data-check messages write it.
std::string fixed3(double v);

// The fatal message of the GLM step (routine "AIGLMM").
void step_fatal(error_handler_type::error_handler& err, const std::string& text);

// Whether the known store has room for `words` GLM weights from its weights location.
bool weights_fit(const iteration_seam::iteration_args& a, int64_t words);

// Ends a pass whose deviance terms sum to m.deviance: the debug line, the bounds warning from the
// context's bound counters (1 after the tenth GLM iteration), the invalid-data message (0 with a
// fatal message), else the deviance times -2 and the largest move from the last pass's predictors
// kept in `tab`. Returns as aiglmm.
int32_t end_pass(lumexa::FitContext& ctx, class_model::model& m, int32_t it, int32_t invalid, bool debug,
                 std::vector<double>&& etas, StepState& tab);

}  // namespace glm

#endif
