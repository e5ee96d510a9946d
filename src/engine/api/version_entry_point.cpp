#include <algorithm>
#include <cstring>

#include "engine/api/lumexa_api.h"
#include "engine/model/text/core_version.h"

extern "C" LUMEXA_EXPORT void get_core_version(char* buffer, int32_t size) {
  // A buffer of no bytes has no room even for the terminator.
  if (buffer == nullptr || size < 1) return;
  const std::size_t n = std::min<std::size_t>(std::strlen(kVersionText), static_cast<std::size_t>(size) - 1);
  std::memcpy(buffer, kVersionText, n);
  buffer[n] = '\0';
}
