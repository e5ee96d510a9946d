// The scores that a fit returns: the last update's copy of its folded scores (in AI order, from
// word `e6` + 1 of the known store) put back in the order of the parameters, the handed-out
// parameters first.
#ifndef LUMEXA_ENGINE_FIT_SCORE_COPY_H
#define LUMEXA_ENGINE_FIT_SCORE_COPY_H

#include <cstdint>

#include "engine/model/arrays/owned_array.h"

namespace score_copy {

struct ScoreArea {
  // Words 1..2n of the update's copy: folded scores 1..m, then the n parameter values with which
  // the scores were formed.
  lumexa::View1<const double> words;
  int32_t n = 0;       // parameters
  int32_t nfactp = 0;  // term-level placeholders before the first variance parameter
  int32_t nsect = 0;
  int32_t section1_scale = 0;
  lumexa::View1<const int32_t> type;  // parameter type codes
  double missing = 0.0;               // the data's missing-value code
};

// Fills out(1..n), one entry per parameter: entries 1..n - nfactp the parameters nfactp + 1..n,
// then the placeholders 1..nfactp. The AI positions are numbered again from the saved values as
// the iteration numbered them, so a scale placeholder that the iteration took out of the AI
// matrix (entry 48) shifts no score after it. A parameter without a position (a placeholder, or a
// value equal to the missing-value code) had no score: NaN. False, and nothing written, when the
// area or out is too short.
bool scores_by_parameter(const ScoreArea& a, lumexa::View1<double> out);

}  // namespace score_copy

#endif
