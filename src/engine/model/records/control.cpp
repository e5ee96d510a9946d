/*
 * Creates, frees and dumps the fit's option record. Creation holds the record under a unique
 * pointer until its five vectors exist, so a memory failure leaves a null pointer and a message.
 * Freeing empties the vectors and optional texts but keeps the record. The dump sits between
 * opening and closing title lines.
 */
#include "engine/model/records/control.h"

#include <memory>
#include <new>

#include "engine/model/text/debug_utilities.h"

namespace options {

void allocate_control_type(error_handler_type::error_handler& err, control*& ref) {
  // Cleared first, so a throw at any step below leaves the caller with null.
  ref = nullptr;
  try {
    // Owned until complete, so a failure part-way leaves nothing behind.
    auto c = std::make_unique<control>();
    // Bounds 1 to 0: each vector is allocated with no elements.
    c->splstp.allocate(1, 0);
    c->tol.allocate(1, 0);
    c->ftest.allocate(1, 0);
    c->Csparse.allocate(1, 0);
    c->dense.allocate(1, 0);
    // Reached only after all five allocations succeed; ownership passes to the caller here.
    ref = c.release();
  } catch (const std::bad_alloc&) {
    // The unique pointer has already destroyed the partial record during unwinding.
    error_handler_type::add(
        err, error_handler_type::Msg().type(error_handler_type::kMemoryFailure).routine("ALLOCATE_CONTROL_TYPE"));
  }
}

void deallocate_control_type(control*& ref) {
  if (ref != nullptr) {
    ref->splstp.deallocate();
    ref->tol.deallocate();
    ref->ftest.deallocate();
    ref->Csparse.deallocate();
    ref->dense.deallocate();
    // Both optional texts return to holding no value.
    ref->cmat_root.reset();
    ref->cmat_ext.reset();
  }
  // The record is not deleted here; a null ref is accepted and stays null.
  ref = nullptr;
}

void options_print(const control& c, std::string_view name, std::optional<int32_t> level) {
  using namespace debug_utilities;
  const int32_t lv = level.value_or(0);
  // An empty name passes no name; true opens the title block and the matching call with false
  // closes it.
  dump_title("TYPE(CONTROL)", name.empty() ? std::nullopt : std::optional<std::string_view>(name), true, lv);
  // Fields are dumped in a fixed order; workspace, pworkspace, design, Csparse, dense, the draw
  // settings, order_file, use_van_blas and return_working_variables are not dumped.
  pp_dump_integer_scalar("ailoadings", c.ailoadings, lv);
  pp_dump_integer_scalar("aipenalty", c.aipenalty, lv);
  pp_dump_integer_scalar("aising", c.aising, lv);
  pp_dump_integer_scalar("aodev", c.aodev, lv);
  pp_dump_integer_scalar("aom", c.aom, lv);
  pp_dump_integer_scalar("cfixed", c.cfixed, lv);
  pp_dump_integer_scalar("debug", c.debug, lv);
  pp_dump_integer_scalar("eqorder", c.eqorder, lv);
  pp_dump_integer_scalar("extra", c.extra, lv);
  pp_dump_integer_scalar("fail", c.fail, lv);
  pp_dump_integer_scalar("fixgammas", c.fixgammas, lv);
  pp_dump_integer_scalar("gamma_par", c.gamma_par, lv);
  pp_dump_integer_scalar("gkrige", c.gkrige, lv);
  pp_dump_integer_scalar("glmminloop", c.glmminloop, lv);
  pp_dump_integer_scalar("kenadj", c.kenadj, lv);
  pp_dump_integer_scalar("kenwrd", c.kenwrd, lv);
  pp_dump_integer_scalar("typeiii", c.typeiii, lv);
  pp_dump_char_vector("Ftest", c.ftest, lv);
  pp_dump_integer_scalar("knots", c.knots, lv);
  pp_dump_integer_scalar("maxit", c.maxit, lv);
  pp_dump_integer_scalar("nsppoints", c.nsppoints, lv);
  pp_dump_integer_scalar("oscillate", c.oscillate, lv);
  pp_dump_integer_scalar("pxem", c.pxem, lv);
  pp_dump_integer_scalar("rotate_fa", c.rotate_fa, lv);
  pp_dump_integer_scalar("score", c.score, lv);
  pp_dump_real_scalar("splscale", c.splscale, lv);
  pp_dump_real_vector("splstp", c.splstp, lv);
  pp_dump_real_scalar("stepsz", c.stepsz, lv);
  pp_dump_integer_scalar("threads", c.threads, lv);
  pp_dump_real_vector("tol", c.tol, lv);
  pp_dump_integer_scalar("trace", c.trace, lv);
  pp_dump_integer_scalar("yxz", c.yxz, lv);
  pp_dump_logical_scalar("dump_cmat", c.dump_cmat, lv);
  pp_dump_logical_scalar("dump_camat", c.dump_camat, lv);
  pp_dump_logical_scalar("dump_cpmat", c.dump_cpmat, lv);
  pp_dump_logical_scalar("cmat_binary", c.cmat_binary, lv);
  pp_dump_character_scalar("cmat_root", c.cmat_root, lv);
  pp_dump_character_scalar("cmat_ext", c.cmat_ext, lv);
  pp_dump_real_scalar("lls_mult", c.lls_mult, lv);
  dump_title("TYPE(CONTROL)", name.empty() ? std::nullopt : std::optional<std::string_view>(name), false, lv);
}

}  // namespace options

namespace f_external_interface {
int32_t json_debug_what = 0;
}
