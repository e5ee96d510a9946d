/*
 * Keeps up to kMaxMessages entries in parallel arrays that the accessors index from 1. add runs
 * add_message under a catch and sets last_dropped from its result, so continuation lines of a
 * dropped message are dropped too. When the record is full, make_room evicts a less severe entry
 * together with its continuation lines. remove and make_room both close the gap by moving later
 * entries up and resetting the freed tail.
 */
#include "engine/model/messages/error_handler.h"

#include <cstddef>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

namespace error_handler_type {

error_handler::error_handler() {
  for (int k = 0; k < kMaxMessages; ++k) {
    // Gives each slot its fixed text and routine widths before the defaults are written into them.
    msg_text[k] = lumexa::FText(kTextLen);
    msg_routine[k] = lumexa::FText(kRoutineLen);
    set_defaults(msg_type[k], msg_code[k], msg_extra[k], msg_text[k], msg_routine[k]);
  }
}

void set_defaults(int32_t& type, int32_t& code, int32_t& extra, lumexa::FText& text, lumexa::FText& routine) {
  type = kUnset;
  code = kUnset;
  extra = kNoExtra;
  text.assign("");
  routine.assign("");
}

int remove(error_handler& record, int k) {
  // Example: with five entries where only entry 3 is a continuation, k = 2 gives end = 4 and gone
  // = 2; entries 4 and 5 move to 2 and 3, and slots 4 and 5 are reset.
  int end = k + 1;
  while (end <= record.count && record.type(end) == kContinuation) ++end;
  const int gone = end - k;
  for (int i = k; i + gone <= record.count; ++i) {
    const std::size_t to = static_cast<std::size_t>(i - 1), from = to + static_cast<std::size_t>(gone);
    record.msg_type[to] = record.msg_type[from];
    record.msg_code[to] = record.msg_code[from];
    record.msg_extra[to] = record.msg_extra[from];
    record.msg_text[to] = record.msg_text[from];
    record.msg_routine[to] = record.msg_routine[from];
  }
  for (int i = record.count - gone + 1; i <= record.count; ++i) {
    const std::size_t at = static_cast<std::size_t>(i - 1);
    set_defaults(record.msg_type[at], record.msg_code[at], record.msg_extra[at], record.msg_text[at],
                 record.msg_routine[at]);
  }
  record.count -= gone;
  return gone;
}

namespace {

constexpr const char* kMemoryFailureText = "Memory allocation failure";
constexpr const char* kMemoryFailureSizeText = "Memory allocation failure, failed to allocate memory of size ";

// Folds negative types such as kAcceptedSingularity (-3) onto the positive scale, so that an
// accepted singularity ranks with warnings.
int32_t severity(int32_t type) { return type < 0 ? -type : type; }

bool is_duplicate(const error_handler& r, int32_t type, int32_t code, int32_t extra, const lumexa::FText& text,
                  const lumexa::FText& routine) {
  for (int k = 1; k <= r.count; ++k) {
    if (r.type(k) == type && r.code(k) == code && r.extra(k) == extra && r.msg_text[k - 1] == text &&
        r.msg_routine[k - 1] == routine)
      return true;
  }
  return false;
}

// Makes room in a full record for a message of the given type. Returns false when the message
// must be dropped instead.
bool make_room(error_handler& r, int32_t type) {
  // Starting one above the first entry's severity ensures that the first entry can be chosen; the
  // <= test then settles on the last non-continuation entry of lowest severity, with e following
  // the continuation lines directly behind it.
  int32_t s = severity(r.type(1)) + 1;
  int h = 0;  // candidate entry
  int e = 0;  // last entry of the candidate's run of continuation lines
  for (int i = 1; i <= kMaxMessages; ++i) {
    if (i == e + 1 && r.type(i) == kContinuation) {
      e = i;
    } else if (severity(r.type(i)) <= s) {
      h = i;
      e = i;
      s = severity(r.type(i));
    }
  }
  // The incoming type must be strictly above the candidate's severity. Example: a full record of
  // warnings (3) refuses a new warning but evicts the last warning for an error (4).
  if (h == 0 || type <= s) return false;
  // A run that reaches the last entry holds the head of a new continuation line: evicting it
  // would leave the line under an unrelated message.
  if (type == kContinuation && e == r.count) return false;

  const int removed = e - h + 1;
  for (int k = h; k + removed <= r.count; ++k) {
    const int from = k + removed;
    r.msg_type[k - 1] = r.msg_type[from - 1];
    r.msg_code[k - 1] = r.msg_code[from - 1];
    r.msg_extra[k - 1] = r.msg_extra[from - 1];
    // Swapping the texts, rather than copying them, moves the entries without allocating; the
    // evicted texts land in the tail and are then blanked.
    std::swap(r.msg_text[k - 1], r.msg_text[from - 1]);
    std::swap(r.msg_routine[k - 1], r.msg_routine[from - 1]);
  }
  r.count -= removed;
  for (int k = r.count + 1; k <= kMaxMessages; ++k)
    set_defaults(r.msg_type[k - 1], r.msg_code[k - 1], r.msg_extra[k - 1], r.msg_text[k - 1], r.msg_routine[k - 1]);
  return true;
}

// The rules of `add`; returns whether the message was stored.
bool add_message(error_handler& r, const Msg& m) {
  int32_t type = kUnset;
  int32_t code = kUnset;
  int32_t extra = kNoExtra;
  lumexa::FText text(kTextLen);
  lumexa::FText routine(kRoutineLen);
  const bool check_duplicates = m.check_duplicates_.value_or(false);

  // The record's context is taken first, so any text set later on this path replaces it.
  if (m.take_context_.value_or(false)) text.assign(r.context.str());

  if (m.type_) {
    if (*m.type_ == kContinuation) {
      // A continuation of a message that was not stored has nothing to continue.
      if (r.last_dropped) return false;
      if (r.count > 0) {
        type = kContinuation;
        // A continuation line inherits the code, extra value and routine of the entry currently
        // last, unless the message sets them itself.
        code = r.code(r.count);
        extra = r.extra(r.count);
        routine.assign(r.msg_routine[r.count - 1].str());
      }
    } else {
      type = *m.type_;
    }
  }

  if (m.routine_) routine.assign(*m.routine_);
  if (m.extra_) extra = *m.extra_;
  if (m.code_) code = *m.code_;

  // A memory failure is recognised only from its type when no code is given, or from its code when
  // no type is given; it is then stored as an error with a fixed text that reports the size when
  // one is given.
  const bool memory_failure = (m.type_ && *m.type_ == kMemoryFailure && !m.code_) ||
                              (!m.type_ && m.code_ && *m.code_ == kMemoryFailure);
  if (memory_failure) {
    type = kError;
    code = kMemoryFailure;
    if (m.size_)
      text.assign(std::string(kMemoryFailureSizeText) + std::to_string(*m.size_));
    else
      text.assign(kMemoryFailureText);
  }

  bool fatal = type == kFatal || memory_failure;
  if (m.fatal_) fatal = *m.fatal_;

  // An explicit message text wins over both the context and the memory-failure text.
  if (m.message_) text.assign(*m.message_);

  if (type == kUnset) {
    // A message with no type becomes an error when it has text or a code; a blank one is kept only
    // when it is fatal.
    if (!text.blank() || m.code_)
      type = kError;
    else if (!fatal)
      return false;
  }

  if (fatal) {
    // Only the first fatal message marks the record; a later one is stored as non-fatal, or
    // dropped when it still has no type.
    if (r.fatal) {
      fatal = false;
      if (type == kUnset) return false;
    } else {
      // Recorded even when the message itself is not stored below.
      if (m.routine_) r.first_fatal_routine.assign(*m.routine_);
      if (type == kUnset) type = kError;
    }
  }

  // A code of 0 drops the message at this point, after first_fatal_routine may already have been
  // set.
  if (code == 0) return false;
  if (check_duplicates && is_duplicate(r, type, code, extra, text, routine)) return false;
  if (r.count >= kMaxMessages && !make_room(r, type)) return false;

  const int k = r.count + 1;
  r.count = k;
  if (fatal) r.fatal = true;
  r.msg_type[k - 1] = type;
  r.msg_code[k - 1] = code;
  r.msg_extra[k - 1] = extra;
  std::swap(r.msg_text[k - 1], text);
  std::swap(r.msg_routine[k - 1], routine);
  return true;
}

}  // namespace

void add(error_handler& record, const Msg& msg) noexcept {
  try {
    record.last_dropped = !add_message(record, msg);
  } catch (const std::exception&) {
    // Only building texts can throw (no memory left): the message is lost, the record stays
    // consistent.
    record.last_dropped = true;
  }
}

void reset(error_handler& record, std::optional<bool> clear_fatal) {
  // Only the count goes back to zero; the old entries stay in their slots until new messages
  // overwrite them.
  record.count = 0;
  record.context.assign("");
  record.last_dropped = false;
  if (clear_fatal.value_or(false)) {
    record.fatal = false;
    record.first_fatal_routine.assign("");
  }
}

void copy(const error_handler& source, error_handler& destination) { destination = source; }

void copy_string_f_2_c(std::string_view text, char* area, int32_t* position) {
  const std::string_view t = lumexa::trim_right(text);
  // Example: position 3 and text "ab  " write 'a' and 'b' at offsets 3 and 4 and a NUL at offset
  // 5, leaving position at 6.
  const std::size_t start = position != nullptr && *position > 0 ? static_cast<std::size_t>(*position) : 0;
  for (std::size_t k = 0; k < t.size(); ++k) area[start + k] = t[k];
  area[start + t.size()] = '\0';
  if (position != nullptr) *position = static_cast<int32_t>(start + t.size() + 1);
}

void copy_string_f_2_c(std::string_view text, char* area, std::size_t area_size, int32_t* position) {
  const std::size_t start = position != nullptr && *position > 0 ? static_cast<std::size_t>(*position) : 0;
  if (area == nullptr || start >= area_size) return;
  std::string_view t = lumexa::trim_right(text);
  // The text is cut to the room left behind start minus one byte for the NUL. Example: with
  // area_size 8 and start 5, two characters are kept and the NUL goes at offset 7.
  if (t.size() > area_size - start - 1) t = t.substr(0, area_size - start - 1);
  copy_string_f_2_c(t, area + start, nullptr);
  if (position != nullptr) *position = static_cast<int32_t>(start + t.size() + 1);
}

}  // namespace error_handler_type
