// Insertion of the G-inverses of the random terms into the coefficient-matrix store, after the
// sums of squares and products.
//
// Built: scaled identities; direct products whose components' inverse forms are a scale (identity
// or known matrix: diagonal, packed or sparse rows), a diagonal or a packed symmetric matrix. One
// component that is an identity or a known matrix, and two components whose last is an identity
// or a known matrix (neither with a model code from 1 to 5), are taken directly from the stored
// forms; everything else goes through product rows, which give the same elements. Other forms
// (parametric rows, heterogeneous scaling, block patterns, doubled structures) and the factor
// substitution for zero specific variances of extended factor-analytic components need the
// structure-row reader and end with fault kFaultRowsUnreadable.
#ifndef LUMEXA_ENGINE_EQUATIONS_GINVERSE_INSERT_H
#define LUMEXA_ENGINE_EQUATIONS_GINVERSE_INSERT_H

#include <cstdint>

#include "engine/equations/coef_store.h"
#include "engine/model/owned_array.h"

namespace mme {

struct GinvArgs {
  Store* store = nullptr;
  // Term list: per term its equations, group mark and structure link.
  int32_t nterms = 0;
  lumexa::View1<const int32_t> term_size;
  lumexa::View1<const int32_t> term_group;
  lumexa::View1<const int32_t> term_link;
  int32_t current_group = 0;
  lumexa::View1<const double> gamma;
  lumexa::View2<const int32_t> struc;    // 16 x structures
  lumexa::View2<const int64_t> srec;     // 6 x structures: form records
  lumexa::View1<const double> work;      // the work vector the form records point into
  lumexa::View2<const int64_t> locainv;  // 5 x known matrices
  lumexa::View1<const double> ainv;
  lumexa::View1<const int32_t> llainv;
  int32_t zero_diag_check = 0;  // 1: check the store where a known diagonal is 0
  int32_t* factor_flag = nullptr;
  bool print = false;
  // Scratch for one product row: at least 2P + d reals and 2P + d integers, P the largest term
  // order and d the largest component order.
  lumexa::View1<double> scratch;
  lumexa::View1<int32_t> iscratch;
  int32_t status = 0;
};

constexpr int32_t kFaultCapacity = 6;
constexpr int32_t kFaultRowEnd = 333;
constexpr int32_t kFaultFactors = 315;
constexpr int32_t kFaultRowsUnreadable = 119;
constexpr int32_t kFaultUndefinedForm = 116;

// Adds every processed term's inverse variance matrix to its block of equations. The status
// tells failure (0 when none).
void w6vxxg(GinvArgs& a);

}  // namespace mme

#endif
