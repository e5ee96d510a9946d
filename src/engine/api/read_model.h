// The model reader: fills the inputs of a `model` record (weights, offset, missing-value method,
// constraint matrices, "lterm" entries and the prediction request) from the model text.
#ifndef LUMEXA_ENGINE_API_READ_MODEL_H
#define LUMEXA_ENGINE_API_READ_MODEL_H

#include <cstdint>

#include "engine/model/records/model_record.h"

// Members absent from the text (`length` characters, not terminated) leave their fields as they
// were; "lterm" and "predict" replace `last` and `prd`. Reports nothing.
void fresh_model(class_model::model& model, const char* text, int32_t length);

#endif
