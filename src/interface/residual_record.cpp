#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "engine/setup/codes.h"
#include "interface/records.h"
#include "interface/variance_model_checks.h"

namespace lumexa::rside {

namespace {

void sec_info(SEXP description, STR_INFO& str) {
  get_init(description, str, "initial");
  str.fun = first_text(elem(description, "model"), "model of a residual section");
  str.call.clear();
  str.order = first_int(elem(description, "size"), "size of a residual section");
  SEXP initial = elem(description, "initial");
  const double scale = has_values(initial) ? first_real(initial, "initial") : NA_REAL;
  str.scale = R_IsNA(scale) ? 1.0 : scale;
  str.first_boundary = str.boundary.empty() ? std::string() : str.boundary[0];
  str.k = 0;
}

void dim_info(SEXP dimension, DATA& data, Known& known, FAC_INFO& fac, STR_INFO& str) {
  fac.name = first_text(elem(dimension, "facnam"), "facnam");
  SEXP model = elem(dimension, "model");
  fac.basename = first_name(model, "model of " + fac.name);
  fac.var_model = first_text(model, "model of " + fac.name);
  // The section's STR_INFO is reused dimension by dimension: a matrix of an earlier one must not
  // stay attached.
  str.known = known_struct();
  if (fac.var_model == "vm" || fac.var_model == "kel") known.getVmAttr(fac.name, str.known);
  fac.flev = static_cast<int32_t>(Rf_xlength(elem(dimension, "levels")));
  fac.dlev = fac.var_model == "mthr" ? fac.flev : static_cast<int32_t>(Rf_xlength(elem(dimension, "uniq")));
  fac.dcol = data.colIndex(fac.basename, 1);
  get_init(dimension, str, "initial");
  str.order = fac.dlev;
  str.fun = fac.var_model;
  str.call = first_text(elem(dimension, "call"), "call of " + fac.name);
  SEXP k = attr(model, "k");
  str.k = has_values(k) ? first_int(k, "k") : 0;
}

void zl_glm(SEXP frame, DATA& data, json& record) {
  SEXP family = attr(frame, "family");
  if (TYPEOF(family) != VECSXP || Rf_xlength(family) == 0) return;
  json& glm = record["glm"];
  for (R_xlen_t i = 0; i < Rf_xlength(family); ++i) {
    SEXP f = VECTOR_ELT(family, i);
    json o;
    o["distribution"] = first_name(elem(f, "id"), "family id");
    o["link"] = first_name(elem(f, "link"), "family link");
    const double dispersion = first_real(elem(f, "dispersion"), "dispersion");
    // NA (none given) travels as 0 and leaves the GLM weights unscaled; a given factor must be one.
    if (!R_IsNA(dispersion) && !(std::isfinite(dispersion) && dispersion > 0.0))
      throw RError("The dispersion of a GLM family must be a positive number or NA\n");
    o["dispersion"] = R_IsNA(dispersion) ? 0.0 : dispersion;
    SEXP total = elem(f, "total");
    o["total"] = total == R_NilValue ? std::string() : first_text(total, "total");
    // A binomial total names a data column; a misspelt name would silently become totals of 1.
    if (!o["total"].get<std::string>().empty()) data.colIndex(o["total"].get<std::string>(), 0);
    // A non-finite phi is written as null by the JSON writer.
    o["phi"] = first_real(elem(f, "phi"), "phi");
    glm.push_back(std::move(o));
  }
}

// Sections of a univariate residual follow one another in record order, whatever the conditioning
// factor holds; records not sorted by that factor would give a level's records to another level's
// variance without a word, so every level must lie within one section.
void check_sections_sorted(const DATA& data, const std::string& cf, const std::vector<std::string>& keys,
                           const std::vector<int64_t>& sizes) {
  if (std::find(data.names.begin(), data.names.end(), cf) == data.names.end()) return;
  int64_t total = 0;
  for (int64_t z : sizes) total += z;
  if (total != data.nrow()) return;
  const std::vector<double> codes = data.colVector(cf);
  std::map<double, std::size_t> seen;  // level code -> the section of its first record
  std::size_t section = 0;
  int64_t end = sizes.empty() ? 0 : sizes[0];
  for (int64_t r = 0; r < total; ++r) {
    while (r >= end && section + 1 < sizes.size()) end += sizes[++section];
    const double v = codes[static_cast<std::size_t>(r)];
    if (v == data.missing_code || std::isnan(v)) continue;
    const auto it = seen.emplace(v, section).first;
    if (it->second != section) {
      std::ostringstream text;
      text << "Level code " << v << " of the conditioning factor " << cf << " has records in residual sections "
           << keys[it->second] << " and " << keys[section] << "; sort the records by " << cf << "\n";
      throw RError(text.str());
    }
  }
}

// A residual dimension read as codes of a data column.
struct CodedDimension {
  std::string column;
  int32_t levels = 0;
  bool identity = false;
};

// The records of a section take its cells in order, the last dimension varying fastest. A structure
// other than the identity in a dimension makes that order matter: records in another order would
// be fitted with the correlations of other cells, without a word.
void check_section_order(const DATA& data, const std::string& key, const std::vector<CodedDimension>& dims,
                         int64_t first, int64_t size) {
  if (dims.empty() || std::all_of(dims.begin(), dims.end(), [](const CodedDimension& d) { return d.identity; }))
    return;
  if (first + size > data.nrow()) return;
  std::vector<std::vector<double>> codes;
  for (const auto& d : dims) codes.push_back(data.colVector(d.column));
  for (int64_t r = 0; r < size; ++r) {
    int64_t cell = 0;
    for (std::size_t j = 0; j < dims.size(); ++j) {
      const double v = codes[j][static_cast<std::size_t>(first + r)];
      const int64_t digit = dims[j].levels > 1 && v == std::trunc(v) && v >= 1.0 ? static_cast<int64_t>(v) - 1 : 0;
      cell = cell * dims[j].levels + digit;
    }
    if (cell != r) {
      std::string order;
      for (const auto& d : dims) order += (order.empty() ? "" : ", ") + d.column;
      throw RError("The records of residual section " + key + " are not in the order of its cells: record " +
                   std::to_string(first + r + 1) + " holds cell " + std::to_string(cell + 1) +
                   "; sort the records by " + order + ", the last varying fastest\n");
    }
  }
}

// The engine takes a residual dimension whose parameters have no start values for the identity,
// so a correlation of the records would be left out of the fit without a word; and the extended
// factor-analytic forms cannot be formed over the records of a section at all.
void check_dimension(const std::string& key, const FAC_INFO& fac, const STR_INFO& str) {
  const int32_t code = model_code_of(fac.var_model, true);
  const std::string which = "Residual section " + key + ": the dimension " + fac.name + ", " + str.call + ", ";
  if (code == model_code::kFa)
    throw RError(which + "is a factor-analytic structure of the fa, xfa or rr kind, which residual sections cannot "
                 "take in this version of the engine\n");
  // A name the library does not know is an identity to the engine, as the design functions are.
  const bool parameters = code != kNoModelCode && code != model_code::kIdentity && code != model_code::kKnown &&
                          fac.var_model != "mthr";
  if (parameters && start_values(str) == 0)
    throw RError(which + "has parameters but no initial values; give each of them a start value\n");
}

// A dimension of a section that carries parameters, as the sections of a nested residual share it.
struct SharedDimension {
  std::string fun;
  std::string call;
  int32_t levels = 0;
};

// The sections of a nested residual place their parameters at the same positions, and the engine
// keeps one set of derivative matrices per parameter: dimensions of other orders would take the
// last section's, and the fit would converge where the likelihood is not at its maximum.
void check_nested_dimension(const std::string& key, const std::string& first_key,
                            const std::vector<SharedDimension>& first, std::size_t j, const SharedDimension& d) {
  const SharedDimension none;
  const SharedDimension& f = j < first.size() ? first[j] : none;
  if (f.fun == d.fun && f.levels == d.levels) return;
  const auto shape = [](const SharedDimension& x) {
    return x.fun.empty() ? std::string("no dimension with parameters")
                         : x.call + " over " + std::to_string(x.levels) + " levels";
  };
  throw RError("Residual section " + key + " has " + shape(d) + " where section " + first_key + " has " + shape(f) +
               "; the sections of a nested residual share their parameters, which this version of the engine can "
               "do only over dimensions of the same model and size\n");
}

// Every record of a univariate fit belongs to exactly one section, the sections taking the
// records in turn; sizes that add up to another count leave records out or read past the data.
void check_sizes_cover_records(const DATA& data, const std::vector<std::string>& keys,
                               const std::vector<int64_t>& sizes) {
  int64_t total = 0;
  std::string names, terms;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    total += sizes[i];
    names += (i == 0 ? "" : ", ") + keys[i];
    terms += (i == 0 ? "" : " + ") + std::to_string(sizes[i]);
  }
  if (total == data.nrow()) return;
  throw RError("The residual sections " + names + " have sizes " + terms + " = " + std::to_string(total) +
               " but the data hold " + std::to_string(data.nrow()) +
               " records; each record belongs to exactly one section\n");
}

// A section's variance (the scale of its structure) needs a start value: without one the engine
// has no parameter for it and fails on the first likelihood, naming another cause.
[[noreturn]] void refuse_section_start(const std::string& key, SEXP description) {
  const bool empty = !has_values(elem(description, "initial"));
  throw RError("Residual section " + key + " needs a start value for its variance: its initial is " +
               (empty ? "empty" : "NA") + "\n");
}

// Names and sizes of the sections, read before the sections themselves so that records out of
// section order are refused for that, not for a code that another section's levels do not hold.
void section_layout(SEXP list, const std::vector<std::string>& names, const DATA& data, bool single,
                    std::vector<std::string>& keys, std::vector<int64_t>& sizes) {
  for (R_xlen_t i = 0; i < Rf_xlength(list); ++i) {
    const std::string key = convertToAsciiUnderscore(names[static_cast<std::size_t>(i)]);
    SEXP section = VECTOR_ELT(list, i);
    if (TYPEOF(section) != VECSXP || Rf_xlength(section) < 1)
      throw RError(missing_message("description of residual section " + key));
    const int32_t size = first_int(elem(VECTOR_ELT(section, 0), "size"), "size of a residual section");
    if (size == NA_INTEGER || size < 1)
      throw RError("The size of residual section " + key + " must be a count of at least 1\n");
    // One section of a univariate fit covers every record.
    if (single && size != data.nrow())
      throw RError("Residual section " + key + " has size " + std::to_string(size) + " but the data hold " +
                   std::to_string(data.nrow()) + " records\n");
    keys.push_back(key);
    sizes.push_back(size);
  }
}

// What the walk over the sections carries from one section to the next.
struct SectionWalk {
  SectionWalk(DATA& d, Known& k) : data(d), known(k) {}
  DATA& data;
  Known& known;
  bool multivariate = false;
  int32_t nested = 0;
  // The sections' sizes add up to the records (or the records are multi-trait): each section's
  // run of records is its own. Otherwise the sizes are refused once the record is written, and no
  // run is read as a section's.
  bool runs = true;
  int64_t first_record = 0;  // of the section being written (0-based)
  std::string first_key;     // nested: the first section, whose dimensions the others repeat
  std::vector<SharedDimension> first_shared;
};

// Writes one section's object and checks its dimensions; true when its variance has a start value.
bool write_section(SEXP section, const std::string& key, int32_t size, SectionWalk& w, json& s,
                   std::vector<const double*>& matrices) {
  STR_INFO str;
  sec_info(VECTOR_ELT(section, 0), str);
  const bool started = start_values(str) >= 1;
  int64_t cells = 1;
  // The order check applies to dimensions that are all plain codes of complete data columns.
  std::vector<CodedDimension> coded;
  bool all_coded = true;
  std::vector<SharedDimension> shared;
  s["s_size"] = str.order;
  s["rvm"] = vmod_object(str, true);
  for (R_xlen_t j = 1; j < Rf_xlength(section); ++j) {
    FAC_INFO fac;
    dim_info(VECTOR_ELT(section, j), w.data, w.known, fac, str);
    check_variance_function(str, "residual section " + key);
    // Multi-trait records take their section's first dimension as independent units, each
    // scaled by at most a variance of its own: a structure there would correlate the units and
    // the engine could only stop on it.
    if (w.multivariate && j == 1 && fac.var_model != "id" && fac.var_model != "idv" && fac.var_model != "ide")
      throw RError("Residual section " + key + " of a multi-trait fit needs independent units in its first "
                   "dimension (id or idv); " + str.call + " correlates the units, which multi-trait records "
                   "cannot take in this version of the engine\n");
    check_dimension(key, fac, str);
    if (start_values(str) >= 1) {
      const SharedDimension d{fac.var_model, str.call, fac.dlev};
      if (w.nested > 0 && !w.first_key.empty())
        check_nested_dimension(key, w.first_key, w.first_shared, shared.size(), d);
      shared.push_back(d);
    }
    const bool codes = fac.var_model != "mthr" && !whichp1d(fac.var_model) && !whichp2d(fac.var_model);
    // A univariate section reads only its own run of records, whose codes may run past another
    // section's levels (sites of unequal sizes).
    if (codes && fac.flev > 1 && w.runs)
      w.data.check_codes(fac.basename, fac.flev, fac.name, w.multivariate ? 0 : w.first_record,
                         w.multivariate ? -1 : size);
    if (codes && fac.flev == fac.dlev)
      coded.push_back({fac.basename, fac.flev, fac.var_model == "id" || fac.var_model == "idv"});
    else
      all_coded = false;
    cells = std::min<int64_t>(cells * std::max(fac.dlev, 0), INT32_MAX + int64_t{1});
    if (j == Rf_xlength(section) - 1 && cells != size)
      throw RError("The dimensions of residual section " + key + " span " + std::to_string(cells) +
                   " cells but its size is " + std::to_string(size) + "\n");
    json d;
    d["basename"] = fac.basename;
    d["flev"] = fac.flev;
    d["dlev"] = fac.dlev;
    d["dcol"] = fac.dcol;
    d["dvm"] = vmod_object(str, true);
    if (!str.known.source.empty()) matrices.push_back(str.known.data);
    s[fac.name] = std::move(d);
  }
  if (w.nested > 0) {
    if (w.first_key.empty()) {
      w.first_key = key;
      w.first_shared = shared;
    } else if (shared.size() < w.first_shared.size()) {
      check_nested_dimension(key, w.first_key, w.first_shared, shared.size(), SharedDimension{});
    }
  }
  if (all_coded && w.runs && w.nested <= 0 && !w.multivariate)
    check_section_order(w.data, key, coded, w.first_record, size);
  w.first_record += size;
  return started;
}

}  // namespace

void Residual::zl_residual(SEXP list, SEXP frame, DATA& data, Known& known, int32_t debug) {
  matrices.clear();
  const std::vector<std::string> names = names_of(list);
  record["cf"] = first_text(attr(list, "conditioning.factor"), "conditioning.factor");
  SEXP nested = attr(list, "nested");
  record["nested"] = nested == R_NilValue ? 0 : first_int(nested, "nested");

  const R_xlen_t n = TYPEOF(list) == VECSXP ? Rf_xlength(list) : 0;
  // Without a section the engine has no residual variance to fit.
  if (n == 0) throw RError("The residual list has no sections\n");
  if (static_cast<R_xlen_t>(names.size()) < n) throw RError("Every residual section needs a name\n");
  const bool multivariate = DATA::is_multivariate(frame);
  std::vector<std::string> keys;
  std::vector<int64_t> sizes;
  section_layout(list, names, data, n == 1 && !multivariate, keys, sizes);
  // Sections take the records in turn, nested or not: a level of the conditioning factor split
  // over two of them is refused before any section reads codes from records that are not its own.
  const std::string cf = record["cf"].get<std::string>();
  if (n > 1 && !cf.empty() && !multivariate) check_sections_sorted(data, cf, keys, sizes);

  SectionWalk walk(data, known);
  walk.multivariate = multivariate;
  walk.nested = record["nested"].get<int32_t>();
  walk.runs = multivariate || std::accumulate(sizes.begin(), sizes.end(), int64_t{0}) == data.nrow();
  std::vector<bool> started;
  for (R_xlen_t i = 0; i < n; ++i) {
    const std::size_t k = static_cast<std::size_t>(i);
    started.push_back(write_section(VECTOR_ELT(list, i), keys[k], static_cast<int32_t>(sizes[k]), walk,
                                    record[keys[k]], matrices));
  }
  zl_glm(frame, data, record);
  // The GLM weights take the place of the residual's first dimension, so a known matrix there
  // would be dropped without a word.
  if (!matrices.empty() && record.contains("glm"))
    for (const auto& f : record["glm"])
      if (f["distribution"] != "gaussian" || f["link"] != "identity")
        throw RError("A known matrix in the residual cannot be combined with a GLM family other than gaussian "
                     "with identity link in this version of the engine\n");

  if (debug == 1) print_record("Residual", record);
  // Refused once the record is written, so that the debug print still shows what was asked for.
  if (n > 1 && !multivariate) check_sizes_cover_records(data, keys, sizes);
  for (R_xlen_t i = 0; i < n; ++i) {
    const std::size_t k = static_cast<std::size_t>(i);
    if (!started[k]) refuse_section_start(keys[k], VECTOR_ELT(VECTOR_ELT(list, i), 0));
  }
  // The engine reads a section's records through its dimensions: without one it has no table to
  // read them from.
  for (R_xlen_t i = 0; i < n; ++i)
    if (Rf_xlength(VECTOR_ELT(list, i)) < 2)
      throw RError("Residual section " + keys[static_cast<std::size_t>(i)] + " has no dimension\n");
}

}  // namespace lumexa::rside
