/*
 * Routes the engine's error-handler record into R warnings, errors and console lines.
 * route_c_error_handler collects warnings and at most one error into RoutedMessages and prints
 * console lines at once. stash copies those texts into R_alloc memory so the C++ strings can be
 * dropped, and raise_pending then raises them from a frame that holds no C++ object.
 * dump_c_error_handler instead raises each report straight from a plain stack buffer.
 */
#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "engine/model/boundary/r_callbacks.h"
#include "interface/message_routing.h"
#include "interface/r_helpers.h"

namespace lumexa::rside {

namespace {
constexpr const char* kSilentFailure = "The engine reported a failure without a message";
}  // namespace

void route_c_error_handler(const c_error_handler_type& record, RoutedMessages& out) {
  for (auto& line : plan_report(record)) {
    switch (line.route) {
      case Route::none:
        break;
      case Route::console:
        console(line.text + "\n");
        break;
      case Route::warning:
        out.warnings.push_back(std::move(line.text));
        break;
      case Route::error:
        out.has_error = true;
        out.error = std::move(line.text);
        // The first error ends the walk: later lines are neither printed nor kept, and the
        // silent-failure fallback below is skipped.
        return;
    }
  }
  // A failure must never pass for a result, even one the engine gave no words.
  if (record.error_flag != 0 && !out.has_error) {
    out.has_error = true;
    out.error = kSilentFailure;
  }
}

void dump_c_error_handler(const c_error_handler_type& record) {
  // Each message goes through a plain buffer so that no C++ object is alive when R jumps.
  static_assert(sizeof record.text_area + sizeof record.routine_area < 8000, "room for one report");
  char buf[8192];
  int32_t index = 0, cursor = -1;
  // At most 20 reports are read, and a negative count reads as none; a count of 35 shows only the
  // first 20.
  while (index < std::min(std::max(record.count, 0), 20)) {
    Route route;
    {
      std::string msg;
      route = next_report(record, index, cursor, msg);
      // Longer messages are cut to 8191 bytes so the terminator always fits.
      const std::size_t n = std::min(msg.size(), sizeof buf - 1);
      std::memcpy(buf, msg.data(), n);
      buf[n] = '\0';
    }
    // Rf_error does not return, so reports after the first error are never shown; Rf_warning
    // returns and the loop goes on.
    if (route == Route::error) Rf_error("%s", buf);
    if (route == Route::warning) Rf_warning("%s", buf);
    if (route == Route::console) Rprintf("%s\n", buf);
  }
  // Reached only when no report raised an error.
  if (record.error_flag != 0) Rf_error("%s", kSilentFailure);
}

PendingRaise stash(const RoutedMessages& messages) {
  PendingRaise p{0, nullptr, nullptr};
  // Allocation goes through guarded so that an R allocation failure becomes RUnwind; R reclaims
  // R_alloc memory when the .Call returns, so nothing here is freed. The copy includes the
  // terminator.
  auto copy = [](const std::string& s) {
    char* out = nullptr;
    guarded([&] {
      out = R_alloc(s.size() + 1, 1);
      return R_NilValue;
    });
    std::memcpy(out, s.c_str(), s.size() + 1);
    return static_cast<const char*>(out);
  };
  if (!messages.warnings.empty()) {
    const char** w = nullptr;
    guarded([&] {
      w = reinterpret_cast<const char**>(R_alloc(messages.warnings.size(), sizeof(const char*)));
      return R_NilValue;
    });
    for (std::size_t i = 0; i < messages.warnings.size(); ++i) w[i] = copy(messages.warnings[i]);
    p.warnings = w;
    p.n_warnings = static_cast<int32_t>(messages.warnings.size());
  }
  if (messages.has_error) p.error = copy(messages.error);
  return p;
}

// Must run from a frame with no C++ object alive, since Rf_error long-jumps; the warnings come
// first so they are not lost.
void raise_pending(const PendingRaise& pending) {
  for (int32_t i = 0; i < pending.n_warnings; ++i) Rf_warning("%s", pending.warnings[i]);
  if (pending.error != nullptr) Rf_error("%s", pending.error);
}

}  // namespace lumexa::rside

// C-linkage printf-style output to the R console for code that cannot use C++.
extern "C" void vprt(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Rvprintf(format, args);
  va_end(args);
}
