// Set-up of the spline-kind and mbf terms before the design is formed (`a4dsum`): for every
// spline-kind entry its points and basis go into the workspace after the additional data, for
// every mbf entry each record is mapped to a row of its covariate table; each gets a per-record
// index vector, a column of `kzbkey`, corrected level counts (of the entry and of interactions
// built on it), and spl()/pol()/leg() factors keep their knots and points in their constructor.
#ifndef LUMEXA_ENGINE_SETUP_BASIS_SETUP_H
#define LUMEXA_ENGINE_SETUP_BASIS_SETUP_H

#include <cstdint>

#include "engine/model/records/fit_bundle.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/setup/term_table.h"
#include "engine/setup/workspace.h"

// `devoff` (one entry per table entry, allocated here, zero) receives 1000 x the second column of
// a two-coordinate kind -5 entry. Messages go to error_handler_type::einfo; the loop ends at the
// first failure.
void a4dsum(reml_struct::reml_s& rs, inter_arrays::inter_s& t, work_arrays::work_s& w,
            lumexa::OwnedArray1<int32_t>& devoff);

// For records i = 1 .. n, out(i) = the position in table(1..nt) (ascending keys) of the value in
// column `col` of data record n + 1 - i, within 1e-7; 0 for the missing code (not counted) or a
// value not in the table (counted in nmiss).
void mbfzed(const class_data::data& d, int32_t col, lumexa::View1<int32_t> out, int32_t n,
            lumexa::View1<const double> table, int32_t nt, double mvi, int32_t& nmiss);

// The same lookup, but a value not within 1e-7 of a key takes the nearer neighbour (position 1
// below the table, nt above it) and is counted in nmiss. Not part of a fit.
void sbfzed(const class_data::data& d, int32_t col, lumexa::View1<int32_t> out, int32_t n,
            lumexa::View1<const double> table, int32_t nt, double mvi, int32_t& nmiss);

#endif
