// The iteration's value lines: the likelihood lines of the three scale cases, the order lines that
// stop at 198 equations, and the row of a packed matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "engine/equations/coef_store.h"
#include "engine/fit/iteration_listing.h"
#include "engine/model/text/diagnostic_output.h"

namespace {

// Keeps each line that begins with head and reads the rest as blank-separated numbers, stopping at
// the first token that is not one; with head " EQ" the line " EQ 3 1 2" gives {3, 1, 2}.
std::vector<std::vector<double>> rows_of(const std::string& text, const std::string& head) {
  std::vector<std::vector<double>> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind(head, 0) != 0) continue;
    std::istringstream v(l.substr(head.size()));
    out.emplace_back();
    for (double x; v >> x;) out.back().push_back(x);
  }
  return out;
}

// The single-scale case writes one line: k, nedf, L, sigma2, then the gamma entries at the
// positions param_of names (3, then 1), so 7.0 and 0.5. The other two cases write one more line
// before that one.
TEST(IterationListing, LikelihoodLinesOfTheThreeScaleCases) {
  const std::vector<double> gamma = {0.5, 2.0, 7.0};
  const std::vector<int32_t> param_of = {3, 1};
  iteration_listing::LoglikLine l;
  l.k = 4;
  l.nedf = 56;
  l.L = -28.25;
  l.ypy = 42.0;
  l.sigma2 = 0.75;
  l.gamma = lumexa::View1<const double>(gamma.data(), 3);
  l.param_of = lumexa::View1<const int32_t>(param_of.data(), 2);
  l.nwv = 2;
  struct Case {
    bool several, fixed;
    std::vector<std::vector<double>> want;
  };
  // With several scales the extra line carries L, ypy, this part and L less it; ypy / nedf is 42 /
  // 56 = 0.75, whose log is negative, so part is positive.
  const double part = -0.5 * 56.0 * std::log(42.0 / 56.0);
  const std::vector<double> last = {4, 56, -28.25, 0.75, 7.0, 0.5};
  for (const Case& c : {Case{false, false, {last}}, Case{true, false, {{4, 56, -28.25, 42.0, part, -28.25 - part}, last}},
                        Case{false, true, {{4, 56, -28.25, 42.0, -28.25 + 21.0}, last}}}) {
    l.several = c.several;
    l.fixed_scale = c.fixed;
    // One capture per case, so cap.text() holds only what this call wrote.
    lumexa::DiagnosticCapture cap;
    iteration_listing::loglik_lines(l);
    const auto got = rows_of(cap.text(), "LogL ");
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t r = 0; r < got.size(); ++r) {
      ASSERT_EQ(got[r].size(), c.want[r].size());
      for (std::size_t j = 0; j < got[r].size(); ++j) EXPECT_NEAR(got[r][j], c.want[r][j], 1e-8) << r << ' ' << j;
    }
  }
}

TEST(IterationListing, OrderLinesStopAbove198EquationsAndRowsComeWhole) {
  for (int32_t neq : {198, 199}) {
    std::vector<double> words(static_cast<std::size_t>(neq) + 1, 0.0);
    mme::OrderPairs o(words.data(), neq);
    // Position p gets p % 4 and neq + 1 - p, so the two lines can be told apart: for neq 198,
    // position 3 gives 3 and 196.
    for (int32_t p = 1; p <= neq; ++p) o.set(p, p % 4, neq + 1 - p);
    lumexa::DiagnosticCapture cap;
    iteration_listing::order_lines(o, 3, neq);
    const auto got = rows_of(cap.text(), " EQ");
    if (neq == 199) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    // Lines run from position 3 (the start passed in) to neq - 1, which is neq - 3 values; the
    // first line holds first members and the second holds second members.
    ASSERT_EQ(got.size(), 2u);
    ASSERT_EQ(got[0].size(), static_cast<std::size_t>(neq - 3));
    EXPECT_EQ(got[0][0], 3 % 4);
    EXPECT_EQ(got[1][0], neq + 1 - 3);
    EXPECT_EQ(got[1].back(), 2);  // position neq - 1
  }

  // Packed (i, j), i <= j, at j(j-1)/2 + i: row 2 of [[1 2 4] [2 3 5] [4 5 6]].
  const std::vector<double> packed = {1, 2, 3, 4, 5, 6};
  lumexa::DiagnosticCapture cap;
  // Row 2 reads (1,2), (2,2) and (2,3) from packed places 2, 3 and 5.
  iteration_listing::write_row(2, lumexa::View1<const double>(packed.data(), 6), 3);
  EXPECT_EQ(cap.text(), " Y row 2\n 2 3 5\n");
}

}  // namespace
