// Modules `class_mbf` and `class_mbf_file`: the covariate tables of the mbf() terms of one fit.
// The table values stay in caller memory; the records only view them.
#ifndef LUMEXA_ENGINE_MODEL_RECORDS_MBF_RECORD_H
#define LUMEXA_ENGINE_MODEL_RECORDS_MBF_RECORD_H

#include <cstdint>
#include <string_view>

#include "engine/model/messages/error_handler.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/model/arrays/padded_text.h"

namespace class_mbf_file {

struct mbf_file {
  lumexa::View2<double> values;  // nrow x ncol, caller memory; null until attached
  int32_t nrow = 0;
  int32_t ncol = 0;  // the key column included
  int32_t ncov = 0;  // ncol - 1
  int32_t key = 0;   // column of the table that holds the key
  int32_t own_dc = -1;  // data column recorded for the key
  lumexa::FText name;   // run-time length
};

// Frees, then empties `name` and clears `values`; the integers keep what they hold.
void allocate_mbf_file_type(mbf_file& f);
// Frees `name`; the caller's table is left alone.
void deallocate_mbf_file_type(mbf_file& f);

}  // namespace class_mbf_file

namespace class_mbf {

struct mbf_s {
  int32_t n_files = 0;
  lumexa::TextArray1 file_names;  // padded to the longest table name
  lumexa::OwnedArray1<class_mbf_file::mbf_file> mbf_file;
  lumexa::OwnedArray1<int32_t> own_dc;
};

// Creates an empty record (vectors allocated without elements) and sets `ref` to it. On memory
// failure adds the memory-failure message under "ALLOCATE_MBF_S_TYPE" and leaves `ref` null.
// The caller owns the record (delete).
void allocate_mbf_s_type(error_handler_type::error_handler& err, mbf_s*& ref);
// Frees the record's vectors; the record itself stays with its owner.
void deallocate_mbf_s_type(mbf_s& m);
// First table whose name equals `name` (trailing blanks ignored, case counts); 0 when none.
int32_t which_mbf(const mbf_s& m, std::string_view name);
// own_dc of the table found as by which_mbf; -1 when none.
int32_t which_mbf_own_dcol(const mbf_s& m, std::string_view name);
// Dump to standard output.
void mbf_print(const mbf_s& m);

}  // namespace class_mbf

#endif
