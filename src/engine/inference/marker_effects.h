// Marker effects of a random term whose genomic relationship structure is a known G-inverse with
// a marker matrix attached to its factor (`meff`): the term's predicted genotype effects turned
// into one effect per marker, and on request their standard errors, into the model record's
// `mkrfx` (one row per marker of every marker term; effect, standard error).
#ifndef LUMEXA_ENGINE_INFERENCE_MARKER_EFFECTS_H
#define LUMEXA_ENGINE_INFERENCE_MARKER_EFFECTS_H

#include <cstdint>

#include "engine/inference/fit_views.h"
#include "engine/model/records/fit_bundle.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/setup/known_structures.h"
#include "engine/setup/term_table.h"
#include "engine/setup/variance_parameters.h"

namespace inference {

// v(1..n) = A(1:n, 1:q) x, A the symmetric q x q matrix whose lower triangle P holds by rows.
void formvc(lumexa::View1<double> v, lumexa::View1<const double> x, lumexa::View1<const double> P, int32_t q,
            int32_t n);
// row(1..q) = row r of the symmetric q x q matrix held as its packed lower triangle P.
void getgivrow(lumexa::View1<const double> P, lumexa::View1<double> row, int32_t r, int32_t q);
// out(1..n) = scale x C^-1(offset + n, offset + j), j = 1..n: row n of the lower triangle of the
// diagonal block that begins after equation `offset`. The row is read from the part of the store
// that holds it (dense block or sparse rows).
void getcrow(lumexa::View1<double> out, int32_t n, const inverse_view& cinv, int32_t offset, double scale);

// `cinv` may be null when the fit left no inverse; standard errors are then left at 0.
void meff(reml_struct::reml_s& rs, const known_arrays::known_s& known, const inter_arrays::inter_s& inter,
          const var_arrays::var_s& var, const inverse_view* cinv);

}  // namespace inference

#endif
