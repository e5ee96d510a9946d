/*
 * Copies an error record into the C mirror read by the interface layer, with compile-time checks
 * that the mirror's field offsets, area sizes and message type codes match what that layer reads.
 */
#include "engine/api/c_error_handler.h"

#include <cstddef>
#include <cstdint>

namespace error_handler_type {

// The C mirror is read field by field by the interface layer: keep its layout fixed.
static_assert(offsetof(c_error_handler_type, count) == 0);
static_assert(offsetof(c_error_handler_type, error_flag) == 4);
static_assert(offsetof(c_error_handler_type, msg_type) == 8);
static_assert(offsetof(c_error_handler_type, msg_code) == 88);
static_assert(offsetof(c_error_handler_type, msg_extra) == 168);
static_assert(offsetof(c_error_handler_type, text_area) == 248);
static_assert(offsetof(c_error_handler_type, routine_area) == 4268);
static_assert(offsetof(c_error_handler_type, first_fatal_routine) == 5288);
static_assert(sizeof(c_error_handler_type::text_area) == kMaxMessages * (kTextLen + 1));
static_assert(sizeof(c_error_handler_type::routine_area) == kMaxMessages * (kRoutineLen + 1));
static_assert(sizeof(c_error_handler_type::first_fatal_routine) == kRoutineLen + 1);
// The types cross unchanged.
static_assert(LUMEXA_MSG_NOTE == kNote && LUMEXA_MSG_NOTICE == kNotice && LUMEXA_MSG_WARNING == kWarning &&
              LUMEXA_MSG_ACCEPTED_SINGULARITY == kAcceptedSingularity && LUMEXA_MSG_ERROR == kError &&
              LUMEXA_MSG_FATAL == kFatal && LUMEXA_MSG_CONTINUATION == kContinuation &&
              LUMEXA_MSG_MEMORY_FAILURE == kMemoryFailure);

void copy_to_c_op(const error_handler& record, c_error_handler_type& c_record) {
  // Only n entries are copied, with n clamped to 0..kMaxMessages, while c_record.count keeps the
  // raw count and can exceed the filled entries.
  const int n = record.count < 0 ? 0 : (record.count > kMaxMessages ? kMaxMessages : record.count);
  c_record.count = record.count;
  c_record.error_flag = record.fatal ? 1 : 0;
  if (n >= 1) {
    // Both positions start at 0 and are passed to every copy, so all entries share one text area
    // and one routine area.
    int32_t text_pos = 0;
    int32_t routine_pos = 0;
    for (int k = 1; k <= n; ++k) {
      c_record.msg_type[k - 1] = record.type(k);
      c_record.msg_code[k - 1] = record.code(k);
      c_record.msg_extra[k - 1] = record.extra(k);
      // Cut to the field widths, so twenty entries always fit their areas.
      copy_string_f_2_c(record.msg_text[k - 1].str().substr(0, kTextLen), c_record.text_area,
                        sizeof c_record.text_area, &text_pos);
      copy_string_f_2_c(record.msg_routine[k - 1].str().substr(0, kRoutineLen), c_record.routine_area,
                        sizeof c_record.routine_area, &routine_pos);
    }
  }
  // The first fatal routine is copied even when no messages are, as one string into its own field,
  // with no position.
  copy_string_f_2_c(record.first_fatal_routine.str().substr(0, kRoutineLen), c_record.first_fatal_routine,
                    sizeof c_record.first_fatal_routine, nullptr);
}

}  // namespace error_handler_type
