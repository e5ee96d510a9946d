/*
 * Turns the engine's RESULTS block from one fit into the R result list. zl_reml runs c_fit_model
 * with interrupts held, raises an R error if a user variance function failed, and returns NULL
 * after routing messages if the engine failed. Otherwise ResultList fills the list's integer, real
 * and text slots, then the optional predictions, meff and draw, then the thread count. Its members
 * run in a fixed order, because earlier ones leave the term table, term names, parameter names,
 * coefficient labels and residual count for later ones.
 */
#include "interface/fit_results.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "interface/coefficient_labels.h"
#include "interface/interrupt_hold.h"
#include "interface/model.h"
#include "interface/prediction_results.h"
#include "interface/r_build.h"
#include "interface/records.h"
#include "interface/user_variance.h"

namespace lumexa::rside {

// A size mismatch is queued as fatal, but the data.frame of tname and n is still built from the
// first m pairs, with the names also as row names.
void add_terms_attribute(c_error_handler_type& err, SEXP coefficients, const std::vector<std::string>& names,
                         const std::vector<int32_t>& counts) {
  if (names.size() != counts.size()) {
    add_to_c_error_handler(err,
                           "Size mismatch between coefficient names and counts, there are " +
                               std::to_string(names.size()) + " names and " + std::to_string(counts.size()) +
                               " counts",
                           LUMEXA_MSG_FATAL, "zl_reml");
  }
  const std::size_t m = std::min(names.size(), counts.size());
  Shield frame(rbuild::vector(VECSXP, 2));
  Shield tname(rbuild::texts(names, m));
  Shield n(rbuild::vector(INTSXP, static_cast<R_xlen_t>(m)));
  for (std::size_t i = 0; i < m; ++i) INTEGER(n)[i] = counts[i];
  SET_VECTOR_ELT(frame, 0, tname);
  SET_VECTOR_ELT(frame, 1, n);
  rbuild::set_attr(frame, R_NamesSymbol, rbuild::texts({"tname", "n"}));
  rbuild::set_attr(frame, R_RowNamesSymbol, rbuild::texts(names, m));
  rbuild::set_attr(frame, R_ClassSymbol, rbuild::texts({"data.frame"}));
  rbuild::set_attr(coefficients, "terms", frame);
}

namespace {

// The fit list holds the integer slots at positions 0..12, the real slots at 13..35 and two text
// elements at 36 and 37.
constexpr int32_t kIntSlots = 13;
constexpr int32_t kDblSlots = 23;

// Slot views of the RESULTS block: a slot without array has count 0.
struct Slots {
  const RESULTS& r;
  // dbl gives the pointer only for a positive length, and dlen gives the length only when the
  // pointer is also set, so a slot with a length but no array yields a null pointer and length 0.
  const double* dbl(int s) const { return r.dbl_len[s] > 0 ? r.dbl_ptr[s] : nullptr; }
  R_xlen_t dlen(int s) const { return r.dbl_ptr[s] != nullptr && r.dbl_len[s] > 0 ? r.dbl_len[s] : 0; }
  const int32_t* int_(int s) const { return r.int_len[s] > 0 ? r.int_ptr[s] : nullptr; }
  R_xlen_t ilen(int s) const { return r.int_ptr[s] != nullptr && r.int_len[s] > 0 ? r.int_len[s] : 0; }
};

// Real slots.
enum : int {
  // Indices into the engine's real arrays; their place in the fit list is dbl_position of the
  // index.
  kLoglik = 0, kVparameters = 4, kNextvp = 5, kScore = 6, kCoefficients = 7, kVcoeff = 8, kResiduals = 9,
  kLinear = 10, kYssqu = 11, kHat = 12, kAi = 13, kAppstvar = 14, kAov = 15, kTrace = 17, kCfixed = 18,
  kDesignVal = 19, kAom = 20, kCsparseVal = 21, kWrkvVal = 22
};
// Integer slots.
enum : int {
  // Integer slot indices double as positions in the fit list.
  kNwv = 3, kNoeff = 5, kEquations = 6, kDesignCol = 7, kDesignRowOffset = 8, kRndFlvl = 9, kCsparseId = 10,
  kWrkvCol = 11, kWrkvRow = 12
};

// kCoefficients, index 7, lands at element 20.
R_xlen_t dbl_position(int slot) { return kIntSlots + slot; }

double value_at_or_na(const double* p, R_xlen_t n, int64_t i) { return p != nullptr && i >= 0 && i < n ? p[i] : NA_REAL; }

// A copy of n values with the engine's missing mark turned into NA.
SEXP with_missing(const double* p, R_xlen_t n) {
  // Only values flagged by is_missing_marker become NA; everything else is copied unchanged.
  SEXP out = rbuild::vector(REALSXP, n);
  double* o = REAL(out);
  for (R_xlen_t i = 0; i < n; ++i) o[i] = is_missing_marker(p[i]) ? NA_REAL : p[i];
  return out;
}

// The same for values by record, which the engine marks with the data's own missing-value code
// where the response is missing.
SEXP with_missing(const double* p, R_xlen_t n, double code) {
  SEXP out = with_missing(p, n);
  double* o = REAL(out);
  // The comparison with the data's missing code is an exact equality on the engine's raw value.
  for (R_xlen_t i = 0; i < n; ++i)
    if (p[i] == code) o[i] = NA_REAL;
  return out;
}

// Absent keys, non-numbers and non-objects give 0, and floating values are truncated toward zero.
int32_t json_int(const json& record, const char* key) {
  if (!record.is_object()) return 0;
  const auto it = record.find(key);
  if (it == record.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<int32_t>(it->get<double>()) : it->get<int32_t>();
}

// The distribution of the first "glm" entry of the residual record, or an empty string when any
// step is missing.
std::string distribution_of(const json& residual) {
  if (!residual.is_object()) return {};
  const auto glm = residual.find("glm");
  if (glm == residual.end() || !glm->is_array() || glm->empty()) return {};
  const json& first = (*glm)[0];
  if (!first.is_object()) return {};
  const auto d = first.find("distribution");
  return d != first.end() && d->is_string() ? d->get<std::string>() : std::string();
}

// A names vector for n values from the parameter names; never of another length than the values.
SEXP parameter_names(const std::vector<std::string>& names, R_xlen_t n) {
  // Names past the end of the list become "<unknown>".
  Shield out(rbuild::vector(STRSXP, n));
  for (R_xlen_t i = 0; i < n; ++i)
    rbuild::set_text(out, i, static_cast<std::size_t>(i) < names.size() ? names[i] : "<unknown>");
  return out;
}

SEXP named_reals(const double* p, R_xlen_t n, const std::vector<std::string>& names) {
  Shield out(rbuild::real_copy(p, n));
  rbuild::set_attr(out, R_NamesSymbol, parameter_names(names, n));
  return out;
}

// Row names (none when `rows` is null) and column names of a matrix.
void set_dimnames(SEXP x, const std::vector<std::string>* rows, const std::vector<std::string>& cols) {
  Shield dn(rbuild::vector(VECSXP, 2));
  // A null rows pointer gives NULL row names, so only column names are set.
  Shield r(rows != nullptr ? rbuild::texts(*rows) : R_NilValue);
  Shield c(rbuild::texts(cols));
  SET_VECTOR_ELT(dn, 0, r);
  SET_VECTOR_ELT(dn, 1, c);
  rbuild::set_attr(x, R_DimNamesSymbol, dn);
}

// k is zero-based, so k = 0 gives "Factor 1".
std::string factor_name(int64_t k) { return "Factor " + std::to_string(k + 1); }

// "meff": one matrix per marker source, its effects and, when asked for, their standard errors.
// The engine's array holds n_mkrfx effects, then their standard errors; a value it does not hold
// is NA.
SEXP marker_element(const RESULTS& results, Known& known) {
  const std::vector<std::string>& sources = known.marker_sources;
  Shield list(rbuild::vector(VECSXP, static_cast<R_xlen_t>(sources.size())));
  rbuild::set_attr(list, R_NamesSymbol, rbuild::texts(sources));
  // The engine's array holds all effects first, then their standard errors, so the standard error
  // of effect at sits at stride + at.
  const int64_t stride = results.mkrfx != nullptr ? results.n_mkrfx : 0;
  int64_t offset = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    mkr_struct mk;
    known.getMkrAttr(sources[i], mk);
    // m is the number of effects of this source; sources are laid end to end, so with sources of 3
    // and 2 effects the second reads positions 3 and 4.
    const int64_t m = std::max<int32_t>(mk.dims[1], 0);
    const int32_t se = mk.pev != 0 ? 1 : 0;
    Shield x(rbuild::vector(REALSXP, static_cast<R_xlen_t>(m * (se + 1))));
    for (int32_t c = 0; c <= se; ++c)
      for (int64_t j = 0; j < m; ++j) {
        const int64_t at = offset + j;
        // Positions beyond the engine's effect count become NA rather than being read.
        const double v = at < stride ? results.mkrfx[c * stride + at] : NA_REAL;
        REAL(x)[c * m + j] = is_missing_marker(v) ? NA_REAL : v;
      }
    rbuild::set_dim(x, m, se + 1);
    // Row names take at most m effect names and are padded with empty strings to m.
    std::vector<std::string> rows(mk.effect_names.begin(),
                                  mk.effect_names.begin() + std::min<int64_t>(m, mk.effect_names.size()));
    rows.resize(static_cast<std::size_t>(m));
    set_dimnames(x, &rows, se == 1 ? std::vector<std::string>{"effect", "se"} : std::vector<std::string>{"effect"});
    SET_VECTOR_ELT(list, static_cast<R_xlen_t>(i), x);
    offset += m;
  }
  return list;
}

// The "Factor n" extension of the term-name list holds at position k exactly this text.
std::string term_name_at(const std::vector<std::string>& names, int64_t k) {
  // Names past the end get "Factor k+1", the same text term_sums adds when it extends the list.
  return k < static_cast<int64_t>(names.size()) ? names[static_cast<std::size_t>(k)] : factor_name(k);
}

// Column offset of the fixed block in "cfixed": the equations ahead of the first fixed one.
int64_t cfixed_offset(const TermTable& terms) {
  // The smallest first equation of any fixed term; if the fixed block starts at equation 4 the
  // offset is 3, and with no fixed term it is 0.
  int64_t first = -1;
  for (int32_t t = 0; t < terms.rows; ++t)
    if (terms.at(t, 3) == 1 && (first < 0 || terms.at(t, 1) < first)) first = terms.at(t, 1);
  return first > 0 ? first - 1 : 0;
}

// The next label of a list read from its start; empty once the list is used up.
struct LabelCursor {
  const std::vector<std::string>& list;
  std::size_t next = 0;
  // Taking past the end still advances next, so a cursor stays in step with the equations it is
  // walked over.
  std::string take() { return next < list.size() ? list[next++] : (++next, std::string()); }
};

// A failed release of the fit bundle has its messages routed.
void release_results(FDT& holder, RoutedMessages& routed) {
  c_error_handler_type err{};
  if (!holder.release(err)) route_unless_failed(err, routed);
}

// The result list of one fit, element by element from the engine's RESULTS block. The caller
// protects `fit`; each element is built and placed by one member, in the order of the members.
struct ResultList {
  Model& model;
  SEXP data;
  c_error_handler_type& err;
  const RESULTS& results;
  SEXP fit = R_NilValue;
  // results is declared before s, so s binds to it after it is initialised.
  Slots s{results};
  int32_t debug = 0;
  int32_t aom = 0;
  bool with_predictions = false;
  bool with_markers = false;
  bool with_draw = false;
  Known* known = nullptr;
  R_xlen_t length = 0;
  // What one element leaves for later ones.
  int32_t nwv = 0;
  TermTable terms;
  std::vector<std::string> term_names;
  std::vector<std::string> param_names;
  LabelLists labels;
  R_xlen_t n_residuals = 0;

  ResultList(Model& m, SEXP d, c_error_handler_type& e, const RESULTS& r) : model(m), data(d), err(e), results(r) {}

  void scalars_and_terms();
  void variance_parameters();
  void coefficients();
  void fixed_inverse();
  void sparse_inverse();
  void outlier_statistics();
  void residuals();
  void design_matrix();
  void working_variables();
  void term_sums();
  void leverages_and_ai();
  void parameter_errors();
  void wald_table();
  void linear_predictor();
  void iteration_monitor();
  void names_and_extras();
};

// Integer scalars, the term table, the term names and the real scalars.
void ResultList::scalars_and_terms() {
  // Integer slots 0..4 each become a scalar from their first value.
  for (int slot = 0; slot <= 4; ++slot)
    if (s.int_(slot) != nullptr) SET_VECTOR_ELT(fit, slot, rbuild::scalar_int(s.int_(slot)[0]));
  nwv = s.int_(kNwv) != nullptr ? s.int_(kNwv)[0] : 0;
  if (s.int_(kEquations) != nullptr) {
    SET_VECTOR_ELT(fit, kEquations, rbuild::int_copy(s.int_(kEquations), s.ilen(kEquations)));
    terms.values = s.int_(kEquations);
    // The equation table has five columns stored column by column, so its row count is its length
    // over 5.
    terms.rows = static_cast<int32_t>(s.ilen(kEquations) / 5);
  }
  term_names = fixed_width_names(results.p_fac, results.n_fac);
  // Real slots 0..3 each become a scalar placed after the integer slots.
  for (int slot = 0; slot <= 3; ++slot)
    if (s.dbl(slot) != nullptr) SET_VECTOR_ELT(fit, dbl_position(slot), rbuild::scalar_real(s.dbl(slot)[0]));
  if (debug != 0) console("Done scalars\n");
}

// The variance parameters with their names, type and constraint letters, the next values and the scores.
void ResultList::variance_parameters() {
  const R_xlen_t n_params = s.dlen(kVparameters);
  // param_names gets one entry per variance parameter, and later members index it by parameter.
  if (results.p_vpn == nullptr)
    param_names.assign(static_cast<std::size_t>(n_params), "<unknown>");
  else
    param_names = fixed_width_names(results.p_vpn, static_cast<int32_t>(n_params));
  if (s.dbl(kVparameters) != nullptr)
    SET_VECTOR_ELT(fit, dbl_position(kVparameters), named_reals(s.dbl(kVparameters), n_params, param_names));
  {
    // p_con holds the type letters of the n_params parameters and then their constraint letters;
    // positions beyond its text become a blank.
    const std::size_t have = results.p_con != nullptr ? std::strlen(results.p_con) : 0;
    auto letter = [&](R_xlen_t i) {
      return static_cast<std::size_t>(i) < have ? std::string(1, results.p_con[i]) : std::string(" ");
    };
    Shield type(rbuild::vector(STRSXP, n_params));
    Shield con(rbuild::vector(STRSXP, n_params));
    for (R_xlen_t i = 0; i < n_params; ++i) {
      rbuild::set_text(type, i, letter(i));
      rbuild::set_text(con, i, letter(n_params + i));
    }
    rbuild::set_attr(type, R_NamesSymbol, parameter_names(param_names, n_params));
    rbuild::set_attr(con, R_NamesSymbol, parameter_names(param_names, n_params));
    // Type and constraint letters fill the two text elements that follow all slots.
    SET_VECTOR_ELT(fit, kDblSlots + kIntSlots + 0, type);
    SET_VECTOR_ELT(fit, kDblSlots + kIntSlots + 1, con);
  }
  if (s.dbl(kNextvp) != nullptr)
    SET_VECTOR_ELT(fit, dbl_position(kNextvp), named_reals(s.dbl(kNextvp), s.dlen(kNextvp), param_names));
  if (debug != 0) console("Done vparameters\n");
  if (s.dlen(kScore) > 0)
    SET_VECTOR_ELT(fit, dbl_position(kScore), named_reals(s.dbl(kScore), s.dlen(kScore), param_names));
}

// The coefficients and their labels.
void ResultList::coefficients() {
  {
    CoefficientInputs in;
    in.coefficients = s.dbl(kCoefficients);
    in.n_coefficients = static_cast<int32_t>(s.dlen(kCoefficients));
    in.vcoeff = s.dbl(kVcoeff);
    in.n_vcoeff = static_cast<int32_t>(s.dlen(kVcoeff));
    in.terms = terms;
    in.have_terms = terms.values != nullptr;
    if (s.int_(kRndFlvl) != nullptr) in.rnd_flvl.assign(s.int_(kRndFlvl), s.int_(kRndFlvl) + s.ilen(kRndFlvl));
    in.distribution = distribution_of(model.residual.record);
    in.debug = debug;
    // The "model.terms" attribute of the data supplies the Vars lists for the labels.
    Shield model_terms(attr(data, "model.terms"));
    in.model_terms = model_terms;
    Shield coefficients(rbuild::vector(VECSXP, 3));
    Shield vcoeff(rbuild::vector(VECSXP, 3));
    Shield kinds(rbuild::texts({"fixed", "random", "sparse"}));
    rbuild::set_attr(coefficients, R_NamesSymbol, kinds);
    rbuild::set_attr(vcoeff, R_NamesSymbol, kinds);
    SET_VECTOR_ELT(fit, dbl_position(kCoefficients), coefficients);
    SET_VECTOR_ELT(fit, dbl_position(kVcoeff), vcoeff);
    // This fills labels.fixed, labels.random and labels.sparse, which fixed_inverse,
    // outlier_statistics and design_matrix read.
    build_coefficient_elements(err, in, model.fixed, model.random, model.sparse, coefficients, vcoeff, labels);
  }
}

// The fixed-effect block of the inverse coefficient matrix.
void ResultList::fixed_inverse() {
  if (s.dlen(kCfixed) > 0) {
    const R_xlen_t n = s.dlen(kCfixed);
    Shield cfixed(rbuild::real_copy(s.dbl(kCfixed), n));
    // cfixed is a packed triangle of k(k+1)/2 values, so k is solved from n; n = 10 gives sqrt(81)
    // = 9 and k = (9 - 1) / 2 = 4.
    const int64_t k = static_cast<int64_t>((std::sqrt(8.0 * static_cast<double>(n) + 1.0) - 1.0) * 0.5);
    std::vector<std::string> columns(static_cast<std::size_t>(k));
    // Columns are numbered from the first fixed equation, shifted by the equations ahead of it.
    const int64_t o = s.dbl(kCoefficients) != nullptr && terms.values != nullptr ? cfixed_offset(terms) : 0;
    LabelCursor next{labels.fixed};
    for (int32_t t = 0; t < terms.rows; ++t) {
      if (terms.at(t, 3) != 1) continue;
      const int64_t a = terms.at(t, 1), e = terms.at(t, 2);
      // A fixed term reaching past the last column stops the labelling with a fatal message, and
      // the remaining columns keep empty names.
      if (e > k + o) {
        add_to_c_error_handler(err,
                               "Unexpected number of columns in cfixed, ncols = " + std::to_string(k) +
                                   ", max column id at least = " + std::to_string(e) + ", i = " + std::to_string(t) +
                                   ", offset = " + std::to_string(o),
                               LUMEXA_MSG_FATAL, "zl_reml");
        break;
      }
      // A label is taken for every equation, even one outside the columns, so the cursor stays
      // matched to the equations.
      for (int64_t j = a; j <= e; ++j) {
        const int64_t at = j - 1 - o;
        std::string label = next.take();
        if (at >= 0 && at < k) columns[static_cast<std::size_t>(at)] = std::move(label);
      }
    }
    rbuild::set_attr(cfixed, "col_names", rbuild::texts(columns));
    rbuild::set_attr(cfixed, "ncols", rbuild::scalar_int(static_cast<int32_t>(k)));
    SET_VECTOR_ELT(fit, dbl_position(kCfixed), cfixed);
  }
}

// The requested sparse inverse elements.
void ResultList::sparse_inverse() {
  // The count comes from the raw length, and the value pointer is checked separately so a missing
  // array is reported rather than skipped.
  if (const R_xlen_t nnz = results.dbl_len[kCsparseVal]; nnz > 0) {
    const bool values = results.dbl_ptr[kCsparseVal] != nullptr;
    const bool ids = s.int_(kCsparseId) != nullptr;
    // Each element needs four ids; they form a 4-by-nnz matrix in the integer slot.
    const bool enough = ids && s.ilen(kCsparseId) >= 4 * nnz;
    if (values && ids && enough) {
      SET_VECTOR_ELT(fit, dbl_position(kCsparseVal), rbuild::real_copy(s.dbl(kCsparseVal), nnz));
      Shield id(rbuild::int_copy(s.int_(kCsparseId), 4 * nnz));
      rbuild::set_dim(id, 4, nnz);
      SET_VECTOR_ELT(fit, kCsparseId, id);
    } else {
      std::string text = "Some csparse information is unexpectedly missing, nnz = " + std::to_string(nnz);
      if (!values) text += ", values missing";
      if (!ids) text += ", IDs missing";
      if (ids && !enough) text += ", insufficient ID infomation";
      add_to_c_error_handler(err, text, LUMEXA_MSG_INTERNAL, "zl_reml");
    }
  }
}

// Outlier statistics of the residuals and of the random effects.
void ResultList::outlier_statistics() {
  // n_residuals stays the full length unless the outlier statistics below divide it by four.
  n_residuals = s.dlen(kResiduals);
  if (aom != 0) {
    Shield list(rbuild::vector(VECSXP, 2));
    rbuild::set_attr(list, R_NamesSymbol, rbuild::texts({"R", "G"}));
    if (s.dbl(kResiduals) != nullptr) {
      // With aom the residual array is four blocks of q; blocks 2 and 3 are copied, and the second
      // column becomes block 2 over the square root of block 3, or NA where that is not positive.
      const R_xlen_t q = s.dlen(kResiduals) / 4;
      Shield m(rbuild::real_copy(s.dbl(kResiduals) + q, 2 * q));
      double* v = REAL(m);
      for (R_xlen_t j = 0; j < q; ++j) v[q + j] = v[q + j] > 0 ? v[j] / std::sqrt(v[q + j]) : NA_REAL;
      rbuild::set_dim(m, q, 2);
      set_dimnames(m, nullptr, {"rinvE", "stdCondRes"});
      SET_VECTOR_ELT(list, 0, m);
      // residuals then writes only the first q values.
      n_residuals = q;
    }
    if (s.dbl(kCoefficients) != nullptr && terms.values != nullptr) {
      // The coefficient array is three blocks of m3; each random equation j is read from the
      // second and third blocks at half * m3 + j - 1.
      const int64_t m3 = s.dlen(kCoefficients) / 3;
      // One row per random equation; the label list may hold more labels than equations.
      int64_t r = 0;
      for (int32_t t = 0; t < terms.rows; ++t)
        if (terms.at(t, 3) == 2) r += std::max<int64_t>(0, terms.at(t, 2) - terms.at(t, 1) + 1);
      // The first r values come from the second block and the next r from the third, in term-table
      // order.
      Shield g(rbuild::vector(REALSXP, 2 * r));
      double* v = REAL(g);
      int64_t at = 0;
      for (int half = 1; half <= 2; ++half)
        for (int32_t t = 0; t < terms.rows; ++t) {
          if (terms.at(t, 3) != 2) continue;
          for (int64_t j = terms.at(t, 1); j <= terms.at(t, 2); ++j)
            v[at++] = value_at_or_na(s.dbl(kCoefficients), s.dlen(kCoefficients), half * m3 + j - 1);
        }
      for (int64_t j = 0; j < r; ++j) v[r + j] = v[r + j] > 0 ? v[j] / std::sqrt(v[r + j]) : NA_REAL;
      rbuild::set_dim(g, r, 2);
      // Row names are the first r random labels, padded with empty strings when fewer exist.
      std::vector<std::string> rows(labels.random.begin(),
                                    labels.random.begin() + std::min<int64_t>(r, labels.random.size()));
      rows.resize(static_cast<std::size_t>(r));
      set_dimnames(g, &rows, {"ginvU", "stdCondBlup"});
      SET_VECTOR_ELT(list, 1, g);
    }
    SET_VECTOR_ELT(fit, dbl_position(kAom), list);
  }
}

// The residuals.
void ResultList::residuals() {
  if (s.dbl(kResiduals) != nullptr)
    SET_VECTOR_ELT(fit, dbl_position(kResiduals),
                   with_missing(s.dbl(kResiduals), n_residuals, model.data.missing_code));
  if (debug != 0) console("Done residuals\n");
}

// The design matrix in compressed rows.
void ResultList::design_matrix() {
  if (const R_xlen_t nnz = results.dbl_len[kDesignVal]; nnz > 0) {
    const bool values = results.dbl_ptr[kDesignVal] != nullptr;
    const bool cols = s.int_(kDesignCol) != nullptr && s.ilen(kDesignCol) >= nnz;
    const bool offsets = s.int_(kDesignRowOffset) != nullptr;
    if (values && cols && offsets) {
      // A missing response stands in its row as the data's missing code.
      SET_VECTOR_ELT(fit, dbl_position(kDesignVal), with_missing(s.dbl(kDesignVal), nnz, model.data.missing_code));
      Shield col(rbuild::int_copy(s.int_(kDesignCol), nnz));
      int64_t p = 0;
      // p, the largest column id, sets the number of columns; ids are taken as 1-based.
      for (R_xlen_t i = 0; i < nnz; ++i) p = std::max<int64_t>(p, INTEGER(col)[i]);
      std::vector<std::string> names(static_cast<std::size_t>(p));
      Shield type(rbuild::vector(INTSXP, p));
      std::fill(INTEGER(type), INTEGER(type) + p, 0);
      // One cursor per kind, each advanced once per equation of its kind in term-table order, as
      // in build_coefficient_elements.
      LabelCursor next[3] = {{labels.fixed}, {labels.random}, {labels.sparse}};
      for (int32_t t = 0; t < terms.rows; ++t) {
        const int32_t c = terms.at(t, 3);
        for (int64_t j = terms.at(t, 1); j <= terms.at(t, 2); ++j) {
          const bool inside = j >= 1 && j <= p;
          // col_type holds the kind code of each column, and 0 for columns no term covers.
          if (inside) INTEGER(type)[j - 1] = c;
          if (c >= 1 && c <= 3) {
            std::string label = next[c - 1].take();
            if (inside) names[static_cast<std::size_t>(j - 1)] = std::move(label);
          }
        }
      }
      rbuild::set_attr(col, "col_names", rbuild::texts(names));
      rbuild::set_attr(col, "col_type", type);
      SET_VECTOR_ELT(fit, kDesignCol, col);
      SET_VECTOR_ELT(fit, kDesignRowOffset, rbuild::int_copy(s.int_(kDesignRowOffset), s.ilen(kDesignRowOffset)));
    } else {
      std::string text = "Some design matrix information is unexpectedly missing, nnz = " + std::to_string(nnz);
      if (!values) text += ", values missing";
      if (!cols) text += ", column IDs missing";
      if (!offsets) text += ", row offsets missing";
      add_to_c_error_handler(err, text, LUMEXA_MSG_INTERNAL, "zl_reml");
    }
  }
}

// The working variables.
void ResultList::working_variables() {
  if (const R_xlen_t nw = results.dbl_len[kWrkvVal]; nw > 0) {
    const bool values = results.dbl_ptr[kWrkvVal] != nullptr;
    const bool cols = s.int_(kWrkvCol) != nullptr && s.ilen(kWrkvCol) >= nw;
    const bool rows = s.int_(kWrkvRow) != nullptr && s.ilen(kWrkvRow) >= nw;
    if (values && cols && rows) {
      // Working variables use only the engine's missing marker, not the data's missing code.
      SET_VECTOR_ELT(fit, dbl_position(kWrkvVal), with_missing(s.dbl(kWrkvVal), nw));
      SET_VECTOR_ELT(fit, kWrkvCol, rbuild::int_copy(s.int_(kWrkvCol), nw));
      SET_VECTOR_ELT(fit, kWrkvRow, rbuild::int_copy(s.int_(kWrkvRow), nw));
    } else {
      std::string text = "Some working variable information is unexpectedly missing, nnz = " + std::to_string(nw);
      if (!values) text += ", values missing";
      if (!cols) text += ", column IDs missing";
      if (!rows) text += ", row IDs missing";
      add_to_c_error_handler(err, text, LUMEXA_MSG_INTERNAL, "zl_reml");
    }
  }
}

// Sums of squares and effect counts per formula term, through the map of term names.
void ResultList::term_sums() {
  std::map<std::string, int32_t> term_map;
  for (int32_t t = 0; t < terms.rows; ++t) {
    // Only rows whose fifth column is 0 are mapped, with column 4 as the 1-based position of the
    // term's name.
    if (terms.at(t, 5) != 0) continue;
    const int32_t p = terms.at(t, 4);
    if (p < 1) continue;
    while (static_cast<int64_t>(term_names.size()) < p) term_names.push_back(factor_name(term_names.size()));
    // When two rows share a name, the later row wins.
    term_map[term_names[static_cast<std::size_t>(p - 1)]] = t;
  }
  std::vector<std::string> formula_terms;
  // Formula terms are listed fixed, then random, then sparse, which is the order of the output
  // vectors.
  for (Formula* f : {&model.fixed, &model.random, &model.sparse}) {
    const std::vector<std::string> names = f->t_names();
    formula_terms.insert(formula_terms.end(), names.begin(), names.end());
  }
  {
    const R_xlen_t n = static_cast<R_xlen_t>(formula_terms.size());
    Shield yssqu(rbuild::vector(REALSXP, n));
    Shield noeff(rbuild::vector(INTSXP, n));
    Shield names(rbuild::vector(STRSXP, n));
    const double* ys = s.dbl(kYssqu);
    const int32_t* ne = s.int_(kNoeff);
    for (R_xlen_t i = 0; i < n; ++i) {
      const auto it = term_map.find(formula_terms[static_cast<std::size_t>(i)]);
      const int32_t t = it != term_map.end() ? it->second : -1;
      // A term without a mapped row, or with a row past the array, gets NA.
      REAL(yssqu)[i] = ys != nullptr && t >= 0 && t < s.dlen(kYssqu) ? ys[t] : NA_REAL;
      INTEGER(noeff)[i] = ne != nullptr && t >= 0 && t < s.ilen(kNoeff) ? ne[t] : NA_INTEGER;
      // Names are set only when the sums of squares exist.
      if (ys != nullptr) rbuild::set_text(names, i, formula_terms[static_cast<std::size_t>(i)]);
    }
    rbuild::set_attr(yssqu, R_NamesSymbol, names);
    SET_VECTOR_ELT(fit, dbl_position(kYssqu), yssqu);
    if (debug != 0) console("Done yssqu\n");
    rbuild::set_attr(noeff, R_NamesSymbol, names);
    SET_VECTOR_ELT(fit, kNoeff, noeff);
    if (debug != 0) console("Done noeff\n");
  }
}

// Leverages and the AI matrix.
void ResultList::leverages_and_ai() {
  if (s.dbl(kHat) != nullptr) SET_VECTOR_ELT(fit, dbl_position(kHat), rbuild::real_copy(s.dbl(kHat), s.dlen(kHat)));
  {
    // The AI matrix is a packed triangle of nwv(nwv+1)/2 values, so nwv = 3 gives 6; values the
    // engine did not supply are NA.
    const R_xlen_t n = nwv > 0 ? static_cast<R_xlen_t>(nwv) * (nwv + 1) / 2 : 0;
    Shield ai(rbuild::vector(REALSXP, n));
    for (R_xlen_t i = 0; i < n; ++i) REAL(ai)[i] = i < s.dlen(kAi) ? s.dbl(kAi)[i] : NA_REAL;
    SET_VECTOR_ELT(fit, dbl_position(kAi), ai);
  }
}

// Approximate standard errors of the variance parameters.
void ResultList::parameter_errors() {
  // The table is kept only when its length is nwv * (nwv + 3) and at least one of the first-column
  // ids is positive.
  if (const R_xlen_t n = s.dlen(kAppstvar); n > 0 && nwv > 0 && n == static_cast<R_xlen_t>(nwv) * (nwv + 3)) {
    const double* v = s.dbl(kAppstvar);
    bool any = false;
    for (int32_t i = 0; i < nwv; ++i) any = any || v[i] > 0;
    if (any) {
      Shield m(rbuild::real_copy(v, n));
      rbuild::set_dim(m, nwv, nwv + 3);
      std::vector<std::string> rows(static_cast<std::size_t>(nwv));
      for (int32_t i = 0; i < nwv; ++i) {
        // The first column holds 1-based parameter ids, so id 1 names the row param_names[0]; a
        // non-positive id gives "NA".
        const double k = std::trunc(v[i] - 1.0);
        if (!(k >= 0))
          rows[i] = "NA";
        else
          rows[i] = k < static_cast<double>(param_names.size()) ? param_names[static_cast<std::size_t>(k)] : "<unknown>";
      }
      std::vector<std::string> cols = {"Term", "df", "Variance"};
      cols.insert(cols.end(), rows.begin(), rows.end());
      set_dimnames(m, &rows, cols);
      SET_VECTOR_ELT(fit, dbl_position(kAppstvar), m);
    }
  }
}

// The Wald table. It is filled from row 1 without gaps; the rows of hidden or wholly aliased fixed
// terms stay unfilled (id 0) and are left out.
void ResultList::wald_table() {
  {
    const R_xlen_t n = s.dlen(kAov);
    // The engine allocates seven columns of allocated rows, stored column by column; the filled
    // rows are the leading ones whose id is at least 1.
    const R_xlen_t allocated = n / 7;
    R_xlen_t rows = 0;
    while (rows < allocated && s.dbl(kAov)[rows] >= 1.0) ++rows;
    std::vector<double> filled(static_cast<std::size_t>(rows * 7));
    for (R_xlen_t c = 0; c < 7; ++c)
      for (R_xlen_t r = 0; r < rows; ++r)
        filled[static_cast<std::size_t>(c * rows + r)] = s.dbl(kAov)[c * allocated + r];
    Shield aov(rows > 0 ? with_missing(filled.data(), rows * 7) : rbuild::vector(REALSXP, 0));
    // Denominator df that were not formed (a declined Kenward-Roger request) keep the engine's
    // fill of -1e37: NA to R.
    for (R_xlen_t r = 0; r < rows; ++r)
      if (REAL(aov)[2 * rows + r] <= -1e36) REAL(aov)[2 * rows + r] = NA_REAL;
    // Row names are set only when the dimensions were applied.
    if (rows > 0 && rbuild::set_dim(aov, rows, 7)) {
      std::vector<std::string> names(static_cast<std::size_t>(rows));
      for (R_xlen_t r = 0; r < rows; ++r) {
        // Each row's id, minus one, picks its term name.
        const double k = std::trunc(REAL(aov)[r] - 1.0);
        names[static_cast<std::size_t>(r)] = k >= 0 && k < 2e9 ? term_name_at(term_names, static_cast<int64_t>(k)) : "NA";
      }
      set_dimnames(aov, &names, {"id", "df", "denDF", "Finc", "Fcon", "M", "Fprob"});
    }
    SET_VECTOR_ELT(fit, dbl_position(kAov), aov);
  }
}

// The linear predictor.
void ResultList::linear_predictor() {
  if (s.dbl(kLinear) != nullptr)
    SET_VECTOR_ELT(fit, dbl_position(kLinear), with_missing(s.dbl(kLinear), s.dlen(kLinear), model.data.missing_code));
}

// The iteration monitor.
void ResultList::iteration_monitor() {
  {
    // Columns are the iterations plus one, and rows are the trace length divided by that.
    const int64_t c = static_cast<int64_t>(results.nit) + 1;
    const int64_t r = c > 0 ? s.dlen(kTrace) / c : 0;
    // A single column or an empty trace leaves the element unset.
    if (c > 1 && r > 0) {
      Shield trace(rbuild::real_copy(s.dbl(kTrace), r * c));
      rbuild::set_dim(trace, r, c);
      std::vector<std::string> rows = {"LogLik", "Sigma2", "DF", "stepsz"};
      rows.resize(static_cast<std::size_t>(r), "");
      // Rows after the four fixed ones are named by the variance parameters in order.
      for (int64_t i = 4; i < r; ++i)
        rows[static_cast<std::size_t>(i)] =
            static_cast<std::size_t>(i - 4) < param_names.size() ? param_names[i - 4] : "<unknown>";
      std::vector<std::string> cols(static_cast<std::size_t>(c));
      for (int64_t j = 0; j < c; ++j) cols[static_cast<std::size_t>(j)] = std::to_string(j + 1);
      set_dimnames(trace, &rows, cols);
      SET_VECTOR_ELT(fit, dbl_position(kTrace), trace);
    }
    if (debug != 0) console("Done trace\n");
  }
}

// Element names, the optional elements and the thread count.
void ResultList::names_and_extras() {
  const FitMap int_map = int_fit_map(), dbl_map = dbl_fit_map(), str_map = str_fit_map();
  std::vector<std::string> element_names;
  // Names cover the integer slots, then the real slots, then the two text elements, matching their
  // positions in the list.
  for (int32_t slot = 0; slot < kIntSlots; ++slot) element_names.push_back(fit_name(int_map, slot));
  for (int32_t slot = 0; slot < kDblSlots; ++slot) element_names.push_back(fit_name(dbl_map, slot));
  for (int32_t slot = 0; slot < 2; ++slot) element_names.push_back(fit_name(str_map, slot));
  // Each optional element goes at the position equal to the number of names so far, so their order
  // must match the length computed in zl_reml.
  if (with_predictions) {
    SET_VECTOR_ELT(fit, static_cast<R_xlen_t>(element_names.size()),
                   prediction_element(results, model.fit.prediction, attr(data, "model.terms")));
    element_names.push_back("predictions");
  }
  if (with_markers && known != nullptr) {
    SET_VECTOR_ELT(fit, static_cast<R_xlen_t>(element_names.size()), marker_element(results, *known));
    element_names.push_back("meff");
  }
  if (with_draw) {
    // Equation 1 is the response: the draw of the model's equations follows it.
    SET_VECTOR_ELT(fit, static_cast<R_xlen_t>(element_names.size()),
                   rbuild::real_copy(results.draw + 1, results.n_draw - 1));
    element_names.push_back("draw");
  }
  SET_VECTOR_ELT(fit, static_cast<R_xlen_t>(element_names.size()), rbuild::scalar_int(results.max_num_threads));
  element_names.push_back("max_num_threads");
  // A length mismatch is fatal and leaves the list without names.
  if (static_cast<R_xlen_t>(element_names.size()) != length)
    add_to_c_error_handler(err, "Size of R_fit_names not the same as the size of R_fit", LUMEXA_MSG_FATAL, "zl_reml");
  else
    rbuild::set_attr(fit, R_NamesSymbol, rbuild::texts(element_names));
}

}  // namespace

// Runs one fit and builds its result list, or returns NULL after routing the engine's messages
// when the fit fails.
SEXP zl_reml(Model& model, Known& known, SEXP data, RoutedMessages& routed) {
  c_error_handler_type err{};
  RESULTS results{};
  // Kind 7 holds the engine's fit bundle, released at both exits below.
  FDT holder(7);
  {
    // The engine asks R for an interrupt itself, in a way that returns.
    InterruptsHeld engine(false);
    c_fit_model(&err, holder.handle, model.data.fdt.handle, model.mbf.fdt.handle, model.fixed.fdt.handle,
                model.random.fdt.handle, model.sparse.fdt.handle, model.residual.fdt.handle,
                model.options.fdt.handle, model.fit.fdt.handle, &results);
  }
  // An R error inside a user-written variance function ends the call with that error.
  if (user_variance::failed()) {
    const std::string text = user_variance::failure_text();
    throw RError(text.empty() ? "Evaluation of a user-written variance function failed\n" : text);
  }
  // On engine failure the result list is never built.
  if (err.error_flag != 0) {
    route_unless_failed(err, routed);
    release_results(holder, routed);
    return R_NilValue;
  }

  const json options = model.options.record;
  ResultList out(model, data, err, results);
  out.debug = json_int(options, "debug");
  out.aom = json_int(options, "aom");
  out.with_predictions = model.fit.prediction_flag > 0;
  out.with_markers = !known.marker_sources.empty();
  out.known = &known;
  out.with_draw = results.draw != nullptr && results.n_draw > 0;
  // The fixed part is all slots, the two text elements and the thread count, plus one for each
  // optional element present.
  out.length = kDblSlots + kIntSlots + 2 + 1 + (out.with_predictions ? 1 : 0) + (out.with_markers ? 1 : 0) +
               (out.with_draw ? 1 : 0);
  Shield fit(rbuild::vector(VECSXP, out.length));
  out.fit = fit;
  // The order is required: labels come from coefficients, n_residuals from outlier_statistics, and
  // the extended term_names from term_sums.
  out.scalars_and_terms();
  out.variance_parameters();
  out.coefficients();
  out.fixed_inverse();
  out.sparse_inverse();
  out.outlier_statistics();
  out.residuals();
  out.design_matrix();
  out.working_variables();
  out.term_sums();
  out.leverages_and_ai();
  out.parameter_errors();
  out.wald_table();
  out.linear_predictor();
  out.iteration_monitor();
  out.names_and_extras();

  // The report, then the engine's fit bundle goes.
  route_unless_failed(err, routed);
  release_results(holder, routed);
  return fit;
}

}  // namespace lumexa::rside
