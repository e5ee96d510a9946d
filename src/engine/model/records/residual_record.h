// The residual (R) structure of a fit and its GLM family list: modules `class_residual`,
// `class_section`, `class_dimension` and `class_family`.
#ifndef LUMEXA_ENGINE_MODEL_RECORDS_RESIDUAL_RECORD_H
#define LUMEXA_ENGINE_MODEL_RECORDS_RESIDUAL_RECORD_H

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/model/messages/error_handler.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/model/arrays/padded_text.h"
#include "engine/model/records/variance_models.h"

namespace class_family {

// One GLM family entry.
struct family {
  lumexa::FText distribution;
  lumexa::FText link;
  lumexa::FText censor;
  lumexa::FText total;
  double dispersion = 0.0;
  double phi = 0.0;
};

// Empties the texts; the reals keep their values.
void allocate_family_type(family& f);
void deallocate_family_type(family& f);
void family_print(const family& f, std::string_view name = {}, std::optional<int32_t> level = std::nullopt);

}  // namespace class_family

namespace class_dimension {

// One factor of a residual section with its variance model.
struct dimension {
  lumexa::FText name;
  lumexa::FText basename;
  int32_t flev = 0;
  int32_t dlev = 0;
  int32_t dcol = 0;
  v_model::special dvm;
};

// Empties the texts and resets `dvm`; the integers keep their values.
void allocate_dimension_type(dimension& d);
void deallocate_dimension_type(dimension& d);
void dim_print(const dimension& d, std::string_view name = {}, std::optional<int32_t> level = std::nullopt);

}  // namespace class_dimension

namespace class_section {

// One block of residual units with its own variance model and dimensions.
struct section {
  lumexa::FText name;
  int32_t s_size = 0;
  v_model::special rvm;
  int32_t ndims = 0;
  lumexa::OwnedArray1<class_dimension::dimension> dimension;
};

// Empties `name`, resets `rvm`, gives `dimension` no elements; `s_size` and `ndims` keep theirs.
void allocate_section_type(section& s);
void deallocate_section_type(section& s);
void sect_print(const section& s, std::string_view name = {}, std::optional<int32_t> level = std::nullopt);

}  // namespace class_section

namespace class_residual {

struct residual {
  lumexa::FText cf;
  int32_t nested = 0;
  int32_t nsect = 0;
  lumexa::OwnedArray1<class_section::section> section;
  lumexa::OwnedArray1<class_family::family> family;
};

// Creates an empty record and sets `ref` to it; a failure adds the memory-failure message under
// "ALLOCATE_RESIDUAL_TYPE" to `err` and leaves `ref` null. The caller owns the record and deletes
// it after deallocate_residual_type.
void allocate_residual_type(error_handler_type::error_handler& err, residual*& ref);
// Releases the sections and families; the record itself stays for its owner to delete.
void deallocate_residual_type(residual& r);
void resid_print(const residual& r, std::string_view name = {}, std::optional<int32_t> level = std::nullopt);

// Number of dimensions of the first section (0 when there is no section).
int32_t ndim(const residual& r);
// True when every dimension of section p has an "id", "idv" or "ide" model (case counts).
bool is_iid(const residual& r, int32_t p);
// Sum of the section sizes.
int32_t resid_size(const residual& r);

}  // namespace class_residual

#endif
