// The Cholesky factors of a matrix over several intercept-and-slope pairs on a far covariate,
// carried through the frame of the covariate taken about its mean (Gc = A G A', A = I (x) T).
// The factors (D's pivots on the diagonal, L's multipliers below it, G = L D L') are packed by
// rows as the structure holds them. Their map is not linear, so its Jacobian goes with it.
#ifndef LUMEXA_ENGINE_MODEL_ITERATION_CENTRED_FACTORS_H
#define LUMEXA_ENGINE_MODEL_ITERATION_CENTRED_FACTORS_H

#include <cstdint>
#include <vector>

namespace centred_frame {

// A of Gc = A G A' for a matrix of order `order` over order / 2 pairs (see into_pairs_frame).
struct PairsFrame {
  int32_t order = 0;
  bool slope_first = false;
  double c = 0.0;
  double s = 1.0;
};

PairsFrame inverse(const PairsFrame& a);
// G = L D L' of the packed factors f, packed.
std::vector<double> matrix_of_factors(int32_t q, const double* f);
// The factors of the packed G; a pivot of 0 leaves its multipliers at 0.
std::vector<double> factors_of_matrix(int32_t q, const double* g);
// The factors of A G A' from those of G.
std::vector<double> factors_through(const PairsFrame& a, const double* f);
// d(factors of A G A') / d(factors of G) at f (row-major, np x np) and the same of the way back at
// the centred factors, its inverse; false when the factors have no centred counterpart to step
// from (a pivot but the last not positive, or one not finite, in either frame).
bool factor_maps(const PairsFrame& a, const double* f, std::vector<double>& jac, std::vector<double>& inv);

}  // namespace centred_frame

#endif
