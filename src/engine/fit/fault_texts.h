// Texts of the iteration fault codes (`errwarnmsg`).
#ifndef LUMEXA_ENGINE_FIT_FAULT_TEXTS_H
#define LUMEXA_ENGINE_FIT_FAULT_TEXTS_H

#include <cstdint>
#include <string_view>

#include "engine/model/messages/error_handler.h"

namespace fault_texts {

// The sentence that stands for fault code `code`; every code has one.
std::string_view fault_text(int32_t code);

// Adds the text of `code` as one error (type 4, routine "tvk_work:errwarnmsg"); fatal when `kind`
// is 2 (the hard "fail" option). Other kinds leave an earlier fatal flag as it was.
void errwarnmsg(error_handler_type::error_handler& handler, int32_t kind, int32_t code);

// A Kenward-Roger request given up for want of workspace: a warning, so that the caller sees why
// the denominator df are missing, with the method (`algebraic` or numerical derivatives) on its
// continuation line.
void kr_declined(bool algebraic);

}  // namespace fault_texts

#endif
