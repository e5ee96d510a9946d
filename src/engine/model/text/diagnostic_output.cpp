/*
 * Holds one process-wide sink pointer and a console stream built on first use. diagnostic_output
 * returns the sink when one is set, else that stream, and each redirect saves the pointer it
 * replaces.
 */
#include "engine/model/text/diagnostic_output.h"

#include "engine/model/text/console_buffer.h"

namespace lumexa {
namespace {
// The single redirectable sink; null means the console.
std::ostream* g_sink = nullptr;

std::ostream& console_stream() {
  static std::ostream stream(&console_buffer());
  return stream;
}
}  // namespace

std::ostream& diagnostic_output() { return g_sink != nullptr ? *g_sink : console_stream(); }

void flush_diagnostic_output() {
  diagnostic_output().flush();
  console_buffer().pubsync();
}

// Saving the old pointer and restoring it on destruction is what lets redirects nest, provided
// they end in reverse order.
DiagnosticRedirect::DiagnosticRedirect(std::ostream& target) : previous_(g_sink) { g_sink = &target; }
DiagnosticRedirect::~DiagnosticRedirect() { g_sink = previous_; }

}  // namespace lumexa
