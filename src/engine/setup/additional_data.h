// The data that some model terms look values up in, copied to the front of the workspace before
// the design is formed: the mbf covariate tables in use (`kzb`, which also sizes the key table
// `kzbkey`), the additional data of sbs() and gpf() factors and the contrast codes of C()
// factors. Each routine appends at the running end `kyxz` (in words) and records where its data
// went: a table's column of `kzbkey`, or the start word of the factor's term-table entry.
#ifndef LUMEXA_ENGINE_SETUP_ADDITIONAL_DATA_H
#define LUMEXA_ENGINE_SETUP_ADDITIONAL_DATA_H

#include "engine/model/records/fit_bundle.h"
#include "engine/model/records/mbf_record.h"
#include "engine/setup/term_table.h"
#include "engine/setup/workspace.h"

namespace work_arrays {

// Counts the spline-kind entries and the covariate tables (when an mbf term exists) into nkzb,
// allocates kzbkey (3 x nkzb) and copies every table that an mbf term uses, column by column.
// Sets kyxz (0 plus the tables copied) and nmbfu.
void kzb(error_handler_type::error_handler& err, work_s& w, const class_mbf::mbf_s& mbf, const inter_arrays::inter_s& t);
// Additional data of the sbs() (kind -27) and gpf() (kind -37) entries.
void subset_kyxz(work_s& w, inter_arrays::inter_s& t, const reml_struct::reml_s& rs);
void combine_kyxz(work_s& w, inter_arrays::inter_s& t, const reml_struct::reml_s& rs);
// Contrast codes of the C() entries (kind -25), as reals.
void contr_kyxz(work_s& w, inter_arrays::inter_s& t, const reml_struct::reml_s& rs);
// Diagnostic listing of design rows in compressed form (row starts, column numbers and values
// from 1); not part of a fit.
void print_yxz(const work_s& w, const inter_arrays::inter_s& t, lumexa::View1<const int32_t> row_start,
               lumexa::View1<const int32_t> columns, lumexa::View1<const double> values);

}  // namespace work_arrays

#endif
