// The options reader: fills a control record from the options text (the fit driver hands its BLAS
// switch to the fit's context) and sets the process-wide echo mask.
#ifndef LUMEXA_ENGINE_API_READ_OPTIONS_H
#define LUMEXA_ENGINE_API_READ_OPTIONS_H

#include <cstdint>

#include "engine/model/records/control.h"

namespace option_bounds {
// A workspace of 2^62 words or more has no 64-bit size.
constexpr double kMaxAmount = 4611686018427387904.0;
// The AI penalty is a percentage that the parameter update raises by a few points per cycle.
constexpr int32_t kMaxPenalty = 1000000;
}  // namespace option_bounds

// `text` holds `length` characters, not NUL-terminated. Reports nothing; a text that does not
// parse gives every field its absent value. Throws std::bad_alloc only when memory runs out.
void fresh_options(options::control& c, const char* text, int64_t length);

#endif
