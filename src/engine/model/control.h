// Module `options`: the fit's option record and the process-wide BLAS switch.
#ifndef LUMEXA_ENGINE_MODEL_CONTROL_H
#define LUMEXA_ENGINE_MODEL_CONTROL_H

namespace options {

// True: the dispatch wrappers call the reference BLAS/LAPACK; false: the optimised provider.
// True at load and at the start of every reading of an options text.
extern bool use_van_blas;

}  // namespace options

#endif
