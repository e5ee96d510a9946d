/*
 * Fills the given text with the engine's constant version string.
 */
#include "engine/model/core_version.h"

void get_version_string(lumexa::FText& text) { text.assign(kVersionText); }
