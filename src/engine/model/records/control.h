// Module `options`: the fit's option record; module
// `f_external_interface`: the echo mask of the record readers.
#ifndef LUMEXA_ENGINE_MODEL_RECORDS_CONTROL_H
#define LUMEXA_ENGINE_MODEL_RECORDS_CONTROL_H

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/model/messages/error_handler.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/model/arrays/padded_text.h"

namespace options {

// Every setting of one fit as the options text gives it; a setting the text lacks stays zero,
// false or empty, except lls_mult (1) and cmat_binary (true), which the reader sets.
struct control {
  // True: the dispatch wrappers call the reference BLAS/LAPACK; false: the optimised provider.
  // True at the start of every reading of an options text; the fit driver hands it to the fit
  // context.
  bool use_van_blas = true;
  int32_t ailoadings = 0;
  int32_t aipenalty = 0;
  int32_t aising = 0;
  int32_t aom = 0;
  int32_t cfixed = 0;
  int32_t debug = 0;
  int32_t eqorder = 0;
  int32_t extra = 0;
  int32_t fail = 0;
  int32_t fixgammas = 0;
  int32_t gamma_par = 0;
  int32_t gkrige = 0;
  int32_t glmminloop = 0;
  int32_t kenadj = 0;
  int32_t kenwrd = 0;
  int32_t typeiii = 0;
  int32_t aodev = 0;
  int32_t knots = 0;
  int32_t maxit = 0;
  int32_t nsppoints = 0;
  int32_t oscillate = 0;
  int32_t pxem = 0;
  int32_t rotate_fa = 0;
  int32_t score = 0;
  double workspace = 0.0;
  double pworkspace = 0.0;
  double splscale = 0.0;
  lumexa::OwnedArray1<double> splstp;
  double stepsz = 0.0;
  int32_t threads = 0;
  lumexa::OwnedArray1<double> tol;
  bool design = false;
  int32_t trace = 0;
  int32_t yxz = 0;
  lumexa::TextArray1 ftest;
  lumexa::TextArray1 Csparse;
  lumexa::TextArray1 dense;
  bool return_working_variables = false;
  bool dump_cmat = false;
  bool dump_camat = false;
  bool dump_cpmat = false;
  bool cmat_binary = false;
  // Run-time length; unallocated until an options text is read. Empty means the default stem
  // and extension; the extension carries its leading ".".
  std::optional<lumexa::FText> cmat_root;
  std::optional<lumexa::FText> cmat_ext;
  double lls_mult = 0.0;
  // Random draw over the equations draw_low < e <= draw_high (on when draw_low >= 1), its stream
  // seed and the variance of its deviates.
  int32_t draw_low = 0;
  int32_t draw_high = 0;
  int32_t draw_seed = 0;
  double draw_variance = 0.0;
  // The equation order is kept in the restart file between fits.
  bool order_file = false;
};

// Creates a record with every number zero and the five vectors allocated without elements, and
// sets `ref` to it. On memory failure adds the memory-failure message under
// "ALLOCATE_CONTROL_TYPE" to `err` and leaves `ref` null. The caller owns the record (delete).
void allocate_control_type(error_handler_type::error_handler& err, control*& ref);
// Frees the record's vectors and clears `ref`; the record itself stays with its owner.
void deallocate_control_type(control*& ref);
// Labelled dump to standard output; an empty name gives the title "TYPE(CONTROL)".
void options_print(const control& c, std::string_view name = {}, std::optional<int32_t> level = std::nullopt);

}  // namespace options

namespace f_external_interface {
// Bits of the record texts that the readers echo to standard output: 1 model, 2 formula,
// 4 residual, 8 options, 16 data, 32 mbf. 0 at load; kept between options texts that lack it.
extern int32_t json_debug_what;
}  // namespace f_external_interface

#endif
