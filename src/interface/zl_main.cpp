// R entry point of a fit: builds the records of one fit from the six R objects, hands them to the
// engine, fits and returns the named result list.
//
// No R error leaves while a record or an engine handle is alive: every failure inside is a C++
// exception or a routed message; `zl_main` raises only after everything has been released.
#include <algorithm>
#include <new>
#include <optional>
#include <string>

#include "interface/fit_results.h"
#include "interface/interrupt_hold.h"
#include "interface/message_routing.h"
#include "interface/model.h"
#include "interface/r_helpers.h"
#include "interface/records.h"
#include "interface/user_variance.h"

namespace lumexa::rside {

void route_unless_failed(const c_error_handler_type& record, RoutedMessages& routed) {
  if (routed.has_error) return;
  route_c_error_handler(record, routed);
}

void Model::release(RoutedMessages& routed) {
  FDT* holders[] = {&fit.fdt, &options.fdt, &residual.fdt, &sparse.fdt,
                    &random.fdt, &fixed.fdt, &mbf.fdt, &data.fdt};
  for (FDT* h : holders) {
    c_error_handler_type err{};
    if (!h->release(err)) route_unless_failed(err, routed);
  }
}

namespace {

// Length in bytes of a record text as the engine takes it.
int32_t text_length(const std::string& text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw RError("A model record is too large for the engine\n");
  return static_cast<int32_t>(text.size());
}

template <class T>
const T* data_or_null(const std::vector<T>& v) {
  return v.empty() ? nullptr : v.data();
}

int32_t count_of(std::size_t n) {
  if (n > static_cast<std::size_t>(INT32_MAX)) throw RError("Too many matrices for the engine\n");
  return static_cast<int32_t>(n);
}

}  // namespace

void setup_engine_types(c_error_handler_type& err, Model& model, int32_t debug) {
  const bool print = debug == 2;
  {
    const std::string text = record_text(model.options.record);
    c_fresh_options(&err, model.options.fdt.handle, text.data(), text_length(text));
  }
  if (err.error_flag) return;
  if (print) {
    c_print_options(&err, model.options.fdt.handle);
    if (err.error_flag) return;
  }

  {
    const std::string text = record_text(model.data.record);
    c_fresh_data(&err, model.data.fdt.handle, text.data(), text_length(text), data_or_null(model.data.values),
                 data_or_null(model.data.design_points), data_or_null(model.data.extra_data));
  }
  if (err.error_flag) return;
  if (print) {
    c_print_data(&err, model.data.fdt.handle);
    if (err.error_flag) return;
  }

  {
    const std::string text = record_text(model.mbf.record);
    c_fresh_mbf(&err, model.mbf.fdt.handle, text.data(), text_length(text), count_of(model.mbf.tables.size()),
                data_or_null(model.mbf.tables));
  }
  if (err.error_flag) return;

  // The fixed and sparse terms use no known matrices, whatever their records hold.
  struct Step {
    Formula* formula;
    bool with_matrices;
  };
  const Step formulas[] = {{&model.fixed, false}, {&model.random, true}, {&model.sparse, false}};
  for (const Step& s : formulas) {
    const std::string text = record_text(s.formula->record);
    const int32_t n = s.with_matrices ? count_of(s.formula->matrices.size()) : 0;
    const double* const* m = s.with_matrices ? data_or_null(s.formula->matrices) : nullptr;
    c_fresh_formula(&err, s.formula->fdt.handle, text.data(), text_length(text), n, m, model.mbf.fdt.handle);
    if (err.error_flag) return;
    if (print) {
      c_print_formula(&err, s.formula->fdt.handle);
      if (err.error_flag) return;
    }
  }

  {
    const std::string text = record_text(model.residual.record);
    c_fresh_residual(&err, model.residual.fdt.handle, text.data(), text_length(text));
    if (!err.error_flag && !model.residual.matrices.empty())
      c_residual_matrices(&err, model.residual.fdt.handle, count_of(model.residual.matrices.size()),
                          model.residual.matrices.data());
  }
  if (err.error_flag) return;
  if (print) {
    c_print_residual(&err, model.residual.fdt.handle);
    if (err.error_flag) return;
  }

  {
    const std::string text = record_text(model.fit.record);
    c_fresh_model(&err, model.fit.fdt.handle, text.data(), text_length(text));
  }
  if (err.error_flag) return;
  if (print) c_print_model(&err, model.fit.fdt.handle);
}

namespace {

struct MainArgs {
  SEXP data, known, residual, random, predict, options;
  SEXP holder;  // protected by the caller; element 0 receives the result list
};

// Element `name` of the data frame's "model.terms", protected while the writer reads it.
SEXP model_terms_element(SEXP data, const char* name) { return elem(attr(data, "model.terms"), name); }

// The model record names its weights and offset columns and a threshold-level count that sizes
// result arrays by the records: held against the data here.
void check_model_columns(Model& model) {
  const json& r = model.fit.record;
  const std::string wt = r.value("wt_col", std::string());
  if (!wt.empty()) {
    model.data.colIndex(wt, 0);
    model.data.check_weights(wt);
  }
  const std::string offset = r.value("offset_col", std::string());
  if (!offset.empty()) model.data.colIndex(offset, 0);
  const int32_t thr = r.value("thr_levels", 0);
  const int64_t records = std::max(model.data.nrow(), 1);
  if (thr == NA_INTEGER || thr < 0 || thr > records || thr * records > INT32_MAX)
    throw RError("Element traits$thrlevels must be a count from 0 to the number of records\n");
}

// Builds, hands over, fits and releases. Every message meant for R lands in `routed`.
void fit_one(const MainArgs& a, RoutedMessages& routed) {
  Model model;
  std::optional<Known> known;
  try {
    const int32_t debug = model.options.zl_options(a.data, a.options);
    model.data.init(a.data, debug);
    model.mbf.zl_mbf(a.data, model.data, debug);
    known.emplace();
    known->init(a.known);
    {
      Shield fixed(model_terms_element(a.data, "fixed"));
      model.fixed.zl_formula(fixed, model.data, model.mbf, debug, a.data);
    }
    {
      Shield random(model_terms_element(a.data, "random"));
      model.random.zl_formula(random, a.random, *known, model.data, model.mbf, debug);
    }
    {
      Shield sparse(model_terms_element(a.data, "sparse"));
      model.sparse.zl_formula(sparse, model.data, model.mbf, debug, a.data);
      model.sparse.add_missing_values(model.data, a.data);
    }
    model.residual.zl_residual(a.residual, a.data, model.data, *known, debug);
    model.fit.zl_model(a.data, a.predict, debug);
    check_model_columns(model);
    check_trait_levels(model.fixed.record, model.residual.record, model.fit.record,
                       DATA::response_names(a.data).size());
    model.data.final_setup();

    c_error_handler_type err{};
    setup_engine_types(err, model, debug);
    if (err.error_flag) {
      route_unless_failed(err, routed);
    } else {
      SEXP result = zl_reml(model, *known, a.data, routed);
      SET_VECTOR_ELT(a.holder, 0, result);
    }
  } catch (const EngineFailure& f) {
    // A handle that the engine could not allocate: its record is the report.
    route_unless_failed(f.record, routed);
  }
  known.reset();
  model.release(routed);
}

// What zl_main raises once nothing with a destructor is left: all of it trivially destructible.
struct Outcome {
  PendingRaise pending;
  SEXP unwind_token;
  const char* fallback;  // a static text when not even the message could be kept
};

void run_main(const MainArgs& a, Outcome& out) noexcept {
  // Outside the engine's run an interrupt waits: for the engine's first look, or for R once the
  // call is over.
  InterruptsHeld held;
  try {
    RoutedMessages routed;
    try {
      user_variance::clear_failure();
      fit_one(a, routed);
    } catch (const RError& e) {
      routed.has_error = true;
      routed.error = e.what();
    } catch (const EngineFailure& f) {
      // Thrown by the construction of the Model itself, before fit_one's own handler.
      route_unless_failed(f.record, routed);
    } catch (const std::bad_alloc&) {
      routed.has_error = true;
      routed.error = "Memory allocation failure";
    } catch (const std::exception& e) {
      routed.has_error = true;
      routed.error = e.what();
    }
    user_variance::clear_failure();
    out.pending = stash(routed);
  } catch (const RUnwind& u) {
    out.unwind_token = u.token;
  } catch (...) {
    out.fallback = "Memory allocation failure";
  }
}

}  // namespace

}  // namespace lumexa::rside

extern "C" LUMEXA_EXPORT SEXP zl_main(SEXP data, SEXP known, SEXP residual, SEXP random, SEXP predict,
                                      SEXP options) {
  using namespace lumexa::rside;
  // Keeps the result protected while the records are released and the messages reported.
  SEXP holder = PROTECT(Rf_allocVector(VECSXP, 1));
  const MainArgs args{data, known, residual, random, predict, options, holder};
  Outcome out{{0, nullptr, nullptr}, nullptr, nullptr};
  run_main(args, out);
  // From here on no C++ object is alive.
  if (out.unwind_token != nullptr) R_ContinueUnwind(out.unwind_token);
  if (out.fallback != nullptr) Rf_error("%s", out.fallback);
  raise_pending(out.pending);
  SEXP result = VECTOR_ELT(holder, 0);
  UNPROTECT(1);
  return result;
}
