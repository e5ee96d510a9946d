// Labels of the coefficients and the "coefficients" and "vcoeff" elements of a fit's result list.
#ifndef LUMEXA_INTERFACE_COEFFICIENT_LABELS_H
#define LUMEXA_INTERFACE_COEFFICIENT_LABELS_H

#include <cstdint>
#include <string>
#include <vector>

#include "engine/api/lumexa_api.h"
#include "interface/records.h"
#include "interface/result_names.h"

namespace lumexa::rside {

// One label per coefficient, and one name and one count per term, for the terms of `labels`
// (from Formula::labels) in their order, reading the factors from the Vars list `vars`; the term
// "mv" that Vars does not hold has the levels `mv_records`. Throws for a factor that Vars does not
// know (the R error text).
void label_coefficients(const json& labels, SEXP vars, const std::string& distribution,
                        std::vector<std::string>& out_labels, std::vector<std::string>& out_terms,
                        std::vector<int32_t>& out_counts, const std::vector<int32_t>& mv_records = {});

// The engine's term table: per term its first and last equation, kind, name position and flag.
struct TermTable {
  const int32_t* values = nullptr;
  int32_t rows = 0;
  int32_t at(int32_t term, int32_t column) const { return values[static_cast<std::size_t>(column - 1) * rows + term]; }
};

struct LabelLists {
  std::vector<std::string> fixed;
  std::vector<std::string> random;
  std::vector<std::string> sparse;
};

struct CoefficientInputs {
  const double* coefficients = nullptr;
  int32_t n_coefficients = 0;
  const double* vcoeff = nullptr;
  int32_t n_vcoeff = 0;
  TermTable terms;
  bool have_terms = false;
  std::vector<int32_t> rnd_flvl;
  std::string distribution;
  int32_t debug = 0;
  SEXP model_terms = R_NilValue;
};

// Fills the "fixed", "random" and "sparse" elements of the two lists and the label lists.
void build_coefficient_elements(c_error_handler_type& err, const CoefficientInputs& in, Formula& fixed,
                                Formula& random, Formula& sparse, SEXP coefficients, SEXP vcoeff,
                                LabelLists& labels);

}  // namespace lumexa::rside

#endif
