// The engine's C interface: the only engine header the R interface layer includes.
#ifndef LUMEXA_ENGINE_API_LUMEXA_API_H
#define LUMEXA_ENGINE_API_LUMEXA_API_H

#include <stdint.h>

#if defined(__GNUC__)
#define LUMEXA_EXPORT __attribute__((visibility("default")))
#else
#define LUMEXA_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Writes the engine's version text, cut to size - 1 characters, and a terminating NUL.
LUMEXA_EXPORT void get_core_version(char* buffer, int32_t size);

#ifdef __cplusplus
}
#endif

#endif
