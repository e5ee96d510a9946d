// Module `c_model`: the settings of the constructors written around a term (and()) or a factor
// (at(), mbf(), pol(), leg(), C(), splines). Every term and factor owns one `constructor_t`.
#ifndef LUMEXA_ENGINE_MODEL_RECORDS_TERM_CONSTRUCTORS_H
#define LUMEXA_ENGINE_MODEL_RECORDS_TERM_CONSTRUCTORS_H

#include <cstdint>

#include "engine/model/arrays/owned_array.h"
#include "engine/model/arrays/padded_text.h"

namespace c_model {

struct and_t {
  double ntimes = 0.0;  // overlays of the term before; 0 when not an and() term
};

struct at_t {
  lumexa::FText level;     // the level that at() selects
  int32_t saved_flev = 0;  // the factor's level count as read (the factor then gets 1)
};

struct mbf_t {
  int32_t mbf_index = 0;  // position among the fit's mbf tables; 0 when none matches
};

struct spl_t {
  lumexa::OwnedArray1<double> vals1;
  lumexa::OwnedArray1<double> vals2;
};

struct pol_t {
  int32_t degree = 0;
  lumexa::OwnedArray1<double> vals1;
  lumexa::OwnedArray1<double> vals2;
};

struct leg_t {
  int32_t degree = 0;
  lumexa::OwnedArray1<double> vals1;
  lumexa::OwnedArray1<double> vals2;
};

struct contrast_t {
  lumexa::OwnedArray1<int32_t> codes;  // one contrast code per level
};

struct constructor_t {
  and_t and_spec;
  at_t at_spec;
  mbf_t mbf_spec;
  spl_t spl_spec;
  pol_t pol_spec;
  leg_t leg_spec;
  contrast_t contrast_spec;
};

// Allocate operations free the part first, then create its texts with length 0 and its vectors
// with 0 elements (lower bound 1); scalars keep their values. Free operations leave parts
// unallocated and may run repeatedly.
void allocate_constructor_t_type(constructor_t& c);
void deallocate_constructor_t_type(constructor_t& c);
void allocate_and_t_type(and_t& a);
void deallocate_and_t_type(and_t& a);
void allocate_at_t_type(at_t& a);
void deallocate_at_t_type(at_t& a);
void allocate_mbf_t_type(mbf_t& m);
void deallocate_mbf_t_type(mbf_t& m);
void allocate_spl_t_type(spl_t& s);
void deallocate_spl_t_type(spl_t& s);
void allocate_pol_t_type(pol_t& p);
void deallocate_pol_t_type(pol_t& p);
void allocate_leg_t_type(leg_t& l);
void deallocate_leg_t_type(leg_t& l);
void allocate_contrast_t_type(contrast_t& c);
void deallocate_contrast_t_type(contrast_t& c);

}  // namespace c_model

#endif
