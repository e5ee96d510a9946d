// Two small covariate bases: orthonormal polynomials over a set of distinct points, one degree per
// call (`gorpol`, used for pol() columns), and a three-resolution bisquare radial basis over a
// regular two-dimensional grid (`bisquare` sets the grid up in the fit context's `bisqucom`, `bisqubasisfun`
// evaluates every basis function at one point).
#ifndef LUMEXA_ENGINE_SETUP_POLYNOMIAL_BASES_H
#define LUMEXA_ENGINE_SETUP_POLYNOMIAL_BASES_H

#include <cstdint>

#include "engine/model/arrays/owned_array.h"
#include "engine/model/state/fit_context.h"

// gorpol status codes.
namespace gorpol_status {
constexpr int32_t kOk = 0;
constexpr int32_t kOutOfOrder = 1;  // degree is not the last one computed plus one
constexpr int32_t kTiedPoints = 2;  // degree 0 only
constexpr int32_t kVanishes = 3;    // the new column vanishes (or n < 1)
}  // namespace gorpol_status

// Degree k of the orthonormal polynomials over x(1..n). The caller keeps `prev` (n + 2 entries)
// between calls: prev(1..n) the previous normalised column, prev(n+1) the last degree, prev(n+2)
// the mean of the points. q(1..n) is the current normalised column on entry and the new one on
// return; raw(1..n) the new column before normalisation.
void gorpol(int32_t k, lumexa::View1<const double> x, lumexa::View1<double> q, lumexa::View1<double> prev,
            int32_t n, lumexa::View1<double> raw, int32_t& status);


// Sets the context's grid from the ranges of the x column term(3)+1 and the y column term(4) of
// the data summary (4 x ncol: minimum, mean, maximum, count); term(2) the requested size. `ntot`
// receives the basis length (0, with a level-3 message, without a y column or when a column is
// outside the summary).
void bisquare(lumexa::FitContext& ctx, int32_t& ntot, lumexa::View1<const int32_t> term,
              const lumexa::OwnedArray2<double>& summary);
// out(1..ntot) = the basis values at (x, y); `out` must hold the grid's ntot values.
void bisqubasisfun(lumexa::FitContext::Bisqucom& b, double x, double y, lumexa::View1<double> out);

#endif
