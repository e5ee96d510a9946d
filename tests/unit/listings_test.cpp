// Expected listings were written by gfortran with the layouts' edit descriptors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/model/text/diagnostic_output.h"
#include "engine/model/state/fit_context.h"
#include "engine/model/text/listings.h"
#include "test_context.h"

using lumexa::DiagnosticCapture;

namespace {

// v(k) = (-1)**k 1.9**(k/7) 0.37 k: magnitudes from 0.4 to 1e7, both signs.
std::vector<double> values(int n) {
  // Magnitude grows as 1.9^(k/7)·k and the sign alternates, odd k negative. For k = 1: 1.9^(1/7) ≈
  // 1.096, times 0.37 gives -0.4055, the first value in every listing below.
  std::vector<double> v(static_cast<std::size_t>(n));
  for (int k = 1; k <= n; ++k) v[k - 1] = (k % 2 == 0 ? 1.0 : -1.0) * std::pow(1.9, k / 7.0) * 0.37 * k;
  return v;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t s = 0;
  // Only newline-terminated pieces are kept: a trailing fragment without a newline is dropped, and
  // "a\n\n" gives {"a", ""}, which is how blank lines are counted.
  for (std::size_t e; (e = text.find('\n', s)) != std::string::npos; s = e + 1) out.push_back(text.substr(s, e - s));
  return out;
}

void reset_timecall() {
  // Zeroes the CPU and wall-clock marks and clears headout, so no header is pending and elapsed
  // times count from zero.
  lumexa_test::context().timecall.start_time = lumexa_test::context().timecall.last_time =
      lumexa_test::context().timecall.now_time = 0.0F;
  lumexa_test::context().timecall.wcstart = lumexa_test::context().timecall.wclast =
      lumexa_test::context().timecall.wctime = 0.0;
  lumexa_test::context().timecall.headout = false;
}

}  // namespace

// w6vplt prints values as a packed lower triangle, row r holding r values, with the label beside
// the single value of row 1.
TEST(W6vplt, PackedTriangleRows) {
  const std::vector<double> v = values(200);
  {
    DiagnosticCapture cap;
    // n = 3 fills rows 1 and 2 exactly, and a blank line follows a completed last row.
    w6vplt("LBL", v.data(), 3, 6);
    EXPECT_EQ(cap.text(), R"( -0.405531    LBL       
  0.88895     -1.4615    

)");
  }
  {
    // An incomplete last row: no empty line after it.
    DiagnosticCapture cap;
    w6vplt("LBL", v, 4, 6);
    const auto l = lines(cap.text());
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[2], "   2.1357    ");
  }
  {
    // 91 values at most, 13 rows; rows 11 to 13 take two lines.
    DiagnosticCapture cap;
    // The label is cut to its first ten characters. Lines hold at most ten values: row 11 puts its
    // eleventh value on a second line, and rows 12 and 13 continue in the same way. Fields too
    // narrow for their value print as stars.
    w6vplt("parameters and more", v, 200, 6);
    EXPECT_EQ(cap.text(), std::string(R"( -0.405531    parameters
  0.88895     -1.4615    
   2.1357     -2.9260      3.8484    
  -4.9210      6.1641     -7.6005      9.2560    
  -11.159      13.343     -15.843      18.700     -21.959    
   25.673     -29.897      34.695     -40.140      46.310     -53.294    
   61.194     -70.119      80.194     -91.557      104.36     -118.78      135.01    
  -153.      174.     -197.      223.     -252.      284.20     -320.65      361.49    
 -0.41E+03 0.46E+03-0.52E+03 0.58E+03-0.65E+03 0.73E+03-0.82E+03  920.07     -1031.3    
 1155.50*******1448.43*******1812.46*******2264.36*******  2824.8     -3153.3    
 3518.99*******4378.27*******5440.89*******6753.89*******  8375.0     -9322.7    
   10375.    
 ******************************************************** -26910.      29887.    
  -33188.      36847.    
 ******************************************************** -93806.     0.10400E+06
 -0.11528E+06 0.12777E+06-0.14159E+06
)") + "\n");
  }
  {
    // The span bounds what is read whatever n says.
    DiagnosticCapture cap;
    // The span holds only three values, so the output matches the n = 3 case above.
    w6vplt("LBL", lumexa::ConstSpan1<double>(v.data(), 3), 50, 6);
    EXPECT_EQ(cap.text(), R"( -0.405531    LBL       
  0.88895     -1.4615    

)");
  }
}

TEST(W6vpdpvAndW6vpiv, VectorsSixOrFiveThenSeven) {
  const std::vector<double> v = values(20);
  std::vector<int32_t> iv(20);
  // iv(k) = ±k³, negative for odd k.
  for (int k = 1; k <= 20; ++k) iv[k - 1] = k * k * k * (k % 2 == 0 ? 1 : -1);
  DiagnosticCapture cap;
  // The two calls show that the printed count is the smaller of the two counts: all 15 values with
  // 800, and 13 of the 20 with 13. The double listing puts six values beside its label and seven
  // on each later line; the integer listing puts five beside "Vector iv" and seven on each later
  // line.
  w6vpdpv("dpv", v.data(), 15, 6, 800);
  w6vpiv("iv", iv.data(), 20, 6, 13);
  EXPECT_EQ(cap.text(), std::string(R"( dpv         -0.40553     0.88895     -1.4615      2.1357     -2.9260      3.8484    
  -4.9210      6.1641     -7.6005      9.2560     -11.159      13.343     -15.843    
   18.700     -21.959    
)") + R"( Vector iv                  -1         8       -27        64      -125
        216      -343       512      -729      1000     -1331      1728
      -2197
)");
  cap.clear();
  // A limit of 0 prints only the padded label line, with no values.
  w6vpiv("iv", iv.data(), 20, 6, 0);
  EXPECT_EQ(cap.text(), " Vector iv        \n");
}

TEST(W6vpll, DenseTriangleAndFirstColumn) {
  const std::vector<double> v = values(3240);
  {
    DiagnosticCapture cap;
    // Fifteen dense rows print the whole triangle: fixed-point rows take six values a line, and
    // rows in exponent form take seven, so row 13 spans 7 + 6 values and row 15 spans 7 + 7 + 1.
    w6vpll("CMAT", v, {}, {}, 15, 15, 0, {}, 6);
    EXPECT_EQ(cap.text(), R"( -0.405531    CMAT      
   0.88895      -1.4615    
    2.1357      -2.9260       3.8484    
   -4.9210       6.1641      -7.6005       9.2560    
   -11.159       13.343      -15.843       18.700      -21.959    
    25.673      -29.897       34.695      -40.140       46.310      -53.294    
    61.194      -70.119       80.194      -91.557       104.36      -118.78    
    135.01    
   -153.26       173.77      -196.81       222.67      -251.67       284.20    
   -320.65       361.49    
   -407.21       458.37      -515.61       579.61      -651.16       731.09    
   -820.38       920.07      -1031.3    
    1155.5      -1294.0       1448.4      -1620.6       1812.5      -2026.2    
    2264.4      -2529.5       2824.8      -3153.3    
    3519.0      -3925.8       4378.3      -4881.4       5440.9      -6062.8    
    6753.9      -7521.9       8375.0      -9322.7       10375.    
   -11544.       12841.      -14281.       15879.      -17653.       19621.    
   -21804.       24225.      -26910.       29887.      -33188.       36847.    
 -0.4090E+05 0.4540E+05-0.5038E+05 0.5590E+05-0.6202E+05 0.6879E+05-0.7629E+05
  0.8460E+05-0.9381E+05 0.1040E+06-0.1153E+06 0.1278E+06-0.1416E+06
  0.1569E+06-0.1738E+06 0.1926E+06-0.2133E+06 0.2363E+06-0.2616E+06 0.2897E+06
 -0.3208E+06 0.3551E+06-0.3931E+06 0.4352E+06-0.4816E+06 0.5330E+06-0.5898E+06
  0.6526E+06-0.7220E+06 0.7987E+06-0.8835E+06 0.9773E+06-0.1081E+07 0.1195E+07
 -0.1322E+07 0.1462E+07-0.1616E+07 0.1787E+07-0.1975E+07 0.2183E+07-0.2413E+07
  0.2667E+07
)");
  }
  {
    // Four rows: the whole triangle, no column listing.
    DiagnosticCapture cap;
    w6vpll("CMAT", v, {}, {}, 4, 4, 0, {}, 6);
    const auto all = lines(R"( -0.405531    CMAT      
   0.88895      -1.4615    
    2.1357      -2.9260       3.8484    
   -4.9210       6.1641      -7.6005       9.2560    
   -11.159       13.343      -15.843       18.700      -21.959    
    25.673      -29.897       34.695      -40.140       46.310      -53.294    
    61.194      -70.119       80.194      -91.557       104.36      -118.78    
    135.01    
   -153.26       173.77      -196.81       222.67      -251.67       284.20    
   -320.65       361.49    
   -407.21       458.37      -515.61       579.61      -651.16       731.09    
   -820.38       920.07      -1031.3    
    1155.5      -1294.0       1448.4      -1620.6       1812.5      -2026.2    
    2264.4      -2529.5       2824.8      -3153.3    
    3519.0      -3925.8       4378.3      -4881.4       5440.9      -6062.8    
    6753.9      -7521.9       8375.0      -9322.7       10375.    
   -11544.       12841.      -14281.       15879.      -17653.       19621.    
   -21804.       24225.      -26910.       29887.      -33188.       36847.    
 -0.4090E+05 0.4540E+05-0.5038E+05 0.5590E+05-0.6202E+05 0.6879E+05-0.7629E+05
  0.8460E+05-0.9381E+05 0.1040E+06-0.1153E+06 0.1278E+06-0.1416E+06
  0.1569E+06-0.1738E+06 0.1926E+06-0.2133E+06 0.2363E+06-0.2616E+06 0.2897E+06
 -0.3208E+06 0.3551E+06-0.3931E+06 0.4352E+06-0.4816E+06 0.5330E+06-0.5898E+06
  0.6526E+06-0.7220E+06 0.7987E+06-0.8835E+06 0.9773E+06-0.1081E+07 0.1195E+07
 -0.1322E+07 0.1462E+07-0.1616E+07 0.1787E+07-0.1975E+07 0.2183E+07-0.2413E+07
  0.2667E+07
)");
    // The four-row listing must be exactly the first four lines of the fifteen-row one.
    EXPECT_EQ(lines(cap.text()), std::vector<std::string>(all.begin(), all.begin() + 4));
  }
  // Built once from the fifteen-row listing so the 20-row and 80-row cases can be compared against
  // the same prefix.
  const std::string seven_rows = [&] {
    DiagnosticCapture cap;
    w6vpll("CMAT", v, {}, {}, 15, 15, 0, {}, 6);
    const auto l = lines(cap.text());
    std::string s;
    // Row 7 holds 7 values, 6 a line: seven rows take eight lines.
    for (std::size_t i = 0; i < 8; ++i) s += l[i] + "\n";
    return s;
  }();
  {
    DiagnosticCapture cap;
    w6vpll("CMAT", v, {}, {}, 20, 20, 0, {}, 6);
    // With 20 rows only seven dense rows are printed, followed by column 1 of rows 2 to 20. Each
    // line starts with the column number 1, followed by up to seven row and value pairs; each
    // value is the first entry of that row, v at packed position r(r-1)/2 + 1, so row 4 shows v(7)
    // = -4.9210.
    EXPECT_EQ(cap.text(), seven_rows + R"(   1   2  0.88895       3   2.1357       4  -4.9210       5  -11.159       6   25.673       7   61.194       8  -153.26    
   1   9  -407.21      10   1155.5      11   3519.0      12  -11544.      13  -40904.      14  0.15689E+06  15  0.65258E+06
   1  16 -0.29474E+07  17 -0.14472E+08  18  0.77322E+08  19  0.44989E+09  20 -0.28525E+10
)");
  }
  {
    DiagnosticCapture cap;
    w6vpll("CMAT", v, {}, {}, 80, 80, 0, {}, 6);
    // With 80 rows only the seven dense rows appear, with no column listing.
    EXPECT_EQ(cap.text(), seven_rows);
  }
}

TEST(W6vpll, SparseRowsChainedAndContiguous) {
  const std::vector<double> dense{2.0, 0.5, 3.0};
  {
    // Row 3: cells 1 -> 4; row 4: a lone cell of column 1 (not printed); row 5: cells 3 -> 5.
    const std::vector<int32_t> pairs{1, 4, 1, 0, 2, 5, 3, 0, 5, 0};
    const std::vector<double> sv{0.5, 1.5, 2.5, 3.5, 4.5};
    DiagnosticCapture cap;
    // Two dense rows take the two leading lines. Sparse row r starts at cell r - 2, and each
    // sparse line gives the row and then column and value pairs. Row 3 follows cell 1 (column 1,
    // 0.5) to cell 4 (column 3, 3.5); row 5 follows cell 3 to cell 5.
    w6vpll("S", dense, sv, pairs, 2, 5, 0, {}, 6);
    const auto l = lines(cap.text());
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[2] + "\n" + l[3] + "\n", R"(   3   1  0.50000       3   3.5000    
   5   2   2.5000       5   4.5000    
)");
    // A negative row mode lists no sparse rows.
    DiagnosticCapture none;
    w6vpll("S", dense, sv, pairs, 2, 5, -1, {}, 6);
    EXPECT_EQ(lines(none.text()).size(), 2u);
  }
  {
    // Contiguous rows: columns rise as positions fall, up to the diagonal. Only the low 32 bits
    // of a key count.
    const std::vector<int32_t> pairs{3, 0, 1, 0, 4, 0, 2, 0, 1, 0, 1, 0};
    const std::vector<double> sv{3.5, 0.5, 4.5, 2.5, 9.0, 9.5};
    const std::vector<int64_t> keys{0, 0, 2, (int64_t{7} << 32) | 4, 6};
    DiagnosticCapture cap;
    // Mode 1 reads a row's start position from keys[r - 1]. Row 3 starts at cell 2 (column 1, 0.5)
    // and steps down to cell 1 (column 3, 3.5), which reaches the diagonal. Row 4 uses the low
    // half of its key, 4: cell 4 (column 2) then cell 3 (column 4).
    w6vpll("S", dense, sv, pairs, 2, 5, 1, keys, 6);
    const auto l = lines(cap.text());
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[2], "   3   1  0.50000       3   3.5000    ");
    EXPECT_EQ(l[3], "   4   2   2.5000       4   4.5000    ");
  }
  {
    // 150 sparse rows: only the first 40 are listed. A chain with a cycle ends.
    std::vector<int32_t> pairs;
    std::vector<double> sv;
    for (int c = 1; c <= 150; ++c) {
      pairs.push_back(2);
      pairs.push_back(c == 150 ? 150 : 0);
      sv.push_back(c);
    }
    DiagnosticCapture cap;
    // No dense rows: row c starts at cell c, column 2. Cell 150 points back to itself, but the
    // listing stops after 40 rows in any case.
    w6vpll("S", {}, sv, pairs, 0, 150, 0, {}, 6);
    const auto l = lines(cap.text());
    ASSERT_EQ(l.size(), 40u);
    EXPECT_EQ(l[39], "  40   2   40.000    ");
  }
  {
    // Chains and keys pointing outside the store end the row.
    const std::vector<int32_t> pairs{2, 9, 3, 0};
    const std::vector<double> sv{1.0, 2.0};
    const std::vector<int64_t> keys{0, 0, 99};
    DiagnosticCapture cap;
    // In the chained call, row 1 stops when its next points to cell 9 beyond the two cells, and
    // row 3 starts beyond them; the two expected lines come from this call, and the keyed call,
    // with keys 0 and 99, adds none.
    w6vpll("S", {}, sv, pairs, 0, 3, 0, {}, 6);
    w6vpll("S", {}, sv, pairs, 0, 3, 1, keys, 6);
    EXPECT_EQ(cap.text(), "   1   2   1.0000    \n   2   3   2.0000    \n");
  }
}

TEST(W6vtme, HeaderThresholdAndUnits) {
  reset_timecall();
  DiagnosticCapture cap;
  // Without the reset label no header is written and times count from zero.
  w6vtme_at(lumexa_test::context().timecall, 6, "Ci formed", 0.04F, 1.0);
  EXPECT_EQ(cap.text(), "");
  w6vtme_at(lumexa_test::context().timecall, 6, "Ci formed", 0.05F, 1.0);
  EXPECT_EQ(cap.text(), " >> >>           Ci formed: sec       0.05       0.05         1.00       1.00\n");

  reset_timecall();
  cap.clear();
  // The reset label prints nothing itself; it records 1.0 CPU and 100.0 wall as the start and sets
  // headout so the next written line is preceded by the header.
  w6vtme_at(lumexa_test::context().timecall, 6, "Varoka Started   ", 1.0F, 100.0);
  EXPECT_EQ(cap.text(), "");
  EXPECT_TRUE(lumexa_test::context().timecall.headout);
  // Score formed: 1.25 - 1.0 = 0.25 CPU and 102.5 - 100 = 2.50 wall. The skipped "too soon" call
  // leaves the last marks at 1.25 and 102.5, so the next line shows 0.25 and 1.50, with sums 0.50
  // and 4.00.
  w6vtme_at(lumexa_test::context().timecall, 6, "Score formed", 1.25F, 102.5);
  w6vtme_at(lumexa_test::context().timecall, 6, "too soon", 1.26F, 103.0);  // within 0.05 CPU seconds: nothing
  w6vtme_at(lumexa_test::context().timecall, 6, " C absorbed and then more", 1.5F, 104.0);
  const std::string header = " >> >>      Varoka Process        CPU_time     SumCPU        Clock   SumClock\n";
  EXPECT_EQ(header.size(), 78u);
  // A longer label is cut to twenty characters and right-aligned.
  EXPECT_EQ(cap.text(), header + R"( >> >>        Score formed: sec       0.25       0.25         2.50       2.50
 >> >> C absorbed and then: sec       0.25       0.50         1.50       4.00
)");
  // Writing the header clears headout, so the header appears only once.
  EXPECT_FALSE(lumexa_test::context().timecall.headout);

  // "Finish" and " Itera" labels are written however little time has passed; shorter labels
  // never match.
  cap.clear();
  w6vtme_at(lumexa_test::context().timecall, 6, "Finish", 1.5F, 104.0);
  w6vtme_at(lumexa_test::context().timecall, 6, " Iteration 3", 1.5F, 104.0);
  w6vtme_at(lumexa_test::context().timecall, 6, "Fini", 1.5F, 104.0);
  // The two lines are Finish and Iteration 3, printed with zero elapsed time; Fini prints nothing.
  EXPECT_EQ(lines(cap.text()).size(), 2u);
}

TEST(W6vtme, MinutesBeyond6000WallSeconds) {
  reset_timecall();
  DiagnosticCapture cap;
  w6vtme_at(lumexa_test::context().timecall, 6, "Varoka Started", 0.0F, 0.0);
  // 7000 wall seconds is beyond 6000, so all four columns switch to minutes: 120 / 60 = 2.000 and
  // 7000 / 60 = 116.667.
  w6vtme_at(lumexa_test::context().timecall, 6, "AI formed", 120.0F, 7000.0);
  reset_timecall();
  // After a reset there is no start label, so times count from zero: 3 / 60 = 0.050 and 7e8 / 60 ≈
  // 1.16667e7, which is printed in exponent form.
  w6vtme_at(lumexa_test::context().timecall, 6, "AI formed", 3.0F, 7e8);
  const auto l = lines(cap.text());
  ASSERT_EQ(l.size(), 3u);
  const auto want = lines(R"( >> >>        Score formed: sec       0.25       0.25         2.50       2.50
 >> >> C absorbed and then: sec       0.25       0.50         1.50       4.00
 >> >>           AI formed: min      2.000      2.000      116.667    116.667
 >> >>           AI formed: min      0.050      0.050  0.116667E+08  0.116667E+08
)");
  // l[0] is the header requested by the start label; after the reset headout is false, so the last
  // call adds no second header.
  EXPECT_EQ(l[1], want[2]);
  EXPECT_EQ(l[2], want[3]);
  reset_timecall();
}

TEST(W6vtme, RealClocksAdvance) {
  reset_timecall();
  DiagnosticCapture cap;
  // w6vtme reads the real CPU and wall clocks instead of taking them as arguments; Finish always
  // prints, giving the header plus one line.
  w6vtme(lumexa_test::context().timecall, 6, "Varoka Started");
  EXPECT_GE(lumexa_test::context().timecall.wctime, 0.0);
  EXPECT_TRUE(lumexa_test::context().timecall.headout);
  w6vtme(lumexa_test::context().timecall, 6, "Finish");
  EXPECT_EQ(lines(cap.text()).size(), 2u);
  reset_timecall();
}
