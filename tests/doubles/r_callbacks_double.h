#ifndef LUMEXA_TESTS_DOUBLES_R_CALLBACKS_DOUBLE_H
#define LUMEXA_TESTS_DOUBLES_R_CALLBACKS_DOUBLE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace test_doubles {
// Everything the engine printed to the "R console" since the test last cleared it.
std::string& console();
using MyowngdgHook =
    std::function<void(const char* name, int order, int nparam, const double* values, double* buffer, int* form)>;
// What the user-variance callback does in tests; does nothing when empty.
MyowngdgHook& myowngdg_hook();
// What R answers when the engine asks whether to stop (r_check_interrupt): 0 go on, 1 the user
// interrupted, 2 stopped for the reason written into `message`. Empty: always 0.
using InterruptHook = std::function<int(char* message, int size)>;
InterruptHook& interrupt_hook();
// An interrupt hook that answers 1 from its `nth` call on (counting from 1) and counts the calls.
struct InterruptAfter {
  int64_t nth;
  std::shared_ptr<int64_t> calls = std::make_shared<int64_t>(0);
  int operator()(char*, int) const { return ++*calls >= nth ? 1 : 0; }
};
}  // namespace test_doubles

#endif
