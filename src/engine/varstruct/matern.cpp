// Matérn correlation. K_nu comes from the fractional-order recurrence of rkbesl; its derivative
// with respect to nu is taken in closed form at integer orders, through the power series of
// I_(+-nu) where t^nu is moderate, and by a central difference elsewhere. A forward difference
// (error h/2 times the second derivative, about 1e-5 relative) moved the REML optimum of the
// smoothness by as much, and a single-precision pi in the series cost the exactness it exists for.
#include "engine/model/messages/fault_codes.h"
#include "engine/varstruct/matern.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/model/messages/core_messages.h"
#include "engine/varstruct/bessel_gamma.h"

namespace matern {

using lumexa::View1;
namespace bg = bessel_gamma;

namespace {

// Single-precision constants of the published routine, widened.
constexpr double kStep = 9.999999747378752e-06;      // 1e-5
constexpr double kNearInt = 9.999999974752427e-07;   // 1e-6
constexpr double kPoleTol = 9.99999993922529e-9;     // 1e-8
constexpr double kPi = 3.141592653589793;
constexpr double kPiI = 3.141592654;
constexpr double kTwoOverPi = 0.6366197722844561;

double norm_const(error_handler_type::error_handler& err, double nu) {
  return 1.0 / (std::exp2(nu - 1.0) * bg::w6vgam(err, nu));
}

int32_t order_cap(double anu) {
  const double f = std::floor(anu);
  return f >= 1000.0 ? 1000 : static_cast<int32_t>(f);
}

// psi(c) / Gamma(c), averaged across c at a pole of both.
double psi_over_gamma(error_handler_type::error_handler& err, double c) {
  if (c <= 0.0 && std::fabs(c - std::round(c)) < kPoleTol) {
    return 0.5 * (bg::psi(err, c - kStep) / bg::w6vgam(err, c - kStep) +
                  bg::psi(err, c + kStep) / bg::w6vgam(err, c + kStep));
  }
  return bg::psi(err, c) / bg::w6vgam(err, c);
}

}  // namespace

double w6vbek(error_handler_type::error_handler& err, double x, double nu, double& kprev, View1<double> seq,
              int32_t scaling, int32_t variant) {
  const double ax = std::fabs(x);
  const double anu = std::fabs(nu);
  if (ax > 700.0) {
    kprev = 0.0;
    return 0.0;
  }
  if (ax <= 1e-12) {
    kprev = 0.0;
    return 1e300;
  }
  const int32_t m = order_cap(anu);
  const double frac = anu - m;
  int32_t ncalc = 0;
  if (variant == 1) {
    bg::rkbesl(ax, frac, m + 1, scaling, seq, ncalc);
    if (ncalc != m + 1) w6vcormsg(err, "In matern: RKBESL CALC ERROR", 3);
    if (m >= 1) {
      kprev = seq(m);
    } else if (frac > 0.0) {
      double kp = 0.0;
      bg::rkbesl(ax, 1.0 - frac, 1, scaling, View1<double>(&kp, 1), ncalc);
      kprev = kp;
    } else {
      // K_(-1) = K_1: order 1 is outside the fractional range of rkbesl.
      double k01[2] = {0.0, 0.0};
      bg::rkbesl(ax, 0.0, 2, scaling, View1<double>(k01, 2), ncalc);
      kprev = k01[1];
    }
    return seq(m + 1);
  }
  // K is even in its order, so the sequence starts from the fractional part of |nu|.
  bg::dbesks(err, frac, ax, m + 1, seq, scaling);
  if (m >= 1) {
    kprev = seq(m);
  } else {
    // Orders frac and frac - 1; a single call of order |nu| - 1 would be refused at nu = 0.
    double kp[2] = {0.0, 0.0};
    bg::dbesks(err, frac, ax, -2, View1<double>(kp, 2), scaling);
    kprev = kp[1];
  }
  return seq(m + 1);
}

double w6vbei(error_handler_type::error_handler& err, double x, double nu, int32_t scaling) {
  const double ax = std::fabs(x);
  const double anu = std::fabs(nu);
  if (ax <= 1e-12) return anu < 1e-10 ? 1.0 : 0.0;
  const int32_t m = order_cap(anu);
  std::vector<double> b(static_cast<std::size_t>(m) + 1, 0.0);
  int32_t ncalc = 0;
  bg::ribesl(err, ax, anu - m, m + 1, scaling, View1<double>(b.data(), m + 1), ncalc);
  double value = b[static_cast<std::size_t>(m)];
  if (nu < 0.0 && std::fabs(anu - std::round(anu)) > 1e-10) {
    std::vector<double> seq(kSequenceLength, 0.0);
    double kprev = 0.0;
    const double k = w6vbek(err, ax, anu, kprev, View1<double>(seq.data(), kSequenceLength), scaling, 1);
    value += kTwoOverPi * std::sin(anu * kPiI) * k;
  }
  return value;
}

double w6vnus(error_handler_type::error_handler& err, double z, double a) {
  const double mm = std::round(2.0 * z + 20.0);
  const int32_t m = static_cast<int32_t>(std::min(mm, 100.0));
  double sum = 0.0;
  double zk = 1.0;  // z^k / k!
  for (int32_t k = 0; k <= m; ++k) {
    if (k > 0) zk *= z / k;
    sum += psi_over_gamma(err, a + k) * zk;
  }
  return sum;
}

void w6vbesk(error_handler_type::error_handler& err, double& k, double x, double nu, double& kprev, View1<double> seq,
             int32_t scaling, int32_t variant) {
  std::vector<double> own(kSequenceLength, 0.0);
  k = w6vbek(err, x, nu, kprev, View1<double>(own.data(), kSequenceLength), scaling, variant);
  const int32_t count = order_cap(std::fabs(nu)) + 1;
  for (int32_t i = 1; i <= count; ++i) seq(i) = own[static_cast<std::size_t>(i - 1)];
}

void w6vbesi(error_handler_type::error_handler& err, double& i, double x, double nu, int32_t scaling) {
  i = w6vbei(err, x, nu, scaling);
}

void w6vmat(error_handler_type::error_handler& err, View1<const double> coords, int32_t stride, int64_t n, View1<double> r, int64_t e,
            int32_t np, View1<const int32_t> gcon, double phi, double nu, double delta,
            double alpha, double lambda, int32_t scaling, int32_t variant, int32_t& fault) {
  std::vector<bool> flag(static_cast<std::size_t>(std::max(np, 5)) + 1, false);
  for (int32_t k = 1; k <= std::min(np, 4); ++k) {
    const int32_t g = gcon(k);
    flag[static_cast<std::size_t>(k)] = g <= 3 || g == 5;
  }
  fault = 0;
  // Only errors raised while this block is formed stop it: an error held from an earlier
  // structure or iteration (a repeated point elsewhere, a failed step) would otherwise fail every
  // Matern structure for the rest of the fit.
  const int32_t held_errors = w6verrlev(err, 4);
  const double c = norm_const(err, nu);
  const double ch = norm_const(err, nu + kStep);
  // Below the step nu - h would leave the orders the correlation is defined for.
  const bool central = nu > kStep;
  const double cl = central ? norm_const(err, nu - kStep) : 0.0;
  const int64_t packed = n * (n + 1) / 2;
  for (int32_t k = 1; k <= 4; ++k)
    if (flag[static_cast<std::size_t>(k)])
      for (int64_t q = 1; q <= packed; ++q) r(q + k * e) = 0.0;

  std::vector<double> seq(kSequenceLength, 0.0);
  const View1<double> sv(seq.data(), kSequenceLength);
  const bool two_d = stride >= 2;
  const double ca = std::cos(alpha), sa = std::sin(alpha);
  const double m_near = std::round(nu);
  const bool near_int = std::fabs(nu - m_near) < kNearInt;

  for (int64_t i = 1; i <= n; ++i) {
    const double xi = coords((i - 1) * stride + 1);
    const double yi = two_d ? coords((i - 1) * stride + 2) : 0.0;
    for (int64_t j = 1; j < i; ++j) {
      const double dx = xi - coords((j - 1) * stride + 1);
      double u = 0.0, v = 0.0, dd = 0.0, d = 0.0;
      if (two_d) {
        const double dy = yi - coords((j - 1) * stride + 2);
        u = dx * ca + dy * sa;
        v = dy * ca - dx * sa;
        dd = delta * std::pow(std::fabs(u), lambda) + std::pow(std::fabs(v), lambda) / delta;
        d = std::pow(dd, 1.0 / lambda);
      } else {
        d = std::fabs(dx);
        dd = std::pow(d, lambda);
      }
      const double t = d / phi;
      double kprev = 0.0;
      const double kv = w6vbek(err, t, nu, kprev, sv, scaling, variant);
      const double p = std::pow(t, nu);
      const int64_t q = j + i * (i - 1) / 2;
      const double rho = c * kv * p;
      r(q) = rho;
      const double g = c * kprev * std::pow(t, nu + 1.0);  // -t d rho / dt
      if (flag[1]) r(q + e) = g / phi;
      if (flag[2]) {
        double dnu = 0.0;
        if (t < 1e-6 || t > 700.0) {
          // Beyond 700 K is taken as 0 and the sequence was not refreshed for this pair.
          dnu = 0.0;
        } else if (near_int && m_near == 0.0) {
          // c(nu) -> 0 as nu -> 0 with slope 2: the limit of the closed form below.
          dnu = 2.0 * kv;
        } else if (near_int) {
          const int32_t m = static_cast<int32_t>(m_near);
          // Integer orders K_0 .. K_(m-1); below m the sequence holds orders near 1 .. m.
          std::vector<double> kint(static_cast<std::size_t>(m), 0.0);
          if (nu >= m_near) {
            for (int32_t k = 0; k < m; ++k) kint[static_cast<std::size_t>(k)] = seq[static_cast<std::size_t>(k)];
          } else {
            int32_t ncalc = 0;
            bg::rkbesl(t, 0.0, m, scaling, View1<double>(kint.data(), m), ncalc);
          }
          const double h2 = 0.5 * t;
          double s = kint[0] / nu;
          double pw = 1.0, fact = 1.0;
          for (int32_t k = 1; k <= m - 1; ++k) {
            pw *= h2;
            fact *= k;
            s += pw * kint[static_cast<std::size_t>(k)] / (fact * (nu - k));
          }
          double mfact = 1.0;
          for (int32_t k = 2; k <= m; ++k) mfact *= k;
          const double f = 0.5 * mfact * std::pow(h2, -nu);
          dnu = c * p * (kv * (std::log(h2) - bg::psi(err, nu)) + s * f);
        } else if (rho == 0.0) {
          // Only a correlation that is exactly 0 has no smoothness derivative: cutting every pair
          // below 1e-4 dropped the many small terms of distant pairs, which together moved the
          // REML optimum of the smoothness by about 2e-5.
          dnu = 0.0;
        } else if (p + 1.0 / p <= 5.0) {
          const double s1 = std::sin(nu * kPi);
          const double iv = w6vbei(err, t, nu, scaling);
          const double z = 0.25 * t * t;
          const double sm = w6vnus(err, z, 1.0 - nu);
          const double sp = w6vnus(err, z, 1.0 + nu);
          const double h2 = 0.5 * t;
          dnu = -(c * kPi * p / s1) * (0.5 * (-std::pow(h2, -nu) * sm - std::pow(h2, nu) * sp) +
                                       kv * (s1 * bg::psi(err, nu) / kPi + std::cos(nu * kPi)) + std::log(h2) * iv);
        } else {
          double kp2 = 0.0;
          const double kh = w6vbek(err, t, nu + kStep, kp2, sv, scaling, variant);
          const double above = ch * std::pow(t, nu + kStep) * kh;
          if (central) {
            const double kl = w6vbek(err, t, nu - kStep, kp2, sv, scaling, variant);
            dnu = (above - cl * std::pow(t, nu - kStep) * kl) / (2.0 * kStep);
          } else {
            dnu = (above - rho) / kStep;
          }
        }
        r(q + 2 * e) = dnu;
      }
      // Two points at one place (D = 0) have g = 0: no 0/0 in the delta derivative.
      if (flag[3])
        r(q + 3 * e) = dd == 0.0 ? 0.0 : -(delta * std::pow(std::fabs(u), lambda) - std::pow(std::fabs(v), lambda) / delta) *
                       g / (dd * lambda * delta);
      if (flag[4]) {
        if (std::fabs(u * v) < 1e-10)
          r(q + 4 * e) = 0.0;
        else
          r(q + 4 * e) = -u * v * g *
                         (delta * std::pow(std::fabs(u), lambda - 2.0) -
                          std::pow(std::fabs(v), lambda - 2.0) / delta) /
                         dd;
      }
    }
    const int64_t qd = i * (i + 1) / 2;
    r(qd) = 1.0;
    for (int32_t k = 1; k <= np; ++k) r(qd + k * e) = 0.0;
    if (w6verrlev(err, 4) > held_errors) {
      fault = fault_codes::kStructureError;
      break;
    }
  }
}

}  // namespace matern
