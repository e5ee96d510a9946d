// The iteration's diagnostic listing for the engine's developers: labelled value lines (the label,
// then the values, blank-separated) on the diagnostic output, written when the iteration's detail,
// timing or listing-unit switches ask for them. Nothing reads them back.
#ifndef LUMEXA_ENGINE_FIT_ITERATION_LISTING_H
#define LUMEXA_ENGINE_FIT_ITERATION_LISTING_H

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "engine/equations/coef_store.h"
#include "engine/model/arrays/owned_array.h"

namespace iteration_listing {

// The label and the values; whole numbers print without a fraction.
void values(std::string_view label, std::initializer_list<double> xs);
// The label and the first min(count, size) entries of a vector.
void vector(std::string_view label, lumexa::View1<const double> v, int64_t count);
void vector(std::string_view label, lumexa::View1<const int32_t> v, int64_t count);

// The two " EQ" lines of a new order: the term and the equation before reordering at positions
// ndense .. neq - 1; only for models of at most 198 equations.
void order_lines(mme::OrderPairs order, int32_t ndense, int32_t neq);

// "SSP: IS NR LX MX %" (during assembly, `colon`) or "SSP IS NR LX MX %" (after the G-inverses):
// the section, the records so far, the cells in use, the capacity and the percentage in use.
void store_use(bool colon, int32_t section, int64_t records, int64_t cells, int64_t capacity);

// The coefficient-matrix store under `label` (w6vpll), read through its own typed views: its rows
// chained from their head cells as assembly leaves them, or, given the row ends of the
// absorption (`ends`(i): the top cell of row i, its diagonal at `ends`(i - 1) + 1), contiguous.
void store(std::string_view label, const mme::Store& s, lumexa::View1<const int64_t> ends = {});

// " Y row " with i, then row i of the packed symmetric matrix of order n ((i, j), i <= j, at
// j(j-1)/2 + i).
void write_row(int32_t i, lumexa::View1<const double> packed, int32_t n);

// The "LogL" lines of the likelihood: with several sections or traits (`several`) first
// k, nedf, L, y'Py, -0.5 nu log(|y'Py|/nu) and L less that; with a fixed scale (`fixed_scale`)
// first k, nedf, L, y'Py and L + 0.5 y'Py; then always k, nedf, L, sigma2 and the values of the
// parameters with working variables, in working-variable order.
struct LoglikLine {
  int32_t k = 0;
  int32_t nedf = 0;
  double L = 0.0;
  double ypy = 0.0;
  double sigma2 = 0.0;
  bool several = false;  // several sections or traits: y'Py is not profiled
  bool fixed_scale = false;
  lumexa::View1<const double> gamma;      // by parameter
  lumexa::View1<const int32_t> param_of;  // parameter of each working variable
  int32_t nwv = 0;
};
void loglik_lines(const LoglikLine& l);

}  // namespace iteration_listing

#endif
