// GLM family and link codes, the missing-value term, the quadrature space and the
// working-variable store.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "engine/setup/glm_codes.h"
#include "engine/setup/working_var_store.h"
#include "unit/variance_setup_helpers.h"
#include "test_context.h"

namespace {

using vsetup::json;

// Family names must match exactly in case: "Gaussian" and "gamma" give -1. Surrounding blanks are
// ignored, so " binomial  " still gives 2. Any name outside the table, such as "log.normal", gives
// -1.
TEST(GlmCodes, FamilyAndLinkTables) {
  const std::pair<const char*, int32_t> families[] = {
      {"gaussian", 1}, {"binomial", 2}, {"poisson", 3},         {"Gamma", 4},        {"inverse.gaussian", 6},
      {"log.normal", -1}, {"negative.binomial", 5}, {"multinomial", 9}, {"Gaussian", -1}, {"gamma", -1},
      {" binomial  ", 2}, {"", -1}};
  for (const auto& f : families) EXPECT_EQ(work_arrays::family_code(f.first), f.second) << f.first;
  // Link names follow the same rule: "Logit" fails on case, and "cauchit" has no code, so both
  // give -1.
  const std::pair<const char*, int32_t> links[] = {{"logit", 2},   {"probit", 3}, {"cloglog", 4}, {"identity", 1},
                                                   {"inverse", 7}, {"log", 5},    {"1/mu^2", 9},  {"sqrt", 6},
                                                   {"Logit", -1},  {"cauchit", -1}};
  for (const auto& l : links) EXPECT_EQ(work_arrays::link_code(l.first), l.second) << l.first;
}

// glm_dist and glm_link fill two slots per array, one per residual glm entry in order. A slot with
// no entry stays 0, and a name that is not recognised stores -1 rather than being skipped.
TEST(GlmCodes, CodesPerTraitFromTheResidual) {
  struct Case {
    json glm;
    std::array<int32_t, 2> fam, lnk;
  };
  // Builds one glm entry of the residual. It leaves "total" empty because only the distribution
  // and link names are read here.
  auto fam = [](const char* d, const char* l) { return json{{"distribution", d}, {"link", l}, {"total", ""}}; };
  const Case cases[] = {
      {json::array({fam("binomial", "logit")}), {2, 0}, {2, 0}},
      {json::array({fam("gaussian", "identity"), fam("poisson", "log")}), {1, 3}, {1, 5}},
      // A third family has no place in the record; its codes are dropped.
      {json::array({fam("Gamma", "inverse"), fam("inverse.gaussian", "1/mu^2"), fam("binomial", "probit")}), {4, 6}, {7, 9}},
      {json::array({fam("Gaussian", "Identity")}), {-1, 0}, {-1, 0}},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so one case's residual cannot leak into the next.
    setup_test::SetupFixture fx;
    fx.set_residual(vsetup::residual_json({vsetup::iid_units(2)}, 0, c.glm));
    work_arrays::work_s w;
    work_arrays::glm_dist(w, fx.r);
    work_arrays::glm_link(w, fx.r);
    EXPECT_EQ(w.kfam[0], c.fam[0]) << c.glm.dump();
    EXPECT_EQ(w.kfam[1], c.fam[1]) << c.glm.dump();
    EXPECT_EQ(w.klnk[0], c.lnk[0]) << c.glm.dump();
    EXPECT_EQ(w.klnk[1], c.lnk[1]) << c.glm.dump();
  }
}

TEST(GlmCodes, MissingValueTerm) {
  inter_arrays::inter_s t;
  // Rows 5 and 6 are the "mv" terms. The expected method code 5 is the position of the first of
  // them, counting rows from 1.
  vsetup::hand_table(t, {{1, 1, "a"}, {1, 1, "b"}, {1, 1, "c"}, {1, 1, "d"}, {-4, 1, "mv"}, {-4, 1, "mv"}});
  work_arrays::work_s w;
  w.mvinclude = 3;
  // mvinclude is set to 3 first so the test can see mvalue_method clear it to 0 when a
  // missing-value term is found.
  work_arrays::mvalue_method(w, t);
  EXPECT_EQ(w.mvmeth, 5);
  EXPECT_EQ(w.mvinclude, 0);
  inter_arrays::inter_s none;
  vsetup::hand_table(none, {{1, 1, "a"}, {1, 1, "mvx"}});
  // The same w is reused, so -1 shows the earlier 5 is overwritten. "mvx" does not count as the
  // missing-value term.
  work_arrays::mvalue_method(w, none);
  EXPECT_EQ(w.mvmeth, -1);
}

TEST(GlmCodes, WorkingVectorAndKeptResponses) {
  work_arrays::work_s w;
  w.nrow_yxz = 7;
  // glm_space sizes glmwk to nrow_yxz (7 here) and fills it with zeros.
  ASSERT_EQ(work_arrays::glm_space(w), 0);
  EXPECT_EQ(std::vector<double>(w.glmwk.begin(), w.glmwk.end()), std::vector<double>(7, 0.0));

  struct Case {
    const char* method;
    int32_t keep;
  };
  // Only these method names change the kept count. ASMN gives 4, equal to the thr_levels set
  // below, while ISUV and an empty name both give 1.
  for (const Case& c : {Case{"ISMV", 2}, Case{"ASMN", 4}, Case{"ISUV", 1}, Case{"", 1}}) {
    setup_test::SetupFixture fx;
    fx.set_fixed(setup_test::FixedFormula({1, 2}));
    json m = vsetup::model_json();
    m["mvar_method"] = c.method;
    m["thr_levels"] = 4;
    fx.set_model(m);
    EXPECT_EQ(work_arrays::y_keep(fx.r), c.keep) << c.method;
  }
}

TEST(Quadrature, InitialRecord) {
  std::array<int32_t, 11> qi;
  std::array<int32_t, 50> qc;
  // Both arrays are pre-filled with 5 so the checks can tell which entries init_qi writes and
  // which it leaves alone.
  qi.fill(5);
  qc.fill(5);
  work_arrays::init_qi(lumexa::View1<int32_t>(qi.data(), 11), lumexa::View1<int32_t>(qc.data(), 50));
  // qi entries 1, 2 and 11 become 0 and entries 3 and 4 become 20. Entries 5 to 10 keep the 5.
  EXPECT_EQ(qi, (std::array<int32_t, 11>{0, 0, 20, 20, 5, 5, 5, 5, 5, 5, 0}));
  // Of qc only positions 3 to 6 keep the 5; every other position is zeroed.
  for (int k = 1; k <= 50; ++k) EXPECT_EQ(qc[static_cast<std::size_t>(k - 1)], (k >= 3 && k <= 6) ? 5 : 0) << k;
}

// These globals record what quad_space hands its set-up callback. g_setup_status is the value the
// callback returns, so a case can make set-up fail.
int32_t g_setup_calls = 0;
int32_t g_setup_status = 0;
work_arrays::QuadratureArgs g_args;
const error_handler_type::error_handler* g_setup_err = nullptr;
// Has the same signature quad_space expects for its set-up routine. It counts calls and keeps the
// arguments and error handler for later checks.
int32_t record_setup(error_handler_type::error_handler& err, const work_arrays::QuadratureArgs& a) {
  ++g_setup_calls;
  g_args = a;
  g_setup_err = &err;
  return g_setup_status;
}

TEST(Quadrature, SpaceForTheQuadratureRows) {
  struct Case {
    int levels;
    int zcol;
    int32_t status;
    int32_t result;
    std::vector<std::string> msgs;
  };
  // Three cases. With 3 levels set-up succeeds. With 4 levels quad_space refuses before calling
  // set-up. With a callback status of 1 it reports the set-up error and returns 1.
  const Case cases[] = {
      {3, 2, 0, 0, {}},
      {4, 2, 0, 1, {"4||Unable to perform quadrature"}},
      {3, 2, 1, 1, {"4||Error setting up quadrature points"}},
  };
  for (const auto& c : cases) {
    // Clears the shared context's messages so messages() shows only what this case produced.
    error_handler_type::reset(lumexa_test::context().einfo, true);
    setup_test::SetupFixture fx;
    inter_arrays::inter_s t;
    vsetup::hand_table(t, {{c.levels, 2, "g"}, {1, 1, "(Intercept)"}});
    // neq = 4 sets the size of the shared block that each added row points to.
    t.neq = 4;
    t.ntrait = 1;
    work_arrays::work_s w;
    w.lenx = 100;
    w.wspace.allocate(1, 100, -1.0);
    w.key = 10;
    w.kyxz = 20;
    w.lyxz = 25;
    // Two design rows exist before the call. The added quadrature rows are appended after them.
    w.nrow_yxz = 2;
    std::array<int32_t, 11> qi{};
    qi[0] = 1;           // the quadrature term
    qi[1] = c.zcol;
    qi[2] = 20;
    qi[3] = 1;           // two points
    qi[9] = 30;          // zval
    g_setup_calls = 0;
    g_setup_status = c.status;
    const int32_t r = work_arrays::quad_space(w, lumexa::View1<int32_t>(qi.data(), 11), t, fx.r, record_setup);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(setup_test::messages(), c.msgs);
    // On refusal the callback is never reached, and the row count stays at 2.
    if (c.levels != 3) {
      EXPECT_EQ(g_setup_calls, 0);
      EXPECT_EQ(w.nrow_yxz, 2);
      continue;
    }
    // (1 + 1) points x 3 levels = 6 rows, all starting at the shared block of 4 entries.
    EXPECT_EQ(g_setup_calls, 1);
    // The callback gets the error info of the fixture's context, not a separate handler.
    EXPECT_EQ(g_setup_err, &fx.r.context().einfo);
    // 2 existing rows + 6 added = 8.
    EXPECT_EQ(w.nrow_yxz, 8);
    // lyxz moves by neq: 25 + 4 = 29.
    EXPECT_EQ(w.lyxz, 29);
    auto iw1 = work_arrays::lower_ints(w);
    auto iwm = work_arrays::upper_ints(w);
    // Each added row (3 to 8) stores the same start value, read at key (10) plus the row number.
    for (int r2 = 3; r2 <= 8; ++r2) EXPECT_EQ(iw1.get(10 + r2), 5) << r2;
    for (int j = 1; j <= 4; ++j) {
      // The four entries after the old lyxz (26 to 29) hold columns 2 to 5 in the upper integer
      // view and start at 0.0 as values.
      EXPECT_EQ(iwm.get(25 + j), j + 1);
      EXPECT_EQ(w.wspace(25 + j), 0.0);
    }
    EXPECT_EQ(g_args.zcol, 2);
    EXPECT_EQ(g_args.points, 1);
    EXPECT_EQ(g_args.third, 20);
    // zval points at wspace(30), taken from qi[9]. The values view starts at kyxz + 1 = 21.
    EXPECT_EQ(g_args.zval.data(), &w.wspace(30));
    EXPECT_EQ(g_args.values.data(), &w.wspace(21));
    EXPECT_EQ(g_args.columns.get(5 + 1), 2);  // design entry kyxz + 6 = lyxz_old + 1
    EXPECT_EQ(g_args.starts.get(3), 5);
  }
}

TEST(WorkingVariables, SizeResizeReset) {
  using namespace working_var_type;
  working_var s;
  // A new store holds nothing.
  EXPECT_EQ(wvt_size(s), 0);
  wvt_resize(s, 100);
  ASSERT_EQ(wvt_size(s), 100);
  for (int i = 1; i <= 40; ++i) {
    s.col(i) = i;
    s.row(i) = 2 * i;
    s.val(i) = 0.5 * i;
  }
  s.nused = 40;
  // With no extra room asked for and the store already long enough, the resize leaves all 100
  // entries alone. It does the same with an explicit false.
  wvt_resize(s, 0);
  EXPECT_EQ(wvt_size(s), 100);  // long enough: unchanged
  wvt_resize(s, 0, false);
  EXPECT_EQ(wvt_size(s), 100);
  // Passing true trims the store to exactly nused (40). col, row and val are all trimmed, and the
  // entries in use keep their values.
  wvt_resize(s, 0, true);
  ASSERT_EQ(wvt_size(s), 40);
  EXPECT_EQ(s.row.size(), 40);
  EXPECT_EQ(s.val.size(), 40);
  EXPECT_EQ(s.col(40), 40);
  EXPECT_EQ(s.row(17), 34);
  EXPECT_EQ(s.val(1), 0.5);
  // The new size is nused + 5 = 45, not 100 + 5. The added entries start at 0.
  wvt_resize(s, 5);  // growing keeps the entries in use
  ASSERT_EQ(wvt_size(s), 45);
  EXPECT_EQ(s.val(40), 20.0);
  EXPECT_EQ(s.col(45), 0);
  // reset(true) keeps the storage and marks it kept, but sets nused back to 0.
  wvt_reset(s, true);
  EXPECT_TRUE(s.keep);
  EXPECT_EQ(s.nused, 0);
  EXPECT_EQ(wvt_size(s), 45);
  // reset(false) frees the arrays, so the size drops to 0 and val is no longer allocated.
  wvt_reset(s, false);
  EXPECT_FALSE(s.keep);
  EXPECT_EQ(wvt_size(s), 0);
  EXPECT_FALSE(s.val.allocated());
}

}  // namespace
