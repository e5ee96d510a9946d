// The record readers and printers of the C boundary: each unwraps its handle, hands the caller's
// JSON text to the record's reader and points the record at the caller's arrays.
#include <algorithm>
#include <cstdint>
#include <string>

#include "engine/model/boundary/c_interface.h"
#include "engine/api/entry_frame.h"
#include "engine/api/handles.h"
#include "engine/api/lumexa_api.h"
#include "engine/api/read_data.h"
#include "engine/api/read_formula.h"
#include "engine/api/read_mbf.h"
#include "engine/api/read_model.h"
#include "engine/api/read_options.h"
#include "engine/api/read_residual.h"
#include "engine/model/records/control.h"
#include "engine/model/records/data_record.h"
#include "engine/model/records/formula_record.h"
#include "engine/model/records/mbf_record.h"
#include "engine/model/records/model_record.h"
#include "engine/model/records/residual_record.h"

namespace {

using error_handler_type::error_handler;
using error_handler_type::kFatal;
using error_handler_type::Msg;

// The engine records only read the caller's arrays; their views are not const-qualified.
double* caller_array(const double* p) { return const_cast<double*>(p); }

// Rows and columns of a known or marker matrix from its `dims`: dims(1) by max(dims(2), 1), an
// entry the text did not give counting as 0.
void matrix_shape(const lumexa::OwnedArray1<int32_t>& dims, int64_t& rows, int64_t& cols) {
  // dims is indexed from its own lower bound. For example, {4} gives 4 x 1, {3, 0} gives 3 x 1 and
  // an empty dims gives 0 x 1.
  rows = dims.size() >= 1 ? dims(dims.lbound()) : 0;
  cols = std::max<int64_t>(dims.size() >= 2 ? dims(dims.lbound() + 1) : 0, 1);
}

// Takes caller pointer k (1-based) of `n` for a rows x cols matrix. Reports, under `routine`, a
// pointer the caller did not pass, or a null one where values are expected, rather than read past
// the caller's array.
bool take_pointer(error_handler& record, std::string_view routine, std::string_view what, int64_t k, int32_t n,
                  const double* const* pointers, int64_t rows, int64_t cols, lumexa::View2<double>& target) {
  const std::string number = std::to_string(k);
  // A null pointer array or a negative count means no pointers were supplied. For example, n 2
  // with k 3 reports "pointers supplied: 2".
  const int32_t supplied = pointers != nullptr ? std::max(n, 0) : 0;
  if (k > supplied) {
    add(record, Msg(std::string(what) + " pointer " + number + " was not supplied; pointers supplied: " +
                    std::to_string(supplied))
                    .type(kFatal)
                    .routine(routine));
    return false;
  }
  // k is 1-based, while the caller's array is 0-based.
  const double* p = pointers[k - 1];
  // A null pointer is accepted only for a matrix with no rows or no columns.
  if (p == nullptr && rows > 0 && cols > 0) {
    add(record, Msg(std::string(what) + " pointer " + number + " is null").type(kFatal).routine(routine));
    return false;
  }
  // target changes only after both checks pass, so a failure leaves the earlier view in place.
  target = lumexa::View2<double>(caller_array(p), rows, cols);
  return true;
}

// The caller's text as an engine text of exactly `length` bytes.
lumexa::FText engine_text(const char* text, int32_t length) {
  lumexa::FText t;
  // Converted to exactly length bytes, so the readers get the text's length without depending on a
  // terminator.
  c_interface::convert_cstring_to_fstring(t, text, length);
  return t;
}

// Known and marker matrices of a formula, in the caller's order: group by group (groups without
// variance models take none), first the group's "vm"/"kel" models, then the factors with a
// marker request in term and factor order.
void attach_matrices(error_handler& record, class_formula::formula& f, int32_t n, const double* const* pointers) {
  constexpr std::string_view kRoutine = "C_FRESH_FORMULA";
  // k runs across all groups, so pointer numbers are global. For example, group 1 with two known
  // models and group 2 with one marker factor take pointers 1, 2 and 3.
  int64_t k = 0;
  int64_t rows = 0, cols = 0;
  // Each loop bound is the smaller of the stated count and the vector's size, so no index goes
  // beyond what was allocated.
  const int64_t ngroups = std::min<int64_t>(f.ngroups, f.struc_group.size());
  for (int64_t g = 1; g <= ngroups; ++g) {
    auto& grp = f.struc_group(g);
    if (grp.n_svm == 0) continue;
    const int64_t nsvm = std::min<int64_t>(grp.n_svm, grp.svm.size());
    for (int64_t i = 1; i <= nsvm; ++i) {
      auto& s = grp.svm(i);
      // Models without a known matrix take no pointer and do not advance k.
      if (!v_model::has_known(s)) continue;
      matrix_shape(s.ginverse.dims, rows, cols);
      // The first missing or null pointer ends the attaching, so later matrices keep their earlier
      // views.
      if (!take_pointer(record, kRoutine, "Matrix", ++k, n, pointers, rows, cols, s.ginverse.giv)) return;
    }
    const int64_t nterm = std::min<int64_t>(grp.nterm, grp.terms.size());
    for (int64_t t = 1; t <= nterm; ++t) {
      auto& term = grp.terms(t);
      // Reset, then set to the last factor with a marker request. For example, markers on factors
      // 1 and 3 leave 3; no markers leave 0.
      term.mkr_factor = 0;
      const int64_t nfac = std::min<int64_t>(term.nfac, term.fac.size());
      for (int64_t j = 1; j <= nfac; ++j) {
        auto& m = term.fac(j).mkr_effects;
        // An empty nrm marks a factor with no marker request, and it takes no pointer.
        if (m.nrm.len() < 1) continue;
        matrix_shape(m.dims, rows, cols);
        if (!take_pointer(record, kRoutine, "Matrix", ++k, n, pointers, rows, cols, m.mkrmat)) return;
        term.mkr_factor = static_cast<int32_t>(j);
      }
    }
  }
}

}  // namespace

extern "C" LUMEXA_EXPORT void c_fresh_options(c_error_handler_type* err, void* hnd_opt, const char* text,
                                              int32_t length) {
  c_interface::run_entry(err, "C_FRESH_OPTIONS", [&](error_handler& local) {
    options::control* c = nullptr;
    handle_type::handle_to_control_type(local, hnd_opt, c, "HND_OPT", "C_FRESH_OPTIONS");
    // A handle that fails to resolve, or resolves to null, ends the call before any reading.
    if (local.fatal || c == nullptr) return;
    const lumexa::FText t = engine_text(text, length);
    fresh_options(*c, t.str().data(), static_cast<int64_t>(t.len()));
  });
}

extern "C" LUMEXA_EXPORT void c_fresh_data(c_error_handler_type* err, void* hnd_rdata, const char* text,
                                           int32_t length, const double* data_values, const double* design_points,
                                           const double* extra_data) {
  c_interface::run_entry(err, "C_FRESH_DATA", [&](error_handler& local) {
    class_data::data* d = nullptr;
    handle_type::handle_to_data_type(local, hnd_rdata, d, "HND_RDATA", "C_FRESH_DATA");
    if (local.fatal || d == nullptr) return;
    const lumexa::FText t = engine_text(text, length);
    fresh_data(*d, t.str().data(), static_cast<int64_t>(t.len()));

    // The view is nrow by ncol, taken from the counts just read. A null array gives an empty view.
    d->dta = data_values != nullptr ? lumexa::View2<double>(caller_array(data_values), d->nrow, d->ncol)
                                    : lumexa::View2<double>();
    if (d->npts >= 1 && design_points != nullptr) {
      // n starts at 1 and adds each p_len, so p_len {3, 4} gives a view of 8 values.
      int64_t n = 1;
      for (const int32_t len : d->p_len) n += len;
      d->p_values = lumexa::View1<double>(caller_array(design_points), n);
    } else {
      d->p_values = lumexa::View1<double>();
    }
    // Extra data is attached only when the text declares at least one value and the caller passed
    // an array.
    d->extra_dta = d->l_extra_dta >= 1 && extra_data != nullptr
                       ? lumexa::View1<double>(caller_array(extra_data), d->l_extra_dta)
                       : lumexa::View1<double>();
    // Runs after the views are set, so it works on the caller's arrays.
    class_data::data_sum(*d);
  });
}

extern "C" LUMEXA_EXPORT void c_fresh_mbf(c_error_handler_type* err, void* hnd_mbf, const char* text, int32_t length,
                                          int32_t n_tables, const double* const* tables) {
  c_interface::run_entry(err, "C_FRESH_MBF", [&](error_handler& local) {
    class_mbf::mbf_s* m = nullptr;
    handle_type::handle_to_mbf_s_type(local, hnd_mbf, m, "HND_MBF", "C_FRESH_MBF");
    if (local.fatal || m == nullptr) return;
    const lumexa::FText t = engine_text(text, length);
    fresh_mbf(*m, t.str().data(), static_cast<int64_t>(t.len()));

    // Table i takes pointer i with its own nrow by ncol shape; the count is capped by the
    // allocated entries.
    const int64_t n_files = std::min<int64_t>(m->n_files, m->mbf_file.size());
    for (int64_t i = 1; i <= n_files; ++i) {
      auto& f = m->mbf_file(i);
      if (!take_pointer(local, "C_FRESH_MBF", "Table", i, n_tables, tables, f.nrow, f.ncol, f.values)) return;
    }
  });
}

extern "C" LUMEXA_EXPORT void c_fresh_formula(c_error_handler_type* err, void* hnd_form, const char* text,
                                              int32_t length, int32_t n_matrices, const double* const* matrices,
                                              void* hnd_mbf) {
  c_interface::run_entry(err, "C_FRESH_FORMULA", [&](error_handler& local) {
    class_mbf::mbf_s* m = nullptr;
    // The formula is read with the mbf record passed in, so both handles must resolve before any
    // reading.
    handle_type::handle_to_mbf_s_type(local, hnd_mbf, m, "HND_MBF", "C_FRESH_FORMULA");
    if (local.fatal || m == nullptr) return;
    class_formula::formula* f = nullptr;
    handle_type::handle_to_formula_type(local, hnd_form, f, "HND_FORM", "C_FRESH_FORMULA");
    if (local.fatal || f == nullptr) return;
    const lumexa::FText t = engine_text(text, length);
    fresh_formula(*f, t.str().data(), *m, static_cast<int32_t>(t.len()));
    // Matrices are attached after reading because their number and shapes come from the formula
    // text.
    attach_matrices(local, *f, n_matrices, matrices);
  });
}

extern "C" LUMEXA_EXPORT void c_fresh_residual(c_error_handler_type* err, void* hnd_resid, const char* text,
                                               int32_t length) {
  c_interface::run_entry(err, "C_FRESH_RESIDUAL", [&](error_handler& local) {
    class_residual::residual* r = nullptr;
    handle_type::handle_to_residual_type(local, hnd_resid, r, "HND_RESID", "C_FRESH_RESIDUAL");
    if (local.fatal || r == nullptr) return;
    const lumexa::FText t = engine_text(text, length);
    // Reports into local, the same handler that the handle check uses, so memory-failure messages
    // leave through run_entry.
    fresh_residual(local, *r, t.str().data(), static_cast<int32_t>(t.len()));
  });
}

extern "C" LUMEXA_EXPORT void c_residual_matrices(c_error_handler_type* err, void* hnd_resid, int32_t n_matrices,
                                                  const double* const* matrices) {
  c_interface::run_entry(err, "C_RESIDUAL_MATRICES", [&](error_handler& local) {
    class_residual::residual* r = nullptr;
    handle_type::handle_to_residual_type(local, hnd_resid, r, "HND_RESID", "C_RESIDUAL_MATRICES");
    if (local.fatal || r == nullptr) return;
    int64_t k = 0, rows = 0, cols = 0;
    // Every dimension whose dvm has a known matrix takes the next pointer, across all sections in
    // order, so the caller's order must follow sections, then dimensions.
    for (auto& sec : r->section)
      for (auto& dim : sec.dimension) {
        if (!v_model::has_known(dim.dvm)) continue;
        // The shape comes from the dims read earlier from the residual text, so this call must
        // follow c_fresh_residual.
        matrix_shape(dim.dvm.ginverse.dims, rows, cols);
        if (!take_pointer(local, "C_RESIDUAL_MATRICES", "Matrix", ++k, n_matrices, matrices, rows, cols,
                          dim.dvm.ginverse.giv))
          return;
      }
  });
}

extern "C" LUMEXA_EXPORT void c_fresh_model(c_error_handler_type* err, void* hnd_fit, const char* text,
                                            int32_t length) {
  c_interface::run_entry(err, "C_FRESH_MODEL", [&](error_handler& local) {
    class_model::model* m = nullptr;
    handle_type::handle_to_model_type(local, hnd_fit, m, "HND_FIT", "C_FRESH_MODEL");
    if (local.fatal || m == nullptr) return;
    const lumexa::FText t = engine_text(text, length);
    fresh_model(*m, t.str().data(), static_cast<int32_t>(t.len()));
  });
}

extern "C" LUMEXA_EXPORT void c_print_options(c_error_handler_type* err, void* hnd_opt) {
  c_interface::run_entry(err, "C_PRINT_OPTIONS", [&](error_handler& local) {
    options::control* c = nullptr;
    handle_type::handle_to_control_type(local, hnd_opt, c, "HND_OPT", "C_PRINT_OPTIONS");
    if (local.fatal || c == nullptr) return;
    // The print entries only resolve the handle and call the record's printer.
    options::options_print(*c);
  });
}

extern "C" LUMEXA_EXPORT void c_print_data(c_error_handler_type* err, void* hnd_rdata) {
  c_interface::run_entry(err, "C_PRINT_DATA", [&](error_handler& local) {
    class_data::data* d = nullptr;
    handle_type::handle_to_data_type(local, hnd_rdata, d, "HND_RDATA", "C_PRINT_DATA");
    if (local.fatal || d == nullptr) return;
    class_data::data_print(*d);
  });
}

extern "C" LUMEXA_EXPORT void c_print_formula(c_error_handler_type* err, void* hnd_form) {
  c_interface::run_entry(err, "C_PRINT_FORMULA", [&](error_handler& local) {
    class_formula::formula* f = nullptr;
    handle_type::handle_to_formula_type(local, hnd_form, f, "HND_FORM", "C_PRINT_FORMULA");
    if (local.fatal || f == nullptr) return;
    class_formula::formula_print(*f);
  });
}

extern "C" LUMEXA_EXPORT void c_print_residual(c_error_handler_type* err, void* hnd_resid) {
  c_interface::run_entry(err, "C_PRINT_RESIDUAL", [&](error_handler& local) {
    class_residual::residual* r = nullptr;
    handle_type::handle_to_residual_type(local, hnd_resid, r, "HND_RESID", "C_PRINT_RESIDUAL");
    if (local.fatal || r == nullptr) return;
    class_residual::resid_print(*r);
  });
}

extern "C" LUMEXA_EXPORT void c_print_model(c_error_handler_type* err, void* hnd_mod) {
  c_interface::run_entry(err, "C_PRINT_MODEL", [&](error_handler& local) {
    class_model::model* m = nullptr;
    handle_type::handle_to_model_type(local, hnd_mod, m, "HND_MOD", "C_PRINT_MODEL");
    if (local.fatal || m == nullptr) return;
    class_model::model_print(*m);
  });
}
