// Matérn correlation against mpmath (t^nu K_nu(t) / (2^(nu-1) Gamma(nu)) and its derivatives by
// mpmath's numerical differentiation at 40 digits), the order-1/2 and order-3/2 closed forms,
// anisotropy derivatives against central differences, and the Bessel wrappers against R.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/model/messages/core_messages.h"
#include "engine/model/state/fit_context.h"
#include "engine/varstruct/matern.h"
#include "test_context.h"

namespace eh = error_handler_type;
using lumexa::View1;

namespace {

class Matern : public ::testing::Test {
 protected:
  // Assigning a fresh error_handler empties the shared record, so errors from other tests cannot
  // reach these checks.
  void SetUp() override { lumexa_test::context().einfo = eh::error_handler(); }
  void TearDown() override { lumexa_test::context().einfo = eh::error_handler(); }
};

// R and its derivative matrices 1..np in one vector (spacing e = packed size), as the caller lays
// them out; off-diagonal cells that the routine does not write keep the sentinel.
struct Block {
  // n points, and e = n(n+1)/2 cells per packed matrix; w holds the correlation matrix followed by
  // np derivative matrices, all preset to -99.
  int64_t n, e;
  std::vector<double> w;
  Block(int64_t n_, int32_t np) : n(n_), e(n_ * (n_ + 1) / 2),
      w(static_cast<std::size_t>(e * (np + 1)), -99.0) {}
  // Matrix k starts at k·e; within it, pair (i, j) with i ≤ j sits at j(j-1)/2 + i - 1, so the
  // order of the two indices does not matter. With n = 5, e = 15, and (2, 3) of matrix 1 is w[15 +
  // 3 + 1] = w[19].
  double at(int32_t k, int64_t i, int64_t j) const {
    if (i > j) std::swap(i, j);
    return w[static_cast<std::size_t>(k * e + j * (j - 1) / 2 + i - 1)];
  }
};

struct Params {
  // The defaults give nu = 1/2 and phi = 1, so the correlation is exp(-d), which the held-error
  // test below relies on.
  double phi = 1.0, nu = 0.5, delta = 1.0, alpha = 0.0, lambda = 2.0;
};

// n is the coordinate count divided by stride, and each gcon entry asks for one derivative matrix,
// in the order phi, nu, delta, alpha. fault is written back by w6vmat.
Block matern_block(const std::vector<double>& coords, int32_t stride, const Params& p,
                   const std::vector<int32_t>& gcon, int32_t& fault) {
  const int64_t n = static_cast<int64_t>(coords.size()) / stride;
  const int32_t np = static_cast<int32_t>(gcon.size());
  Block b(n, np);
  matern::w6vmat(lumexa_test::context().einfo, View1<const double>(coords.data(), static_cast<int64_t>(coords.size())), stride, n,
                 View1<double>(b.w.data(), static_cast<int64_t>(b.w.size())), b.e, np,
                 View1<const int32_t>(gcon.data(), np), p.phi, p.nu, p.delta, p.alpha, p.lambda, 1,
                 1, fault);
  return b;
}

struct Pair {
  // i and j are 1-based point indices; rho is the expected correlation, and dphi and dnu are its
  // derivatives in phi and nu.
  int j, i;
  double rho, dphi, dnu;
};
struct NuCase {
  double nu;
  Pair pairs[10];
};

}  // namespace

TEST_F(Matern, ValuesAndDerivativesAgainstMpmath) {
  // One-dimensional layout 0, 0.25, 0.9, 2, 3.5 and range 1.3; the smoothness values run
  // through every branch of the nu derivative (closed form at integers, also just below one, the
  // series of I_(+-nu), the central difference).
  const NuCase cases[] = {
      {0.5, {
          {1, 2, 0.82505296698053598, 0.12204925547049349, 0.57131426412455505},
          {1, 3, 0.50041992036057005, 0.26649581557663494, 0.68942896440773638},
          {2, 3, 0.60653065971263342, 0.23328102296639747, 0.71180195711696881},
          {1, 4, 0.21471117234169727, 0.25409606194283701, 0.42037530882738104},
          {2, 4, 0.26023925848964624, 0.26947852210466327, 0.48240303609807379},
          {3, 4, 0.42906200094310867, 0.27927112487421274, 0.6493212716227759},
          {1, 5, 0.067724471659240914, 0.14025778154280663, 0.16392905077955181},
          {2, 5, 0.082084998623898795, 0.15785576658442076, 0.19348055999235291},
          {3, 5, 0.13533528323661269, 0.20820812805632722, 0.29365803248354042},
          {4, 5, 0.31542127463894765, 0.27995971121800087, 0.54782328628445889},
      }},
      {0.7, {
          {1, 2, 0.90618399017889595, 0.087630625828284115, 0.27692581981953157},
          {1, 3, 0.61884549241375216, 0.27266482565793635, 0.50343001008165515},
          {2, 3, 0.72306285786829362, 0.2192714999639313, 0.46996598561549373},
          {1, 4, 0.29581587879991993, 0.31594713245734268, 0.38894293290339247},
          {2, 4, 0.35153920925022756, 0.32470557895386672, 0.42945833970702701},
          {3, 4, 0.5439320202458816, 0.30058748748834691, 0.50391172354319984},
          {1, 5, 0.10197066280451082, 0.19811403013290669, 0.17746092150504747},
          {2, 5, 0.12208504949003822, 0.21931552682110539, 0.2052250485046871},
          {3, 5, 0.19415701031725618, 0.2750551807524528, 0.29271935533822391},
          {4, 5, 0.4168162128336819, 0.32513501800828661, 0.46623308183393347},
      }},
      {1.0, {
          {1, 2, 0.95786704153073033, 0.05092797493255647, 0.099977436719822678},
          {1, 3, 0.73875728463896921, 0.24652586954476052, 0.31135876525276206},
          {2, 3, 0.82822056000165045, 0.17777289831301267, 0.25432346036029238},
          {1, 4, 0.4038959486318348, 0.37036963490065896, 0.33059272702555594},
          {2, 4, 0.46783647343112238, 0.36470978165139158, 0.3464664445387563},
          {3, 4, 0.66868953817440517, 0.29038624505877327, 0.33802551473006825},
          {1, 5, 0.15691983466333908, 0.27712566331429975, 0.18692288598900373},
          {2, 5, 0.18472704086936766, 0.29974785192483743, 0.21019554284442674},
          {3, 5, 0.27973176363304485, 0.3504426853831798, 0.27535942868905985},
          {4, 5, 0.53936658932132942, 0.34749881833660057, 0.35396751838372747},
      }},
      {1.5, {
          {1, 2, 0.98371699909217752, 0.023471010667402594, 0.024074204573821717},
          {1, 3, 0.84686448061019547, 0.1844971030915165, 0.14467096376920122},
          {2, 3, 0.90979598956895014, 0.11664051148319874, 0.099469316875044051},
          {1, 4, 0.54503605286738538, 0.39091701837359539, 0.23685584431035472},
          {2, 4, 0.61056133722570849, 0.36275954898704671, 0.23071002494597705},
          {3, 4, 0.79211446327958523, 0.23630633643202617, 0.17490858022717228},
          {1, 5, 0.25005958766488953, 0.37761710415371015, 0.18234381313627188},
          {2, 5, 0.28729749518364578, 0.3946394164610519, 0.19681144632467081},
          {3, 5, 0.40600584970983808, 0.41641625611265444, 0.22792957660816123},
          {4, 5, 0.67936889922234877, 0.32303043602077023, 0.21667774941821139},
      }},
      {1.9999995, {
          {1, 2, 0.99097022100653947, 0.013624651093475577, 0.0084607088364557092},
          {1, 3, 0.89899906303555845, 0.13618424525580376, 0.073615033111734211},
          {2, 3, 0.9437729212650485, 0.079636619899065395, 0.045280136378564221},
          {1, 4, 0.64463612849231175, 0.36767954964354927, 0.16564993233718909},
          {2, 4, 0.70489775530998452, 0.32606950062145195, 0.15238911575021329},
          {3, 4, 0.85744054953228249, 0.18414076951360851, 0.095860677619474585},
          {1, 5, 0.33705143366240382, 0.43747560101437018, 0.16431047084598897},
          {2, 5, 0.3795630589713499, 0.44405535609401397, 0.17129833798552771},
          {3, 5, 0.50751941960493127, 0.43035656279877464, 0.17905438364089031},
          {4, 5, 0.76524075412503552, 0.27618912939166017, 0.13423019951987866},
      }},
      {2.0, {
          {1, 2, 0.99097022523689203, 0.01362464499218722, 0.0084607014019196175},
          {1, 3, 0.89899909984306354, 0.13618420586198568, 0.073614987277394503},
          {2, 3, 0.94377294390510868, 0.079636592307851005, 0.045280104343301007},
          {1, 4, 0.64463621131726313, 0.36767951627841129, 0.16564987318749382},
          {2, 4, 0.7048978315045269, 0.32606945832562865, 0.15238905376255671},
          {3, 4, 0.8574405974626078, 0.18414072398521399, 0.095860623617859716},
          {1, 5, 0.33705151581763392, 0.43747564283702862, 0.16431044958996996},
          {2, 5, 0.37956314462051199, 0.44405538670521072, 0.17129831038207739},
          {3, 5, 0.50751950913211173, 0.43035655943545362, 0.17905433816465801},
          {4, 5, 0.76524082124011979, 0.27618908192375767, 0.13423013755467998},
      }},
      {2.5, {
          {1, 2, 0.99388777038138531, 0.009328222188326672, 0.0039949765023612355},
          {1, 3, 0.92681322528318595, 0.10407528892341956, 0.04161976716001683},
          {2, 3, 0.96034021121166959, 0.058320255741599368, 0.02400155558753958},
          {1, 4, 0.71443342749594338, 0.33077593862381149, 0.11678656035205491},
          {2, 4, 0.76775714178676207, 0.28369657036166473, 0.10291357926252669},
          {3, 4, 0.89451387573346323, 0.14541928395816995, 0.056809700993864236},
          {1, 5, 0.41369366613149726, 0.46475951280456634, 0.14206731041062557},
          {2, 5, 0.45830790898343494, 0.46041265253789388, 0.1438681761759683},
          {3, 5, 0.58645289402532166, 0.41641625611265444, 0.13828150174492555},
          {4, 5, 0.81934875483134921, 0.23191928739952735, 0.086514977486524329},
      }},
      {3.3, {
          {1, 2, 0.99599436918798864, 0.0061408591817238194, 0.0017309039077666874},
          {1, 3, 0.9501236017453639, 0.073539356817542004, 0.020215897350179203},
          {2, 3, 0.97345054344720118, 0.039921921223389179, 0.011106316306734012},
          {1, 4, 0.78719965072754058, 0.27286198080669288, 0.070129140908617089},
          {2, 4, 0.83042508906702344, 0.225917114104144, 0.059019805044666764},
          {3, 4, 0.92698204795394043, 0.10559469591575925, 0.028713199515064032},
          {1, 5, 0.51355263799988661, 0.46591638090450284, 0.10857778459582549},
          {2, 5, 0.5576042584811558, 0.44780364782531665, 0.10603237460248846},
          {3, 5, 0.67717194216512973, 0.37278093586934069, 0.092086435381535438},
          {4, 5, 0.87079213353571243, 0.17821957928867537, 0.047308520583457384},
      }},
  };

  // With phi = 1.3 and nu = 1/2, pair (1, 2) at distance 0.25 gives exp(-0.25 / 1.3) ≈ 0.825, the
  // first tabled rho.
  const std::vector<double> x = {0.0, 0.25, 0.9, 2.0, 3.5};
  for (const auto& c : cases) {
    Params p;
    p.phi = 1.3;
    p.nu = c.nu;
    int32_t fault = -1;
    // Two constraint codes of 1 form both derivative matrices: index 1 is d/dphi and index 2 is
    // d/dnu.
    const Block b = matern_block(x, 1, p, {1, 1}, fault);
    EXPECT_EQ(fault, 0);
    for (const auto& q : c.pairs) {
      const std::string what = "nu " + std::to_string(c.nu) + " pair " + std::to_string(q.j) + "," +
                                std::to_string(q.i);
      // The relative tolerance 1e-13 on rho holds across all the nu branches.
      EXPECT_NEAR(b.at(0, q.j, q.i), q.rho, 1e-13 * q.rho) << what;
      EXPECT_NEAR(b.at(1, q.j, q.i), q.dphi, 1e-12 * std::fabs(q.dphi) + 1e-15) << what;
      // The central difference is good to about h^2 = 1e-10 times the third derivative; within
      // 1e-6 of an integer the closed form of the integer order stands in, off by as much.
      const double off = std::fabs(c.nu - std::round(c.nu));
      EXPECT_NEAR(b.at(2, q.j, q.i), q.dnu, off > 0 && off < 1e-6 ? 5e-6 : 1e-9) << what;
    }
    // Every diagonal is exactly 1 in R and exactly 0 in each derivative, whatever nu is.
    for (int64_t i = 1; i <= 5; ++i) {
      EXPECT_EQ(b.at(0, i, i), 1.0);
      EXPECT_EQ(b.at(1, i, i), 0.0);
      EXPECT_EQ(b.at(2, i, i), 0.0);
    }
  }
  // After all cases w6verrlev with 4 must report 0 on the shared record.
  EXPECT_EQ(w6verrlev(lumexa_test::context().einfo, 4), 0);
}

TEST_F(Matern, HalfIntegerOrdersInClosedForm) {
  // Exponential (nu = 1/2) and (1 + t) exp(-t) (nu = 3/2) over Euclidean distances.
  const std::vector<double> xy = {0.0, 0.0, 1.0, 0.5, -0.7, 2.2, 3.0, -1.0, 0.2, 0.1};
  for (double nu : {0.5, 1.5}) {
    Params p;
    p.phi = 0.8;
    p.nu = nu;
    int32_t fault = -1;
    // Points are taken two coordinates apart (stride 2), and a single code forms only d/dphi.
    const Block b = matern_block(xy, 2, p, {1}, fault);
    EXPECT_EQ(fault, 0);
    for (int64_t i = 1; i <= 5; ++i)
      for (int64_t j = 1; j < i; ++j) {
        const double d = std::hypot(xy[2 * (i - 1)] - xy[2 * (j - 1)], xy[2 * (i - 1) + 1] - xy[2 * (j - 1) + 1]);
        const double t = d / p.phi;
        const double rho = nu == 0.5 ? std::exp(-t) : (1.0 + t) * std::exp(-t);
        // With t = d/phi, dt/dphi = -t/phi. For exp(-t) this gives t/phi·exp(-t); for (1 +
        // t)exp(-t), whose t-derivative is -t·exp(-t), it gives t²/phi·exp(-t).
        const double drho_dphi = nu == 0.5 ? t / p.phi * std::exp(-t) : t * t / p.phi * std::exp(-t);
        EXPECT_NEAR(b.at(0, j, i), rho, 1e-14) << nu << " " << j << "," << i;
        EXPECT_NEAR(b.at(1, j, i), drho_dphi, 1e-13) << nu << " " << j << "," << i;
      }
  }
}

TEST_F(Matern, AnisotropyDerivativesAgainstCentralDifferences) {
  const std::vector<double> xy = {0.0, 0.0, 1.0, 0.5, -0.7, 2.2, 3.0, -1.0, 0.2, 0.1, 0.9, 0.9};
  const int64_t n = 6;
  for (double lambda : {2.0, 1.0}) {
    for (double nu : {0.7, 1.5, 2.0}) {
      Params p;
      p.phi = 1.1;
      p.nu = nu;
      p.delta = 1.7;
      p.alpha = 0.4;
      p.lambda = lambda;
      int32_t fault = -1;
      // All four codes of 1 form the derivatives in phi, nu, delta and alpha at indices 1 to 4, in
      // the order of the pointer arrays below.
      const Block b = matern_block(xy, 2, p, {1, 1, 1, 1}, fault);
      ASSERT_EQ(fault, 0);
      for (int k = 1; k <= 4; ++k) {
        const double h = 1e-6;
        Params lo = p, hi = p;
        double* plo[] = {&lo.phi, &lo.nu, &lo.delta, &lo.alpha};
        double* phi_[] = {&hi.phi, &hi.nu, &hi.delta, &hi.alpha};
        *plo[k - 1] -= h;
        *phi_[k - 1] += h;
        // Code 4 leaves the derivative matrices unwritten; only the R block of each shifted run is
        // read.
        const Block bl = matern_block(xy, 2, lo, {4, 4, 4, 4}, fault);
        const Block bh = matern_block(xy, 2, hi, {4, 4, 4, 4}, fault);
        for (int64_t i = 1; i <= n; ++i)
          for (int64_t j = 1; j < i; ++j) {
            const double cd = (bh.at(0, j, i) - bl.at(0, j, i)) / (2 * h);
            const double tol = 1e-7;
            EXPECT_NEAR(b.at(k, j, i), cd, tol)
                << "lambda " << lambda << " nu " << nu << " parameter " << k << " pair " << j << "," << i;
          }
      }
    }
  }
}

TEST_F(Matern, SmoothnessDerivativeNearZero) {
  // c(nu) = 2^(1-nu) / Gamma(nu) vanishes at 0 with slope 2, so dR/dnu tends to 2 K_0(t).
  const std::vector<double> x = {0.0, 1.0, 2.5};
  Params p;
  p.nu = 5e-7;
  int32_t fault = -1;
  const Block b = matern_block(x, 1, p, {4, 1}, fault);
  const double h = 2e-7;
  Params lo = p, hi = p;
  // h = 2e-7 keeps lo.nu at 3e-7, still positive.
  lo.nu -= h;
  hi.nu += h;
  const Block bl = matern_block(x, 1, lo, {4, 4}, fault);
  const Block bh = matern_block(x, 1, hi, {4, 4}, fault);
  for (int64_t i = 2; i <= 3; ++i)
    for (int64_t j = 1; j < i; ++j) {
      const double cd = (bh.at(0, j, i) - bl.at(0, j, i)) / (2 * h);
      // The tolerance is relative to cd, since these derivatives grow toward 2·K_0(t).
      EXPECT_NEAR(b.at(2, j, i), cd, 1e-5 * cd) << j << "," << i;
    }
}

TEST_F(Matern, FlagsFollowConstraintCodes) {
  // Codes 4, 6 and 7 leave a derivative alone apart from its zero diagonal.
  const std::vector<double> x = {0.0, 1.0, 2.5};
  Params p;
  p.nu = 1.3;
  for (int32_t code : {1, 3, 4, 5, 6, 7}) {
    int32_t fault = -1;
    const Block b = matern_block(x, 1, p, {code, 2}, fault);
    // The second entry, code 2, always forms the nu derivative, so only the phi matrix depends on
    // the loop's code.
    const bool formed = code <= 3 || code == 5;
    EXPECT_EQ(b.at(1, 1, 2) != -99.0, formed) << code;
    EXPECT_NE(b.at(2, 1, 2), -99.0) << code;
    // Diagonal cells of a derivative are zeroed even when its off-diagonal cells are left at the
    // sentinel.
    EXPECT_EQ(b.at(1, 3, 3), 0.0) << code;
  }
}

TEST_F(Matern, CoincidentAndDistantPoints) {
  // Same place: R = 0 off the diagonal (t^nu = 0); scaled distance above 700: R = 0.
  const std::vector<double> xy = {0.0, 0.0, 0.0, 0.0, 800.0, 0.0};
  Params p;
  p.nu = 1.2;
  p.delta = 1.5;
  p.alpha = 0.3;
  int32_t fault = -1;
  // Pair (1, 2) coincides and pair (1, 3) is 800 apart; both give 0 in R and in all four
  // derivatives. Pair (2, 3) is only required to be finite.
  const Block b = matern_block(xy, 2, p, {1, 1, 1, 1}, fault);
  EXPECT_EQ(fault, 0);
  for (int k = 0; k <= 4; ++k) {
    EXPECT_EQ(b.at(k, 1, 2), 0.0) << k;
    EXPECT_EQ(b.at(k, 1, 3), 0.0) << k;
    EXPECT_TRUE(std::isfinite(b.at(k, 2, 3))) << k;
  }
  EXPECT_EQ(b.at(0, 2, 2), 1.0);
}

TEST_F(Matern, DistantPairAfterNearOneAtIntegerSmoothness) {
  // The pair at t = 800 follows one at t = 1 whose K sequence must not leak into its derivative.
  const std::vector<double> x = {0.0, 1.0, 800.0};
  Params p;
  p.nu = 2.0;
  int32_t fault = -1;
  const Block b = matern_block(x, 1, p, {1, 1}, fault);
  for (int k = 0; k <= 2; ++k) {
    EXPECT_EQ(b.at(k, 1, 3), 0.0) << k;
    EXPECT_EQ(b.at(k, 2, 3), 0.0) << k;
  }
  // The near pair still has a nonzero nu derivative, so the zeros above come from the distance and
  // not from a derivative that was skipped.
  EXPECT_NE(b.at(2, 1, 2), 0.0);
}

// An error raised before the call (by another structure, or in an earlier iteration) is not this
// block's failure: the whole block is formed.
TEST_F(Matern, ErrorHeldFromBeforeDoesNotStopTheBlock) {
  // Queues a message on the shared record before the call; fault starting at 0 must come back 0.
  w6vcormsg(lumexa_test::context().einfo, "Repeated point in spatial layout", 4);
  const std::vector<double> x = {0.0, 1.0, 2.5};
  Params p;
  int32_t fault = 0;
  const Block b = matern_block(x, 1, p, {1}, fault);
  EXPECT_EQ(fault, 0);
  EXPECT_EQ(b.at(0, 1, 1), 1.0);
  // With the default phi = 1 and nu = 1/2, R(1, 2) = exp(-1) and R(2, 3) = exp(-1.5).
  EXPECT_NEAR(b.at(0, 1, 2), std::exp(-1.0 / p.phi), 1e-14);
  EXPECT_NEAR(b.at(0, 2, 3), std::exp(-1.5 / p.phi), 1e-14);
  EXPECT_EQ(b.at(0, 3, 3), 1.0);
}

TEST_F(Matern, BesselWrappersAgainstR) {
  // R: besselK(2.7, c(0.3, 1.3, 2.3)), besselK(2.7, c(0.7, 1)), besselI(2.7, c(2.3, -0.3)),
  // besselI(2.7, 2.3, TRUE).
  const double k[3] = {0.049968727812131693, 0.064360408999714000, 0.111945417960004429};
  const double k07 = 0.053256247263684733, k1 = 0.057738398956525952;
  std::vector<double> seq(matern::kSequenceLength, 0.0);
  const View1<double> sv(seq.data(), matern::kSequenceLength);
  for (int32_t variant : {1, 2}) {
    double kprev = 0.0;
    // Signs of both arguments are dropped: (-2.7, -2.3) gives K_2.3(2.7). The sequence receives
    // K_0.3, K_1.3 and K_2.3, and kprev holds the order one below, K_1.3.
    EXPECT_NEAR(matern::w6vbek(lumexa_test::context().einfo, -2.7, -2.3, kprev, sv, 1, variant), k[2], 1e-15) << variant;
    EXPECT_NEAR(kprev, k[1], 1e-15) << variant;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(seq[i], k[i], 1e-15) << variant;
    // For order 0.3 the order one below is -0.7, and kprev gets K_0.7 by symmetry.
    EXPECT_NEAR(matern::w6vbek(lumexa_test::context().einfo, 2.7, 0.3, kprev, sv, 1, variant), k[0], 1e-15);
    EXPECT_NEAR(kprev, k07, 1e-15) << variant;  // K_(-0.7) = K_0.7
    matern::w6vbek(lumexa_test::context().einfo, 2.7, 0.0, kprev, sv, 1, variant);
    EXPECT_NEAR(kprev, k1, 1e-15) << variant;  // K_(-1) = K_1
    // Above 700 both the result and kprev are 0. At 1e-13 the result is capped at 1e300 and kprev
    // is 0. Both variants agree on every value.
    EXPECT_EQ(matern::w6vbek(lumexa_test::context().einfo, 701.0, 0.3, kprev, sv, 1, variant), 0.0);
    EXPECT_EQ(kprev, 0.0);
    EXPECT_EQ(matern::w6vbek(lumexa_test::context().einfo, 1e-13, 0.3, kprev, sv, 1, variant), 1e300);
    EXPECT_EQ(kprev, 0.0);
  }
  EXPECT_NEAR(matern::w6vbei(lumexa_test::context().einfo, 2.7, 2.3, 1), 1.2512743880207164, 1e-14);
  // Passing 2 returns the exponentially scaled value: 1.2512743880 × e^-2.7 ≈ 0.0841.
  EXPECT_NEAR(matern::w6vbei(lumexa_test::context().einfo, 2.7, 2.3, 2), 0.084092536825048844, 1e-15);
  EXPECT_NEAR(matern::w6vbei(lumexa_test::context().einfo, 2.7, -0.3, 1), 3.7702171329480283, 1e-9);  // pi to ten digits
  // At a tiny argument I_0 = 1 and any positive order gives 0.
  EXPECT_EQ(matern::w6vbei(lumexa_test::context().einfo, 1e-13, 0.0, 1), 1.0);
  EXPECT_EQ(matern::w6vbei(lumexa_test::context().einfo, 1e-13, 0.5, 1), 0.0);
  double kk = 0.0, kprev = 0.0, ii = 0.0;
  std::vector<double> out(3, 0.0);
  // w6vbesk writes K_2.3(2.7) into kk and fills out with the three-term sequence, as w6vbek does.
  matern::w6vbesk(lumexa_test::context().einfo, kk, 2.7, 2.3, kprev, View1<double>(out.data(), 3), 1, 1);
  EXPECT_NEAR(kk, k[2], 1e-15);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], k[i], 1e-15);
  matern::w6vbesi(lumexa_test::context().einfo, ii, 2.7, 2.3, 1);
  EXPECT_NEAR(ii, 1.2512743880207164, 1e-14);
  // None of the Bessel calls above may log an error.
  EXPECT_EQ(lumexa_test::context().einfo.count, 0);
}

TEST_F(Matern, SmoothnessSeriesAgainstMpmath) {
  // z, a, sum_(k=0..M) psi(a+k) z^k / (k! Gamma(a+k)) with the limit (-1)^(n+1) n! at c = -n.
  struct Case {
    double z, a, s;
  };
  const Case cases[] = {
      {0.3, 0.3, -1.2024236364597229},
      {0.3, 1.7, 0.39728362094245194},
      {2.5, -1, -1.2583586450072858},
      {2.5, 0, 0.47666946895364241},
      {10, 0.45, 175.30776734505939},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(matern::w6vnus(lumexa_test::context().einfo, c.z, c.a), c.s, 1e-9 * std::max(1.0, std::fabs(c.s))) << c.z << " " << c.a;
}
