// The R console as a stream buffer: what the engine prints, its diagnostic listings and the BLAS
// library's own messages, reaches R through the layer's print (`vprt`), so R's sink() and
// capture.output() see it, rather than going to the process's standard output behind R's back.
//
// Text goes on a line at a time, the last unfinished line on a flush or when the buffer goes.
// Only R's thread may call R: text written on any other thread (an OpenMP worker, at any depth of
// nesting) is held, and goes on, in the order written, with the next line or flush on R's thread.
// The buffer's own calls may come from several threads at once; an ostream over it may not.
#ifndef LUMEXA_ENGINE_MODEL_TEXT_CONSOLE_BUFFER_H
#define LUMEXA_ENGINE_MODEL_TEXT_CONSOLE_BUFFER_H

#include <mutex>
#include <streambuf>
#include <string>

namespace lumexa {

class ConsoleBuffer : public std::streambuf {
 public:
  ConsoleBuffer() = default;
  ~ConsoleBuffer() override;
  ConsoleBuffer(const ConsoleBuffer&) = delete;
  ConsoleBuffer& operator=(const ConsoleBuffer&) = delete;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void take(const char* s, std::size_t n);
  // Hands the held text to the console: through its last newline, or all of it when `whole`.
  void pass_on(bool whole);

  std::mutex lock_;
  std::string held_;
};

// True on the thread that entered the engine (R's): outside every parallel region, or thread 0
// of each enclosing one.
bool on_calling_thread();

// The process's one console buffer (R has one console): the default sink of the diagnostic
// output and where the BLAS library's prints go.
ConsoleBuffer& console_buffer();

}  // namespace lumexa

#endif
