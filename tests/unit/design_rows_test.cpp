// Design rows checked against model matrices written out by hand from the data: every term's
// block is placed at the equation numbers the term table gives it, so the test also checks that
// the design's column layout agrees with the equation blocks.
#include <cmath>
#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/model/messages/error_handler.h"
#include "engine/model/state/fit_context.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/setup/additional_data.h"
#include "engine/setup/basis_setup.h"
#include "engine/setup/design_rows.h"
#include "engine/setup/missing_responses.h"
#include "engine/setup/glm_codes.h"
#include "engine/setup/term_table.h"
#include "engine/setup/workspace.h"
#include "design_work_fixture.h"
#include "setup_fixture.h"
#include "test_context.h"

namespace {

using namespace setup_test;

constexpr double kMiss = -1e37;  // the fixture's missing-value code

// Builds a factor description with the same number of levels in flev and dlev, reading data column
// dcol with the default "id" constructor; tests pass dcol -1 for factors such as "mv" and "trait"
// that take no data column, and pass avec for constructor arguments such as the at() level or the
// C() codes.
Fac factor(const std::string& name, int levels, int dcol, const std::string& constructor = "id",
           std::vector<std::string> avec = {}) {
  Fac f;
  f.name = name;
  f.constructor = constructor;
  f.flev = levels;
  f.dlev = levels;
  f.dcol = dcol;
  f.avec = std::move(avec);
  return f;
}

using Row = std::vector<std::pair<int, double>>;
// One term's expected values for a record (1-based record number), as a dense block.
using TermValues = std::function<std::vector<double>(int)>;

// Formed design for one test. The call order is: fill fx with data and formula, then build() to
// make the term table and lay out the workspace, then optionally adjust w or in, then form() to
// write the rows, and only then read them with rows(), dense() and expected().
struct Design {
  SetupFixture fx;
  inter_arrays::inter_s t;
  work_arrays::work_s w;
  std::vector<double> ainv;
  design_inputs in;
  int32_t ifault = 0;
  std::string fault;

  // The default lenx of 4000 is ample for these small data sets; a smaller value makes the
  // workspace itself the limit. Each ASSERT here returns only from build, not from the test, so
  // later checks still run on a failed build and report their own failures.
  void build(int64_t lenx = 4000) {
    make_inter(fx.r, t);
    ASSERT_FALSE(lumexa_test::context().einfo.fatal) << ::testing::PrintToString(messages());
    ASSERT_EQ(lay_out_design_work(fx, t, w, devoff, lenx), 0);
    ASSERT_FALSE(lumexa_test::context().einfo.fatal) << ::testing::PrintToString(messages());
    // Allows design entries in the part of the workspace left after the kyxz words that the layout
    // reserves at its front; tests lower this or w.kdbase to provoke the workspace faults.
    in.entry_limit = lenx - w.kyxz;
  }
  // Filled by lay_out_design_work and passed to a4dsum in the spline test; it must outlive both
  // calls, so it is a member rather than a local.
  lumexa::OwnedArray1<int32_t> devoff;
  // The nonzero fault code lands in ifault and its text in fault, which the Failures and
  // TinyWorkspace tests compare with the expected messages.
  void form() { ifault = aidsgn(lumexa_test::context(), w, t, *fx.data, in, &fault); }
  // First equation number of the named term's block, from column 1 of t.equations; an unknown name
  // fails the test and yields 0, so later index arithmetic stays in range instead of crashing.
  int eq(const std::string& name) const {
    const int32_t f = inter_arrays::which_facnam(t, name);
    EXPECT_GT(f, 0) << name;
    return f > 0 ? t.equations(f, 1) : 0;
  }
  // Reads the packed rows back: the lower integers at w.key + r give each row's end offset
  // relative to kyxz, so row r runs from one past the previous offset to its own. Each entry pairs
  // a column number from the upper integers with a value from the reals at the same position.
  std::vector<Row> rows() {
    std::vector<Row> out;
    const lumexa::IntView1 iw1 = work_arrays::lower_ints(w);
    const lumexa::IntView1 iwm = work_arrays::upper_ints(w);
    const auto ws = work_arrays::reals(w);
    for (int r = 1; r <= w.nrow_yxz; ++r) {
      // Row r begins one past the offset stored for it; with offsets 0, 5, 9 and kyxz = 15, row 2
      // spans positions 21 to 24.
      const int64_t a = w.kyxz + iw1.get(w.key + r) + 1;
      // The last row has no following offset, so it ends at w.lyxz, the end of all entries
      // written.
      const int64_t b = r < w.nrow_yxz ? w.kyxz + iw1.get(w.key + r + 1) : w.lyxz;
      Row row;
      for (int64_t p = a; p <= b; ++p) row.emplace_back(iwm.get(p), ws(p));
      out.push_back(row);
    }
    return out;
  }
  // The whole expected row: response then every term of the equations by name.
  std::vector<double> expected(double y, int rec, const std::map<std::string, TermValues>& terms) {
    // Index 0 is unused so that vector positions equal the 1-based equation numbers, and position
    // 1 holds the response.
    std::vector<double> d(static_cast<std::size_t>(t.neq) + 1, 0.0);
    d[1] = y;
    // Walks the terms in neword order, the order the term table assigns, so each term's expected
    // block lands at the equation numbers that table gives it.
    for (int k = 1; k <= t.nfactp; ++k) {
      const std::string name = t.facnam(t.neword(k)).trimmed_string();
      auto it = terms.find(name);
      EXPECT_NE(it, terms.end()) << "no expectation for term " << name;
      // A term without an expectation has already failed the test; skipping it keeps the rest of
      // the comparison meaningful.
      if (it == terms.end()) continue;
      const std::vector<double> v = it->second(rec);
      const int start = eq(name);
      // Adds rather than assigns, so two terms that share equations, as A and and(A,0.5) do, sum
      // in the expectation just as merged entries sum in the row.
      for (std::size_t c = 0; c < v.size(); ++c) d[static_cast<std::size_t>(start) + c] += v[c];
    }
    return d;
  }
  // Scatters a sparse row into a vector of neq + 1 positions, summing duplicate columns; a column
  // outside 1..neq fails the test and is dropped rather than written out of bounds.
  std::vector<double> dense(const Row& row) const {
    std::vector<double> d(static_cast<std::size_t>(t.neq) + 1, 0.0);
    for (const auto& e : row) {
      EXPECT_GE(e.first, 1);
      EXPECT_LE(e.first, t.neq);
      if (e.first >= 1 && e.first <= t.neq) d[static_cast<std::size_t>(e.first)] += e.second;
    }
    return d;
  }
};

// One-hot vector of the given width; a level of 0 or out of range gives all zeros, which is how a
// missing factor level appears. For example indicator(3, 2) is {0, 1, 0}.
std::vector<double> indicator(int width, int level) {
  std::vector<double> v(static_cast<std::size_t>(width), 0.0);
  if (level >= 1 && level <= width) v[static_cast<std::size_t>(level) - 1] = 1.0;
  return v;
}

// Starts at k = 2, so the response entry at index 0 is not compared; every later entry's column
// must exceed the one before it, which also shows that duplicate columns were merged.
void strictly_ascending(const Row& row) {
  for (std::size_t k = 2; k < row.size(); ++k) EXPECT_GT(row[k].first, row[k - 1].first);
}

// y ~ A + x + A:B with an intercept: the main-road model, including a missing covariate and a
// missing factor level inside the interaction. B occurs only inside A:B: its block stays empty.
TEST(DesignRows, FactorCovariateInteractionMatchHandModelMatrix) {
  // B is missing in record 4 and x in record 2, so those records test that missing values add no
  // entries.
  Design d;
  const std::vector<double> y = {1.5, 2.0, 3.25, 4.0, 5.5}, A = {1, 2, 3, 2, 1}, B = {2, 1, 2, kMiss, 1},
                            x = {0.5, kMiss, 2.5, -1.0, 0.0};
  d.fx.set_data({{"y", y}, {"A", A}, {"B", B}, {"x", x}});
  FixedFormula f({1});
  f.term("A", {factor("A", 3, 2)});
  f.term("x", {factor("x", 1, 4)});
  f.interaction({factor("A", 3, 2), factor("B", 2, 3)});
  d.fx.set_fixed(f);
  d.build();
  d.form();
  ASSERT_EQ(d.ifault, 0) << d.fault;
  const auto rows = d.rows();
  ASSERT_EQ(rows.size(), 5u);
  // Maps the missing code to level 0 so indicator() returns zeros for it.
  auto lev = [](double v) { return v == kMiss ? 0 : static_cast<int>(v); };
  const std::map<std::string, TermValues> terms = {
      {"(Intercept)", [](int) { return std::vector<double>{1.0}; }},
      {"trait", [](int) { return std::vector<double>{1.0}; }},
      {"A", [&](int r) { return indicator(3, lev(A[r - 1])); }},
      {"B", [](int) { return std::vector<double>{}; }},
      {"x", [&](int r) { return std::vector<double>{x[r - 1] == kMiss ? 0.0 : x[r - 1]}; }},
      {"A:B",
       [&](int r) {
         const int a = lev(A[r - 1]), b = lev(B[r - 1]);
         // A and B are numbered with B fastest: A = 3, B = 2 gives column (3 - 1) * 2 + 2 = 6 of
         // the 6; record 4 has B missing, so b = 0 and its A:B block is all zeros.
         return indicator(6, a > 0 && b > 0 ? (a - 1) * 2 + b : 0);
       }},
  };
  for (int r = 1; r <= 5; ++r) {
    EXPECT_EQ(d.dense(rows[r - 1]), d.expected(y[r - 1], r, terms)) << "record " << r;
    // Column 1 is the response, and it must be the first entry of every row.
    EXPECT_EQ(rows[r - 1][0].first, 1);
  }
  // A zero covariate and missing values give no entries.
  EXPECT_EQ(rows[1].size(), rows[0].size() - 1);
  // The row lengths add up to all entries between kyxz and lyxz, so rows are stored back to back
  // with no gaps or stray entries.
  EXPECT_EQ(d.w.lyxz - d.w.kyxz, static_cast<int32_t>(rows[0].size() + rows[1].size() + rows[2].size() +
                                                      rows[3].size() + rows[4].size()));
}

// The three-way interaction numbers its 2 * 2 * 3 = 12 columns with the last factor changing
// fastest.
TEST(DesignRows, ThreeFactorInteractionLastFactorFastest) {
  Design d;
  const std::vector<double> A = {2, 1, 2}, B = {1, 2, 2}, C = {3, 1, 2};
  d.fx.set_data({{"y", {1, 2, 3}}, {"A", A}, {"B", B}, {"C", C}});
  FixedFormula f({1});
  f.interaction({factor("A", 2, 2), factor("B", 2, 3), factor("C", 3, 4)});
  d.fx.set_fixed(f);
  d.build();
  d.form();
  ASSERT_EQ(d.ifault, 0) << d.fault;
  const auto rows = d.rows();
  ASSERT_EQ(rows.size(), 3u);
  const int start = d.eq("A:B:C");
  for (int r = 1; r <= 3; ++r) {
    const int a = static_cast<int>(A[r - 1]), b = static_cast<int>(B[r - 1]), c = static_cast<int>(C[r - 1]);
    // Record 1 is (A, B, C) = (2, 1, 3): ((2 - 1) * 2 + 0) * 3 + 3 = 9, so its single entry must
    // sit at start + 8.
    const int col = ((a - 1) * 2 + (b - 1)) * 3 + c;
    bool found = false;
    for (const auto& e : rows[r - 1])
      if (e.first >= start && e.first < start + 12) {
        EXPECT_EQ(e.first, start + col - 1);
        EXPECT_EQ(e.second, 1.0);
        found = true;
      }
    EXPECT_TRUE(found) << "record " << r;
  }
  // (2, 1, 3) is column 9 of the term.
  EXPECT_EQ(((2 - 1) * 2 + 0) * 3 + 3, 9);
}

// A random idv factor R is laid out after the fixed T and x; since expected() places each block at
// its own equation numbers, the comparison checks that the random block starts where the table
// says.
TEST(DesignRows, RandomFactorFollowsFixedTerms) {
  Design d;
  const std::vector<double> y = {1, 2, 3, 4}, T = {1, 2, 1, 2}, R = {3, 1, 4, 2}, x = {0.1, 0.2, 0.3, 0.4};
  d.fx.set_data({{"y", y}, {"T", T}, {"R", R}, {"x", x}});
  FixedFormula f({1});
  f.term("T", {factor("T", 2, 2)});
  f.term("x", {factor("x", 1, 4)});
  d.fx.set_fixed(f);
  RandomFormula rf;
  Fac r = factor("R", 4, 3);
  r.var_model = "idv";
  rf.term("R", {r});
  d.fx.set_random(rf);
  d.build();
  d.form();
  ASSERT_EQ(d.ifault, 0) << d.fault;
  const auto rows = d.rows();
  ASSERT_EQ(rows.size(), 4u);
  const std::map<std::string, TermValues> terms = {
      {"(Intercept)", [](int) { return std::vector<double>{1.0}; }},
      {"trait", [](int) { return std::vector<double>{1.0}; }},
      {"T", [&](int k) { return indicator(2, static_cast<int>(T[k - 1])); }},
      {"x", [&](int k) { return std::vector<double>{x[k - 1]}; }},
      {"R", [&](int k) { return indicator(4, static_cast<int>(R[k - 1])); }},
  };
  for (int k = 1; k <= 4; ++k) {
    EXPECT_EQ(d.dense(rows[k - 1]), d.expected(y[k - 1], k, terms)) << "record " << k;
    // The random entries must come after the fixed ones in column order within each row.
    strictly_ascending(rows[k - 1]);
  }
}

// Missing responses: dropped (method 0), kept with the missing code (-1), or counted by the "mv"
// factor, whose n-th missing response gets level n with -1.
TEST(DesignRows, MissingResponses) {
  // Records 2 and 4 have missing responses, so each missing-value method can be told apart by
  // which records produce rows.
  const std::vector<double> y = {1.0, kMiss, 3.0, kMiss}, A = {1, 2, 1, 2};
  struct Case {
    int32_t mvmeth;
    std::vector<int> records;  // records that give rows
  };
  // Methods 0 and -2 both drop records 2 and 4; method -1 keeps all four, with the missing code as
  // the response.
  for (const Case& c : {Case{0, {1, 3}}, Case{-2, {1, 3}}, Case{-1, {1, 2, 3, 4}}}) {
    Design d;
    d.fx.set_data({{"y", y}, {"A", A}});
    FixedFormula f({1});
    f.term("A", {factor("A", 2, 2)});
    d.fx.set_fixed(f);
    d.build();
    // Set after build so it overrides whatever method the layout chose.
    d.w.mvmeth = c.mvmeth;
    d.form();
    ASSERT_EQ(d.ifault, 0) << d.fault;
    const auto rows = d.rows();
    ASSERT_EQ(rows.size(), c.records.size()) << "mvmeth " << c.mvmeth;
    // The first entry of each row is the response, compared with the record it should come from.
    for (std::size_t k = 0; k < rows.size(); ++k) EXPECT_EQ(rows[k][0].second, y[c.records[k] - 1]);
  }

  Design d;
  d.fx.set_data({{"y", y}, {"A", A}});
  FixedFormula f({1});
  f.term("A", {factor("A", 2, 2)});
  // The "mv" factor has two levels, one per missing response, and reads no data column.
  Fac mv = factor("mv", 2, -1);
  f.term("mv", {mv});
  d.fx.set_fixed(f);
  d.build();
  // With an "mv" term in the formula, the layout itself selects a positive missing-value method.
  ASSERT_GT(d.w.mvmeth, 0);
  d.form();
  ASSERT_EQ(d.ifault, 0) << d.fault;
  const auto rows = d.rows();
  ASSERT_EQ(rows.size(), 4u);
  const int mvcol = d.eq("mv");
  for (int r = 1; r <= 4; ++r) {
    const auto dn = d.dense(rows[r - 1]);
    EXPECT_EQ(dn[1], y[r - 1]);
    // Record 2 is the first missing response and takes mv level 1; record 4 is the second and
    // takes level 2; the others have no mv entry.
    const int level = r == 2 ? 1 : r == 4 ? 2 : 0;
    // The missing response's own mv level carries -1; the other levels stay 0.
    for (int l = 1; l <= 2; ++l) EXPECT_EQ(dn[static_cast<std::size_t>(mvcol + l - 1)], l == level ? -1.0 : 0.0);
  }

  // Before the fit the rows with a missing response take 0, flagged; after it the code again.
  EXPECT_EQ(work_arrays::mv_responses(d.w, kMiss), 2);
  // The flag marks exactly records 2 and 4, whose responses now read 0 instead of the missing
  // code.
  for (int r = 1; r <= 4; ++r) {
    const bool missing = r == 2 || r == 4;
    EXPECT_EQ(work_arrays::response_absent(d.w, r), missing) << r;
    EXPECT_EQ(d.rows()[static_cast<std::size_t>(r - 1)][0].second, missing ? 0.0 : y[r - 1]) << r;
  }
  // Writes the missing code back into the flagged responses, so the rows read the original y
  // again.
  work_arrays::mv_codes_back(d.w, kMiss);
  for (int r = 1; r <= 4; ++r) EXPECT_EQ(d.rows()[static_cast<std::size_t>(r - 1)][0].second, y[r - 1]) << r;
}

// and(A, 0.5) overlays A: the record's level gets 1 + 0.5 in one merged entry.
TEST(DesignRows, AndOverlayMergesScaledEntries) {
  // A and and(A,0.5) share A's equation block, so each record's level column should hold one entry
  // of 1 + 0.5 = 1.5.
  Design d;
  const std::vector<double> A = {1, 3, 2};
  d.fx.set_data({{"y", {1, 2, 3}}, {"A", A}});
  FixedFormula f({1});
  f.term("A", {factor("A", 3, 2)});
  f.term("and(A,0.5)", {factor("A", 3, 2)});
  d.fx.set_fixed(f);
  d.build();
  d.form();
  ASSERT_EQ(d.ifault, 0) << d.fault;
  const auto rows = d.rows();
  ASSERT_EQ(rows.size(), 3u);
  const int start = d.eq("A");
  for (int r = 1; r <= 3; ++r) {
    // Strictly ascending columns show that the two contributions were merged into one entry
    // instead of written twice.
    strictly_ascending(rows[r - 1]);
    const auto dn = d.dense(rows[r - 1]);
    for (int l = 1; l <= 3; ++l)
      EXPECT_EQ(dn[static_cast<std::size_t>(start + l - 1)], l == static_cast<int>(A[r - 1]) ? 1.5 : 0.0);
  }
}

// at(S, 1):x: the covariate only for records at level 1 of S; its columns stay reserved.
TEST(DesignRows, AtConditionSelectsRecords) {
  // Only records 1 and 3 have S at level 1, and record 3's x is missing, so only record 1 gets its
  // covariate value 0.5.
  Design d;
  const std::vector<double> S = {1, 2, 1, 2}, x = {0.5, 0.7, kMiss, 1.5};
  d.fx.set_data({{"y", {1, 2, 3, 4}}, {"S", S}, {"x", x}});
  FixedFormula f({1});
  // As the formula writer describes an at() level: "flev" is the level number, "varsname" the factor.
  Fac at = factor("at(S,1)", 1, 2, "at", {"1"});
  at.varsname = "S";
  // The at() factor reads S from data column 2 and x comes from column 3.
  f.interaction({at, factor("x", 1, 3)});
  d.fx.set_fixed(f);
  d.build();
  d.form();
  ASSERT_EQ(d.ifault, 0) << d.fault;
  const auto rows = d.rows();
  ASSERT_EQ(rows.size(), 4u);
  const int col = d.eq("at(S,1):x");
  // Records 2 and 4 are at level 2 of S, and record 3 lacks x; all three read 0 in the reserved
  // column.
  const std::vector<double> want = {0.5, 0.0, 0.0, 0.0};
  for (int r = 1; r <= 4; ++r)
    EXPECT_EQ(d.dense(rows[r - 1])[static_cast<std::size_t>(col)], want[static_cast<std::size_t>(r - 1)]) << r;
}

// With nlead = 3, columns 2 to 4 must appear in every row, even where their value is 0, with no
// column repeated.
TEST(DesignRows, LeadingColumnsAreListedAndMerged) {
  Design d;
  const std::vector<double> A = {1, 2, 3};
  d.fx.set_data({{"y", {1, 2, 3}}, {"A", A}});
  FixedFormula f({1}, false);
  f.term("A", {factor("A", 3, 2)});
  d.fx.set_fixed(f);
  d.build();
  // Set after build and before form, so it governs only how the rows are written.
  d.in.nlead = 3;
  d.form();
  ASSERT_EQ(d.ifault, 0) << d.fault;
  const auto rows = d.rows();
  ASSERT_EQ(rows.size(), 3u);
  for (int r = 1; r <= 3; ++r) {
    const Row& row = rows[r - 1];
    strictly_ascending(row);
    for (int c = 2; c <= 4; ++c) {
      bool present = false;
      for (const auto& e : row)
        if (e.first == c) present = true;
      EXPECT_TRUE(present) << "record " << r << " column " << c;
    }
  }
  // A occupies columns 2..4 when it comes first: its level's column holds 1, the others 0.
  const int start = d.eq("A");
  // The exact values are checked only when A's block starts at column 2, the only case in which
  // its columns coincide with the leading ones.
  if (start == 2) {
    const auto dn = d.dense(rows[1]);
    EXPECT_EQ(dn[2], 0.0);
    // Record 2 is at level 2 of A, so of columns 2 to 4 only column 3 holds 1.
    EXPECT_EQ(dn[3], 1.0);
    EXPECT_EQ(dn[4], 0.0);
  }
}

TEST(DesignRows, RowWeightsGoToTheKnownStore) {
  Design d;
  d.fx.set_data({{"y", {1, 2, 3}}, {"A", {1, 2, 1}}, {"wt", {2.0, kMiss, 0.5}}});
  FixedFormula f({1});
  f.term("A", {factor("A", 2, 2)});
  d.fx.set_fixed(f);
  d.build();
  // Fills the store with -7, so any slot left unwritten still shows -7 and any write outside the
  // expected slots is caught.
  d.ainv.assign(12, -7.0);
  d.in.ainv = lumexa::View1<double>(d.ainv.data(), 12);
  d.in.locwts = 4;
  // With kwt = 1, kwtcol = 1 and locwts = 4, row r's weight goes to 1-based position 4 + r, which
  // is d.ainv[3 + r] in the 0-based vector.
  d.w.kwt = 1;
  d.w.kwtcol = 1;
  d.w.ncol = 3;
  d.form();
  ASSERT_EQ(d.ifault, 0) << d.fault;
  // Row r at ainv(locwts - 1 + kwt + r * kwtcol) = ainv(4 + r); a missing weight is 0.
  EXPECT_EQ(d.ainv[3], -7.0);
  EXPECT_EQ(d.ainv[4], 2.0);
  // Record 2's missing weight is stored as 0.
  EXPECT_EQ(d.ainv[5], 0.0);
  EXPECT_EQ(d.ainv[6], 0.5);
  // Position 8 lies past row 3's slot and must remain untouched.
  EXPECT_EQ(d.ainv[7], -7.0);
}

// The base factor that a constructor adds lends its column to the constructed term only: its own
// block stays empty while the constructed term is written.
TEST(DesignRows, HiddenBaseFactorOfAConstructorHasNoEntries) {
  Design d;
  const std::vector<double> Site = {1, 2, 3, 2};
  d.fx.set_data({{"y", {1, 2, 3, 4}}, {"Site", Site}});
  // The con() constructor, given basename Site, makes the layout add Site as a hidden base factor.
  Fac con = factor("con(Site)", 3, 2, "con");
  con.basename = "Site";
  d.fx.set_fixed(FixedFormula({1}).term(con.name, {con}));
  d.build();
  d.form();
  ASSERT_EQ(d.ifault, 0) << d.fault;
  const int32_t base = inter_arrays::which_facnam(d.t, "Site");
  ASSERT_GT(base, 0);
  ASSERT_EQ(d.t.hidden(base), 1);
  const int first = d.t.equations(base, 1), last = d.t.equations(base, 2);
  // The hidden base keeps its own 3-equation block, one per level.
  ASSERT_EQ(last - first + 1, 3);
  const int con_first = d.eq("con(Site)");
  for (const Row& row : d.rows()) {
    bool constructed = false;
    for (const auto& e : row) {
      // No entry may fall in the hidden block, while each row must reach the con(Site) block at
      // least once.
      EXPECT_FALSE(e.first >= first && e.first <= last) << "entry in the hidden block, column " << e.first;
      constructed = constructed || (e.first >= con_first && e.first < con_first + 3);
    }
    EXPECT_TRUE(constructed);
  }
}

// ma(A) over 4 levels: a record at level l covers levels l and l + 1; on the last level the level
// past it is the sum-to-zero coding of all four, so the row sums to 1 - 1 on level 4 and -1 on the
// others, in one strictly ascending entry per column.
TEST(DesignRows, MovingAverageRowsAreOrderedAndMerged) {
  Design d;
  const std::vector<double> A = {1, 4, 3, 4};
  d.fx.set_data({{"y", {1, 2, 3, 4}}, {"A", A}});
  Fac ma = factor("ma(A)", 4, 2, "ma");
  ma.basename = "A";
  d.fx.set_fixed(FixedFormula({1}).term(ma.name, {ma}));
  d.build();
  d.form();
  ASSERT_EQ(d.ifault, 0) << d.fault;
  const auto rows = d.rows();
  ASSERT_EQ(rows.size(), 4u);
  // Record 1 is at level 1 and covers levels 1 and 2; record 3 covers 3 and 4; records 2 and 4 are
  // on the last level, whose row reads -1 on levels 1 to 3 and 1 - 1 = 0 on level 4.
  const std::vector<std::vector<double>> want = {{1, 1, 0, 0}, {-1, -1, -1, 0}, {0, 0, 1, 1}, {-1, -1, -1, 0}};
  const int start = d.eq("ma(A)");
  for (int r = 1; r <= 4; ++r) {
    strictly_ascending(rows[r - 1]);
    const auto dn = d.dense(rows[r - 1]);
    for (int l = 1; l <= 4; ++l)
      EXPECT_EQ(dn[static_cast<std::size_t>(start + l - 1)], want[r - 1][l - 1]) << "record " << r << " level " << l;
  }
}

TEST(DesignRows, EmptyDataGivesNoRows) {
  Design d;
  d.fx.set_data({{"y", {}}, {"A", {}}});
  FixedFormula f({1});
  f.term("A", {factor("A", 2, 2)});
  d.fx.set_fixed(f);
  d.build();
  // With no records, forming must write nothing, so the end of the entries stays where the layout
  // left it.
  const int32_t before = d.w.lyxz;
  d.form();
  EXPECT_EQ(d.ifault, 0);
  EXPECT_EQ(d.w.nrow_yxz, 0);
  EXPECT_EQ(d.w.lyxz, before);
}

// Every failure is fatal, named, and writes nothing outside the workspace.
TEST(DesignRows, Failures) {
  // Each case spoils one part of a correctly built design after build() and before form(), and
  // names the message it must produce.
  struct Case {
    std::string name;
    std::function<void(Design&)> spoil;
    std::string text;
  };
  // Shared data: two missing responses (records 2 and 3), a 3-level A, a 2-level B, and an mv term
  // with two levels.
  const std::vector<Case> cases = {
      {"miscount", [](Design& d) { d.t.flevel(d.w.mvmeth) = 1; }, "Missing Value Miscount forming design"},
      {"entry limit", [](Design& d) { d.in.entry_limit = d.w.kyxz + 3; }, "Not enough workspace to form design."},
      {"kdbase", [](Design& d) { d.w.kdbase = d.w.kyxz + 2; }, "Out of memory: forming design"},
      {"faulted",
       [](Design& d) {
         const int32_t a = inter_arrays::which_facnam(d.t, "A");
         // Cuts A to 2 levels and sets its fourth inter entry to -1.
         d.t.nlev(a) = 2;
         d.t.inter(4, a) = -1;
       },
       "Faulted forming design matrix"},
      {"column", [](Design& d) { d.t.inter(3, inter_arrays::which_facnam(d.t, "A")) = 40; },
       "Data column 41 of A is outside the data record"},
      {"pedigree",
       [](Design& d) {
         d.t.inter(2, inter_arrays::which_facnam(d.t, "A")) = -1;
         // Marks A as a pedigree factor with at most 1 identifier, so record 2's level 2 exceeds
         // it.
         d.in.nan = 1;
       },
       "Recoded pedigree identifier 2 in data record 2 exceeds maximum 1"},
      {"spill", [](Design& d) { d.t.flevel(inter_arrays::which_facnam(d.t, "A:B")) = 2; },
       "Failed to properly form design for A:B"},
  };
  for (const Case& c : cases) {
    Design d;
    d.fx.set_data({{"y", {1, kMiss, kMiss}}, {"A", {1, 2, 3}}, {"B", {2, 2, 1}}});
    FixedFormula f({1});
    f.term("A", {factor("A", 3, 2)});
    f.interaction({factor("A", 3, 2), factor("B", 2, 3)});
    f.term("mv", {factor("mv", 2, -1)});
    d.fx.set_fixed(f);
    d.build();
    c.spoil(d);
    d.form();
    // Every case must return a nonzero code, set the fatal flag, and emit its named message.
    EXPECT_NE(d.ifault, 0) << c.name;
    EXPECT_TRUE(lumexa_test::context().einfo.fatal) << c.name;
    bool found = false;
    for (const auto& m : messages())
      if (m.find(c.text) != std::string::npos) found = true;
    EXPECT_TRUE(found) << c.name << ": " << ::testing::PrintToString(messages());
  }
}

// A workspace too small for the rows: refused before any entry would overlap the column integers.
TEST(DesignRows, TinyWorkspaceIsRefusedNotOverrun) {
  // Forty records of a 5-level factor need more room than a 200-word workspace has.
  Design d;
  std::vector<double> A(40), y(40);
  for (int i = 0; i < 40; ++i) {
    A[static_cast<std::size_t>(i)] = 1 + i % 5;
    y[static_cast<std::size_t>(i)] = i;
  }
  d.fx.set_data({{"y", y}, {"A", A}});
  FixedFormula f({1});
  f.term("A", {factor("A", 5, 2)});
  d.fx.set_fixed(f);
  d.build(200);
  // Both outer limits are raised past the workspace, so only its size can refuse the design.
  d.in.entry_limit = 1000000;  // only the workspace itself limits
  d.w.kdbase = 1000000;
  d.form();
  EXPECT_NE(d.ifault, 0);
  EXPECT_EQ(d.fault, "Not enough workspace to form design.");
  // The entries must stop by half the workspace, before the region the column integers use.
  EXPECT_LE(d.w.lyxz, d.w.lenx / 2);
}

TEST(DesignRows, MissingNotesGoToDiagnosticUnit) {
  Design d;
  d.fx.set_data({{"y", {1, 2}}, {"A", {1, kMiss}}});
  FixedFormula f({1});
  f.term("A", {factor("A", 2, 2)});
  d.fx.set_fixed(f);
  d.build();
  // Sends notes about missing values to diagnostic unit 19, which the capture collects.
  d.w.dvmdlu = 19;
  lumexa::DiagnosticCapture cap;
  d.form();
  ASSERT_EQ(d.ifault, 0) << d.fault;
  // Record 2's A is missing in data field 2, which must give a note in the capture rather than a
  // design error.
  EXPECT_NE(cap.text().find(" Missing Value in Design: record 2 Field 2"), std::string::npos) << cap.text();
  EXPECT_EQ(cap.text().find("Design matrix issue"), std::string::npos);
}

// pol(x, -2) through the spline set-up and the design: each record's row holds the two
// polynomial columns at its point, as R's poly() gives them (scaled to +-1 at the first point).
TEST(DesignRows, PolynomialTermThroughBasisSetup) {
  // The values 1, 2, 3, 1, 5 give four distinct points, and x = 1 occurs twice.
  Design d;
  const std::vector<double> x = {1, 2, 3, 1, 5};
  d.fx.set_data({{"y", {1, 2, 3, 4, 5}}, {"x", x}});
  d.fx.set_options({{"nsppoints", 2}, {"knots", 0}, {"splstp", std::vector<double>(10, 0.0)}});
  FixedFormula f({1});
  f.term("pol(x,-2)", {factor("pol(x,-2)", 2, 2, "pol")});
  d.fx.set_fixed(f);
  d.build();
  d.form();
  ASSERT_EQ(d.ifault, 0) << d.fault;
  const int32_t e = inter_arrays::which_facnam(d.t, "pol(x,-2)");
  ASSERT_GT(e, 0);
  EXPECT_EQ(d.t.flevel(e), 2);
  EXPECT_EQ(d.t.inter(4, e), 4);  // the points 1, 2, 3, 5
  // sweep(poly(c(1, 2, 3, 5), 2), 2, abs(P[1, ]), "/") from R 4.2.
  const std::map<double, std::vector<double>> R = {{1, {-1.0, 1.0}},
                                                   {2, {-0.42857142857142877, -0.57142857142857117}},
                                                   {3, {0.14285714285714279, -1.14285714285714324}},
                                                   {5, {1.28571428571428581, 0.71428571428571408}}};
  // The R table is keyed by x value, so records 1 and 4, both at x = 1, must get the same row.
  const auto rows = d.rows();
  ASSERT_EQ(rows.size(), 5u);
  const int start = d.eq("pol(x,-2)");
  // Checked to 1e-12 rather than exactly, since the reference values come from a different
  // computation.
  for (int r = 1; r <= 5; ++r) {
    const auto dn = d.dense(rows[r - 1]);
    for (int c = 0; c < 2; ++c)
      EXPECT_NEAR(dn[static_cast<std::size_t>(start + c)], R.at(x[r - 1])[static_cast<std::size_t>(c)], 1e-12) << r;
  }
  // The factor keeps its points.
  const auto& pol = d.fx.fixed->struc_group(2).terms(1).fac(1).construct.pol_spec;
  // The distinct points, in ascending order, stay on the factor's pol_spec after set-up.
  EXPECT_EQ(std::vector<double>(pol.vals2.begin(), pol.vals2.end()), (std::vector<double>{1, 2, 3, 5}));
}

// The additional data: covariate tables, sbs()/gpf() values and contrast codes, in that order at
// the front of the workspace.
struct Extra {
  // Minimal term table built by hand: each array of four integers becomes inter(1..4) of one
  // entry, with term_type 1 and zero stf, plus a 200-word workspace, so the additional-data
  // routines can run without a formula.
  inter_arrays::inter_s t;
  work_arrays::work_s w;
  std::vector<double> extra;
  SetupFixture fx;
  explicit Extra(const std::vector<std::array<int32_t, 4>>& entries) {
    t.nfact = static_cast<int32_t>(entries.size());
    t.inter.allocate(4, t.nfact, 0);
    t.term_type.allocate(1, t.nfact, 1);
    t.stf.allocate(3, t.nfact, 0);
    for (int32_t e = 1; e <= t.nfact; ++e)
      for (int k = 1; k <= 4; ++k) t.inter(k, e) = entries[static_cast<std::size_t>(e) - 1][static_cast<std::size_t>(k) - 1];
    w.lenx = 200;
    w.wspace.allocate(1, 200, 0.0);
  }
  // Keeps the values in the struct and points the fixture's extra data view at them, so the view
  // stays valid as long as the Extra does.
  void set_extra(std::vector<double> v) {
    extra = std::move(v);
    fx.data->l_extra_dta = static_cast<int32_t>(extra.size());
    fx.data->extra_dta = lumexa::View1<double>(extra.data(), static_cast<int64_t>(extra.size()));
  }
};

TEST(AdditionalData, CovariateTablesInUse) {
  // Of the two entries only the first, kind -24, refers to a table, table 2 in its second field;
  // the -3 entry is of spline kind.
  Extra x({{-24, 2, 0, 2}, {-3, 0, 1, 0}});
  std::vector<double> t1(4, 1.0), t2(15);
  for (int k = 0; k < 15; ++k) t2[static_cast<std::size_t>(k)] = k + 1;
  class_mbf::mbf_s mbf;
  mbf.n_files = 2;
  mbf.mbf_file.allocate(1, 2);
  mbf.mbf_file(1).nrow = 2;
  mbf.mbf_file(1).ncol = 2;
  mbf.mbf_file(1).values = lumexa::View2<double>(t1.data(), 2, 2);
  mbf.mbf_file(2).nrow = 5;
  mbf.mbf_file(2).ncol = 3;
  mbf.mbf_file(2).values = lumexa::View2<double>(t2.data(), 5, 3);
  work_arrays::kzb(lumexa_test::context().einfo, x.w, mbf, x.t);
  EXPECT_EQ(x.w.nkzb, 3);
  EXPECT_EQ(x.w.nmbfu, 2);
  // Only table 2's 5 * 3 = 15 values are copied, so kyxz advances to 15 and the 4 values of table
  // 1 are skipped.
  EXPECT_EQ(x.w.kyxz, 15);
  EXPECT_EQ((std::vector<int32_t>{x.w.kzbkey(1, 1), x.w.kzbkey(2, 1), x.w.kzbkey(3, 1)}), (std::vector<int32_t>{0, 0, 0}));
  EXPECT_EQ((std::vector<int32_t>{x.w.kzbkey(1, 2), x.w.kzbkey(2, 2), x.w.kzbkey(3, 2)}), (std::vector<int32_t>{0, 5, 5}));
  // Table 2 holds 1 to 15 in storage order, so position k holding k shows a straight copy from the
  // start of the workspace.
  for (int k = 1; k <= 15; ++k) EXPECT_EQ(x.w.wspace(k), k);

  // Without mbf terms no table is copied; one key column per spline-kind entry.
  Extra none({{-3, 0, 1, 0}, {-7, 0, 1, 2}});
  work_arrays::kzb(lumexa_test::context().einfo, none.w, mbf, none.t);
  // Two spline-kind entries give two key columns and no copied values, so kyxz stays 0.
  EXPECT_EQ(none.w.nkzb, 2);
  EXPECT_EQ(none.w.nmbfu, 0);
  EXPECT_EQ(none.w.kyxz, 0);

  error_handler_type::reset(lumexa_test::context().einfo, true);
  Extra missing({{-24, 1, 0, 2}});
  class_mbf::mbf_s empty;
  empty.n_files = 1;
  // A table entry whose table array was never allocated must produce one fatal message and copy
  // nothing.
  work_arrays::kzb(lumexa_test::context().einfo, missing.w, empty, missing.t);
  EXPECT_EQ(messages(), (std::vector<std::string>{"999|KZB|MBF_TAB not allocated"}));
}

TEST(AdditionalData, SubsetGroupAndContrastValues) {
  // The -27 entry takes 4 values from position 3 of the extra data and the -37 entry takes 2 from
  // position 1, stored after the 5 words already in use.
  Extra x({{-27, 3, 1, 4}, {-37, 1, 1, 2}});
  x.set_extra({10, 20, 30, 40, 50, 60});
  x.w.kyxz = 5;
  work_arrays::subset_kyxz(x.w, x.t, x.fx.r);
  work_arrays::combine_kyxz(x.w, x.t, x.fx.r);
  EXPECT_FALSE(lumexa_test::context().einfo.fatal);
  // Each entry's second field becomes the offset before its values: 5 for the subset, whose 30,
  // 40, 50, 60 fill positions 6 to 9, then 9 for the combined values 10, 20 at positions 10 and
  // 11, leaving kyxz at 11.
  EXPECT_EQ(x.t.inter(2, 1), 5);
  EXPECT_EQ(x.t.inter(2, 2), 9);
  EXPECT_EQ(x.w.kyxz, 11);
  EXPECT_EQ((std::vector<double>{x.w.wspace(6), x.w.wspace(9), x.w.wspace(10), x.w.wspace(11)}),
            (std::vector<double>{30, 60, 10, 20}));

  struct Case {
    int kind, f, n;
    std::string message;
  };
  // Position 3 with 4 values runs past the 5 values present, position 0 is invalid, and a count of
  // 0 is refused; each must fail with its message and copy nothing.
  for (const Case& c : {Case{-27, 3, 4, "999|SUBSET_KYXZ|Additional data not set up correctly, fpos = 3, n = 4, data length = 5"},
                        Case{-27, 0, 1, "999|SUBSET_KYXZ|Additional data not set up correctly, fpos = 0, n = 1, data length = 5"},
                        Case{-37, 2, 0, "999|COMBINE_KYXZ|Additional data not set up correctly, fpos = 2, n = 0"}}) {
    error_handler_type::reset(lumexa_test::context().einfo, true);
    Extra bad({{c.kind, c.f, 1, c.n}});
    bad.set_extra({1, 2, 3, 4, 5});
    work_arrays::subset_kyxz(bad.w, bad.t, bad.fx.r);
    work_arrays::combine_kyxz(bad.w, bad.t, bad.fx.r);
    EXPECT_EQ(messages(), (std::vector<std::string>{c.message}));
    EXPECT_EQ(bad.w.kyxz, 0);
  }

  // C() of a sparse term: the contrast codes of the sparse formula's factor.
  error_handler_type::reset(lumexa_test::context().einfo, true);
  // A -25 entry asks for the contrast codes of a sparse term; its stf fields choose group 2, term
  // 1, factor 1 of the sparse formula.
  Extra con({{-25, 0, 1, 3}});
  FixedFormula sp;
  sp.term("C(A)", {factor("C(A)", 3, 1, "C", {"1", "-1", "0"})});
  con.fx.set_sparse(sp);
  con.t.term_type(1) = 3;
  con.t.stf(1, 1) = 2;  // group 2: the intercept group comes first
  con.t.stf(2, 1) = 1;
  con.t.stf(3, 1) = 1;
  con.w.kyxz = 2;
  // With kyxz at 2, the three codes 1, -1, 0 go to positions 3 to 5, and the entry's second field
  // records the offset 2.
  work_arrays::contr_kyxz(con.w, con.t, con.fx.r);
  EXPECT_EQ(con.t.inter(2, 1), 2);
  EXPECT_EQ(con.w.kyxz, 5);
  EXPECT_EQ((std::vector<double>{con.w.wspace(3), con.w.wspace(4), con.w.wspace(5)}), (std::vector<double>{1, -1, 0}));
}

// spl(x) on 7 distinct values: 5 basis columns; each record's row is the basis row of its point,
// found through the per-record index vector; an interaction with a 3-level factor has 15 columns.
TEST(DesignRows, SplineTermThroughBasisSetup) {
  // The eight x values contain 1 twice, leaving seven distinct points: 1, 2, 3, 4, 5, 6, 9.
  Design d;
  const std::vector<double> x = {3, 1, 4, 1, 5, 9, 2, 6}, A = {1, 2, 3, 1, 2, 3, 1, 2};
  d.fx.set_data({{"y", {1, 2, 3, 4, 5, 6, 7, 8}}, {"x", x}, {"A", A}});
  d.fx.set_options({{"nsppoints", 2}, {"knots", 0}, {"splstp", std::vector<double>(10, 0.0)}});
  FixedFormula f({1});
  // The formula writer gives spl() its number of basis columns, so the equation blocks fit.
  f.term("spl(x)", {factor("spl(x)", 5, 2, "spl")});
  // The interaction of 3 levels and 5 basis columns has 15 columns, with the spline column
  // fastest.
  f.interaction({factor("A", 3, 3), factor("spl(x)", 5, 2, "spl")});
  d.fx.set_fixed(f);
  d.build();
  d.form();
  ASSERT_EQ(d.ifault, 0) << d.fault;
  const int32_t e = inter_arrays::which_facnam(d.t, "spl(x)");
  const int32_t ax = inter_arrays::which_facnam(d.t, "A:spl(x)");
  ASSERT_GT(e, 0);
  ASSERT_GT(ax, 0);
  EXPECT_EQ(d.t.flevel(e), 5);
  EXPECT_EQ(d.t.flevel(ax), 15);
  // The spline entry's second inter field is its group in kzbkey.
  const int32_t G = d.t.inter(2, e);
  const int32_t kzb1 = d.w.kzbkey(1, G), kzb2 = d.w.kzbkey(2, G);
  // The seven points are stored first, and the basis starts right after them.
  EXPECT_EQ(kzb2, kzb1 + 7);
  EXPECT_EQ(d.w.kzbkey(3, G), 2 * (kzb2 + 5 * 7));
  const std::vector<double> points = {1, 2, 3, 4, 5, 6, 9};
  // The points are held in ascending order from kzb1 + 1 onward.
  for (int k = 0; k < 7; ++k) EXPECT_EQ(d.w.wspace(kzb1 + 1 + k), points[static_cast<std::size_t>(k)]);
  const auto rows = d.rows();
  ASSERT_EQ(rows.size(), 8u);
  const int start = d.eq("spl(x)"), start_ax = d.eq("A:spl(x)");
  for (int r = 1; r <= 8; ++r) {
    const auto dn = d.dense(rows[r - 1]);
    const int p = static_cast<int>(std::find(points.begin(), points.end(), x[r - 1]) - points.begin()) + 1;
    const int a = static_cast<int>(A[r - 1]);
    for (int c = 1; c <= 5; ++c) {
      // The basis holds 5 values per point, one point after another: x = 9 is point 7, so its
      // values are at kzb2 + 31 to kzb2 + 35.
      const double z = d.w.wspace(kzb2 + (p - 1) * 5 + c);
      EXPECT_EQ(dn[static_cast<std::size_t>(start + c - 1)], z) << r << ' ' << c;
      // In A:spl(x), level a takes basis columns (a - 1) * 5 + 1 to a * 5, so a record at level 3
      // fills columns 11 to 15.
      EXPECT_EQ(dn[static_cast<std::size_t>(start_ax + (a - 1) * 5 + c - 1)], z) << r << ' ' << c;
    }
  }
}

// Only two distinct x values, 1 and 2, are available for the spline.
TEST(DesignRows, SplineWithTooFewPoints) {
  Design d;
  d.fx.set_data({{"y", {1, 2, 3}}, {"x", {1, 2, 1}}});
  d.fx.set_options({{"nsppoints", 2}, {"splstp", std::vector<double>(10, 0.0)}});
  FixedFormula f({1});
  f.term("spl(x)", {factor("spl(x)", 1, 2, "spl")});
  d.fx.set_fixed(f);
  // Runs the set-up steps one by one instead of build(), so the fault from a4dsum can be checked
  // directly.
  make_inter(d.fx.r, d.t);
  d.w.lenx = 2000;
  ASSERT_EQ(work_arrays::work_space(d.w, d.t, d.fx.r), 0);
  work_arrays::kzb(lumexa_test::context().einfo, d.w, *d.fx.mbf, d.t);
  a4dsum(d.fx.r, d.t, d.w, d.devoff);
  EXPECT_TRUE(lumexa_test::context().einfo.fatal);
  bool found = false;
  for (const auto& m : messages())
    if (m == "4||Insufficient points for spline: spl(x)") found = true;
  EXPECT_TRUE(found) << ::testing::PrintToString(messages());
}

// Two traits: every record gives one row per trait; the trait factor reads the trait number from
// record-buffer column 0, so trait:A needs no data column of its own.
TEST(DesignRows, TwoTraitsUseTheTraitNumber) {
  Design d;
  const std::vector<double> y1 = {1, 2, 3}, y2 = {4, kMiss, 6}, A = {2, 1, 2};
  d.fx.set_data({{"y1", y1}, {"y2", y2}, {"A", A}});
  FixedFormula f({1, 2}, false);
  f.term("trait", {factor("trait", 2, -1)});
  f.interaction({factor("trait", 2, -1), factor("A", 2, 3)});
  d.fx.set_fixed(f);
  d.build();
  // FixedFormula({1, 2}, false) names two response columns, so the table must hold two traits.
  ASSERT_EQ(d.t.ntrait, 2);
  // Keeps record 2's missing y2 as a row, so every record gives one row per trait.
  d.w.mvmeth = -1;
  d.form();
  ASSERT_EQ(d.ifault, 0) << d.fault;
  const auto rows = d.rows();
  ASSERT_EQ(rows.size(), 6u);
  for (int r = 1; r <= 3; ++r)
    for (int j = 1; j <= 2; ++j) {
      // The two trait rows of a record sit next to each other: record r, trait j is row (r - 1) *
      // 2 + j.
      const auto dn = d.dense(rows[static_cast<std::size_t>((r - 1) * 2 + j - 1)]);
      EXPECT_EQ(dn[1], j == 1 ? y1[r - 1] : y2[r - 1]);
      const int tr = d.eq("trait"), ta = d.eq("trait:A");
      for (int l = 1; l <= 2; ++l) EXPECT_EQ(dn[static_cast<std::size_t>(tr + l - 1)], l == j ? 1.0 : 0.0);
      // The trait numbers of trait:A change slowest: record 1, trait 2, with A = 2 lands in column
      // (2 - 1) * 2 + 2 = 4.
      const int col = (j - 1) * 2 + static_cast<int>(A[r - 1]);
      for (int c = 1; c <= 4; ++c) EXPECT_EQ(dn[static_cast<std::size_t>(ta + c - 1)], c == col ? 1.0 : 0.0) << r << j;
    }
}

}  // namespace
