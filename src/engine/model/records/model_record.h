// Module `class_model`: the model-level inputs of one fit and every result of the fit. The
// result arrays stay owned here until the model handle is freed, since the interface layer reads
// them by address.
#ifndef LUMEXA_ENGINE_MODEL_RECORDS_MODEL_RECORD_H
#define LUMEXA_ENGINE_MODEL_RECORDS_MODEL_RECORD_H

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/model/messages/error_handler.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/model/arrays/padded_text.h"
#include "engine/model/records/prediction_record.h"
#include "engine/model/records/variance_models.h"

namespace class_model {

// One member of the model text's "lterm" object.
struct vlast {
  lumexa::FText term;
  int32_t n = 0;
};

struct model {
  // Inputs (model reader).
  lumexa::FText wt_col;
  lumexa::FText offset_col;
  lumexa::FText mvar_method;
  int32_t thr_levels = 0;
  v_model::vccm vcc;
  v_model::vccm vcm;
  lumexa::OwnedArray1<vlast> last;
  int32_t n_prd = 0;
  // Results.
  int32_t ifault = 0;
  int32_t converge = 0;
  int32_t nit = 0;
  int32_t nedf = 0;
  int32_t nwv = 0;
  int32_t nsing = 0;
  int32_t nfrstg = 0;
  lumexa::OwnedArray2<int32_t> equations;
  lumexa::OwnedArray1<int32_t> noeff;
  lumexa::TextArray1 facnam;
  lumexa::TextArray1 tgamma;  // one letter per parameter
  lumexa::TextArray1 gmcstr;  // one letter per parameter
  lumexa::TextArray1 vp_names;
  double loglik = 0.0;
  double sigma2 = 0.0;
  double deviance = 0.0;
  double det = 0.0;
  lumexa::OwnedArray1<double> vparameters;
  lumexa::OwnedArray1<double> nextvp;
  lumexa::OwnedArray1<double> score;
  lumexa::OwnedArray2<double> soln;
  lumexa::OwnedArray1<double> vsoln;
  // The absorber's random draw (unallocated when none was asked for), in equation order.
  lumexa::OwnedArray1<double> draw;
  lumexa::OwnedArray2<double> resid;
  lumexa::OwnedArray1<double> linear_prd;
  lumexa::OwnedArray1<double> yssqu;
  lumexa::OwnedArray1<double> hat;
  lumexa::OwnedArray1<double> ai;
  lumexa::OwnedArray2<double> appstvar;
  lumexa::OwnedArray2<double> aov;
  lumexa::OwnedArray2<double> aodev;
  lumexa::OwnedArray2<double> trace;
  lumexa::OwnedArray1<double> cfixed;
  lumexa::OwnedArray1<double> csparse_val;
  lumexa::OwnedArray2<int32_t> csparse_id;
  lumexa::OwnedArray1<predictions::predict> prd;
  lumexa::OwnedArray2<double> mkrfx;
};

// Creates an empty record (every array allocated without elements) and sets `ref` to it; a
// failure adds the memory-failure message under "ALLOCATE_MODEL_TYPE" to `err` and leaves `ref`
// null. The caller owns the record and deletes it after deallocate_model_type.
void allocate_model_type(error_handler_type::error_handler& err, model*& ref);
// Releases everything the record holds; the record itself stays for its owner to delete.
void deallocate_model_type(model& m);
void allocate_vlast_type(vlast& v);
void deallocate_vlast_type(vlast& v);

void model_print(const model& m, std::string_view name = {}, std::optional<int32_t> level = std::nullopt);
void vlast_print(const vlast& v, std::string_view name = {}, std::optional<int32_t> level = std::nullopt);

}  // namespace class_model

#endif
