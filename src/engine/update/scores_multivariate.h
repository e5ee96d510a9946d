// Trace parts of the scores of multivariate residual sections: units of d trait records, each
// unit's residual block R_u = M_p / c on its present traits (B_p the inverse of M_p there, zero
// elsewhere). With T_u = X_u C^-1 X_u' over the unit's present records, a parameter theta of M
// gains sum_u [c tr(E B T_u B) - tr(B E)] / 2, E = dM/dtheta, and the section's scale gamma gains
// (c sum_u tr(T_u B) - n) / (2 gamma), n the records present.
#ifndef LUMEXA_ENGINE_UPDATE_SCORES_MULTIVARIATE_H
#define LUMEXA_ENGINE_UPDATE_SCORES_MULTIVARIATE_H

#include <cstdint>

#include "engine/update/scores_residual.h"

namespace scores {

int32_t multivariate_scores(ScrArgs& a);

}  // namespace scores

#endif
