// Buffers that a step of the REML iteration keeps between the iterations of a fit, owned by the
// fit's kept work area: they have the size of the model, not of the workspace, and are the same
// from one iteration to the next, so the memory is taken and first touched once per fit.
#ifndef LUMEXA_ENGINE_MODEL_ITERATION_BUFFERS_H
#define LUMEXA_ENGINE_MODEL_ITERATION_BUFFERS_H

#include <cstdint>
#include <vector>

namespace lumexa {

// The design-by-working-variable rows of the AI matrix's back-solve held densely: equation e's
// values at (e - 1) nwv, and whether the row holds any cell.
struct WorkingVariableRows {
  std::vector<double> values;
  std::vector<unsigned char> started;
};

// What the variance-parameter update carries from one call to the next within a fit: the step
// size to fall back to and the loadings multiplier of its previous call. A fit starts from these
// values, so no fit sees what an earlier one left.
struct UpdateKeep {
  double stepkeep = 1.0;
  double multkeep = 1.0;
};

}  // namespace lumexa

#endif
