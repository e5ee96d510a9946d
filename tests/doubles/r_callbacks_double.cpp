// Stand-ins for the R interface layer's callbacks: console text goes to a buffer tests can read.
#include "doubles/r_callbacks_double.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "engine/model/boundary/r_callbacks.h"

namespace test_doubles {
// A function-local static keeps the text across calls until a test clears it.
std::string& console() {
  static std::string text;
  return text;
}
MyowngdgHook& myowngdg_hook() {
  static MyowngdgHook hook;
  return hook;
}
InterruptHook& interrupt_hook() {
  static InterruptHook hook;
  return hook;
}
}  // namespace test_doubles

// Formats twice, first to measure the length and then into an exact buffer; ap2 is needed because
// the first vsnprintf consumes ap.
extern "C" void vprt(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list ap2;
  va_copy(ap2, ap);
  const int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  // Empty output, or a formatting error, appends nothing.
  if (n > 0) {
    std::vector<char> buf(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), format, ap2);
    test_doubles::console().append(buf.data(), static_cast<std::size_t>(n));
  }
  va_end(ap2);
}

extern "C" void myowngdg(const char* name, const int* order, const int* nparam, const double* values,
                         double* buffer, int* form) {
  auto& hook = test_doubles::myowngdg_hook();
  // order and nparam are dereferenced and passed to the hook by value.
  if (hook) hook(name, *order, *nparam, values, buffer, form);
}

extern "C" int r_check_interrupt(char* message, int size) {
  auto& hook = test_doubles::interrupt_hook();
  // Without a hook, the answer is always 0, meaning go on.
  return hook ? hook(message, size) : 0;
}
