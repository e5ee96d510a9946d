// The code vocabularies of the model set-up: variance-parameter type and constraint letters,
// the 16-entry structure descriptor column (`tvkscode` and the metric-model tables), the columns
// of the residual section table, factor kind codes of the term table, and two tests on formula
// texts.
#ifndef LUMEXA_ENGINE_SETUP_CODES_H
#define LUMEXA_ENGINE_SETUP_CODES_H

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "engine/model/arrays/const_spans.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/records/model_record.h"
#include "engine/model/arrays/owned_array.h"

// Parameter type codes (`tgamma`); the letter written back for code c is kTypeLetters[c].
namespace tgamma_code {
constexpr int32_t kFixedRatio = 0;  // F
constexpr int32_t kVariance = 1;    // V
constexpr int32_t kGamma = 2;       // G
constexpr int32_t kCorrelation = 3; // R
constexpr int32_t kCovariance = 4;  // C
constexpr int32_t kPositive = 5;    // P
constexpr int32_t kLoading = 6;     // L
constexpr int32_t kMaxCode = 12;    // codes 7..12 (U X Y N A D) come only from the structure library
constexpr std::string_view kTypeLetters = "FVGRCPLUXYNAD";
}  // namespace tgamma_code

// Constraint codes (`gmcstr`); letters " P?UFCSB" indexed by code + 1.
namespace gmcstr_code {
constexpr int32_t kNone = 0;
constexpr int32_t kPositive = 1;  // P, and "?" on input
constexpr int32_t kQuery = 2;     // written "?", never read
constexpr int32_t kUnbounded = 3; // U
constexpr int32_t kFixed = 4;     // F
constexpr int32_t kConstrained = 5; // C
constexpr int32_t kSingular = 6;  // S
constexpr int32_t kBoundary = 7;  // B
constexpr std::string_view kConstraintLetters = " P?UFCSB";
}  // namespace gmcstr_code

// Structure model codes (descriptor entry 3). Code 4 is produced by no name.
namespace model_code {
constexpr int32_t kKnown = -1;  // "vm..." (the known store replaces it by -entry)
constexpr int32_t kIdentity = 0;
constexpr int32_t kAr = 1;
constexpr int32_t kMa = 2;
constexpr int32_t kArma = 3;
constexpr int32_t kUnused = 4;
constexpr int32_t kCor = 5;
constexpr int32_t kMetric = 6;
constexpr int32_t kOwn = 7;
constexpr int32_t kDiag = 8;
constexpr int32_t kUs = 9;
constexpr int32_t kSfa = 10;
constexpr int32_t kChol = 11;
constexpr int32_t kAnte = 12;
constexpr int32_t kFacv = 13;
constexpr int32_t kSar = 14;
constexpr int32_t kFa = 15;
}  // namespace model_code

// Entries of a structure descriptor column (1-based, 16 per structure).
namespace struc_entry {
constexpr int32_t kLength = 16;
constexpr int32_t kOrder = 1;
constexpr int32_t kNParam = 2;
constexpr int32_t kModel = 3;
constexpr int32_t kFirstParam = 4;
constexpr int32_t kNonVariance = 5;
constexpr int32_t kSubCode = 6;
constexpr int32_t kLibraryCount = 7;
constexpr int32_t kFactorAnalytic = 8;
constexpr int32_t kRowGrouping = 9;
constexpr int32_t kRepeatCopy = 10;
constexpr int32_t kRepeats = 11;
constexpr int32_t kState = 12;
constexpr int32_t kVarianceParam = 13;
constexpr int32_t kDoubled = 15;
constexpr int32_t kMetricDim = 16;
// Markers that `tvkscode` leaves in kVarianceParam for the set-up to turn into a position: the
// variance is the last parameter, or (negative, -m) follows m correlation parameters, or no rule.
constexpr int32_t kVarianceLast = 5;
constexpr int32_t kVarianceNoRule = -9;

// One descriptor column read by name: structure(struc, i).order(), .model(), ... `Table` is any
// 1-based two-dimensional integer array (owned or a view, const or not); what an accessor returns
// is a reference into it, so a writer assigns through the same names.
template <class Table>
class column {
 public:
  column(Table& s, int64_t i) : s_(&s), i_(i) {}
  int64_t index() const { return i_; }
  decltype(auto) order() const { return at(kOrder); }
  decltype(auto) nparam() const { return at(kNParam); }
  // Model code (model_code); -e when the fixed values are entry e of the known store.
  decltype(auto) model() const { return at(kModel); }
  bool uses_known() const { return at(kModel) < 0; }
  int32_t known_entry() const { return -at(kModel); }
  decltype(auto) first_param() const { return at(kFirstParam); }
  decltype(auto) non_variance() const { return at(kNonVariance); }
  // Metric code, factor count (factor-analytic), k + 1 (Cholesky, antedependence) or 1.
  decltype(auto) sub_code() const { return at(kSubCode); }
  decltype(auto) factors() const { return at(kSubCode); }
  decltype(auto) library_count() const { return at(kLibraryCount); }
  // Factor-analytic: the factor levels beyond the traits that hold no specific variance (XFA).
  decltype(auto) xfa_levels() const { return at(kLibraryCount); }
  bool is_xfa() const { return at(kModel) == model_code::kFa && at(kLibraryCount) > 0; }
  decltype(auto) factor_analytic() const { return at(kFactorAnalytic); }
  // -k: known-store entry k holds each row's section code.
  decltype(auto) row_grouping() const { return at(kRowGrouping); }
  decltype(auto) repeat_copy() const { return at(kRepeatCopy); }
  // -1 marks a structure that repeats an earlier one.
  decltype(auto) repeats() const { return at(kRepeats); }
  decltype(auto) state() const { return at(kState); }
  decltype(auto) variance_param() const { return at(kVarianceParam); }
  decltype(auto) doubled() const { return at(kDoubled); }
  // Entry 15 is 2 for a doubled structure, 1 otherwise.
  bool is_doubled() const { return at(kDoubled) == 2; }
  // The divisor of the order that gives the matrix the parameters describe: entry 15 where the
  // column holds a positive one, else 1.
  int32_t doubling() const { return s_->rows() >= kDoubled && at(kDoubled) > 0 ? at(kDoubled) : 1; }
  decltype(auto) metric_dim() const { return at(kMetricDim); }
  // Entry r by its 1-based row: for loops over a run of entries (copying 5..10).
  decltype(auto) entry(int32_t r) const { return at(r); }
  // The whole column, for the routines that take a descriptor.
  auto entries() const {
    using Cell = std::remove_reference_t<decltype(at(1))>;
    return lumexa::View1<Cell>(&at(1), s_->rows());
  }

 private:
  decltype(auto) at(int32_t r) const { return (*s_)(r, i_); }
  Table* s_;
  int64_t i_;
};
}  // namespace struc_entry

template <class Table>
struc_entry::column<Table> structure(Table& struc, int64_t i) {
  return struc_entry::column<Table>(struc, i);
}

// Entries of a column of the residual section table (`nrsect`, one column per section).
namespace section_entry {
constexpr int32_t kLength = 3;
constexpr int32_t kSize = 1;            // units of the section: its records times the traits
constexpr int32_t kScaleParam = 2;      // position of the section's scale parameter, 0 for none
constexpr int32_t kFirstStructure = 3;  // descriptor column of its first structure; the next is the traits'

// One section column read by name, as struc_entry::column reads a descriptor column.
template <class Table>
class column {
 public:
  column(Table& s, int64_t i) : s_(&s), i_(i) {}
  decltype(auto) size() const { return (*s_)(kSize, i_); }
  decltype(auto) scale_param() const { return (*s_)(kScaleParam, i_); }
  decltype(auto) first_structure() const { return (*s_)(kFirstStructure, i_); }

 private:
  Table* s_;
  int64_t i_;
};
}  // namespace section_entry

template <class Table>
section_entry::column<Table> section(Table& sect, int64_t s) {
  return section_entry::column<Table>(sect, s);
}

// Metric codes (descriptor entry 6 under model code 6). Isotropic and anisotropic forms share one.
namespace metric_code {
constexpr int32_t kExp = 1;
constexpr int32_t kGau = 2;
constexpr int32_t kEuc = 3;
constexpr int32_t kSph = 4;
constexpr int32_t kCir = 5;
constexpr int32_t kLv = 7;
constexpr int32_t kMatern = 9;
}  // namespace metric_code

// Factor kind codes: the first `inter` entry of a term-table entry. A positive value is a level
// count (or, for an interaction node, the index of its left child). The codes from kAbsDeviation
// on are known to the design only; they reach the table as a level count supplied with a formula.
namespace factor_kind {
enum kind : int32_t {
  kVm = -2,             // "vm" and "ide"
  kSpl = -3,
  kMv = -4,
  kDev = -5,            // also the two-dimensional metric models
  kMaFac = -6,
  kPol = -7,
  kIntercept = -8,      // also the trait factor
  kUni = -9,
  kAnd = -12,
  kLeg = -13,
  kAt = -15,
  kMbf = -24,
  kContrast = -25,      // "C"
  kSbs = -27,
  kPow = -30,
  kGpf = -37,
  kFa = -40,            // "fa", "facv", "sfa", "rr"
  kAbsDeviation = -10,  // design rows: distance from the column summary; codings: a spline kind
  kSin = -16,
  kCos = -17,
  kSqrt = -18,
  kExp = -19,
  kInverse = -20,
  kLog = -21,
  kAbove = -22,         // indicator of a value above the argument
  kBelow = -23,         // ... and below it
  kCombination = -26,   // two columns weighted by words 2 and 4 read as single-precision reals
  kSingleRecord = -28,
  kBisquare = -31,
  kTraitColumn = -32,
  kIntLookup = -33,
  kSparseLookup = -34,
  kRealLookup = -35,
  kAbsolute = -36,
  kMarker = -38,
  kDropRecord = -39,
  kSelection = -42,
  kSkipLevel = -44,     // a plain factor whose level equal to word 4 gives no column
};
// The transforms of a data value, kSin to kBelow.
constexpr bool is_transform(int32_t code) { return code <= kSin && code >= kBelow; }
// The named kind of a code, nullopt for a level count or a code the engine does not read.
std::optional<kind> named(int32_t code);
// Term type of the hidden base factor of an mbf() factor.
constexpr int32_t kMbfBaseType = -666;
}  // namespace factor_kind

// Word 4 of a plain factor (positive kind, one column read from the data): how its levels become
// columns when not the default indicator coding.
namespace factor_coding {
constexpr int32_t kLastThroughOthers = -1;  // "con": the last level is minus the sum of the others
constexpr int32_t kHelmert = -29;
// Word 2 of a leaf whose values are recoded pedigree identifiers (checked against their count).
constexpr int32_t kPedigreeIds = -1;
// Word 3 (the data column less one) of the trait factor and of an at() on the trait.
constexpr int32_t kTraitData = -1;
// pow(): word 4 holds the power times 1000; this value asks for 1 / (x + k).
constexpr int32_t kPowerInverse = -1000;
}  // namespace factor_coding

// Term types of the term table and of each formula's walk.
namespace term_type_code {
constexpr int32_t kFixed = 1;
constexpr int32_t kRandom = 2;
constexpr int32_t kSparse = 3;
}  // namespace term_type_code

// A random term's entry in `tyfact`: 0 none, a positive code below kGroup the variance parameter
// of its scaled identity; the first term of a structure group carries components * kGroup + the
// group's first descriptor column, and the later terms of the group kLaterTerm.
namespace tyfact_code {
constexpr int32_t kGroup = 10000;
constexpr int32_t kLaterTerm = -1;
}  // namespace tyfact_code

// Type code of the first character of `letter` (V G R C P L -> 1..6, anything else 0).
int32_t tvkpcode(std::string_view letter);
// Constraint code of the first character of `letter` (P and ? -> 1, U F C S B -> 3..7, else 0).
int32_t tvkconstr(std::string_view letter);
// Letter written for a type code (0..12); nullopt outside.
std::optional<char> tgamma_letter(int32_t code);
// Letter written for a constraint code (blank for 0 or less; 8 or more: "?" when it ends in 1).
char gmcstr_letter(int32_t code);

// Fills entries 3, 6, 8, 13 and 16 of a descriptor column from the variance-model function name.
// `column` must hold at least 16 entries (from 1); a shorter view is left untouched. `residual`
// true for the dimensions of residual sections.
void tvkscode(std::string_view fun, lumexa::View1<int32_t> column, std::optional<bool> residual = std::nullopt);

// Metric-model look-ups. A trailing "v" or "h" is dropped first (two-dimensional table: except in
// "ilv" and "sph"). `code` and `index` (when given) get the metric code and slot, 0 when not found.
bool whichp2d(std::string_view name, int32_t* code = nullptr, int32_t* index = nullptr);
bool whichp1d(std::string_view name, int32_t* code = nullptr, int32_t* index = nullptr);
// First slot of `table` equal to `name`, trailing blanks ignored on both sides.
bool whichpd(std::string_view name, const lumexa::TextSpan& table, lumexa::ConstSpan1<int32_t> codes,
             int32_t* code = nullptr, int32_t* index = nullptr);

// True for a text of at least four characters beginning "at(".
bool is_at(std::string_view text);
// True when `name` holds a "+" outside the argument list of every at(...) call in it.
bool strucname_has_plus(std::string_view name);

namespace var_arrays {
// Writes one type letter per code of `tgamma` into the model's `tgamma` vector (blank first). A code
// outside 0..12 adds the fatal "tgamma is out of range [0:9], value = <code>" to einfo and ends the
// conversion, leaving later letters blank.
void tgamma_convert(error_handler_type::error_handler& err, const lumexa::OwnedArray1<int32_t>& tgamma, class_model::model& m);
// Writes one constraint letter per code of `gmcstr2` into the model's `gmcstr` vector.
void guzpfx(error_handler_type::error_handler& err, const lumexa::OwnedArray1<int32_t>& gmcstr2, class_model::model& m);
}  // namespace var_arrays

#endif
