// The interface layer's records of one fit: each turns one R object into an insertion-ordered JSON
// record (plus raw arrays) that the engine reads through its handle.
//
// Errors: the writers never raise R errors themselves. Bad input throws RError (the R error text,
// byte for byte), an R failure inside an R API call throws RUnwind (r_helpers.h), and an engine
// handle that cannot be allocated throws EngineFailure. The entry point catches them, releases
// the records, and raises from a frame that holds no C++ object.
#ifndef LUMEXA_INTERFACE_RECORDS_H
#define LUMEXA_INTERFACE_RECORDS_H

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/api/lumexa_api.h"
#include "interface/r_helpers.h"

namespace lumexa::rside {

using json = nlohmann::ordered_json;

// Compact text of a record as the engine reads it (no indent, non-ASCII as it is). Text that is
// not valid UTF-8 throws RError.
std::string record_text(const json& record);
// The debug print of a record writer: the title line (none when empty), then the record indented
// by 2 and a newline.
void print_record(const char* title, const json& record);

// The engine refused to allocate a handle: the record to report once everything is released.
struct EngineFailure {
  c_error_handler_type record;
};

// Holder of one engine object. Kinds: 1 formula, 2 options, 3 data, 4 model, 5 mbf, 6 residual,
// 7 REML results; -888 holds none.
class FDT {
 public:
  explicit FDT(int32_t kind);  // throws EngineFailure when the engine cannot allocate
  ~FDT();                      // frees what is still held; a failure becomes console lines only
  FDT(const FDT&) = delete;
  FDT& operator=(const FDT&) = delete;

  // Frees the engine object now; the engine's record lands in `err`. False when its error flag is
  // set. Lets the owner report a failed release as R would (the destructor cannot raise).
  bool release(c_error_handler_type& err);

  void* handle = nullptr;
  int32_t kind = -888;
};

// ---- options -------------------------------------------------------------------------------
class Options {
 public:
  FDT fdt{2};
  json record;
  // Fills the record from the options list; returns the debug level.
  int32_t zl_options(SEXP data, SEXP options);
};

// ---- data and mbf tables -------------------------------------------------------------------
class DATA {
 public:
  FDT fdt{3};
  json record;
  std::vector<double> extra_data;
  std::vector<double> values;         // nrow x ncol, column-major, NA -> missing code
  std::vector<double> design_points;  // sum of the points' lengths + 1 values
  std::vector<int32_t> dims;          // nrow, ncol
  std::vector<std::string> names;
  double missing_code = 0.0;
  std::vector<int32_t> missing_units;
  // Per column: 1 once its values were found finite (NA aside); set by colIndex.
  mutable std::vector<char> finite_checked;
  // Per column: 1 for an R factor (its values are level codes, never a covariate).
  std::vector<char> factor_column;

  void init(SEXP frame, int32_t debug);
  void final_setup();
  int32_t colIndex(const std::string& name, int32_t offset) const;
  std::vector<int32_t> colIndices(const std::vector<std::string>& names, int32_t offset) const;
  std::vector<double> colVector(const std::string& name) const;
  int32_t uniqueCount(const std::string& name) const;
  int32_t levelCount(const std::string& name, int32_t value) const;
  bool is_factor(const std::string& name) const;
  // Refuses a column whose values are not codes 1..levels (or missing) of the factor `factor`;
  // with `count` >= 0 only the records first+1..first+count are read.
  void check_codes(const std::string& name, int32_t levels, const std::string& factor, int64_t first = 0,
                   int64_t count = -1) const;
  // Refuses a response column without a value that is neither zero nor missing.
  void check_response(const std::string& name) const;
  // The records (from 1) whose value in the column is missing.
  std::vector<int32_t> missing_records(const std::string& name) const;
  // Refuses a weights column with a negative value or without a positive one.
  void check_weights(const std::string& name) const;
  static std::vector<std::string> response_names(SEXP frame);
  std::vector<int32_t> response_col(SEXP frame, int32_t offset) const;
  static bool is_multivariate(SEXP frame);
  int32_t nrow() const;
  int32_t ncol() const;
  std::vector<int32_t> mvrec() const;
  void clear();
  void print() const;
};

class MBF {
 public:
  FDT fdt{5};
  json record;
  int32_t count = 0;                  // objects in "mbf.env"
  std::vector<const double*> tables;  // into the R objects themselves

  void zl_mbf(SEXP frame, DATA& data, int32_t debug);
};

// ---- known structures ----------------------------------------------------------------------
struct known_struct {
  const double* data = nullptr;
  std::array<int32_t, 2> dims{0, 0};
  std::string source;
  std::string term;
  std::string singg;
  int32_t kelmoro = 0;
  int32_t inverse = 0;
  int32_t sparse = 0;
  double logdet = 0.0;
  std::array<int32_t, 2> gg{0, 0};
};

struct mkr_struct {
  const double* data = nullptr;
  std::array<int32_t, 2> dims{0, 0};
  std::vector<std::string> effect_names;
  double scale = 1.0;
  int32_t pev = 0;
};

class Known {
 public:
  std::map<std::string, known_struct> ainv_obj;
  std::map<std::string, std::string> ainv_trm;
  std::map<std::string, mkr_struct> mkr_table;
  std::vector<std::string> marker_sources;
  int32_t se = 0;

  void init(SEXP known_list);
  void getVmAttr(std::string name, known_struct& out);
  std::string getMkrAttr(std::string name, mkr_struct& out);
  int32_t totalmkr() const;
};

// ---- formula records -----------------------------------------------------------------------
struct FAC_INFO {
  std::string name;
  std::string varsname;
  std::string basename;
  std::string constructor;
  std::string var_model;
  std::string call;
  std::vector<std::string> argv;
  int32_t flev = 0;
  int32_t dlev = 0;
  int32_t dcol = 0;
  int32_t uid = 0;
  int32_t edta_pos = 0;
};

struct STR_INFO {
  std::string fun;
  std::string call;
  int32_t order = 0;
  double scale = 0.0;
  std::string first_boundary;
  std::vector<double> vparam;
  std::vector<std::string> type;
  std::vector<std::string> boundary;
  std::vector<std::string> names;
  std::vector<std::string> argv;
  known_struct known;
  int32_t k = 0;
};

class Formula {
 public:
  FDT fdt{1};
  json record;
  // Known and marker-effect matrices in the order the engine meets them in the record.
  std::vector<const double*> matrices;
  // Records (from 1) whose missing response the term "mv" estimates, in the order of its levels.
  std::vector<int32_t> mv_records;

  // Fixed and sparse terms.
  void zl_formula(SEXP terms, DATA& data, MBF& mbf, int32_t debug, SEXP data_frame);
  // Random terms with their variance models.
  void zl_formula(SEXP terms, SEXP g_list, Known& known, DATA& data, MBF& mbf, int32_t debug);
  // Sparse terms: the term "mv" for the records whose response is missing.
  void add_missing_values(const DATA& data, SEXP data_frame);

  json labels(std::vector<int32_t> pairs) const;
  json labels() const;
  // Every top-level key but "ycol", in record order.
  std::vector<std::string> t_names() const;
};

FAC_INFO factor_info(SEXP vars, const std::string& name, DATA& data, const std::string& at_name);
std::vector<std::string> expandAt(SEXP vars, std::string label, std::string& at_name);
int32_t is_and(SEXP vars, const std::string& name);

void one_vmod(SEXP vars, SEXP g_entry, const std::vector<FAC_INFO>& factors, std::vector<STR_INFO>& svm,
              STR_INFO& sgvm, Known& known);
void str_vmod(SEXP components, SEXP g_entry, std::vector<STR_INFO>& svm, STR_INFO& sgvm, Known& known);
bool get_init(SEXP list, STR_INFO& info, const std::string& key);
// The variance-model object of a formula or residual record.
json vmod_object(const STR_INFO& s, bool with_k);

// ---- residual ------------------------------------------------------------------------------
class Residual {
 public:
  FDT fdt{6};
  json record;
  // Known matrices of the residual dimensions, section by section and dimension by dimension.
  std::vector<const double*> matrices;

  void zl_residual(SEXP list, SEXP frame, DATA& data, Known& known, int32_t debug);
};

// ---- model and prediction request ----------------------------------------------------------
class Predictions {
 public:
  std::vector<std::string> classify;  // trait term last
  int32_t parallel = 0;
  int32_t request = 0;  // 0 nothing, 1 vcov, 2 sed, 3 both

  // Writes "predict" into `record`; 1 when a request is given, 0 for R NULL.
  int32_t zl_predict(SEXP spec, json& record);
};

class Fit {
 public:
  FDT fdt{4};
  json record;
  int32_t prediction_flag = 0;
  Predictions prediction;

  void zl_model(SEXP frame, SEXP predict, int32_t debug);
};

// Refuses a trait factor of the fixed terms whose level list is not one level per trait (per
// category of an ordinal response): the engine fits one equation per trait whatever the list says,
// and the coefficients take their labels from the list.
void check_trait_levels(const json& fixed, const json& residual, const json& model, std::size_t responses);

}  // namespace lumexa::rside

#endif
