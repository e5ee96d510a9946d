// The residual reader: fills a `residual` record from the residual text of the interface layer.
#ifndef LUMEXA_ENGINE_API_READ_RESIDUAL_H
#define LUMEXA_ENGINE_API_READ_RESIDUAL_H

#include <cstdint>

#include "engine/model/messages/error_handler.h"
#include "engine/model/records/residual_record.h"

namespace residual_reader {

// Which vector the reader is about to allocate, as the memory-failure message's extra integer.
enum class Vector : int32_t { kSections = 1, kFamilies = 2, kDimensions = 3 };

// Consulted before each vector allocation with the number of elements asked for; false makes
// that allocation fail as if memory had run out. Lets tests reach the failure path.
using AllocationProbe = bool (*)(Vector which, int32_t n);

}  // namespace residual_reader

// Replaces the sections and families of `residual` by those of the text (`length` characters, not
// terminated); "cf" and "nested" overwrite their fields when present. A failed allocation of the
// section, family or dimension vector adds the memory-failure message (routine
// "FRESH_RESIDUALS", extra 1, 2 or 3, size the element count) to `err` and ends the reading.
void fresh_residual(error_handler_type::error_handler& err, class_residual::residual& residual, const char* text,
                    int32_t length, residual_reader::AllocationProbe probe = nullptr);

#endif
