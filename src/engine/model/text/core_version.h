// The engine's version text.
#ifndef LUMEXA_ENGINE_MODEL_TEXT_CORE_VERSION_H
#define LUMEXA_ENGINE_MODEL_TEXT_CORE_VERSION_H

#include "engine/model/arrays/padded_text.h"

inline constexpr const char* kVersionText = "Varoka Version 4.2";

// Sets `text` (keeping its length) to the version text; the trace banner prints it.
void get_version_string(lumexa::FText& text);

#endif
