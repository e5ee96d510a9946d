// Module `predictions`: the fit's prediction table, the request as the model reader takes it and
// the results that the prediction stage writes after the fit.
#ifndef LUMEXA_ENGINE_MODEL_RECORDS_PREDICTION_RECORD_H
#define LUMEXA_ENGINE_MODEL_RECORDS_PREDICTION_RECORD_H

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/model/arrays/owned_array.h"
#include "engine/model/arrays/padded_text.h"

namespace predictions {

// One ragged row of values.
struct rvec {
  lumexa::OwnedArray1<double> vec;
};

// A vector of ragged rows.
struct rarr {
  lumexa::OwnedArray1<rvec> elements;
};

struct predict {
  // Request (model reader).
  lumexa::TextArray1 classify;
  lumexa::TextArray1 lvec_names;
  rarr levels;
  lumexa::TextArray1 present;
  lumexa::TextArray1 presen2;
  lumexa::TextArray1 ignore;
  lumexa::TextArray1 use;
  lumexa::TextArray1 except;
  lumexa::TextArray1 only;
  lumexa::TextArray1 associate;
  lumexa::TextArray1 associat2;
  lumexa::TextArray1 average;
  lumexa::OwnedArray1<double> prwts;
  rarr av_vals;
  bool vcov_flag = false;
  bool sed_flag = false;
  bool parallel = false;
  bool aliased = false;
  lumexa::TextArray1 design_pt_labs;
  lumexa::OwnedArray1<int32_t> design_pt_dim;
  rarr design_points;
  int32_t direct = 0;
  // Results (prediction stage).
  int32_t npvals = 0;
  int32_t npcols = 0;
  lumexa::OwnedArray2<double> prdvals;
  lumexa::OwnedArray1<double> prdlevs;
  lumexa::OwnedArray1<int32_t> l_prdlevs;
  lumexa::OwnedArray2<double> avsed;
  lumexa::OwnedArray1<double> sed;
  lumexa::OwnedArray1<double> vcov;
  lumexa::FText heading;
  int32_t ndpcount = 0;
  lumexa::OwnedArray1<int32_t> pvdpmodel;
  lumexa::OwnedArray1<int32_t> pvdpclass;
  lumexa::OwnedArray1<int32_t> pvdpsize;
  lumexa::OwnedArray1<double> pvdpoints;
};

void allocate_rvec_type(rvec& r);
void deallocate_rvec_type(rvec& r);
void allocate_rarr_type(rarr& r);
void deallocate_rarr_type(rarr& r);
// Empties every array and text of the table; integers and logicals keep their values.
void allocate_predict_type(predict& p);
void deallocate_predict_type(predict& p);

// Position (from 1) of `name` among `lvec_names`, trailing blanks ignored; 0 when absent.
int32_t which_lvec(const predict& p, std::string_view name);

// `results` true also dumps the result fields.
void predict_print(const predict& p, std::optional<bool> results = std::nullopt, std::string_view name = {},
                   std::optional<int32_t> level = std::nullopt);
void rarr_print(const rarr& r, std::string_view name, std::optional<int32_t> level = std::nullopt);

}  // namespace predictions

#endif
