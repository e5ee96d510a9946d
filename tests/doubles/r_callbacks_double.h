#ifndef LUMEXA_TESTS_DOUBLES_R_CALLBACKS_DOUBLE_H
#define LUMEXA_TESTS_DOUBLES_R_CALLBACKS_DOUBLE_H

#include <functional>
#include <string>

namespace test_doubles {
// Everything the engine printed to the "R console" since the test last cleared it.
std::string& console();
using MyowngdgHook =
    std::function<void(const char* name, int order, int nparam, const double* values, double* buffer, int* form)>;
// What the user-variance callback does in tests; does nothing when empty.
MyowngdgHook& myowngdg_hook();
}  // namespace test_doubles

#endif
