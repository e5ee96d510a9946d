// The mbf reader: one table record per member of the mbf text, with the name and size lookups.
#ifndef LUMEXA_ENGINE_API_READ_MBF_H
#define LUMEXA_ENGINE_API_READ_MBF_H

#include <cstdint>

#include "engine/model/records/mbf_record.h"

// `text` holds `length` characters, not NUL-terminated. Reports nothing. Throws std::bad_alloc
// only when memory runs out.
void fresh_mbf(class_mbf::mbf_s& m, const char* text, int64_t length);

#endif
