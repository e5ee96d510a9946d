/*
 * Defines the shared missing-value code, which is zero at load.
 */
#include "engine/model/missing_value.h"

namespace missing_value {
double stored_dpmv = 0.0;
}
