// Module `v_model`: variance-model specifications and the data that goes with them. Texts have a
// run-time length; text vectors share one element length. `giv` and `mkrmat` view caller memory
// (attached by the formula entry point after reading) and are never allocated or freed here.
#ifndef LUMEXA_ENGINE_MODEL_RECORDS_VARIANCE_MODELS_H
#define LUMEXA_ENGINE_MODEL_RECORDS_VARIANCE_MODELS_H

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/model/arrays/owned_array.h"
#include "engine/model/arrays/padded_text.h"

namespace v_model {

// Known relationship structure of a "vm" or "kel" model.
struct known {
  lumexa::View2<double> giv;  // dims(1) x max(dims(2), 1), caller memory; null until attached
  lumexa::OwnedArray1<int32_t> dims;
  lumexa::FText source;
  lumexa::FText term;
  lumexa::FText singg;
  int32_t sparse = 0;
  int32_t inverse = 0;
  int32_t kelmoro = 0;
  double logdet = 0.0;
  lumexa::OwnedArray1<int32_t> gg;
};

// R function of an own variance model.
struct owngdg {
  lumexa::FText fname;
};

struct special {
  lumexa::FText fun;
  lumexa::FText call;
  int32_t nparam = 0;
  int32_t order = 0;
  lumexa::TextArray1 names;
  lumexa::TextArray1 type;      // 1-character texts
  lumexa::TextArray1 boundary;  // 1-character texts
  lumexa::OwnedArray1<double> vparam;
  known ginverse;
  owngdg own;
  int32_t k = 0;
};

// Marker-effect request of a factor.
struct mkr_effects {
  lumexa::View2<double> mkrmat;  // dims(1) x max(dims(2), 1), caller memory; null until attached
  lumexa::OwnedArray1<int32_t> dims;
  lumexa::FText nrm;
  bool pev = false;
  double gscale = 0.0;
};

// A named matrix; vcmat holds rows x columns column by column.
struct vccm {
  lumexa::TextArray1 rownames;
  lumexa::TextArray1 colnames;
  lumexa::OwnedArray1<double> vcmat;
};

// Allocate operations free first, then create every owned text with length 0 and every owned
// vector with 0 elements; scalars keep their values. Free operations may run repeatedly. Both
// throw std::bad_alloc only when memory for empty containers cannot be had.
void allocate_special_type(special& s);
void deallocate_special_type(special& s);
void allocate_known_type(known& g);  // leaves giv alone
void deallocate_known_type(known& g);  // leaves giv alone
void allocate_owngdg_type(owngdg& o);
void deallocate_owngdg_type(owngdg& o);
void allocate_mkr_effects_type(mkr_effects& m);  // clears mkrmat
void deallocate_mkr_effects_type(mkr_effects& m);  // leaves mkrmat alone
void allocate_vccm_type(vccm& v);
void deallocate_vccm_type(vccm& v);

// True when `fun` names the model exactly (trailing blanks ignored, case counts).
inline bool is_fun(const special& s, std::string_view name) { return lumexa::text_equal(s.fun.str(), name); }
inline bool has_known(const special& s) { return is_fun(s, "vm") || is_fun(s, "kel"); }

// Labelled dumps to standard output; an empty name gives the type title.
void special_print(const special& s, std::string_view name = {}, std::optional<int32_t> level = std::nullopt);
void known_print(const known& g, std::string_view name = {}, std::optional<int32_t> level = std::nullopt);
void vccm_print(const vccm& v, std::string_view name = {}, std::optional<int32_t> level = std::nullopt);

}  // namespace v_model

#endif
