/*
 * Fills the DATA record from an R data frame. Its columns become one column-major matrix of
 * doubles in which R NA is replaced by the frame's finite missing code, factor columns are flagged
 * and their codes range-checked, and missing-value units are made zero-based. Design points are
 * read from the points.env environment into a JSON description and a point vector. init must run
 * first; the lookup and check methods then reach columns by name through colIndex. On each
 * column's first lookup, colIndex rejects infinite and NaN values. final_setup records the size of
 * extra_data.
 */
#include <algorithm>
#include <cmath>
#include <sstream>

#include "interface/records.h"

namespace lumexa::rside {

namespace {

// Looks only in env's own frame, not in enclosing ones; a promise found there is forced by
// evaluating it in env.
SEXP env_var(SEXP env, const char* name, const std::string& what) {
  SEXP sym = guarded([&] { return Rf_install(name); });
  SEXP v = guarded([&] { return Rf_findVarInFrame(env, sym); });
  if (v == R_UnboundValue) throw RError(missing_message(what));
  if (TYPEOF(v) == PROMSXP) v = guarded([&] { return Rf_eval(v, env); });
  return v;
}

}  // namespace

void DATA::init(SEXP frame, int32_t debug) {
  if (TYPEOF(frame) != VECSXP) throw RError("The data must be a data frame\n");
  names = names_of(frame);
  const int32_t nc = static_cast<int32_t>(names.size());
  if (Rf_xlength(frame) < nc) throw RError("The data frame has fewer columns than names\n");
  // The row count is the length of row.names, which attr expands from R's compact form when
  // needed.
  const int32_t nr = static_cast<int32_t>(Rf_xlength(attr(frame, "row.names")));
  dims = {nr, nc};

  missing_code = first_real(attr(frame, "dpmv"), "dpmv");
  // NA or Inf as the missing code would make every comparison with it fail.
  if (!std::isfinite(missing_code)) throw RError("Element dpmv must be a finite number\n");

  // Column j occupies values[j*nr] up to values[(j+1)*nr].
  values.assign(static_cast<std::size_t>(nr) * static_cast<std::size_t>(nc), 0.0);
  factor_column.assign(static_cast<std::size_t>(nc), 0);
  // With zero rows no column is examined, so types and lengths go unchecked.
  for (int32_t j = 0; j < nc && nr > 0; ++j) {
    SEXP col = VECTOR_ELT(frame, j);
    const std::string label = std::to_string(j + 1) + " (" + names[static_cast<std::size_t>(j)] + ")";
    if (TYPEOF(col) != INTSXP && TYPEOF(col) != REALSXP)
      throw RError("Data column " + label + " is neither INT nor REAL\n");
    // The engine reads nrow values of every column.
    if (Rf_xlength(col) != nr)
      throw RError("Data column " + label + " holds " + std::to_string(Rf_xlength(col)) + " values; " +
                   std::to_string(nr) + " rows expected\n");
    double* out = values.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(nr);
    if (TYPEOF(col) == INTSXP) {
      const int* p = INTEGER(col);
      for (int32_t i = 0; i < nr; ++i) out[i] = p[i] == NA_INTEGER ? missing_code : static_cast<double>(p[i]);
      // An R factor's codes index its levels.
      SEXP lv = Rf_getAttrib(col, R_LevelsSymbol);
      // Example: with 3 levels, a code of 0 or 4 throws, while an NA code has already become the
      // missing code and is skipped.
      if (lv != R_NilValue) {
        factor_column[static_cast<std::size_t>(j)] = 1;
        const R_xlen_t nlev = Rf_xlength(lv);
        for (int32_t i = 0; i < nr; ++i)
          if (p[i] != NA_INTEGER && (p[i] < 1 || p[i] > nlev))
            throw RError("Data column " + label + " holds factor code " + std::to_string(p[i]) + " outside 1.." +
                         std::to_string(nlev) + "\n");
      }
    } else {
      const double* p = REAL(col);
      // R_IsNA matches only R's NA, so a NaN stays in the matrix and is rejected later by
      // colIndex.
      for (int32_t i = 0; i < nr; ++i) out[i] = R_IsNA(p[i]) ? missing_code : p[i];
    }
  }

  missing_units.clear();
  // Units arrive 1-based and are stored 0-based: mvUnits c(3, 7) gives {2, 6}.
  for (int32_t u : ints(attr(frame, "mvUnits"), "mvUnits")) {
    if (u == NA_INTEGER || u < 1) throw RError("Element mvUnits holds a unit that is NA or below 1\n");
    missing_units.push_back(u - 1);
  }
  // Reset so every column is checked again on its first lookup after this init.
  finite_checked.assign(static_cast<std::size_t>(nc), 0);

  SEXP env = attr(frame, "points.env");
  if (TYPEOF(env) != ENVSXP) throw RError(missing_message("points.env"));
  const std::vector<double> points = reals(env_var(env, "points", "points"), "points");
  int32_t npts = 0;
  json pts = json::object();
  design_points.clear();
  // Only the single value 0 means no design points; an empty points vector still goes through the
  // addrs branch.
  if (points.size() == 1 && points[0] == 0.0) {
    pts["npts"] = 0;
  } else {
    SEXP addrs = env_var(env, "addrs", "addrs");
    // addrs holds five parallel vectors: term, dim, loc, len and type. term fixes the count, and
    // entries beyond it in the others are ignored.
    if (TYPEOF(addrs) != VECSXP || Rf_xlength(addrs) < 5) throw RError(missing_message("addrs"));
    const std::vector<std::string> term = texts(VECTOR_ELT(addrs, 0));
    const std::vector<std::string> dim = texts(VECTOR_ELT(addrs, 1));
    const std::vector<int32_t> loc = ints(VECTOR_ELT(addrs, 2), "addrs");
    const std::vector<int32_t> len = ints(VECTOR_ELT(addrs, 3), "addrs");
    const std::vector<int32_t> type = ints(VECTOR_ELT(addrs, 4), "addrs");
    npts = static_cast<int32_t>(term.size());
    const std::size_t n = static_cast<std::size_t>(npts);
    if (dim.size() < n || loc.size() < n || len.size() < n || type.size() < n)
      throw RError("The design-point addresses are of unequal lengths\n");
    pts["npts"] = npts;
    int64_t sum = 0;
    if (npts > 0) {
      json jt = json::array(), jd = json::array(), jl = json::array(), jn = json::array(), jy = json::array();
      for (std::size_t i = 0; i < n; ++i) {
        jt.push_back(term[i]);
        jd.push_back(dim[i]);
        jl.push_back(loc[i]);
        jn.push_back(len[i]);
        jy.push_back(type[i]);
        // pts is local, so a throw here leaves record as it was.
        if (len[i] < 0 || len[i] == NA_INTEGER) throw RError("A design-point length is negative or NA\n");
        sum += len[i];
      }
      pts["term"] = jt;
      pts["dim"] = jd;
      pts["loc"] = jl;
      pts["len"] = jn;
      pts["type"] = jy;
    }
    // The engine maps the sum of the lengths plus one values.
    if (static_cast<int64_t>(points.size()) < sum + 1)
      throw RError("Design points hold " + std::to_string(points.size()) + " values; " + std::to_string(sum + 1) +
                   " are needed\n");
    // Example: lengths 3 and 4 sum to 7, so the first 8 points are kept; a points vector of 7
    // values throws just above.
    design_points.assign(points.begin(), points.begin() + (sum + 1));
  }

  record["nrow"] = nr;
  record["ncol"] = nc;
  record["v_names"] = names;
  record["mvi"] = missing_code;
  record["points"] = pts;

  if (debug == 1) print_record("Data", record);
}

// Records the size extra_data has at the moment of the call.
void DATA::final_setup() { record["l_extra_dta"] = static_cast<uint64_t>(extra_data.size()); }

// Returns the first column with this name plus offset; an offset of 1 gives a 1-based position.
int32_t DATA::colIndex(const std::string& name, int32_t offset) const {
  for (std::size_t j = 0; j < names.size(); ++j) {
    if (names[j] != name) continue;
    // Every column a record refers to is found here; R's NA is the only missing value.
    if (j < finite_checked.size() && finite_checked[j] == 0) {
      const auto nr = static_cast<std::size_t>(nrow());
      for (std::size_t i = 0; i < nr && j * nr + i < values.size(); ++i)
        if (!std::isfinite(values[j * nr + i]))
          throw RError("Data column " + std::to_string(j + 1) + " (" + name + ") holds an infinite or NaN value in row " +
                       std::to_string(i + 1) + "; NA is the missing value\n");
      // Marked only after a full pass, so a column that throws is scanned again on its next
      // lookup.
      finite_checked[j] = 1;
    }
    return static_cast<int32_t>(j) + offset;
  }
  throw RError("Internal error: " + name + " not found in data\n");
}

void DATA::check_codes(const std::string& name, int32_t levels, const std::string& factor, int64_t first,
                       int64_t count) const {
  const std::vector<double> column = colVector(name);
  // first is clamped into the column, and a negative count runs to its end. For example, first 2
  // and count 3 check zero-based rows 2 to 4.
  const auto begin = static_cast<std::size_t>(std::clamp<int64_t>(first, 0, static_cast<int64_t>(column.size())));
  const auto end = count < 0 ? column.size() : std::min(column.size(), begin + static_cast<std::size_t>(count));
  for (std::size_t r = begin; r < end; ++r) {
    const double v = column[r];
    // Missing entries are exempt. Example: with 3 levels, 2.0 passes, while 2.5, 0 and 4 throw.
    if (v == missing_code) continue;
    if (v != std::trunc(v) || v < 1.0 || v > static_cast<double>(levels)) {
      std::ostringstream text;
      text << "Data column " << name << " holds the value " << v << ", which is no code of the " << levels
           << " levels of " << factor << "\n";
      throw RError(text.str());
    }
  }
}

void DATA::check_response(const std::string& name) const {
  // Returns at the first value that is neither missing nor zero; an empty column throws.
  for (double v : colVector(name))
    if (v != missing_code && v != 0.0) return;
  throw RError("The response " + name + " is zero or missing in every record\n");
}

std::vector<int32_t> DATA::missing_records(const std::string& name) const {
  std::vector<int32_t> out;
  const std::vector<double> v = colVector(name);
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[i] == missing_code) out.push_back(static_cast<int32_t>(i) + 1);
  return out;
}

void DATA::check_weights(const std::string& name) const {
  // Missing weights are skipped, and zero weights are allowed as long as one weight is positive.
  bool positive = false;
  for (double v : colVector(name)) {
    if (v == missing_code) continue;
    if (v < 0.0) throw RError("The weights column " + name + " holds a negative weight\n");
    positive = positive || v > 0.0;
  }
  if (!positive) throw RError("The weights column " + name + " holds no positive weight\n");
}

std::vector<int32_t> DATA::colIndices(const std::vector<std::string>& wanted, int32_t offset) const {
  std::vector<int32_t> out;
  for (const auto& name : wanted) {
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      console("Internal error " + name + " not found in data\n");
      // A column past the data would have the engine read beyond the data matrix.
      throw RError("Internal error: " + name + " not found in data\n");
    }
    // colIndex also runs the finite-value scan on each column's first use.
    out.push_back(colIndex(name, offset));
  }
  return out;
}

std::vector<double> DATA::colVector(const std::string& name) const {
  // Returns a copy of the column; an unknown name throws through colIndex.
  const auto j = static_cast<std::size_t>(colIndex(name, 0));
  const auto nr = static_cast<std::size_t>(nrow());
  return std::vector<double>(values.begin() + static_cast<std::ptrdiff_t>(j * nr),
                             values.begin() + static_cast<std::ptrdiff_t>((j + 1) * nr));
}

int32_t DATA::uniqueCount(const std::string& name) const {
  std::vector<double> v = colVector(name);
  // NaN has no place in a sort order: count any number of them as one value.
  const auto nan_end = std::partition(v.begin(), v.end(), [](double x) { return !std::isnan(x); });
  const bool any_nan = nan_end != v.end();
  v.erase(nan_end, v.end());
  std::sort(v.begin(), v.end());
  const bool missing = std::find(v.begin(), v.end(), missing_code) != v.end();
  // Example: a column 2, 1, 2, -9 with missing code -9 sorts to -9, 1, 2, 2 and has 3 distinct
  // values. Dropping the missing code returns 2.
  const auto distinct = static_cast<int32_t>(std::unique(v.begin(), v.end()) - v.begin()) + (any_nan ? 1 : 0);
  return missing ? distinct - 1 : distinct;
}

bool DATA::is_factor(const std::string& name) const {
  const auto j = static_cast<std::size_t>(colIndex(name, 0));
  return j < factor_column.size() && factor_column[j] != 0;
}

int32_t DATA::levelCount(const std::string& name, int32_t value) const {
  const std::vector<double> v = colVector(name);
  // Counts rows whose value equals the code exactly, as doubles.
  return static_cast<int32_t>(std::count(v.begin(), v.end(), static_cast<double>(value)));
}

std::vector<std::string> DATA::response_names(SEXP frame) { return texts(elem(attr(frame, "traits"), "lhs")); }

std::vector<int32_t> DATA::response_col(SEXP frame, int32_t offset) const {
  return colIndices(response_names(frame), offset);
}

bool DATA::is_multivariate(SEXP frame) {
  // Any method other than ISUV counts as multivariate; an absent method throws.
  return first_text(elem(attr(frame, "traits"), "mvar.method"), "traits$mvar.method") != "ISUV";
}

// dims has two entries only after init; before it, or after clear, both counts are 0.
int32_t DATA::nrow() const { return dims.size() == 2 ? dims[0] : 0; }
int32_t DATA::ncol() const { return dims.size() == 2 ? dims[1] : 0; }
std::vector<int32_t> DATA::mvrec() const { return missing_units; }

// Only dims and names are emptied; values and the flag vectors keep their contents, though
// colIndex then finds no names.
void DATA::clear() {
  dims.clear();
  names.clear();
}

// Prints one line per data row, with the columns across.
void DATA::print() const {
  Rprintf("RAWDATA\n");
  Rprintf("Dimensions: %d rows x %d columns\n", nrow(), ncol());
  Rprintf("Names:\n");
  for (const auto& n : names) Rprintf("%s ", n.c_str());
  Rprintf("\n");
  const auto nr = static_cast<std::size_t>(nrow());
  for (std::size_t i = 0; i < nr; ++i) {
    for (std::size_t j = 0; j < names.size() && j * nr + i < values.size(); ++j) Rprintf("%f ", values[j * nr + i]);
    Rprintf("\n");
  }
}

}  // namespace lumexa::rside
