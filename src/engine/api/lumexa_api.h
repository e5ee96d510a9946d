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

// The caller's copy of the engine's message record, first argument of every entry point but
// get_core_version. Texts and routine names are NUL-terminated strings packed one after another.
typedef struct c_error_handler_type {
  int32_t count;
  int32_t error_flag;  // 1 when a fatal message was stored
  int32_t msg_type[20];
  int32_t msg_code[20];
  int32_t msg_extra[20];
  char text_area[4020];
  char routine_area[1020];
  char first_fatal_routine[51];
} c_error_handler_type;

// Writes the engine's version text, cut to size - 1 characters, and a terminating NUL.
LUMEXA_EXPORT void get_core_version(char* buffer, int32_t size);

#ifdef __cplusplus
}
#endif

#endif
