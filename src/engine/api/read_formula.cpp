/*
 * Fills a formula record from the parsed text by position, so it depends on the reader keeping
 * members in text order. The root's first member is "ycol" and every later member is one structure
 * group. In a group, the leading "n_svm", "sgvm" and "svm" members are skipped and each remaining
 * member is a term. In a term, members 3 onward are its factors. Each array of groups, models,
 * terms or factors has its old elements deallocated before being reallocated and refilled, so a
 * record can be read again.
 */
#include "engine/api/read_formula.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "engine/model/arrays/alloc_utils.h"
#include "engine/model/text/strings.h"

namespace formula_reader {

namespace {

// Each part of a parsed call holds 80 characters; there are three parts: the function name and its
// first two arguments.
constexpr int32_t kPartLen = 80;
constexpr int32_t kParts = 3;

// The call split into its function name and first two arguments, 80 characters each.
struct CallParts {
  lumexa::TextArray1 parts;
  int32_t count = 0;

  // The three slots always exist; `count` says how many were filled, so callers check it before
  // calling part(i).
  explicit CallParts(std::string_view text) {
    alloc_utils::qem_allocate_character_v_1d(kPartLen, parts, kParts);
    strings::parse_function(text, parts, count);
  }
  std::string_view part(int32_t i) const { return parts(i).trimmed(); }
};

}  // namespace

// For example, for `own(x, "myfun")` part 3 is `"myfun"`, with quotes at positions 0 and 6, so the
// result is the 5 characters "myfun". A single quote gives last == first, so the result is empty.
std::string own_function_name(std::string_view call) {
  const CallParts c(call);
  if (c.count < 3) return {};
  const std::string_view arg = c.part(3);
  const std::size_t first = arg.find('"');
  const std::size_t last = arg.rfind('"');
  if (first == std::string_view::npos || last == first) return {};
  return std::string(arg.substr(first + 1, last - first - 1));
}

// Steps are cumulative: a given last_step reads every member up to it. Steps 10 and 11 exclude
// each other, so an own model never reads a "ginverse", even when last_step is 11.
void read_special(json_reader::Node node, std::string_view prefix, v_model::special& s, int last_step) {
  using json_reader::read;
  using json_reader::read_chars;
  const std::string p(prefix);
  auto key = [&p](const char* member) { return p + member; };
  if (last_step >= 1) read(node, key("fun"), s.fun);
  if (last_step >= 2) read(node, key("call"), s.call);
  if (last_step >= 3) read(node, key("nparam"), s.nparam);
  if (last_step >= 4) read(node, key("order"), s.order);
  if (last_step >= 5) read(node, key("names"), s.names);
  if (last_step >= 6) read_chars(node, key("type"), s.type);
  if (last_step >= 7) read_chars(node, key("boundary"), s.boundary);
  if (last_step >= 8) read(node, key("vparam"), s.vparam);
  if (last_step >= 9) read(node, key("k"), s.k);
  if (last_step >= 10 && v_model::is_fun(s, "own")) {
    s.own.fname = lumexa::FText::of(own_function_name(s.call.str()));
  } else if (last_step >= 11 && v_model::has_known(s)) {
    const json_reader::Node g = node.at(key("ginverse"));
    read(g, "dims", s.ginverse.dims);
    read(g, "source", s.ginverse.source);
    read(g, "term", s.ginverse.term);
    read(g, "singg", s.ginverse.singg);
    read(g, "inverse", s.ginverse.inverse);
    read(g, "sparse", s.ginverse.sparse);
    read(g, "kelmoro", s.ginverse.kelmoro);
    read(g, "logdet", s.ginverse.logdet);
    read(g, "gg", s.ginverse.gg);
  }
}

namespace {

void read_factor(json_reader::Node fx, std::string_view key, class_factor::factor& x, const class_mbf::mbf_s& mbf) {
  using json_reader::read;
  x.name = lumexa::FText::of(key);
  read(fx, "varsname", x.varsname);
  read(fx, "basename", x.basename);
  read(fx, "call", x.call);
  read(fx, "constructor", x.constructor);
  read(fx, "var_model", x.var_model);
  read(fx, "flev", x.flev);
  read(fx, "dlev", x.dlev);
  read(fx, "dcol", x.dcol);
  // The explicit 0 is also what stays when "edta_pos" is missing or does not convert.
  read(fx, "edta_pos", x.edta_pos, 0);
  // A local vector, used only by the at() and C() constructors below.
  lumexa::TextArray1 avec;
  read(fx, "avec", avec);
  read(fx, "uid", x.uid);
  // Marker effects are read only for "vm" or "kel" factors that carry the member; otherwise they
  // stay as allocated.
  if ((x.var_model == "vm" || x.var_model == "kel") && fx.has("mkr_effects")) {
    const json_reader::Node m = fx.at("mkr_effects");
    read(m, "dims", x.mkr_effects.dims);
    read(m, "nrm", x.mkr_effects.nrm);
    read(m, "gscale", x.mkr_effects.gscale);
    read(m, "pev", x.mkr_effects.pev);
  }

  auto& c = x.construct;
  // An at() factor keeps its true level count in saved_flev and counts as one level.
  if (x.constructor == "at") {
    // An at() without arguments selects no level rather than reading past an empty avec.
    c.at_spec.level = avec.size() >= 1 ? avec(1) : lumexa::FText(0);
    c.at_spec.saved_flev = x.flev;
    x.flev = 1;
  } else if (x.constructor == "mbf") {
    // Looks up the table index by the trimmed call text.
    c.mbf_spec.mbf_index = class_mbf::which_mbf(mbf, x.call.trimmed());
  } else if (x.constructor == "pol" || x.constructor == "leg") {
    const CallParts parts(x.call.str());
    int32_t degree = 1;
    // "pol(x, 3)" gives degree 3. A missing or non-numeric second argument gives 1.
    if (parts.count >= 3) degree = leading_integer(parts.part(3)).value_or(1);
    (x.constructor == "pol" ? c.pol_spec.degree : c.leg_spec.degree) = degree;
  } else if (x.constructor == "C") {
    alloc_utils::qem_allocate_integer_i4b_1d(c.contrast_spec.codes, static_cast<int32_t>(avec.size()));
    // Each code is the leading integer of its avec element, or 0 when that element has none.
    for (int64_t j = 1; j <= avec.size(); ++j) c.contrast_spec.codes(j) = leading_integer(avec(j).str()).value_or(0);
  }
  // Copied after the at() override, so an at() factor ends up with nlev 1.
  x.nlev = x.flev;
}

void read_term(json_reader::Node tn, std::string_view key, class_term::term& t, const class_mbf::mbf_s& mbf) {
  t.name = lumexa::FText::of(key);
  const int32_t m = tn.size();
  json_reader::read(tn, "tlev", t.tlev);
  {
    const CallParts parts(t.name.str());
    double ntimes = 0.0;
    // "and(x, 2)" gives ntimes 2.0, and "and(x)" gives 1.0. A term that is not an and() keeps 0.
    if (parts.count >= 1 && lumexa::trim_left(parts.part(1)) == "and")
      ntimes = parts.count >= 3 ? leading_real(parts.part(3)).value_or(1.0) : 1.0;
    t.construct.and_spec.ntimes = ntimes;
  }
  // Negative when the term has fewer than two members; the max below then allocates no factors.
  t.nfac = m - 2;
  for (auto& x : t.fac) class_factor::deallocate_factor_type(x);
  t.fac.allocate(1, std::max(t.nfac, 0));
  for (auto& x : t.fac) class_factor::allocate_factor_type(x);
  for (int32_t f = 1; f <= t.nfac; ++f) read_factor(tn.member(f + 2), tn.key(f + 2), t.fac(f), mbf);
}

}  // namespace

}  // namespace formula_reader

void fresh_formula(class_formula::formula& formula, const char* text, const class_mbf::mbf_s& mbf, int32_t length) {
  using json_reader::Node;
  const json_reader::Document doc(text, length);
  doc.echo(2, "From FRESH_FORM");
  const Node root = doc.root();
  // Counts "ycol" plus every group.
  const int32_t m = root.size();

  lumexa::OwnedArray1<int32_t> ycol;
  json_reader::read(root, "ycol", ycol);
  // No usable "ycol" (missing, empty, not a list of integers, or no text at all) means no terms,
  // the same as the -1 the interface layer writes for an empty formula.
  if (ycol.size() < 1 || ycol(1) == -1) {
    formula.ngroups = 0;
    return;
  }
  alloc_utils::qem_allocate_integer_i4b_1d(formula.ycol, static_cast<int32_t>(ycol.size()));
  for (int64_t i = 1; i <= ycol.size(); ++i) formula.ycol(i) = ycol(i);
  // A leading 0 in ycol means no response; otherwise each ycol entry counts as one response.
  formula.nresp = ycol(1) == 0 ? 0 : static_cast<int32_t>(ycol.size());
  formula.ngroups = m - 1;

  for (auto& g : formula.struc_group) class_strucgroup::deallocate_struc_group_type(g);
  formula.struc_group.allocate(1, std::max(formula.ngroups, 0));
  for (auto& g : formula.struc_group) class_strucgroup::allocate_struc_group_type(g);

  for (int32_t gi = 1; gi <= formula.ngroups; ++gi) {
    auto& g = formula.struc_group(gi);
    const Node gn = root.member(gi + 1);
    g.name = lumexa::FText::of(root.key(gi + 1));
    json_reader::read(gn, "n_svm", g.n_svm);
    // Skips the group's first member ("n_svm").
    int32_t non_terms = 1;
    if (g.n_svm != 0) {
      for (auto& s : g.svm) v_model::deallocate_special_type(s);
      g.svm.allocate(1, std::max(g.n_svm, 0));
      for (auto& s : g.svm) v_model::allocate_special_type(s);
      // The group model reads only through step 8, while each listed model reads all 11 steps.
      formula_reader::read_special(gn, "sgvm.", g.sgvm, 8);
      const Node svm = gn.at("svm");
      for (int32_t i = 1; i <= g.n_svm; ++i) formula_reader::read_special(svm.member(i), "", g.svm(i), 11);
      // The group's own members lead; the writer leaves "sgvm" out when a term has no
      // variance entry, so count them by key rather than assume all three are there.
      while (non_terms < std::min<int64_t>(3, gn.size())) {
        const auto key = gn.key(non_terms + 1);
        if (key != "sgvm" && key != "svm") break;
        ++non_terms;
      }
    }
    // Every member after the skipped ones is a term, in text order.
    g.nterm = gn.size() - non_terms;
    for (auto& t : g.terms) class_term::deallocate_term_type(t);
    g.terms.allocate(1, std::max(g.nterm, 0));
    for (auto& t : g.terms) class_term::allocate_term_type(t);
    for (int32_t t = 1; t <= g.nterm; ++t)
      formula_reader::read_term(gn.member(t + non_terms), gn.key(t + non_terms), g.terms(t), mbf);
  }
}
