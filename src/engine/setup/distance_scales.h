// Distances in their own scale: each metric structure's coordinates are divided at set-up by the
// median spacing of its points to their nearest neighbours, so that its parameters (a correlation
// at distance 1, a range) start, move and meet their floors in units of the layout, whatever the
// unit of the positions. The way between a parameter's internal and user values is here too.
#ifndef LUMEXA_ENGINE_SETUP_DISTANCE_SCALES_H
#define LUMEXA_ENGINE_SETUP_DISTANCE_SCALES_H

#include <cstdint>
#include <vector>

#include "engine/setup/known_structures.h"
#include "engine/setup/scales.h"
#include "engine/setup/variance_parameters.h"

namespace distance_scales {

// The median over the points of the distance to their nearest other point of the same block at a
// positive distance (Euclidean over `stride` coordinates per point); 1 when no point has one.
// `block_starts` holds the 0-based first point of every block, ascending from 0 (empty: one block).
double median_spacing(const std::vector<double>& coords, int32_t stride, const std::vector<int64_t>& block_starts);

// A parameter's value on the scaled distances from its value on the user's, the way back, and
// d internal / d user at the internal value `internal` (user value `user`).
double to_internal(const lumexa::DistanceParameter& p, double h, double user);
double to_user(const lumexa::DistanceParameter& p, double h, double internal);
double jacobian(const lumexa::DistanceParameter& p, double h, double internal, double user);

// Divides the coordinates of every metric layout of the known store by its scale and lists the
// scale and the parameters it applies to in `scales`. A structure whose distance parameter is fixed
// or tied by a constraint keeps the user's units: its value means what the user wrote. A start is
// read on the scaled distances. Parameters two structures share take the first structure's scale.
void scale_layouts(known_arrays::known_s& known, const var_arrays::var_s& var, lumexa::Scales& scales);

}  // namespace distance_scales

#endif
