/*
 * Sets, for one trait, the starting linear predictor, the normalised link and the family and
 * variance texts, and reports them as notices. `initql` sends the family and link to `choose`,
 * which applies each family's table. The two probability families share `probability_start`, and
 * `initql` then reports the weights, quadrature, HGLM and overdispersion lines. `initgl` has its
 * own binomial, negative binomial and multinomial-probit branches, uses `choose` for every other
 * family and reports less. Both functions start from `start_mean` and write back `link`, `eta0`,
 * `phi`, `counts`, `overdispersion` and the two texts.
 */
#include "engine/fit/glm/glm_setup.h"

#include <array>
#include <cmath>

#include "engine/fit/glm/glm_families.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/text/fortran_format.h"

namespace glm {

namespace {

using error_handler_type::add;
using error_handler_type::Msg;

// `set_text` cuts or blank-pads every text to this width, so `family_text` and `variance_text`
// always hold exactly this many characters.
constexpr std::size_t kTextLen = 52;

// In `choose`, a starting mean below kLow becomes kFloor before any log or reciprocal is taken, so
// a mean of 0 gives log(kFloor) rather than minus infinity.
constexpr double kLow = 0.009999999776482582;
constexpr double kFloor = 0.10000000149011612;
// A binomial or multinomial mean above kHigh cannot be a proportion: `initql` reads a binomial one
// as counts, and `initgl` and the multinomial branch replace it with 0.5.
constexpr double kHigh = 0.9900000095367432;
// The probit start is the logit of m divided by this scale, so for m = 0.5 it is 0 like the logit
// start.
constexpr double kProbitScale = 3.299999952316284;

void set_text(std::string& to, const std::string& text) {
  to = text.substr(0, kTextLen);
  to.resize(kTextLen, ' ');
}

std::string trim_right(const std::string& s) {
  const auto e = s.find_last_not_of(' ');
  return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}

// Leading blanks moved to the end, then the trailing blanks dropped.
std::string lead_to_end(const std::string& s) {
  // For example, "  V=Mu^3" gives "V=Mu^3". An all-blank text gives an empty string, so the "  "
  // that `initql` starts with prints as an empty continuation line.
  const auto b = s.find_first_not_of(' ');
  return b == std::string::npos ? std::string() : trim_right(s.substr(b));
}

std::string minimal(int64_t v) { return std::to_string(v); }

// Texts of the links on a probability scale, in the order identity, probit, cloglog, logit.
using LinkTexts = std::array<const char*, 4>;
constexpr LinkTexts kBinomialTexts = {"Binomial; Identity Mu=P=XB", "Binomial; Probit Mu=P=Normal Integral(XB)",
                                      "Binomial; Compl Log Log  Mu=P = 1-exp(-exp(XB))",
                                      "Binomial; Logit  Mu=P=1/(1+exp(-XB))"};
constexpr LinkTexts kMultinomialTexts = {"Cum. Multinomial; Identity P=XB",
                                         "Cum. Multinomial; Probit P=Normal Integral(XB)",
                                         "Cum. Multinomial; Compl Log Log  P = 1-exp(-exp(XB))",
                                         "Cum. Multinomial; Logit  P=1/(1+exp(-XB))"};

// The starting predictor of a share m; any link other than the first three is taken as logit.
void probability_start(InitqlArgs& a, double m, const LinkTexts& texts) {
  if (a.link == kIdentity) {
    set_text(a.family_text, texts[0]);
    a.eta0 = m;
  } else if (a.link == kProbit) {
    set_text(a.family_text, texts[1]);
    // This branch and the cloglog and logit branches need m strictly inside (0, 1). With m = 0.5
    // the log is log(1) = 0, so eta0 = 0.
    a.eta0 = std::log(m / (1.0 - m)) / kProbitScale;
  } else if (a.link == kCloglog) {
    set_text(a.family_text, texts[2]);
    a.eta0 = std::log(-std::log(1.0 - m));
  } else {
    // The link is rewritten, so the caller sees logit for any code the probability families do not
    // hold.
    a.link = kLogit;
    set_text(a.family_text, texts[3]);
    a.eta0 = std::log(m / (1.0 - m));
  }
}

// The family and link table: the link the family keeps, the texts and the starting predictor.
void choose(InitqlArgs& a, double& m) {
  // `L` keeps the requested code while a branch may rewrite `a.link`. In each family, the last
  // branch names the link that replaces any code the family lacks.
  const int32_t L = a.link;
  switch (a.family) {
    case kGaussian:
      if (m < kLow) m = kFloor;
      // A shape that is nonpositive, infinite or NaN falls back to 1. The gamma and negative
      // binomial branches do the same.
      if (a.phi <= 0.0 || !std::isfinite(a.phi)) a.phi = 1.0;
      if (L == kIdentity) {
        set_text(a.family_text, "Normal; Identity  Mu=XB, V=S2");
        a.eta0 = m;
      } else if (L == kInverse) {
        set_text(a.family_text, "Normal; Inverse   Mu=1/XB, V=S2");
        a.eta0 = 1.0 / m;
      } else if (L == kCensored) {
        set_text(a.family_text, "Normal; Censored");
        a.eta0 = m;
      } else {
        a.link = kLog;
        set_text(a.family_text, "Normal; Log   Mu=exp(XB), V=S2");
        a.eta0 = std::log(m);
      }
      break;
    case kBinomial:
      if (m > kHigh) {
        // For example, a mean count of 4 with a mean total of 10 gives m = 0.4. The `counts` flag
        // then tells the caller to divide each response by its total.
        m /= a.weight_mean;
        a.counts = true;
      }
      // Pulls m towards the middle of (0, 1) so that the logit and probit logs stay finite: m = 0
      // gives about 0.2 and m = 1 about 0.8.
      m = 0.6000000238418579 * m + 0.20000000298023224;
      set_text(a.variance_text, "                 V=Mu(1-Mu)/N");
      probability_start(a, m, kBinomialTexts);
      break;
    case kPoisson:
      if (m < kLow) m = kFloor;
      if (L == kIdentity) {
        set_text(a.family_text, "Poisson; Identity  Mu=XB  V=Mu");
        a.eta0 = m;
      } else if (L == kSqrt) {
        set_text(a.family_text, "Poisson; Square root   Mu=(XB)^2   V=Mu");
        a.eta0 = std::sqrt(m);
      } else {
        // An HGLM link equal to the replaced Poisson link follows it to log, so the two stay
        // matched.
        if (a.hglm_link == a.link) a.hglm_link = kLog;
        a.link = kLog;
        set_text(a.family_text, "Poisson; Log   Mu=exp(XB) V=Mu");
        a.eta0 = std::log(m);
      }
      break;
    case kGamma:
      set_text(a.variance_text, "                 V=Mu^2/PHI/N=PHI/N/Gamma^2");
      if (a.phi <= 0.0 || !std::isfinite(a.phi)) a.phi = 1.0;
      if (m < kLow) m = kFloor;
      if (L == kIdentity) {
        set_text(a.family_text, "Gamma; Identity  Mu=XB=PHI/GAMMA");
        a.eta0 = m;
      } else if (L == kLog) {
        set_text(a.family_text, "Gamma; Log  Mu=exp(XB)=PHI/GAMMA");
        a.eta0 = std::log(m);
      } else {
        a.link = kInverse;
        set_text(a.family_text, "Gamma; Inverse   Mu=1/XB=PHI/GAMMA");
        a.eta0 = 1.0 / m;
      }
      break;
    case kInverseGaussian:
      set_text(a.variance_text, "                 V=Mu^3");
      if (m < kLow) m = kFloor;
      if (L == kIdentity) {
        set_text(a.family_text, "Inverse Gaussian; Identity  Mu=XB");
        a.eta0 = m;
      } else if (L == kLog) {
        set_text(a.family_text, "Inverse Gaussian; Log  Mu=exp(XB)");
        a.eta0 = std::log(m);
      } else if (L == kInverse) {
        set_text(a.family_text, "Inverse Gaussian; Inverse  Mu=1/XB");
        a.eta0 = 1.0 / m;
      } else {
        a.link = kInverseSquare;
        set_text(a.family_text, "Inverse Gaussian; 1/Mu^2  Mu=1/sqrt(XB)");
        a.eta0 = 1.0 / (m * m);
      }
      break;
    case kNegativeBinomial:
      set_text(a.variance_text, "                 V=Mu(1+Mu/PHI)=PHI(1-P)/P^2");
      if (m < kLow) m = kFloor;
      if (a.phi <= 0.0 || !std::isfinite(a.phi)) a.phi = 1.0;
      if (L == kIdentity) {
        set_text(a.family_text, "Negative Binomial; Identity  Mu=XB=PHI(1-P)/P");
        a.eta0 = m;
      } else if (L == kLog) {
        set_text(a.family_text, "Negative Binomial; Log  Mu=exp(XB)=PHI(1-P)/P");
        a.eta0 = std::log(m);
      } else if (L == kInverse) {
        set_text(a.family_text, "Negative Binomial; Inverse   Mu=1/XB=PHI(1-P)/P");
        a.eta0 = 1.0 / m;
      } else if (L == kLnr) {
        set_text(a.family_text, "Negative Binomial; LNR Mu=-1/(1-EXP(-XB))=PHI(1-P)/P");
        // For example, m = 1 gives -log 2.
        a.eta0 = -std::log((m + 1.0) / m);
      } else {
        a.link = kInr;
        set_text(a.family_text, "Negative Binomial; INR   Mu=1/XB-1=PHI(1-P)/P");
        // For example, m = 1 gives eta0 = 0.5.
        a.eta0 = 1.0 / (m + 1.0);
      }
      break;
    case kMultinomial:
      // Unlike the binomial branch, a large multinomial mean is neither rescaled nor flagged as
      // counts.
      if (m > kHigh) m = 0.5;
      probability_start(a, m, kMultinomialTexts);
      break;
    default:
      set_text(a.family_text, "Normal; Identity");
      a.eta0 = m;
      break;
  }
}

void overdispersion_line(error_handler_type::error_handler& err, InitqlArgs& a) {
  // Any factor below 0.1, including 0 and negatives, is raised to kFloor. The caller reads this
  // value back.
  if (a.overdispersion < 0.1) a.overdispersion = kFloor;
  // The notice appears only when the factor differs from 1 at the third decimal: 1.0004 rounds to
  // 1000 and stays silent, while 1.25 prints.
  if (std::round(a.overdispersion * 1000.0) != 1000.0) {
    add(err, Msg("Using Overdispersion factor of " + lead_to_end(lumexa::fortran::edit_f(a.overdispersion, 40, 4)))
                 .type(error_handler_type::kNotice));
  }
}

// Both tables are fixed-width: distribution names take 12 characters each and link names 8, and
// `initql` slices one slot out by code.
const char kHglmDist[] = "Normal      BetaBinomialGamma       InverseGamma";
const char kHglmLink[] = "IdentityLogit   Probit  CompLogLLOGN    66666666Inverse ";

}  // namespace

void initql(error_handler_type::error_handler& err, InitqlArgs& a) {
  set_text(a.family_text, "Normal; Identity");
  set_text(a.variance_text, "  ");
  double m = a.start_mean;
  a.eta0 = m;
  choose(a, m);
  // A multinomial reports only for trait 1. Other families report for every trait when there are
  // no HGLM terms, and otherwise only for trait 1.
  const bool report = a.family == kMultinomial ? a.trait == 1 : (a.hglm_terms == 0 || a.trait <= 1);
  if (!report) return;
  add(err, Msg("Distribution and link: " + trim_right(a.family_text)).type(error_handler_type::kNotice));
  add(err, Msg(lead_to_end(a.variance_text)).type(error_handler_type::kContinuation));
  if (a.weight_col > 0)
    add(err, Msg("using weights from variable: " + minimal(a.weight_col)).type(error_handler_type::kNotice));
  if (a.quad_points > 0)
    add(err, Msg("Using " + minimal(a.quad_points) + " point Quadrature").type(error_handler_type::kNotice));
  if (a.hglm_terms > 0) {
    // A code outside the table falls back to the first slot. For example, d = 3 takes characters
    // 24 to 35 of the distribution table.
    const int32_t d = a.hglm_dist >= 1 && a.hglm_dist <= 4 ? a.hglm_dist : 1;
    const int32_t l = a.hglm_link >= 1 && a.hglm_link <= 7 ? a.hglm_link : 1;
    add(err, Msg("HGLM random terms: " + std::string(kHglmDist + 12 * (d - 1), 12) + " with " +
                 std::string(kHglmLink + 8 * (l - 1), 8) + " link")
                 .type(error_handler_type::kNotice));
    add(err, Msg("Dispersion model: Gamma with LOGN link").type(error_handler_type::kContinuation));
    if (a.exact) add(err, Msg("Using EXACT likelihood method").type(error_handler_type::kNotice));
  }
  overdispersion_line(err, a);
}

// The older set-up. Its binomial branch neither detects counts nor shrinks the mean. Its negative
// binomial branch maps the square-root code to LNR. Only trait 1 reports, and only the family line
// and the overdispersion notice.
void initgl(error_handler_type::error_handler& err, InitqlArgs& a) {
  set_text(a.family_text, "Normal; Identity");
  set_text(a.variance_text, "  ");
  double m = a.start_mean;
  a.eta0 = m;
  if (a.family == kBinomial) {
    if (m > kHigh) m = 0.5;
    probability_start(a, m, kBinomialTexts);
  } else if (a.family == kNegativeBinomial) {
    if (m < kLow) m = kFloor;
    if (a.phi <= 0.0 || !std::isfinite(a.phi)) a.phi = 1.0;
    if (a.link == kIdentity) {
      set_text(a.family_text, "Negative Binomial; Identity  Mu=XB=PHI(1-P)/P");
      a.eta0 = m;
    } else if (a.link == kLog) {
      set_text(a.family_text, "Negative Binomial; Log  Mu=exp(XB)=PHI(1-P)/P");
      a.eta0 = std::log(m);
    } else if (a.link == kInverse) {
      set_text(a.family_text, "Negative Binomial; Inverse   Mu=1/XB=PHI(1-P)/P");
      a.eta0 = 1.0 / m;
    } else if (a.link == kSqrt) {
      a.link = kLnr;
      set_text(a.family_text, "Negative Binomial; LNR Mu=-1/(1-EXP(-XB))=PHI(1-P)/P");
      a.eta0 = -std::log((m + 1.0) / m);
    } else {
      a.link = kLog;
      set_text(a.family_text, "Negative Binomial; INR   Mu=1/XB-1=PHI(1-P)/P");
      a.eta0 = 1.0 / (m + 1.0);
    }
  } else if (a.family == kMultinomial && a.link == kProbit) {
    if (m > kHigh) m = 0.5;
    set_text(a.family_text, "Cum. Multinomial ; Probit P=Normal Integral(XB)");
    a.eta0 = std::log(m / (1.0 - m)) / kProbitScale;
  } else {
    choose(a, m);
    // `choose` may have set a variance text; `initgl` blanks it again.
    set_text(a.variance_text, "  ");
  }
  if (a.trait != 1) return;
  add(err, Msg("Distribution and link: " + trim_right(a.family_text)).type(error_handler_type::kNotice));
  overdispersion_line(err, a);
}

}  // namespace glm
