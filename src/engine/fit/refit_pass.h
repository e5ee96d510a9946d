// One more pass of the fit's iteration after the loop has ended, as the refit method of the
// denominator df runs it: the own structures evaluated at the current parameters, then the
// iteration with the fit's argument list.
#ifndef LUMEXA_ENGINE_FIT_REFIT_PASS_H
#define LUMEXA_ENGINE_FIT_REFIT_PASS_H

#include "engine/model/iteration/iteration_args.h"

namespace tvk {

// False when the fit has to stop (a fatal message is on the fit's record).
bool refit_pass(iteration_seam::iteration_args& a);

}  // namespace tvk

#endif
