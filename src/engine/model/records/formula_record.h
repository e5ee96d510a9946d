// One model formula (fixed, random or sparse terms) as a tree of records: modules
// `class_formula` (response columns and structure groups), `class_strucgroup` (a group's variance
// models and terms), `class_term` (a term's factors) and `class_factor` (one factor).
#ifndef LUMEXA_ENGINE_MODEL_RECORDS_FORMULA_RECORD_H
#define LUMEXA_ENGINE_MODEL_RECORDS_FORMULA_RECORD_H

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/model/messages/error_handler.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/model/arrays/padded_text.h"
#include "engine/model/records/residual_record.h"
#include "engine/model/records/term_constructors.h"
#include "engine/model/records/variance_models.h"

namespace class_factor {

struct factor {
  lumexa::FText name;
  lumexa::FText varsname;
  lumexa::FText basename;
  lumexa::FText call;
  lumexa::FText constructor;
  c_model::constructor_t construct;
  lumexa::FText var_model;
  int32_t flev = 0;
  int32_t dlev = 0;
  int32_t dcol = 0;
  int32_t uid = 0;
  int32_t nlev = 0;
  v_model::mkr_effects mkr_effects;
  int32_t edta_pos = 0;
};

void allocate_factor_type(factor& x);
void deallocate_factor_type(factor& x);
void fac_print(const factor& x, std::string_view name = {}, std::optional<int32_t> level = std::nullopt);

}  // namespace class_factor

namespace class_term {

struct term {
  lumexa::FText name;
  int32_t nfac = 0;
  int32_t tlev = 0;
  c_model::constructor_t construct;  // only and_spec.ntimes is used
  int32_t mkr_factor = 0;
  lumexa::OwnedArray1<class_factor::factor> fac;
};

void allocate_term_type(term& t);
void deallocate_term_type(term& t);
void term_print(const term& t, std::string_view name = {}, std::optional<int32_t> level = std::nullopt);

}  // namespace class_term

namespace class_strucgroup {

struct struc_group {
  lumexa::FText name;
  int32_t nterm = 0;
  int32_t n_svm = 0;
  v_model::special sgvm;
  lumexa::OwnedArray1<v_model::special> svm;
  lumexa::OwnedArray1<class_term::term> terms;
  class_family::family family;  // allocated with the group; nothing fills it
};

void allocate_struc_group_type(struc_group& g);
void deallocate_struc_group_type(struc_group& g);
void struc_group_print(const struc_group& g, std::string_view name = {},
                       std::optional<int32_t> level = std::nullopt);

// False as soon as a model looked at (all of svm(1..n_svm), or only svm(p) when p is given and
// in range) is none of "id", "idv", "spl", "lin", "pow", "ma", "at"; true otherwise.
bool is_id(const struc_group& g, std::optional<int32_t> p = std::nullopt);
// First model "idv", else the first whose call begins "idv(" with more after it; 0 when none.
int32_t which_idv(const struc_group& g);

}  // namespace class_strucgroup

namespace class_formula {

struct formula {
  int32_t nresp = 0;
  lumexa::OwnedArray1<int32_t> ycol;
  int32_t ngroups = 0;
  lumexa::OwnedArray1<class_strucgroup::struc_group> struc_group;
};

// Creates an empty record and sets `ref` to it; a failure adds the memory-failure message under
// "ALLOCATE_FORMULA_TYPE" to `err` and leaves `ref` null. The caller owns the record and deletes
// it after deallocate_formula_type.
void allocate_formula_type(error_handler_type::error_handler& err, formula*& ref);
// Releases everything the record holds; the record itself stays for its owner to delete.
void deallocate_formula_type(formula& f);
void formula_print(const formula& f, std::string_view name = {}, std::optional<int32_t> level = std::nullopt);

// First group named `name`; failing that, with `by_term` true, the first one-term group whose term
// is named `name`; 0 when none.
int32_t which_strucgroup(const formula& f, std::string_view name, std::optional<bool> by_term = std::nullopt);
// Positions of the first factor named `name` (with `nparts` >= 1: whose call agrees with `name`
// in its function name and first nparts - 1 arguments). A factor not found leaves the outputs 0
// and adds "Unable to find factor <name>" (type 999) to `err`.
void first_factor(error_handler_type::error_handler& err, const formula& f, std::string_view name, int32_t& group,
                  int32_t& term, int32_t& factor, std::optional<int32_t> nparts = std::nullopt);

}  // namespace class_formula

#endif
