// The fit's Wald table (`aovtbl`): one row per reported fixed term of the model record's `aov`
// (term id, df, denDF, F-inc, F-con, M, F-prob) from the Wald work table, the marginality codes,
// `noeff` and the denominator-df pairs of the Kenward-Roger area; and the F-distribution lower
// tail (`fish`) behind its probabilities.
#ifndef LUMEXA_ENGINE_INFERENCE_WALD_TABLE_H
#define LUMEXA_ENGINE_INFERENCE_WALD_TABLE_H

#include <cstdint>

namespace reml_struct {
struct reml_s;
}
namespace inter_arrays {
struct inter_s;
}
namespace var_arrays {
struct var_s;
}
namespace known_arrays {
struct known_s;
}
namespace work_arrays {
struct work_s;
}

namespace inference {

// P(F <= f) for F with df1 and df2 degrees of freedom; 1.0 when any argument is not greater than
// 0 (a NaN included). Never stops; silent for any degrees of freedom a fit can have (R's library
// notes a failed series on stderr only for absurd ones, around 1e300).
double fish(double f, double df1, double df2);

// Fills `aov` of rs.mres. `kr_start`: the word of ainv where the Kenward-Roger area starts
// (pairs lambda_i, nu_i of term position i at kr_start + 2i - 2 and kr_start + 2i - 1); read only
// when `kenwrd` > 0, and a pair outside ainv counts as no usable denominator df.
void aovtbl(reml_struct::reml_s& rs, const inter_arrays::inter_s& inter, const var_arrays::var_s& var,
            const known_arrays::known_s& known, const work_arrays::work_s& work, int64_t kr_start);

}  // namespace inference

#endif
