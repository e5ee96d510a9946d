/*
 * Turns one formula into a linked list of term records, one for each response, trait factor,
 * factor, interaction node and and() overlay that the model needs. inter_lst runs a FormulaWalk.
 * The walk appends the response rows and the trait factor first, then goes through every structure
 * group's terms. A single factor gets inter words from its constructor, a main effect listed
 * before is re-typed, an interaction gets one node per right-nested product, and an and() overlay
 * is pointed at its target product. The working record w_ carries the group, term and factor
 * indices and the structure name from step to step. Cross references are stored as list positions,
 * and each append also counts into t.nfact.
 */
#include "engine/setup/term_list.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "engine/model/messages/error_handler.h"
#include "engine/model/text/leading_numbers.h"
#include "engine/model/arrays/alloc_utils.h"
#include "engine/model/text/strings.h"
#include "engine/setup/codes.h"

namespace {

using inter_arrays::term_t;
using lumexa::FText;

constexpr int32_t kFieldLen = 80;
constexpr int32_t kMaxFields = 12;

// A call text split into its function name (field 1) and arguments, 80 characters each.
struct CallFields {
  lumexa::TextArray1 parts;
  int32_t count = 0;

  explicit CallFields(std::string_view text) {
    alloc_utils::qem_allocate_character_v_1d(kFieldLen, parts, kMaxFields);
    strings::parse_function(text, parts, count);
  }
  // An index outside 1..count gives an empty view, so callers may ask for an argument that the
  // call text does not have.
  std::string_view field(int32_t i) const { return i >= 1 && i <= count ? parts(i).trimmed() : std::string_view(); }
};

// The covariate-table name of an mbf() argument: the text after its first double quote without
// its last character (the closing quote), when it holds a double quote.
std::string unquote_table(std::string_view arg) {
  const std::size_t q = arg.find('"');
  if (q == std::string_view::npos) return std::string(arg);
  // A quote as the last character leaves nothing to return: a lone quote has size 1 and q 0, which
  // gives an empty name.
  if (arg.size() < q + 2) return std::string();
  // Example: tab="a" has size 7 and q 4, so substr(5, 1) gives a. The last character is dropped
  // whether or not it is a quote.
  return std::string(arg.substr(q + 1, arg.size() - q - 2));
}

std::string response_name(int32_t i) {
  char buf[24];
  // At least two digits: 1 gives y01, 12 gives y12 and 100 gives y100.
  std::snprintf(buf, sizeof buf, "y%02d", i);
  return buf;
}

std::string_view type_word(int32_t type) {
  switch (type) {
    case term_type_code::kFixed: return "fixed";
    case term_type_code::kRandom: return "random";
    case term_type_code::kSparse: return "sparse";
    default: return "unknown";
  }
}

bool mv_keeps_trait(std::string_view mv_method) {
  const std::string_view m = lumexa::trim_right(mv_method);
  // Under ISUV and ASMV no trait factor is listed, and a factor named trait in the formula is then
  // classified like any other factor.
  return m != "ISUV" && m != "ASMV";
}

void set_inter(term_t& w, int32_t a, int32_t b, int32_t c, int32_t d) {
  inter_arrays::words(w).set(a, b, c, d);
}

// stf holds the group, term and factor index of the formula factor a record came from; responses,
// the trait factor, base factors and nodes are not tied to one, so they carry zeros.
void clear_stf(term_t& w) { w.stf(1) = w.stf(2) = w.stf(3) = 0; }

// The walk of one formula: the working record, the shared list and what every step reads.
class FormulaWalk {
 public:
  FormulaWalk(error_handler_type::error_handler& err, term_list& list, const class_formula::formula& f,
              const class_data::data& data, inter_arrays::inter_s& t, std::string_view mv_method, int32_t maxlen,
              int32_t type, const class_mbf::mbf_s& mbf)
      : err_(err), list_(list), f_(f), data_(data), t_(t), mv_(lumexa::trim_right(mv_method)), type_(type), mbf_(mbf) {
    // A negative maxlen gives a name of zero width; set_facnam widens it whenever a longer name
    // arrives.
    w_.facnam = FText(static_cast<std::size_t>(maxlen > 0 ? maxlen : 0));
    w_.term_type = type;
    w_.strucname = FText::of("");
    w_.base_name = FText::of("");
  }

  void run();

 private:
  // Names are never cut to the working length: a cut name could collide with another entry.
  void set_facnam(std::string_view name) {
    const std::string_view n = lumexa::trim_right(name);
    if (n.size() > w_.facnam.len()) w_.facnam.resize(n.size());
    w_.facnam.assign(n);
  }
  std::string name() const { return w_.facnam.trimmed_string(); }
  void append(const term_t& x) {
    list::list_insert_end(list_, x);
    ++t_.nfact;
  }
  // The list only grows at its end, so right after an append this is the new record's position.
  int32_t last_position() const { return list::list_count(static_cast<const list::list_t<term_t>*>(list_.get())); }
  int32_t find(std::string_view name, term_t* out = nullptr) const { return list::list_find(list_.get(), name, out); }
  // which_data_col counts columns from 1; the inter words keep data columns from 0.
  int32_t col0(std::string_view name) const { return class_data::which_data_col(data_, lumexa::trim_right(name)) - 1; }

  void responses();
  void trait_factor();
  void classify_factor(const class_factor::factor& x, int32_t is_interaction);
  int32_t append_base_factor(std::string_view basename, int32_t term_type, bool own_strucname);
  int32_t genfac(const class_term::term& term);
  bool add_and(const class_term::term& term, int32_t g, int32_t tt);
  void main_effect_again(int32_t position, term_t& listed);

  error_handler_type::error_handler& err_;
  term_list& list_;
  const class_formula::formula& f_;
  const class_data::data& data_;
  inter_arrays::inter_s& t_;
  std::string_view mv_;
  int32_t type_;
  const class_mbf::mbf_s& mbf_;
  // Fields set in one step stay in w_ and go into later appends unless a step overwrites them.
  term_t w_;
  // True while the current group has more than one term; it decides whether records take the
  // group's name or their own as strucname.
  bool multi_term_ = false;
};

void FormulaWalk::responses() {
  t_.nresp = f_.nresp;
  // The loop stops at the shorter of nresp and the ycol array.
  const int32_t n = std::min<int32_t>(f_.nresp, static_cast<int32_t>(f_.ycol.size()));
  for (int32_t i = 1; i <= n; ++i) {
    set_facnam(response_name(i));
    w_.strucname = FText::of(name());
    // Under ASMN a response spans ntrait + 1 levels, otherwise it spans one.
    w_.flev = mv_ == "ASMN" ? t_.ntrait + 1 : 1;
    // ycol may have any lower bound, so the i-th response column is read relative to lbound.
    set_inter(w_, w_.flev, 0, f_.ycol(f_.ycol.lbound() + i - 1) - 1, 0);
    w_.nlev = 1;
    w_.hidden = 0;
    w_.base_name = FText::of("");
    w_.facarg = 0.0;
    clear_stf(w_);
    append(w_);
  }
}

void FormulaWalk::trait_factor() {
  w_.hidden = 1;
  // The trait factor stays hidden unless some group consists of exactly one term whose only factor
  // is trait.
  for (const auto& g : f_.struc_group) {
    if (g.nterm == 1 && g.terms.size() >= 1 && g.terms(1).nfac == 1 && g.terms(1).fac.size() >= 1 &&
        g.terms(1).fac(1).name == "trait")
      w_.hidden = 0;
  }
  set_facnam("trait");
  w_.strucname = FText::of("trait");
  w_.base_name = FText::of("trait");
  w_.flev = t_.ntrait;
  set_inter(w_, factor_kind::kIntercept, 0, factor_coding::kTraitData, 0);
  w_.nlev = 0;
  w_.facarg = 0.0;
  clear_stf(w_);
  append(w_);
}

int32_t FormulaWalk::append_base_factor(std::string_view basename, int32_t term_type, bool own_strucname) {
  // The copy of w_ keeps the current stf and, unless own_strucname is set, the current structure
  // name. The level count comes from the number of distinct data values.
  term_t b = w_;
  const std::string base(lumexa::trim_right(basename));
  if (base.size() > b.facnam.len()) b.facnam.resize(base.size());
  b.facnam.assign(base);
  const int32_t levels = class_data::data_unique_count(data_, base);
  set_inter(b, levels, 0, col0(base), 0);
  b.flev = levels;
  b.nlev = 1;
  b.hidden = 1;
  b.term_type = term_type;
  b.base_name = FText::of(base);
  b.facarg = 0.0;
  clear_stf(b);
  if (own_strucname) b.strucname = FText::of(base);
  append(b);
  // Callers store this position as the base reference. inter_tab later turns it into a table
  // index.
  return last_position();
}

void FormulaWalk::classify_factor(const class_factor::factor& x, int32_t is_interaction) {
  using namespace factor_kind;
  // The branches are tried in order and the first match sets the inter words. The names
  // (Intercept) and mv are tested before the variance model and the constructor.
  const std::string nm = name();
  const std::string_view constructor = x.constructor.trimmed();
  const std::string_view var_model = x.var_model.trimmed();
  const int32_t F = x.flev;
  const int32_t col = x.dcol - 1;
  const std::string basename = x.basename.trimmed_string();
  // Whether a con() or C() factor still needs its base factor after it.
  bool base_after = false;

  w_.nlev = 1;
  w_.flev = F;
  w_.facarg = 0.0;
  // These defaults hold for every branch that does not overwrite them.
  w_.base_name = FText::of(basename);

  if (nm == "(Intercept)") {
    set_inter(w_, kIntercept, 0, 0, 0);
    w_.flev = 1;
    w_.nlev = 0;
    w_.base_name = FText::of("(Intercept)");
    w_.strucname = FText::of("(Intercept)");
  } else if (nm == "mv") {
    set_inter(w_, kMv, 0, 0, 0);
    w_.nlev = 0;
    w_.base_name = FText::of("mv");
  } else if (var_model == "vm") {
    set_inter(w_, kVm, 0, col, 0);
    // A variance-model factor has F levels when its name contains grp(, otherwise one.
    w_.nlev = nm.find("grp(") != std::string::npos ? F : 1;
  } else if (constructor == "at") {
    const std::string at_name = x.varsname.blank() ? basename : x.varsname.trimmed_string();
    // The level number the at() name stands for; the level text only when that was not kept.
    int32_t level = x.construct.at_spec.saved_flev;
    // If neither the saved level nor the level text gives a number, the fourth word is 0.
    if (level <= 0) level = formula_reader::leading_integer(x.construct.at_spec.level.str()).value_or(0);
    // at(trait, k) reads the trait of the record, not the data frame's placeholder trait column.
    const bool trait = at_name == "trait" || basename == "trait";
    set_inter(w_, kAt, x.dlev, trait ? factor_coding::kTraitData : col, level);
    w_.flev = 1;
    w_.base_name = FText::of(at_name);
  } else if (constructor == "con") {
    set_inter(w_, F, 0, col, factor_coding::kLastThroughOthers);
    // The base factor is appended after this record, and only when it is not yet listed.
    base_after = find(basename) == 0;
  } else if (constructor == "pow") {
    const CallFields c(nm);
    // p4 holds 1000 × power. An absent, non-positive or unreadable third argument leaves 1000,
    // which is power 1. Example: pow(x, 2, 0.5) has field 3 "2" giving 2000 and field 4 giving
    // facarg 0.5.
    int32_t p4 = 1000;
    if (c.count >= 3) {
      const std::optional<int32_t> p = formula_reader::leading_integer(c.field(3));
      // A power too large for the code's 1000 p is read as a failed read.
      if (p && *p > 0 && *p <= std::numeric_limits<int32_t>::max() / 1000) p4 = 1000 * *p;
    }
    if (c.count >= 4) w_.facarg = formula_reader::leading_real(c.field(4)).value_or(0.0);
    set_inter(w_, kPow, 0, col, p4);
  } else if (constructor == "ma") {
    set_inter(w_, kMaFac, 0, col, 0);
  } else if (!var_model.empty() && whichp2d(var_model)) {
    const CallFields c(basename);
    // The basename is parsed as a call whose second and third fields name data columns. The first
    // column is stored from 0, the second from 1 (col0 + 1).
    set_inter(w_, kDev, 0, col0(c.field(2)), col0(c.field(3)) + 1);
  } else if (constructor == "spl") {
    const CallFields c(nm);
    int32_t knots = 0;
    if (c.count >= 3) {
      const std::optional<int32_t> k = formula_reader::leading_integer(c.field(3));
      knots = k && *k > 0 ? *k : 0;
    }
    int32_t loc = 0;
    // npts is clamped to the shortest of the data's p-table arrays.
    const int64_t npts = std::min<int64_t>({data_.npts, data_.p_term.size(), data_.p_type.size(),
                                            data_.p_loc.size(), data_.p_len.size()});
    // Each type-2 entry for this basename overrides the knot count from the argument; the last
    // matching entry wins.
    for (int64_t k = 1; k <= npts; ++k) {
      if (data_.p_type(k) == 2 && data_.p_term(k) == basename) {
        loc = data_.p_loc(k) - 1;
        knots = data_.p_len(k);
      }
    }
    set_inter(w_, kSpl, loc, col, knots);
  } else if (constructor == "dev") {
    set_inter(w_, kDev, 0, col, 0);
  } else if (constructor == "pol") {
    set_inter(w_, kPol, 0, col, x.construct.pol_spec.degree);
  } else if (constructor == "leg") {
    set_inter(w_, kLeg, 0, col, x.construct.leg_spec.degree);
  } else if (constructor == "grp") {
    set_inter(w_, F, 0, col, 0);
    // A grp() factor keeps F as nlev as well as flev.
    w_.nlev = F;
  } else if (constructor == "fa" || constructor == "facv" || constructor == "sfa" || constructor == "rr") {
    int32_t base = find(basename);
    // The base factor is listed hidden under the current formula's type if missing. This record
    // stores the base's list position.
    if (base == 0) base = append_base_factor(basename, type_, false);
    set_inter(w_, kFa, 0, base, 0);
  } else if (constructor == "mbf") {
    // The mbf base goes before the mbf record, with kMbfBaseType. It takes its own name as
    // strucname only in a single-term group.
    if (find(basename) == 0) append_base_factor(basename, kMbfBaseType, !multi_term_);
    const CallFields c(nm);
    const std::string table = unquote_table(c.field(3));
    // The second word is the covariate table's index from which_mbf; the fourth is the level
    // count.
    set_inter(w_, kMbf, class_mbf::which_mbf(mbf_, table), col, F);
    w_.base_name = FText::of(nm);
  } else if (constructor == "C") {
    // The fourth word is the number of contrast codes. As with con(), a base factor not yet listed
    // is appended after this record.
    set_inter(w_, kContrast, 0, col, static_cast<int32_t>(x.construct.contrast_spec.codes.size()));
    base_after = find(basename) == 0;
  } else if (constructor == "uni") {
    // dcol is stored as given, not shifted to zero like col.
    set_inter(w_, kUni, 0, x.dcol, x.uid);
  } else if (constructor == "sbs") {
    set_inter(w_, kSbs, x.edta_pos, col, x.uid);
  } else if (constructor == "gpf") {
    set_inter(w_, kGpf, x.edta_pos, col, x.uid);
  } else if (constructor == "ide") {
    set_inter(w_, kVm, 0, col, 0);
  } else if (constructor == "own" && nm.find("mbf(") != std::string::npos) {
    const CallFields c(nm);
    const std::string table = unquote_table(c.field(3));
    set_inter(w_, kMbf, class_mbf::which_mbf(mbf_, table), class_mbf::which_mbf_own_dcol(mbf_, table), F);
    w_.base_name = FText(80, table);
  } else {
    // Any other factor stores its level count F as the first word, with the zero-based column.
    set_inter(w_, F, 0, col, 0);
  }

  // A factor first seen inside an interaction stays hidden until a single-factor term lists it
  // again through main_effect_again.
  w_.hidden = is_interaction;
  // A name already listed is not appended twice. A missing base is still added after it.
  if (find(nm) == 0) append(w_);
  if (base_after) append_base_factor(basename, type_, false);
}

// A factor listed before comes back as a main effect of its own.
void FormulaWalk::main_effect_again(int32_t position, term_t& listed) {
  // The warning is raised only when a visible entry listed under another formula type, other than
  // an mbf base, is claimed again.
  if (listed.term_type != type_ && listed.term_type != factor_kind::kMbfBaseType && listed.hidden == 0) {
    std::string text = "Term ";
    text += listed.facnam.trimmed();
    text += " is in the model at least twice, as a ";
    text += type_word(type_);
    text += " term and a ";
    text += type_word(listed.term_type);
    text += " term (ignored)";
    error_handler_type::add(err_,
                            error_handler_type::Msg(text).type(error_handler_type::kWarning).routine("INTER_LST"));
  }
  // The listed record is rewritten, not w_. Its inter words from the first listing stay; only
  // nlev, hidden and type change, and the record goes back to its own position.
  listed.nlev = 1;
  listed.hidden = 0;
  listed.term_type = type_;
  list::list_put(list::list_at(list_.get(), position), listed);
}

int32_t FormulaWalk::genfac(const class_term::term& term) {
  const int32_t m = std::min<int32_t>(term.nfac, static_cast<int32_t>(term.fac.size()));
  // Nodes are built right-nested from the innermost pair outwards. For a:b:c, i = 2 builds b:c
  // from b and c, then i = 1 builds a:b:c from a and b:c. Each right part is a factor or the node
  // from the step before, so lookups succeed once every factor is listed.
  for (int32_t i = m - 1; i >= 1; --i) {
    const std::string left = term.fac(i).name.trimmed_string();
    std::string right;
    for (int32_t j = i + 1; j <= m; ++j) {
      if (j > i + 1) right += ':';
      right += term.fac(j).name.trimmed();
    }
    term_t lrec, rrec;
    const int32_t lpos = find(left, &lrec);
    const int32_t rpos = find(right, &rrec);
    if (lpos == 0 || rpos == 0) {
      error_handler_type::add(err_,
                              error_handler_type::Msg("Cannot find " + left + " or " + right + " in linked list")
                                  .type(error_handler_type::kFatal)
                                  .routine("MAKE_INTER:GENFAC"));
      return 1;
    }
    const std::string node = left + ":" + right;
    // A node already present, for example from another term sharing the product, is not built
    // again.
    if (find(node) != 0) continue;
    // The product is formed in 64 bits: 70000 levels times 70000 gives 4.9e9, which is above the
    // 32-bit range and is reported as fatal.
    const int64_t levels = int64_t{lrec.flev} * int64_t{rrec.flev};
    if (levels > std::numeric_limits<int32_t>::max() || levels < std::numeric_limits<int32_t>::min()) {
      error_handler_type::add(
          err_,
          error_handler_type::Msg("Interaction " + node + " has too many levels: " + strings::to_string_integer_i8b(levels))
              .type(error_handler_type::kFatal)
              .routine("MAKE_INTER:GENFAC"));
      return 1;
    }
    term_t n = w_;
    if (node.size() > n.facnam.len()) n.facnam.resize(node.size());
    n.facnam.assign(node);
    // The words hold the two children's list positions, then their level counts. inter_tab turns
    // the positions into table indices.
    set_inter(n, lpos, rpos, lrec.flev, rrec.flev);
    n.flev = static_cast<int32_t>(levels);
    n.nlev = 0;
    // Only the node that spells the whole term is visible; intermediate products stay hidden.
    n.hidden = term.name == node ? 0 : 1;
    n.term_type = type_;
    // In a group of several terms the node belongs to the group; otherwise it names itself.
    n.strucname = multi_term_ ? w_.strucname : FText::of(node);
    clear_stf(n);
    n.base_name = FText::of("");
    n.facarg = 0.0;
    append(n);
  }
  return 0;
}

bool FormulaWalk::add_and(const class_term::term& term, int32_t g, int32_t tt) {
  const double x = term.construct.and_spec.ntimes;
  // n 10^-k = x with the smallest k; k stops at 9, beyond which 10^k and n leave 32 bits.
  int32_t n = 0, k = 0;
  bool exact = false;
  int32_t last_k = 0;
  for (int32_t kk = 0; kk <= 9; ++kk) {
    const double v = x * std::pow(10.0, kk);
    if (!(std::fabs(v) <= static_cast<double>(std::numeric_limits<int32_t>::max()))) break;
    last_k = kk;
    if (v == std::trunc(v)) {
      n = static_cast<int32_t>(v);
      k = kk;
      exact = true;
      break;
    }
  }
  if (!exact) {
    k = last_k;
    // With no exact k, the last k that stayed in range is used and the scaled value is rounded.
    const double v = std::nearbyint(x * std::pow(10.0, k));
    n = std::fabs(v) <= static_cast<double>(std::numeric_limits<int32_t>::max()) ? static_cast<int32_t>(v) : 0;
  }

  // The overlay is appended before its factors and product nodes. Its position is kept so the node
  // can be patched once the product is known.
  term_t overlay = w_;
  overlay.facnam = FText::of(term.name.trimmed());
  if (overlay.facnam.len() < w_.facnam.len()) overlay.facnam.resize(w_.facnam.len());
  overlay.base_name = FText::of(term.name.trimmed());
  set_inter(overlay, factor_kind::kAnd, 0, n, k);
  overlay.flev = 0;
  overlay.nlev = 0;
  overlay.hidden = 0;
  overlay.facarg = 0.0;
  clear_stf(overlay);
  append(overlay);
  const int32_t overlay_pos = last_position();

  const int32_t m = std::min<int32_t>(term.nfac, static_cast<int32_t>(term.fac.size()));
  // Every factor of an and() term is classified as a hidden interaction factor, whatever nfac is.
  for (int32_t f = 1; f <= m; ++f) {
    set_facnam(term.fac(f).name.str());
    w_.stf(1) = g;
    w_.stf(2) = tt;
    w_.stf(3) = f;
    if (!multi_term_) w_.strucname = FText::of(name());
    classify_factor(term.fac(f), 1);
  }
  if (genfac(term) != 0) {
    error_handler_type::add(
        err_,
        error_handler_type::Msg("Genfac failed for and()").type(error_handler_type::kFatal).routine("MAKE_INTER:ADD_AND"));
    return false;
  }
  std::string product;
  // The product name is spelt as genfac names its outermost node. A single-factor term's product
  // is the factor itself.
  for (int32_t f = 1; f <= m; ++f) {
    if (f > 1) product += ':';
    product += term.fac(f).name.trimmed();
  }
  term_t target;
  const int32_t pos = find(product, &target);
  // The overlay's own node, not the first of its name: two overlays may share a term name.
  list::list_t<term_t>* node = list::list_at(list_.get(), overlay_pos);
  if (node != nullptr) {
    inter_arrays::words(node->value).overlaid() = pos;
    // The overlay takes the target's level count so that check_and_overlays can compare them. If
    // the product is not found, both the reference and the count are 0.
    node->value.flev = pos != 0 ? target.flev : 0;
  }
  return true;
}

void FormulaWalk::run() {
  // Only a formula with responses, meaning nresp > 0 and a ycol entry, lists response rows and the
  // trait factor.
  const bool has_responses = f_.nresp > 0 && f_.ycol.size() >= 1;
  if (has_responses) {
    responses();
    if (mv_keeps_trait(mv_)) trait_factor();
  }
  const int32_t ngroups = std::min<int32_t>(f_.ngroups, static_cast<int32_t>(f_.struc_group.size()));
  for (int32_t g = 1; g <= ngroups; ++g) {
    const auto& group = f_.struc_group(g);
    // The group name is the default structure name; in a single-term group each factor replaces it
    // with its own name.
    w_.strucname = FText::of(group.name.trimmed());
    multi_term_ = group.nterm > 1;
    const int32_t nterm = std::min<int32_t>(group.nterm, static_cast<int32_t>(group.terms.size()));
    for (int32_t tt = 1; tt <= nterm; ++tt) {
      const auto& term = group.terms(tt);
      // A non-zero ntimes marks the term as an and() overlay.
      if (term.construct.and_spec.ntimes != 0.0) {
        // A failed overlay ends the formula's walk, as any failed interaction does.
        if (!add_and(term, g, tt)) return;
        continue;
      }
      const int32_t m = std::min<int32_t>(term.nfac, static_cast<int32_t>(term.fac.size()));
      const int32_t is_interaction = term.nfac > 1 ? 1 : 0;
      for (int32_t fi = 1; fi <= m; ++fi) {
        const auto& x = term.fac(fi);
        w_.stf(1) = g;
        w_.stf(2) = tt;
        w_.stf(3) = fi;
        set_facnam(x.name.str());
        // trait_factor has already listed the trait factor, so it is not classified again here.
        if (name() == "trait" && mv_keeps_trait(mv_)) continue;
        term_t listed;
        const int32_t pos = find(name(), &listed);
        if (pos == 0) {
          if (!multi_term_) w_.strucname = FText::of(name());
          classify_factor(x, is_interaction);
        } else if (term.nfac == 1) {
          main_effect_again(pos, listed);
        }
      }
      if (term.nfac > 1) {
        // The group name is restored for the nodes, since the factor loop may have replaced it.
        w_.strucname = FText::of(group.name.trimmed());
        // A failed product ends this formula's walk. The caller still walks the remaining
        // formulae.
        if (genfac(term) != 0) return;
      }
    }
  }
}

}  // namespace

void inter_lst(error_handler_type::error_handler& err, term_list& list, const class_formula::formula& f,
               const class_data::data& data, inter_arrays::inter_s& t, std::string_view mv_method, int32_t maxlen,
               int32_t term_type, const class_mbf::mbf_s& mbf) {
  // Each call walks one formula, while the list and t.nfact keep growing across calls.
  FormulaWalk walk(err, list, f, data, t, mv_method, maxlen, term_type, mbf);
  walk.run();
}

int32_t is_spl(int32_t kind) {
  switch (kind) {
    case factor_kind::kSpl: return 1;
    case factor_kind::kDev: return 2;
    case factor_kind::kPol: return 3;
    case factor_kind::kLeg: return 4;
    case factor_kind::kMbf: return 5;
    default: return 0;
  }
}
