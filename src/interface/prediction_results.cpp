/*
 * Builds the R list for a fit's predictions from the engine's RESULTS. The list holds a table
 * whose leading columns label each prediction row by its classify terms, followed by predicted
 * values, standard errors, status words and any extra engine columns. It also holds average SEDs
 * and, depending on the request code, the packed variance matrix and SEDs. prediction_element
 * drives the work: for each classify term, label_predictions searches the model-term lists in a
 * fixed order. plevs matches the term to a factor by name after stripping call wrappers, then
 * expands that factor's levels to one entry per row.
 */
#include "interface/prediction_results.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "interface/r_build.h"
#include "interface/records.h"

namespace lumexa::rside {

namespace {

// Indexed by the engine's status code; prediction_element turns codes outside 0..3 and non-finite
// codes into NA.
const char* const kStatus[] = {"NA", "Estimable", "Not estimable", "Aliased"};

// rfind anchored at position 0 can only match at the start, so this is a starts-with test.
bool begins(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

std::string no_blanks(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

// First argument of a call fun(...): what follows "fun(" up to the first character that is not a
// letter, digit or point.
std::string strip_fun_name(const std::string& label, const std::string& fun) {
  // A label not opening with fun( comes back unchanged. Example: at(Site, 1) with fun at becomes
  // Site,1) once blanks go, and is cut at the comma to Site.
  if (!begins(label, (fun + "(").c_str())) return label;
  std::string s = no_blanks(label.substr(fun.size() + 1));
  const std::size_t cut = s.find_first_not_of(
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.");
  return cut == std::string::npos ? s : s.substr(0, cut);
}

// Empty when the entry has no character FacNam; plevs skips such entries.
std::string first_facnam(SEXP v) {
  SEXP f = elem(v, "FacNam");
  return TYPEOF(f) == STRSXP && Rf_xlength(f) >= 1 ? std::string(CHAR(STRING_ELT(f, 0))) : std::string();
}

// Compares raw FacNam texts, without the wrapper stripping or blank removal that plevs applies
// before its own comparison.
bool named_exactly(SEXP vars, const std::string& name) {
  for (R_xlen_t i = 0; i < Rf_xlength(vars); ++i)
    if (first_facnam(VECTOR_ELT(vars, i)) == name) return true;
  return false;
}

// One classify column: numeric values when numeric is set, text labels otherwise.
struct Column {
  bool numeric = false;
  std::vector<double> values;
  std::vector<std::string> labels;
};

// Level labels of classify term k from one Vars list; false when the term is not there.
bool plevs(SEXP vars, const RESULTS& r, const std::vector<std::string>& classify, std::size_t k, bool strip,
           bool parallel, Column& out) {
  if (TYPEOF(vars) != VECSXP) return false;
  // strip_fun_name stops at the first parenthesis, so only the outermost wrapper is removed:
  // C(at(x)) becomes at, and the later at( test no longer matches.
  std::string name = classify[k];
  for (const char* fun : {"C", "at", "pow", "ma", "fa", "vm"})
    if (begins(name, (std::string(fun) + "(").c_str())) name = strip_fun_name(name, fun);
  // The second pass from label_predictions compares without blanks, so the same term written with
  // different spacing still matches.
  if (strip) name = no_blanks(name);
  // fa(env, k) (or rr(env, k)) answers to env unless the list also holds a factor named exactly
  // as asked.
  const bool exact = named_exactly(vars, name);
  // The first factor whose stripped name equals the term wins.
  for (R_xlen_t i = 0; i < Rf_xlength(vars); ++i) {
    SEXP v = VECTOR_ELT(vars, i);
    std::string fac = first_facnam(v);
    if (fac.empty()) continue;
    for (const char* fun : {"at", "lin", "vm"})
      if (begins(fac, (std::string(fun) + "(").c_str())) fac = strip_fun_name(fac, fun);
    // A covariate known only through a spline-kind term is predicted at values, not levels.
    bool values = false;
    for (const char* fun : {"spl", "pol", "leg", "dev"})
      if (begins(fac, (std::string(fun) + "(").c_str())) {
        fac = strip_fun_name(fac, fun);
        values = true;
      }
    if (!exact)
      for (const char* fun : {"fa", "rr"})
        if (begins(fac, (std::string(fun) + "(").c_str())) fac = strip_fun_name(fac, fun);
    if (strip) fac = no_blanks(fac);
    if (fac != name) continue;
    SEXP lv = elem(v, "Lvls");
    // A factor without character Lvls has no levels, so its codes become _UNKNOWN2_ labels unless
    // the column is numeric.
    const std::vector<std::string> levels = TYPEOF(lv) == STRSXP ? texts(lv) : std::vector<std::string>();
    const std::size_t terms = classify.size();
    // Number of prediction values stored for term j, taken from consecutive offsets.
    auto count = [&](std::size_t j) {
      return static_cast<int64_t>(r.l_prdlevs[j + 1]) - static_cast<int64_t>(r.l_prdlevs[j]);
    };
    // Crossed, the first classify term turns slowest; parallel, row q takes each term's q-th value.
    int64_t before = 1, after = 1;
    // Crossed example, A with 2 values and B with 3: for A, before 1 and after 3 give A1 A1 A1 A2
    // A2 A2; for B, before 2 and after 1 give B1 B2 B3 B1 B2 B3. Parallel leaves both at 1, so
    // each term gives just its own values.
    for (std::size_t j = 0; j < terms && !parallel; ++j) {
      if (j < k) before *= count(j);
      if (j > k) after *= count(j);
    }
    // The offsets in l_prdlevs are 1-based, hence the minus one when indexing prdlevs.
    const int64_t first = r.l_prdlevs[k] - 1, n = count(k);
    // A single-level factor is written out as its numbers rather than as labels.
    out.numeric = values || levels.size() == 1;
    for (int64_t b = 0; b < before; ++b)
      for (int64_t q = 0; q < n; ++q)
        for (int64_t a = 0; a < after; ++a) {
          const double x = r.prdlevs[first + q];
          if (out.numeric) {
            out.values.push_back(x);
          } else {
            // Entries are 1-based level codes: 1.0 selects levels[0], and a code outside the
            // levels yields the name, _UNKNOWN2_ and the zero-based index.
            const int64_t level = static_cast<int64_t>(x - 1.0);
            out.labels.push_back(level >= 0 && level < static_cast<int64_t>(levels.size())
                                     ? levels[static_cast<std::size_t>(level)]
                                     : name + "_UNKNOWN2_" + std::to_string(level));
          }
        }
    return true;
  }
  return false;
}

// Builds the column for classify term k; the intercept gets one label without any lookup.
Column label_predictions(SEXP terms, const RESULTS& r, const std::vector<std::string>& classify, std::size_t k,
                         bool parallel) {
  Column out;
  if (classify[k] == "(Intercept)") {
    out.labels.push_back("(Intercept)");
    return out;
  }
  // Without level data the column stays empty; prediction_element then pads it to the row count.
  if (r.l_prdlevs == nullptr || r.prdlevs == nullptr) return out;
  // All four lists are searched with spacing kept before any is searched without blanks. As a
  // result, a spacing-exact match in a later list beats a blank-insensitive one in an earlier
  // list.
  for (bool strip : {false, true}) {
    SEXP random = elem(terms, "random");
    // A random_lm attribute on the random terms, when present, replaces them as the source of
    // Vars.
    SEXP lm = attr(random, "random_lm");
    const SEXP lists[] = {elem(elem(terms, "fixed"), "Vars"), elem(lm != R_NilValue ? lm : random, "Vars"),
                          elem(elem(terms, "sparse"), "Vars"), elem(terms, "hidden")};
    for (SEXP vars : lists)
      if (plevs(vars, r, classify, k, strip, parallel, out)) return out;
  }
  throw RError("Cannot find predict labels for " + classify[k] + "\n");
}

}  // namespace

// Only C, ma, at, fa, pol, leg, pow and grp are unwrapped; other calls such as vm(x) come back
// whole. Example: pol(Age, 2) loses 4 characters to Age, 2) and is cut at the comma, giving Age.
std::string classify_column_name(const std::string& term) {
  if (term == "(Intercept)") return "Intercept";
  int drop = 0;
  if (begins(term, "C(")) drop = 2;
  else if (begins(term, "ma(") || begins(term, "at(") || begins(term, "fa(")) drop = 3;
  else if (begins(term, "pol(") || begins(term, "leg(") || begins(term, "pow(") || begins(term, "grp(")) drop = 4;
  if (drop == 0) return term;
  const std::string rest = term.substr(static_cast<std::size_t>(drop));
  const std::size_t cut =
      rest.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.");
  return cut == std::string::npos ? rest : rest.substr(0, cut);
}

SEXP prediction_element(const RESULTS& r, const Predictions& request, SEXP terms) {
  // No value block or no rows gives R NULL rather than an empty list.
  if (r.prdvals == nullptr || r.n_pred_rows < 1) return R_NilValue;
  const R_xlen_t n = r.n_pred_rows;
  // Codes outside 1..3 act as 0. Code 1 adds vcov, 2 adds sed and 3 adds both, in the order of
  // names.
  const int32_t code = request.request >= 1 && request.request <= 3 ? request.request : 0;
  std::vector<std::string> names = {"pvals", "avsed"};
  if (code == 1 || code == 3) names.push_back("vcov");
  if (code == 2 || code == 3) names.push_back("sed");
  Shield out(rbuild::vector(VECSXP, static_cast<R_xlen_t>(names.size())));
  rbuild::set_attr(out, R_NamesSymbol, rbuild::texts(names));

  const std::vector<std::string>& classify = request.classify;
  const std::size_t nc = classify.size();
  // prdvals is read as an n-by-ncols column-major block: predicted value, standard error, status
  // code, then further columns copied unchanged.
  const int32_t ncols = std::max(r.n_pred_cols, 3);
  Shield pvals(rbuild::vector(VECSXP, static_cast<R_xlen_t>(nc + static_cast<std::size_t>(ncols))));
  SET_VECTOR_ELT(out, 0, pvals);
  std::vector<std::string> pnames;
  for (const auto& c : classify) pnames.push_back(classify_column_name(c));
  for (const char* s : {"predicted.value", "std.error", "status"}) pnames.emplace_back(s);
  if (ncols > 3) {
    pnames.emplace_back("transformed.value");
    pnames.emplace_back("approx.se");
  }
  rbuild::set_attr(pvals, R_NamesSymbol, rbuild::texts(pnames));

  // Classify names walked together (asked for, or the coordinates of design points) give as many
  // cells as each has values.
  bool together = request.parallel > 0 && nc >= 2;
  // Example: two terms with 4 values each and n of 4 are read as parallel, since crossing would
  // give 16 rows. A single row is never treated this way.
  if (!together && nc >= 2 && r.l_prdlevs != nullptr) {
    bool same = true;
    for (std::size_t j = 0; j < nc; ++j) same = same && r.l_prdlevs[j + 1] - r.l_prdlevs[j] == n;
    together = same && n > 1;
  }
  for (std::size_t i = 0; i < nc; ++i) {
    Column col = label_predictions(terms, r, classify, i, together);
    if (col.numeric) {
      // Padding or truncating to n keeps every pvals column the same length: absent numbers become
      // 0.0 and absent labels <unknown>.
      col.values.resize(static_cast<std::size_t>(n), 0.0);
      SET_VECTOR_ELT(pvals, static_cast<R_xlen_t>(i), rbuild::real_copy(col.values.data(), n));
    } else {
      col.labels.resize(static_cast<std::size_t>(n), "<unknown>");
      SET_VECTOR_ELT(pvals, static_cast<R_xlen_t>(i), rbuild::texts(col.labels));
    }
  }
  SET_VECTOR_ELT(pvals, static_cast<R_xlen_t>(nc), rbuild::real_copy(r.prdvals, n));
  SET_VECTOR_ELT(pvals, static_cast<R_xlen_t>(nc + 1), rbuild::real_copy(r.prdvals + n, n));
  std::vector<std::string> status(static_cast<std::size_t>(n));
  for (R_xlen_t i = 0; i < n; ++i) {
    const double s = r.prdvals[2 * n + i];
    // The cast truncates, so a stored 1.7 reads as code 1, Estimable; NaN and infinities become
    // NA.
    const int code_i = std::isfinite(s) ? static_cast<int>(s) : -1;
    status[static_cast<std::size_t>(i)] = code_i >= 0 && code_i <= 3 ? kStatus[code_i] : "NA";
  }
  SET_VECTOR_ELT(pvals, static_cast<R_xlen_t>(nc + 2), rbuild::texts(status));
  for (int32_t c = 3; c < ncols; ++c)
    SET_VECTOR_ELT(pvals, static_cast<R_xlen_t>(nc) + c, rbuild::real_copy(r.prdvals + c * n, n));
  rbuild::set_attr(pvals, "heading", rbuild::texts({r.heading != nullptr ? r.heading : "<UNKNOWN:pvtext>"}));

  const double* av = r.avsed;
  const double none = 1e37;
  // avsed slot 0 holds the overall average, and slots 1 to 3 hold min, mean and max, which are
  // reported whenever a matrix is requested. 1e37 fills every slot when avsed is null.
  if (code != 0) {
    const double v[3] = {av ? av[1] : none, av ? av[2] : none, av ? av[3] : none};
    Shield a(rbuild::real_copy(v, 3));
    rbuild::set_attr(a, R_NamesSymbol, rbuild::texts({"min", "mean", "max"}));
    SET_VECTOR_ELT(out, 1, a);
  } else {
    const double v = av ? av[0] : none;
    Shield a(rbuild::real_copy(&v, 1));
    rbuild::set_attr(a, R_NamesSymbol, rbuild::texts({"overall"}));
    SET_VECTOR_ELT(out, 1, a);
  }
  // Sizes of packed triangles of an n-by-n matrix: lv with the diagonal, ls without it. For n = 4,
  // lv is 10 and ls is 6.
  const R_xlen_t lv = n * (n + 1) / 2, ls = n * (n - 1) / 2;
  // For code 3, r.vcov holds the variance triangle followed by the SED triangle; for code 2 it
  // holds only the SED triangle. When it is null, these elements stay R NULL.
  if (r.vcov != nullptr) {
    if (code == 1 || code == 3) SET_VECTOR_ELT(out, 2, rbuild::real_copy(r.vcov, lv));
    if (code == 2) SET_VECTOR_ELT(out, 2, rbuild::real_copy(r.vcov, ls));
    if (code == 3) SET_VECTOR_ELT(out, 3, rbuild::real_copy(r.vcov + lv, ls));
  }
  return out;
}

}  // namespace lumexa::rside
