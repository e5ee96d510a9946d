// The term table of one fit (`inter_s`): one entry per factor the model needs (responses, trait
// factor, model factors, hidden base factors, interaction nodes, and() overlays) with its kind
// code, design columns and hidden flag, the analysis order of the terms in the mixed-model
// equations and the block of equations of each entry. Built once per fit by `make_inter`.
//
// Table indices, `neword` positions and equation numbers count from 1. After `make_inter` every
// index held in `inter` (interaction children, the target of an and() overlay in inter(2), the base
// factor of a kind -40 entry in inter(3)) is a table index.
#ifndef LUMEXA_ENGINE_SETUP_TERM_TABLE_H
#define LUMEXA_ENGINE_SETUP_TERM_TABLE_H

#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "engine/model/records/fit_bundle.h"
#include "engine/model/records/formula_record.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/model/arrays/padded_text.h"
#include "engine/setup/codes.h"

namespace inter_arrays {

// One entry of the term list while it is built (list positions in place of table indices).
struct term_t {
  lumexa::FText facnam;
  lumexa::OwnedArray1<int32_t> inter;  // (1..4): kind code and three data integers
  int32_t flev = 0;
  int32_t nlev = 0;
  int32_t hidden = 0;
  int32_t term_type = 0;
  lumexa::OwnedArray1<int32_t> stf;  // (1..3): group, term, factor in the formula; 0 when built here
  lumexa::FText strucname;
  lumexa::FText base_name;
  double facarg = 0.0;

  term_t() {
    inter.allocate(1, 4, 0);
    stf.allocate(1, 3, 0);
  }
};

struct inter_s {
  int32_t ntrait = 0;
  int32_t keep = 0;
  int32_t ycol1 = 0;
  int32_t nrespeq = 0;
  int32_t nresp = 0;
  int32_t nterm = 0;
  int32_t nfix = 0;
  int32_t nran = 0;
  int32_t nspa = 0;
  int32_t nfact = 0;
  int32_t nfactp = 0;
  int32_t nfixp = 0;
  int32_t nfixv = 0;
  int32_t nvis = 0;
  int32_t nfixo = 0;
  int32_t neq = 0;
  int32_t neqd = 0;
  int32_t hidlim = 0;
  int32_t nibv = 0;
  int32_t njbv = 0;
  int32_t nfown = 0;
  lumexa::OwnedArray2<int32_t> IBV;  // 4 x max(nibv, 1): (1, location, data column - 1, length)
  lumexa::OwnedArray2<int32_t> JBV;  // 4 x max(njbv, 1): (1, location, data column, length)
  lumexa::OwnedArray1<int32_t> plusnn;      // nfact
  lumexa::OwnedArray2<int32_t> inter;       // 4 x nfact
  lumexa::OwnedArray1<int32_t> flevel;      // nfact
  lumexa::OwnedArray1<int32_t> flevp;       // nfactp
  lumexa::OwnedArray1<int32_t> nlev;        // nfact
  lumexa::OwnedArray1<int32_t> hidden;      // nfact
  lumexa::OwnedArray2<int32_t> equations;   // nfact x 4: start, end, type (negative: hidden), 0
  lumexa::OwnedArray1<double> facarg;       // nfact
  lumexa::OwnedArray1<int32_t> term_type;   // nfact
  lumexa::OwnedArray2<int32_t> stf;         // 3 x nfact
  lumexa::OwnedArray1<int32_t> neword;      // nfactp: table index of the k-th term in the equations
  lumexa::OwnedArray1<int32_t> submds;      // nfactp
  lumexa::OwnedArray1<int32_t> fown;
  int32_t ndense = 0;
  int32_t neqdense = 0;
  lumexa::OwnedArray2<int32_t> lastterm;    // 2 x 3
  lumexa::TextArray1 facnam;                // nfact
  lumexa::TextArray1 strucname;             // nfact
  lumexa::TextArray1 facnamp;               // nfactp
  lumexa::TextArray1 base_name;             // nfact
};

// The four words of an entry read by name. Words 2 to 4 mean what the kind makes them, so each
// word has a name per use; all return references into the table, so builders assign through them.
// `Words` maps a word number (1..4) to that word.
template <class Words>
class term_words {
 public:
  explicit term_words(Words w) : w_(w) {}
  // Word 1: the kind code (factor_kind), a level count, or an interaction node's left child.
  decltype(auto) kind() const { return w_(1); }
  bool is(factor_kind::kind k) const { return w_(1) == k; }
  // Interaction node: table indices of the children and their design widths. A negative
  // left_levels() marks a conditional node (minus the condition's level).
  decltype(auto) left() const { return w_(1); }
  decltype(auto) right() const { return w_(2); }
  decltype(auto) left_levels() const { return w_(3); }
  decltype(auto) right_levels() const { return w_(4); }
  // A leaf's data column counted from 0 (-1: the trait; the column itself for "uni").
  decltype(auto) column0() const { return w_(3); }
  // Word 2: the first word of the entry's values in the workspace (sbs, gpf, C after set-up), the
  // design-point location less one (spl), the covariate table (mbf), the count of distinct records
  // met ("uni" in the design), the level count of the data (at), the first weight (combination).
  decltype(auto) start() const { return w_(2); }
  decltype(auto) table() const { return w_(2); }
  decltype(auto) data_levels() const { return w_(2); }
  decltype(auto) records_met() const { return w_(2); }
  bool pedigree_ids() const { return w_(2) == factor_coding::kPedigreeIds; }
  // Word 4: the count of stored values (sbs, gpf, C), the knots (spl), the degree (pol, leg), the
  // level selected (at, and the kinds compared with one value), 1000 p (pow), the identifier
  // ("uni", sbs, gpf), the second column counted from 1 (two-dimensional metric), the coding of a
  // plain factor (factor_coding), the marker's index (marker), the second weight (combination).
  decltype(auto) count() const { return w_(4); }
  decltype(auto) knots() const { return w_(4); }
  decltype(auto) degree() const { return w_(4); }
  decltype(auto) level() const { return w_(4); }
  decltype(auto) power() const { return w_(4); }
  decltype(auto) uid() const { return w_(4); }
  decltype(auto) second_column() const { return w_(4); }
  decltype(auto) coding() const { return w_(4); }
  decltype(auto) marker() const { return w_(4); }
  // and() overlay: the overlaid entry and the overlay n 10^-k.
  decltype(auto) overlaid() const { return w_(2); }
  decltype(auto) overlay_n() const { return w_(3); }
  decltype(auto) overlay_k() const { return w_(4); }
  float overlay_scale() const {
    return static_cast<float>(w_(3)) * static_cast<float>(std::pow(10.0, -w_(4)));
  }
  // Kind kFa: the hidden base factor (0: none, the term gives no columns).
  decltype(auto) base_factor() const { return w_(3); }
  // Combination: the two weights' bit patterns.
  decltype(auto) weight1() const { return w_(2); }
  decltype(auto) weight2() const { return w_(4); }

  // The three data words for code that reads them per kind after one look-up.
  decltype(auto) data2() const { return w_(2); }
  decltype(auto) data3() const { return w_(3); }
  decltype(auto) data4() const { return w_(4); }

  // All four words at once, in order.
  std::array<int32_t, 4> all() const { return {w_(1), w_(2), w_(3), w_(4)}; }
  void set(const std::array<int32_t, 4>& w) const { set(w[0], w[1], w[2], w[3]); }
  void set(int32_t w1, int32_t w2, int32_t w3, int32_t w4) const {
    w_(1) = w1;
    w_(2) = w2;
    w_(3) = w3;
    w_(4) = w4;
  }

 private:
  Words w_;
};

template <class Table>
struct table_words {
  Table* t;
  int32_t f;
  decltype(auto) operator()(int32_t r) const { return t->inter(r, f); }
};

// Entry f of the table: its words and the per-entry vectors beside them.
template <class Table>
class term_entry : public term_words<table_words<Table>> {
 public:
  term_entry(Table& t, int32_t f) : term_words<table_words<Table>>(table_words<Table>{&t, f}), t_(&t), f_(f) {}
  int32_t index() const { return f_; }
  decltype(auto) levels() const { return t_->flevel(f_); }
  decltype(auto) nlev() const { return t_->nlev(f_); }
  // An interaction node: no levels of its own and a child in word 1.
  bool is_node() const { return t_->nlev(f_) == 0 && this->kind() >= 1; }
  // A plain factor or covariate read from the data: its level count in word 1.
  bool is_plain() const { return this->kind() > 0; }

 private:
  Table* t_;
  int32_t f_;
};

inline term_entry<inter_s> term(inter_s& t, int32_t f) { return term_entry<inter_s>(t, f); }
inline term_entry<const inter_s> term(const inter_s& t, int32_t f) { return term_entry<const inter_s>(t, f); }

struct list_words {
  lumexa::OwnedArray1<int32_t>* a;
  int32_t& operator()(int32_t r) const { return (*a)(r); }
};
struct const_list_words {
  const lumexa::OwnedArray1<int32_t>* a;
  const int32_t& operator()(int32_t r) const { return (*a)(r); }
};
template <class Array>
struct array_words {
  Array* a;
  int32_t f;
  decltype(auto) operator()(int32_t r) const { return (*a)(r, f); }
};
// Column f of a bare `inter` array (callers that get the array without its table).
inline term_words<array_words<const lumexa::OwnedArray2<int32_t>>> words(const lumexa::OwnedArray2<int32_t>& inter,
                                                                         int32_t f) {
  return term_words<array_words<const lumexa::OwnedArray2<int32_t>>>({&inter, f});
}

struct copy_words {
  std::array<int32_t, 4>* a;
  int32_t& operator()(int32_t r) const { return (*a)[static_cast<std::size_t>(r - 1)]; }
};
// A copy of an entry's words taken out of the table (all()).
inline term_words<copy_words> words(std::array<int32_t, 4>& w) { return term_words<copy_words>(copy_words{&w}); }

// The words of a list record while the list is built.
inline term_words<list_words> words(term_t& x) { return term_words<list_words>(list_words{&x.inter}); }
inline term_words<const_list_words> words(const term_t& x) {
  return term_words<const_list_words>(const_list_words{&x.inter});
}

// First table index whose facnam (base_name; facnamp of the equation order) equals `name`,
// trailing blanks ignored; 0 when none.
int32_t which_facnam(const inter_s& t, std::string_view name);
int32_t which_basename(const inter_s& t, std::string_view name);
int32_t which_rfac(const inter_s& t, std::string_view name);
// plusnn(1..nfact) = 0 except the responses, numbered 1..nresp.
void plusnn_codes(inter_s& t, const class_formula::formula& fixed);
// fown from the "Ftest" option: (n + 2, n, t, -t2, ..., -tn); (3, 1, t, 0) for one name.
void make_fown(const reml_struct::reml_s& r, inter_s& t);
void print_inter(const inter_s& t);
void print_term_t(const term_t& x);

}  // namespace inter_arrays

// Builds the whole term table from the formulas of `r` and fills the model record's `equations`
// (user order). Failures are messages on error_handler_type::einfo; the caller tests its fatal
// flag. Never throws: a memory failure becomes the memory-failure message.
void make_inter(reml_struct::reml_s& r, inter_arrays::inter_s& t);
// Adds the formula's number of terms to `nterms` and raises `maxlen` to its longest term name.
void max_tname(const class_formula::formula& f, int32_t& nterms, int32_t& maxlen);
// IBV and JBV from the data's design-point tables.
void make_ijbv(reml_struct::reml_s& r, inter_arrays::inter_s& t);

#endif
