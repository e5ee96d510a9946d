#include "engine/model/text/console_buffer.h"

#include <omp.h>

#include <cstring>
#include <new>
#include <utility>

#include "engine/model/boundary/c_interface.h"

namespace lumexa {

bool on_calling_thread() {
  for (int level = omp_get_level(); level >= 1; --level)
    if (omp_get_ancestor_thread_num(level) != 0) return false;
  return true;
}

ConsoleBuffer::~ConsoleBuffer() { pass_on(true); }

ConsoleBuffer::int_type ConsoleBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  take(&ch, 1);
  return c;
}

std::streamsize ConsoleBuffer::xsputn(const char* s, std::streamsize n) {
  if (n > 0) take(s, static_cast<std::size_t>(n));
  return n;
}

int ConsoleBuffer::sync() {
  pass_on(true);
  return 0;
}

void ConsoleBuffer::take(const char* s, std::size_t n) {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    try {
      held_.append(s, n);
    } catch (const std::bad_alloc&) {
      // Reporting the failure would set the stream's badbit and silence every later listing of
      // the process; the text alone is lost.
      return;
    }
  }
  if (std::memchr(s, '\n', n) != nullptr) pass_on(false);
}

void ConsoleBuffer::pass_on(bool whole) {
  if (!on_calling_thread()) return;
  std::string out;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    const std::size_t end = whole ? held_.size() : held_.rfind('\n') + 1;  // npos + 1 is 0
    if (end == 0) return;
    if (end == held_.size()) {
      out.swap(held_);
    } else {
      try {
        out.assign(held_, 0, end);
        held_.erase(0, end);
      } catch (const std::bad_alloc&) {
        out.swap(held_);
      }
    }
  }
  // Outside the lock: the console call may leave by R's longjmp, which would keep it locked.
  c_interface::console_write(out);
}

ConsoleBuffer& console_buffer() {
  static ConsoleBuffer buffer;
  return buffer;
}

}  // namespace lumexa
