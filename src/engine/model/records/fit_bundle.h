// Module `reml_struct`: the bundle of one fit. It refers to the eight records that the interface
// layer filled through their own handles (and never frees them) and owns the few results that do
// not live in the model record: the design matrix, the working variables, the random-term level
// table and the flat name texts built for the boundary.
#ifndef LUMEXA_ENGINE_MODEL_RECORDS_FIT_BUNDLE_H
#define LUMEXA_ENGINE_MODEL_RECORDS_FIT_BUNDLE_H

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/model/messages/error_handler.h"
#include "engine/model/records/control.h"
#include "engine/model/records/data_record.h"
#include "engine/model/records/formula_record.h"
#include "engine/model/records/mbf_record.h"
#include "engine/model/records/model_record.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/model/records/residual_record.h"
#include "engine/model/state/fit_context.h"

namespace reml_struct {

// The design matrix in compressed-sparse-row form.
struct design_mtx_type {
  int32_t nrow = 0;
  int32_t nnz = 0;
  lumexa::OwnedArray1<double> val;
  lumexa::OwnedArray1<int32_t> col;
  lumexa::OwnedArray1<int32_t> row_offset;  // nrow + 1 entries once filled
};

struct reml_s {
  // The context of the fit this bundle belongs to (messages, module data); set by whoever runs
  // the fit, and read by the routines the bundle is handed to.
  lumexa::FitContext* ctx = nullptr;
  lumexa::FitContext& context() const { return *ctx; }
  // How often the fit looks for the user's interrupt (tests look at every chance).
  lumexa::InterruptPace interrupt_pace;
  class_data::data* data = nullptr;
  class_mbf::mbf_s* mbf = nullptr;
  class_formula::formula* fixed = nullptr;
  class_formula::formula* random = nullptr;
  class_formula::formula* sparse = nullptr;
  class_residual::residual* residual = nullptr;
  options::control* control = nullptr;
  class_model::model* mres = nullptr;
  design_mtx_type design;
  int32_t max_num_threads = 0;
  lumexa::OwnedArray1<int32_t> wrkv_col;
  lumexa::OwnedArray1<int32_t> wrkv_row;
  lumexa::OwnedArray1<double> wrkv_val;
  lumexa::OwnedArray2<int32_t> rnd_flvl;  // 2 rows: flev, nlev per random factor
  lumexa::OwnedArray1<char> p_vpn;        // NUL-terminated texts for the boundary
  lumexa::OwnedArray1<char> p_con;
  lumexa::OwnedArray1<char> p_fac;
};

// Creates an empty bundle (no records bound, result arrays empty, working variables unallocated)
// and sets `ref` to it; a failure adds the memory-failure message under "ALLOCATE_REML_S_TYPE" to
// `err` and leaves `ref` null. The caller owns the bundle and deletes it after
// deallocate_reml_s_type.
void allocate_reml_s_type(error_handler_type::error_handler& err, reml_s*& ref);
// Unbinds the records (leaving them to their own handles) and releases what the bundle owns.
void deallocate_reml_s_type(reml_s& r);
// Empties the three vectors; nrow and nnz keep their values.
void allocate_design_mtx_type(design_mtx_type& d);
void deallocate_design_mtx_type(design_mtx_type& d);

void reml_s_print(const reml_s& r);
void design_mtx_type_print(const design_mtx_type& d, std::string_view name = {},
                           std::optional<int32_t> level = std::nullopt);

}  // namespace reml_struct

#endif
