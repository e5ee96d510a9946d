// The scales a fit works in, in one record made at set-up: what the model's numbers were divided
// by (or taken about) before the iterations saw them, so that starting values, floors and tests
// read them in their own units. fit/scales_back.cpp maps every result back to the user's scale
// from this record alone.
#ifndef LUMEXA_ENGINE_SETUP_SCALES_H
#define LUMEXA_ENGINE_SETUP_SCALES_H

#include <cstdint>
#include <vector>

namespace lumexa {

// A parameter of a metric structure whose value depends on the unit of distance.
struct DistanceParameter {
  int32_t k = 0;  // its position in the parameter vector
  // 0: a length (range, Matern phi), internal = user / h; p = 1 or 2: a correlation at distance 1
  // of rho^(d^p) (exponential, Gaussian), internal = user^(h^p).
  int32_t power = 0;
};

// The layout of one metric structure, its coordinates divided by h, the median spacing of its
// points to their nearest neighbours (within the blocks of a layout in blocks).
struct DistanceScale {
  int32_t structure = 0;  // descriptor column
  double h = 1.0;
  std::vector<DistanceParameter> parameters;
};

struct Scales {
  std::vector<DistanceScale> distances;
};

}  // namespace lumexa

#endif
