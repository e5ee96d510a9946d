/*
 * Assigns the fixed version text into the caller's padded text.
 */
#include "engine/model/text/core_version.h"

void get_version_string(lumexa::FText& text) { text.assign(kVersionText); }
