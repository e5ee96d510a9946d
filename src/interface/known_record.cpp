/*
 * Known::init turns the R list of known structures into C++ records. Each double matrix in "obj",
 * with the settings at the same position in "info", becomes a known_struct in ainv_obj under the
 * matrix's name. Each info entry's name maps to its "Source" in ainv_trm. The "mef" list supplies
 * marker sources, the "se" setting and marker-effect matrices for mkr_table. getVmAttr and
 * getMkrAttr then resolve a term through ainv_trm to a copy of its stored record, and totalmkr
 * counts the marker columns. Each check throws RError, so a bad entry ends init with only the
 * earlier entries stored.
 */
#include <algorithm>
#include <cmath>

#include "interface/records.h"

namespace lumexa::rside {

void Known::init(SEXP known_list) {
  SEXP info = elem(known_list, "info");
  SEXP obj = elem(known_list, "obj");
  const std::vector<std::string> obj_names = names_of(obj);
  const std::vector<std::string> info_names = names_of(info);
  const R_xlen_t n_obj = TYPEOF(obj) == VECSXP ? Rf_xlength(obj) : 0;
  // Info entries pair with matrices by position, so info may hold more entries than obj, whose
  // extras only reach ainv_trm, but never fewer.
  if (n_obj > 0 && (TYPEOF(info) != VECSXP || Rf_xlength(info) < n_obj))
    throw RError("The known structures need one info entry per matrix\n");
  if (static_cast<R_xlen_t>(obj_names.size()) < n_obj) throw RError("Every known matrix needs a name\n");

  for (R_xlen_t i = 0; i < n_obj; ++i) {
    SEXP m = VECTOR_ELT(obj, i);
    SEXP e = VECTOR_ELT(info, i);
    known_struct k;
    k.source = obj_names[static_cast<std::size_t>(i)];
    // The engine reads the values in place as rows x max(columns, 1) doubles.
    if (TYPEOF(m) != REALSXP) throw RError("Known matrix " + k.source + " must be stored as double\n");
    k.dims = get_dims(m);
    // A column count below 1 counts as one column: a 4 x 0 matrix needs 4 values. This check runs
    // before the finiteness scan reads them.
    if (static_cast<R_xlen_t>(k.dims[0]) * std::max<R_xlen_t>(k.dims[1], 1) > Rf_xlength(m) || k.dims[0] < 0)
      throw RError("Known matrix " + k.source + " holds fewer values than its dimensions\n");
    k.data = REAL(m);
    {
      const double* v = REAL(m);
      const R_xlen_t nv = static_cast<R_xlen_t>(k.dims[0]) * std::max<R_xlen_t>(k.dims[1], 1);
      for (R_xlen_t q = 0; q < nv; ++q)
        if (!std::isfinite(v[q])) throw RError("Known matrix " + k.source + " holds an NA, NaN or infinite value\n");
    }
    k.singg = first_text(elem(e, "singG"), "singG");
    k.inverse = first_int(elem(e, "inverse"), "inverse");
    k.sparse = first_int(elem(e, "sparse"), "sparse");
    k.kelmoro = first_int(elem(e, "kelmoro"), "kelmoro");
    for (const int32_t flag : {k.inverse, k.sparse, k.kelmoro})
      if (flag == NA_INTEGER)
        throw RError("The settings inverse, sparse and kelmoro of known matrix " + k.source + " must not be NA\n");
    k.logdet = first_real(elem(e, "logdet"), "logdet");
    // R_IsNA is true only for NA, so NA becomes -1e-37 and passes the next check, while NaN and
    // infinities still fail it.
    if (R_IsNA(k.logdet)) k.logdet = -1e-37;
    if (!std::isfinite(k.logdet))
      throw RError("The log-determinant of known matrix " + k.source + " must be finite or NA\n");
    const std::vector<int32_t> gg = ints(elem(e, "geneticGroups"), "geneticGroups");
    if (gg.size() < 2) throw RError(missing_message("geneticGroups"));
    // The group counts size the engine's known store; an NA count never lets its set-up end.
    for (const int32_t g : {gg[0], gg[1]})
      if (g == NA_INTEGER || g < 0 || g > k.dims[0])
        throw RError("The genetic-group counts of known matrix " + k.source + " must be counts from 0 to " +
                     std::to_string(k.dims[0]) + "\n");
    k.gg = {gg[0], gg[1]};
    ainv_obj.emplace(k.source, k);  // the first record of a name stays
  }

  if (n_obj > 0) {
    const R_xlen_t n_info = Rf_xlength(info);
    for (R_xlen_t j = 0; j < n_info; ++j) {
      if (static_cast<std::size_t>(j) >= info_names.size()) throw RError("Every known info entry needs a name\n");
      // Every info entry, including those past the matrices, gets a term-to-source mapping; a
      // repeated name keeps the last Source.
      ainv_trm[info_names[static_cast<std::size_t>(j)]] = first_text(elem(VECTOR_ELT(info, j), "Source"), "Source");
    }
  }

  SEXP mef = elem(known_list, "mef");
  if (TYPEOF(mef) != VECSXP) return;
  const std::vector<std::string> mef_names = names_of(mef);
  // Entries past the last name are skipped; "effects" and "se" are reserved, and every other name
  // is read as a marker matrix.
  for (R_xlen_t i = 0; i < Rf_xlength(mef) && static_cast<std::size_t>(i) < mef_names.size(); ++i) {
    const std::string& name = mef_names[static_cast<std::size_t>(i)];
    SEXP el = VECTOR_ELT(mef, i);
    if (name == "effects") {
      for (auto& t : texts(el)) marker_sources.push_back(t);
    } else if (name == "se") {
      se = first_int(el, "se");
    } else {
      mkr_struct mm;
      SEXP dim = Rf_getAttrib(el, R_DimSymbol);
      if (TYPEOF(el) != REALSXP || TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2)
        throw RError("Marker-effect matrix " + name + " must be a double matrix\n");
      mm.data = REAL(el);
      mm.dims = {INTEGER(dim)[0], INTEGER(dim)[1]};
      // The effects are the matrix times the BLUPs over the scale: a cell or scale out of range gives
      // NaN effects.
      const R_xlen_t cells = static_cast<R_xlen_t>(mm.dims[0]) * mm.dims[1];
      if (mm.dims[0] < 0 || mm.dims[1] < 0 || Rf_xlength(el) < cells)
        throw RError("Marker-effect matrix " + name + " holds fewer values than its dimensions\n");
      for (R_xlen_t q = 0; q < cells; ++q)
        if (!std::isfinite(mm.data[q])) throw RError("Marker-effect matrix " + name + " holds an NA, NaN or infinite value\n");
      SEXP scale = attr(el, "scale");
      // A missing scale attribute means a scale of 1.
      mm.scale = scale == R_NilValue ? 1.0 : first_real(scale, "scale");
      if (!(std::isfinite(mm.scale) && mm.scale > 0.0))
        throw RError("The scale of marker-effect matrix " + name + " must be a positive number\n");
      SEXP dn = Rf_getAttrib(el, R_DimNamesSymbol);
      if (TYPEOF(dn) == VECSXP && Rf_xlength(dn) >= 2) mm.effect_names = texts(VECTOR_ELT(dn, 1));
      // The result list labels every column.
      if (static_cast<int32_t>(mm.effect_names.size()) < mm.dims[1])
        throw RError("Marker-effect matrix " + name + " needs a name for every column\n");
      // Surplus column names are cut so the names match the column count exactly.
      mm.effect_names.resize(static_cast<std::size_t>(mm.dims[1]));
      mkr_table.emplace(name, std::move(mm));
    }
  }
}

void Known::getVmAttr(std::string name, known_struct& out) {
  // operator[] adds an unknown term to ainv_trm, so even a failing call changes the map.
  const std::string src = ainv_trm[name];
  const auto it = ainv_obj.find(src);
  if (it == ainv_obj.end()) throw RError("Source " + src + " not found in ainv_obj\n");
  out = it->second;
  // The copy carries the requested term, so terms that share one matrix each get their own record.
  out.term = name;
}

std::string Known::getMkrAttr(std::string name, mkr_struct& out) {
  const auto t = ainv_trm.find(name);
  if (t == ainv_trm.end()) throw RError("Cannot find term/fac " + name + " in ainv_trm\n");
  const std::string src = t->second;
  const auto it = mkr_table.find(src);
  if (it == mkr_table.end()) throw RError("vm source name " + src + " not found in marker table\n");
  out = it->second;
  // Every marker record gets the same pev, the mef "se" setting.
  out.pev = se;
  return src;
}

int32_t Known::totalmkr() const {
  int32_t total = 0;
  // Matrices of 3 and 5 columns give 8.
  for (const auto& [name, m] : mkr_table) total += m.dims[1];
  return total;
}

}  // namespace lumexa::rside
