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

}  // namespace fault_texts

#endif
