// Module `var_arrays`: the variance-parameter record of one fit (`var_s`): the parameter vector's
// names, type and constraint codes, the 16-entry descriptor column of every variance structure,
// and the constraint vectors. Built once per fit by make_gammas; the variance-structure driver
// reads the descriptor columns and rewrites some entries every iteration.
#ifndef LUMEXA_ENGINE_SETUP_VARIANCE_PARAMETERS_H
#define LUMEXA_ENGINE_SETUP_VARIANCE_PARAMETERS_H

#include <cstddef>
#include <cstdint>

#include "engine/model/arrays/alloc_utils.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/model/arrays/padded_text.h"

namespace class_model {
struct model;
}
namespace reml_struct {
struct reml_s;
}
namespace inter_arrays {
struct inter_s;
}

namespace var_arrays {

// Rows of a descriptor column (`struc`), rows of `strucloc` and of `gammaloc`.
constexpr int32_t kStrucRows = 16;
constexpr int32_t kStrucLocRows = 20;
constexpr int32_t kGammaLocRows = 6;
// Length of the structure name, source and R function texts.
constexpr std::size_t kStrucNameLen = 80;

// Entries of a descriptor column by meaning: struc_entry in engine/setup/codes.h.

struct var_s {
  int32_t lstruc = 0;   // 16
  int32_t nstruc = 0;   // descriptor columns filled
  int32_t nspat = 0;    // dimensions of the first residual section
  int32_t nsect = 0;    // residual sections
  int32_t ngamma = 0;   // length of the parameter vector
  int32_t ngmcon = 0;   // constraint rows
  int32_t lgmcon = 0;   // ngamma
  int32_t nfrstg = 0;   // position of the first variance parameter: nfactp + 1
  lumexa::FixedTextArray1<kStrucNameLen> struc_name;  // one per column
  lumexa::FixedTextArray1<kStrucNameLen> struc_src;
  lumexa::FixedTextArray1<kStrucNameLen> struc_rfun;  // R function of an own structure
  lumexa::TextArray1 vparameters;        // parameter names, ngamma, length of the longest name
  lumexa::OwnedArray1<int32_t> tyfact;   // nfactp: term -> structures (see make_gammas)
  lumexa::OwnedArray1<int32_t> gmcstr;   // ngamma constraint codes
  lumexa::OwnedArray1<int32_t> gmcstr2;  // copy made at the end of set-up; result letters
  lumexa::OwnedArray1<int32_t> vccgrp;   // ngamma constraint groups, 0 free
  lumexa::OwnedArray1<int32_t> tgamma;   // ngamma type codes
  lumexa::OwnedArray1<int32_t> struc_rg;  // per column: 1 G structure, 2 R structure
  lumexa::OwnedArray2<int32_t> nrsect;   // 3 x nsect: size, variance position, first column
  lumexa::OwnedArray2<int32_t> struc;    // 16 x columns
  lumexa::OwnedArray1<double> vccval;    // ngamma + 1, enlarged by a vcm constraint model
  lumexa::OwnedArray2<int64_t> strucloc;  // 20 x columns, zero at set-up
  lumexa::OwnedArray2<int64_t> gammaloc;  // 6 x ngamma, zero at set-up
};

// Whether a constraint group ties parameter k to others.
inline bool tied(const var_s& v, int32_t k) {
  return v.vccgrp.allocated() && k >= v.vccgrp.lbound() && k <= v.vccgrp.ubound() && v.vccgrp(k) != 0;
}

// Frees every array of the record and zeroes its counts.
void deallocate_var_s_type(var_s& v);

// Copies the parameter names into the model's vp_names (freed when there are none).
void vparam_names(const var_s& v, class_model::model& m);
// Diagnostic listing on standard output.
void print_vstruc(const var_s& v, const class_model::model& m);

}  // namespace var_arrays

// Builds `v` and the parameter vectors of the model record (vparameters, nextvp, tgamma and
// gmcstr letters, nfrstg). Messages go to error_handler_type::einfo; after a fatal one the
// record holds what was filled so far.
void make_gammas(const inter_arrays::inter_s& inter, reml_struct::reml_s& rs, var_arrays::var_s& v);
// The length of the parameter vector by the same walk, without side effects but the message
// "Missing structure name: " (routine "GET_NGAMMA"). Reads v.nfrstg.
int32_t get_ngamma(const inter_arrays::inter_s& inter, const reml_struct::reml_s& rs, const var_arrays::var_s& v);

#endif
