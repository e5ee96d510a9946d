// The analysis order of the model terms in the mixed-model equations (`neword` of the term
// table): fixed terms first, reversed with hidden ones last; random and sparse terms grouped by
// structure and sorted by size, and() overlays kept with their targets; terms named by the "dense"
// option moved to the head of the non-fixed part; and the reordering of the model record's
// equation table so that it follows the formulas' structure groups.
#ifndef LUMEXA_ENGINE_SETUP_EQUATION_ORDER_H
#define LUMEXA_ENGINE_SETUP_EQUATION_ORDER_H

#include <cstdint>

#include "engine/model/arrays/const_spans.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/records/formula_record.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/model/arrays/padded_text.h"
#include "engine/setup/term_table.h"

// Entries after the responses that are terms of their own (visible, read from the data, or kind
// -8), in table order, into t.neword with their count t.nfactp. On entry t.nfixo is the number of
// fixed entries other than the responses; on return, how many of the ordered entries are fixed.
void initialise_neword(const class_formula::formula& fixed, inter_arrays::inter_s& t);
// Groups, then sorts by size, the non-fixed part of t.neword.
void order_sparse_elements(inter_arrays::inter_s& t);
// Moves the first non-fixed term of each named structure to the head of the non-fixed part and
// counts them in t.ndense and t.neqdense.
void order_gdense_elements(inter_arrays::inter_s& t, const lumexa::TextArray1& dense);
// Reverses the visible fixed terms (each and() target followed by its overlays) and puts the
// hidden fixed entries last. Refuses a hidden and() overlay with a fatal message.
void reverse_fixed_elements(error_handler_type::error_handler& err, inter_arrays::inter_s& t);
// True when list(position) is an and() overlay or is directly followed by one (1-based).
bool is_part_of_and(int32_t position, int32_t count, lumexa::ConstSpan1<int32_t> list,
                    const lumexa::OwnedArray2<int32_t>& inter);
// Reorders the rows of `equations` (model record, user order) of equation type `type` and the
// matching entries of `user_order` so that they follow the structure groups of `f`.
void check_equations_order(const class_formula::formula& f, int32_t type, lumexa::OwnedArray1<int32_t>& user_order,
                           const inter_arrays::inter_s& t, lumexa::OwnedArray2<int32_t>& equations);

#endif
