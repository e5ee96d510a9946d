/*
 * Owns one engine handle. The constructor allocates it for a kind code and throws EngineFailure if
 * allocation fails. release frees it and reports success, and the destructor releases it and sends
 * any engine messages to the console.
 */
#include <cstring>

#include "interface/message_routing.h"
#include "interface/records.h"

namespace lumexa::rside {

FDT::FDT(int32_t kind_code) : kind(kind_code) {
  // Kind -888 marks a holder with no handle; a failed allocation leaves this same state before
  // throwing.
  if (kind == -888) return;
  c_error_handler_type err;
  std::memset(&err, 0, sizeof err);
  allocate_handle(&err, kind, &handle);
  if (err.error_flag != 0) {
    handle = nullptr;
    kind = -888;
    throw EngineFailure{err};
  }
}

bool FDT::release(c_error_handler_type& err) {
  std::memset(&err, 0, sizeof err);
  deallocate_handle(&err, &handle);
  handle = nullptr;
  return err.error_flag == 0;
}

FDT::~FDT() {
  c_error_handler_type err;
  // Nothing is printed when release succeeds and the engine recorded no messages.
  if (release(err) && err.count == 0) return;
  // A destructor cannot raise; what the engine said goes to the console.
  try {
    RoutedMessages routed;
    route_c_error_handler(err, routed);
    for (const auto& w : routed.warnings) console(w + "\n");
    if (routed.has_error) console(routed.error + "\n");
  } catch (...) {
  }
}

}  // namespace lumexa::rside
