/*
 * Fills the MBF record from the frame's mbf.env environment. An absent attribute or an empty
 * environment gives one placeholder "mbf" entry. Otherwise the parallel lists mbfAttr and mbFrames
 * are read by index. Each table gets a record entry under its name holding its rows, its columns,
 * its 1-based key column and the key's column in DATA. tables receives a pointer to each table's
 * values, so tables[i] pairs with the i-th entry written.
 */
#include "interface/records.h"

namespace lumexa::rside {

void MBF::zl_mbf(SEXP frame, DATA& data, int32_t debug) {
  SEXP env = attr(frame, "mbf.env");
  count = 0;
  if (TYPEOF(env) == ENVSXP) {
    SEXP listing = guarded([&] { return R_lsInternal3(env, TRUE, FALSE); });
    // Counts all bindings, hidden ones included, unsorted; below, only whether any exist matters.
    count = static_cast<int32_t>(Rf_xlength(listing));
  } else if (env != R_NilValue) {
    throw RError("The attribute mbf.env must be an environment\n");
  }

  if (count < 1) {
    record["mbf"] = {{"nrow", 0}, {"ncol", 0}, {"key", "-1"}, {"own_dc", "-1"}};
  } else {
    auto get = [&](const char* name) {
      SEXP sym = guarded([&] { return Rf_install(name); });
      SEXP v = guarded([&] { return Rf_findVarInFrame(env, sym); });
      if (TYPEOF(v) != VECSXP) throw RError(missing_message(std::string("mbf.env$") + name));
      return v;
    };
    SEXP attrs = get("mbfAttr");
    SEXP frames = get("mbFrames");
    const std::vector<std::string> table_names = names_of(attrs);
    const R_xlen_t n = Rf_xlength(attrs);
    // Names and frames are indexed at every attrs position, so each must be at least as long as
    // attrs.
    if (static_cast<R_xlen_t>(table_names.size()) < n || Rf_xlength(frames) < n)
      throw RError("Every mbf table needs a name and a data frame\n");
    for (R_xlen_t i = 0; i < n; ++i) {
      const std::string& name = table_names[static_cast<std::size_t>(i)];
      SEXP a = VECTOR_ELT(attrs, i);
      const int32_t nr = first_int(elem(a, "nux"), "nux");
      const int32_t nc = first_int(elem(a, "ncz"), "ncz") + 1;
      const std::vector<std::string> key = texts(elem(a, "key"));
      if (key.empty()) throw RError(missing_message("key"));
      const std::vector<std::string> cols = texts(elem(a, "colNames"));
      // key_pos is 1-based and 0 means not found: a key matching the third colName gives 3.
      int32_t key_pos = 0;
      for (std::size_t c = 0; c < cols.size() && key_pos == 0; ++c)
        if (cols[c] == key[0]) key_pos = static_cast<int32_t>(c) + 1;
      if (key_pos == 0) throw RError("Key " + key[0] + " not found in mbf file\n");
      const int32_t own = data.colIndex(key[0], 0);
      // The engine reads nrow x ncol values of the table in place.
      SEXP table = VECTOR_ELT(frames, i);
      // The size is multiplied in R_xlen_t, so a large nr times nc cannot overflow int32_t.
      if (TYPEOF(table) != REALSXP || nr < 0 || nc < 0 ||
          Rf_xlength(table) < static_cast<R_xlen_t>(nr) * static_cast<R_xlen_t>(nc))
        throw RError("The mbf table " + name + " must be a double matrix of " + std::to_string(nr) + " x " +
                     std::to_string(nc) + " values\n");
      // One pointer per table of the text: a repeated name would shift the pointers.
      if (record.contains(name)) throw RError("The mbf table " + name + " is given twice\n");
      json& t = record[name];
      t["nrow"] = nr;
      t["ncol"] = nc;
      t["key"] = key_pos;
      t["own_dc"] = own;
      tables.push_back(REAL(table));
    }
  }

  if (debug == 1) print_record("MBF", record);
}

}  // namespace lumexa::rside
