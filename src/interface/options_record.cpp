#include <cctype>
#include <cmath>

#include "engine/api/read_options.h"
#include "interface/records.h"

namespace lumexa::rside {

namespace {

// The coefficient-matrix files belong in the working directory: a stem or an extension may not
// lead elsewhere.
void check_file_part(const std::string& option, const std::string& text) {
  bool bad = text.find('/') != std::string::npos || text.find('\\') != std::string::npos ||
             text.find("..") != std::string::npos;
  for (unsigned char c : text) bad = bad || c < 32 || c == 127;
  if (bad) throw RError("Option " + option + " must be a plain file name part in the working directory\n");
}

void store_term_labels(SEXP data, const char* name, json& record) {
  SEXP terms = elem(attr(data, "model.terms"), name);
  if (terms == R_NilValue) return;
  SEXP tobj = elem(terms, "Terms.obj");
  if (tobj == R_NilValue) return;
  record[name] = texts(attr(tobj, "term.labels"));
}

// The engine's own bounds, refused here with a message rather than clamped by its reader.
using option_bounds::kMaxAmount;
using option_bounds::kMaxPenalty;

}  // namespace

int32_t Options::zl_options(SEXP data, SEXP options) {
  auto opt = [&](const char* name) { return elem(options, name); };
  // NA (also a real beyond the integer range, which R's coercion makes NA) means no setting at all.
  auto integer = [&](const char* name) {
    const int32_t v = first_int(opt(name), name);
    if (v == NA_INTEGER) throw RError("Option " + std::string(name) + " is NA or outside the integer range\n");
    return v;
  };
  auto count = [&](const char* name) {
    const int32_t v = integer(name);
    if (v < 0) throw RError("Option " + std::string(name) + " must not be negative\n");
    return v;
  };
  auto real = [&](const char* name) { return first_real(opt(name), name); };
  auto amount = [&](const char* name) {
    const double v = real(name);
    if (!(v > 0.0 && v < kMaxAmount)) throw RError("Option " + std::string(name) + " must be a positive number below 2^62\n");
    return v;
  };
  json& r = record;

  r["workspace"] = amount("workspace");
  r["pworkspace"] = amount("pworkspace");
  r["ailoadings"] = integer("ai.loadings");
  const int32_t penalty = integer("ai.penalty");
  if (penalty > kMaxPenalty) throw RError("Option ai.penalty must be at most 1000000\n");
  r["aipenalty"] = penalty < 0 ? 0 : penalty;
  r["aising"] = integer("ai.sing");
  r["aodev"] = integer("aodev");
  r["aom"] = integer("aom");
  r["cfixed"] = integer("Cfixed");
  const int32_t debug = integer("debug");
  r["debug"] = debug;
  {
    // Ordering methods 1 to 6 order the equations, 0 keeps them as they are; a negative code skips
    // the ordering without leaving an order behind, and 7 and above ask for an external method that
    // this engine does not have.
    const int32_t eqorder = integer("eqorder");
    if (eqorder < 0 || eqorder > 6)
      throw RError("Option eqorder must be an equation-ordering method from 0 to 6, not " + std::to_string(eqorder) +
                   "\n");
    r["eqorder"] = eqorder;
  }
  r["extra"] = count("extra");
  r["fail"] = first_text(opt("fail"), "fail") == "soft" ? 1 : 2;
  r["fixgammas"] = integer("fixgammas");
  r["gamma_par"] = integer("gammaPar");
  r["gkrige"] = 1;
  r["glmminloop"] = integer("glmminloop");
  r["kenwrd"] = integer("denDF");
  r["typeiii"] = integer("ssType");
  r["kenadj"] = integer("kenadj");
  r["ftest"] = texts(opt("Ftest"));
  r["knots"] = integer("knots");
  // No iteration leaves no estimate: the result would carry the loop's starting marks as a fit.
  const int32_t maxit = integer("maxit");
  if (maxit < 1) throw RError("Option maxit must be at least 1\n");
  r["maxit"] = maxit;
  r["nsppoints"] = integer("nsppoints");
  r["oscillate"] = integer("oscillate");
  r["pxem"] = integer("pxem");
  r["rotate_fa"] = integer("rotate.fa");
  r["score"] = integer("score");
  r["splscale"] = real("spline.scale");
  {
    // Ten slots: list element k goes to 2k+2; a fifth element onwards has no slot and is ignored.
    std::vector<double> table(10, 0.0);
    SEXP steps = opt("spline.step");
    if (steps != R_NilValue && TYPEOF(steps) != VECSXP) throw RError("Option spline.step must be a list\n");
    const R_xlen_t n = steps == R_NilValue ? 0 : Rf_xlength(steps);
    for (R_xlen_t k = 0; k < n && 2 * k + 2 < 10; ++k)
      table[static_cast<std::size_t>(2 * k + 2)] = first_real(VECTOR_ELT(steps, k), "spline.step");
    r["splstp"] = table;
  }
  {
    const double step = real("step.size");
    // A step below 0 turns the update around and leaves NaN in the results; NA or 0 asks for the default.
    if (!R_IsNA(step) && !(std::isfinite(step) && step >= 0.0))
      throw RError("Option step.size must be a positive number, or 0 or NA for the default\n");
    r["stepsz"] = R_IsNA(step) || step == 0.0 ? 0.316 : step;
  }
  r["threads"] = count("threads");
  r["tol"] = reals(opt("tol"), "tol");
  r["trace"] = integer("trace");
  r["yxz"] = integer("design");

  auto optional_int = [&](const char* name, const char* key) {
    if (opt(name) != R_NilValue) r[key] = integer(name);
  };
  optional_int("json_debug_what", "json_debug_what");
  if (opt("use.blas") != R_NilValue) {
    std::string word = first_text(opt("use.blas"), "use.blas");
    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    r["use_van_blas"] = word == "STANDARD" ? 1 : 0;
  }
  optional_int("design", "design");
  optional_int("wvr", "return_working_variables");
  if (opt("draw") != R_NilValue) {
    const std::vector<double> range = reals(opt("draw"), "draw");
    const bool whole = range.size() == 2 && range[0] == std::floor(range[0]) && range[1] == std::floor(range[1]);
    if (!whole || !(range[0] >= 1.0 && range[1] > range[0] && range[1] < 2147483647.0))
      throw RError("Option draw must be two whole numbers 1 <= low < high: the equations low < e <= high\n");
    r["draw_low"] = static_cast<int32_t>(range[0]);
    r["draw_high"] = static_cast<int32_t>(range[1]);
  }
  optional_int("draw.seed", "draw_seed");
  if (opt("draw.variance") != R_NilValue) {
    const double dv = real("draw.variance");
    if (!(dv > 0.0 && std::isfinite(dv))) throw RError("Option draw.variance must be a positive number\n");
    r["draw_variance"] = dv;
  }
  optional_int("order.file", "order_file");
  optional_int("cmat", "dump_cmat");
  optional_int("camat", "dump_camat");
  optional_int("cpmat", "dump_cpmat");
  for (const char* name : {"cmat_root", "cmat_ext"}) {
    if (opt(name) == R_NilValue) continue;
    const std::string text = first_text(opt(name), name);
    check_file_part(name, text);
    r[name] = text;
  }
  optional_int("cmat_binary", "cmat_binary");
  if (opt("lls_mult") != R_NilValue) r["lls_mult"] = real("lls_mult");
  store_term_labels(data, "Csparse", r);
  store_term_labels(data, "dense", r);

  if (debug == 1) print_record("Options", r);
  return debug;
}

}  // namespace lumexa::rside
