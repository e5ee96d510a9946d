// The console buffer between the engine's printing and R's console (the stand-in `vprt`, whose
// text tests read back), the diagnostic stream over it, and the BLAS library's rerouted prints.
#include <gtest/gtest.h>
#include <omp.h>

#include <ostream>
#include <string>
#include <vector>

#include "doubles/r_callbacks_double.h"
#include "engine/model/numerics/blas_dispatch.h"
#include "engine/model/text/console_buffer.h"
#include "engine/model/text/diagnostic_output.h"

namespace {

// The console as R would show it from here on: nothing an earlier test left is counted.
std::string& fresh_console() {
  lumexa::flush_diagnostic_output();
  test_doubles::console().clear();
  return test_doubles::console();
}

TEST(ConsoleBuffer, WholeLinesGoOnTheRestOnAFlushOrWhenTheBufferGoes) {
  const std::string& console = fresh_console();
  {
    lumexa::ConsoleBuffer buffer;
    std::ostream out(&buffer);
    out << "100% of %s";
    EXPECT_EQ(console, "");
    out << " done " << 42 << "\nnext";
    EXPECT_EQ(console, "100% of %s done 42\n");
    out.flush();
    EXPECT_EQ(console, "100% of %s done 42\nnext");
    // A NUL would end the text the console is handed; the bytes after it still arrive.
    out.write("a\0b\n", 4);
    EXPECT_EQ(console, "100% of %s done 42\nnextab\n");
    out << "tail";
  }
  EXPECT_EQ(console, "100% of %s done 42\nnextab\ntail");
  test_doubles::console().clear();
}

// Which threads of nested regions count as R's: thread 0 at every level, and no other.
TEST(ConsoleBuffer, OnlyThreadZeroAtEveryLevelIsTheCallingThread) {
  EXPECT_TRUE(lumexa::on_calling_thread());
  std::vector<int> seen(4, -1);  // [outer thread * 2 + inner thread]
  int outer_team = 0;
#pragma omp parallel num_threads(2)
  {
    if (omp_get_thread_num() == 0) outer_team = omp_get_num_threads();
    const int outer = omp_get_thread_num();
    // Inactive unless nesting is on: one thread, number 0, inside a worker.
#pragma omp parallel num_threads(2)
    {
      const int inner = omp_get_thread_num();
      if (outer < 2 && inner < 2) seen[static_cast<std::size_t>(outer * 2 + inner)] = lumexa::on_calling_thread();
    }
  }
  if (outer_team < 2) GTEST_SKIP() << "no second OpenMP thread";
  EXPECT_EQ(seen[0], 1);
  EXPECT_EQ(seen[2], 0);
  // Present only when nesting is on.
  for (std::size_t inner_one : {1u, 3u}) {
    if (seen[inner_one] != -1) {
      EXPECT_EQ(seen[inner_one], 0) << inner_one;
    }
  }
}

TEST(ConsoleBuffer, AWorkersLinesWaitForTheCallingThreadInOrder) {
  const std::string& console = fresh_console();
  lumexa::ConsoleBuffer buffer;
  std::string during;
  int team = 0;
#pragma omp parallel num_threads(2)
  {
    if (omp_get_thread_num() == 1) buffer.sputn("from a worker\n", 14);
#pragma omp barrier
    if (omp_get_thread_num() == 0) {
      team = omp_get_num_threads();
      during = console;
      buffer.sputn("from R's thread\n", 16);
    }
  }
  if (team < 2) GTEST_SKIP() << "no second OpenMP thread";
  EXPECT_EQ(during, "");
  EXPECT_EQ(console, "from a worker\nfrom R's thread\n");
  test_doubles::console().clear();
}

TEST(DiagnosticOutput, GoesToTheConsoleUnlessRedirected) {
  const std::string& console = fresh_console();
  lumexa::diagnostic_output() << " Move " << 75 << " [" << 92 << "] " << 1.5 << '\n';
  EXPECT_EQ(console, " Move 75 [92] 1.5\n");
  {
    lumexa::DiagnosticCapture capture;
    lumexa::diagnostic_output() << "captured\n";
    EXPECT_EQ(capture.text(), "captured\n");
  }
  lumexa::diagnostic_output() << "unfinished";
  EXPECT_EQ(console, " Move 75 [92] 1.5\n");
  lumexa::flush_diagnostic_output();
  EXPECT_EQ(console, " Move 75 [92] 1.5\nunfinished");
  test_doubles::console().clear();
}

TEST(BlasPrints, ReachTheConsoleFormattedAsPrintfWould) {
  const std::string& console = fresh_console();
  EXPECT_EQ(lumexa_blas_printf_chk(1, "%s %d%%\n", "threads", 64), 12);
  EXPECT_EQ(lumexa_blas_printf("%5.2f|", 3.14159), 6);
  EXPECT_GE(lumexa_blas_puts("regions"), 0);
  EXPECT_EQ(lumexa_blas_putchar('x'), 'x');
  EXPECT_EQ(console, "threads 64%\n 3.14|regions\n");
  lumexa::flush_diagnostic_output();
  EXPECT_EQ(console, "threads 64%\n 3.14|regions\nx");
  test_doubles::console().clear();
}

}  // namespace
