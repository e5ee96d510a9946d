// Calls from the engine back into the R interface layer. The layer defines them; engine tests
// link stand-ins.
#ifndef LUMEXA_ENGINE_MODEL_BOUNDARY_R_CALLBACKS_H
#define LUMEXA_ENGINE_MODEL_BOUNDARY_R_CALLBACKS_H

extern "C" {
// printf-style print to the R console.
void vprt(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Evaluates the user's R variance function `name` for a structure of the given order.
void myowngdg(const char* name, const int* order, const int* nparam, const double* values,
              double* buffer, int* form);
// Asks R whether the computation is to stop: 0 go on, 1 the user interrupted it (Ctrl-C), 2 R
// stopped it for another reason (a time limit), whose message it writes, NUL-terminated and cut
// to `size` bytes, into `message`. On R's thread only; it returns in every case, never jumping
// over its caller's frames.
int r_check_interrupt(char* message, int size);
}

#endif
