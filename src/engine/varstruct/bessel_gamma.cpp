// Bessel, gamma and digamma functions of the Matérn correlation. The Chebyshev tables are the
// expansions of Gamma(1 + y) - 0.9375 and psi(1 + y) on 0 <= y <= 1, of
// x (ln Gamma(x) - (x - 1/2) ln x + x - ln sqrt(2 pi)) in 2 (10/x)^2 - 1 for x >= 10 and of
// psi(x) - ln x + 1/(2x) in 8/x^2 - 1 for x >= 2; they were computed at 50 digits (Chebyshev
// interpolation at 160 nodes) and rounded.
// The Bessel K pair of fractional order comes from Temme's series (x <= 2) or Steed's continued
// fraction (x > 2); I follows from its own continued fraction and the Wronskian with K.
#include "engine/varstruct/bessel_gamma.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/model/messages/core_messages.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/text/fortran_format.h"

namespace bessel_gamma {

using lumexa::View1;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kSq2pil = 0.9189385332046728;  // ln sqrt(2 pi)
constexpr double kEpsK = 2.22e-16;
constexpr double kXinfK = 1.79e308;
// rkbesl accepts unscaled K (ize = 1) only up to this x; the scaled form (ize = 2) has no upper
// bound on x.
constexpr double kXmaxK = 705.342;
// rkbesl sets any order below this to exactly 0 before forming the pair.
constexpr double kSqxminK = 1.49e-154;
// The I routine keeps the single-precision era limits of its published form.
constexpr double kExpargI = 88.0;
// ribesl accepts x up to kExpargI for unscaled I (ize = 1) and up to kXlargeI for scaled I (ize =
// 2).
constexpr double kXlargeI = 1e4;
// Below this x, ribesl uses the two-term power series instead of the continued fraction.
constexpr double kRtnsigI = 1e-4;
// 0.1 as a single-precision literal, widened.
constexpr double kTenthF = 0.10000000149011612;

// Every message of this file goes through here. The caller's level is passed on unchanged, and the
// caller keeps computing afterwards.
void msg(error_handler_type::error_handler& err, const char* text, int32_t level) { w6verror(err, text, level); }

// dgamma evaluates this at 2y - 1 for y in [0, 1) and adds 0.9375. gamma_state trims the sum to
// ngam terms.
constexpr double kGamcs[42] = {
    8.5711955909893314e-3,
    4.4153813248410068e-3,
    5.6850436815993634e-2,
    -4.2198353964185605e-3,
    1.3268081812124602e-3,
    -1.8930245297988804e-4,
    3.6069253274412453e-5,
    -6.0567619044608642e-6,
    1.0558295463022833e-6,
    -1.811967365542384e-7,
    3.1177249647153223e-8,
    -5.3542196390196871e-9,
    9.1932755198595889e-10,
    -1.5779412802883398e-10,
    2.7079806229349545e-11,
    -4.6468186538257301e-12,
    7.9733501920074197e-13,
    -1.368078209830916e-13,
    2.3473194865638007e-14,
    -4.0274326149490669e-15,
    6.9100517473721009e-16,
    -1.1855845002219929e-16,
    2.034148542496374e-17,
    -3.4900543417174058e-18,
    5.9879938564853056e-19,
    -1.0273780578722281e-19,
    1.7627028160605298e-20,
    -3.0243206537353063e-21,
    5.1889146602183978e-22,
    -8.9027708424565767e-23,
    1.5274740684933426e-23,
    -2.620731256187363e-24,
    4.4964640478305358e-25,
    -7.7147127313369087e-26,
    1.3236354531260443e-26,
    -2.2709994129427483e-27,
    3.8964189980016513e-28,
    -6.6851981151096377e-29,
    1.1469986630894358e-29,
    -1.9679385862325896e-30,
    3.3764488164843627e-31,
    -5.7930703167801231e-32,
};
// d9lgmc evaluates this at 2 (10/x)^2 - 1 and divides the sum by x. Only the first nalgm terms are
// used.
constexpr double kAlgmcs[15] = {
    1.6663894804518632e-1,
    -1.3849481760675638e-5,
    9.8108256469247294e-9,
    -1.8091294755724942e-11,
    6.2210980418926052e-14,
    -3.3996150054177219e-16,
    2.6831819984826987e-18,
    -2.8680424353346433e-20,
    3.9628370610464349e-22,
    -6.831888753985773e-24,
    1.4292273559424001e-25,
    -3.5475981581006874e-27,
    1.0256800579247236e-28,
    -3.4011022351910102e-30,
    1.2766421191424051e-31,
};
// psi evaluates this at 2f - 1 for f in [0, 1), giving psi(1 + f) directly.
constexpr double kPsics[23] = {
    -3.8057080835217922e-2,
    4.9141539302938713e-1,
    -5.681574782124473e-2,
    8.3578212259143131e-3,
    -1.3332328579943426e-3,
    2.2031328706930825e-4,
    -3.7040238178456884e-5,
    6.2837936548549899e-6,
    -1.071263908506185e-6,
    1.8312839465484166e-7,
    -3.135350936180851e-8,
    5.3728087762007766e-9,
    -9.2116814159784276e-10,
    1.5798126521481823e-10,
    -2.7098646132380443e-11,
    4.6487228599096835e-12,
    -7.975272563830369e-13,
    1.3682723857476992e-13,
    -2.3475156060658973e-14,
    4.0276307155603541e-15,
    -6.9102518531179038e-16,
    1.185604713886335e-16,
    -2.0341689616261559e-17,
};
// psi evaluates this at 8/y^2 - 1 for y >= 2. With the trailing 0.0, inits stops at entry 15
// without a warning, because the zero alone never exceeds eta.
constexpr double kApsics[16] = {
    -2.0474904467818467e-2,
    -1.0180127153485878e-2,
    5.5971872538757899e-5,
    -1.2917176570869153e-6,
    5.728586068743287e-8,
    -3.8213539514203861e-9,
    3.3974342402722174e-10,
    -3.7483843796129766e-11,
    4.8990707910684597e-12,
    -7.3445500568640219e-13,
    1.2338025506527893e-13,
    -2.2820742143332375e-14,
    4.5848977094911717e-15,
    -9.8990677485814216e-16,
    2.2770820507307765e-16,
    0.0,
};

// Taylor coefficients of 1/Gamma(1 + z) about 0 (computed at 50 digits); for |z| <= 1/2 the
// tail beyond the last one is below 1e-22.
constexpr double kRgam[25] = {
    1.0,
    5.7721566490153286e-1,
    -6.5587807152025388e-1,
    -4.2002635034095236e-2,
    1.6653861138229149e-1,
    -4.2197734555544337e-2,
    -9.6219715278769736e-3,
    7.2189432466630995e-3,
    -1.1651675918590651e-3,
    -2.1524167411495097e-4,
    1.2805028238811619e-4,
    -2.0134854780788239e-5,
    -1.2504934821426707e-6,
    1.1330272319816959e-6,
    -2.0563384169776071e-7,
    6.1160951044814158e-9,
    5.0020076444692229e-9,
    -1.1812745704870201e-9,
    1.0434267116911005e-10,
    7.7822634399050713e-12,
    -3.6968056186422057e-12,
    5.100370287454476e-13,
    -2.0583260535665068e-14,
    -5.348122539423018e-15,
    1.2267786282382608e-15,
};

// Wraps a raw table as a view. Every caller indexes it from 1 to n.
View1<const double> table(const double* a, int32_t n) { return View1<const double>(a, n); }

// Chebyshev recurrence shared by dcsevl and csevl.
double clenshaw(double x, View1<const double> a, int32_t n) {
  const double twox = 2.0 * x;
  double b0 = 0.0, b1 = 0.0, b2 = 0.0;
  // Runs from a(n) down to a(1). Returning 0.5 (b0 - b2) halves the first coefficient. With n = 2
  // the loop gives b0 = 2x a(2) + a(1) and b2 = 0, so the result is x a(2) + 0.5 a(1).
  for (int32_t i = 1; i <= n; ++i) {
    b2 = b1;
    b1 = b0;
    b0 = twox * b1 - b2 + a(n + 1 - i);
  }
  return 0.5 * (b0 - b2);
}

// Gamma1 = (1/Gamma(1-mu) - 1/Gamma(1+mu)) / (2 mu) and Gamma2 = (1/Gamma(1-mu) + 1/Gamma(1+mu))
// / 2, free of cancellation for small mu, |mu| <= 1/2.
void temme_gammas(double mu, double& g1, double& g2) {
  const double m2 = mu * mu;
  double odd = 0.0, even = 0.0;
  // Horner in mu^2 over kRgam[1..24]. Odd indices build c1 + c3 mu^2 + ..., and even indices build
  // c2 + c4 mu^2 + .... kRgam[0] = 1 enters g2 as the leading 1.
  for (int k = 24; k >= 1; --k) {
    if (k % 2 == 1)
      odd = odd * m2 + kRgam[k];
    else
      even = even * m2 + kRgam[k];
  }
  // 1/Gamma(1 - mu) flips the sign of the odd powers, so the difference over 2 mu is minus the odd
  // part. The division by mu is never carried out, which is why mu = 0 is harmless.
  g1 = -odd;
  g2 = 1.0 + m2 * even;
}

// K_mu(x) and K_(mu+1)(x) for |mu| <= 1/2, x > 0, times exp(x) when scaled.
void k_pair_half(double x, double mu, bool scaled, double& k0, double& k1) {
  const double m2 = mu * mu;
  if (x <= 2.0) {
    const double x2 = 0.5 * x;
    const double pimu = kPi * mu;
    // pi mu / sin(pi mu) tends to 1; replacing it near mu = 0 avoids 0/0.
    const double fact = std::fabs(pimu) < 1e-8 ? 1.0 : pimu / std::sin(pimu);
    double d = -std::log(x2);
    double e = mu * d;
    // Same treatment for sinh(e)/e, where e = -mu ln(x/2).
    const double fact2 = std::fabs(e) < 1e-8 ? 1.0 : std::sinh(e) / e;
    double g1 = 0.0, g2 = 0.0;
    temme_gammas(mu, g1, g2);
    const double gampl = g2 - mu * g1;  // 1/Gamma(1+mu)
    const double gammi = g2 + mu * g1;  // 1/Gamma(1-mu)
    double f = fact * (g1 * std::cosh(e) + g2 * fact2 * d);
    double sum = f;
    // From here on e = (x/2)^(-mu), so p starts at Gamma(1 + mu) (x/2)^(-mu) / 2 and q at Gamma(1
    // - mu) (x/2)^mu / 2.
    e = std::exp(e);
    double p = 0.5 * e / gampl;
    double q = 0.5 / (e * gammi);
    double c = 1.0;
    d = x2 * x2;
    double sum1 = p;
    // Stops once a term falls below 1e-17 of the running sum, or after 500 terms.
    for (int i = 1; i <= 500; ++i) {
      const double di = i;
      f = (di * f + p + q) / (di * di - m2);
      c *= d / di;
      p /= di - mu;
      q /= di + mu;
      const double del = c * f;
      sum += del;
      // sum1 accumulates (x/2) K_(mu+1), hence the factor 2/x when k1 is formed.
      sum1 += c * (p - di * f);
      if (std::fabs(del) < std::fabs(sum) * 1e-17) break;
    }
    // The series gives unscaled values, so scaling multiplies by exp(x) afterwards.
    const double sc = scaled ? std::exp(x) : 1.0;
    k0 = sum * sc;
    k1 = sum1 * (2.0 / x) * sc;
    return;
  }
  // Steed's continued fraction with the sum of its convergents.
  double b = 2.0 * (1.0 + x);
  double d = 1.0 / b;
  double delh = d, h = d;
  double q1 = 0.0, q2 = 1.0;
  const double a1 = 0.25 - m2;
  double q = a1, c = a1;
  double a = -a1;
  double s = 1.0 + q * delh;
  // Stops when the latest addition to s is below 1e-17 of s, or after 100000 steps.
  for (int i = 2; i <= 100000; ++i) {
    a -= 2.0 * (i - 1);
    c = -a * c / i;
    const double qnew = (q1 - b * q2) / a;
    q1 = q2;
    q2 = qnew;
    q += c * qnew;
    b += 2.0;
    d = 1.0 / (b + a * d);
    delh = (b * d - 1.0) * delh;
    h += delh;
    const double dels = q * delh;
    s += dels;
    if (std::fabs(dels / s) < 1e-17) break;
  }
  h *= a1;
  // sqrt(pi/(2x))/s is already exp(x) K_mu. The unscaled form multiplies by exp(-x) instead.
  k0 = std::sqrt(kPi / (2.0 * x)) / s;
  if (!scaled) k0 *= std::exp(-x);
  // K_(mu+1) follows from K_mu and the continued-fraction value h, which is multiplied by a1 = 1/4
  // - mu^2 just above.
  k1 = k0 * (mu + x + 0.5 - h) / x;
}

// K_alpha(x) and K_(alpha+1)(x) for 0 <= alpha < 1.
void k_pair(double x, double alpha, bool scaled, double& k0, double& k1) {
  // Orders above 1/2 are shifted down by one so the pair routine always sees |mu| <= 1/2. For
  // alpha = 0.7, mu = -0.3 yields K_0.3 and K_0.7, and k1 = (1.4/x) K_0.7 + K_0.3.
  if (alpha <= 0.5) {
    k_pair_half(x, alpha, scaled, k0, k1);
    return;
  }
  double km = 0.0, ka = 0.0;  // K_(alpha-1) = K_(1-alpha) and K_alpha
  k_pair_half(x, alpha - 1.0, scaled, km, ka);
  k0 = ka;
  k1 = 2.0 * alpha / x * ka + km;
}

// K of orders order, order + 1, ... (count values, order >= 0) into out[0..count-1]; false when
// a value is not finite.
bool k_upward(double x, double order, int32_t count, bool scaled, double* out) {
  // For order 2.25, m = 2 and frac = 0.25. The pair (K_0.25, K_1.25) is raised twice to (K_2.25,
  // K_3.25) before output starts.
  const double m = std::floor(order);
  const double frac = order - m;
  double k0 = 0.0, k1 = 0.0;
  k_pair(x, frac, scaled, k0, k1);
  double o = frac;
  // Upward recurrence K_(o+1) = (2o/x) K_o + K_(o-1). All terms are positive, so no cancellation
  // grows.
  for (double j = 0; j < m; ++j) {
    const double k2 = 2.0 * (o + 1.0) / x * k1 + k0;
    k0 = k1;
    k1 = k2;
    o += 1.0;
  }
  // A non-finite value stops nothing. It only turns the result false; the remaining entries are
  // still written.
  bool ok = std::isfinite(k0);
  for (int32_t i = 0; i < count; ++i) {
    out[i] = k0;
    ok = ok && std::isfinite(k0);
    const double k2 = 2.0 * (o + 1.0) / x * k1 + k0;
    k0 = k1;
    k1 = k2;
    o += 1.0;
  }
  return ok;
}

// The series lengths and limits below are formed once per process (thread-safely, the language
// guarantees one initialisation) and never change after; a message of their set-up (the digamma
// series warns that its eta is too small) goes to the record of the call that formed them.
struct GammaState {
  // ngam is the kGamcs term count for dgamma. xmin and xmax are the dgamlm range. dxrel is the
  // relative distance to a negative integer below which dgamma warns of half precision.
  int32_t ngam = 0;
  double xmin = 0.0, xmax = 0.0, dxrel = 0.0;
};

struct LgmcState {
  // xbig is where the series term is dropped for 1/(12x), and xmax is where d9lgmc returns 0.
  int32_t nalgm = 0;
  double xbig = 0.0, xmax = 0.0;
};

struct PsiState {
  // These limits come from r1mach. Since r1mach gives 2e-300 for every index, xbig is about
  // 7.1e149 and dxrel about 1.4e-150.
  int32_t ntpsi = 0, ntapsi = 0;
  double xbig = 0.0, dxrel = 0.0;
};

const LgmcState& lgmc_state(error_handler_type::error_handler& err) {
  // The lambda runs on the first call only. err is the first caller's record, and later calls
  // neither repeat nor report the set-up.
  static const LgmcState s = [&err] {
    LgmcState t;
    t.nalgm = initds(err, table(kAlgmcs, 15), 15, static_cast<float>(d1mach(err, 3)));
    t.xbig = 1.0 / std::sqrt(d1mach(err, 3));
    t.xmax = std::exp(std::min(std::log(d1mach(err, 2) / 12.0), -std::log(12.0 * d1mach(err, 1))));
    return t;
  }();
  return s;
}

const GammaState& gamma_state(error_handler_type::error_handler& err) {
  static const GammaState s = [&err] {
    GammaState t;
    // eta is a tenth of d1mach(3), narrowed to float for initds.
    t.ngam = initds(err, table(kGamcs, 42), 42, 0.1f * static_cast<float>(d1mach(err, 3)));
    dgamlm(err, t.xmin, t.xmax);
    t.dxrel = std::sqrt(d1mach(err, 4));
    return t;
  }();
  return s;
}

const PsiState& psi_state(error_handler_type::error_handler& err) {
  static const PsiState s = [&err] {
    PsiState t;
    // Here eta is about 2e-301. kPsics ends in a coefficient near 2e-17, which already exceeds
    // eta, so all 23 terms are kept and the "too small" warning is issued.
    t.ntpsi = inits(err, table(kPsics, 23), 23, kTenthF * r1mach(err, 3));
    t.ntapsi = inits(err, table(kApsics, 16), 16, kTenthF * r1mach(err, 3));
    t.xbig = 1.0 / std::sqrt(r1mach(err, 3));
    t.dxrel = std::sqrt(r1mach(err, 4));
    return t;
  }();
  return s;
}

}  // namespace

double d1mach(error_handler_type::error_handler& err, int32_t i) {
  static constexpr double kD1[5] = {2.225073858507202e-308, 1.797693134862315e+308,
                                    1.110223024625157e-16, 2.220446049250313e-16,
                                    0.3010299956639812};
  // Indices outside 1..5 raise a level-2 message and return 1.0.
  if (i < 1 || i > 5) {
    msg(err, "Matern:D1MACH -- I OUT OF BOUNDS", 2);
    return 1.0;  // no table entry to read out there
  }
  return kD1[i - 1];
}

double r1mach(error_handler_type::error_handler& err, int32_t i) {
  if (i < 1 || i > 5) {
    msg(err, "Matern:R1MACH -- I OUT OF BOUNDS", 2);
    return 1.0;
  }
  // Every valid index returns the same value.
  return 2e-300;
}

int32_t i1mach(int32_t i) {
  static constexpr int32_t kI1[16] = {5,  6,          6,  0,  32,   4,     2,  31,
                                      2147483647, 2, 24, -125, 128, 53, -1021, 1024};
  // Unlike d1mach and r1mach, an index outside 1..16 returns 0 without any message.
  if (i < 1 || i > 16) return 0;
  return kI1[i - 1];
}

double dcsevl(error_handler_type::error_handler& err, double x, View1<const double> a, int32_t n) {
  // The checks only raise messages and evaluation goes on. n < 1 gives 0 because the loop does not
  // run.
  if (n < 1) msg(err, "Matern:DCSEVL  NUMBER OF TERMS LE 0", 2);
  if (n > 1000) msg(err, "Matern:DCSEVL  NUMBER OF TERMS GT 1000", 2);
  // An x outside [-1, 1] is only a level-1 message; the series is still summed there.
  if (x < -1.0 || x > 1.0) msg(err, "Matern:DCSEVL  X OUTSIDE (-1,+1)", 1);
  return clenshaw(x, a, n);
}

double csevl(error_handler_type::error_handler& err, double x, View1<const double> a, int32_t n) {
  if (n < 1) msg(err, "Matern:CSEVL   NUMBER OF TERMS LE 0", 2);
  if (n > 1000) msg(err, "Matern:CSEVL   NUMBER OF TERMS GT 1000", 2);
  if (x < -1.0 || x > 1.0) msg(err, "Matern:CSEVL   X OUTSIDE (-1,+1)", 1);
  return clenshaw(x, a, n);
}

int32_t initds(error_handler_type::error_handler& err, View1<const double> os, int32_t nos, float eta) {
  if (nos < 1) {
    msg(err, "Matern:INITDS  NUMBER OF COEFFICIENTS LT 1", 2);
    return 0;
  }
  // Sums magnitudes from the last coefficient backwards until they exceed eta. The returned i
  // keeps every term up to i, and the dropped tail sums to at most eta. The sum is kept in float.
  float sum = 0.0f;
  int32_t i = nos;
  for (; i >= 1; --i) {
    sum += std::fabs(static_cast<float>(os(i)));
    if (sum > eta) break;
  }
  if (i < 1) i = 1;  // every coefficient together stays below eta
  // i == nos means the last coefficient alone exceeds eta, so no term can be dropped.
  if (i == nos) {
    msg(err, "Matern:INITDS  ETA MAY BE TOO SMALL", 2);
    namespace ff = lumexa::fortran;
    lumexa::diagnostic_output() << " INITDS: " << ff::edit_i(i, 12) << ff::edit_i(nos, 12) << ff::edit_e(eta, 16, 8)
                                << ff::edit_e(sum, 16, 8) << '\n';
  }
  return i;
}

int32_t inits(error_handler_type::error_handler& err, View1<const double> os, int32_t nos, double eta) {
  if (nos < 1) {
    msg(err, "Matern:INITS   NUMBER OF COEFFICIENTS LT 1", 2);
    return 0;
  }
  double sum = 0.0;
  int32_t i = nos;
  // Same backward walk as initds, summed in double.
  for (; i >= 1; --i) {
    sum += std::fabs(os(i));
    if (sum > eta) break;
  }
  if (i < 1) i = 1;
  if (i == nos) msg(err, "Matern:INITS   ETA MAY BE TOO SMALL", 2);
  return i;
}

void dgamlm(error_handler_type::error_handler& err, double& xmin, double& xmax) {
  // Newton steps, at most 10, stop when the change is below 0.005. xmin starts at -ln d1mach(1),
  // about 708.4, and is negated with a 0.01 margin afterwards.
  const double alnsml = std::log(d1mach(err, 1));
  xmin = -alnsml;
  bool found = false;
  for (int i = 1; i <= 10 && !found; ++i) {
    const double xold = xmin;
    const double xln = std::log(xmin);
    xmin -= xmin * ((xmin + 0.5) * xln - xmin - 0.2258 + alnsml) / (xmin * xln + 0.5);
    found = std::fabs(xmin - xold) < 0.005;
  }
  // Failure to settle only raises a message; the last iterate is used.
  if (!found) msg(err, "Matern:DGAMLM  UNABLE TO FIND XMIN", 2);
  xmin = -xmin + 0.01;

  const double alnbig = std::log(d1mach(err, 2));
  xmax = alnbig;
  found = false;
  for (int i = 1; i <= 10 && !found; ++i) {
    const double xold = xmax;
    const double xln = std::log(xmax);
    xmax -= xmax * ((xmax - 0.5) * xln - xmax + 0.9189 - alnbig) / (xmax * xln - 0.5);
    found = std::fabs(xmax - xold) < 0.005;
  }
  if (!found) msg(err, "Matern:DGAMLM  UNABLE TO FIND XMAX", 2);
  xmax -= 0.01;
  // Limits xmin so that the reflection in dgamma never needs Gamma beyond xmax.
  xmin = std::max(xmin, -xmax + 1.0);
}

double d9lgmc(error_handler_type::error_handler& err, double x) {
  const LgmcState& s = lgmc_state(err);
  // An x below 10 only raises a message; the value is still formed from the series.
  if (x < 10.0) msg(err, "Matern:D9LGMC  X MUST BE GE 10", 2);
  if (x >= s.xmax) {
    msg(err, "Matern:D9LGMC  X SO BIG D9LGMC UNDERFLOWS", 1);
    return 0.0;
  }
  // At or beyond xbig, the series sum is replaced by its leading term 1/(12x).
  if (x < s.xbig) return dcsevl(err, 2.0 * (10.0 / x) * (10.0 / x) - 1.0, table(kAlgmcs, 15), s.nalgm) / x;
  return 1.0 / (12.0 * x);
}

double dgamma(error_handler_type::error_handler& err, double x) {
  const GammaState& s = gamma_state(err);
  double y = std::fabs(x);
  if (y <= 10.0) {
    // Series on [1, 2), recurrence to x.
    int32_t n = static_cast<int32_t>(x);
    // Turns truncation into floor for negative non-integers, so that y lies in [0, 1).
    if (x < 0.0) --n;
    y = x - n;
    --n;
    double g = 0.9375 + dcsevl(err, 2.0 * y - 1.0, table(kGamcs, 42), s.ngam);
    if (n == 0) return g;
    if (n > 0) {
      for (int32_t i = 1; i <= n; ++i) g *= y + i;
      return g;
    }
    n = -n;
    if (x == 0.0) msg(err, "Matern:DGAMMA  X IS 0", 2);
    if (x < 0.0 && x + n - 2 == 0.0) msg(err, "Matern:DGAMMA  X IS A NEGATIVE INTEGER", 2);
    if (x < -0.5 && std::fabs((x - std::trunc(x - 0.5)) / x) < s.dxrel)
      msg(err, "Matern:DGAMMA  ANSWER LT HALF PRECISION BECAUSE X TOO NEAR NEGATIVE INTEGER", 1);
    for (int32_t i = 1; i <= n; ++i) g /= x + (i - 1);  // x + i would round x away
    return g;
  }
  // Overflow is only reported; the formula below still runs.
  if (x > s.xmax) msg(err, "Matern:DGAMMA  X SO BIG GAMMA OVERFLOWS", 2);
  if (x < s.xmin) {
    msg(err, "Matern:DGAMMA  X SO SMALL GAMMA UNDERFLOWS", 1);
    return 0.0;
  }
  // Stirling's form with the correction d9lgmc(y) gives Gamma(|x|).
  double g = std::exp((y - 0.5) * std::log(y) - y + kSq2pil + d9lgmc(err, y));
  if (x > 0.0) return g;
  if (std::fabs((x - std::trunc(x - 0.5)) / x) < s.dxrel)
    msg(err, "Matern:DGAMMA  ANSWER LT HALF PRECISION, X TOO NEAR NEGATIVE INTEGER", 1);
  const double sinpiy = std::sin(kPi * y);
  if (sinpiy == 0.0) msg(err, "Matern:DGAMMA  X IS A NEGATIVE INTEGER", 2);
  // Reflection Gamma(-y) = -pi / (y sin(pi y) Gamma(y)).
  return -kPi / (y * sinpiy * g);
}

double w6vgam(error_handler_type::error_handler& err, double x) { return dgamma(err, x); }

double psi(error_handler_type::error_handler& err, double x) {
  const PsiState& s = psi_state(err);
  const double y = std::fabs(x);
  // x = 1.5 gives n = 0, so psi(1.5) is returned directly. x = 0.5 gives n = 1, and 1/0.5 is
  // subtracted from psi(1.5).
  if (y < 2.0) {
    int32_t n = static_cast<int32_t>(x);
    if (x < 0.0) --n;
    const double f = x - n;
    --n;
    double p = csevl(err, 2.0 * f - 1.0, table(kPsics, 23), s.ntpsi);
    if (n == 0) return p;
    n = -n;
    if (x == 0.0) msg(err, "Matern:PSI     X IS 0", 2);
    if (x < 0.0 && x + n - 2 == 0.0) msg(err, "Matern:PSI     X IS A NEGATIVE INTEGER", 2);
    if (x < -0.5 && std::fabs((x - std::trunc(x - 0.5)) / x) < s.dxrel)
      msg(err, "Matern:PSI   ANSWER LT HALF PRECISION BECAUSE X TOO NEAR NEGATIVE INTEGER", 1);
    for (int32_t i = 1; i <= n; ++i) p -= 1.0 / (x + (i - 1));
    return p;
  }
  double aux = 0.0;
  // Beyond xbig the Chebyshev correction is dropped, leaving ln y - 1/(2y).
  if (y < s.xbig) aux = csevl(err, 8.0 / (y * y) - 1.0, table(kApsics, 16), s.ntapsi);
  // For x = -y, psi(1 + y) = ln y + 1/(2y) + aux, written as -0.5/x. The cotangent term completes
  // the reflection psi(x) = psi(1 - x) - pi cot(pi x).
  if (x < 0.0) return std::log(y) - 0.5 / x + aux - kPi * std::cos(kPi * x) / std::sin(kPi * x);
  return std::log(x) - 0.5 / x + aux;
}

void ribesl(error_handler_type::error_handler& err, double x, double alpha, int32_t nb, int32_t ize, View1<double> b,
            int32_t& ncalc) {
  const bool ok_args = nb > 0 && x >= 0.0 && alpha >= 0.0 && alpha < 1.0 &&
                       ((ize == 1 && x <= kExpargI) || (ize == 2 && x <= kXlargeI));
  if (!ok_args) {
    // nb = 3 gives -1 and nb = -2 gives -3; b is left unwritten.
    ncalc = std::min(nb, 0) - 1;
    return;
  }
  ncalc = nb;
  if (x < kRtnsigI) {
    // Two terms of the power series; Gamma(alpha + k) by recurrence from Gamma(1 + alpha).
    const double halfx = 0.5 * x;
    const double x2 = halfx * halfx;
    double gam = dgamma(err, 1.0 + alpha);  // Gamma(alpha + k) at k = 1
    // At x = 0, I_0 is 1 and every positive order is 0.
    double pw = x > 0.0 ? std::pow(halfx, alpha) : (alpha == 0.0 ? 1.0 : 0.0);
    const double sc = ize == 2 ? std::exp(-x) : 1.0;
    for (int32_t k = 1; k <= nb; ++k) {
      const double order = alpha + k - 1;
      // The terms are (x/2)^o / Gamma(o + 1) times (1 + (x/2)^2 / (o + 1)). pw and gam both
      // advance with the order.
      b(k) = pw / gam * (1.0 + x2 / (order + 1.0)) * sc;
      pw *= halfx;
      gam *= order + 1.0;
    }
    return;
  }
  // I_(nu+1)/I_nu at the top order by its continued fraction, then downward recurrence (stable
  // for I) for the ratios below; the level comes from the Wronskian
  // I_alpha K_(alpha+1) + I_(alpha+1) K_alpha = 1/x.
  const double top = alpha + nb - 1;
  const double xi2 = 2.0 / x;
  double h = top / x;  // I'_top / I_top
  {
    const double tiny = 1e-300;
    // With alpha = 0 and nb = 1, top is 0 and h would start at 0. The continued fraction needs a
    // nonzero start.
    if (h < tiny) h = tiny;
    // Modified continued fraction: h is multiplied by c d until that factor is within 1e-16 of 1.
    double bb = xi2 * top, d = 0.0, c = h;
    for (int i = 1; i <= 200000; ++i) {
      bb += xi2;
      d = 1.0 / (bb + d);
      c = bb + 1.0 / c;
      const double del = c * d;
      h *= del;
      if (std::fabs(del - 1.0) < 1e-16) break;
    }
  }
  std::vector<double> ratio(static_cast<std::size_t>(nb) + 1, 0.0);  // ratio[k] = I_(a+k)/I_(a+k-1)
  // I'_nu / I_nu - nu/x equals I_(nu+1) / I_nu.
  double r = h - top / x;  // I_(top+1) / I_top
  ratio[static_cast<std::size_t>(nb)] = r;
  for (int32_t k = nb - 1; k >= 1; --k) {
    const double order = alpha + k;  // I_(order-1) = (2 order / x) I_order + I_(order+1)
    // Each step turns I_(order+1)/I_order into I_order/I_(order-1).
    r = 1.0 / (xi2 * order + r);
    ratio[static_cast<std::size_t>(k)] = r;
  }
  double k0 = 0.0, k1 = 0.0;
  k_pair(x, alpha, true, k0, k1);
  // With scaled K, solving the Wronskian for I_alpha gives exp(-x) I_alpha. ize = 1 undoes that
  // factor.
  double ia = 1.0 / (x * (k1 + ratio[1] * k0));  // exp(-x) I_alpha
  if (ize == 1) ia *= std::exp(x);
  b(1) = ia;
  // b(k) = b(k-1) times I_(alpha+k-1)/I_(alpha+k-2), which is ratio[k-1].
  for (int32_t k = 2; k <= nb; ++k) b(k) = b(k - 1) * ratio[static_cast<std::size_t>(k - 1)];
}

void rkbesl(double x, double alpha, int32_t nb, int32_t ize, View1<double> bk, int32_t& ncalc) {
  const bool ok_args = nb > 0 && alpha >= 0.0 && alpha < 1.0 && (ize == 1 || ize == 2) && x > 0.0 &&
                       (ize != 1 || x <= kXmaxK);
  if (!ok_args) {
    // nb = 3 gives -2 and nb = -1 gives -3; bk is left unwritten.
    ncalc = std::min(nb, 0) - 2;
    return;
  }
  if (alpha < kSqxminK) alpha = 0.0;
  double k0 = 0.0, k1 = 0.0;
  k_pair(x, alpha, ize == 2, k0, k1);
  if (!std::isfinite(k0) || k0 > kXinfK) {
    ncalc = 0;  // K_alpha itself overflows
    return;
  }
  // Successive ratios K_(o+1)/K_o = 2o/x + K_(o-1)/K_o stay finite where the values overflow.
  ncalc = 1;
  bk(1) = k0;
  double r = k1 / k0;
  double o = alpha + 1.0;
  bool held = true;
  for (int32_t k = 2; k <= nb; ++k) {
    // Values are stored while the next product stays within kXinfK. After the first refusal, every
    // later entry holds the ratio instead, and ncalc stays at the last stored value.
    if (held && std::isfinite(r) && bk(k - 1) <= kXinfK / r) {
      bk(k) = bk(k - 1) * r;
      ncalc = k;
    } else {
      held = false;
      bk(k) = r;
    }
    // With o one above the order just stored, 2o/x + 1/r moves the ratio up one order.
    r = 2.0 * o / x + 1.0 / r;
    o += 1.0;
  }
}

void d9knus(error_handler_type::error_handler& err, double xnu, double x, double& bknu, double& bknu1,
            int32_t& iswtch) {
  // iswtch is always 0 on return.
  iswtch = 0;
  bool ok = true;
  if (xnu < 0.0 || xnu >= 1.0) {
    msg(err, "Matern:D9KNUS  XNU MUST BE GE 0 AND LT 1", 2);
    ok = false;
  }
  if (x <= 0.0) {
    msg(err, "Matern:D9KNUS  X MUST BE GT 0", 2);
    ok = false;
  }
  if (!ok) {
    bknu = bknu1 = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  k_pair(x, xnu, true, bknu, bknu1);
  // The overflowing value is still returned after the message.
  if (!std::isfinite(bknu)) msg(err, "Matern:D9KNUS  X SO SMALL BESSEL K-SUB-XNU OVERFLOWS", 2);
}

void dbskes(error_handler_type::error_handler& err, double xnu, double x, int32_t nin, View1<double> bke) {
  bool ok = true;
  const double v = std::fabs(xnu);
  if (v >= 1.0) {
    msg(err, "Matern:DBSKES  ABS(XNU) MUST BE LT 1", 2);
    ok = false;
  }
  if (x <= 0.0) {
    msg(err, "Matern:DBSKES  X IS LE 0", 2);
    ok = false;
  }
  if (nin == 0) {
    msg(err, "Matern:DBSKES  N THE NUMBER IN THE SEQUENCE IS 0", 2);
    ok = false;
  }
  // On any failed check, bke is left unwritten.
  if (!ok) return;
  const int32_t n = nin < 0 ? -nin : nin;
  double k0 = 0.0, k1 = 0.0;
  int32_t sw = 0;
  d9knus(err, v, x, k0, k1, sw);
  bke(1) = k0;
  if (n == 1) return;
  // K is even in its order: the orders xnu + s, xnu + 2s, ... have magnitudes |xnu + s| + j.
  const double s = nin > 0 ? 1.0 : -1.0;
  const double start = std::fabs(xnu + s);
  if (start == 1.0 + v && !std::isfinite(k1)) msg(err, "Matern:DBSKES  X SO SMALL BESSEL K-SUB-XNU+1 OVERFLOWS", 2);
  std::vector<double> seq(static_cast<std::size_t>(n - 1), 0.0);
  // The sequence is recomputed from start rather than reusing k1 from d9knus.
  if (!k_upward(x, start, n - 1, true, seq.data()))
    msg(err, "Matern:DBSKES  X SO SMALL OR ABS(NU) SO BIG THAT BESSEL K-SUB-NU OVERFLOWS", 2);
  for (int32_t i = 2; i <= n; ++i) bke(i) = seq[static_cast<std::size_t>(i - 2)];
}

void dbesks(error_handler_type::error_handler& err, double xnu, double x, int32_t nin, View1<double> bk,
            int32_t scaling) {
  // Formed once, on the first call, with that call's err; it is about 708.4.
  static const double xmax = -std::log(d1mach(err, 1));
  // Underflow is reported together with a diagnostic line, and the sequence is still formed.
  if (x > xmax) {
    msg(err, "Matern:DBESKS X SO BIG BESSEL K UNDERFLOWS", 2);
    namespace ff = lumexa::fortran;
    lumexa::diagnostic_output() << " DBESKS" << ff::edit_e(x, 25, 16) << ff::edit_e(xmax, 25, 16)
                                << '\n';
  }
  dbskes(err, xnu, x, nin, bk);
  // dbskes returned scaled values; scaling = 1 multiplies by exp(-x) to remove the scaling.
  if (scaling != 1) return;
  const double expxi = std::exp(-x);
  const int32_t n = nin < 0 ? -nin : nin;
  // Repeats the argument checks of dbskes, since on failure it wrote nothing into bk.
  if (std::fabs(xnu) >= 1.0 || x <= 0.0 || n == 0) return;  // nothing was formed
  for (int32_t i = 1; i <= n; ++i) bk(i) *= expxi;
}

}  // namespace bessel_gamma
