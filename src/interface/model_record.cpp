/*
 * Turns the R-side model specification into JSON records for the engine. Fit::zl_model reads frame
 * attributes into its record: the trait method, threshold levels, weight and offset columns, the
 * vcc and vcm constraint matrices and last() level counts. It then lets Predictions::zl_predict
 * add the "predict" entry and keeps its 0 or 1 result as prediction_flag. check_trait_levels
 * stands apart: it compares the level count of every trait factor in a fixed record with the count
 * the responses need. Malformed input raises RError throughout.
 */
#include <cmath>
#include <cstring>

#include "interface/records.h"

namespace lumexa::rside {

namespace {

// An NA first value means no column and gives an empty name; any other value gives the text
// first_name returns.
json column_name(SEXP a, const char* what) {
  const int32_t v = first_int(a, what);
  return v == NA_INTEGER ? std::string() : first_name(a, what);
}

// Needs a two-dimensional dim, one name per row and column, and rows times columns values: a 3 x 2
// matrix needs 3 row names, 2 column names and 6 values.
json constraint_matrix(SEXP m, const std::string& what) {
  const std::vector<int32_t> dim = ints(Rf_getAttrib(m, R_DimSymbol), what);
  if (dim.size() != 2 || dim[0] < 0 || dim[1] < 0) throw RError("The constraint matrix " + what + " needs two dimensions\n");
  const auto r = static_cast<std::size_t>(dim[0]), c = static_cast<std::size_t>(dim[1]);
  SEXP dn = Rf_getAttrib(m, R_DimNamesSymbol);
  SEXP rn = ielem(dn, 0), cn = ielem(dn, 1);
  std::vector<std::string> rows = texts(rn);
  std::vector<std::string> cols;
  // Only vcc may lack column names, each column then being named "vcc"; a vcm without them fails
  // the check below.
  if (cn == R_NilValue && what == "vcc") {
    cols.assign(c, "vcc");
  } else {
    cols = texts(cn);
  }
  if (rows.size() != r || cols.size() != c)
    throw RError("The constraint matrix " + what + " needs a name for every row and column\n");
  std::vector<double> values = reals(m, what);
  if (values.size() != r * c) throw RError("The constraint matrix " + what + " holds the wrong number of values\n");
  json o;
  o["rownames"] = rows;
  o["colnames"] = cols;
  o["values"] = values;
  return o;
}

std::vector<std::string> spec_texts(SEXP spec, const char* name) { return texts(elem(spec, name)); }

}  // namespace

// Returns 0 with an empty classify when no prediction is asked for, else 1; classify, parallel and
// request are set as side results.
int32_t Predictions::zl_predict(SEXP spec, json& record) {
  classify.clear();
  if (spec == R_NilValue) {
    record["predict"] = {{"classify", ""}};
    return 0;
  }
  json p;
  const std::vector<std::string> cls = spec_texts(spec, "classify");
  p["classify"] = cls;
  // The record keeps the classify terms as given, the member keeps their order_classify form.
  classify = order_classify(cls);

  SEXP levels = elem(spec, "levels");
  // Each name maps to the real values of its element; an unnamed or non-list levels is refused.
  if (levels != R_NilValue && Rf_xlength(levels) > 0) {
    const std::vector<std::string> nm = names_of(levels);
    if (TYPEOF(levels) != VECSXP || static_cast<R_xlen_t>(nm.size()) < Rf_xlength(levels))
      throw RError("The prediction levels must be a named list\n");
    json& o = p["levels"];
    o = json::object();
    for (R_xlen_t i = 0; i < Rf_xlength(levels); ++i) o[nm[static_cast<std::size_t>(i)]] = reals(VECTOR_ELT(levels, i), nm[static_cast<std::size_t>(i)]);
  } else {
    p["levels"] = json::array();
  }

  std::vector<double> prwts;
  SEXP present = elem(spec, "present");
  if (TYPEOF(present) == VECSXP) {
    const std::vector<std::string> nm = names_of(present);
    for (R_xlen_t i = 0; i < Rf_xlength(present); ++i) {
      const std::string name = static_cast<std::size_t>(i) < nm.size() ? nm[static_cast<std::size_t>(i)] : "";
      SEXP el = VECTOR_ELT(present, i);
      // An element named prwts supplies weights and each other element one list of names:
      // list(c("A","B"), prwts = c(0.5, 0.5)) gives present [["A","B"]] and prwts [0.5, 0.5].
      if (name == "prwts") {
        for (double w : reals(el, "prwts")) prwts.push_back(w);
      } else {
        p["present"].push_back(texts(el));
      }
    }
  } else if (present != R_NilValue && Rf_xlength(present) > 0) {
    // A non-list present counts as a single group of names.
    p["present"] = json::array({texts(present)});
  } else {
    p["present"] = json::array();
  }
  p["prwts"] = prwts;
  for (const char* key : {"ignore", "use", "except", "only"}) p[key] = spec_texts(spec, key);

  SEXP assoc = elem(spec, "associate");
  json a = json::array();
  // Each associate element becomes one list of names.
  if (TYPEOF(assoc) == VECSXP)
    for (R_xlen_t i = 0; i < Rf_xlength(assoc); ++i) a.push_back(texts(VECTOR_ELT(assoc, i)));
  else if (assoc != R_NilValue && Rf_xlength(assoc) > 0)
    throw RError("The associate element of a prediction must be a list\n");
  p["associate"] = a;

  SEXP average = elem(spec, "average");
  const std::vector<std::string> anames = names_of(average);
  // Named input maps each name to reals: a list by element, an atomic vector by position, so c(A =
  // 1, B = 2) gives {"A":[1],"B":[2]}.
  if (average != R_NilValue && Rf_xlength(average) > 0 && !anames.empty()) {
    json& o = p["average"];
    o = json::object();
    for (R_xlen_t i = 0; i < Rf_xlength(average) && static_cast<std::size_t>(i) < anames.size(); ++i) {
      SEXP el = TYPEOF(average) == VECSXP ? VECTOR_ELT(average, i) : R_NilValue;
      std::vector<double> v;
      if (TYPEOF(average) == VECSXP) {
        v = reals(el, anames[static_cast<std::size_t>(i)]);
      } else {
        Shield c(coerce(average, REALSXP, "average"));
        v = {REAL(c)[i]};
      }
      o[anames[static_cast<std::size_t>(i)]] = v;
    }
  } else if (TYPEOF(average) == STRSXP && Rf_xlength(average) > 0) {
    // Unnamed text names the entries alone: c("A","B") gives {"A":[],"B":[]}.
    json& o = p["average"];
    o = json::object();
    for (const auto& t : texts(average)) o[t] = json::array();
  } else {
    p["average"] = json::array();
  }

  SEXP dp = elem(spec, "design.points");
  // Each design point is either a matrix, stored with its column count as dim, or a vector with
  // dim 1; nested lists are refused.
  if (dp != R_NilValue && Rf_xlength(dp) > 0) {
    const std::vector<std::string> nm = names_of(dp);
    if (TYPEOF(dp) != VECSXP || static_cast<R_xlen_t>(nm.size()) < Rf_xlength(dp))
      throw RError("Design points must be in a matrix or vector");
    json& o = p["design_points"];
    o = json::object();
    for (R_xlen_t i = 0; i < Rf_xlength(dp); ++i) {
      SEXP el = VECTOR_ELT(dp, i);
      const std::string& name = nm[static_cast<std::size_t>(i)];
      json e;
      if (TYPEOF(el) == VECSXP) {
        throw RError("Elements of design.points must be vectors or matrices\n");
      } else if (is_matrix(el)) {
        SEXP d = Rf_getAttrib(el, R_DimSymbol);
        if (TYPEOF(d) != INTSXP || Rf_xlength(d) != 2) throw RError("Design points must be in a matrix or vector");
        e["values"] = reals(el, name);
        e["dim"] = INTEGER(d)[1];
      } else if (is_vector(el)) {
        e["values"] = reals(el, name);
        e["dim"] = 1;
      } else {
        throw RError("Design points must be in a matrix or vector");
      }
      o[name] = std::move(e);
    }
  } else {
    p["design_points"] = json::array();
  }

  const int32_t vcov = first_int(elem(spec, "vcov"), "vcov");
  const int32_t sed = first_int(elem(spec, "sed"), "sed");
  parallel = first_int(elem(spec, "parallel"), "parallel");
  p["vcov"] = vcov;
  p["sed"] = sed;
  p["parallel"] = parallel;
  p["aliased"] = first_int(elem(spec, "aliased"), "aliased");
  p["direct"] = first_int(elem(spec, "direct"), "direct");
  // vcov and sed combine into one code: only vcov gives 1, only sed gives 2, both give 3 and
  // neither gives 0.
  request = vcov > 0 && sed > 0 ? 3 : vcov > 0 ? 1 : sed > 0 ? 2 : 0;

  record["predict"] = std::move(p);
  return 1;
}

// Each trait factor must list as many levels as the fit wants: a multinomial response with 3
// thresholds wants 4, otherwise 2 responses want 2. A missing flev counts as 0.
void check_trait_levels(const json& fixed, const json& residual, const json& model, std::size_t responses) {
  const std::string method = model.value("mvar_method", std::string());
  // Only these fits have the engine build the trait factor, with one level per trait.
  if (method == "ISUV" || method == "ASMV") return;
  // The first glm entry alone decides whether the response is multinomial.
  bool multinomial = false;
  if (residual.contains("glm") && residual["glm"].is_array() && !residual["glm"].empty())
    multinomial = residual["glm"][0].value("distribution", std::string()) == "multinomial";
  const int32_t thresholds = model.value("thr_levels", 0);
  // The engine refuses an ordinal response of fewer thresholds itself, naming the count.
  if (multinomial && thresholds < 2) return;
  // An ordinal response lists its categories, one more than the thresholds the engine fits.
  const int64_t wanted = multinomial ? int64_t{thresholds} + 1 : static_cast<int64_t>(responses);
  if (!fixed.is_object()) return;
  for (const auto& [group, g] : fixed.items()) {
    if (!g.is_object()) continue;
    for (const auto& [term, t] : g.items()) {
      if (!t.is_object()) continue;
      for (const auto& [name, f] : t.items()) {
        if (!f.is_object() || f.value("constructor", std::string()) != "trait") continue;
        const int64_t listed = f.value("flev", int64_t{0});
        if (listed == wanted) continue;
        // With 2 responses and 3 levels listed, the message reads "...lists 3 levels in Lvls but
        // the 2 traits need 2, one per trait".
        const std::string what = multinomial ? "the ordinal response with " + std::to_string(thresholds) +
                                                   " thresholds needs " + std::to_string(wanted) + ", one per category"
                                             : responses == 1 ? std::string("the 1 trait needs 1")
                                                              : "the " + std::to_string(responses) + " traits need " +
                                                                    std::to_string(wanted) + ", one per trait";
        throw RError("The trait factor " + name + " of the fixed terms lists " + std::to_string(listed) +
                     (listed == 1 ? " level" : " levels") + " in Lvls but " + what + "\n");
      }
    }
  }
}

void Fit::zl_model(SEXP frame, SEXP predict, int32_t debug) {
  SEXP traits = attr(frame, "traits");
  record["mvar_method"] = first_text(elem(traits, "mvar.method"), "traits$mvar.method");
  record["thr_levels"] = first_int(elem(traits, "thrlevels"), "traits$thrlevels");
  record["wt_col"] = column_name(attr(frame, "Weights.col"), "Weights.col");
  record["offset_col"] = column_name(attr(frame, "Offset.col"), "Offset.col");
  record["vcc"] = constraint_matrix(attr(frame, "vcc"), "vcc");
  record["vcm"] = constraint_matrix(attr(frame, "vcm"), "vcm");

  // last gives one level count per name: a list takes each element's first value, an atomic vector
  // the value at its position, so c(a = 3, b = 5) gives lterm {"a":3,"b":5}.
  SEXP last = attr(frame, "last");
  if (last != R_NilValue && Rf_xlength(last) > 0) {
    const std::vector<std::string> nm = names_of(last);
    json& lt = record["lterm"];
    lt = json::object();
    for (R_xlen_t i = 0; i < Rf_xlength(last); ++i) {
      SEXP el = TYPEOF(last) == VECSXP ? VECTOR_ELT(last, i) : last;
      const R_xlen_t at = TYPEOF(last) == VECSXP ? 0 : i;
      if ((TYPEOF(el) != INTSXP && TYPEOF(el) != REALSXP) || Rf_xlength(el) <= at ||
          static_cast<std::size_t>(i) >= nm.size())
        throw RError(
            "last() expects an integer value holding the number of levels, the supplied value can not be coerced "
            "into an integer");
      // Stays NA for a real such as 3e9, an infinity or NaN; 2.9 gives 2 and -2.9 gives -2.
      int32_t v = NA_INTEGER;
      if (TYPEOF(el) == INTSXP) {
        v = INTEGER(el)[at];
      } else if (const double d = REAL(el)[at]; std::isfinite(d) && d > -2147483648.0 && d < 2147483648.0) {
        v = static_cast<int32_t>(d);  // R's coercion: towards zero, NA outside the integer range
      }
      lt[nm[static_cast<std::size_t>(i)]] = v;
    }
  }

  // zl_predict writes its "predict" entry into this same record and returns 1 when a prediction
  // spec was given.
  prediction_flag = prediction.zl_predict(predict, record);
  if (debug == 1) print_record("", record);
}

}  // namespace lumexa::rside
