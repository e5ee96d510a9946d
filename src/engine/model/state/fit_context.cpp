#include "engine/model/state/fit_context.h"

#include <cstdio>
#include <cstdlib>

namespace lumexa {

namespace {

// The one process-wide pointer: the context of the call in progress. Shared by every thread, as
// the OpenMP workers of a fit read the same context as the thread that started it.
FitContext* installed = nullptr;

}  // namespace

FitContext::FitContext() { w6vxer.errstr.fill(FText(72)); }

FitContext& fit_context() {
  if (installed == nullptr) {
    std::fputs("lumexa: the fit context was used outside a FitScope (a programming error)\n", stderr);
    std::abort();
  }
  return *installed;
}

FitScope::FitScope() : previous_(installed) { installed = &context_; }

FitScope::~FitScope() { installed = previous_; }

}  // namespace lumexa

namespace error_handler_type {

error_handler& einfo() { return lumexa::fit_context().einfo; }

}  // namespace error_handler_type
