// The formula reader: fills a `formula` record from the JSON text that the interface layer writes
// for the fixed, random or sparse terms, and the reading of one variance-model specification
// that the residual reader shares.
#ifndef LUMEXA_ENGINE_API_READ_FORMULA_H
#define LUMEXA_ENGINE_API_READ_FORMULA_H

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/api/json_reader.h"
#include "engine/model/records/formula_record.h"
#include "engine/model/text/leading_numbers.h"
#include "engine/model/records/mbf_record.h"
#include "engine/model/records/variance_models.h"

// Replaces the groups, models, terms and factors of `formula` by those of the text (`length`
// characters, not terminated). `mbf` is only read, for mbf() factors. Reports nothing: a missing
// member leaves its default, and a text without a usable "ycol" reads as no groups.
void fresh_formula(class_formula::formula& formula, const char* text, const class_mbf::mbf_s& mbf, int32_t length);

namespace formula_reader {

// Reads steps R1..`last_step` (at most 11) of a variance-model specification into `s`: members
// "fun", "call", "nparam", "order", "names", "type", "boundary", "vparam", "k", then the own
// model's R function name (R10) and the "ginverse" of a "vm" or "kel" model (R11). Each key is
// `prefix` followed by the member name, relative to `node` ("sgvm." reads "sgvm.fun" and so on).
void read_special(json_reader::Node node, std::string_view prefix, v_model::special& s, int last_step);

// The R function name of an own model: the characters strictly between the first and the last
// double quote of the call's second argument (each part of the call cut to 80 characters);
// empty when that argument holds fewer than two double quotes.
std::string own_function_name(std::string_view call);

}  // namespace formula_reader

#endif
