/*
 * Builds the per-kind "coefficients" and "vcoeff" elements of a fit result. For each of the
 * sparse, random and fixed kinds, it counts that kind's equations in the engine's term table and
 * generates labels through label_terms, using a lookup into the R Vars list. It then reconciles
 * the label count with the equation count and copies values and variances equation by equation
 * into R vectors. The kinds run sparse first, then random, then fixed, because duplicate removal
 * for a later kind checks against the label lists already filled for the earlier ones.
 */
#include "interface/coefficient_labels.h"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "engine/model/text/diagnostic_output.h"
#include "interface/fit_results.h"
#include "interface/message_routing.h"
#include "interface/r_build.h"
#include "interface/r_helpers.h"

namespace lumexa::rside {

// Adapts the R Vars list to the VarsLookup callback of label_terms; the lambda holds a reference
// to mv_records, so it is only used inside this call.
void label_coefficients(const json& labels, SEXP vars, const std::string& distribution,
                        std::vector<std::string>& out_labels, std::vector<std::string>& out_terms,
                        std::vector<int32_t>& out_counts, const std::vector<int32_t>& mv_records) {
  const VarsLookup lookup = [vars, &mv_records](const std::string& name) {
    VarsFactor f;
    SEXP element = elem(vars, name);
    // The "mv" fallback applies only when Vars has no "mv" element and records were given; its
    // levels are the record numbers as decimal text, so records {4, 7} give levels "4" and "7".
    if (element == R_NilValue && name == "mv" && !mv_records.empty()) {
      // The missing responses' equations are named by their records.
      f.found = true;
      f.fun = "mv";
      f.facnam = {"mv"};
      for (int32_t r : mv_records) f.lvls.push_back(std::to_string(r));
      return f;
    }
    // Any other name absent from Vars comes back without found being set.
    if (element == R_NilValue) return f;
    f.found = true;
    SEXP fun = elem(element, "Fun");
    // Fun is read only from a non-empty character vector; otherwise fun stays empty.
    if (TYPEOF(fun) == STRSXP && Rf_xlength(fun) >= 1) f.fun = first_text(fun, "Fun of " + name);
    f.facnam = texts(elem(element, "FacNam"));
    f.lvls = texts(elem(element, "Lvls"));
    // AtLvls is read only for factors whose Fun is "at".
    if (f.fun == "at") f.at_lvls = ints(elem(element, "AtLvls"), "AtLvls of " + name);
    return f;
  };
  label_terms(labels, lookup, distribution, out_labels, out_terms, out_counts);
}

namespace {

// One row per coefficient kind, tying its name to its code in column 3 of the term table and its
// slot in the three-element result lists.
struct Kind {
  const char* name;      // sparse, random, fixed
  const char* upper;     // SPARSE, ...
  int32_t code;          // kind in the term table
  R_xlen_t position;     // element of "coefficients" and "vcoeff"
  const char* done;      // debug line
};

// The order of the rows is the processing order, which the duplicate-label removal in
// build_coefficient_elements relies on.
const Kind kKinds[] = {
    {"sparse", "SPARSE", 3, 2, "Done sparse coefficients\n"},
    {"random", "RANDOM", 2, 1, "Done random coefficients\n"},
    {"fixed", "FIXED", 1, 0, "Done fixed coefficients and vcoeff\n"},
};

// Random terms may carry a "random_lm" attribute, whose Vars take precedence over the part's own
// Vars.
SEXP vars_of(SEXP model_terms, const Kind& k) {
  SEXP part = elem(model_terms, k.name);
  if (k.code == 2) {
    SEXP lm = attr(part, "random_lm");
    if (lm != R_NilValue) return elem(lm, "Vars");
  }
  return elem(part, "Vars");
}

// On the engine's listing stream, so it keeps its place among the engine's lines and a test can catch it.
void print_listing(const Kind& k, const std::vector<std::string>& labels, const TermTable& terms) {
  std::ostream& out = lumexa::diagnostic_output();
  out << k.upper << " ...\nGENERATED " << k.upper << " LABELS ...\n";
  char num[16];
  for (std::size_t i = 0; i < labels.size(); ++i) {
    std::snprintf(num, sizeof num, "%3d", static_cast<int>(i + 1));
    out << num << ") " << labels[i] << '\n';
  }
  out << "... GENERATED " << k.upper << " LABELS\n";
  // first is the 1-based position of the term's first label; each term of this kind advances it by
  // e - a + 1, so terms spanning equations 5..7 and 8..8 list labels 1..3 and 4..4.
  int64_t first = 1;
  for (int32_t t = 0; t < terms.rows; ++t) {
    if (terms.at(t, 3) != k.code) continue;
    const int32_t a = terms.at(t, 1), e = terms.at(t, 2);
    const std::size_t at = static_cast<std::size_t>(first - 1);
    // Shows the term's first label, or nothing when the label list is shorter.
    out << "Term: " << t + 1 << ' ' << (at < labels.size() ? labels[at] : std::string()) << '\n';
    out << "Values taken from: " << a << " to " << e << '\n';
    out << "Labels taken from: " << first << " to " << first + e - a << '\n';
    first += e - a + 1;
  }
  out << "... " << k.upper << '\n';
  out.flush();
}

// j is a 1-based equation number; an absent array or a j outside 1..n gives NA.
double value_at(const double* values, int32_t n, int64_t j) {
  return values != nullptr && j >= 1 && j <= n ? values[j - 1] : NA_REAL;
}

}  // namespace

void build_coefficient_elements(c_error_handler_type& err, const CoefficientInputs& in, Formula& fixed,
                                Formula& random, Formula& sparse, SEXP coefficients, SEXP vcoeff,
                                LabelLists& labels) {
  for (const Kind& k : kKinds) {
    // Each kind fills its own label list, which later kinds and later result elements read.
    std::vector<std::string>& list = k.code == 3 ? labels.sparse : k.code == 2 ? labels.random : labels.fixed;
    // Without values or a term table, every kind queues its own fatal message and leaves its slots
    // unset.
    if (in.coefficients == nullptr || !in.have_terms) {
      add_to_c_error_handler(err, std::string(k.name) + " coefficient data missing", LUMEXA_MSG_FATAL, "zl_reml");
      if (in.debug != 0) console(k.done);
      continue;
    }
    // c is the number of equations of this kind, with reversed spans counted as zero; rows (kind
    // 1, 1..3) and (kind 1, 4..4) give c = 4.
    int64_t c = 0;
    for (int32_t t = 0; t < in.terms.rows; ++t)
      if (in.terms.at(t, 3) == k.code) c += std::max<int64_t>(0, in.terms.at(t, 2) - in.terms.at(t, 1) + 1);
    // A kind with no equations leaves its slot in both lists unset and its label list untouched.
    if (c == 0) {
      if (in.debug != 0) console(k.done);
      continue;
    }

    Shield element(rbuild::vector(REALSXP, c));
    SET_VECTOR_ELT(coefficients, k.position, element);

    list.clear();
    std::vector<std::string> term_names;
    std::vector<int32_t> term_counts;
    SEXP vars = vars_of(in.model_terms, k);
    // Only the random labels depend on rnd_flvl, and only the sparse kind passes mv records.
    const json lab = k.code == 3 ? sparse.labels() : k.code == 2 ? random.labels(in.rnd_flvl) : fixed.labels();
    label_coefficients(lab, vars, in.distribution, list, term_names, term_counts,
                       k.code == 3 ? sparse.mv_records : std::vector<int32_t>{});
    add_terms_attribute(err, element, term_names, term_counts);

    const std::size_t expected = static_cast<std::size_t>(c);
    // Surplus labels are removed only when already present in an earlier kind: random against
    // sparse, fixed against random and then, if still too many, against sparse.
    if (list.size() > expected) {
      if (k.code == 2) remove_duplicated_labels(list, labels.sparse);
      if (k.code == 1) {
        remove_duplicated_labels(list, labels.random);
        if (list.size() > expected) remove_duplicated_labels(list, labels.sparse);
      }
    }
    // Any remaining mismatch is reported; a short list is padded so that list[r] below stays in
    // range for every r < c.
    if (list.size() != expected) {
      add_to_c_error_handler(err,
                             std::string("Unexpected number of ") + k.name + " labels, observed = " +
                                 std::to_string(list.size()) + ", expected = " + std::to_string(c),
                             LUMEXA_MSG_INTERNAL, "zl_reml");
      if (list.size() < expected) list.resize(expected, "<dummy label>");
    }
    if (in.debug > 1) print_listing(k, list, in.terms);

    Shield rows(rbuild::vector(STRSXP, c));
    Shield variances(rbuild::vector(REALSXP, c));
    // r counts the equations of this kind in term-table order, so it ends at exactly c.
    R_xlen_t r = 0;
    for (int32_t t = 0; t < in.terms.rows; ++t) {
      if (in.terms.at(t, 3) != k.code) continue;
      for (int64_t j = in.terms.at(t, 1); j <= in.terms.at(t, 2); ++j, ++r) {
        // Coefficients and variances are indexed by the same equation number.
        REAL(element)[r] = value_at(in.coefficients, in.n_coefficients, j);
        REAL(variances)[r] = value_at(in.vcoeff, in.n_vcoeff, j);
        rbuild::set_text(rows, r, list[static_cast<std::size_t>(r)]);
      }
    }
    // The coefficients become a c-by-1 matrix whose row names are the labels and whose column is
    // "effect"; the variances stay a plain vector.
    rbuild::set_dim(element, c, 1);
    Shield dimnames(rbuild::vector(VECSXP, 2));
    SET_VECTOR_ELT(dimnames, 0, rows);
    SET_VECTOR_ELT(dimnames, 1, rbuild::texts({"effect"}));
    rbuild::set_attr(element, R_DimNamesSymbol, dimnames);
    SET_VECTOR_ELT(vcoeff, k.position, variances);
    if (in.debug != 0) console(k.done);
  }
}

}  // namespace lumexa::rside
