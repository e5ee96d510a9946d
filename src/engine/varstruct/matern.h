// Matérn correlation of one block of a spatial layout and its derivatives with respect to the
// range, the smoothness and the two anisotropy parameters, with the Bessel wrappers and the
// smoothness series it uses.
#ifndef LUMEXA_ENGINE_VARSTRUCT_MATERN_H
#define LUMEXA_ENGINE_VARSTRUCT_MATERN_H

#include <cstdint>

#include "engine/model/arrays/owned_array.h"
#include "engine/model/messages/error_handler.h"

namespace matern {

// Entries of the K and I order sequences that the wrappers fill.
constexpr int32_t kSequenceLength = 1001;

// R = c(nu) t^nu K_nu(t), t = d / phi, packed (order n) from r(1); derivative k (1 phi, 2 nu,
// 3 delta, 4 alpha) from r(1 + k e) when gcon(k) is 3 or less, or 5. coords: stride values per
// point, x and (stride >= 2) y. fault: 0, or 1010 when `err` gains an error while the block is formed.
void w6vmat(error_handler_type::error_handler& err, lumexa::View1<const double> coords, int32_t stride, int64_t n, lumexa::View1<double> r,
            int64_t e, int32_t np, lumexa::View1<const int32_t> gcon, double phi, double nu,
            double delta, double alpha, double lambda, int32_t scaling, int32_t variant,
            int32_t& fault);

// K_|nu|(|x|); kprev = K_(|nu|-1)(|x|). Orders |nu| - m + k, k = 0..m, m = min(floor|nu|, 1000),
// go to seq(1..m+1) (at least kSequenceLength entries). variant 1 by rkbesl, else by dbesks.
// These and the routines below put their messages on `err`.
double w6vbek(error_handler_type::error_handler& err, double x, double nu, double& kprev, lumexa::View1<double> seq,
              int32_t scaling, int32_t variant);
// I_|nu|(|x|), reflected for negative non-integer nu.
double w6vbei(error_handler_type::error_handler& err, double x, double nu, int32_t scaling);
// sum_(k=0..M) psi(a+k) z^k / (k! Gamma(a+k)), M = min(nint(2z + 20), 100).
double w6vnus(error_handler_type::error_handler& err, double z, double a);
// w6vbek with the orders computed copied to seq (floor|nu| + 1 of them, at most kSequenceLength).
void w6vbesk(error_handler_type::error_handler& err, double& k, double x, double nu, double& kprev,
             lumexa::View1<double> seq, int32_t scaling, int32_t variant);
void w6vbesi(error_handler_type::error_handler& err, double& i, double x, double nu, int32_t scaling);

}  // namespace matern

#endif
