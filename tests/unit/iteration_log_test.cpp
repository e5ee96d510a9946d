/*
 * Checks the text helpers of the iteration log. One helper picks a Fortran-style edit descriptor
 * for a value by its size, and another builds the format of a whole log line from two such
 * descriptors. The clock texts have fixed widths, and the log line can end with a count of
 * restrained parameters. The trace array stores one column per iteration and grows by doubling.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <string>

#include "engine/fit/iteration_log.h"

using namespace iteration_log;

namespace {

// Decimals grow as the value shrinks, from 3 at 10000 to 9 at 0.005. Near 1, a value within 1e-6
// of a whole number takes F13.1, while 1.0001 takes F13.6. Zero, NaN, magnitudes of 0.001 and
// below, and non-whole values past 1e6 take G13.6; 0.0011 still takes F13.9.
TEST(IterationLog, EditDescriptorByMagnitude) {
  const struct {
    double x;
    const char* fmt;
  } cases[] = {
      {1.0, "F13.1"},       {-1.0, "F13.1"},     {1.000001, "F13.1"},  {1.0001, "F13.6"},
      {-2500000.0, "G13.6"}, {-999999.0, "F13.2"}, {-5000.0, "F13.3"},   {10000.0, "F13.3"},
      {500.0, "F13.4"},      {50.0, "F13.5"},      {5.0, "F13.6"},       {0.5, "F13.7"},
      {0.05, "F13.8"},       {0.005, "F13.9"},     {0.0005, "G13.6"},    {0.0, "G13.6"},
      {1000000.0, "F13.2"},  {1000000.5, "G13.6"}, {0.001, "G13.6"}, {0.0011, "F13.9"},     {static_cast<double>(0.001f), "G13.6"},
      {std::nan(""), "G13.6"},
  };
  // The input is streamed so that a failure names it.
  for (const auto& c : cases) EXPECT_EQ(xfmt(c.x), c.fmt) << c.x;
}

// The leading integer field widens with the iteration number: I2 up to 99, I3 up to 999, I4 at
// 1000. The two number fields come from xfmt, and since F13.d and G13.6 are both five characters
// long, the string stays 35 characters.
TEST(IterationLog, FormatStringOfALogLine) {
  EXPECT_EQ(get_format_string(-5000.0, 1.0, 7), "(I2,1X,F13.3,1X,F13.1,1X,I6,3X,A12)");
  EXPECT_EQ(get_format_string(-5000.0, 1.0, 99).substr(0, 4), "(I2,");
  EXPECT_EQ(get_format_string(-5000.0, 1.0, 100).substr(0, 4), "(I3,");
  EXPECT_EQ(get_format_string(-5000.0, 1.0, 999).substr(0, 4), "(I3,");
  EXPECT_EQ(get_format_string(-5000.0, 1.0, 1000).substr(0, 4), "(I4,");
  EXPECT_EQ(get_format_string(-2500000.0, 1.0001, 1).size(), 35u);
}

// tm_mon counts from 0, so 2 prints as 03. hhmmss pads the time to 12 characters, and banner drops
// the trailing blanks of its first text before joining the two texts with one blank.
TEST(IterationLog, ClockTexts) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 3;
  EXPECT_EQ(hhmmss(t), "09:05:03    ");
  EXPECT_EQ(dmy(t), "05/03/2024 09:05:03");
  EXPECT_EQ(hhmmss().size(), 12u);
  EXPECT_EQ(dmy().size(), 19u);
  EXPECT_EQ(banner("Varoka Version 4.2      ", dmy(t)), "Varoka Version 4.2 05/03/2024 09:05:03");
}

TEST(IterationLog, LogLineLayoutAndRestrainedSuffix) {
  EXPECT_EQ(kHeader.size(), 46u);
  // I2, 1X, F13.3, 1X, F13.1, 1X, I6, 3X, A12
  const std::string plain = log_line(7, -1234.5678, 1.0, 95, "09:05:03    ", 0);
  EXPECT_EQ(plain, " 7     -1234.568           1.0     95   09:05:03    ");
  // A non-zero count replaces the last two blanks of the 12-character time with "(", the count in
  // an I4 field and " restrained)".
  const std::string restrained = log_line(7, -1234.5678, 1.0, 95, "09:05:03    ", 2);
  EXPECT_EQ(restrained, " 7     -1234.568           1.0     95   09:05:03  (  2 restrained)");
  EXPECT_EQ(log_line(12, -50.0, 2.0, 3, "10:00:00    ", 1234),
            "12     -50.00000      2.000000      3   10:00:00  (1234 restrained)");
}

// The value gets six significant digits and its leading blanks are removed, so 8.0 keeps its
// zeros.
TEST(IterationLog, GeneralNumberIsG22_6Trimmed) {
  EXPECT_EQ(general_number(-1234.5678), "-1234.57");
  EXPECT_EQ(general_number(8.0), "8.00000");
}

TEST(IterationLog, TraceMonitorCreatedWith50ColumnsAndDoubledOnDemand) {
  lumexa::OwnedArray1<double> v;
  v.allocate(1, 6);
  for (int i = 1; i <= 6; ++i) v(i) = 10.0 * i;
  lumexa::OwnedArray2<double> trace;
  // first 4 .. last 6: rows 5..7 carry v(4..6)
  save_trace_info(trace, 1, -10.0, 2.0, 9, 1.0, 4, 6, v);
  ASSERT_EQ(trace.rows(), 7);
  ASSERT_EQ(trace.cols(), 50);
  EXPECT_EQ(trace(1, 1), -10.0);
  EXPECT_EQ(trace(2, 1), 2.0);
  EXPECT_EQ(trace(3, 1), 9.0);
  EXPECT_EQ(trace(4, 1), 1.0);
  EXPECT_EQ(trace(5, 1), 40.0);
  EXPECT_EQ(trace(7, 1), 60.0);
  EXPECT_EQ(trace(1, 2), 0.0);
  for (int k = 2; k <= 50; ++k) save_trace_info(trace, k, -10.0 + k, 2.0, k, 0.1, 4, 6, v);
  EXPECT_EQ(trace.cols(), 50);
  // Column 51 doubles the width to 102, keeping the earlier columns and zeroing the new ones;
  // column 103 doubles it again to 206.
  save_trace_info(trace, 51, -1.0, 2.0, 51, 1.0, 4, 6, v);
  ASSERT_EQ(trace.cols(), 102);
  for (int k = 2; k <= 50; ++k) EXPECT_EQ(trace(1, k), -10.0 + k) << k;
  EXPECT_EQ(trace(1, 51), -1.0);
  EXPECT_EQ(trace(1, 52), 0.0);
  save_trace_info(trace, 103, -2.0, 2.0, 1, 1.0, 4, 6, v);
  EXPECT_EQ(trace.cols(), 206);
  EXPECT_EQ(trace(1, 51), -1.0);
  // A repeated column is overwritten.
  save_trace_info(trace, 103, -3.0, 2.0, 1, 1.0, 4, 6, v);
  EXPECT_EQ(trace(1, 103), -3.0);
}

TEST(IterationLog, TraceWithNoParametersHasFourRows) {
  lumexa::OwnedArray1<double> v;
  v.allocate(1, 0);
  lumexa::OwnedArray2<double> trace;
  // With last below first, no rows are added for v, so only the four scalar rows remain.
  save_trace_info(trace, 1, -1.0, 1.0, 1, 1.0, 1, 0, v);
  EXPECT_EQ(trace.rows(), 4);
}

}  // namespace
