// Shared by the fixed/sparse and the random formula writers: one term of a label.
#ifndef LUMEXA_INTERFACE_FORMULA_TERMS_H
#define LUMEXA_INTERFACE_FORMULA_TERMS_H

#include <string>
#include <vector>

#include "interface/records.h"

namespace lumexa::rside {

struct TermParts {
  std::vector<FAC_INFO> infos;
  int32_t tlev = 1;
  std::string name;
};

// The factors, level count and name of the term that `item` (one expansion of `label`) stands for.
TermParts term_parts(SEXP vars, const std::string& label, const std::string& item, const std::string& at_name,
                     DATA& data);
// A factor object of a term; `var_model` is "id" for fixed and sparse terms.
json factor_object(const FAC_INFO& f, const std::string& var_model);

}  // namespace lumexa::rside

#endif
