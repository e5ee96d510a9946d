// Modified Bessel functions of real order, the gamma and digamma functions, Chebyshev series and
// the machine constants they are sized from. Everything computes in double precision, also the
// routines of the single-precision family; problems become "Matern:" messages on the record `err`
// they are handed and the computed value is returned all the same.
#ifndef LUMEXA_ENGINE_VARSTRUCT_BESSEL_GAMMA_H
#define LUMEXA_ENGINE_VARSTRUCT_BESSEL_GAMMA_H

#include <cstdint>

#include "engine/model/arrays/owned_array.h"
#include "engine/model/messages/error_handler.h"

namespace bessel_gamma {

// Machine constants: d1mach(1..5) the double limits, r1mach(1..5) all 2e-300, i1mach(1..16).
double d1mach(error_handler_type::error_handler& err, int32_t i);
double r1mach(error_handler_type::error_handler& err, int32_t i);
int32_t i1mach(int32_t i);

// Chebyshev sum 0.5 a(1) + sum a(k+1) T_k(x) over n terms; dcsevl and csevl differ only in the
// names of their messages.
double dcsevl(error_handler_type::error_handler& err, double x, lumexa::View1<const double> a, int32_t n);
double csevl(error_handler_type::error_handler& err, double x, lumexa::View1<const double> a, int32_t n);
// Number of terms of a Chebyshev series needed for an error eta (eta single precision for
// initds, double for inits).
int32_t initds(error_handler_type::error_handler& err, lumexa::View1<const double> os, int32_t nos, float eta);
int32_t inits(error_handler_type::error_handler& err, lumexa::View1<const double> os, int32_t nos, double eta);

// Arguments between which the gamma function neither underflows nor overflows.
void dgamlm(error_handler_type::error_handler& err, double& xmin, double& xmax);
// ln gamma(x) - ((x - 1/2) ln x - x + ln sqrt(2 pi)) for x >= 10.
double d9lgmc(error_handler_type::error_handler& err, double x);
double dgamma(error_handler_type::error_handler& err, double x);
double w6vgam(error_handler_type::error_handler& err, double x);
// Digamma function.
double psi(error_handler_type::error_handler& err, double x);

// b(k) = I_(alpha+k-1)(x), k = 1..nb, times exp(-x) when ize = 2. ncalc = nb on success,
// min(nb, 0) - 1 for arguments out of range (b untouched).
void ribesl(error_handler_type::error_handler& err, double x, double alpha, int32_t nb, int32_t ize,
            lumexa::View1<double> b, int32_t& ncalc);
// bk(k) = K_(alpha+k-1)(x), k = 1..nb, times exp(x) when ize = 2. ncalc = nb on success,
// min(nb, 0) - 2 for arguments out of range (bk untouched); below nb when the forward recurrence
// would overflow, bk(k) then holding the ratios K_(alpha+k-1)/K_(alpha+k-2) for k > ncalc.
void rkbesl(double x, double alpha, int32_t nb, int32_t ize, lumexa::View1<double> bk,
            int32_t& ncalc);

// exp(x) K_xnu(x) and exp(x) K_(xnu+1)(x) for 0 <= xnu < 1, x > 0.
void d9knus(error_handler_type::error_handler& err, double xnu, double x, double& bknu, double& bknu1, int32_t& iswtch);
// exp(x) K of orders xnu, xnu + s, xnu + 2s, ... (|nin| values, s the sign of nin), |xnu| < 1.
void dbskes(error_handler_type::error_handler& err, double xnu, double x, int32_t nin, lumexa::View1<double> bke);
// The same sequence unscaled when scaling = 1, scaled by exp(x) otherwise.
void dbesks(error_handler_type::error_handler& err, double xnu, double x, int32_t nin, lumexa::View1<double> bk,
            int32_t scaling);

}  // namespace bessel_gamma

#endif
