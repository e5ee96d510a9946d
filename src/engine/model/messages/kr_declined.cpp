/*
 * Reports a declined Kenward-Roger calculation on the caller's message record as two entries: a
 * warning, then a continuation line naming whether algebraic or numerical derivatives were
 * requested.
 */
#include "engine/model/messages/kr_declined.h"

#include "engine/model/messages/error_handler.h"

namespace kr_messages {

void declined(error_handler_type::error_handler& handler, bool algebraic) {
  using error_handler_type::Msg;
  error_handler_type::add(handler, Msg(" Failed to allocate workspace for calculation of Denominator ")
                                       .type(error_handler_type::kWarning));
  // Added after the warning so that it follows the entry it continues; `algebraic` only chooses
  // which of the two fixed texts is used.
  error_handler_type::add(handler, Msg(algebraic ? "                 Degrees of Freedom by algebraic derivatives. "
                                                 : "                 Degrees of Freedom by numerical derivatives. ")
                                       .type(error_handler_type::kContinuation));
}

}  // namespace kr_messages
