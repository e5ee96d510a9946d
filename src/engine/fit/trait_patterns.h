// The patterns of present traits of a multivariate fit, formed once per iteration: each unit's
// pattern (w6vemv), and per pattern the inverse of the section's trait structure restricted to the
// present traits, with its log-determinant. The blocks are also written into the structure work
// vector, where the assembly reads them through their form words.
#ifndef LUMEXA_ENGINE_FIT_TRAIT_PATTERNS_BUILD_H
#define LUMEXA_ENGINE_FIT_TRAIT_PATTERNS_BUILD_H

#include <cstdint>
#include <vector>

#include "engine/model/arrays/owned_array.h"
#include "engine/model/iteration/trait_patterns.h"
#include "engine/model/messages/error_handler.h"
#include "engine/varstruct/structure_rows.h"

namespace trait_patterns {

struct Store {
  std::vector<int32_t> unit, code, section;
  std::vector<int64_t> units, key;
  std::vector<double> inverse;
  std::vector<int64_t> forms;  // 6 x patterns: words 4..6 the inverse form (9, 0, position in work)
  std::vector<double> deriv;   // by section, dM/dtheta of each trait-structure parameter (d x d)
  std::vector<int64_t> deriv_start;
  double logdet = 0.0;         // sum over patterns of units x log|M_p|
  int64_t dropped = 0;         // records with a response whose weight of 0 or less leaves them out
  // Per pattern, the total of its units' weights (the weight of a unit's first record); empty
  // without record weights.
  std::vector<double> weight_totals;
  Patterns view(int32_t d) const;
};

struct Inputs {
  int32_t d = 0;
  int32_t nsect = 0;
  lumexa::View2<const int32_t> sections;  // 3 x nsect: values, scale parameter, structure
  lumexa::View1<const double> y;          // data values
  lumexa::View1<const int64_t> pos;       // position of record r's response in y
  double missing = 0.0;
  lumexa::View1<const double> weights;    // record weights, or empty; 0 or less: the record is absent
  // The structures: the trait structure follows the section's; structure records words 1..3 the
  // matrix, parameter records words 1..3 dM/dtheta (none: the parameters are the elements of an
  // unstructured M).
  structure_rows::Forms forms;
  // Room for the blocks inside the structure work vector: area(1) is forms.work(area_pos).
  lumexa::View1<double> area;
  int64_t area_pos = 0;
};

// The largest number of patterns the records can have: every code of present traits in each
// residual section (sections never share a pattern), and never more than one per unit.
int64_t most_patterns(int32_t d, int64_t units, int32_t sections = 1);

// Fills `out`. 0, or 1 with fault: 1009 when the trait structure is not positive definite on a
// pattern's traits, 119 when its rows or derivative rows cannot be read or the area is too small.
int32_t form_patterns(error_handler_type::error_handler& err, const Inputs& in, Store& out, int32_t& fault);

}  // namespace trait_patterns

#endif
