// The data reader: counts, variate names, missing-value code and design-point table of the data
// text (a fit takes the missing-value code into its context from the record).
#ifndef LUMEXA_ENGINE_API_READ_DATA_H
#define LUMEXA_ENGINE_API_READ_DATA_H

#include <cstdint>

#include "engine/model/records/data_record.h"

// `text` holds `length` characters, not NUL-terminated. Reports nothing. Throws std::bad_alloc
// only when memory runs out.
void fresh_data(class_data::data& d, const char* text, int64_t length);

#endif
