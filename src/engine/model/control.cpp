/*
 * Defines the process-wide BLAS switch, starting on the reference routines.
 */
#include "engine/model/control.h"

namespace options {
bool use_van_blas = true;
}
