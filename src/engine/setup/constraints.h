// The user's constraint matrices of the variance parameters: equality groups (`vcc`) and the
// linear constraint model sigma_m = M sigma_n (`vcm`) of the model record, turned into the
// constraint vectors of var_s (vccgrp, vccval, ngmcon) that the parameter update applies.
#ifndef LUMEXA_ENGINE_SETUP_CONSTRAINTS_H
#define LUMEXA_ENGINE_SETUP_CONSTRAINTS_H

#include <cstdint>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/model/records/model_record.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/model/arrays/padded_text.h"
#include "engine/setup/variance_parameters.h"

namespace constraints {

// The vcc equality groups, unless vcc is empty or a placeholder (first row name "kappa" or first
// column name "gequal"). False when a fatal message was added to `err`.
bool apply_vcc(error_handler_type::error_handler& err, var_arrays::var_s& v, class_model::model& m);
// The vcm constraint model, unless it is empty or the 1 x 1 placeholder holding 0. False when a
// fatal message was added to `err`.
bool apply_vcm(error_handler_type::error_handler& err, var_arrays::var_s& v, class_model::model& m);

}  // namespace constraints

// positions(i) = first parameter named rownames(i). False (with "vcc/vcm rownames not in model")
// at the first name that is not a parameter; later positions are then unset.
bool match_gammas(std::vector<int32_t>& positions, const v_model::vccm& matrix, const lumexa::TextArray1& vparameters);
// The row order that puts the matrix rows into parameter order. False (fatal message, routine
// "perm_vector") when a row names no parameter, a row name matches more than one parameter, or
// not every row was placed.
bool perm_vector(std::vector<int32_t>& perm, const v_model::vccm& matrix, const lumexa::TextArray1& vparameters);
// True when the vector has at most one entry or never decreases.
bool isintarraysorted(const std::vector<int32_t>& v);
// Forms P = M'M and its inverse (packed, into `work`), H = M P^-1, and projects the parameters at
// `positions` onto the model: sigma <- M P^-1 M' sigma. M and H are U x V row by row. Returns the
// failure count: singular pivots plus |negative-pivot report| of the inversion; 0 on success.
int32_t xxxxe(const double* M, double* H, int32_t V, int32_t U, double* work, lumexa::OwnedArray1<double>& values,
              const std::vector<int32_t>& positions);

#endif
