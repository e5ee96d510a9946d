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

#include <cstdint>
#include <string_view>

#include "engine/model/fit_bundle.h"
#include "engine/model/formula_record.h"
#include "engine/model/owned_array.h"
#include "engine/model/padded_text.h"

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
