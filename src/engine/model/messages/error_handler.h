// The engine's message record. Routines never stop or throw across the engine: they add a
// message to a record and their callers test its fatal flag.
#ifndef LUMEXA_ENGINE_MODEL_MESSAGES_ERROR_HANDLER_H
#define LUMEXA_ENGINE_MODEL_MESSAGES_ERROR_HANDLER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/model/arrays/padded_text.h"

namespace error_handler_type {

constexpr int kMaxMessages = 20;
constexpr std::size_t kTextLen = 200;
constexpr std::size_t kRoutineLen = 50;

// Message types.
constexpr int32_t kNote = 1;
constexpr int32_t kNotice = 2;
constexpr int32_t kWarning = 3;
constexpr int32_t kAcceptedSingularity = -3;
constexpr int32_t kError = 4;
constexpr int32_t kFatal = 999;
constexpr int32_t kContinuation = 9999;
constexpr int32_t kUnset = -987654;
constexpr int32_t kNoExtra = -99;
constexpr int32_t kMemoryFailure = -999;

struct error_handler {
  int32_t count = 0;
  bool fatal = false;
  lumexa::FText context{kTextLen};
  std::array<int32_t, kMaxMessages> msg_type{};
  std::array<int32_t, kMaxMessages> msg_code{};
  std::array<int32_t, kMaxMessages> msg_extra{};
  std::array<lumexa::FText, kMaxMessages> msg_text;
  std::array<lumexa::FText, kMaxMessages> msg_routine;
  lumexa::FText first_fatal_routine{kRoutineLen};
  // True when the last `add` stored nothing: continuation lines that follow such a message are
  // dropped too, so they are never shown under an unrelated entry.
  bool last_dropped = false;

  error_handler();
  // Entry k (1-based) accessors.
  int32_t type(int k) const { return msg_type[k - 1]; }
  int32_t code(int k) const { return msg_code[k - 1]; }
  int32_t extra(int k) const { return msg_extra[k - 1]; }
  std::string_view text(int k) const { return msg_text[k - 1].trimmed(); }
  std::string_view routine(int k) const { return msg_routine[k - 1].trimmed(); }
};

// The optional arguments of `add`; absent ones keep their own meaning.
// Use: add(einfo, Msg("text").type(kFatal).routine("C_FIT_MODEL")).
class Msg {
 public:
  Msg() = default;
  explicit Msg(std::string_view message) : message_(std::string(message)) {}
  Msg& message(std::string_view m) { message_ = std::string(m); return *this; }
  Msg& type(int32_t t) { type_ = t; return *this; }
  Msg& code(int32_t c) { code_ = c; return *this; }
  Msg& fatal(bool f) { fatal_ = f; return *this; }
  Msg& size(int64_t s) { size_ = s; return *this; }
  Msg& routine(std::string_view r) { routine_ = std::string(r); return *this; }
  Msg& extra(int32_t e) { extra_ = e; return *this; }
  Msg& take_context(bool t = true) { take_context_ = t; return *this; }
  Msg& check_duplicates(bool c = true) { check_duplicates_ = c; return *this; }

  std::optional<std::string> message_;
  std::optional<int32_t> type_;
  std::optional<int32_t> code_;
  std::optional<bool> fatal_;
  std::optional<int64_t> size_;
  std::optional<std::string> routine_;
  std::optional<int32_t> extra_;
  std::optional<bool> take_context_;
  std::optional<bool> check_duplicates_;
};

// Never fails: a message that cannot be stored (full record, code 0, duplicate, blank, or no
// memory for its texts) is dropped silently.
void add(error_handler& record, const Msg& msg) noexcept;
void set_defaults(int32_t& type, int32_t& code, int32_t& extra, lumexa::FText& text, lumexa::FText& routine);
// Takes message k (1-based) and the continuation lines after it out of the record, the later
// messages moving up; returns how many entries went.
int remove(error_handler& record, int k);
// With clear_fatal also blanks first_fatal_routine, so a fit never reports the routine of an
// earlier fit's fatal message.
void reset(error_handler& record, std::optional<bool> clear_fatal = std::nullopt);
void copy(const error_handler& source, error_handler& destination);
// Writes `text` trimmed plus a NUL at byte position + 1 (1-based) of `area`; with `position`
// given, advances it past the NUL.
// Does not check the area's length: callers size it for the text.
void copy_string_f_2_c(std::string_view text, char* area, int32_t* position = nullptr);
// The same into an area of `area_size` bytes: the text is cut so that it and its NUL fit behind
// the position; nothing is written when not even the NUL fits.
void copy_string_f_2_c(std::string_view text, char* area, std::size_t area_size, int32_t* position);

}  // namespace error_handler_type

#endif
