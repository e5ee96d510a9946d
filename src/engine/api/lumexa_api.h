// The engine's C interface: the only engine header the R interface layer includes.
#ifndef LUMEXA_ENGINE_API_LUMEXA_API_H
#define LUMEXA_ENGINE_API_LUMEXA_API_H

#include <stdint.h>

#if defined(__GNUC__)
#define LUMEXA_EXPORT __attribute__((visibility("default")))
#else
#define LUMEXA_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Message types in c_error_handler_type::msg_type. LUMEXA_MSG_INTERNAL is the R layer's own: an
// internal message that is shown like a fatal one but does not mark the record failed.
enum {
  LUMEXA_MSG_NOTE = 1,
  LUMEXA_MSG_NOTICE = 2,
  LUMEXA_MSG_WARNING = 3,
  LUMEXA_MSG_ACCEPTED_SINGULARITY = -3,
  LUMEXA_MSG_ERROR = 4,
  LUMEXA_MSG_INTERNAL = 998,
  LUMEXA_MSG_FATAL = 999,
  LUMEXA_MSG_CONTINUATION = 9999,
  LUMEXA_MSG_MEMORY_FAILURE = -999
};

// The caller's copy of the engine's message record, first argument of every entry point but
// get_core_version. Texts and routine names are NUL-terminated strings packed one after another.
typedef struct c_error_handler_type {
  int32_t count;
  int32_t error_flag;  // 1 when a fatal message was stored
  int32_t msg_type[20];
  int32_t msg_code[20];
  int32_t msg_extra[20];
  char text_area[4020];
  char routine_area[1020];
  char first_fatal_routine[51];
} c_error_handler_type;

// Where c_fit_model leaves the results of a fit: the address and count of every result. The
// addresses point into the engine's model and fit-bundle records and stay valid until the model
// and fit-bundle handles are released. Slots that are not handed out hold null and 0.
typedef struct RESULTS {
  // Real slots 0..22: loglik, sigma2, deviance, det, vparameters, nextvp, score, coefficients,
  // vcoeff, residuals, linear.predictors, yssqu, hat, ai, appstvar, aov, aodev, trace, cfixed,
  // design_val, aom, csparse_val, wrkv_val.
  const double* dbl_ptr[23];
  int32_t dbl_len[23];
  // Integer slots 0..12: ifault, converge, nedf, nwv, nsing, noeff, equations, design_col,
  // design_row_offset, rnd_flvl, csparse_id, wrkv_col, wrkv_row.
  const int32_t* int_ptr[13];
  int32_t int_len[13];
  const char* p_con;  // n type letters, n constraint letters, NUL
  const char* p_vpn;  // n parameter names of one width w, NUL (w = length / n)
  const char* p_fac;  // n_fac factor names of one width, NUL
  int32_t n_fac;
  int32_t nit;
  // The fit's prediction table; n_pred_rows 0 when there is none.
  int32_t n_pred_rows;
  int32_t n_pred_cols;
  const double* prdvals;
  const double* prdlevs;
  const int32_t* l_prdlevs;
  const double* avsed;
  const double* vcov;
  const char* heading;
  int32_t ndpcount;
  const int32_t* pvdpclass;
  const int32_t* pvdpsize;
  const double* pvdpoints;
  int32_t max_num_threads;
  const double* mkrfx;
  int32_t n_mkrfx;  // marker effects in mkrfx, each followed n_mkrfx values later by its standard error
  const double* draw;  // the absorber's random draw by equation, when one was asked for
  int32_t n_draw;
} RESULTS;

// Handles are opaque: the address of an engine handle record, or null. allocate_handle and
// deallocate_handle take the caller's handle variable; every other entry point takes the handle.
// Type codes: 1 formula, 2 options, 3 data, 4 model, 5 mbf tables, 6 residual, 7 fit bundle.
LUMEXA_EXPORT void allocate_handle(c_error_handler_type* err, int32_t type_code, void** handle);
LUMEXA_EXPORT void deallocate_handle(c_error_handler_type* err, void** handle);

// Record readers. Each JSON text is passed as its bytes and their number (no NUL is needed). The
// arrays are referenced in place, not copied: the caller keeps them alive and unchanged until the
// handle is released.
LUMEXA_EXPORT void c_fresh_options(c_error_handler_type* err, void* hnd_opt, const char* text, int32_t length);
// data_values: nrow x ncol reals, column by column; design_points: sum of the points' lengths + 1
// reals; extra_data: l_extra_dta reals. Each may be null.
LUMEXA_EXPORT void c_fresh_data(c_error_handler_type* err, void* hnd_rdata, const char* text, int32_t length,
                                const double* data_values, const double* design_points, const double* extra_data);
// tables: n_tables pointers, one per table of the text, each to nrow x ncol reals.
LUMEXA_EXPORT void c_fresh_mbf(c_error_handler_type* err, void* hnd_mbf, const char* text, int32_t length,
                               int32_t n_tables, const double* const* tables);
// matrices: n_matrices pointers to the known and marker matrices, group by group: the group's
// "vm"/"kel" models in order, then the factors with a marker request in term and factor order.
LUMEXA_EXPORT void c_fresh_formula(c_error_handler_type* err, void* hnd_form, const char* text, int32_t length,
                                   int32_t n_matrices, const double* const* matrices, void* hnd_mbf);
LUMEXA_EXPORT void c_fresh_residual(c_error_handler_type* err, void* hnd_resid, const char* text, int32_t length);
// matrices: n_matrices pointers to the known matrices of the residual dimensions, section by
// section and dimension by dimension; called after c_fresh_residual.
LUMEXA_EXPORT void c_residual_matrices(c_error_handler_type* err, void* hnd_resid, int32_t n_matrices,
                                       const double* const* matrices);
LUMEXA_EXPORT void c_fresh_model(c_error_handler_type* err, void* hnd_fit, const char* text, int32_t length);

// Labelled dumps of a record on standard output.
LUMEXA_EXPORT void c_print_options(c_error_handler_type* err, void* hnd_opt);
LUMEXA_EXPORT void c_print_data(c_error_handler_type* err, void* hnd_rdata);
LUMEXA_EXPORT void c_print_formula(c_error_handler_type* err, void* hnd_form);
LUMEXA_EXPORT void c_print_residual(c_error_handler_type* err, void* hnd_resid);
LUMEXA_EXPORT void c_print_model(c_error_handler_type* err, void* hnd_mod);

// Binds the eight records into the fit bundle behind hnd_rs, fits the model and, when the fit
// succeeded, fills *results. On failure *results is left as it was.
LUMEXA_EXPORT void c_fit_model(c_error_handler_type* err, void* hnd_rs, void* hnd_rdata, void* hnd_mbf,
                               void* hnd_fixed, void* hnd_random, void* hnd_sparse, void* hnd_resid,
                               void* hnd_opt, void* hnd_mres, RESULTS* results);

// Writes the engine's version text, cut to size - 1 characters, and a terminating NUL.
LUMEXA_EXPORT void get_core_version(char* buffer, int32_t size);

#ifdef __cplusplus
}
#endif

#endif
