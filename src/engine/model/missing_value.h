// Module `missing_value`: the missing-value code of the data of the fit in progress.
#ifndef LUMEXA_ENGINE_MODEL_MISSING_VALUE_H
#define LUMEXA_ENGINE_MODEL_MISSING_VALUE_H

namespace missing_value {
// Published by the data reader; 0 until a data text sets it.
extern double stored_dpmv;
}  // namespace missing_value

#endif
