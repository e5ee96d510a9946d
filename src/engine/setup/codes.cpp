/*
 * Translates between the text of a model specification and the integer codes of the set-up, in
 * both directions. Parameter type and constraint letters become codes one character at a time. A
 * variance-model function name fills a structure descriptor column: fixed prefixes are tried in
 * order, then the two- and one-dimensional metric tables, which reach the shared linear scan
 * `whichpd` after a trailing "v" or "h" is dropped. The `var_arrays` routines turn code vectors
 * back into one-letter text arrays of the model, reporting allocation failures and out-of-range
 * codes to the error handler.
 */
#include "engine/setup/codes.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/model/arrays/alloc_utils.h"
#include "engine/model/text/strings.h"

namespace {

// Isotropic and anisotropic spellings share a code, so "iexp" and "aexp" both give 1; the trailing
// blanks in some slots do not matter because `whichpd` trims both sides.
const std::vector<std::string> kMetric2d = {"iexp", "aexp", "igau", "agau", "ieuc", "ilv ", "sph ", "cir ", "mtrn"};
// Matched to kMetric2d by position: slot 3, "igau", gives code 2.
constexpr std::array<int32_t, 9> kMetric2dCodes = {1, 1, 2, 2, 3, 7, 4, 5, 9};
const std::vector<std::string> kMetric1d = {"exp", "gau", "lvr"};
constexpr std::array<int32_t, 3> kMetric1dCodes = {1, 2, 7};

// The size check keeps `substr` from being asked for more characters than the text holds.
bool begins(std::string_view padded, std::string_view prefix) {
  return padded.size() >= prefix.size() && padded.substr(0, prefix.size()) == prefix;
}

// Both tables have the same length here, so every slot is searched.
bool lookup(std::string_view name, const std::vector<std::string>& slots, const int32_t* codes, int32_t* code,
            int32_t* index) {
  return whichpd(name, lumexa::TextSpan(slots), lumexa::ConstSpan1<int32_t>(codes, static_cast<int64_t>(slots.size())),
                 code, index);
}

}  // namespace

// Only the listed codes come back as a kind; a positive level count or an unlisted negative code
// gives nullopt.
std::optional<factor_kind::kind> factor_kind::named(int32_t code) {
  switch (code) {
    case kVm: case kSpl: case kMv: case kDev: case kMaFac: case kPol: case kIntercept: case kUni:
    case kAbsDeviation: case kAnd: case kLeg: case kAt: case kSin: case kCos: case kSqrt: case kExp:
    case kInverse: case kLog: case kAbove: case kBelow: case kMbf: case kContrast: case kCombination:
    case kSbs: case kSingleRecord: case kPow: case kBisquare: case kTraitColumn: case kIntLookup:
    case kSparseLookup: case kRealLookup: case kAbsolute: case kGpf: case kMarker: case kDropRecord:
    case kFa: case kSelection: case kSkipLevel:
      return static_cast<kind>(code);
    default:
      return std::nullopt;
  }
}

// Only the first character counts, and the match is case-sensitive: "Variance" gives 1, while
// "variance" and "" give 0.
int32_t tvkpcode(std::string_view letter) {
  if (letter.empty()) return tgamma_code::kFixedRatio;
  switch (letter[0]) {
    case 'V': return tgamma_code::kVariance;
    case 'G': return tgamma_code::kGamma;
    case 'R': return tgamma_code::kCorrelation;
    case 'C': return tgamma_code::kCovariance;
    case 'P': return tgamma_code::kPositive;
    case 'L': return tgamma_code::kLoading;
    default: return tgamma_code::kFixedRatio;
  }
}

// "P" and "?" both read as 1, so `gmcstr_letter` writes code 2 ("?") only for codes that were
// never parsed from text.
int32_t tvkconstr(std::string_view letter) {
  if (letter.empty()) return gmcstr_code::kNone;
  switch (letter[0]) {
    case 'P':
    case '?': return gmcstr_code::kPositive;
    case 'U': return gmcstr_code::kUnbounded;
    case 'F': return gmcstr_code::kFixed;
    case 'C': return gmcstr_code::kConstrained;
    case 'S': return gmcstr_code::kSingular;
    case 'B': return gmcstr_code::kBoundary;
    default: return gmcstr_code::kNone;
  }
}

std::optional<char> tgamma_letter(int32_t code) {
  // kTypeLetters has 13 characters, so the 0..12 check is exactly the set of valid indexes.
  if (code < 0 || code > tgamma_code::kMaxCode) return std::nullopt;
  return tgamma_code::kTypeLetters[static_cast<std::size_t>(code)];
}

char gmcstr_letter(int32_t code) {
  // Negative codes clamp to 0 and give c = 1, the blank; code 4 gives c = 5, "F".
  int64_t c = std::max<int64_t>(code, 0) + 1;
  // Codes the factor-analytic kernels leave behind: those ending in 1 mean "held", shown as "?".
  if (c > 8 && c % 10 == 2) c = 3;
  // Any other c above 8 falls to the last letter: code 20 gives c = 21, clamped to 8, "B"; code 11
  // gives c = 12, which the line above turns into 3, "?".
  c = std::min<int64_t>(c, 8);
  return gmcstr_code::kConstraintLetters[static_cast<std::size_t>(c - 1)];
}

bool whichpd(std::string_view name, const lumexa::TextSpan& table, lumexa::ConstSpan1<int32_t> codes, int32_t* code,
             int32_t* index) {
  const std::string_view key = lumexa::trim_right(name);
  // Using the shorter length keeps a table and code list of different sizes from being read past
  // the end.
  const int64_t n = std::min(table.size(), codes.size());
  // A 1-based scan in which the first equal slot wins when names repeat; on a miss both outputs
  // are set to 0.
  for (int64_t i = 1; i <= n; ++i) {
    if (table.trimmed(i) == key) {
      if (code != nullptr) *code = codes(i);
      if (index != nullptr) *index = static_cast<int32_t>(i);
      return true;
    }
  }
  if (code != nullptr) *code = 0;
  if (index != nullptr) *index = 0;
  return false;
}

bool whichp2d(std::string_view name, int32_t* code, int32_t* index) {
  std::string_view n = lumexa::trim_right(name);
  if (!n.empty()) {
    const char last = n.back();
    // Only one character is removed: "sphv" becomes "sph" (code 4), "iexpv" becomes "iexp" (code
    // 1), while "ilv" and "sph" keep their own final letter.
    if ((last == 'v' && n != "ilv") || (last == 'h' && n != "sph")) n.remove_suffix(1);
  }
  return lookup(n, kMetric2d, kMetric2dCodes.data(), code, index);
}

bool whichp1d(std::string_view name, int32_t* code, int32_t* index) {
  std::string_view n = lumexa::trim_right(name);
  // Here a final "v" or "h" is always dropped; "expv" looks up "exp" (code 1).
  if (!n.empty() && (n.back() == 'v' || n.back() == 'h')) n.remove_suffix(1);
  return lookup(n, kMetric1d, kMetric1dCodes.data(), code, index);
}

void tvkscode(std::string_view fun, lumexa::View1<int32_t> column, std::optional<bool> residual) {
  using namespace struc_entry;
  // Entries that no branch sets keep whatever the column already held.
  if (column.data() == nullptr || column.size() < kLength) return;
  // Maps 1-based descriptor entry k onto the view whatever its lower bound.
  auto entry = [&column](int32_t k) -> int32_t& { return column(column.lbound() + k - 1); };
  // Five blanks appended so that prefix tests of short names never look past the text.
  const std::string padded = std::string(fun) + "     ";
  const std::string_view trimmed = lumexa::trim_right(fun);
  const std::size_t L = trimmed.size();
  // `trimmed` has length L, so padded[L - 1] is the last non-blank character.
  const bool last_v = L > 0 && padded[L - 1] == 'v';
  const bool in_residual = residual.value_or(false);
  auto b = [&padded](std::string_view p) { return begins(padded, p); };

  // These are exact matches, so "idh" is not taken here and reaches the diag branch below.
  if (trimmed == "id" || trimmed == "idv" || trimmed == "ide") {
    entry(kModel) = model_code::kIdentity;
    entry(kSubCode) = 1;
    if (last_v) entry(kVarianceParam) = 0;
  } else if (b("arma") || b("ar") || b("sar") || b("ma") || b("cor")) {
    // "arma" must be tested before "ar", because "ar" is also a prefix of "arma".
    entry(kModel) = b("arma") ? model_code::kArma
                    : b("ar") ? model_code::kAr
                    : b("sar") ? model_code::kSar
                    : b("ma") ? model_code::kMa
                              : model_code::kCor;
    entry(kSubCode) = 1;
    if (last_v) entry(kVarianceParam) = kVarianceNoRule;
  } else if (b("diag") || b("idh")) {
    entry(kModel) = model_code::kDiag;
  } else if (b("us") || b("mthr")) {
    entry(kModel) = model_code::kUs;
  } else if ((L == 2 && trimmed == "fa") || b("xfa") || b("rr")) {
    entry(kModel) = model_code::kFa;
    entry(kFactorAnalytic) = 1;
  } else if (b("sfa")) {
    entry(kModel) = model_code::kSfa;
    entry(kFactorAnalytic) = 1;
  } else if (b("facv")) {
    entry(kModel) = model_code::kFacv;
    entry(kFactorAnalytic) = 1;
  } else if (b("ante")) {
    entry(kModel) = model_code::kAnte;
  } else if (b("chol")) {
    entry(kModel) = model_code::kChol;
  } else if (b("vm")) {
    entry(kModel) = model_code::kKnown;
    entry(kSubCode) = 1;
  } else if (b("own")) {
    entry(kModel) = model_code::kOwn;
  } else {
    int32_t metric = 0;
    // `fun` is passed untrimmed; the look-up trims and drops the suffix itself.
    if (whichp2d(fun, &metric)) {
      entry(kModel) = model_code::kMetric;
      entry(kSubCode) = metric;
      entry(kMetricDim) = 2;
      if (metric == metric_code::kMatern) {
        // A bare "mtrn" leaves entry 13 unchanged.
        if (b("mtrnv") || b("mtrnh")) entry(kVarianceParam) = kVarianceLast;
      } else if (!last_v) {
        entry(kVarianceParam) = 0;
      } else if (in_residual) {
        const bool isotropic =
            b("iexp") || b("igau") || b("ieuc") || b("ilv") || b("sph") || b("cir");
        // The negative marker -m places the variance after m correlation parameters: "iexpv" in a
        // residual gives -1, "aexpv" gives -2.
        entry(kVarianceParam) = isotropic ? -1 : -2;
      } else {
        entry(kVarianceParam) = -2;
      }
    } else if (whichp1d(fun, &metric)) {
      entry(kModel) = model_code::kMetric;
      entry(kSubCode) = metric;
      entry(kMetricDim) = 1;
      if (!last_v) {
        entry(kVarianceParam) = 0;
      } else if (in_residual) {
        entry(kVarianceParam) = -1;
      } else {
        // Outside residual sections "expv" gives -2.
        entry(kVarianceParam) = (b("exp") || b("gau") || b("lvr")) ? -2 : -1;
      }
    }
  }
}

// Requiring four characters means something follows "at(".
bool is_at(std::string_view text) { return text.size() >= 4 && text.substr(0, 3) == "at("; }

bool strucname_has_plus(std::string_view name) {
  // Positions below are 1-based, as in the name's own counting; ch(i) is character i.
  auto ch = [&name](std::size_t i) { return name[i - 1]; };
  auto find_from = [&name](std::string_view what, std::size_t from) -> std::size_t {
    if (from < 1) from = 1;
    if (from > name.size()) return 0;
    const std::size_t k = name.find(what, from - 1);
    return k == std::string_view::npos ? 0 : k + 1;
  };
  // p is the "+" being tested. It moves past each at(...) that contains it, and the answer is true
  // as soon as the next at( starts after p or no at( remains.
  std::size_t p = find_from("+", 1);
  if (p == 0) return false;
  if (find_from("at(", 1) == 0) return true;
  // The paren scan stops at the last non-blank character; an unclosed call runs to the end of the
  // name.
  const std::size_t last_nb = lumexa::trim_right(name).size();
  std::size_t from = 1;
  while (true) {
    const std::size_t a = find_from("at(", from);
    if (a == 0 || a > p) return true;
    // An "at(" inside a longer word such as "flat(" is not a call and is skipped.
    if (a != 1 && ch(a - 1) != ' ' && ch(a - 1) != ':') {
      from = a + 3;
      continue;
    }
    std::size_t e = last_nb;
    bool quoted = false;
    for (std::size_t i = a + 3; i < last_nb; ++i) {
      const char c = ch(i);
      // A quote preceded by a backslash does not toggle quoting, and a ")" inside quotes does not
      // close the call.
      if (c == '\'' && ch(i - 1) != '\\') {
        quoted = !quoted;
      } else if (c == ')' && !quoted) {
        e = i;
        break;
      }
    }
    // Example "at(a,'x+y') + b": p = 8 lies before e = 11, so the next "+" (position 13) becomes
    // p; no further at( follows, so the answer is true.
    if (p < e) {
      p = find_from("+", e + 1);
      if (p == 0) return false;
    }
    from = e + 1;
  }
}

namespace var_arrays {

namespace {

bool allocate_letters(error_handler_type::error_handler& err, lumexa::TextArray1& out, int64_t n, std::string_view routine) {
  int32_t status = 0;
  // On failure the memory message carries the requested size and the caller's routine name, and
  // false stops the caller before it writes anything.
  alloc_utils::qem_allocate_character_v_1d(1, out, static_cast<int32_t>(n), &status);
  if (status == 0) return true;
  error_handler_type::add(err,
                          error_handler_type::Msg().code(error_handler_type::kMemoryFailure).size(n).routine(routine));
  return false;
}

}  // namespace

void tgamma_convert(error_handler_type::error_handler& err, const lumexa::OwnedArray1<int32_t>& tgamma, class_model::model& m) {
  if (!allocate_letters(err, m.tgamma, tgamma.size(), "TGAMMA_CONVERT")) return;
  for (int64_t i = 1; i <= tgamma.size(); ++i) {
    // Element i is read relative to the vector's own lower bound and written to position i of the
    // model's vector.
    const int32_t code = tgamma(tgamma.lbound() + i - 1);
    const std::optional<char> letter = tgamma_letter(code);
    if (!letter) {
      error_handler_type::add(
          err,
          error_handler_type::Msg("tgamma is out of range [0:9], value = " + strings::to_string_integer_i4b(code))
              .type(error_handler_type::kFatal));
      return;
    }
    m.tgamma(i).assign(std::string_view(&*letter, 1));
  }
}

void guzpfx(error_handler_type::error_handler& err, const lumexa::OwnedArray1<int32_t>& gmcstr2, class_model::model& m) {
  if (!allocate_letters(err, m.gmcstr, gmcstr2.size(), "GUZPFX")) return;
  for (int64_t i = 1; i <= gmcstr2.size(); ++i) {
    // Every code yields some letter, so after allocation this loop always fills the whole vector.
    const char letter = gmcstr_letter(gmcstr2(gmcstr2.lbound() + i - 1));
    m.gmcstr(i).assign(std::string_view(&letter, 1));
  }
}

}  // namespace var_arrays
