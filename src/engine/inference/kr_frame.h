// The frame a refitted intercept-and-slope block is stepped in. On a covariate far from zero
// (years) the user's elements of such a matrix are nearly collinear: a relative step of one of
// them leaves the positive-definite matrices, and the derivatives taken that way weigh against an
// information matrix whose terms cancel to the last digits. Taken about the covariate's mean the
// elements are well apart; the refits step those, and the tests weigh the derivatives with the
// information moved into the same frame. The df do not depend on the frame.
#ifndef LUMEXA_ENGINE_INFERENCE_KR_FRAME_H
#define LUMEXA_ENGINE_INFERENCE_KR_FRAME_H

#include <array>
#include <cstdint>
#include <vector>

#include "engine/model/arrays/owned_array.h"
#include "engine/model/iteration/iteration_buffers.h"

namespace inference {

using Map4 = std::array<std::array<double, 4>, 4>;

// Candidates `cand` (1-based among the refit candidates) with phi = map theta, theta = back phi:
// `size` 3 for a pair's packed (1,1), (2,1), (2,2) of the matrix over intercept and slope, 4 for
// the block (C11, C12, C21, C22) between two pairs of a matrix over several traits' pairs, and
// q (q + 1) / 2 for the factors of a Cholesky matrix of order q over several pairs (the Jacobian of
// their map at the fit's values). The maps are square of order `size`, row-major.
struct kr_frame {
  int32_t block = -1;  // index in the fit's list of blocks
  int size = 3;
  std::vector<int32_t> cand = std::vector<int32_t>(4, 0);
  std::vector<double> map = std::vector<double>(16, 0.0);
  std::vector<double> back = std::vector<double>(16, 0.0);
  double m(int i, int k) const { return map[static_cast<std::size_t>(i) * size + k]; }
  double b(int i, int k) const { return back[static_cast<std::size_t>(i) * size + k]; }
  // Sized for n candidates, the maps the leading n x n of these (4 x 4) ones.
  void set(int n, const Map4& to, const Map4& from);
};

// The frames of the centred blocks whose elements are all candidates first .. first + c - 1.
std::vector<kr_frame> kr_frames(const std::vector<lumexa::CentredSlope>& blocks, int32_t first, int32_t c);

// The frame holding candidate j and its place in it (-1 when none).
const kr_frame* kr_frame_of(const std::vector<kr_frame>& frames, int32_t j, int& place);

// W <- L W L' in place for the packed W of order q over selection positions, L the frame's map on
// the positions its candidates hold in `list` (1-based candidates by position); frames with a
// candidate outside the list are left alone.
void kr_frame_weights(std::vector<double>& w, int32_t q, const std::vector<int32_t>& list,
                      const std::vector<kr_frame>& frames);

}  // namespace inference

#endif
