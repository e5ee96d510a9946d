// Bessel, gamma, log-gamma and digamma values against R (besselK, besselI, gamma, lgamma,
// digamma; printed with digits = 17), the Stirling series for the log-gamma correction, and the
// messages of the argument checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/varstruct/bessel_gamma.h"
#include "test_context.h"

namespace eh = error_handler_type;
namespace bg = bessel_gamma;
using lumexa::View1;

namespace {

// Counts how many recorded messages have exactly this text. Messages are read by index from 1
// through einfo.count, so an empty handler gives 0. The first-call test needs an exact count of 1
// to show that a message is raised once and not repeated.
int count_text(const std::string& text) {
  int n = 0;
  for (int i = 1; i <= lumexa_test::context().einfo.count; ++i)
    if (lumexa_test::context().einfo.text(i) == text) ++n;
  return n;
}

// Requires both the exact text and the exact type number on the same message. A message with
// matching text but another type is not enough, so the assertions distinguish the type-2 messages
// from the type-3 ones.
bool has_message(const std::string& text, int type) {
  for (int i = 1; i <= lumexa_test::context().einfo.count; ++i)
    if (lumexa_test::context().einfo.text(i) == text && lumexa_test::context().einfo.type(i) == type) return true;
  return false;
}

void expect_rel(double got, double want, double tol, const std::string& what) {
  if (want == 0.0)
    EXPECT_EQ(got, 0.0) << what;
  else
    EXPECT_NEAR(got / want, 1.0, tol) << what << " got " << got << " want " << want;
}

// Each test starts and ends with an empty handler. This lets every later check that einfo.count is
// 0, or that a message is present, see only what that test raised.
class BesselGamma : public ::testing::Test {
 protected:
  void SetUp() override { lumexa_test::context().einfo = eh::error_handler(); }
  void TearDown() override { lumexa_test::context().einfo = eh::error_handler(); }
};

}  // namespace

// Runs in a fresh process so that the digamma set-up is really the first of the library.
TEST(BesselGammaFirstCall, DigammaSetUpWarnsOnce) {
  // The threadsafe style re-executes the test binary for the child, rather than forking the
  // current process. The child therefore starts with no library state from earlier tests that may
  // already have called psi.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child folds three conditions into its exit status. After the first psi call the set-up
  // message must be present exactly once with type 3. It must still be there only once after a
  // second psi call. psi(1) must equal minus the Euler–Mascheroni constant within 1e-15. Output is
  // captured, and the empty pattern accepts any stderr.
  EXPECT_EXIT(
      {
        lumexa::DiagnosticCapture quiet;
        lumexa_test::context().einfo = eh::error_handler();
        const double p = bg::psi(lumexa_test::context().einfo, 1.0);
        const bool first = count_text("Matern:INITS   ETA MAY BE TOO SMALL") == 1 &&
                           has_message("Matern:INITS   ETA MAY BE TOO SMALL", 3);
        bg::psi(lumexa_test::context().einfo, 0.5);
        const bool once = count_text("Matern:INITS   ETA MAY BE TOO SMALL") == 1;
        std::exit(first && once && std::fabs(p + 0.57721566490153286) < 1e-15 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Every comparison in this test is exact, so d1mach must return bit for bit the literals written
// here. Only index 4 is built exactly, as 2^-52 via ldexp.
TEST_F(BesselGamma, MachineConstants) {
  EXPECT_EQ(bg::d1mach(lumexa_test::context().einfo, 1), 2.225073858507202e-308);
  EXPECT_EQ(bg::d1mach(lumexa_test::context().einfo, 2), 1.797693134862315e+308);
  EXPECT_EQ(bg::d1mach(lumexa_test::context().einfo, 3), 1.110223024625157e-16);
  EXPECT_EQ(bg::d1mach(lumexa_test::context().einfo, 4), std::ldexp(1.0, -52));
  EXPECT_EQ(bg::d1mach(lumexa_test::context().einfo, 5), 0.3010299956639812);
  // r1mach gives the same value for every valid index 1 through 5.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(bg::r1mach(lumexa_test::context().einfo, i), 2e-300);
  // Table expected from i1mach, indexed from 1 as the function is.
  const int i1[16] = {5, 6, 6, 0, 32, 4, 2, 31, 2147483647, 2, 24, -125, 128, 53, -1021, 1024};
  for (int i = 1; i <= 16; ++i) EXPECT_EQ(bg::i1mach(i), i1[i - 1]) << i;
  // No valid index of any of the three functions may raise a message.
  EXPECT_EQ(lumexa_test::context().einfo.count, 0);
  // Both 0 and 6 lie just outside 1..5, one on each side. r1mach falls back to 1.0 after its
  // type-3 message. The value d1mach returns here is not checked, only its message.
  for (int bad : {0, 6}) {
    lumexa_test::context().einfo = eh::error_handler();
    EXPECT_EQ(bg::r1mach(lumexa_test::context().einfo, bad), 1.0);
    EXPECT_TRUE(has_message("Matern:R1MACH -- I OUT OF BOUNDS", 3));
    lumexa_test::context().einfo = eh::error_handler();
    bg::d1mach(lumexa_test::context().einfo, bad);
    EXPECT_TRUE(has_message("Matern:D1MACH -- I OUT OF BOUNDS", 3));
  }
}

TEST_F(BesselGamma, ChebyshevSumAndTermCount) {
  // 0.5 a1 + a2 T1 + a3 T2 + a4 T3 at x = 0.3: T1 = 0.3, T2 = -0.82, T3 = -0.792.
  const double a[4] = {2.0, 0.5, -0.25, 0.125};
  // 1 + 0.15 + 0.205 - 0.099 = 1.256. The first coefficient is halved, and T2 = 2(0.09) - 1 and T3
  // = 4(0.027) - 0.9 come from the Chebyshev recurrence.
  const double want = 1.0 + 0.5 * 0.3 + 0.25 * 0.82 - 0.125 * 0.792;
  // The double-precision and the single-name evaluators must agree with the hand sum to 1e-15.
  EXPECT_NEAR(bg::dcsevl(lumexa_test::context().einfo, 0.3, View1<const double>(a, 4), 4), want, 1e-15);
  EXPECT_NEAR(bg::csevl(lumexa_test::context().einfo, 0.3, View1<const double>(a, 4), 4), want, 1e-15);
  EXPECT_EQ(lumexa_test::context().einfo.count, 0);
  bg::dcsevl(lumexa_test::context().einfo, 1.0, View1<const double>(a, 4), 4);  // the ends themselves are inside
  EXPECT_EQ(lumexa_test::context().einfo.count, 0);
  // A point barely past +1 is still evaluated, but it records a type-2 range message. Its value is
  // not checked.
  bg::dcsevl(lumexa_test::context().einfo, 1.0000001, View1<const double>(a, 4), 4);
  EXPECT_TRUE(has_message("Matern:DCSEVL  X OUTSIDE (-1,+1)", 2));
  // One call raises two messages: the range message at type 2 for x = -1.5, and the term-count
  // message at type 3 for zero terms.
  bg::csevl(lumexa_test::context().einfo, -1.5, View1<const double>(a, 4), 0);
  EXPECT_TRUE(has_message("Matern:CSEVL   X OUTSIDE (-1,+1)", 2));
  EXPECT_TRUE(has_message("Matern:CSEVL   NUMBER OF TERMS LE 0", 3));
  // Terms from the end until their magnitudes pass eta.
  const double c[5] = {1.0, 1e-3, 1e-6, 1e-9, 1e-12};
  lumexa_test::context().einfo = eh::error_handler();
  // From the end, 1e-12 and 1e-9 stay under 1e-8, and adding 1e-6 passes it. That gives 3 terms
  // whether the magnitudes are compared singly or summed.
  EXPECT_EQ(bg::inits(lumexa_test::context().einfo, View1<const double>(c, 5), 5, 1e-8), 3);
  // The float eta variant must find the same count as the double one.
  EXPECT_EQ(bg::initds(lumexa_test::context().einfo, View1<const double>(c, 5), 5, 1e-8f), 3);
  EXPECT_EQ(lumexa_test::context().einfo.count, 0);
  // Captures printed diagnostics, since initds also writes a line beginning "INITDS: " besides
  // recording a message.
  lumexa::DiagnosticCapture out;
  // With eta 1e-13, even the last term, 1e-12, passes it. All 5 terms are kept and the warning is
  // recorded.
  EXPECT_EQ(bg::initds(lumexa_test::context().einfo, View1<const double>(c, 5), 5, 1e-13f), 5);
  EXPECT_TRUE(has_message("Matern:INITDS  ETA MAY BE TOO SMALL", 3));
  EXPECT_NE(out.text().find("INITDS: "), std::string::npos);
  // einfo is not reset here, so the handler holds both the INITDS and the INITS warning when this
  // one is looked up.
  EXPECT_EQ(bg::inits(lumexa_test::context().einfo, View1<const double>(c, 5), 5, 1e-13), 5);
  EXPECT_TRUE(has_message("Matern:INITS   ETA MAY BE TOO SMALL", 3));
}

TEST_F(BesselGamma, GammaAgainstR) {
  struct Case {
    double x, g;
  };
  // Covers negative non-integers, a tiny argument where Gamma is about 1/x - 0.577, values around
  // 10, and 171.5, whose Gamma is just under the largest double.
  const Case cases[] = {
      {-30.699999999999999, -1.3275373492819093e-33},
      {-12.300000000000001, -3.786145218746385e-09},
      {-3.5, 0.27008820585226911},
      {-1.5, 2.3632718012073548},
      {-0.5, -3.5449077018110322},
      {1e-08, 99999999.422784343},
      {0.29999999999999999, 2.9915689876875908},
      {1, 1},
      {1.5, 0.88622692545275805},
      {2, 1},
      {3.7000000000000002, 4.170651783796604},
      {9.9000000000000004, 289867.70384010958},
      {10, 362880},
      {10.5, 1133278.3889487833},
      {25.300000000000001, 1.6227771176708832e+24},
      {100, 9.3326215443944039e+155},
      {171.5, 9.4833675668258129e+307},
  };
  // Relative tolerance 2e-14 against R for every case, including the negative ones.
  for (const auto& c : cases) expect_rel(bg::dgamma(lumexa_test::context().einfo, c.x), c.g, 2e-14, "gamma " + std::to_string(c.x));
  // w6vgam must equal dgamma exactly, not merely within tolerance.
  for (const auto& c : cases) EXPECT_EQ(bg::w6vgam(lumexa_test::context().einfo, c.x), bg::dgamma(lumexa_test::context().einfo, c.x));
  // None of these arguments, including 171.5 and -30.7, may raise a message.
  EXPECT_EQ(lumexa_test::context().einfo.count, 0);
}

TEST_F(BesselGamma, LogGammaCorrectionAgainstStirlingSeries) {
  // sum B_2k / (2k (2k - 1) x^(2k - 1)), k = 1..8: beyond x = 10 the next term is below 1e-17.
  const double coef[8] = {1.0 / 12, -1.0 / 360, 1.0 / 1260, -1.0 / 1680,
                          1.0 / 1188, -691.0 / 360360, 1.0 / 156, -3617.0 / 122400};
  // All points are at or above 10, the lower limit d9lgmc accepts.
  for (double x : {10.0, 12.5, 50.0, 1e3, 1e8, 1e12}) {
    double s = 0.0;
    // Horner in 1/x^2. Dividing s by x gives coef0/x + coef1/x^3 + ... For x = 10 this is about
    // 1/120 - 1/360000 + 7.9e-9 ≈ 0.00833056.
    for (int k = 7; k >= 0; --k) s = s / (x * x) + coef[k];
    expect_rel(bg::d9lgmc(lumexa_test::context().einfo, x), s / x, 1e-14, "d9lgmc " + std::to_string(x));
  }
  // With the correction the Stirling formula gives R's lgamma.
  const double lg[][2] = {{10, 12.801827480081469},  {12.5, 18.734347511936448}, {30.25, 72.104204742007994},
                          {171.5, 709.14316303092835}, {1e3, 5905.2204232091808}, {1e6, 12815504.569147611}};
  // The constant 0.918938... is ln(sqrt(2 pi)), so the expression is Stirling's log-gamma plus the
  // correction. It must match R's lgamma to a relative 1e-13, up to x = 1e6.
  for (const auto& c : lg) {
    const double x = c[0];
    expect_rel((x - 0.5) * std::log(x) - x + 0.91893853320467274 + bg::d9lgmc(lumexa_test::context().einfo, x), c[1], 1e-13,
               "lgamma " + std::to_string(x));
  }
  // No point of either loop may have raised a message.
  EXPECT_EQ(lumexa_test::context().einfo.count, 0);
  // 5 is below the limit of 10, which gives a type-3 message. The returned value is not checked.
  bg::d9lgmc(lumexa_test::context().einfo, 5.0);
  EXPECT_TRUE(has_message("Matern:D9LGMC  X MUST BE GE 10", 3));
}

TEST_F(BesselGamma, GammaLimitsAndPoles) {
  double xmin = 0.0, xmax = 0.0;
  // dgamlm writes both bounds through its reference arguments. Their zero start values would fail
  // the checks below if nothing were written.
  bg::dgamlm(lumexa_test::context().einfo, xmin, xmax);
  // Gamma(xmax) just below the largest double, Gamma(xmin) just above the smallest.
  EXPECT_GT(xmax, 171.0);
  EXPECT_LT(xmax, 171.7);
  EXPECT_LT(xmin, -170.0);
  EXPECT_EQ(lumexa_test::context().einfo.count, 0);
  // Zero gives a type-3 message and the call still returns, with an infinite value.
  EXPECT_TRUE(std::isinf(bg::dgamma(lumexa_test::context().einfo, 0.0)));  // the division by zero goes on after the message
  EXPECT_TRUE(has_message("Matern:DGAMMA  X IS 0", 3));
  lumexa_test::context().einfo = eh::error_handler();
  bg::dgamma(lumexa_test::context().einfo, -3.0);
  // An exact negative integer here gives the type-3 message.
  EXPECT_TRUE(has_message("Matern:DGAMMA  X IS A NEGATIVE INTEGER", 3));
  lumexa_test::context().einfo = eh::error_handler();
  // Being within 1e-10 of -3 is not a pole, but it gives a type-2 precision message.
  bg::dgamma(lumexa_test::context().einfo, -3.0 + 1e-10);
  EXPECT_TRUE(has_message("Matern:DGAMMA  ANSWER LT HALF PRECISION BECAUSE X TOO NEAR NEGATIVE INTEGER", 2));
  lumexa_test::context().einfo = eh::error_handler();
  bg::dgamma(lumexa_test::context().einfo, -20.0);
  // For -20 the recorded text is the comma variant of the precision message at type 2. It is not
  // the negative-integer one, and the exact-text match keeps the two wordings apart.
  EXPECT_TRUE(has_message("Matern:DGAMMA  ANSWER LT HALF PRECISION, X TOO NEAR NEGATIVE INTEGER", 2));
  lumexa_test::context().einfo = eh::error_handler();
  // Below xmin the result is exactly zero, with a type-2 underflow message.
  EXPECT_EQ(bg::dgamma(lumexa_test::context().einfo, -180.5), 0.0);
  EXPECT_TRUE(has_message("Matern:DGAMMA  X SO SMALL GAMMA UNDERFLOWS", 2));
  lumexa_test::context().einfo = eh::error_handler();
  // 200 lies above xmax, which the limits test puts under 171.7. This gives a type-3 overflow
  // message.
  bg::dgamma(lumexa_test::context().einfo, 200.0);
  EXPECT_TRUE(has_message("Matern:DGAMMA  X SO BIG GAMMA OVERFLOWS", 3));
}

TEST_F(BesselGamma, DigammaAgainstR) {
  // Calling psi once and then clearing the handler absorbs any one-time set-up message. This keeps
  // the later count check at zero.
  bg::psi(lumexa_test::context().einfo, 1.0);  // the set-up's own message is checked in a fresh process
  lumexa_test::context().einfo = eh::error_handler();
  struct Case {
    double x, p;
  };
  // Covers negative non-integers, a tiny argument near -1/x - 0.5772, the neighbourhood of 2
  // (1.999 and 2), and 1e20, where psi is close to ln x.
  const Case cases[] = {
      {-3.7000000000000002, -0.8450768588704145},
      {-2.5, 1.1031566406452442},
      {-0.5, 0.036489973978577089},
      {9.9999999999999995e-07, -1000000.57721402},
      {0.25, -4.2274535333762655},
      {0.5, -1.9635100260214231},
      {1, -0.57721566490153231},
      {1.5, 0.036489973978576895},
      {1.9990000000000001, 0.42213919889235552},
      {2, 0.42278433509846747},
      {2.5, 0.70315664064524341},
      {7, 1.8727843350984674},
      {50, 3.901989673427892},
      {10000, 9.2102903711428503},
      {1e+20, 46.051701859880914},
  };
  // The allowance is absolute 2e-14 while |p| < 1 and relative beyond that. At x = 1e-6 it is
  // 2e-14 * 1e6 = 2e-8.
  for (const auto& c : cases)
    EXPECT_NEAR(bg::psi(lumexa_test::context().einfo, c.x), c.p, 2e-14 * std::max(1.0, std::fabs(c.p))) << c.x;
  // Only the invalid arguments below may produce messages.
  EXPECT_EQ(lumexa_test::context().einfo.count, 0);
  bg::psi(lumexa_test::context().einfo, 0.0);
  EXPECT_TRUE(has_message("Matern:PSI     X IS 0", 3));
  // The handler is not cleared after the zero case, so both texts are present when this one is
  // looked up.
  bg::psi(lumexa_test::context().einfo, -1.0);
  EXPECT_TRUE(has_message("Matern:PSI     X IS A NEGATIVE INTEGER", 3));
}

TEST_F(BesselGamma, BesselKFractionalOrderAgainstR) {
  // x, alpha, K_alpha(x), exp(x) K_alpha(x); the Temme series and the continued fraction meet at
  // x = 2.
  struct Case {
    // x, order, unscaled K and exp(x)-scaled K for the same point.
    double x, nu, k, ks;
  };
  // Five orders from 0 to 0.999 at x from 0.001 to 500, with 1.9, 2 and 2.1 bracketing the change
  // of method.
  const Case cases[] = {
      {0.001, 0, 7.0236888005623817, 7.0307160023782522},
      {0.10000000000000001, 0, 2.4270690247020168, 2.6823261022628948},
      {0.5, 0, 0.92441907122766587, 1.5241093857739096},
      {1, 0, 0.42102443824070834, 1.1444630798068949},
      {1.8999999999999999, 0, 0.12884597927604749, 0.86145061675175572},
      {2, 0, 0.11389387274953346, 0.84156821507077151},
      {2.1000000000000001, 0, 0.10078374088996694, 0.82301715253166208},
      {5, 0, 0.0036910983340425942, 0.54780756431351896},
      {10, 0, 1.7780062316167654e-05, 0.39163193443659866},
      {30, 0, 2.1324774964630563e-14, 0.2278866656162537},
      {100, 0, 4.6566282291759019e-45, 0.12517562165912657},
      {500, 0, 3.9923216091177927e-219, 0.056035915417234516},
      {0.001, 0.25, 11.756476271934458, 11.768238628404433},
      {0.10000000000000001, 0.25, 2.685156871876059, 2.9675572852683985},
      {0.5, 0.25, 0.9603163249318859, 1.583293951515776},
      {1, 0.25, 0.43073977444858547, 1.1708721016781376},
      {1.8999999999999999, 0.25, 0.13060056344708001, 0.87318158130937329},
      {2, 0.25, 0.11537827684085677, 0.85253656017504165},
      {2.1000000000000001, 0.25, 0.10204331893431771, 0.83330308085997018},
      {5, 0.25, 0.0037123027320318403, 0.55095457600597131},
      {10, 0.25, 1.7833184439806391e-05, 0.39280202707587486},
      {30, 0.25, 2.1346641833090355e-14, 0.22812034535022682},
      {100, 0.25, 4.6580764515098396e-45, 0.12521455157193676},
      {500, 0.25, 3.9925708880140925e-219, 0.056039414276423727},
      {0.001, 0.5, 39.593659513116627, 39.633272976060098},
      {0.10000000000000001, 0.5, 3.5861668387972596, 3.9633272976060105},
      {0.5, 0.5, 1.0750476034999201, 1.7724538509055159},
      {1, 0.5, 0.4610685044478946, 1.2533141373155003},
      {1.8999999999999999, 0.5, 0.13599521326566796, 0.9092496405495134},
      {2, 0.5, 0.11993777196806145, 0.88622692545275794},
      {2.1000000000000001, 0.5, 0.10590875899695357, 0.86486892119830072},
      {5, 0.5, 0.0037766133746428825, 0.56049912163979287},
      {10, 0.5, 1.7993478093705181e-05, 0.39633272976060108},
      {30, 0.5, 2.1412375659560111e-14, 0.22882280821594222},
      {100, 0.5, 4.6624238126346715e-45, 0.12533141373155002},
      {500, 0.5, 3.9933188180340821e-219, 0.056049912163979282},
      {0.001, 0.75, 183.23463852175823, 183.417964808146},
      {0.10000000000000001, 0.75, 5.5967025112681323, 6.1853128525744845},
      {0.5, 0.75, 1.2917498162179128, 2.1297353984214542},
      {1, 0.75, 0.5157753006959187, 1.4020226274497156},
      {1.8999999999999999, 0.75, 0.14543769639276688, 0.97238108601029982},
      {2, 0.75, 0.12790297862917904, 0.9450822843113319},
      {2.1000000000000001, 0.75, 0.11264942964507846, 0.91991438303554607},
      {5, 0.75, 0.0038861592549742762, 0.57675717180644781},
      {10, 0.75, 1.8263751436705311e-05, 0.40228589630544159},
      {30, 0.75, 2.1522377447115053e-14, 0.22999833952257034},
      {100, 0.75, 4.6696784032471657e-45, 0.12552642562537306},
      {500, 0.75, 3.9945656792292186e-219, 0.056067413010681647},
      {0.001, 0.999, 992.99797486496266, 993.99146950435613},
      {0.10000000000000001, 0.999, 9.8296111444133256, 10.863400372797893},
      {0.5, 0.999, 1.6545940877444725, 2.7279644668389862},
      {1, 0.999, 0.60148654594260464, 1.6350099478983788},
      {1.8999999999999999, 0.999, 0.15959238637252321, 1.0670178490781388},
      {2, 0.999, 0.13980897393168196, 1.0330563515151305},
      {2.1000000000000001, 0.999, 0.12269845185394911, 1.0019764058483498},
      {5, 0.999, 0.0040438756589466973, 0.60016436156229291},
      {10, 0.999, 1.8646996418905906e-05, 0.41072742879691432},
      {30, 0.999, 2.1676609560017545e-14, 0.23164653707675761},
      {100, 0.999, 4.6798071928684461e-45, 0.12579869935544119},
      {500, 0.999, 3.9963039579030703e-219, 0.056091811354872421},
  };
  for (const auto& c : cases) {
    // ize 1 asks for K itself and ize 2 for exp(x) K. At x = 0.5, order 0.5, the scaled entry
    // 1.77245 is 0.5 * 1.0750 * e^0.5.
    for (int ize : {1, 2}) {
      const double want = ize == 1 ? c.k : c.ks;
      // Unscaled values are only compared at x up to 705.342. The range test shows that x = 706 is
      // refused for ize 1.
      if (ize == 1 && c.x > 705.342) continue;
      // Sentinels that no successful call leaves in place, so a call that writes nothing fails the
      // checks.
      double bk = -1.0;
      int32_t ncalc = -9;
      // rkbesl takes no message handler and reports only through ncalc. Here it is asked for one
      // order, so success means ncalc = 1.
      bg::rkbesl(c.x, c.nu, 1, ize, View1<double>(&bk, 1), ncalc);
      const std::string what = "K x " + std::to_string(c.x) + " nu " + std::to_string(c.nu) +
                               " ize " + std::to_string(ize);
      EXPECT_EQ(ncalc, 1) << what;
      expect_rel(bk, want, 1e-13, what);
    }
  }
  // Order 1/2 in closed form.
  double bk = 0.0;
  int32_t ncalc = 0;
  bg::rkbesl(1.0, 0.5, 1, 1, View1<double>(&bk, 1), ncalc);
  // K of order 1/2 is sqrt(pi / (2x)) e^-x, which is 0.4610685 at x = 1. acos(-1) supplies pi, and
  // the tolerance here is absolute.
  EXPECT_NEAR(bk, std::sqrt(std::acos(-1.0) / 2.0) * std::exp(-1.0), 1e-16);
}

TEST_F(BesselGamma, BesselKSequencesAgainstR) {
  struct Case {
    double x, alpha;
    double k[5];
  };
  // Each row gives K at orders alpha through alpha + 4. At x = 0.001 they grow to about 1.7e15, so
  // large values must also hold to 1e-13.
  const Case cases[] = {
      {0.001, 0, {7.0236888005623817, 999.99623815608561, 1999999.5000009718, 7999999000.0001249, 47999996000000.25}},
      {0.29999999999999999, 0, {1.3724600605442974, 3.0559920334573252, 21.745740283593133, 292.99919581469908, 5881.729656577575}},
      {1, 0, {0.42102443824070834, 0.60190723019723458, 1.6248388986351774, 7.1012628247379439, 44.232415847062839}},
      {3, 0, {0.034739504386279256, 0.040156431128194191, 0.061510458471742052, 0.12217037575718359, 0.30585120998610926}},
      {50, 0, {3.410167749789495e-23, 3.4441022267175549e-23, 3.5479318388581973e-23, 3.7279367738262107e-23, 3.9952842517173425e-23}},
      {600, 0, {1.3558285309948523e-262, 1.3569579181128061e-262, 1.3603517240552284e-262, 1.3660269296065075e-262, 1.3740119933512933e-262}},
      {0.001, 0.40000000000000002, {23.104951131747818, 18555.151258097641, 51954446.627624519, 249381362367.74893, 1695793316055146}},
      {0.29999999999999999, 0.40000000000000002, {1.5726114220123961, 6.0490172526187083, 58.030105779787007, 934.5307097292108, 21240.72619297526}},
      {1, 0.40000000000000002, {0.44628593983466813, 0.83674444676060045, 2.7891703907643488, 14.224762322429473, 99.517554183284901}},
      {3, 0.40000000000000002, {0.03555783203565515, 0.046088047957711202, 0.07857334346285226, 0.17180539749827481, 0.46799891112560887}},
      {50, 0.40000000000000002, {3.4155748557774467e-23, 3.4769949164467125e-23, 3.6102865710984625e-23, 3.8235824272721651e-23, 4.1302937812074769e-23}},
      {600, 0.40000000000000002, {1.3560091697816152e-262, 1.358043014316929e-262, 1.3623467038484276e-262, 1.3689417879477164e-262, 1.3778613774451685e-262}},
      {0.001, 0.59999999999999998, {71.190352699403363, 85451.528190415891, 273444961.39968354, 1421913884729.8826, 10237780243500070}},
      {0.29999999999999999, 0.59999999999999998, {1.8553867939189854, 8.994158597688342, 97.793078502594639, 1704.0741859759955, 40995.573541926431}},
      {1, 0.59999999999999998, {0.47971569489286603, 1.0219447737061076, 3.7499389707524111, 20.521627421618646, 151.50565640640647}},
      {3, 0.59999999999999998, {0.03660595941486984, 0.050200215801603082, 0.090152856269913123, 0.2064651666694525, 0.58566925627659894}},
      {50, 0.59999999999999998, {3.4223457187542736e-23, 3.4977111530275491e-23, 3.6461992325480365e-23, 3.8769158732125451e-23, 4.2044751182906432e-23}},
      {600, 0.59999999999999998, {1.3562350020905535e-262, 1.3587216397857964e-262, 1.3634815175027444e-262, 1.3705384796041535e-262, 1.3799279792579941e-262}},
  };
  for (const auto& c : cases) {
    double bk[5] = {0, 0, 0, 0, 0};
    int32_t ncalc = 0;
    // Five orders per call, unscaled. ncalc must report all 5 as computed.
    bg::rkbesl(c.x, c.alpha, 5, 1, View1<double>(bk, 5), ncalc);
    EXPECT_EQ(ncalc, 5);
    for (int k = 0; k < 5; ++k)
      expect_rel(bk[k], c.k[k], 1e-13,
                 "K seq x " + std::to_string(c.x) + " order " + std::to_string(c.alpha + k));
  }
}

TEST_F(BesselGamma, BesselKRangeAndOverflow) {
  // Sentinel 7 shows whether a refused call touched the output.
  double bk[3] = {7, 7, 7};
  int32_t ncalc = 0;
  struct Bad {
    double x, alpha;
    int32_t nb, ize;
  };
  // The cases are: zero orders requested, alpha of 1, negative alpha, x of 0, unscaled x of 706,
  // and ize of 3.
  const Bad bad[] = {{1.0, 0.5, 0, 1}, {1.0, 1.0, 3, 1}, {1.0, -0.1, 3, 1}, {0.0, 0.5, 3, 1},
                     {706.0, 0.5, 3, 1}, {1.0, 0.5, 3, 3}};
  for (const auto& b : bad) {
    bg::rkbesl(b.x, b.alpha, b.nb, b.ize, View1<double>(bk, 3), ncalc);
    // For every row here nb >= 0, so min(nb, 0) is 0 and the expected ncalc is -2. With nb = 3,
    // for example, min(3, 0) - 2 = -2.
    EXPECT_EQ(ncalc, std::min(b.nb, 0) - 2) << b.x << " " << b.alpha;
    // A refused call leaves the first slot at its sentinel.
    EXPECT_EQ(bk[0], 7.0);
  }
  bg::rkbesl(706.0, 0.5, 3, 2, View1<double>(bk, 3), ncalc);  // scaled values are fine there
  EXPECT_EQ(ncalc, 3);
  // K_2.2(1e-200) overflows: the first two orders (R: 2.6367473100107885e+40,
  // 1.0546989240042854e+240), then the ratio K_2.2 / K_1.2 = 2.4/x + K_0.2/K_1.2.
  bg::rkbesl(1e-200, 0.2, 3, 1, View1<double>(bk, 3), ncalc);
  // Only the first two orders are finite, so ncalc is 2. The third slot holds the ratio.
  EXPECT_EQ(ncalc, 2);
  expect_rel(bk[0], 2.6367473100107885e+40, 1e-13, "K_0.2");
  expect_rel(bk[1], 1.0546989240042854e+240, 1e-13, "K_1.2");
  // 2.4 / 1e-200 = 2.4e200. The K_0.2 / K_1.2 term, about 2.5e-200, is far below the tolerance.
  expect_rel(bk[2], 2.4e200, 1e-13, "ratio");
}

TEST_F(BesselGamma, BesselIAgainstR) {
  struct Case {
    double x, alpha;
    double b[4];
  };
  // At x = 0, order 0 gives 1 and every positive order gives 0. The zeros are checked exactly
  // through expect_rel.
  const Case plain[] = {
      {0, 0, {1, 0, 0, 0}},
      {5.0000000000000002e-05, 0, {1.0000000006250001, 2.5000000007812501e-05, 3.1250000006510419e-10, 2.6041666670735679e-15}},
      {0.001, 0, {1.0000002500000156, 0.00050000006250000269, 1.2500001041666703e-07, 2.0833334635416707e-11}},
      {0.10000000000000001, 0, {1.0025015629340956, 0.050062526047092701, 0.0012510419922417593, 2.0846357422327161e-05}},
      {1, 0, {1.2660658777520082, 0.56515910399248503, 0.13574766976703828, 0.022168424924331902}},
      {2.5, 0, {3.2898391440501227, 2.5167162452886984, 1.2764661478191643, 0.47437040877803555}},
      {10, 0, {2815.7166284662553, 2670.9883037012551, 2281.5189677260041, 1758.3807166108536}},
      {40, 0, {14894774793419898, 14707396163259352, 14159404985256932, 13291455664733658}},
      {88, 0, {7.0340196973223043e+36, 6.9939388227902544e+36, 6.8750665422588907e+36, 6.681435798142123e+36}},
      {0, 0.29999999999999999, {0, 0, 0, 0}},
      {5.0000000000000002e-05, 0.29999999999999999, {0.046383308738027935, 8.9198670631408463e-07, 9.695507676528654e-12, 7.3450815728042544e-17}},
      {0.001, 0.29999999999999999, {0.11393858132853915, 4.382252761611655e-05, 9.5266361244971603e-09, 1.4434296904025001e-12}},
      {0.10000000000000001, 0.29999999999999999, {0.45447035229197424, 0.017465030873157296, 0.00037954958988425203, 5.7497384817085951e-06}},
      {1, 0.29999999999999999, {1.088794949016803, 0.38739235098379632, 0.081574836458932057, 0.012148103272708741}},
      {2.5, 0.29999999999999999, {3.1939093578017892, 2.1320875527782497, 0.97653830291240806, 0.33525707541941802}},
      {10, 0.29999999999999999, {2802.3624889744556, 2575.6630954315278, 2132.6900841622587, 1594.6256567168891}},
      {40, 0.29999999999999999, {14877812549676138, 14579493055526044, 13930145501066940, 12977526322903336}},
      {88, 0.29999999999999999, {7.0304029956648854e+36, 6.9664167729190714e+36, 6.8245770455559089e+36, 6.6096775182650065e+36}},
      {0, 0.5, {0, 0, 0, 0}},
      {5.0000000000000002e-05, 0.5, {0.0056418958378283528, 9.4031597281467287e-08, 9.403159727475075e-13, 6.7165426622156671e-18}},
      {0.001, 0.5, {0.025231329425422677, 8.4104425811114019e-06, 1.6820884681626109e-09, 2.4029834878039923e-13}},
      {0.10000000000000001, 0.5, {0.25273398460013197, 0.0084188551860927708, 0.00016832901734888534, 2.4043186485031976e-06}},
      {1, 0.5, {0.93767488824548761, 0.29352532634747974, 0.057098909203048241, 0.0080307803322385626}},
      {2.5, 0.5, {3.0530935381967188, 1.873278388837619, 0.80515947159157575, 0.26295944565446733}},
      {10, 0.5, {2778.7846038745702, 2500.9061549421176, 2028.5127573919353, 1486.6497762461497}},
      {40, 0.5, {14847705549021960, 14476512910296412, 13761967080749730, 12756267025202696}},
      {88, 0.5, {7.0239779126295793e+36, 6.9441599818042447e+36, 6.7872451859771616e+36, 6.5585210507828143e+36}},
      {0, 0.90000000000000002, {0, 0, 0, 0}},
      {5.0000000000000002e-05, 0.90000000000000002, {7.5002659614170479e-05, 9.8687710007451337e-10, 8.5075612070687746e-15, 5.4535648761477763e-20}},
      {0.001, 0.90000000000000002, {0.0011117412422101084, 2.9256347151792958e-07, 5.0441976732932674e-11, 6.4669200093644706e-15}},
      {0.10000000000000001, 0.90000000000000002, {0.070238458283149605, 0.0018475423984879596, 3.1847140607170901e-05, 4.082432720471517e-07}},
      {1, 0.90000000000000002, {0.63373347799225987, 0.15968160678077178, 0.026943372225327472, 0.0034100478738724933}},
      {2.5, 0.90000000000000002, {2.6386038065541748, 1.3872359169868014, 0.53000521273423773, 0.15762382344337042}},
      {10, 0.90000000000000002, {2697.8777237177569, 2328.6115761092165, 1813.0053247962551, 1277.0684877273889}},
      {40, 0.90000000000000002, {14742814204934500, 14229462497469862, 13391015267674860, 12287765283657008}},
      {88, 0.90000000000000002, {7.0015365065481979e+36, 6.8904045026392849e+36, 6.7039963121160415e+36, 6.448550200249818e+36}},
  };
  // Scaled values are exp(-x) I. At x = 1, order 0, 1.26607 / e = 0.46576. The table reaches x =
  // 1e4, far beyond the unscaled limit of 88.
  const Case scaled[] = {
      {0.001, 0, {0.99900074958351559, 0.00049950031235422142, 1.2487507288542745e-07, 2.0812511713977255e-11}},
      {1, 0, {0.46575960759364043, 0.20791041534970844, 0.04993877689422354, 0.008155307772814294}},
      {30, 0, {0.073145946482237295, 0.071916330598647563, 0.068351524442327463, 0.062802794006337231}},
      {200, 0, {0.028227159949111905, 0.028156503394832912, 0.027945594915163578, 0.027597591496529641}},
      {1000, 0, {0.012617240455891266, 0.012610930256928637, 0.012592018595377407, 0.012560562182547129}},
      {10000, 0, {0.0039894726746047323, 0.0039892731959836622, 0.0039886748199655358, 0.003987677726055675}},
      {0.001, 0.5, {0.025206110707457798, 8.4020363423501923e-06, 1.6804072204584047e-09, 2.4005817054075353e-13}},
      {1, 0.5, {0.34495131388824463, 0.1079819330263761, 0.021005514809116312, 0.0029543589807945322}},
      {30, 0.5, {0.072836562039471919, 0.070408676638156198, 0.0657956943756563, 0.059442727575546812}},
      {200, 0.5, {0.028209479177387812, 0.028068431781500872, 0.027788452700665298, 0.027373720463984237}},
      {1000, 0.5, {0.012615662610100799, 0.012603046947490695, 0.012577853469258327, 0.012540157680144404}},
      {10000, 0.5, {0.003989422804014325, 0.0039890238617339233, 0.0039882260968558047, 0.003987029748685496}},
      {0.001, 0.80000000000000004, {0.0024525230798364854, 6.8125637727321226e-07, 1.2165292165468754e-10, 1.6006963156223102e-14}},
      {1, 0.80000000000000004, {0.25980317303224831, 0.068830680789689375, 0.012012722189366453, 0.0015594365292372369}},
      {30, 0.80000000000000004, {0.072356564201726578, 0.069237338994941888, 0.064048083522333529, 0.057281696737439602}},
      {200, 0.80000000000000004, {0.028181919322234485, 0.027998874925293429, 0.027677939573579172, 0.027223892617233174}},
      {1000, 0.80000000000000004, {0.01261320156479199, 0.012596806864795093, 0.012567853060078713, 0.012526426887658638}},
      // R's besselI is 1.5e-12 off here; these are mpmath's values at 30 digits.
      {10000, 0.80000000000000004, {0.0039893450071381575, 0.0039888264000672303, 0.0039879090296341333, 0.0039865931710106352}},
  };
  // The two tables are arrays of different lengths, so each is copied into a vector to give both
  // arms of the conditional one type.
  for (int ize : {1, 2}) {
    for (const auto& c : ize == 1 ? std::vector<Case>(std::begin(plain), std::end(plain))
                                  : std::vector<Case>(std::begin(scaled), std::end(scaled))) {
      // Sentinels, as in the K tests, so an unwritten slot fails.
      double b[4] = {-1, -1, -1, -1};
      int32_t ncalc = 0;
      // Unlike rkbesl, ribesl takes the handler. Four orders are requested, so success means ncalc
      // = 4.
      bg::ribesl(lumexa_test::context().einfo, c.x, c.alpha, 4, ize, View1<double>(b, 4), ncalc);
      EXPECT_EQ(ncalc, 4);
      for (int k = 0; k < 4; ++k)
        expect_rel(b[k], c.b[k], 1e-13,
                   "I x " + std::to_string(c.x) + " order " + std::to_string(c.alpha + k) +
                       " ize " + std::to_string(ize));
    }
  }
  // Unscaled beyond x = 88 is refused and leaves b alone.
  double b[2] = {5, 5};
  int32_t ncalc = 0;
  // Unscaled x = 100 is above 88. It is refused with ncalc -1, not the -2 rkbesl reports.
  bg::ribesl(lumexa_test::context().einfo, 100.0, 0.5, 2, 1, View1<double>(b, 2), ncalc);
  EXPECT_EQ(ncalc, -1);
  EXPECT_EQ(b[0], 5.0);
  // An order of 1.0 is refused for the scaled form as well.
  bg::ribesl(lumexa_test::context().einfo, 1.0, 1.0, 2, 2, View1<double>(b, 2), ncalc);
  EXPECT_EQ(ncalc, -1);
  // A request for zero orders is refused too.
  bg::ribesl(lumexa_test::context().einfo, 1.0, 0.5, 0, 2, View1<double>(b, 2), ncalc);
  EXPECT_EQ(ncalc, -1);
  // Scaled x = 1.5e4 is refused although 1e4 was accepted above. The scaled limit therefore lies
  // between the two.
  bg::ribesl(lumexa_test::context().einfo, 1.5e4, 0.5, 2, 2, View1<double>(b, 2), ncalc);
  EXPECT_EQ(ncalc, -1);
  // No refusal wrote into the second slot either.
  EXPECT_EQ(b[1], 5.0);
  // None of these refusals, and none of the table calls, records a message; the refusals appear in
  // ncalc only.
  EXPECT_EQ(lumexa_test::context().einfo.count, 0);
}

TEST_F(BesselGamma, BesselKSequenceByOrderSteps) {
  // R: besselK(1.3, c(0.3, 0.7, 1.7, 2.7)) and its exponentially scaled form.
  const double k[4] = {0.28576498613411699, 0.32140201540442115, 0.63189023349272433,
                       1.97403801069308549};
  // exp(1.3) times the K values above; e.g. 0.285765 * 3.6693 ≈ 1.04856.
  const double ks[4] = {1.0485565113441750, 1.1793193440895515, 2.3185927280559997,
                        7.2433310943898599};
  double bk[3] = {0, 0, 0};
  // Orders 0.3, -0.7, -1.7 and -0.3, 0.7, 1.7: K is even in its order.
  bg::dbesks(lumexa_test::context().einfo, 0.3, 1.3, -3, View1<double>(bk, 3), 1);
  expect_rel(bk[0], k[0], 1e-13, "0.3");
  expect_rel(bk[1], k[1], 1e-13, "-0.7");
  expect_rel(bk[2], k[2], 1e-13, "-1.7");
  // Order -0.3 stepping up gives -0.3, 0.7 and 1.7. The argument 2 selects exp(x)-scaled values,
  // so the expected values come from ks.
  bg::dbesks(lumexa_test::context().einfo, -0.3, 1.3, 3, View1<double>(bk, 3), 2);
  expect_rel(bk[0], ks[0], 1e-13, "-0.3 scaled");
  expect_rel(bk[1], ks[1], 1e-13, "0.7 scaled");
  expect_rel(bk[2], ks[2], 1e-13, "1.7 scaled");
  // dbskes returns scaled values with no selector argument. Here it gives orders 0.7 and 1.7.
  bg::dbskes(lumexa_test::context().einfo, 0.7, 1.3, 2, View1<double>(bk, 2));
  expect_rel(bk[0], ks[1], 1e-13, "0.7 dbskes");
  expect_rel(bk[1], ks[2], 1e-13, "1.7 dbskes");
  double k0 = 0, k1 = 0;
  int32_t sw = -1;
  // d9knus gives the scaled pair at nu and nu + 1 through its reference arguments. sw is not
  // checked.
  bg::d9knus(lumexa_test::context().einfo, 0.7, 1.3, k0, k1, sw);
  expect_rel(k0, ks[1], 1e-13, "d9knus nu");
  expect_rel(k1, ks[2], 1e-13, "d9knus nu+1");
  // None of the valid calls above may record a message.
  EXPECT_EQ(lumexa_test::context().einfo.count, 0);

  struct Bad {
    double nu, x;
    int32_t n;
    const char* text;
  };
  // Each invalid call must record its exact type-3 text.
  const Bad bad[] = {{1.0, 1.0, 1, "Matern:DBSKES  ABS(XNU) MUST BE LT 1"},
                     {0.5, 0.0, 1, "Matern:DBSKES  X IS LE 0"},
                     {0.5, 1.0, 0, "Matern:DBSKES  N THE NUMBER IN THE SEQUENCE IS 0"}};
  for (const auto& b : bad) {
    lumexa_test::context().einfo = eh::error_handler();
    // A refused call must leave this sentinel unchanged.
    bk[0] = 9.0;
    bg::dbesks(lumexa_test::context().einfo, b.nu, b.x, b.n, View1<double>(bk, 3), 1);
    EXPECT_TRUE(has_message(b.text, 3)) << b.text;
    EXPECT_EQ(bk[0], 9.0);
  }
  lumexa_test::context().einfo = eh::error_handler();
  // The order 1.0 lies outside [0, 1).
  bg::d9knus(lumexa_test::context().einfo, 1.0, 1.0, k0, k1, sw);
  EXPECT_TRUE(has_message("Matern:D9KNUS  XNU MUST BE GE 0 AND LT 1", 3));
  // The handler is not cleared after the previous call, so both messages are present here.
  bg::d9knus(lumexa_test::context().einfo, 0.5, -1.0, k0, k1, sw);
  EXPECT_TRUE(has_message("Matern:D9KNUS  X MUST BE GT 0", 3));
  lumexa_test::context().einfo = eh::error_handler();
  // The underflow case also prints text, which is captured and searched.
  lumexa::DiagnosticCapture out;
  // Unscaled at x = 710 records a type-3 message and prints DBESKS, yet still stores a value.
  // sqrt(pi/1420) e^-710 is about 2e-310.
  bg::dbesks(lumexa_test::context().einfo, 0.5, 710.0, 1, View1<double>(bk, 1), 1);
  EXPECT_TRUE(has_message("Matern:DBESKS X SO BIG BESSEL K UNDERFLOWS", 3));
  EXPECT_NE(out.text().find("DBESKS"), std::string::npos);
  // The stored value must be a positive subnormal: above zero and below 1e-308.
  EXPECT_GT(bk[0], 0.0);  // only subnormal there
  EXPECT_LT(bk[0], 1e-308);
  // Scaling removes the e^-710 factor, so the value is sqrt(pi/1420) ≈ 0.047, well inside range.
  bg::dbesks(lumexa_test::context().einfo, 0.5, 710.0, 1, View1<double>(bk, 1), 2);
  expect_rel(bk[0], std::sqrt(std::acos(-1.0) / 1420.0), 1e-14, "scaled K_0.5(710)");
}
