// An unstructured matrix of order 3 or more whose optimum is singular need not pass close to it on
// the way: the full update, held inside positive definiteness, can stop with every correlation
// eigenvalue well above the entry gap of the rank-r form, one element held where it was, and the
// likelihood steady short of the optimum. The step the update wanted says where it stopped.
#ifndef LUMEXA_ENGINE_UPDATE_US_STALL_H
#define LUMEXA_ENGINE_UPDATE_US_STALL_H

#include <cstdint>
#include <vector>

#include "engine/update/parameter_update.h"

namespace update {
namespace us_stall {

// The rank to hold the q x q matrix at `first` (its packed elements at AI positions `at`) at, when
// the last full update moved it by less than a tenth of the joint Newton step of this iteration's
// AI matrix and scores, and that step would leave the matrix with an eigenvalue below 0: the count
// of eigenvalues of the stepped matrix above 0, at least 1 and below q. 0 when the matrix is not so
// held or the AI matrix is not positive definite.
int32_t stalled_rank(const UpdateContext& c, int32_t first, int32_t q, const std::vector<int32_t>& at);

}  // namespace us_stall
}  // namespace update

#endif
