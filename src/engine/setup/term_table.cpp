/*
 * Builds the fit's term table. build counts the terms of the fixed, random and sparse formulae and
 * lets inter_lst gather their records in one linked list. inter_tab copies that list into the
 * arrays of inter_s grouped by term type, turns list positions into table indices and gives each
 * entry a block of equations. The equation order is then set, with the user order kept aside, and
 * the blocks are renumbered in analysis order. After the and() overlays are checked, the
 * analysis-order tables, lastterm, IBV/JBV and fown are filled and the model record's equation
 * table is written. A failed copy, overlay check, fixed-term check or lastterm lookup adds a
 * message and ends the build early.
 */
#include "engine/model/state/fit_context.h"
#include "engine/setup/term_table.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstdio>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/model/text/debug_utilities.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/text/strings.h"
#include "engine/setup/codes.h"
#include "engine/setup/equation_order.h"
#include "engine/setup/term_list.h"

namespace {

using error_handler_type::Msg;
using inter_arrays::inter_s;
using inter_arrays::term;
using inter_arrays::term_t;
using inter_arrays::words;

constexpr const char* kMakeInter = "MAKE_INTER:MAKE_INTER";
constexpr const char* kCollapse = "MAKE_INTER:COLLAPSE_LLIST";

std::string i0(int64_t v) { return strings::to_string_integer_i8b(v); }

// A message of any other type is marked fatal as well, so a kError sent through here stops
// processing just as kFatal does.
void fatal(error_handler_type::error_handler& err, const std::string& text, int32_t type, const char* routine) {
  Msg m(text);
  m.type(type).routine(routine);
  if (type != error_handler_type::kFatal) m.fatal(true);
  error_handler_type::add(err, m);
}

// Returns the 1-based position of the first matching name among the first n entries, with n
// clamped to the array size; returns 0 when none matches.
int32_t which_in(const lumexa::TextArray1& names, int64_t n, std::string_view name) {
  const std::string_view key = lumexa::trim_right(name);
  n = std::min<int64_t>(n, names.size());
  for (int64_t i = 1; i <= n; ++i)
    if (names(i).trimmed() == key) return static_cast<int32_t>(i);
  return 0;
}

std::size_t longest_trimmed(const term_list& list, std::string_view (*field)(const term_t&)) {
  std::size_t n = 0;
  for (const list::list_t<term_t>* p = list.get(); p != nullptr; p = p->next.get())
    n = std::max(n, lumexa::trim_right(field(p->value)).size());
  return n;
}

// Equations an entry takes: none for an and() overlay, and never a negative count.
int32_t block_size(const inter_s& t, int32_t j) {
  // A negative level count counts as an empty block.
  return term(t, j).is(factor_kind::kAnd) ? 0 : std::max(t.flevel(j), 0);
}

// Copies the list into the table: fixed, random, sparse, then all other entries, each in list
// order, with every list position held in `inter` turned into the entry's table index.
bool inter_tab(error_handler_type::error_handler& err, const term_list& list, inter_s& t, int32_t maxlen) {
  const int32_t nfact = t.nfact;
  // inter has four rows and one column per entry; every array is sized by the walk's count nfact.
  t.inter.allocate(4, nfact, 0);
  t.flevel.allocate(1, nfact, 0);
  t.nlev.allocate(1, nfact, 0);
  t.hidden.allocate(1, nfact, 0);
  t.facarg.allocate(1, nfact, 0.0);
  t.term_type.allocate(1, nfact, 0);
  t.stf.allocate(3, nfact, 0);
  // Names are never cut: the width is the longest name when that exceeds the longest term name.
  const std::size_t width = std::max<std::size_t>(
      static_cast<std::size_t>(std::max(maxlen, 0)),
      std::max(longest_trimmed(list, [](const term_t& x) { return x.facnam.str(); }),
               longest_trimmed(list, [](const term_t& x) { return x.base_name.str(); })));
  t.facnam.allocate(1, nfact, lumexa::FText(width));
  t.base_name.allocate(1, nfact, lumexa::FText(width));

  const int32_t count = list::list_count(list.get());
  t.strucname.allocate(1, nfact,
                       lumexa::FText(longest_trimmed(list, [](const term_t& x) { return x.strucname.str(); })));
  // The arrays are allocated before this check, so they exist even when the copy is refused. Each
  // append counted into nfact, so the list length must match it.
  if (count != nfact) {
    fatal(err, "Information in LPTR not copied across into INTER, CNT = " + i0(count) + ", NFACT = " + i0(nfact),
          error_handler_type::kFatal, kCollapse);
    return false;
  }

  // index_of maps a list position to a table index; slot 0 is unused.
  std::vector<int32_t> index_of(static_cast<std::size_t>(count) + 1, 0);
  int32_t j = 0;
  // Example: with list types 2, 1, 3, position 2 becomes entry 1, position 1 entry 2 and position
  // 3 entry 3. Types outside 1..3, such as an mbf base's, come last.
  for (int pass = 1; pass <= 4; ++pass) {
    int32_t pos = 0;
    for (const list::list_t<term_t>* p = list.get(); p != nullptr; p = p->next.get()) {
      ++pos;
      const term_t& x = p->value;
      const bool selected = pass <= 3 ? x.term_type == pass : (x.term_type < 1 || x.term_type > 3);
      if (!selected) continue;
      ++j;
      index_of[static_cast<std::size_t>(pos)] = j;
      term(t, j).set(words(x).all());
      t.flevel(j) = x.flev;
      t.nlev(j) = x.nlev;
      t.hidden(j) = x.hidden;
      t.facnam(j).assign(x.facnam.trimmed());
      t.strucname(j).assign(x.strucname.trimmed());
      t.term_type(j) = x.term_type;
      for (int k = 1; k <= 3; ++k) t.stf(k, j) = x.stf(k);
      t.base_name(j).assign(x.base_name.trimmed());
      t.facarg(j) = x.facarg;
    }
  }

  // Interaction children, and() targets and the base factors of kind -40 entries were noted as
  // list positions; the design reads them as table indices.
  auto convert = [&](int32_t& v) -> bool {
    // A value below 1 is not a reference and is left as it is.
    if (v < 1) return true;
    if (v > count || index_of[static_cast<std::size_t>(v)] == 0) {
      fatal(err, "A used variable was not moved across into inter, id = " + i0(v), error_handler_type::kFatal, kCollapse);
      return false;
    }
    v = index_of[static_cast<std::size_t>(v)];
    return true;
  };
  for (int32_t e = 1; e <= nfact; ++e) {
    const auto entry = term(t, e);
    const int32_t kind = entry.kind();
    bool ok = true;
    // This test picks genfac nodes, which have nlev 0 and positive child positions in their words.
    if (t.nlev(e) == 0 && kind > 0 && entry.right() > 0) {
      ok = convert(entry.left()) && convert(entry.right());
    } else if (kind == factor_kind::kAnd) {
      ok = convert(entry.overlaid());
    } else if (kind == factor_kind::kFa) {
      ok = convert(entry.base_factor());
    }
    if (!ok) return false;
  }

  t.equations.allocate(nfact, 4, 0);
  // With responses, every row first gets end 1. Response rows keep that, while the rows after them
  // are overwritten below.
  for (int32_t e = 1; e <= nfact; ++e) t.equations(e, 2) = t.nresp > 0 ? 1 : 0;
  t.nvis = 0;
  for (int32_t e = 1; e <= nfact; ++e)
    if (t.hidden(e) == 0) ++t.nvis;
  // Responses are the first type-1 records of the fixed formula, so pass 1 puts them at entries
  // 1..nresp.
  for (int32_t e = 1; e <= std::min(t.nresp, nfact); ++e) t.equations(e, 3) = t.term_type(e);
  // Blocks are laid end to end from equation 2. Example: with nresp 1 and next entries of 3 and 2
  // levels, the blocks are 2..4 and 5..6. An and() overlay gets start end + 1 and end end, an
  // empty block.
  int64_t end = 1;
  for (int32_t e = t.nresp + 1; e <= nfact; ++e) {
    const int64_t size = block_size(t, e);
    // The check is done in 64 bits, before the new end could exceed the 32-bit range.
    if (end + size > std::numeric_limits<int32_t>::max()) {
      fatal(err, "Too many equations in the model, more than " + i0(std::numeric_limits<int32_t>::max()),
            error_handler_type::kFatal, kMakeInter);
      return false;
    }
    t.equations(e, 1) = static_cast<int32_t>(end + 1);
    t.equations(e, 2) = static_cast<int32_t>(end + size);
    t.equations(e, 3) = t.term_type(e);
    end += size;
  }
  return true;
}

void debug_analysis_order(const inter_s& t) {
  auto& out = lumexa::diagnostic_output();
  char line[64];
  out << "Equations (analysis order):\n" << "   Start  End  Type\n";
  // Rows follow neword, so entries that the ordering left out are not listed.
  for (int32_t k = 1; k <= t.nfactp; ++k) {
    const int32_t j = t.neword(k);
    std::snprintf(line, sizeof line, "%8d%5d%6d ", t.equations(j, 1), t.equations(j, 2), t.equations(j, 3));
    out << line << t.facnam(j).trimmed() << '\n';
  }
  out << "1 = fixed, 2 = random, 3 = sparse\n";
  debug_utilities::dump_term_info(t.nfact, t.facnam, t.flevel, t.nlev, t.inter, t.nfactp,
                                  lumexa::ConstSpan1<int32_t>(t.neword), std::nullopt,
                                  "TERM INFORMATION (MAKE_INTER)");
  debug_utilities::pp_dump_integer_vector("HIDDEN", t.hidden);
  debug_utilities::pp_dump_integer_vector("NEWORD", t.neword);
}

void debug_user_order(const inter_s& t, const lumexa::OwnedArray2<int32_t>& eq,
                      const lumexa::OwnedArray1<int32_t>& user) {
  auto& out = lumexa::diagnostic_output();
  char line[80];
  out << "MODEL equations in user order\n" << "   Start  End  Type  Order Hidden\n";
  for (int64_t k = 1; k <= eq.rows(); ++k) {
    std::snprintf(line, sizeof line, "%8d%5d%6d%7d%7d ", eq(k, 1), eq(k, 2), eq(k, 3), eq(k, 4), eq(k, 5));
    out << line;
    if (k <= user.size() && user(k) >= 1 && user(k) <= t.facnam.size()) out << t.facnam(user(k)).trimmed();
    out << '\n';
  }
  out << "Type: 1 = fixed, 2 = random, 3 = sparse (-ve => hidden)\n"
      << "Order: translation between analysis and user/model ordering\n"
      << "       (i.e. this is the sort order to get start / end ordered:\n"
      << "       start(order(1)), start(order(2)), ...\n";
}

// Each and() overlay must follow a term of as many levels; a fatal message stops the build.
bool check_and_overlays(error_handler_type::error_handler& err, const inter_s& t) {
  // In analysis order an overlay must directly follow its target or another overlay with the same
  // level count. Only the first mismatch is reported.
  for (int32_t k = 1; k <= t.nfactp; ++k) {
    const int32_t j = t.neword(k);
    if (!term(t, j).is(factor_kind::kAnd)) continue;
    if (k == 1) {
      fatal(err, "First term is and(), it should follow the term it is overlaying", error_handler_type::kError, kMakeInter);
      return false;
    }
    const int32_t prev = t.neword(k - 1);
    if (t.flevel(j) == t.flevel(prev)) continue;
    if (term(t, prev).is(factor_kind::kAnd)) {
      fatal(err, "Consecutive and() terms have unequal number of levels " + i0(t.flevel(j)) + " vs " + i0(t.flevel(prev)),
            error_handler_type::kError, kMakeInter);
    } else {
      fatal(err, "Inconsistent number of levels in and() term, target has " + i0(t.flevel(prev)) + ", overlay has " +
                i0(t.flevel(j)),
            error_handler_type::kError, kMakeInter);
    }
    return false;
  }
  return true;
}

bool fill_lastterm(error_handler_type::error_handler& err, const class_model::model& m, inter_s& t) {
  // Up to three columns: row 1 holds a table index and row 2 its count. The first child with count
  // 0 ends the reading and leaves later columns at 0.
  t.lastterm.allocate(2, 3, 0);
  const int64_t n = m.last.size();
  if (n > 3) {
    fatal(err, "Too many children supplied in JSON lterm element, expecting at most 3, got " + i0(n),
          error_handler_type::kFatal, kMakeInter);
    return false;
  }
  for (int64_t i = 1; i <= n; ++i) {
    const auto& e = m.last(i);
    if (e.n == 0) break;
    const int32_t j = inter_arrays::which_facnam(t, e.term.str());
    if (j == 0) {
      fatal(err, "Component " + e.term.trimmed_string() + " of last not found in factor names", error_handler_type::kError,
            kMakeInter);
      return false;
    }
    t.lastterm(1, i) = j;
    t.lastterm(2, i) = e.n;
  }
  return true;
}

void build(reml_struct::reml_s& r, inter_s& t) {
  error_handler_type::error_handler& err = r.context().einfo;
  // Absent records read as empty ones, so a malformed bundle ends in a message, not a crash.
  const class_formula::formula kNoFormula{};
  const class_data::data kNoData{};
  const class_mbf::mbf_s kNoMbf{};
  const class_formula::formula& fixed = r.fixed != nullptr ? *r.fixed : kNoFormula;
  const class_formula::formula& random = r.random != nullptr ? *r.random : kNoFormula;
  const class_formula::formula& sparse = r.sparse != nullptr ? *r.sparse : kNoFormula;
  const class_data::data& data = r.data != nullptr ? *r.data : kNoData;
  const class_mbf::mbf_s& mbf = r.mbf != nullptr ? *r.mbf : kNoMbf;
  class_model::model scratch_model;
  // Without a model record, writes go to a local model and are discarded when build returns.
  class_model::model& model = r.mres != nullptr ? *r.mres : scratch_model;
  const int32_t debug = r.control != nullptr ? r.control->debug : 0;
  const std::string mv_method = model.mvar_method.trimmed_string();

  // The whole table is reset, so nothing from an earlier build remains.
  t = inter_s();

  // Term counts of the three formulae and the longest term name.
  int32_t maxlen = 0;
  t.nfix = t.nran = t.nspa = 0;
  // max_tname adds to the counts and keeps the longest name across all three formulae.
  max_tname(fixed, t.nfix, maxlen);
  max_tname(random, t.nran, maxlen);
  max_tname(sparse, t.nspa, maxlen);

  // Traits: the threshold levels of a multinomial response, else the responses.
  const bool multinomial = r.residual != nullptr && r.residual->family.size() >= 1 &&
                           r.residual->family(1).distribution == "multinomial";
  t.ntrait = multinomial ? model.thr_levels : fixed.nresp;

  // The term list of the fixed, random and sparse formulae.
  term_list list;
  inter_lst(err, list, fixed, data, t, mv_method, maxlen, 1, mbf);
  // Random and sparse formulae are walked only when they have terms, and they get no missing-value
  // method.
  if (t.nran >= 1) inter_lst(err, list, random, data, t, "", maxlen, 2, mbf);
  if (t.nspa >= 1) inter_lst(err, list, sparse, data, t, "", maxlen, 3, mbf);

  // The list copied into the table; a table the copy could not complete is not built on.
  const bool copied = inter_tab(err, list, t, maxlen);
  // The list is freed whether or not the copy worked; the table holds everything needed from it.
  list::list_free(list);
  if (!copied) return;

  // Term counts by kind, responses left out of the fixed terms.
  t.nfix = t.nran = t.nspa = 0;
  for (int32_t j = 1; j <= t.nfact; ++j) {
    // The absolute value is used even though hidden rows are negated only later. Types outside
    // 1..3 count in none of the three totals.
    const int32_t ty = std::abs(t.equations(j, 3));
    if (ty == 1) ++t.nfix;
    if (ty == 2) ++t.nran;
    if (ty == 3) ++t.nspa;
  }
  // Responses were listed as fixed-type entries, so they are taken back out of nfix.
  t.nfix -= t.nresp;
  t.nterm = t.nfix + t.nran + t.nspa;
  t.nfixo = t.nfix;
  t.nrespeq = 1;
  t.ycol1 = fixed.ycol.size() >= 1 ? fixed.ycol(fixed.ycol.lbound()) : 0;

  // Response codes and the records kept per data row.
  inter_arrays::plusnn_codes(t, fixed);
  // keep is nresp under ISMV and ISMN, the threshold level count under ASMN, and 1 otherwise.
  if (mv_method == "ISMV" || mv_method == "ISMN") {
    t.keep = fixed.nresp;
  } else if (mv_method == "ASMN") {
    t.keep = model.thr_levels;
  } else {
    t.keep = 1;
  }

  // Equation order: user order, sparse terms last, dense terms, fixed terms reversed.
  initialise_neword(fixed, t);
  // The order as first set is copied before any reordering; the model's equation table is written
  // in this order.
  lumexa::OwnedArray1<int32_t> user_order = t.neword;
  order_sparse_elements(t);
  t.ndense = t.neqdense = 0;
  if (r.control != nullptr && r.control->dense.size() > 0) order_gdense_elements(t, r.control->dense);
  reverse_fixed_elements(err, t);

  // At least one fixed term.
  if (t.nfixo < 1) {
    // nfixo has the responses already removed, so a model holding only responses fails here.
    fatal(err, "Model must have at least one fixed term", error_handler_type::kError, kMakeInter);
    return;
  }
  t.nfixp = t.nfixo;

  // Listing of the analysis order.
  if (debug == 1) debug_analysis_order(t);

  // Equation blocks in analysis order; hidden terms marked negative.
  int64_t end = 1;
  for (int32_t k = 1; k <= t.nfactp; ++k) {
    const int32_t j = t.neword(k);
    // Each block keeps its size and gets new bounds in analysis order from equation 2. An
    // overlay's start and end give a size of 0, so it moves nothing.
    const int64_t size = static_cast<int64_t>(t.equations(j, 2)) - t.equations(j, 1) + 1;
    t.equations(j, 1) = static_cast<int32_t>(end + 1);
    t.equations(j, 2) = static_cast<int32_t>(end + size);
    end += size;
  }
  for (int32_t k = 1; k <= t.nfactp; ++k) {
    const int32_t j = t.neword(k);
    // A negative type marks a hidden term in the equations table; ty ≥ 1 rows keep their kind in
    // the absolute value.
    if (t.hidden(j) == 1) t.equations(j, 3) = -std::abs(t.equations(j, 3));
  }

  // and() overlays against the terms they overlay.
  if (!check_and_overlays(err, t)) return;

  // Per-term tables in analysis order and the equation counts.
  t.submds.allocate(1, t.nfactp, 0);
  t.flevp.allocate(1, t.nfactp, 0);
  t.facnamp.allocate(1, t.nfactp, lumexa::FText(t.facnam.size() > 0 ? t.facnam(1).len() : 0));
  t.neq = t.neqd = t.nfixv = t.hidlim = 0;
  for (int32_t k = 1; k <= t.nfactp; ++k) {
    const int32_t j = t.neword(k);
    t.submds(k) = t.hidden(j);
    t.facnamp(k).assign(t.facnam(j).trimmed());
    // An overlay gets no levels and adds no equations to neq or neqd.
    if (term(t, j).is(factor_kind::kAnd)) {
      t.flevp(k) = 0;
      continue;
    }
    t.flevp(k) = t.flevel(j);
    t.neq += block_size(t, j);
    // The first nfixo analysis positions are counted as fixed. With hidlim 0, nfixv counts the
    // visible ones among them.
    if (k <= t.nfixo) {
      t.neqd += block_size(t, j);
      if (t.hidden(j) <= t.hidlim) ++t.nfixv;
    }
  }
  t.neq += 1;
  // neqd adds the dense equation count only when order_gdense_elements found dense terms.
  t.neqd += 1 + (t.ndense > 0 ? t.neqdense : 0);

  // The terms that the model's `last` element names.
  if (!fill_lastterm(err, model, t)) return;

  // Interaction maps and the terms of the conditional Wald tests.
  make_ijbv(r, t);
  inter_arrays::make_fown(r, t);

  // The model record's equation table in user order.
  model.equations.allocate(t.nfactp, 5, 0);
  for (int32_t k = 1; k <= t.nfactp; ++k) {
    const int32_t u = user_order(k);
    for (int c = 1; c <= 3; ++c) model.equations(k, c) = t.equations(u, c);
    // Columns 1-3 come from the user-order entry. Columns 4 and 5 come from the k-th analysis
    // entry: its table index less nresp, and its hidden flag.
    model.equations(k, 4) = t.neword(k) - t.nresp;
    model.equations(k, 5) = t.hidden(t.neword(k));
  }

  // Each formula's terms checked against the table.
  check_equations_order(fixed, 1, user_order, t, model.equations);
  check_equations_order(random, 2, user_order, t, model.equations);
  check_equations_order(sparse, 3, user_order, t, model.equations);

  // Listing of the user order.
  if (debug == 1) debug_user_order(t, model.equations, user_order);
}

}  // namespace

namespace inter_arrays {

int32_t which_facnam(const inter_s& t, std::string_view name) { return which_in(t.facnam, t.nfact, name); }
int32_t which_basename(const inter_s& t, std::string_view name) { return which_in(t.base_name, t.nfact, name); }
// Searches the analysis-order names, over nfactp entries.
int32_t which_rfac(const inter_s& t, std::string_view name) { return which_in(t.facnamp, t.nfactp, name); }

void plusnn_codes(inter_s& t, const class_formula::formula& /*fixed*/) {
  t.plusnn.allocate(1, t.nfact, 0);
  // Responses are numbered 1..nresp; every other entry gets 0.
  for (int32_t i = 1; i <= std::min(t.nresp, t.nfact); ++i) t.plusnn(i) = i;
}

void make_fown(const reml_struct::reml_s& r, inter_s& t) {
  // Without ftest names, fown has two zero entries and nfown is 0.
  const int64_t n = r.control != nullptr ? r.control->ftest.size() : 0;
  if (n == 0) {
    t.fown.allocate(1, 2, 0);
    t.nfown = 0;
    return;
  }
  const lumexa::TextArray1& names = r.control->ftest;
  t.fown.allocate(1, std::max<int64_t>(n, 2) + 2, 0);
  t.fown(3) = which_facnam(t, names(1).str());
  // With one name, or a blank second, fown is [3, 1, index, 0] and nfown is 3.
  if (n == 1 || names(2).blank()) {
    t.fown(1) = 3;
    t.fown(2) = 1;
    t.fown(4) = 0;
    t.nfown = 3;
    return;
  }
  // Example: names A, B and C give fown [5, 3, iA, -iB, -iC]. A name not in the table gives 0.
  for (int64_t m = 2; m <= n; ++m) t.fown(m + 2) = -which_facnam(t, names(m).str());
  t.fown(1) = static_cast<int32_t>(n + 2);
  t.fown(2) = static_cast<int32_t>(n);
  t.nfown = static_cast<int32_t>(n + 2);
}

void print_term_t(const term_t& x) {
  using namespace debug_utilities;
  pp_dump_character_scalar("facnam", &x.facnam);
  pp_dump_character_scalar("strucname", &x.strucname);
  pp_dump_character_scalar("base_name", &x.base_name);
  pp_dump_integer_vector("inter", x.inter);
  pp_dump_integer_scalar("flev", x.flev);
  pp_dump_integer_scalar("nlev", x.nlev);
  pp_dump_integer_scalar("hidden", x.hidden);
  pp_dump_integer_scalar("term_type", x.term_type);
  pp_dump_integer_vector("stf", x.stf);
}

void print_inter(const inter_s& t) {
  auto& out = lumexa::diagnostic_output();
  if (t.nfact == 0) {
    out << "Formula has no terms\n";
    return;
  }
  // Every printed array is bounded by the shortest of them, so a partly built table can still be
  // listed.
  const int32_t n = std::min<int32_t>(t.nfact, static_cast<int32_t>(std::min({t.facnam.size(), t.flevel.size(),
                                                                              t.nlev.size(), t.hidden.size(),
                                                                              t.strucname.size(), t.inter.cols()})));
  const bool with_plusnn = t.plusnn.allocated() && t.plusnn.size() >= n;
  out << "nfact=" << t.nfact << '\n' << "nfactp=" << t.nfactp << '\n';
  out << "facnam, inter[1...4], flevel, nlev, hidden, plusnn, strucname\n";
  char buf[96];
  for (int32_t i = 1; i <= n; ++i) {
    out << t.facnam(i).trimmed();
    const std::array<int32_t, 4> x = term(t, i).all();
    std::snprintf(buf, sizeof buf, " %d %d %d %d %d %d %d", x[0], x[1], x[2], x[3], t.flevel(i), t.nlev(i), t.hidden(i));
    out << buf;
    if (with_plusnn) out << ' ' << t.plusnn(i);
    out << ' ' << t.strucname(i).trimmed() << '\n';
  }
  if (with_plusnn) {
    out << "neword, submds\n";
    for (int32_t k = 1; k <= std::min<int32_t>(t.nfactp, static_cast<int32_t>(std::min(t.neword.size(), t.submds.size())));
         ++k)
      out << t.neword(k) << ' ' << t.submds(k) << '\n';
  }
  out << "base_name, facnam\n";
  for (int32_t i = 1; i <= std::min<int32_t>(n, static_cast<int32_t>(t.base_name.size())); ++i)
    out << t.base_name(i).trimmed() << ", " << t.facnam(i).trimmed() << '\n';
  out << "neq=" << t.neq << '\n' << "neqd=" << t.neqd << '\n' << "keep=" << t.keep << '\n';
  if (t.equations.rows() >= n && t.equations.cols() >= 3) {
    out << "Equations\n";
    for (int32_t i = 1; i <= n; ++i)
      out << t.equations(i, 1) << ' ' << t.equations(i, 2) << ' ' << t.equations(i, 3) << '\n';
  }
  auto print_columns = [&out](const char* label, const lumexa::OwnedArray2<int32_t>& a, int32_t count) {
    if (count < 1 || a.rows() < 4) return;
    out << label << '\n';
    for (int32_t c = 1; c <= std::min<int32_t>(count, static_cast<int32_t>(a.cols())); ++c)
      out << a(1, c) << ' ' << a(2, c) << ' ' << a(3, c) << ' ' << a(4, c) << '\n';
  };
  print_columns("IBV", t.IBV, t.nibv);
  print_columns("JBV", t.JBV, t.njbv);
}

}  // namespace inter_arrays

void max_tname(const class_formula::formula& f, int32_t& nterms, int32_t& maxlen) {
  // nterms adds each group's declared nterm, while maxlen reads only the terms that are present.
  const int64_t ng = std::min<int64_t>(f.ngroups, f.struc_group.size());
  for (int64_t g = 1; g <= ng; ++g) {
    const auto& group = f.struc_group(g);
    nterms += group.nterm;
    const int64_t nt = std::min<int64_t>(group.nterm, group.terms.size());
    for (int64_t k = 1; k <= nt; ++k)
      maxlen = std::max<int32_t>(maxlen, static_cast<int32_t>(group.terms(k).name.trimmed().size()));
  }
}

void make_ijbv(reml_struct::reml_s& r, inter_s& t) {
  std::vector<std::array<int32_t, 4>> ibv, jbv;
  if (r.data != nullptr) {
    const class_data::data& d = *r.data;
    const int64_t npts = std::min<int64_t>({d.npts, d.p_term.size(), d.p_type.size(), d.p_loc.size(), d.p_len.size()});
    std::string previous;
    bool first = true;
    for (int64_t k = 1; k <= npts; ++k) {
      // Only type-1 entries are read. The first entry of each run of consecutive same-term entries
      // goes to IBV with its column from 0; the others go to JBV with the column from 1.
      if (d.p_type(k) != 1) continue;
      const std::string term = d.p_term(k).trimmed_string();
      const int32_t c = class_data::which_data_col(d, term);
      if (first || term != previous) {
        ibv.push_back({1, d.p_loc(k), c - 1, d.p_len(k)});
      } else {
        jbv.push_back({1, d.p_loc(k), c, d.p_len(k)});
      }
      first = false;
      previous = term;
    }
  }
  auto fill = [](lumexa::OwnedArray2<int32_t>& out, const std::vector<std::array<int32_t, 4>>& cols) {
    // Each array keeps at least one column even when empty; nibv and njbv hold the true counts.
    out.allocate(4, std::max<int64_t>(static_cast<int64_t>(cols.size()), 1), 0);
    for (std::size_t c = 0; c < cols.size(); ++c)
      for (int k = 0; k < 4; ++k) out(k + 1, static_cast<int64_t>(c) + 1) = cols[c][static_cast<std::size_t>(k)];
  };
  fill(t.IBV, ibv);
  fill(t.JBV, jbv);
  t.nibv = static_cast<int32_t>(ibv.size());
  t.njbv = static_cast<int32_t>(jbv.size());
}

void make_inter(reml_struct::reml_s& r, inter_s& t) {
  try {
    // An allocation failure or any other std::exception is recorded with the memory-failure code
    // and does not propagate.
    build(r, t);
  } catch (const std::bad_alloc&) {
    error_handler_type::add(r.context().einfo, Msg().code(error_handler_type::kMemoryFailure).routine("MAKE_INTER"));
  } catch (const std::exception&) {
    error_handler_type::add(r.context().einfo, Msg().code(error_handler_type::kMemoryFailure).routine("MAKE_INTER"));
  }
}
