// The stream that the engine's diagnostic dumps and listings write to: the R console, through
// the process's console buffer (console_buffer.h), unless redirected (tests). The redirect is one
// process-wide pointer: the listings are written from routines that are handed no fit context.
#ifndef LUMEXA_ENGINE_MODEL_TEXT_DIAGNOSTIC_OUTPUT_H
#define LUMEXA_ENGINE_MODEL_TEXT_DIAGNOSTIC_OUTPUT_H

#include <ostream>
#include <sstream>
#include <string>

namespace lumexa {

// The listing unit of a fit whose "debug" is above 0; a routine handed this unit also writes its
// check lines to the diagnostic output.
constexpr int kDiagnosticUnit = 19;

std::ostream& diagnostic_output();

// Sends on what the diagnostic output and the console buffer still hold (an unfinished line); the
// entry points call it on their way out, so a call's text is on the console when R resumes.
void flush_diagnostic_output();

// Sends the diagnostic output to `target` for the redirect's lifetime; restores the previous sink
// on destruction. Redirects nest.
class DiagnosticRedirect {
 public:
  explicit DiagnosticRedirect(std::ostream& target);
  ~DiagnosticRedirect();
  DiagnosticRedirect(const DiagnosticRedirect&) = delete;
  DiagnosticRedirect& operator=(const DiagnosticRedirect&) = delete;

 private:
  std::ostream* previous_;
};

// Collects the diagnostic output in a string for the capture's lifetime.
class DiagnosticCapture {
 public:
  DiagnosticCapture() : redirect_(buffer_) {}
  std::string text() const { return buffer_.str(); }
  void clear() { buffer_.str(std::string()); }

 private:
  std::ostringstream buffer_;
  DiagnosticRedirect redirect_;
};

}  // namespace lumexa

#endif
