// How the numerical core raises messages: every one goes to the fit's message record without a
// routine name, code or extra integer.
#ifndef LUMEXA_ENGINE_MODEL_MESSAGES_CORE_MESSAGES_H
#define LUMEXA_ENGINE_MODEL_MESSAGES_CORE_MESSAGES_H

#include <cstdint>
#include <string_view>

#include "engine/model/messages/error_handler.h"

namespace core_msg {
// Codes of w6vcormsg beyond 1 to 5 (note, notice, warning, error, fatal error).
constexpr int32_t kFatalNote = 100;
constexpr int32_t kFatalNotice = 200;
constexpr int32_t kFatalWarning = 300;
constexpr int32_t kFatalError = 400;
constexpr int32_t kContinuation = 1234;
// Message code of a refusal (see w6vrefuse).
constexpr int32_t kRefusal = 4004;
}  // namespace core_msg

// Level 1 notice, 2 warning, 3 error (not fatal); any other level is taken as a w6vcormsg code.
void w6verror(error_handler_type::error_handler& err, std::string_view message, int32_t level);
// A model, structure or path this version of the engine does not form: an error (not fatal) with
// the code kRefusal, by which the fit loop tells a refusal from a failure that smaller steps mend.
void w6vrefuse(error_handler_type::error_handler& err, std::string_view message);
// Adds `message` with the type and fatal setting of `code`: 1..4 types 1..4, 5 fatal error,
// 100..400 types 1..4 made fatal, 1234 a continuation of the message before. A code outside
// that table is itself a fatal error whose text replaces the message.
void w6vcormsg(error_handler_type::error_handler& err, std::string_view message, int32_t code);
// The number of messages held whose type is at least `level`, singularity warnings (-3) and
// continuation lines not counted.
int32_t w6verrlev(const error_handler_type::error_handler& err, int32_t level);
// Stores `code` in `status` and returns 1, so a caller can record a fault and leave in one step.
int32_t w6vflt(int32_t& status, int32_t code);

#endif
