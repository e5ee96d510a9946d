/*
 * Maps the numerical core's integer levels and codes onto entries of the message record. w6verror
 * turns a level into a w6vcormsg code, and w6vcormsg checks the code against its table, derives
 * the entry's type and fatal flag and adds the message. w6vrefuse adds a non-fatal error tagged
 * with the refusal code. w6verrlev counts stored entries against a level, and w6vflt records a
 * fault code and returns 1.
 */
#include "engine/model/messages/core_messages.h"

#include <cstdlib>

#include "engine/model/messages/error_handler.h"

namespace eh = error_handler_type;

void w6verror(eh::error_handler& err, std::string_view message, int32_t level) {
  // Levels 1, 2 and 3 shift up by one to the codes of notice, warning and error; any other level
  // passes through unchanged as a code.
  int32_t code = level;
  if (level == 1) code = 2;
  else if (level == 2) code = 3;
  else if (level == 3) code = 4;
  w6vcormsg(err, message, code);
}

void w6vrefuse(eh::error_handler& err, std::string_view message) {
  eh::add(err, eh::Msg(message).type(eh::kError).code(core_msg::kRefusal));
}

void w6vcormsg(eh::error_handler& err, std::string_view message, int32_t code) {
  // The range test lets -5 to 5 through, so 0 and negative codes pass here and are caught as
  // resets just below.
  const bool accepted = std::abs(static_cast<int64_t>(code)) <= 5 || code == core_msg::kFatalNote ||
                        code == core_msg::kFatalNotice || code == core_msg::kFatalWarning ||
                        code == core_msg::kFatalError || code == core_msg::kContinuation;
  if (!accepted) {
    eh::add(err, eh::Msg("Was not expecting to print in W6VCORMSG").type(eh::kFatal).fatal(true));
    return;
  }
  if (code <= 0) {
    eh::add(err, eh::Msg("Was not expecting to reset in W6VCORMSG").type(eh::kFatal).fatal(true));
    return;
  }
  int32_t type = code;
  bool fatal = false;
  switch (code) {
    // Only code 5 is turned into kFatal (999); codes 1 to 4 keep their value as the type.
    case 5: type = eh::kFatal; fatal = true; break;
    case core_msg::kFatalNote: type = eh::kNote; fatal = true; break;
    case core_msg::kFatalNotice: type = eh::kNotice; fatal = true; break;
    case core_msg::kFatalWarning: type = eh::kWarning; fatal = true; break;
    case core_msg::kFatalError: type = eh::kError; fatal = true; break;
    case core_msg::kContinuation: type = eh::kContinuation; break;
    default: break;  // 1 to 4 are the types themselves
  }
  eh::add(err, eh::Msg(message).type(type).fatal(fatal));
}

int32_t w6verrlev(const eh::error_handler& r, int32_t level) {
  int32_t n = 0;
  for (int k = 1; k <= r.count; ++k) {
    const int32_t t = r.type(k);
    // Without these exclusions kContinuation (9999) would count at every level up to 9999, and
    // accepted singularities would count at levels of -3 or below.
    if (t >= level && t != eh::kAcceptedSingularity && t != eh::kContinuation) ++n;
  }
  return n;
}

int32_t w6vflt(int32_t& status, int32_t code) {
  status = code;
  return 1;
}
