// Known-structure gathering (dense, packed and triplet forms, inverse or not, singular handling)
// and the known store with its location table. Inverses are checked against LAPACK.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/model/state/fit_context.h"
#include "engine/setup/known_structures.h"
#include "unit/dense_oracle.h"
#include "unit/variance_setup_helpers.h"
#include "test_context.h"

namespace {

using vsetup::Entry;
using vsetup::Group;
using vsetup::json;
using vsetup::Vm;

// Builds the JSON for one known matrix. dims give the shape the values arrive in: rows x cols for
// a square or triplet layout, or {count, 0} for a packed vector, so {6, 0} is the six
// lower-triangle values of order 3. inverse 1 means the values are already the inverse, and 0
// means gathering inverts them. sparse 1 means triplet columns (row, column, value). singg picks
// the singular handling, and logdet is kept as given when the values are already inverted.
json ginverse(const std::string& source, std::vector<int> dims, int inverse, int sparse, const std::string& singg = "",
              double logdet = 0.0, const std::string& term = "x") {
  // kelmoro and gg are fixed at zero here; a test that needs gg edits the returned object, as the
  // sparse store test does with {42, 0}.
  return json{{"dims", dims},   {"source", source}, {"term", term},     {"singg", singg},
              {"inverse", inverse}, {"sparse", sparse}, {"kelmoro", 0}, {"logdet", logdet}, {"gg", {0, 0}}};
}

// Wraps g in a variance model of function fun whose call text names source, with one parameter x
// starting at 0.1. order is the model's stated number of levels, which gathering may replace when
// triplets decide a different order.
Vm vm(const std::string& source, int order, const json& g, const std::string& fun = "vm") {
  return Vm{fun, fun + "(x, " + source + ")", order, {"x"}, {"V"}, {"P"}, {0.1}, 0, g};
}

// A fit whose random formula holds the given groups; the caller's matrices stay alive here.
struct Known {
  // The fixture owns the fit; get_ginv_info reads fx.r and the random formula set through
  // random().
  setup_test::SetupFixture fx;
  // Each attached matrix's values live here because the View2 set by attach does not own them.
  // Moving inner vectors when the outer vector grows keeps their buffers, so earlier views stay
  // valid.
  std::vector<std::vector<double>> mats;
  // One record per known matrix found by gathering; records are indexed from 1.
  known_arrays::ginv_array ginv;
  // Refers to the shared test context's handler, the same one Store reads through
  // lumexa_test::context().einfo, so count and fatal reflect every report made in that context.
  error_handler_type::error_handler& err = lumexa_test::context().einfo;

  // Call this before attach, which looks up the groups it creates.
  void random(const std::vector<Group>& groups) { fx.read_formula(*fx.random, vsetup::random_json(groups).dump()); }
  // Attaches a rows x cols matrix (column-major values) to model v of group g.
  void attach(int g, int v, int64_t rows, int64_t cols, std::vector<double> values) {
    mats.push_back(std::move(values));
    // g and v are 1-based group and model numbers. rows x cols is the shape the values are read
    // in, column-major, and it must agree with dims for gathering to accept it.
    fx.random->struc_group(g).svm(v).ginverse.giv = lumexa::View2<double>(mats.back().data(), rows, cols);
  }
  // Runs the gathering over the whole fit, refilling ginv and reporting problems through err.
  void gather() { known_arrays::get_ginv_info(err, fx.r, ginv); }
};

// Copies into a std::vector so EXPECT_EQ can compare and print whole arrays.
std::vector<double> values(const lumexa::OwnedArray1<double>& v) { return {v.begin(), v.end()}; }
std::vector<int32_t> ints(const lumexa::OwnedArray1<int32_t>& v) { return {v.begin(), v.end()}; }

// A group with only an identity-type model has no known matrix, so the array is allocated but
// holds no records, and nothing is reported.
TEST(GetGinvInfo, NoKnownModelGivesNoRecord) {
  Known k;
  k.random({Group{"B", vsetup::idv("B", 0.1), {vsetup::id("B", 3)}, {{"B", 3}}}});
  k.gather();
  EXPECT_TRUE(k.ginv.allocated());
  EXPECT_EQ(k.ginv.size(), 0);
  EXPECT_EQ(k.err.count, 0);
}

TEST(GetGinvInfo, DenseInverseSquareOrPacked) {
  {
    Known k;
    k.random({Group{"x", vsetup::idv("x", 1), {vm("A", 3, ginverse("A", {3, 3}, 1, 0, "", 1.25))}, {{"x", 3}}}});
    // giv(i, j) = 10 i + j, column by column.
    k.attach(1, 1, 3, 3, {11, 21, 31, 12, 22, 32, 13, 23, 33});
    k.gather();
    // ASSERT stops the block before ginv(1) would be read from an empty array.
    ASSERT_EQ(k.ginv.size(), 1);
    const auto& g = k.ginv(1);
    // s and v name the group and model the record came from, and n its order.
    EXPECT_EQ(g.s, 1);
    EXPECT_EQ(g.v, 1);
    EXPECT_EQ(g.n, 3);
    EXPECT_EQ(g.logdet, 1.25);
    // The packed form keeps giv(i, j) with i <= j, column by column: (1,1)=11, (1,2)=12, (2,2)=22,
    // (1,3)=13, (2,3)=23, (3,3)=33. The values below the diagonal, 21, 31 and 32, are dropped.
    EXPECT_EQ(values(g.val), (std::vector<double>{11, 12, 22, 13, 23, 33}));
    // Records from already inverted dense input carry no index array at all. Triplet input and
    // matrices inverted during gathering get an allocated one, even when it is empty.
    EXPECT_FALSE(g.ind.allocated());
  }
  {
    Known k;
    // dims {6, 0} declare a packed vector of 3 x 4 / 2 = 6 values, attached as one 6 x 1 column.
    k.random({Group{"x", vsetup::idv("x", 1), {vm("A", 3, ginverse("A", {6, 0}, 1, 0))}, {{"x", 3}}}});
    k.attach(1, 1, 6, 1, {1, 2, 3, 4, 5, 6});
    k.gather();
    ASSERT_EQ(k.ginv.size(), 1);
    // An already packed vector is copied in its given order.
    EXPECT_EQ(values(k.ginv(1).val), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  }
}

// Each bad shape is refused the same way whether or not the values are marked as already inverted,
// with a 999 message that makes the handler fatal.
TEST(GetGinvInfo, WrongSizesAreFatal) {
  struct Case {
    std::vector<int> dims;
    int64_t rows, cols;
    std::string message;
  };
  // For order 3 a dense matrix must be 3 x 3 and a packed vector must hold 3 x 4 / 2 = 6 values,
  // so 3 x 2 and 5 values both fail.
  const Case cases[] = {
      {{3, 2}, 3, 2, "999|KNOWN_DEF::COPY_DENSE_GINVERSE|unexpected size for dense matrix based G, observed = 3x2, expected = 3x3"},
      {{5, 0}, 5, 1, "999|KNOWN_DEF::COPY_DENSE_GINVERSE|unexpected number of values supplied for vector based G, observed = 5, expected = 6"},
  };
  for (int inverse : {1, 0})
    for (const auto& c : cases) {
      Known k;
      k.random({Group{"x", vsetup::idv("x", 1), {vm("A", 3, ginverse("A", c.dims, inverse, 0, "pd"))}, {{"x", 3}}}});
      // The values themselves do not matter; only their count and shape are checked.
      k.attach(1, 1, c.rows, c.cols, std::vector<double>(static_cast<std::size_t>(c.rows * c.cols), 1.0));
      k.gather();
      // messages() must hold exactly this one message, so no other report may come before it.
      EXPECT_EQ(setup_test::messages(), std::vector<std::string>{c.message});
      EXPECT_TRUE(k.err.fatal);
    }
}

TEST(GetGinvInfo, SparseInverseTriplets) {
  Known k;
  // Order 4 by the model, but the last triplet's row (3) decides the order.
  k.random({Group{"x", vsetup::idv("x", 1), {vm("A", 4, ginverse("A", {4, 3}, 1, 1))}, {{"x", 4}}}});
  // Column-major triplets: (1,1)=5, (2,1)=6, (2,2)=7, (3,3)=8.
  k.attach(1, 1, 4, 3, {1, 2, 2, 3, /*cols*/ 1, 1, 2, 3, /*values*/ 5, 6, 7, 8});
  k.gather();
  ASSERT_EQ(k.ginv.size(), 1);
  const auto& g = k.ginv(1);
  EXPECT_EQ(g.n, 3);
  // The index array holds the 0-based offset where each row's triplets start, then the triplets'
  // column numbers. Rows holding 1, 2 and 1 entries give offsets 0, 1, 3, followed by columns 1,
  // 1, 2, 3, for a length of n + 4 = 7.
  EXPECT_EQ(ints(g.ind), (std::vector<int32_t>{0, 1, 3, 1, 1, 2, 3}));
  EXPECT_EQ(values(g.val), (std::vector<double>{5, 6, 7, 8}));
  // The order change reaches the model and its term's single factor.
  EXPECT_EQ(k.fx.random->struc_group(1).svm(1).order, 3);
  EXPECT_EQ(k.fx.random->struc_group(1).terms(1).fac(1).flev, 3);
}

TEST(GetGinvInfo, TripletsThatWouldIndexOutsideAreRefused) {
  // Two triplets each: rows r1, r2 and columns c1, c2.
  const std::vector<std::vector<double>> bad = {
      {2, 1, 1, 1},    // rows descend
      {1, 2, 1, 1.5},  // a column that is not a whole number
      {1, 2, 1, 4},    // a column beyond the last row
      {0, 2, 1, 1},    // a row below 1
  };
  // Both settings of inverse reject each bad pair of triplets.
  for (int inverse : {1, 0})
    for (const auto& t : bad) {
      Known k;
      k.random({Group{"x", vsetup::idv("x", 1), {vm("A", 2, ginverse("A", {2, 3}, inverse, 1, "pd"))}, {{"x", 2}}}});
      // Column-major 2 x 3: the first column holds the two rows, the second the two columns, the
      // third the two values.
      k.attach(1, 1, 2, 3, {t[0], t[1], t[2], t[3], 1.0, 1.0});
      k.gather();
      const auto msgs = setup_test::messages();
      ASSERT_EQ(msgs.size(), 1u);
      // rfind from position 0 checks that the message starts with this prefix; the details after
      // it vary by case.
      EXPECT_EQ(msgs[0].rfind("999|KNOWN_DEF::GET_GINV_INFO|unexpected triplet ", 0), 0u) << msgs[0];
      EXPECT_TRUE(k.err.fatal);
    }
}

// G is symmetric with a non-zero determinant. The oracle's inverse and log absolute determinant
// are the references for every singg setting.
TEST(GetGinvInfo, GInvertedHereMatchesLapack) {
  const oracle::Dense G = oracle::from_rows({{4, 2, 0, 1}, {2, 5, 1, 0}, {0, 1, 3, 1}, {1, 0, 1, 6}});
  const oracle::Dense Ginv = oracle::inverse(G);
  const double logdet = oracle::log_abs_det(G);
  struct Case {
    const char* singg;
    int sparse;
  };
  // Each singg value is paired with dense or triplet input, so both input paths are compared with
  // the oracle.
  for (const Case& c : {Case{"pd", 0}, Case{"nd", 1}, Case{"psd", 0}, Case{"other", 1}}) {
    Known k;
    // Triplet input declares 8 triplets in 3 columns and dense input declares 4 x 4; inverse 0
    // makes gathering invert G.
    k.random({Group{"x", vsetup::idv("x", 1), {vm("A", 4, ginverse("A", c.sparse ? std::vector<int>{8, 3} : std::vector<int>{4, 4}, 0, c.sparse, c.singg))}, {{"x", 4}}}});
    if (c.sparse) {
      // Lower-triangle triplets, rows ascending; (3, 2) is given as (2, 3), above the diagonal.
      k.attach(1, 1, 8, 3, {1, 2, 2, 2, 3, 4, 4, 4, /**/ 1, 1, 2, 3, 3, 1, 3, 4, /**/ 4, 2, 5, 1, 3, 1, 1, 6});
    } else {
      // G is symmetric, so its storage order does not matter for these values.
      k.attach(1, 1, 4, 4, G.v);
    }
    k.gather();
    ASSERT_FALSE(k.err.fatal) << c.singg << ::testing::PrintToString(setup_test::messages());
    ASSERT_EQ(k.ginv.size(), 1);
    const auto& g = k.ginv(1);
    EXPECT_EQ(g.n, 4);
    // A matrix inverted during gathering gets an allocated, empty index array and 4 x 5 / 2 = 10
    // packed values, whatever its input form.
    EXPECT_TRUE(g.ind.allocated());
    EXPECT_EQ(g.ind.size(), 0);
    ASSERT_EQ(g.val.size(), 10);
    // Rebuilds the dense 4 x 4 from the packed values for comparison.
    const oracle::Dense got = oracle::unpack(g.val.data(), 4);
    EXPECT_LT(oracle::relative_difference(got, Ginv), 1e-12) << c.singg;
    EXPECT_NEAR(g.logdet, logdet, 1e-12) << c.singg;
  }
}

TEST(GetGinvInfo, SingularGUnderEachSetting) {
  // Row and column 2 empty; the rest [[2, 1], [1, 2]] with inverse [[2, -1], [-1, 2]] / 3.
  const std::vector<double> G{2, 0, 1, 0, 0, 0, 1, 0, 2};
  {
    Known k;
    // psd accepts the singular matrix with a warning instead of stopping.
    k.random({Group{"x", vsetup::idv("x", 1), {vm("A", 3, ginverse("A", {3, 3}, 0, 0, "psd"))}, {{"x", 3}}}});
    k.attach(1, 1, 3, 3, G);
    k.gather();
    ASSERT_FALSE(k.err.fatal) << ::testing::PrintToString(setup_test::messages());
    ASSERT_GE(k.err.count, 1);
    // Messages starting with 3 are not fatal; the text carries the name x and the row of the zero
    // pivot.
    EXPECT_EQ(setup_test::messages()[0], "3|KNOWN_DEF::ZERO_ROWS|x: Zero pivot in row 2");
    EXPECT_EQ(k.err.extra(1), 3);
    ASSERT_EQ(k.ginv.size(), 1);
    // Packed order is (1,1), (1,2), (2,2), (1,3), (2,3), (3,3). So v(1), v(4) and v(6) are the
    // inverse of the non-empty part, and v(2) and v(5) are entries of the empty row 2.
    const auto& v = k.ginv(1).val;
    EXPECT_NEAR(v(1), 2.0 / 3.0, 1e-14);
    EXPECT_NEAR(v(4), -1.0 / 3.0, 1e-14);
    EXPECT_NEAR(v(6), 2.0 / 3.0, 1e-14);
    EXPECT_EQ(v(2), 0.0);
    EXPECT_EQ(v(5), 0.0);
    // The log determinant is that of the 2 x 2 part, 2 x 2 - 1 x 1 = 3; the empty row adds
    // nothing.
    EXPECT_NEAR(k.ginv(1).logdet, std::log(3.0), 1e-12);
  }
  {
    Known k;
    // pd treats the same zero pivot as an error and reports a count message followed by advice.
    k.random({Group{"x", vsetup::idv("x", 1), {vm("A", 3, ginverse("A", {3, 3}, 0, 0, "pd"))}, {{"x", 3}}}});
    k.attach(1, 1, 3, 3, G);
    k.gather();
    const std::vector<std::string> want{"3|KNOWN_DEF::GET_GINV_INFO|1 singularities, 0 negative pivots in x",
                                        "4|KNOWN_DEF::GET_GINV_INFO|1 singularities in x; recalculate or use PSD/NSD."};
    EXPECT_EQ(setup_test::messages(), want);
    // Gathering ended with a record unfilled: the fit must stop.
    EXPECT_TRUE(k.err.fatal);
  }
  {
    // Indefinite: 2 x 2 [[1, 2], [2, 1]] has one negative pivot.
    Known k;
    // The first pivot is 1 and the second is 1 - 2 x 2 / 1 = -3, hence one negative pivot.
    k.random({Group{"x", vsetup::idv("x", 1), {vm("A", 2, ginverse("A", {2, 2}, 0, 0, "pd"))}, {{"x", 2}}}});
    k.attach(1, 1, 2, 2, {1, 2, 2, 1});
    k.gather();
    const std::vector<std::string> want{"3|KNOWN_DEF::GET_GINV_INFO|0 singularities, 1 negative pivots in x",
                                        "4|KNOWN_DEF::GET_GINV_INFO|1 negative pivots in x; recalculate or use PSD/NSD."};
    // These are the same two messages as for a singularity, naming negative pivots instead.
    EXPECT_EQ(setup_test::messages(), want);
  }
}

TEST(GetGinvInfo, OneRecordPerSourceAndOrderChecks) {
  {
    Known k;
    const json g = ginverse("A", {3, 3}, 1, 0);
    // "A " with a trailing space counts as the same source as "A", so it is treated as a repeat.
    k.random({Group{"x", vsetup::idv("x", 1), {vm("A", 3, g)}, {{"x", 3}}},
              Group{"y", vsetup::idv("y", 1), {vm("A ", 3, ginverse("A ", {3, 3}, 1, 0)), vm("B", 3, ginverse("B", {3, 3}, 1, 0))},
                    {{"y", 3}, {"z", 3}}}});
    const std::vector<double> m(9, 1.0);
    k.attach(1, 1, 3, 3, m);
    k.attach(2, 1, 3, 3, m);
    k.attach(2, 2, 3, 3, m);
    k.gather();
    ASSERT_FALSE(k.err.fatal);
    // The second group's "A" repeats a source: the rest of that group, "B" included, is skipped.
    ASSERT_EQ(k.ginv.size(), 1);
  }
  {
    // An order change where the group's terms do not match its models one factor each.
    Known k;
    // dims {1, 3} is a single triplet (3, 3, 2.0), so the order becomes 3 instead of 4. The group
    // has two terms, x and w, so the order change is refused.
    k.random({Group{"x", vsetup::idv("x", 1), {vm("A", 4, ginverse("A", {1, 3}, 1, 1))}, {{"x", 4}, {"w", 4}}}});
    k.attach(1, 1, 1, 3, {3, 3, 2.0});
    k.gather();
    EXPECT_EQ(setup_test::messages(), std::vector<std::string>{
        "999|KNOWN_DEF::GET_GINV_INFO|unexpected number of terms or factors for s,v = (1, 1): expected = (1,1), observed = (2, 1)"});
  }
}

TEST(ZeroRows, NonEmptyRowsAndNegativePivots) {
  // Rows by the lower triangle: row 1 (0), row 2 (3, 0), row 3 (0, 0, -1).
  error_handler_type::reset(lumexa_test::context().einfo, true);
  // A packed lower triangle by rows: a(1) = (1,1), a(2..3) = (2,1), (2,2), a(4..6) = (3,1), (3,2),
  // (3,3).
  std::vector<double> a{0, 3, 0, 0, 0, -1};
  // The name "t  " appears trimmed in the messages; with the flag false the call returns 0.
  EXPECT_EQ(known_arrays::zero_rows(lumexa_test::context().einfo, a.data(), 3, false, "t  ", -9.0), 0);
  // Row 1's zero pivot faces the non-zero 3 at (1,2) by symmetry, row 2's faces the same 3 at
  // (2,1), and row 3's pivot is -1.
  const std::vector<std::string> want{"3|KNOWN_DEF::ZERO_ROWS|t: Zero pivot in row 1; non-zero element in column 2",
                                      "3|KNOWN_DEF::ZERO_ROWS|t: Zero pivot in row 2; non-zero element in column 1",
                                      "3|KNOWN_DEF::ZERO_ROWS|t: Negative pivot in row 3"};
  EXPECT_EQ(setup_test::messages(), want);
  EXPECT_EQ(lumexa_test::context().einfo.extra(1), 2);
  EXPECT_EQ(lumexa_test::context().einfo.extra(2), 1);
  EXPECT_EQ(lumexa_test::context().einfo.extra(3), 3);
  // The matrix is only inspected, never changed.
  EXPECT_EQ(a, (std::vector<double>{0, 3, 0, 0, 0, -1}));
  error_handler_type::reset(lumexa_test::context().einfo, true);
  // With the flag true the same matrix gives 2.
  EXPECT_EQ(known_arrays::zero_rows(lumexa_test::context().einfo, a.data(), 3, true, "t", -9.0), 2);
}

TEST(KnownHelpers, SearchSortAndDuplicates) {
  lumexa::TextArray1 a, b;
  lumexa::assign_text_vector(a, {"s", "t", "s", "s"});
  lumexa::assign_text_vector(b, {"n", "n", "m", "n"});
  // find_name returns the 1-based position of the first pair matching both names among the first
  // n, here position 1; with n = 0 or no match it returns 0.
  EXPECT_EQ(known_arrays::find_name(a, b, "s", "n", 4), 1);
  EXPECT_EQ(known_arrays::find_name(a, b, "s", "n", 0), 0);
  EXPECT_EQ(known_arrays::find_name(a, b, "q", "n", 4), 0);
  lumexa::OwnedArray1<int32_t> hits;
  // The trailing blank in "s " is ignored. Positions 1 and 4 match, while position 3 has "m" in
  // the second array.
  known_arrays::find_name_mult(hits, a, b, "s ", "n", 4);
  EXPECT_EQ(ints(hits), (std::vector<int32_t>{1, 4}));
  // hits is refilled, not appended to, and is left empty when nothing matches.
  known_arrays::find_name_mult(hits, a, b, "z", "n", 4);
  EXPECT_EQ(hits.size(), 0);

  // 4 x 2, column-major; sorted by column 2, then column 1.
  std::vector<double> x{3, 1, 2, 1, /**/ 5, 5, 4, 5};
  // Rows before sorting are (3,5), (1,5), (2,4), (1,5). Sorted by column 2 and then column 1 they
  // become (2,4), (1,5), (1,5), (3,5).
  known_arrays::rssortv(x.data(), 4, 2);
  EXPECT_EQ(x, (std::vector<double>{2, 1, 1, 3, 4, 5, 5, 5}));
  lumexa::OwnedArray1<lumexa::Logical> keep;
  // Marks the first row of each run of equal rows in the sorted matrix, so the repeated (1,5) in
  // row 3 is false.
  known_arrays::uniqv(x.data(), 4, 2, keep);
  EXPECT_EQ(std::vector<bool>(keep.begin(), keep.end()), (std::vector<bool>{true, true, false, true}));
  // count_uniqv counts those runs: 3.
  EXPECT_EQ(known_arrays::count_uniqv(x.data(), 4, 2), 3);
  // Trailing blanks in the family name are ignored.
  EXPECT_EQ(known_arrays::glm_id("binomial  "), 2);
  EXPECT_EQ(known_arrays::glm_id("poisson"), 0);
}

// ---- the known store ------------------------------------------------------------------------

struct Store {
  // Store bundles Known with the term table t, the structures v made by make_gammas, and the known
  // store built from all of them.
  Known k;
  inter_arrays::inter_s t;
  var_arrays::var_s v;
  known_arrays::known_s store;
  // Sizes passed to make_known; the expected array lengths below are sums of these, such as 7 + 1
  // + 3 reals when nothing is known.
  std::vector<int32_t> sizes{5, 7, 1, 3};

  // The steps run in order: fill the term table, set residual and model, gather known matrices,
  // make structures, then build the store. Each ASSERT fails the test and returns from build if
  // gathering or make_gammas reports a fatal error. Errors from make_known itself are left for the
  // test to check.
  void build(const std::vector<Entry>& table, const std::vector<vsetup::Section>& sections, const json& glm = json(),
             const std::string& wt = "", int nested = 0, const std::string& cf = "") {
    vsetup::hand_table(t, table);
    k.fx.set_residual(vsetup::residual_json(sections, nested, glm, cf));
    k.fx.set_model(vsetup::model_json(wt));
    k.gather();
    ASSERT_FALSE(lumexa_test::context().einfo.fatal) << ::testing::PrintToString(setup_test::messages());
    make_gammas(t, k.fx.r, v);
    ASSERT_FALSE(lumexa_test::context().einfo.fatal) << ::testing::PrintToString(setup_test::messages());
    known_arrays::make_known(store, lumexa::View1<const int32_t>(sizes.data(), 4), v, k.fx.r, k.ginv);
  }
  // Returns the five rows of locainv for entry e. As the tests show, row 1 is the entry's order or
  // value count, row 3 its first position in ainv, row 4 its first position in llainv (0 when it
  // has none), and row 5 carries the gg value.
  std::vector<int64_t> loc(int e) const {
    std::vector<int64_t> c;
    for (int r = 1; r <= 5; ++r) c.push_back(store.locainv(r, e));
    return c;
  }
};

// With no known matrix, weights or glm there are no entries, locwts is -1 and locainv still has
// one column.
TEST(MakeKnown, NothingKnown) {
  Store s;
  s.k.fx.set_data({{"y", {1, 2}}});
  s.build({Entry{1, 1, "(Intercept)"}}, {vsetup::iid_units(2)});
  EXPECT_EQ(s.store.nainv, 0);
  EXPECT_EQ(s.store.locwts, -1);
  EXPECT_EQ(s.store.ainv.size(), 7 + 1 + 3);
  EXPECT_EQ(s.store.llainv.size(), 5 + 2 + 1);
  EXPECT_EQ(s.store.locainv.rows(), 5);
  EXPECT_EQ(s.store.locainv.cols(), 1);
}

TEST(MakeKnown, DenseGInverseEntry) {
  Store s;
  s.k.fx.set_data({{"y", {1, 2, 3}}});
  s.k.random({Group{"x", vsetup::idv("x", 1), {vm("Amat", 3, ginverse("Amat", {3, 3}, 1, 0, "", 0.75))}, {{"x", 3}}}});
  s.k.attach(1, 1, 3, 3, {11, 21, 31, 12, 22, 32, 13, 23, 33});
  // The table's third entry names term x, so the vm structure of group x exists to claim the
  // entry.
  s.build({Entry{1, 1, "(Intercept)"}, Entry{3, 2, "x"}}, {vsetup::iid_units(3)});
  ASSERT_FALSE(lumexa_test::context().einfo.fatal) << ::testing::PrintToString(setup_test::messages());
  ASSERT_EQ(s.store.nainv, 1);
  // logdet and six packed values: the entry's values start at the second of the seven reals.
  EXPECT_EQ(s.store.lenainv, 7);
  // Order 3, with values from ainv(3) after the logdet at ainv(2), no integers and no gg value.
  EXPECT_EQ(s.loc(1), (std::vector<int64_t>{3, 9, 3, 0, 0}));
  EXPECT_EQ(s.store.ainv(2), 0.75);
  EXPECT_EQ(std::vector<double>(s.store.ainv.begin() + 2, s.store.ainv.begin() + 8),
            (std::vector<double>{11, 12, 22, 13, 23, 33}));
  // The entry's 7 reals come on top of the 7 + 1 + 3 held when nothing is known.
  EXPECT_EQ(s.store.ainv.size(), 7 + 7 + 1 + 3);
  EXPECT_EQ(s.store.llainv.size(), 0 + 5 + 3 + 1);
  EXPECT_EQ(s.store.source(1).trimmed(), "Amat");
  EXPECT_EQ(s.store.term(1).trimmed(), "x");
  EXPECT_EQ(s.store.locwts, 0);
  // The vm structure (after the group's scale column) now points at entry 1.
  ASSERT_GE(s.v.nstruc, 2);
  // A structure claims store entry e by holding -e in row 3.
  EXPECT_EQ(s.v.struc(3, 2), -1);
  EXPECT_EQ(s.v.struc_name(2).trimmed(), "x");
}

TEST(MakeKnown, SparseInverseAndItsIndices) {
  Store s;
  s.k.fx.set_data({{"y", {1, 2, 3}}});
  json g = ginverse("S", {4, 3}, 1, 1, "", -0.5);
  // The first gg value travels to row 5 of the entry's location column.
  g["gg"] = {42, 0};
  s.k.random({Group{"x", vsetup::idv("x", 1), {vm("S", 3, g)}, {{"x", 3}}}});
  s.k.attach(1, 1, 4, 3, {1, 2, 2, 3, 1, 1, 2, 3, 5, 6, 7, 8});
  s.build({Entry{1, 1, "(Intercept)"}, Entry{3, 2, "x"}}, {vsetup::iid_units(3)});
  ASSERT_EQ(s.store.nainv, 1);
  // Values begin at ainv(3) and the indices at llainv(1).
  EXPECT_EQ(s.loc(1), (std::vector<int64_t>{3, 7, 3, 1, 42}));
  EXPECT_EQ(s.store.lenllainv, 7);
  // This is the same offsets-then-columns array that gathering built: 3 row offsets and 4 columns,
  // 7 integers.
  EXPECT_EQ(std::vector<int32_t>(s.store.llainv.begin(), s.store.llainv.begin() + 7),
            (std::vector<int32_t>{0, 1, 3, 1, 1, 2, 3}));
  EXPECT_EQ(s.store.ainv(2), -0.5);
  // The four values fill ainv(3..6), so the last one, 8, is ainv(6).
  EXPECT_EQ(s.store.ainv(6), 8.0);
  EXPECT_EQ(s.store.nan, 7);
}

TEST(MakeKnown, WeightsAndGlmEntries) {
  const std::vector<double> w{2, 3, 4};
  {
    // Gaussian with a non-identity link and weights: both entries; locwts at "glm_wts".
    Store s;
    s.k.fx.set_data({{"y", {1, 2, 3}}, {"w", w}});
    const json glm = json::array({{{"distribution", "gaussian"}, {"link", "log"}, {"total", ""}}});
    s.build({Entry{1, 1, "(Intercept)"}}, {vsetup::iid_units(3)}, glm, "w");
    ASSERT_EQ(s.store.nainv, 2);
    // Entry 1 holds the weights 2, 3, 4 from ainv(2); entry 2 starts at ainv(5) with 1, 1, 1.
    EXPECT_EQ(s.loc(1), (std::vector<int64_t>{3, 8, 2, 0, 0}));
    EXPECT_EQ(s.loc(2), (std::vector<int64_t>{3, 8, 5, 0, 0}));
    EXPECT_EQ(std::vector<double>(s.store.ainv.begin() + 1, s.store.ainv.begin() + 7),
              (std::vector<double>{2, 3, 4, 1, 1, 1}));
    // locwts points at entry 2's first value, ainv(5).
    EXPECT_EQ(s.store.locwts, 5);
    // No G-inverse: the entry names have length 0.
    EXPECT_EQ(s.store.source(1).len(), 0u);
    // The residual structure named "glm_wts" (one dimension) points at entry 2.
    EXPECT_EQ(s.v.struc(3, 1), -2);
  }
  {
    // Two binomial traits: one entry made, two counted; the last column stays zero.
    Store s;
    s.k.fx.set_data({{"y", {1, 0, 1}}, {"n1", {5, 6, 7}}, {"n2", {8, 9, 10}}});
    s.k.fx.set_fixed(setup_test::FixedFormula({1, 1}));
    const json glm = json::array({{{"distribution", "binomial"}, {"link", "logit"}, {"total", "n1"}},
                                  {{"distribution", "binomial"}, {"link", "logit"}, {"total", "n2"}}});
    s.build({Entry{1, 1, "(Intercept)"}}, {vsetup::Section{"units", 6, vsetup::idv("units!R", 1), {}}}, glm);
    ASSERT_EQ(s.store.nainv, 2);
    // One entry of 6 values holds the totals of both traits, interleaved record by record: (n1,
    // n2) = (5, 8), (6, 9), (7, 10).
    EXPECT_EQ(s.loc(1), (std::vector<int64_t>{6, 8, 2, 0, 0}));
    // Entry 2 is counted in nainv but has an all-zero location column.
    EXPECT_EQ(s.loc(2), (std::vector<int64_t>{0, 0, 0, 0, 0}));
    EXPECT_EQ(std::vector<double>(s.store.ainv.begin() + 1, s.store.ainv.begin() + 7),
              (std::vector<double>{5, 8, 6, 9, 7, 10}));
  }
  {
    // Multinomial thresholds: pairs (total, 0) per record, repeated for every block of records.
    Store s;
    s.k.fx.set_data({{"y", {1, 2}}, {"n", {4, 5}}});
    const json glm = json::array({{{"distribution", "multinomial"}, {"link", "logit"}, {"total", "n"}}});
    // The section has 4 units over 2 data records, so the (total, 0) pairs for records 1 and 2
    // appear twice: 4, 0, 5, 0, then again.
    s.build({Entry{1, 1, "(Intercept)"}}, {vsetup::Section{"units", 4, vsetup::idv("units!R", 1), {}}}, glm);
    ASSERT_EQ(s.store.nainv, 1);
    EXPECT_EQ(s.loc(1), (std::vector<int64_t>{4, 3, 2, 2, 0}));
    EXPECT_EQ(std::vector<double>(s.store.ainv.begin() + 1, s.store.ainv.begin() + 9),
              (std::vector<double>{4, 0, 5, 0, 4, 0, 5, 0}));
  }
}

TEST(MakeKnown, OwnAreaAndMetricCoordinates) {
  Store s;
  s.k.fx.set_data({{"y", {1, 2, 3, 4}}, {"x", {3, 1, 3, 2}}});
  // An own model over units of order 4 with two parameters, a and b.
  const Vm own{"own", "own(units, \"myfun\", 2)", 4, {"a", "b"}, {"V", "V"}, {"P", "P"}, {1, 2}};
  // An exp model over x, whose 3 levels are the distinct data values.
  const Vm exp1{"exp", "exp(x)", 3, {"x!phi"}, {"R"}, {"U"}, {0.5}};
  s.build({Entry{1, 1, "(Intercept)"}},
          {vsetup::Section{"units", 4, vsetup::idv("units!R", 1), {vsetup::Dim{"x", 3, exp1}, vsetup::Dim{"units", 4, own}}}});
  ASSERT_FALSE(lumexa_test::context().einfo.fatal) << ::testing::PrintToString(setup_test::messages());
  ASSERT_EQ(s.store.nainv, 2);
  // OWN structure 2: 4 x 5 / 2 x 3 = 30 reals reserved, two words.
  EXPECT_EQ(s.loc(1), (std::vector<int64_t>{4, 7002, 2, 1, 0}));
  // Metric structure 1: the distinct data values in order of first appearance.
  EXPECT_EQ(s.loc(2), (std::vector<int64_t>{3, 6001, 32, 3, 1}));
  // The metric entry's values start at ainv(32), right after own's 30 reals from ainv(2). x = 3,
  // 1, 3, 2 gives 3, 1, 2.
  EXPECT_EQ(std::vector<double>(s.store.ainv.begin() + 31, s.store.ainv.begin() + 34), (std::vector<double>{3, 1, 2}));
  // llainv(1..2) are own's two words, so the metric entry's integers start at llainv(3).
  EXPECT_EQ(s.store.llainv(3), 1);  // metric code of exp
  EXPECT_EQ(s.store.llainv(4), 1);  // one coordinate per point
  EXPECT_EQ(s.v.struc(16, 1), 0);
  EXPECT_EQ(s.v.struc(1, 1), 3);
}

TEST(MakeKnown, MetricCountMismatchAndMissingStructure) {
  {
    Store s;
    s.k.fx.set_data({{"y", {1, 2, 3, 4}}, {"x", {3, 1, 3, 2}}});
    // The model states 5 levels while x has only 3 distinct values.
    const Vm exp1{"exp", "exp(x)", 5, {"x!phi"}, {"R"}, {"U"}, {0.5}};
    s.build({Entry{1, 1, "(Intercept)"}}, {vsetup::Section{"units", 4, vsetup::idv("units!R", 1), {vsetup::Dim{"x", 5, exp1}}}});
    // The mismatch is fatal before the store allocates ainv.
    EXPECT_EQ(setup_test::messages(), std::vector<std::string>{"999|KNOWN_DEF::MAKE_KNOWN|NXY = 3, Struc(1) = 5"});
    EXPECT_FALSE(s.store.ainv.allocated());
  }
  {
    // A known matrix whose group no random term uses: no structure carries it.
    Store s;
    s.k.fx.set_data({{"y", {1, 2, 3}}});
    s.k.random({Group{"x", vsetup::idv("x", 1), {vm("Amat", 3, ginverse("Amat", {3, 3}, 1, 0))}, {{"x", 3}}}});
    s.k.attach(1, 1, 3, 3, std::vector<double>(9, 1.0));
    // The term table has no x term, so no structure claims the gathered Amat record and make_known
    // names its source.
    s.build({Entry{1, 1, "(Intercept)"}}, {vsetup::iid_units(3)});
    EXPECT_EQ(setup_test::messages(), std::vector<std::string>{"999|KNOWN_DEF::MAKE_KNOWN|unable to find G inverse structure: Amat"});
    EXPECT_TRUE(lumexa_test::context().einfo.fatal);
  }
}

TEST(MakeKnown, WeightsPerSectionAndSharedGInverse) {
  {
    Store s;
    s.k.fx.set_data({{"y", {1, 2, 3, 4, 5}}, {"w", {1, 2, 3, 4, 5}}});
    const json glm = json::array({{{"distribution", "gaussian"}, {"link", "identity"}, {"total", ""}}});
    // Each section is its own residual with an identity-type model over units of size n.
    auto section = [](const std::string& name, int n) {
      return vsetup::Section{name, n, vsetup::idv(name + "!R", 1), {vsetup::Dim{"units", n, vsetup::id("units", n)}}};
    };
    s.build({Entry{1, 1, "(Intercept)"}}, {section("s1", 2), section("s2", 3)}, glm, "w");
    // One entry holds all five weights, and each section has one more.
    ASSERT_EQ(s.store.nainv, 3);
    // Entry 1 takes 5 reals plus one, and each section's entry takes its records plus one.
    EXPECT_EQ(s.store.lenainv, (2 + 1) + (3 + 1) + 5 + 1);
    EXPECT_EQ(s.loc(1), (std::vector<int64_t>{5, 8, 2, 0, 0}));
    EXPECT_EQ(s.loc(2), (std::vector<int64_t>{2, 8, 7, 0, 0}));
    EXPECT_EQ(s.loc(3), (std::vector<int64_t>{3, 8, 10, 0, 0}));
    // ainv(7..12) holds section 1's weights 1, 2 and a trailing 0 at ainv(9), then section 2's 3,
    // 4, 5 from ainv(10).
    EXPECT_EQ(std::vector<double>(s.store.ainv.begin() + 6, s.store.ainv.begin() + 12), (std::vector<double>{1, 2, 0, 3, 4, 5}));
    // locwts is entry 1's start, ainv(2).
    EXPECT_EQ(s.store.locwts, 2);
    // Each section's structure (named by its section, source "weights") uses its own entry.
    EXPECT_EQ(s.v.struc(3, 1), -2);
    EXPECT_EQ(s.v.struc(3, 2), -3);
  }
  {
    // Two groups naming the same matrix for the same term: one record, one entry, both structures.
    Store s;
    s.k.fx.set_data({{"y", {1, 2, 3}}});
    // Both groups use term x (ginverse's default) and source Amat, so gathering keeps one record.
    s.k.random({Group{"g1", vsetup::idv("g1", 1), {vm("Amat", 3, ginverse("Amat", {3, 3}, 1, 0))}, {{"x", 3}}},
                Group{"g2", vsetup::idv("g2", 1), {vm("Amat", 3, ginverse("Amat", {3, 3}, 1, 0))}, {{"x2", 3}}}});
    s.k.attach(1, 1, 3, 3, std::vector<double>(9, 1.0));
    s.k.attach(2, 1, 3, 3, std::vector<double>(9, 1.0));
    s.build({Entry{1, 1, "(Intercept)"}, Entry{3, 2, "g1"}, Entry{3, 2, "g2"}}, {vsetup::iid_units(3)});
    ASSERT_FALSE(lumexa_test::context().einfo.fatal) << ::testing::PrintToString(setup_test::messages());
    ASSERT_EQ(s.k.ginv.size(), 1);
    ASSERT_EQ(s.store.nainv, 1);
    // Columns: scale g1, vm g1, scale g2, vm g2, residual.
    EXPECT_EQ(s.v.struc(3, 2), -1);
    EXPECT_EQ(s.v.struc(3, 4), -1);
  }
}

TEST(MakeKnown, NestedResidualGrouping) {
  Store s;
  s.k.fx.set_data({{"y", {1, 2, 3, 4, 5}}, {"site", {1, 1, 2, 2, 2}}});
  // Two sections of 2 and 3 records, nested on the data column "site", which is passed as column
  // number 2.
  s.build({Entry{1, 1, "(Intercept)"}},
          {vsetup::Section{"s1", 2, vsetup::idv("s1!R", 1), {}}, vsetup::Section{"s2", 3, vsetup::idv("s2!R", 1), {}}}, json(), "",
          2, "site");
  ASSERT_EQ(s.store.nainv, 1);
  // Five records, with the site values from ainv(2) and the pairs from llainv(1).
  EXPECT_EQ(s.loc(1), (std::vector<int64_t>{5, 10, 2, 1, 0}));
  // The values of data column 2 (the "nested" column number), then pairs (code, first of run).
  EXPECT_EQ(std::vector<double>(s.store.ainv.begin() + 1, s.store.ainv.begin() + 6), (std::vector<double>{1, 1, 2, 2, 2}));
  // Records 1 and 2 give (1, 1), site code 1 whose run starts at record 1; records 3 to 5 give (2,
  // 3).
  EXPECT_EQ(std::vector<int32_t>(s.store.llainv.begin(), s.store.llainv.begin() + 10),
            (std::vector<int32_t>{1, 1, 1, 1, 2, 3, 2, 3, 2, 3}));
}

}  // namespace

// ---- known matrices of residual dimensions ---------------------------------------------------

namespace {

// A residual of one section over `units` whose dimension is the known matrix `source`, given as
// `values` (rows x cols); the gathering and the store then run as the fit runs them.
struct ResidualKnown {
  Store s;
  // with_random adds a random group x with the same source and an n x n identity matrix, so
  // sharing between random and residual matrices can be tested.
  void build(const std::string& source, int n, const json& g, int64_t rows, int64_t cols, std::vector<double> values,
             bool with_random = false) {
    // y = 1, ..., n gives the residual n records.
    std::vector<double> y(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) y[static_cast<std::size_t>(i)] = i + 1.0;
    s.k.fx.set_data({{"y", y}});
    std::vector<Entry> table{Entry{1, 1, "(Intercept)"}};
    if (with_random) {
      s.k.random({Group{"x", vsetup::idv("x", 1), {vm(source, n, ginverse(source, {n, n}, 1, 0))}, {{"x", n}}}});
      s.k.attach(1, 1, n, n, std::vector<double>(static_cast<std::size_t>(n) * n, 0.0));
      // The column-major index i * (n + 1) is the diagonal element (i, i); mats.back() is the
      // matrix attach just stored.
      for (int i = 0; i < n; ++i) s.k.mats.back()[static_cast<std::size_t>(i) * (n + 1)] = 1.0;
      table.push_back(Entry{3, 2, "x"});
    }
    vsetup::hand_table(s.t, table);
    // The residual has one section with one dimension over units of n levels, whose model carries
    // g.
    s.k.fx.set_residual(vsetup::residual_json(
        {vsetup::Section{"units", n, vsetup::idv("units!R", 1), {vsetup::Dim{"units", n, vm(source, n, g)}}}}));
    s.k.fx.set_model(vsetup::model_json(""));
    // The residual matrix's values are kept in mats so the view below stays valid.
    s.k.mats.push_back(std::move(values));
    // Residual matrices are attached on the section's dimension model, because attach only reaches
    // random groups.
    s.k.fx.r.residual->section(1).dimension(1).dvm.ginverse.giv = lumexa::View2<double>(s.k.mats.back().data(), rows, cols);
    s.k.gather();
    // Returns instead of asserting, so tests that expect a fatal gathering error can read
    // messages(); the later steps then never run.
    if (lumexa_test::context().einfo.fatal) return;
    make_gammas(s.t, s.k.fx.r, s.v);
    if (lumexa_test::context().einfo.fatal) return;
    known_arrays::make_known(s.store, lumexa::View1<const int32_t>(s.sizes.data(), 4), s.v, s.k.fx.r, s.k.ginv);
  }
  // The residual dimension's structure: the last column.
  int32_t code() const { return s.v.struc(3, s.v.nstruc); }
};

}  // namespace

TEST(ResidualKnown, GivenMatrixIsInvertedAndClaimedByTheDimension) {
  ResidualKnown r;
  // K = [[2, 1], [1, 2]]: K^-1 = [[2, -1], [-1, 2]] / 3, log|K| = log 3.
  r.build("K", 2, ginverse("K", {2, 2}, 0, 0, "", 0.0, "units"), 2, 2, {2, 1, 1, 2});
  ASSERT_FALSE(lumexa_test::context().einfo.fatal) << ::testing::PrintToString(setup_test::messages());
  ASSERT_EQ(r.s.k.ginv.size(), 1);
  // Residual records have s = -1, and v is the dimension number.
  EXPECT_EQ(r.s.k.ginv(1).s, -1);
  EXPECT_EQ(r.s.k.ginv(1).v, 1);
  EXPECT_NEAR(r.s.k.ginv(1).logdet, std::log(3.0), 1e-12);
  ASSERT_EQ(r.s.store.nainv, 1);
  EXPECT_EQ(r.s.store.source(1).trimmed(), "K");
  EXPECT_EQ(r.s.store.term(1).trimmed(), "units");
  // Row 3 of the location column is the first packed value in ainv.
  const int64_t first = r.s.store.locainv(3, 1);
  EXPECT_NEAR(r.s.store.ainv(first), 2.0 / 3, 1e-12);
  EXPECT_NEAR(r.s.store.ainv(first + 1), -1.0 / 3, 1e-12);
  EXPECT_NEAR(r.s.store.ainv(first + 2), 2.0 / 3, 1e-12);
  // The residual dimension's structure claims entry 1.
  EXPECT_EQ(r.code(), -1);
  EXPECT_EQ(r.s.v.struc_name(r.s.v.nstruc).trimmed(), "units");
}

TEST(ResidualKnown, SharedSourceAndOrderMismatch) {
  {
    // The random term's "R" under name x and the residual's under units: two records, each
    // structure its own entry.
    ResidualKnown r;
    r.build("R", 3, ginverse("R", {3, 3}, 1, 0, "", 0.0, "units"), 3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}, true);
    ASSERT_FALSE(lumexa_test::context().einfo.fatal) << ::testing::PrintToString(setup_test::messages());
    // The same source under different terms (x and units) gives two records.
    ASSERT_EQ(r.s.k.ginv.size(), 2);
    EXPECT_EQ(r.s.k.ginv(2).s, -1);
    EXPECT_EQ(r.code(), -2);
  }
  {
    // Triplets of an inverse whose last row is 2 for a dimension of 3 levels.
    ResidualKnown r;
    // The triplets (1,1) and (2,2) make the order 2.
    r.build("K", 3, ginverse("K", {2, 3}, 1, 1, "", 0.0, "units"), 2, 3, {1, 2, 1, 2, 1.0, 1.0});
    EXPECT_EQ(setup_test::messages(),
              std::vector<std::string>{"999|KNOWN_DEF::GET_GINV_INFO|known matrix K of residual dimension units has "
                                       "order 2 but the dimension has 3 levels"});
  }
}

TEST(ResidualKnown, EverySectionOverOneMatrixMatchesItsOrder) {
  Store s;
  s.k.fx.set_data({{"y", {1, 2, 3, 4, 5}}});
  // dims are set per section in the lambda, and each section gets its own copy.
  const json g = ginverse("K", {0, 0}, 0, 0, "", 0.0, "units");
  auto section = [&g](const std::string& name, int n) {
    json gn = g;
    gn["dims"] = {n, n};
    return vsetup::Section{name, n, vsetup::idv(name + "!R", 1), {vsetup::Dim{"units", n, vm("K", n, gn)}}};
  };
  s.k.fx.set_residual(vsetup::residual_json({section("s1", 2), section("s2", 3)}));
  s.k.mats.push_back({2, 1, 1, 2});
  s.k.fx.r.residual->section(1).dimension(1).dvm.ginverse.giv = lumexa::View2<double>(s.k.mats.back().data(), 2, 2);
  s.k.mats.push_back({2, 1, 0, 1, 2, 1, 0, 1, 2});
  s.k.fx.r.residual->section(2).dimension(1).dvm.ginverse.giv = lumexa::View2<double>(s.k.mats.back().data(), 3, 3);
  // Gathering alone reaches the order check; no term table or store is needed.
  s.k.gather();
  // One record for the pair (K, units), gathered from the first section at order 2.
  EXPECT_EQ(setup_test::messages(),
            std::vector<std::string>{"999|KNOWN_DEF::GET_GINV_INFO|known matrix K of residual dimension units has "
                                     "order 2 but the dimension has 3 levels"});
}

TEST(MakeKnown, UnclaimedKnownStructureIsNamed) {
  // Two terms over one source under different names: the second shares the gathered entry.
  {
    Store s;
    s.k.fx.set_data({{"y", {1, 2, 3}}});
    // Terms x and z differ, but both groups name Amat.
    s.k.random({Group{"g1", vsetup::idv("g1", 1), {vm("Amat", 3, ginverse("Amat", {3, 3}, 1, 0, "", 0.0, "x"))}, {{"x", 3}}},
                Group{"g2", vsetup::idv("g2", 1), {vm("Amat", 3, ginverse("Amat", {3, 3}, 1, 0, "", 0.0, "z"))}, {{"z", 3}}}});
    s.k.attach(1, 1, 3, 3, std::vector<double>(9, 1.0));
    s.k.attach(2, 1, 3, 3, std::vector<double>(9, 1.0));
    s.build({Entry{1, 1, "(Intercept)"}, Entry{3, 2, "g1"}, Entry{3, 2, "g2"}}, {vsetup::iid_units(3)});
    ASSERT_FALSE(lumexa_test::context().einfo.fatal) << ::testing::PrintToString(setup_test::messages());
    EXPECT_EQ(s.v.struc(3, 2), -1);
    EXPECT_EQ(s.v.struc(3, 4), -1);
  }
  {
    // A known structure whose source has no entry at all ends the set-up with its name.
    Store s;
    s.k.fx.set_data({{"y", {1, 2, 3}}});
    s.k.fx.set_residual(vsetup::residual_json({vsetup::iid_units(3)}));
    s.k.fx.set_model(vsetup::model_json(""));
    vsetup::hand_table(s.t, {Entry{1, 1, "(Intercept)"}});
    // Builds structures without gathering, so k.ginv stays empty.
    make_gammas(s.t, s.k.fx.r, s.v);
    ASSERT_FALSE(lumexa_test::context().einfo.fatal);
    // Makes structure 1 claim entry 1 by hand, with source Q, though the store will have no
    // entries.
    s.v.struc(3, 1) = -1;
    s.v.struc_src(1).assign("Q");
    s.v.struc_name(1).assign("units");
    known_arrays::make_known(s.store, lumexa::View1<const int32_t>(s.sizes.data(), 4), s.v, s.k.fx.r, s.k.ginv);
    EXPECT_EQ(setup_test::messages(), std::vector<std::string>{
        "999|KNOWN_DEF::MAKE_KNOWN|known matrix Q of units has no entry in the known store"});
    // The structure keeps its claim; only the message reports that the entry is missing.
    EXPECT_EQ(s.v.struc(3, 1), -1);
  }
}
