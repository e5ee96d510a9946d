// Prediction rows of the term kinds the R layer does not write today (transformed covariates,
// Helmert coding, linear combinations, per-trait covariates, bisquare bases, marker scores, mapped
// factors, two-coordinate deviations, conditional terms): the term table of a small model is
// retyped after it is made, and each row is checked against the record rows the fit's own design
// gives those entries or against the kind's formula.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "engine/model/records/data_record.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/state/fit_context.h"
#include "engine/model/records/prediction_record.h"
#include "engine/predict/prediction_work.h"
#include "engine/setup/design_rows.h"
#include "engine/setup/glm_codes.h"
#include "engine/setup/polynomial_bases.h"
#include "engine/setup/term_table.h"
#include "engine/setup/workspace.h"
#include "design_work_fixture.h"
#include "setup_fixture.h"
#include "test_context.h"

namespace {

using namespace setup_test;
using Row = std::map<int32_t, double>;

Fac factor(const std::string& name, int levels, int dcol) {
  Fac f;
  f.name = name;
  f.flev = levels;
  f.dlev = levels;
  f.dcol = dcol;
  return f;
}

// y ~ A + x + A:B over A (3) x B (2) with two records a cell; x and z covariates. `retype` edits
// the term table (and the workspace) before the records' design is formed.
struct KindModel {
  SetupFixture fx;
  inter_arrays::inter_s t;
  work_arrays::work_s w;
  lumexa::OwnedArray1<int32_t> devoff;
  std::vector<double> A = {1, 1, 2, 2, 3, 3, 1, 1, 2, 2, 3, 3}, B = {1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2};
  std::vector<double> x = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8}, z = {2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5};
  static constexpr int64_t kLenx = 8000;
  static constexpr int64_t kSpare = 7000;  // real words from here on hold the tables a test adds

  KindModel(const std::function<void(KindModel&)>& retype, bool interaction = true, bool records = true) {
    error_handler_type::reset(lumexa_test::context().einfo, true);
    fx.set_data({{"y", std::vector<double>(12, 1.0)}, {"A", A}, {"B", B}, {"x", x}, {"z", z}});
    FixedFormula f({1});
    f.term("A", {factor("A", 3, 2)});
    f.term("x", {factor("x", 1, 4)});
    if (interaction) f.interaction({factor("A", 3, 2), factor("B", 2, 3)});
    fx.set_fixed(f);
    class_data::data_sum(*fx.data);
    make_inter(fx.r, t);
    EXPECT_EQ(lay_out_design_work(fx, t, w, devoff, kLenx), 0);
    retype(*this);
    design_inputs in;
    in.entry_limit = kSpare - 1;
    const int32_t status = aidsgn(lumexa_test::context(), w, t, *fx.data, in);
    if (records) {
      EXPECT_EQ(status, 0);
    }
  }

  int32_t index(const std::string& name) const {
    for (int32_t e = 1; e <= t.nfact; ++e)
      if (t.facnam(e).trimmed() == name) return e;
    ADD_FAILURE() << name;
    return 0;
  }
  // The equation before the first of term `name`'s equations.
  int32_t base(const std::string& name) const {
    int32_t b = 1;
    for (int32_t k = 1; k <= t.nfactp; ++k) {
      if (t.facnam(t.neword(k)).trimmed() == name) return b;
      b += t.flevel(t.neword(k));
    }
    ADD_FAILURE() << name;
    return 0;
  }
  Row record(int r) {
    const lumexa::IntView1 iw1 = work_arrays::lower_ints(w);
    const lumexa::IntView1 iwm = work_arrays::upper_ints(w);
    const auto ws = work_arrays::reals(w);
    const int64_t a = w.kyxz + iw1.get(w.key + r) + 1;
    const int64_t b = r < w.nrow_yxz ? w.kyxz + iw1.get(w.key + r + 1) : w.lyxz;
    Row row;
    for (int64_t p = a + 1; p <= b; ++p) row[iwm.get(p)] += ws(p);
    return row;
  }
  // Rows of the table classifying by `names` (`at` the values of each, none for all levels),
  // with `weights` of averaged names; false when the rows are refused.
  bool predict(const std::vector<std::string>& names, const std::vector<std::vector<double>>& at,
               predict_arrays::predict_s& ps, const std::map<std::string, std::vector<double>>& weights = {}) {
    predictions::predict p;
    predictions::allocate_predict_type(p);
    auto texts = [](lumexa::TextArray1& a, const std::vector<std::string>& v) {
      a.allocate(1, static_cast<int64_t>(v.size()), lumexa::FText(8));
      for (std::size_t i = 0; i < v.size(); ++i) a(static_cast<int64_t>(i) + 1) = lumexa::FText(8, v[i]);
    };
    auto values = [](predictions::rarr& r, const std::vector<std::vector<double>>& v) {
      r.elements.allocate(1, static_cast<int64_t>(v.size()));
      for (std::size_t i = 0; i < v.size(); ++i) {
        auto& e = r.elements(static_cast<int64_t>(i) + 1);
        predictions::allocate_rvec_type(e);
        e.vec.allocate(1, static_cast<int64_t>(v[i].size()), 0.0);
        for (std::size_t j = 0; j < v[i].size(); ++j) e.vec(static_cast<int64_t>(j) + 1) = v[i][j];
      }
    };
    texts(p.classify, names);
    std::vector<std::string> named;
    std::vector<std::vector<double>> given;
    for (std::size_t i = 0; i < names.size() && i < at.size(); ++i)
      if (!at[i].empty()) {
        named.push_back(names[i]);
        given.push_back(at[i]);
      }
    if (!named.empty()) {
      texts(p.lvec_names, named);
      values(p.levels, given);
    }
    if (!weights.empty()) {
      std::vector<std::string> av;
      std::vector<std::vector<double>> wv;
      for (const auto& [n, v] : weights) {
        av.push_back(n);
        wv.push_back(v);
      }
      texts(p.average, av);
      values(p.av_vals, wv);
    }
    EXPECT_EQ(predict_arrays::prd_struc(lumexa_test::context(), ps, p, t, *fx.data), 0);
    return predict_arrays::w6vprd(ps, t, *fx.data, &w) == 0;
  }
};

Row as_map(const predict_arrays::design_row& r) {
  Row m;
  for (std::size_t i = 0; i < r.eq.size(); ++i) m[r.eq[i]] += r.val[i];
  return m;
}

void expect_rows_equal(const Row& got, const Row& want, const std::string& what) {
  Row all = want;
  for (const auto& [e, v] : got) all[e] += 0.0;
  for (const auto& [e, v] : all) {
    const double g = got.count(e) ? got.at(e) : 0.0, x = want.count(e) ? want.at(e) : 0.0;
    EXPECT_NEAR(g, x, 1e-13) << what << ", equation " << e;
  }
}

// The row without the covariate's equation (the records hold their own x, the cells its mean).
Row without(Row r, int32_t e) {
  r.erase(e);
  return r;
}

double value_at(const predict_arrays::design_row& r, int32_t e) { return as_map(r).count(e) ? as_map(r).at(e) : 0.0; }

bool has_message(const std::string& text) {
  const auto msgs = messages();
  return std::any_of(msgs.begin(), msgs.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; });
}

// sin, cos, sqrt, exp, inverse, log and the two steps of a covariate with constant k: at a given
// x the coefficient is the function's value (the records' value at a data point), averaged it is
// the function at the data mean, and an argument outside the domain gives 0 and the message.
TEST(PredictKinds, TransformedCovariates) {
  const double pi = 3.1415927410125732;
  struct Case {
    int32_t kind;
    double k;
    std::function<double(double)> f;
    double bad;  // an argument outside the function's domain, NaN for none
  };
  const std::vector<Case> cases = {
      {-16, 4.0, [&](double v) { return std::sin(2.0 * v * pi / 4.0); }, std::nan("")},
      {-17, 4.0, [&](double v) { return std::cos(2.0 * v * pi / 4.0); }, std::nan("")},
      {-18, 0.5, [](double v) { return std::sqrt(v + 0.5); }, -3.0},
      {-19, 0.5, [](double v) { return std::exp(v + 0.5); }, 40.0},
      {-20, 0.5, [](double v) { return 1.0 / (v + 0.5); }, -0.5},
      {-21, 0.5, [](double v) { return std::log(v + 0.5); }, -0.5},
      {-22, 3.0, [](double v) { return v > 3.0 ? 1.0 : 0.0; }, std::nan("")},
      {-23, 3.0, [](double v) { return v < 3.0 ? 1.0 : 0.0; }, std::nan("")},
  };
  for (const Case& c : cases) {
    const std::string what = "kind " + std::to_string(c.kind);
    KindModel m([&](KindModel& km) {
      const int32_t e = km.index("x");
      km.t.inter(1, e) = c.kind;
      km.t.facarg(e) = c.k;
    }, false);
    ASSERT_FALSE(lumexa_test::context().einfo.fatal) << what;
    const int32_t ex = m.base("x") + 1;
    predict_arrays::predict_s ps;
    // x = 4 is record 3's value; 2.5 lies between the data.
    ASSERT_TRUE(m.predict({"A", "x"}, {{2}, {4, 2.5}}, ps)) << what;
    expect_rows_equal(as_map(ps.rows[0]), m.record(3), what + " at the record's x");
    EXPECT_NEAR(value_at(ps.rows[1], ex), c.f(2.5), 1e-14) << what;
    predict_arrays::predict_s mean;
    ASSERT_TRUE(m.predict({"A"}, {{}}, mean)) << what;
    double xbar = 0.0;
    for (double v : m.x) xbar += v / 12.0;
    EXPECT_NEAR(value_at(mean.rows[0], ex), c.f(xbar), 1e-14) << what << " at the mean";
    if (std::isnan(c.bad)) continue;
    error_handler_type::reset(lumexa_test::context().einfo, true);
    predict_arrays::predict_s bad;
    ASSERT_TRUE(m.predict({"x"}, {{c.bad, 2.5}}, bad)) << what;
    EXPECT_EQ(value_at(bad.rows[0], ex), 0.0) << what;
    EXPECT_NEAR(value_at(bad.rows[1], ex), c.f(2.5), 1e-14) << what;
    EXPECT_TRUE(has_message("Invalid levels specified for sqrt/log/exp/inv functions.")) << what;
    EXPECT_TRUE(has_message(" Warning:      1 invalid arguments to sqrt(), log(), exp() and/or inv() model terms") ||
                has_message("1 invalid arguments to sqrt(), log(), exp() and/or inv() model terms"))
        << what << ::testing::PrintToString(messages());
  }
}

// Helmert coding of A: a level's row is the records' row; averaged with four weights (flevel + 1
// levels) each column is the weighted sum of the levels' Helmert rows.
TEST(PredictKinds, HelmertFactor) {
  KindModel m([](KindModel& km) { km.t.inter(4, km.index("A")) = -29; });
  ASSERT_FALSE(lumexa_test::context().einfo.fatal);
  predict_arrays::predict_s cells;
  ASSERT_TRUE(m.predict({"A", "B"}, {{}, {}}, cells));
  for (int r = 1; r <= 6; ++r)
    expect_rows_equal(without(as_map(cells.rows[static_cast<std::size_t>(r - 1)]), m.base("x") + 1),
                      without(m.record(r), m.base("x") + 1), "cell " + std::to_string(r));
  const std::vector<double> wt = {0.1, 0.2, 0.3, 0.4};
  predict_arrays::predict_s avg;
  ASSERT_TRUE(m.predict({"B"}, {{1}}, avg, {{"A", wt}}));
  const int32_t a0 = m.base("A");
  for (int32_t l = 1; l <= 3; ++l) {
    double want = 0.0;
    for (int32_t L = 1; L <= 4; ++L) {
      const double h = L - 1 == l ? L - 1 : (l >= L ? -1.0 : 0.0);  // column l of level L
      want += wt[static_cast<std::size_t>(L - 1)] * h;
    }
    EXPECT_NEAR(value_at(avg.rows[0], a0 + l), want, 1e-14) << "column " << l;
  }
}

// a x + b z for single-precision a and b held in the entry's words: given values, and the data
// means in place of what the cell leaves open.
TEST(PredictKinds, LinearCombination) {
  auto bits = [](float v) {
    int32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
  };
  KindModel m([&](KindModel& km) {
    const int32_t e = km.index("x");
    km.t.inter(1, e) = -26;
    km.t.inter(2, e) = bits(0.5f);
    km.t.inter(4, e) = bits(-2.0f);
  }, false);
  ASSERT_FALSE(lumexa_test::context().einfo.fatal);
  // z is the column after x (not a model variable, so always at its mean); the records agree at
  // z's mean, the sixth record's z being 8 against a mean of 4.333.
  double zbar = 0.0;
  for (double v : m.z) zbar += v / 12.0;
  predict_arrays::predict_s ps;
  ASSERT_TRUE(m.predict({"x"}, {{2.5, 9}}, ps));
  EXPECT_NEAR(value_at(ps.rows[0], m.base("x") + 1), 0.5 * 2.5 - 2.0 * zbar, 1e-14);
  EXPECT_NEAR(value_at(ps.rows[1], m.base("x") + 1), 0.5 * 9 - 2.0 * zbar, 1e-14);
  EXPECT_NEAR(m.record(6).at(m.base("x") + 1), 0.5 * 9 - 2.0 * 8, 1e-14);
}

// The covariate of the record's trait: with one trait, the entry's own column; the cell's value,
// or its mean.
TEST(PredictKinds, PerTraitCovariate) {
  KindModel m([](KindModel& km) { km.t.inter(1, km.index("x")) = -32; }, false);
  ASSERT_FALSE(lumexa_test::context().einfo.fatal);
  predict_arrays::predict_s ps;
  ASSERT_TRUE(m.predict({"A", "x"}, {{2}, {4}}, ps));
  expect_rows_equal(as_map(ps.rows[0]), m.record(3), "record 3");
  predict_arrays::predict_s open;
  ASSERT_TRUE(m.predict({"A"}, {{2}}, open));
  double xbar = 0.0;
  for (double v : m.x) xbar += v / 12.0;
  EXPECT_NEAR(value_at(open.rows[0], m.base("x") + 1), xbar, 1e-14);
}

// The bisquare basis over x and B on the six columns of the retyped A:B entry: at a record's
// coordinates the record's row, without them the basis at the data means.
TEST(PredictKinds, BisquareBasis) {
  KindModel m([](KindModel& km) {
    const int32_t e = km.index("A:B");
    km.t.inter(1, e) = -31;
    km.t.inter(3, e) = 3;  // x, data column 4
    km.t.inter(4, e) = 3;  // B, data column 3
    const std::vector<int32_t> term = {-31, 30, 3, 3};
    int32_t ntot = 0;
    bisquare(lumexa_test::context(), ntot, lumexa::View1<const int32_t>(term.data(), 4), km.fx.data->summary);
    ASSERT_GE(ntot, 6);
  });
  ASSERT_FALSE(lumexa_test::context().einfo.fatal);
  const int32_t ab = m.base("A:B");
  predict_arrays::predict_s ps;
  ASSERT_TRUE(m.predict({"A", "B", "x"}, {{1}, {2}, {1}}, ps));  // record 2: A 1, B 2, x 1
  Row want;
  for (const auto& [e, v] : m.record(2))
    if (e > ab && e <= ab + 6) want[e] = v;
  Row got;
  for (const auto& [e, v] : as_map(ps.rows[0]))
    if (e > ab && e <= ab + 6) got[e] = v;
  ASSERT_FALSE(want.empty());
  expect_rows_equal(got, want, "record 2");
  predict_arrays::predict_s open;
  ASSERT_TRUE(m.predict({"A"}, {{1}}, open));
  std::vector<double> basis(static_cast<std::size_t>(lumexa_test::context().bisqucom.ntot));
  double xbar = 0.0;
  for (double v : m.x) xbar += v / 12.0;
  bisqubasisfun(lumexa_test::context().bisqucom, xbar, 1.5, lumexa::View1<double>(basis.data(), lumexa_test::context().bisqucom.ntot));
  for (int32_t l = 1; l <= 6; ++l)
    EXPECT_NEAR(value_at(open.rows[0], ab + l), basis[static_cast<std::size_t>(l - 1)], 1e-14) << l;
}

// A marker covariate: the score of the cell's individual (A's level) on marker 2 of a matrix of
// single-precision scores; without an individual, nothing.
TEST(PredictKinds, MarkerCovariate) {
  const auto saved =
      std::make_tuple(lumexa_test::context().markercommon.nmkrids, lumexa_test::context().markercommon.nmkrs,
                      lumexa_test::context().markercommon.nmkrse, lumexa_test::context().markercommon.smode,
                      lumexa_test::context().markercommon.mkrmvs);
  lumexa_test::context().markercommon.nmkrids = 3;
  lumexa_test::context().markercommon.nmkrs = 2;
  lumexa_test::context().markercommon.nmkrse = 2;
  lumexa_test::context().markercommon.smode = 32;
  lumexa_test::context().markercommon.mkrmvs = 1 << 30;
  const float score[3][2] = {{0.5f, -1.25f}, {2.0f, 0.75f}, {1.5f, 3.0f}};
  KindModel m([&](KindModel& km) {
    const int32_t e = km.index("A");
    km.t.inter(1, e) = -38;
    km.t.inter(4, e) = 2;
    km.w.mkrdta = static_cast<int32_t>(2 * KindModel::kSpare);
    const lumexa::IntView1 iw = work_arrays::lower_ints(km.w);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 2; ++j) {
        int32_t bits;
        std::memcpy(&bits, &score[i][j], sizeof bits);
        iw.set(2 * KindModel::kSpare + i * 2 + j + 1, bits);
      }
  });
  const int32_t a0 = m.base("A");
  predict_arrays::predict_s cells;
  ASSERT_TRUE(m.predict({"A", "B"}, {{}, {}}, cells));
  for (int r = 1; r <= 6; ++r) {
    expect_rows_equal(without(as_map(cells.rows[static_cast<std::size_t>(r - 1)]), m.base("x") + 1),
                      without(m.record(r), m.base("x") + 1), "cell " + std::to_string(r));
    EXPECT_EQ(value_at(cells.rows[static_cast<std::size_t>(r - 1)], a0 + 1),
              static_cast<double>(score[(r - 1) / 2][1]));
  }
  predict_arrays::predict_s open;
  ASSERT_TRUE(m.predict({"B"}, {{1}}, open));
  EXPECT_EQ(value_at(open.rows[0], a0 + 1), 0.0);
  std::tie(lumexa_test::context().markercommon.nmkrids, lumexa_test::context().markercommon.nmkrs,
           lumexa_test::context().markercommon.nmkrse, lumexa_test::context().markercommon.smode,
           lumexa_test::context().markercommon.mkrmvs) = saved;
}

// A factor mapped onto the columns of its term: level i lands on column map(i) (an integer map,
// or a real one held after the levels); averaged, each level's share lands there.
TEST(PredictKinds, MappedFactors) {
  const std::vector<int32_t> map = {2, 3, 2};
  for (int32_t kind : {-33, -35}) {
    const std::string what = "kind " + std::to_string(kind);
    KindModel m([&](KindModel& km) {
      const int32_t e = km.index("A");
      km.t.inter(1, e) = kind;
      km.t.inter(2, e) = 1;
      km.w.kzbkey.allocate(3, 1, 0);
      km.w.kzbkey(1, 1) = static_cast<int32_t>(kind == -33 ? 2 * KindModel::kSpare : KindModel::kSpare);
      km.w.kzbkey(3, 1) = 3;
      const lumexa::IntView1 iw = work_arrays::lower_ints(km.w);
      auto ws = work_arrays::reals(km.w);
      for (int32_t i = 1; i <= 3; ++i) {
        if (kind == -33)
          iw.set(2 * KindModel::kSpare + i, map[static_cast<std::size_t>(i - 1)]);
        else
          ws(KindModel::kSpare + 3 + i) = map[static_cast<std::size_t>(i - 1)];
      }
    });
    ASSERT_FALSE(lumexa_test::context().einfo.fatal) << what;
    predict_arrays::predict_s cells;
    ASSERT_TRUE(m.predict({"A", "B"}, {{}, {}}, cells)) << what;
    for (int r = 1; r <= 6; ++r)
      expect_rows_equal(without(as_map(cells.rows[static_cast<std::size_t>(r - 1)]), m.base("x") + 1),
                        without(m.record(r), m.base("x") + 1), what + " cell " + std::to_string(r));
    predict_arrays::predict_s avg;
    ASSERT_TRUE(m.predict({"B"}, {{1}}, avg, {{"A", {0.2, 0.3, 0.5}}})) << what;
    const int32_t a0 = m.base("A");
    EXPECT_EQ(value_at(avg.rows[0], a0 + 1), 0.0) << what;
    EXPECT_NEAR(value_at(avg.rows[0], a0 + 2), 0.7, 1e-15) << what;
    EXPECT_NEAR(value_at(avg.rows[0], a0 + 3), 0.3, 1e-15) << what;
  }
}

// A deviation over two coordinates (x and B) takes the nearest of its points: the first within
// 1e-10 in squared distance, else the closest, the earlier on a tie; without both coordinates the
// term gives nothing.
TEST(PredictKinds, TwoCoordinateDeviation) {
  // The records' own coding of this entry reads a record map this test does not set; only the
  // prediction rows are looked at.
  KindModel m([](KindModel& km) {
    const int32_t e = km.index("A");
    km.t.inter(1, e) = -5;
    km.t.inter(2, e) = 1;
    km.t.inter(3, e) = (4 - 1) + 1000 * 3;  // x is data column 4, B column 3
    km.w.kzbkey.allocate(3, 1, 0);
    km.w.kzbkey(1, 1) = static_cast<int32_t>(KindModel::kSpare);
    km.w.kzbkey(2, 1) = static_cast<int32_t>(KindModel::kSpare + 6);
    auto ws = work_arrays::reals(km.w);
    const double pts[] = {0, 0, 2, 0, 0, 2};
    for (int i = 0; i < 6; ++i) ws(KindModel::kSpare + 1 + i) = pts[i];
  }, true, false);
  error_handler_type::reset(lumexa_test::context().einfo, true);
  predict_arrays::predict_s ps;
  // (1, 1) is as far from all three points: the first wins; (1.9, 0.2) is nearest point 2;
  // (0, 2) is point 3 itself.
  ASSERT_TRUE(m.predict({"x", "B"}, {{1, 1.9, 0}, {1, 0.2, 2}}, ps));
  const int32_t a0 = m.base("A");
  const std::vector<std::pair<int, int>> want = {{0, 1}, {4, 2}, {8, 3}};  // row (x major) -> point
  for (const auto& [row, point] : want)
    for (int32_t l = 1; l <= 3; ++l)
      EXPECT_EQ(value_at(ps.rows[static_cast<std::size_t>(row)], a0 + l), l == point ? 1.0 : 0.0)
          << "row " << row << " level " << l;
  predict_arrays::predict_s open;
  ASSERT_TRUE(m.predict({"x"}, {{1}}, open));
  for (int32_t l = 1; l <= 3; ++l) EXPECT_EQ(value_at(open.rows[0], a0 + l), 0.0);
}

// A conditional term (B where A is at level 2): cells at A = 2 carry B's coefficient, other
// cells nothing, as the records' rows have it.
TEST(PredictKinds, ConditionalTerm) {
  KindModel m([](KindModel& km) { km.t.inter(3, km.index("A:B")) = -2; });
  ASSERT_FALSE(lumexa_test::context().einfo.fatal);
  predict_arrays::predict_s cells;
  ASSERT_TRUE(m.predict({"A", "B"}, {{}, {}}, cells));
  for (int r = 1; r <= 6; ++r)
    expect_rows_equal(without(as_map(cells.rows[static_cast<std::size_t>(r - 1)]), m.base("x") + 1),
                      without(m.record(r), m.base("x") + 1), "cell " + std::to_string(r));
  // Averaged over A with weights, the term takes A's weight of level 2.
  predict_arrays::predict_s avg;
  ASSERT_TRUE(m.predict({"B"}, {{2}}, avg, {{"A", {0.2, 0.3, 0.5}}}));
  const int32_t ab = m.base("A:B");
  EXPECT_NEAR(value_at(avg.rows[0], ab + 2), 0.3, 1e-15);
  EXPECT_EQ(value_at(avg.rows[0], ab + 1), 0.0);
}

// Terms the rows cannot express are refused by name, not given a wrong row: an unknown kind, a
// sparse tabulated basis (no set-up writes its rows), and Helmert or last-level coding in a term
// with a variance model.
TEST(PredictKinds, UnpredictableTermsAreRefused) {
  struct Case {
    std::string name;
    std::function<void(KindModel&)> retype;
  };
  const std::vector<Case> cases = {
      {"x", [](KindModel& km) { km.t.inter(1, km.index("x")) = -43; }},
      {"x", [](KindModel& km) { km.t.inter(1, km.index("x")) = -34; }},
      {"A", [](KindModel& km) {
         km.t.inter(4, km.index("A")) = -29;
         km.t.term_type(km.index("A")) = 2;
       }},
      {"A", [](KindModel& km) {
         km.t.inter(4, km.index("A")) = -1;
         km.t.term_type(km.index("A")) = 2;
       }},
  };
  for (const Case& c : cases) {
    KindModel m(c.retype, false, false);
    predict_arrays::predict_s ps;
    EXPECT_FALSE(m.predict({"A", "x"}, {{1}, {2}}, ps)) << c.name;
    EXPECT_TRUE(ps.unpredictable) << c.name;
    EXPECT_EQ(ps.unpredictable_name, c.name);
  }
}

}  // namespace
