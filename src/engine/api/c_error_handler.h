// The message record's way out to the C caller.
#ifndef LUMEXA_ENGINE_API_C_ERROR_HANDLER_H
#define LUMEXA_ENGINE_API_C_ERROR_HANDLER_H

#include "engine/api/lumexa_api.h"
#include "engine/model/messages/error_handler.h"

namespace error_handler_type {

void copy_to_c_op(const error_handler& record, c_error_handler_type& c_record);

}  // namespace error_handler_type

#endif
