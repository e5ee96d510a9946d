// The spread of a set of values and the power of two a scale is rounded to: dividing by a power of
// two is exact, so a fit in scaled units maps back to the user's without rounding.
#ifndef LUMEXA_ENGINE_MODEL_NUMERICS_SPREAD_H
#define LUMEXA_ENGINE_MODEL_NUMERICS_SPREAD_H

#include <vector>

namespace numerics {

// The power of two nearest x on a log scale; 1 when x is not positive and finite.
double nearest_power_of_two(double x);

// The mean and the sample standard deviation (n - 1) of xs; false, both left alone, with fewer
// than two values.
bool sample_spread(const std::vector<double>& xs, double& mean, double& spread);

}  // namespace numerics

#endif
