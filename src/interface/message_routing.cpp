#include "interface/message_routing.h"

#include <algorithm>
#include <cstring>


namespace lumexa::rside {

namespace {

constexpr int32_t kMaxMessages = 20;
constexpr int32_t kTextLen = 200;
constexpr int32_t kRoutineLen = 50;

// Byte offset of string k of a packed area (k NUL-terminated strings skipped), bounded by the area.
std::size_t offset_of(const char* area, std::size_t capacity, int32_t k) {
  std::size_t at = 0;
  for (int32_t i = 0; i < k && at < capacity; ++i) {
    while (at < capacity && area[at] != '\0') ++at;
    if (at < capacity) ++at;
  }
  return at;
}

// Writes `text`, cut to `limit` and to the room left, with its NUL at `at`.
void put_string(char* area, std::size_t capacity, std::size_t at, const std::string& text, std::size_t limit) {
  if (at >= capacity) return;
  std::size_t n = std::min(text.size(), limit);
  n = std::min(n, capacity - at - 1);
  std::memcpy(area + at, text.data(), n);
  area[at + n] = '\0';
}

// The NUL-terminated string at `at`, never read beyond the area.
std::string string_at(const char* area, std::size_t capacity, std::size_t at) {
  if (at >= capacity) return {};
  const void* nul = std::memchr(area + at, '\0', capacity - at);
  const std::size_t end = nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - area) : capacity;
  return std::string(area + at, end - at);
}

int32_t held(const c_error_handler_type& r) { return std::max(0, std::min(r.count, kMaxMessages)); }

// As next_msg; `found` receives the index of the message formatted (-1 when none).
std::string format_next(const c_error_handler_type& r, int32_t& index, int32_t& cursor, int32_t& found) {
  constexpr std::size_t cap = sizeof r.text_area;
  found = -1;
  const int32_t count = held(r);
  if (cursor < 0) cursor = static_cast<int32_t>(offset_of(r.text_area, cap, index));
  std::string text;
  while (index < count) {
    text = string_at(r.text_area, cap, static_cast<std::size_t>(cursor));
    if (!text.empty()) break;
    cursor += 1;
    ++index;
  }
  if (index >= count || text.empty()) return {};

  const int32_t type = r.msg_type[index];
  const char* word = "";
  int indent = 0;
  bool suffix = false;
  switch (type) {
    case LUMEXA_MSG_NOTE:
      word = "Note    ", indent = 8;
      break;
    case LUMEXA_MSG_NOTICE:
      word = "Notice  ", indent = 8;
      break;
    case LUMEXA_MSG_WARNING:
    case LUMEXA_MSG_ACCEPTED_SINGULARITY:
      word = "Warning ", indent = 10;
      break;
    case LUMEXA_MSG_ERROR:
      word = "Error   ", indent = 10;
      break;
    case LUMEXA_MSG_INTERNAL:
    case LUMEXA_MSG_FATAL:
      word = "Internal", indent = 10, suffix = true;
      break;
    default:
      break;
  }
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  std::string msg = std::string(word) + ": " + text;
  if (suffix) {
    const std::string routine =
        string_at(r.routine_area, sizeof r.routine_area, offset_of(r.routine_area, sizeof r.routine_area, index));
    msg += "\n" + pad + ": (" + routine + ", " + std::to_string(r.msg_extra[index]) + ")";
  }
  found = index;
  cursor += static_cast<int32_t>(text.size()) + 1;
  ++index;
  while (index < count && r.msg_type[index] == LUMEXA_MSG_CONTINUATION) {
    const std::string more = string_at(r.text_area, cap, static_cast<std::size_t>(cursor));
    if (!more.empty()) msg += "\n" + pad + ": " + more;
    cursor += static_cast<int32_t>(more.size()) + 1;
    ++index;
  }
  return msg;
}

// Whether a message with text follows from message `index` on, whose text starts at `cursor`.
bool text_follows(const c_error_handler_type& r, int32_t index, int32_t cursor) {
  constexpr std::size_t cap = sizeof r.text_area;
  for (; index < held(r); ++index) {
    const std::string text = string_at(r.text_area, cap, static_cast<std::size_t>(cursor));
    if (!text.empty()) return true;
    cursor += 1;
  }
  return false;
}

}  // namespace

Route next_report(const c_error_handler_type& r, int32_t& index, int32_t& cursor, std::string& msg) {
  int32_t found = -1;
  msg = format_next(r, index, cursor, found);
  if (msg.empty()) return Route::none;
  // Decided by the message formatted, not by an empty entry skipped before it. A failure the engine
  // closes with an entry of no text (a fatal flag alone) ends with the last message that has one.
  const int32_t type = r.msg_type[found];
  if ((r.error_flag != 0 && !text_follows(r, index, cursor)) || type == LUMEXA_MSG_FATAL) return Route::error;
  if (type == LUMEXA_MSG_WARNING || type == LUMEXA_MSG_ERROR || type == LUMEXA_MSG_ACCEPTED_SINGULARITY)
    return Route::warning;
  return Route::console;
}

void add_to_c_error_handler(c_error_handler_type& record, std::string text, int32_t type, std::string routine) {
  int32_t index;
  if (record.count >= kMaxMessages) {
    // No room beyond 20: only a fatal message gets in, in place of the 20th.
    if (type != LUMEXA_MSG_FATAL) return;
    index = kMaxMessages - 1;
    record.count = kMaxMessages;
  } else {
    index = std::max(record.count, 0);
    record.count = index + 1;
  }
  if (type == LUMEXA_MSG_FATAL && record.error_flag == 0) {
    record.error_flag = 1;
    put_string(record.first_fatal_routine, sizeof record.first_fatal_routine, 0, routine, kRoutineLen);
  }
  record.msg_type[index] = type;
  put_string(record.routine_area, sizeof record.routine_area,
             offset_of(record.routine_area, sizeof record.routine_area, index), routine, kRoutineLen);
  put_string(record.text_area, sizeof record.text_area, offset_of(record.text_area, sizeof record.text_area, index),
             text, kTextLen);
  record.msg_code[index] = -99;
  record.msg_extra[index] = -99;
}

std::string next_msg(const c_error_handler_type& record, int32_t& index, int32_t& cursor) {
  int32_t found = -1;
  return format_next(record, index, cursor, found);
}

std::vector<ReportLine> plan_report(const c_error_handler_type& record) {
  std::vector<ReportLine> out;
  int32_t index = 0, cursor = -1;
  std::string msg;
  while (index < held(record)) {
    const Route route = next_report(record, index, cursor, msg);
    if (route == Route::none) continue;
    out.push_back({route, msg});
    if (route == Route::error) break;  // messages after the first R error are not reported
  }
  return out;
}

}  // namespace lumexa::rside
