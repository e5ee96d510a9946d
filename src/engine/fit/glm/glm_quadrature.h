// The quadrature design of the GLM quadrature step: the Gauss-Hermite node tables (module
// `quadaw`), the per-record random-effect design and the node grid (`quinit`, `quiniw`).
#ifndef LUMEXA_ENGINE_FIT_GLM_GLM_QUADRATURE_H
#define LUMEXA_ENGINE_FIT_GLM_GLM_QUADRATURE_H

#include <cstdint>

#include "engine/model/messages/error_handler.h"
#include "engine/setup/glm_codes.h"

namespace quadaw {
// Entries 1..10 the 10-point, 11..30 the 20-point Gauss-Hermite rule for the standard normal
// density, ascending (qua(i) is element i - 1).
extern const double qua[30];
extern const double quw[30];
}  // namespace quadaw

namespace glm {

// Lays each record's q random-effect design values into zval (q by records; a missing column is a
// hole, counted in a notice) and the node grid into zqa (q by nodes) and zqw (nodes). args.third
// is the points per dimension (10 or 20), args.points the total node count (p, p^2 or p^3 for
// q = 1, 2, 3). 0 on success, 1 on failure; the holes notice goes to `err`.
int32_t quinit(error_handler_type::error_handler& err, const work_arrays::QuadratureArgs& args);
// quinit as the workspace set-up calls it: the status 1 when quinit fails, else 0.
int32_t quiniw(error_handler_type::error_handler& err, const work_arrays::QuadratureArgs& args);

}  // namespace glm

#endif
