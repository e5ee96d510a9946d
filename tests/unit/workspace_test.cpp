// The workspace record: its three views, the control vector laid out from the options, the
// response and weight columns, and the workspace check.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "unit/process_memory.h"
#include "engine/model/state/fit_context.h"
#include "engine/setup/workspace.h"
#include "unit/variance_setup_helpers.h"
#include "test_context.h"

namespace {

using vsetup::json;

// Fixture for one small set-up: three data rows (y, w, n, m), one fixed term, a hand-built table
// with one response and two model entries, an iid residual over three units, and a workspace of
// 1000 words. Each test builds a fresh one, changes what it needs, then calls run().
struct Work {
  setup_test::SetupFixture fx;
  inter_arrays::inter_s t;
  work_arrays::work_s w;

  Work() {
    fx.set_data({{"y", {1, 2, 3}}, {"w", {1, 1, 2}}, {"n", {5, 6, 7}}, {"m", {2, 2, 2}}});
    fx.set_fixed(setup_test::FixedFormula({1}));
    // One response (table entry 1, data column 1) and two model entries.
    vsetup::hand_table(t, {vsetup::Entry{1, 0, "y"}, vsetup::Entry{1, 1, "(Intercept)"}, vsetup::Entry{4, 1, "A"}});
    t.plusnn(1) = 1;
    // The third row of inter is an offset into the data: 0 puts the response at data column 1, as
    // ResponseTables shows with offset 4 giving column 5.
    t.inter(3, 1) = 0;
    // Six equations: the cell store starts at neq + 1 = 7 cells, and rowptr has 7 entries.
    t.neq = 6;
    fx.set_residual(vsetup::residual_json({vsetup::iid_units(3)}));
    fx.set_model(vsetup::model_json());
    // The cell store's ceiling is derived as lenx / 8, so 1000 words give maxcnv 125.
    w.lenx = 1000;
  }
  // Returns the set-up status, where 0 means success; every test here asserts it before reading w.
  int32_t run() { return work_arrays::work_space(w, t, fx.r); }
};

// The set-up writes into the context its bundle carries, not into whichever one is installed.
TEST(WorkSpace, CellStoreGoesToTheBundlesContext) {
  Work k;
  lumexa::FitContext own;
  k.fx.r.ctx = &own;
  ASSERT_EQ(k.run(), 0);
  EXPECT_EQ(own.linklists.maxcnv, 1000 / 8);
  EXPECT_EQ(own.linklists.lencnv, 7);  // one cell per equation and one
  EXPECT_TRUE(own.linklists.cnv.allocated());
  EXPECT_EQ(lumexa_test::context().linklists.maxcnv, 0);
  EXPECT_FALSE(lumexa_test::context().linklists.cnv.allocated());
}

// Each case pairs options with (1-based ictl index, expected value) checks. The tol pair {3.9,
// -2.7} lands as 3 and -2, truncated toward zero. aom 1 sets entries 50 and 51 to 4 and 3 and
// leaves 40 and 41 at 0. Entries not named in a case are not checked.
TEST(WorkSpace, ControlVectorFromTheOptions) {
  struct Case {
    json options;
    std::vector<std::pair<int, int64_t>> entries;
  };
  const Case cases[] = {
      {{{"eqorder", 3}, {"pxem", 1}, {"ailoadings", 5}, {"aipenalty", 2}, {"tol", {3.9, -2.7}}, {"score", 7}, {"aom", 0}},
       {{2, 3}, {33, 1}, {38, 5}, {39, 2}, {40, 3}, {41, -2}, {50, 0}, {51, 0}, {62, 7}, {1, 0}, {80, 0}}},
      {{{"aom", 1}}, {{50, 4}, {51, 3}, {40, 0}, {41, 0}}},
      {json::object(), {{2, 0}, {50, 0}, {62, 0}}},
  };
  for (const auto& c : cases) {
    Work k;
    k.fx.set_options(c.options);
    ASSERT_EQ(k.run(), 0);
    // Whatever the options, the control vectors hold 80 entries, kidx holds 5000 and iswitch is 2.
    ASSERT_EQ(k.w.ictl.size(), 80);
    EXPECT_EQ(k.w.nctl, 80);
    for (const auto& e : c.entries) EXPECT_EQ(k.w.ictl(e.first), e.second) << c.options.dump() << " entry " << e.first;
    EXPECT_EQ(k.w.rctl.size(), 80);
    EXPECT_EQ(k.w.kidx.size(), 5000);
    EXPECT_EQ(k.w.iswitch, 2);
  }
}

// With eight OpenMP threads available, ictl(57) keeps a thread option of 1 or 2. Zero or a
// negative value falls back to 8, and 16 is capped at 8.
TEST(WorkSpace, ThreadCountCappedByTheOption) {
  // The global OpenMP setting is saved here and restored after the loop, so later tests see the
  // thread count they started with.
  const int saved = omp_get_max_threads();
  omp_set_num_threads(8);
  const std::pair<int, int64_t> cases[] = {{0, 8}, {-3, 8}, {1, 1}, {2, 2}, {16, 8}, {8, 8}};
  for (const auto& c : cases) {
    Work k;
    k.fx.set_options({{"threads", c.first}});
    ASSERT_EQ(k.run(), 0);
    EXPECT_EQ(k.w.ictl(57), c.second) << "threads = " << c.first;
  }
  omp_set_num_threads(saved);
}

TEST(WorkSpace, SizesOfTheStores) {
  Work k;
  k.w.lenx = 1000000;
  ASSERT_EQ(k.run(), 0);
  EXPECT_EQ(k.w.wspace.size(), 1000000);
  // 1 000 000 / 8 = 125 000 cells at most.
  EXPECT_EQ(lumexa_test::context().linklists.maxcnv, 125000);
  // The cell store starts with one cell per equation (6 + 1); the iteration grows it.
  EXPECT_EQ(lumexa_test::context().linklists.lencnv, 7);
  EXPECT_EQ(lumexa_test::context().linklists.cnv.size(), 7);
  // nfact + largest flevel + 2 rows + 1.
  EXPECT_EQ(k.w.lrbuf, 3 + 4 + 2 * 3 + 1);
  EXPECT_EQ(k.w.rbuf.size(), k.w.lrbuf);
  // One response column times three data rows.
  EXPECT_EQ(k.w.ydata.size(), 1 * 3);
  // 2 * 6 + 1 = 13 row keys for six equations.
  EXPECT_EQ(k.w.rowkey.size(), 2 * 6 + 1);
  EXPECT_EQ(k.w.rowptr.size(), 6 + 1);
  EXPECT_EQ(k.w.kuni.size(), 3);
  EXPECT_EQ(k.w.neqs, 6);
  EXPECT_EQ(k.w.wscale, 1.0);
  // Both indices start at -1.
  EXPECT_EQ(k.w.idx1, -1);
  EXPECT_EQ(k.w.idx2, -1);
  EXPECT_EQ(std::vector<int32_t>(k.w.kplusf.begin(), k.w.kplusf.end()), std::vector<int32_t>{1});
  EXPECT_EQ(std::vector<int32_t>(k.w.kplusn.begin(), k.w.kplusn.end()), std::vector<int32_t>{1});
}

// 2^61 words of 8 bytes is 2^64 bytes, more than any address space. The set-up returns nonzero and
// leaves neither the workspace nor the control vector allocated.
TEST(WorkSpace, AWorkspaceBeyondAnyMemoryIsAFailedStatus) {
  Work k;
  k.w.lenx = int64_t{1} << 61;
  EXPECT_NE(k.run(), 0);
  EXPECT_FALSE(k.w.wspace.allocated());
  EXPECT_FALSE(k.w.ictl.allocated());
}

TEST(WorkSpace, ResponseTables) {
  // Two responses in data columns 1 and 5 (one equation each), and a multi-level response entry
  // whose columns follow its data column.
  Work k;
  vsetup::hand_table(k.t, {vsetup::Entry{1, 0, "y1"}, vsetup::Entry{1, 0, "y2"}, vsetup::Entry{3, 0, "z"},
                           vsetup::Entry{1, 1, "(Intercept)"}});
  for (int e = 1; e <= 3; ++e) k.t.plusnn(e) = e;
  k.t.inter(3, 1) = 0;
  k.t.inter(3, 2) = 4;
  k.t.inter(3, 3) = 6;
  k.t.nlev(3) = 0;
  k.t.flevel(3) = 3;
  ASSERT_EQ(k.run(), 0);
  // For each response column, kplusf gives the table entry it came from and kplusn its data
  // column. The three-level z (data column 7) spreads over columns 8, 9 and 10.
  EXPECT_EQ(std::vector<int32_t>(k.w.kplusf.begin(), k.w.kplusf.end()), (std::vector<int32_t>{1, 2, 3, 3, 3}));
  EXPECT_EQ(std::vector<int32_t>(k.w.kplusn.begin(), k.w.kplusn.end()), (std::vector<int32_t>{1, 5, 8, 9, 10}));
}

// kwtdc is the data column of the weights (w is column 2). A binomial total replaces it (n is
// column 3). A total in the second family goes to ktot2 (m is column 4). Multinomial needs two
// weight columns, and disp1 takes the family's dispersion, otherwise 0.
TEST(WorkSpace, WeightAndTotalColumns) {
  struct Case {
    const char* what;
    std::string wt_col;
    json glm;
    int kwtdc, kwtcol, ktot2;
    double disp1;
  };
  const json binom = json::array({{{"distribution", "binomial"}, {"link", "logit"}, {"total", "n"}, {"dispersion", 1.5}}});
  const json two = json::array({{{"distribution", "gaussian"}, {"link", "identity"}, {"total", ""}},
                                {{"distribution", "binomial"}, {"link", "logit"}, {"total", "m"}}});
  const json multi = json::array({{{"distribution", "multinomial"}, {"link", "logit"}, {"total", "none"}}});
  const Case cases[] = {
      {"neither", "", json(), 0, 1, 0, 0.0},
      {"weights only", "w", json(), 2, 1, 0, 0.0},
      {"binomial total only", "", binom, 3, 1, 0, 1.5},
      {"the total wins over the weights", "w", binom, 3, 1, 0, 1.5},
      {"second family's total", "w", two, 2, 1, 4, 0.0},
      {"multinomial: two weights per row", "", multi, 0, 2, 0, 0.0},
  };
  for (const auto& c : cases) {
    Work k;
    k.fx.set_model(vsetup::model_json(c.wt_col));
    k.fx.set_residual(vsetup::residual_json({vsetup::iid_units(3)}, 0, c.glm));
    ASSERT_EQ(k.run(), 0) << c.what;
    EXPECT_EQ(k.w.kwtdc, c.kwtdc) << c.what;
    EXPECT_EQ(k.w.kwtcol, c.kwtcol) << c.what;
    EXPECT_EQ(k.w.ktot2, c.ktot2) << c.what;
    EXPECT_EQ(k.w.disp1, c.disp1) << c.what;
  }
}

TEST(WorkSpace, DebugSetsTheDiagnosticUnit) {
  for (int debug : {0, 1, 2}) {
    Work k;
    k.fx.set_options({{"debug", debug}});
    ASSERT_EQ(k.run(), 0);
    // Any positive debug level selects diagnostic unit 19, and dvmdlu2 always copies dvmdlu.
    EXPECT_EQ(k.w.dvmdlu, debug > 0 ? 19 : 0);
    EXPECT_EQ(k.w.dvmdlu2, k.w.dvmdlu);
  }
}

// In these cases mem_check reports a shortage when lyxz + lrsv exceeds lenx. For example, 100 + 26
// = 126 > 125, while 1 000 000 + 0 does not exceed 1 000 000. The size is lenx words times 8
// bytes, in millions: 125 words make 1000 bytes, printed as 0.100000E-02.
TEST(MemCheck, ReportsTheWorkspaceInMegabytes) {
  struct Case {
    int64_t lenx;
    int32_t lyxz;
    int64_t lrsv;
    bool short_of_space;
    std::string size;
  };
  const Case cases[] = {
      {1000000, 1000000, 0, false, ""},
      {1000000, 999999, 2, true, "8.00000"},
      {125, 100, 26, true, "0.100000E-02"},
      {64000000, 64000001, 0, true, "512.000"},
  };
  for (const auto& c : cases) {
    // Clears the messages and the fatal flag before each case, so one case's messages don't carry
    // into the next.
    error_handler_type::reset(lumexa_test::context().einfo, true);
    work_arrays::work_s w;
    w.lenx = c.lenx;
    w.lyxz = c.lyxz;
    w.lrsv = c.lrsv;
    EXPECT_EQ(work_arrays::mem_check(lumexa_test::context().einfo, w), c.short_of_space);
    const auto msgs = setup_test::messages();
    if (!c.short_of_space) {
      EXPECT_TRUE(msgs.empty());
      continue;
    }
    const std::vector<std::string> want{"4||Insufficient workspace; current workspace is approx " + c.size + " Mb",
                                        "9999||Please try increasing the amount available via the workspace option"};
    EXPECT_EQ(msgs, want);
    EXPECT_TRUE(lumexa_test::context().einfo.fatal);
  }
}

// Five real words give ten lower integers (two per word). The upper views start at middle word 3,
// giving six integers and three reals over words 3 to 5.
TEST(WorkspaceViews, IntegersShareTheRealWordsWithoutAliasing) {
  work_arrays::work_s w;
  w.lenx = 5;
  w.wspace.allocate(1, 5, 0.0);
  EXPECT_EQ(work_arrays::middle_word(w), 3);
  auto lo = work_arrays::lower_ints(w);
  auto hi = work_arrays::upper_ints(w);
  auto re = work_arrays::reals(w);
  auto up = work_arrays::upper_reals(w);
  EXPECT_EQ(lo.size(), 10);
  EXPECT_EQ(hi.size(), 6);
  EXPECT_EQ(up.size(), 3);
  hi(1) = 7;
  hi.set(2, -9);
  // Word 3 holds integers 5 and 6 of the lower view, and integers 1 and 2 of the upper one.
  EXPECT_EQ(lo.get(5), 7);
  EXPECT_EQ(static_cast<int32_t>(lo(6)), -9);
  int32_t raw[2];
  // Reading the raw bytes of word 3 shows both integers packed into it, upper integer 1 first.
  std::memcpy(raw, &w.wspace(3), sizeof raw);
  EXPECT_EQ(raw[0], 7);
  EXPECT_EQ(raw[1], -9);
  up(2) = 2.5;
  EXPECT_EQ(re(4), 2.5);
  EXPECT_EQ(lo.get(5), 7);
  // The compound operators work through the proxy: 0 + 4 - 1 = 3.
  lo(1) += 4;
  lo(1) -= 1;
  EXPECT_EQ(lo.get(1), 3);
  const int32_t block[3] = {1, 2, 3};
  // Upper integers 3 to 5, reached through the shifted view, are lower integers 7 to 9.
  hi.shifted(2).write(1, block, 3);
  int32_t back[3] = {0, 0, 0};
  lo.read(7, back, 3);
  EXPECT_EQ(std::vector<int32_t>(back, back + 3), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_TRUE(lo.in_range(10));
  EXPECT_FALSE(lo.in_range(11));
}

// The finaliser releases the workspace, the control vector and the response column table.
TEST(WorkSpace, FinaliserFreesTheVectors) {
  Work k;
  ASSERT_EQ(k.run(), 0);
  work_arrays::deallocate_work_s_type(k.w);
  EXPECT_FALSE(k.w.wspace.allocated());
  EXPECT_FALSE(k.w.ictl.allocated());
  EXPECT_FALSE(k.w.kplusn.allocated());
}

}  // namespace

using test_memory::resident_pages;

// Skipped under the address sanitiser or without glibc, since the check depends on calloc
// returning untouched pages.
TEST(WorkSpace, ALargeWorkspaceCostsOnlyWhatIsUsed) {
#if defined(__SANITIZE_ADDRESS__) || !defined(__GLIBC__)
  GTEST_SKIP() << "needs the C library's calloc handing out fresh pages";
#endif
  const long before = resident_pages();
  if (before < 0) GTEST_SKIP() << "no resident-page count";
  Work k;
  k.w.lenx = int64_t{1} << 26;  // 512 Mb, and a cell store of up to 128 Mb
  ASSERT_EQ(k.run(), 0);
  EXPECT_EQ(k.w.wspace.size(), int64_t{1} << 26);
  // 2^26 / 8 = 2^23 cells.
  EXPECT_EQ(lumexa_test::context().linklists.maxcnv, int64_t{1} << 23);
  // Neither the workspace nor the cell store is filled: a few pages, not 160 000.
  EXPECT_LT(resident_pages() - before, 4096);
  EXPECT_EQ(k.w.wspace(1), 0.0);
  // Indexing is 1-based, so wspace(lenx) is the last word, and it reads as zero without having
  // been written.
  EXPECT_EQ(k.w.wspace(k.w.lenx), 0.0);
}
