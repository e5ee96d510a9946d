// GLM family and link codes of the traits, the missing-value term, the GLM working vector and the
// quadrature record and space (module `work_arrays`, continued).
#ifndef LUMEXA_ENGINE_SETUP_GLM_CODES_H
#define LUMEXA_ENGINE_SETUP_GLM_CODES_H

#include <cstdint>
#include <string_view>

#include "engine/model/arrays/owned_array.h"
#include "engine/model/messages/error_handler.h"
#include "engine/setup/workspace.h"

namespace work_arrays {

// Codes of a family or link name (trimmed, case counts); -1 when not listed.
int32_t family_code(std::string_view name);
int32_t link_code(std::string_view name);

// kfam(c) / klnk(c) of every family c of the residual. The record has room for two traits; a
// third family's codes have no place and are ignored.
void glm_dist(work_s& w, const reml_struct::reml_s& rs);
void glm_link(work_s& w, const reml_struct::reml_s& rs);
// mvinclude = 0; mvmeth = the first table index whose facnam is "mv", else -1.
void mvalue_method(work_s& w, const inter_arrays::inter_s& inter);
// Allocates glmwk with nrow_yxz zeros; the allocation status (0 on success).
int32_t glm_space(work_s& w);
// Response columns kept per record: responses with "ISMV", threshold levels with "ASMN", else 1.
int32_t y_keep(const reml_struct::reml_s& rs);

// The quadrature record qi (11 entries) and its companion qc (50 entries).
constexpr int32_t kQiLength = 11;
constexpr int32_t kQcLength = 50;
namespace qi_entry {
constexpr int32_t kTerm = 1;
constexpr int32_t kZcol = 2;
constexpr int32_t kThird = 3;
constexpr int32_t kPoints = 4;  // points less one
constexpr int32_t kZqa = 5;
constexpr int32_t kZqw = 6;
constexpr int32_t kZwrk = 7;
constexpr int32_t kZwz = 8;
constexpr int32_t kQzz = 9;
constexpr int32_t kZval = 10;
constexpr int32_t kActrow = 11;
}  // namespace qi_entry

void init_qi(lumexa::View1<int32_t> qi, lumexa::View1<int32_t> qc);

// Arguments of the fit control's quadrature set-up (quiniw): random effects per group, active
// rows, the workspace from word zval, the design values and columns from entry kyxz + 1, the
// row starts from integer key + 1, the workspace from words zqa and zqw, points less one and the
// third quadrature entry. Returns 0 on success.
struct QuadratureArgs {
  int32_t zcol = 0;
  int32_t actrow = 0;
  lumexa::View1<double> zval;
  lumexa::View1<double> values;
  lumexa::IntView1 columns;
  lumexa::IntView1 starts;
  lumexa::View1<double> zqa;
  lumexa::View1<double> zqw;
  int32_t points = 0;
  int32_t third = 0;
};
using QuadratureSetup = int32_t (*)(error_handler_type::error_handler& err, const QuadratureArgs& args);

// Adds the quadrature rows to the design and runs `setup` with the bundle's message record; 0 when
// the points were set up, else 1 ("Unable to perform quadrature") or the set-up's status ("Error
// setting up quadrature points").
int32_t quad_space(work_s& w, lumexa::View1<int32_t> qi, const inter_arrays::inter_s& inter,
                   const reml_struct::reml_s& rs, QuadratureSetup setup);

}  // namespace work_arrays

#endif
