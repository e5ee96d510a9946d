#include "engine/model/text/diagnostic_output.h"

#include <iostream>

namespace lumexa {
namespace {
// The single redirectable sink; null means std::cout.
std::ostream* g_sink = nullptr;
}  // namespace

std::ostream& diagnostic_output() { return g_sink != nullptr ? *g_sink : std::cout; }

DiagnosticRedirect::DiagnosticRedirect(std::ostream& target) : previous_(g_sink) { g_sink = &target; }
DiagnosticRedirect::~DiagnosticRedirect() { g_sink = previous_; }

}  // namespace lumexa
