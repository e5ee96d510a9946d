// A Kenward-Roger request given up for want of workspace or memory.
#ifndef LUMEXA_ENGINE_MODEL_MESSAGES_KR_DECLINED_H
#define LUMEXA_ENGINE_MODEL_MESSAGES_KR_DECLINED_H

#include "engine/model/messages/error_handler.h"

namespace kr_messages {

// Adds the notice of a declined request as a warning, so that the caller sees why the
// denominator df are missing: the text with the method (`algebraic` or numerical derivatives)
// on its continuation line.
void declined(error_handler_type::error_handler& err, bool algebraic);

}  // namespace kr_messages

#endif
