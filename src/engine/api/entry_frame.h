// The frame shared by the C entry points: a local message record,
// no exception past the boundary, and on the way out the record copied into the caller's mirror
// and the console's unfinished line sent on.
#ifndef LUMEXA_ENGINE_API_ENTRY_FRAME_H
#define LUMEXA_ENGINE_API_ENTRY_FRAME_H

#include <string_view>

#include "engine/api/c_error_handler.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/api/lumexa_api.h"

namespace c_interface {

// Runs body(local_record). An exception from the body is reported as the memory-failure message
// under `routine`, since allocation is all that throws inside the engine. A null `c_err` gets
// nothing.
template <class Body>
void run_entry(c_error_handler_type* c_err, std::string_view routine, Body&& body) noexcept {
  try {
    error_handler_type::error_handler local;
    try {
      body(local);
    } catch (...) {
      error_handler_type::add(local,
                              error_handler_type::Msg().type(error_handler_type::kMemoryFailure).routine(routine));
    }
    lumexa::flush_diagnostic_output();
    if (c_err != nullptr) error_handler_type::copy_to_c_op(local, *c_err);
  } catch (...) {
    // Not even a local record could be had: flag the failure without a message.
    if (c_err != nullptr) {
      c_err->count = 0;
      c_err->error_flag = 1;
    }
  }
}

}  // namespace c_interface

#endif
