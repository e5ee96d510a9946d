#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/api/error_handler.h"
#include "engine/equations/assembly.h"
#include "mme_fixture.h"

namespace eh = error_handler_type;
using mme_test::DesignFixture;
using mme_test::Full;
using mme_test::StoreFixture;

namespace {

using Record = std::vector<std::pair<int32_t, double>>;

// One residual section with its descriptor table, parameters and known store.
struct Section {
  std::vector<int32_t> struc = std::vector<int32_t>(16 * 2, 0);
  std::vector<double> sldet{0.0, 0.0};
  std::vector<double> gamma{1.0, 1.0, 1.0};
  std::vector<int64_t> locainv = std::vector<int64_t>(5, 0);
  std::vector<double> ainv;

  int32_t& entry(int32_t row, int32_t col) { return struc[static_cast<std::size_t>((col - 1) * 16 + row - 1)]; }
  void bind(mme::AssemblyArgs& a) {
    a.struc = lumexa::View2<const int32_t>(struc.data(), 16, static_cast<int64_t>(struc.size() / 16));
    a.sldet = lumexa::View1<const double>(sldet.data(), static_cast<int64_t>(sldet.size()));
    a.gamma = lumexa::View1<const double>(gamma.data(), static_cast<int64_t>(gamma.size()));
    a.locainv = lumexa::View2<const int64_t>(locainv.data(), 5, static_cast<int64_t>(locainv.size() / 5));
    a.ainv = lumexa::View1<const double>(ainv.data(), static_cast<int64_t>(ainv.size()));
  }
  // Identity residual of order nrec (descriptor column 1), scale parameter p (0: none).
  void identity(int32_t nrec, int32_t p, double logdet) {
    entry(1, 1) = nrec;
    entry(3, 1) = 0;
    entry(4, 1) = p;
    sldet[0] = logdet;
  }
  // Known diagonal (known matrix 1, storage form 8) holding these weights.
  void known_diagonal(const std::vector<double>& w, double logdet) {
    entry(1, 1) = static_cast<int32_t>(w.size());
    entry(3, 1) = -1;
    ainv.assign(3, 0.0);  // values start at position 4
    ainv.insert(ainv.end(), w.begin(), w.end());
    locainv = {static_cast<int64_t>(w.size()), 8, 4, 0, 0};
    sldet[0] = logdet;
  }
};

// Deterministic design: record r touches the response and a few equations chosen from r.
std::vector<Record> design(int32_t n, int32_t records, int32_t width) {
  std::vector<Record> out;
  for (int32_t r = 1; r <= records; ++r) {
    Record rec{{1, 1.0 + 0.37 * r - 0.011 * r * r}};
    int32_t e = 1 + (r * 7) % 3;
    for (int32_t k = 0; k < width && n > 1; ++k) {
      e += 1 + (r * 5 + k * 3) % 3;
      if (e > n) break;
      rec.emplace_back(e, (k == 0) ? 1.0 : 0.5 + 0.125 * ((r + k) % 5));
    }
    out.push_back(rec);
  }
  return out;
}

// sum_i c_i w_i w_i' over the records (excluded equations dropped).
Full dense_ssp(const DesignFixture& d, int32_t n, const std::vector<double>& c, const std::vector<int32_t>& excluded = {}) {
  Full f(n);
  for (int32_t r = 1; r <= d.records(); ++r) {
    std::vector<double> w = d.dense_row(r, n);
    for (int32_t e : excluded) w[e] = 0.0;
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = 1; j <= n; ++j) f(i, j) += c[r - 1] * w[i] * w[j];
  }
  return f;
}

void expect_same(const Full& got, const Full& want, const std::string& name) {
  ASSERT_EQ(got.n, want.n);
  for (int32_t i = 1; i <= got.n; ++i)
    for (int32_t j = 1; j <= got.n; ++j)
      EXPECT_NEAR(got(i, j), want(i, j), 1e-12 * (1.0 + std::fabs(want(i, j)))) << name << " (" << i << ',' << j << ')';
}

class Assembly : public ::testing::Test {
 protected:
  void SetUp() override { eh::einfo = eh::error_handler(); }
  void TearDown() override { eh::einfo = eh::error_handler(); }
};

mme::AssemblyArgs args_for(StoreFixture& f, DesignFixture& d, Section& sec, double sigma2, double* logdet) {
  mme::AssemblyArgs a;
  a.store = &f.s;
  a.rows = d.rows();
  a.nrec = d.records();
  a.struc_col = 1;
  a.sigma2 = sigma2;
  sec.bind(a);
  a.logdet = logdet;
  return a;
}

}  // namespace

TEST_F(Assembly, SmallModelsEqualTheDenseSumsOfSquaresAndProducts) {
  struct Case {
    std::string name;
    int32_t n, nd, records, width;
    double sigma2;
    int32_t p;                  // scale parameter of the identity (0: none)
    std::vector<double> known;  // known-diagonal weights (empty: identity)
  };
  const std::vector<Case> cases = {
      {"dense only", 5, 5, 9, 3, 1.0, 0, {}},
      {"sparse only", 8, 1, 12, 3, 2.0, 0, {}},
      {"mixed", 12, 4, 20, 4, 0.5, 0, {}},
      {"one equation", 1, 1, 4, 0, 3.0, 0, {}},
      {"identity with its parameter", 9, 3, 10, 3, 2.0, 2, {}},
      {"known weights", 10, 3, 6, 3, 1.5, 0, {2.0, 0.5, 0.0, 1.0, 4.0, 0.25}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f(c.n, c.nd, 4000);
    DesignFixture d;
    for (const auto& rec : design(c.n, c.records, c.width)) d.add(rec);
    Section sec;
    sec.gamma = {1.0, 4.0, 1.0};
    if (c.known.empty()) {
      sec.identity(c.records, c.p, 0.0);
    } else {
      sec.known_diagonal(c.known, 0.0);
    }
    double logdet = 0.0;
    mme::AssemblyArgs a = args_for(f, d, sec, c.sigma2, &logdet);
    mme::w6vxxs(a);
    ASSERT_EQ(a.status, 0);
    std::vector<double> mult(static_cast<std::size_t>(c.records), 1.0 / c.sigma2 / (c.p ? sec.gamma[c.p - 1] : 1.0));
    int32_t zero = 0;
    for (std::size_t r = 0; r < c.known.size(); ++r) {
      mult[r] *= c.known[r];
      zero += c.known[r] == 0.0;
    }
    EXPECT_EQ(a.skipped, zero);
    expect_same(mme_test::to_full(f.s), dense_ssp(d, c.n, mult), c.name);
    EXPECT_EQ(mme_test::check_rows(f.s), "");
    EXPECT_TRUE(f.guard_intact());
  }
}

TEST_F(Assembly, RecordWithEquationsOneThreeSevenAddsHalfOfEachProduct) {
  StoreFixture f(8, 2, 400);
  DesignFixture d;
  const double y = 3.0, x3 = 2.0, x7 = 5.0;
  d.add({{1, y}, {3, x3}, {7, x7}});
  Section sec;
  sec.identity(1, 0, 0.0);
  double logdet = 0.0;
  mme::AssemblyArgs a = args_for(f, d, sec, 2.0, &logdet);
  mme::w6vxxs(a);
  ASSERT_EQ(a.status, 0);
  const Full m = mme_test::to_full(f.s);
  struct Cell {
    int32_t i, j;
    double v;
  };
  const Cell cells[] = {{1, 1, y * y / 2}, {3, 1, y * x3 / 2}, {3, 3, x3 * x3 / 2},
                        {7, 1, y * x7 / 2}, {7, 3, x3 * x7 / 2}, {7, 7, x7 * x7 / 2}};
  double total = 0.0;
  for (const auto& c : cells) {
    EXPECT_EQ(m(c.i, c.j), c.v) << c.i << ',' << c.j;
    total += c.v;
  }
  double all = 0.0;
  for (int32_t i = 1; i <= 8; ++i)
    for (int32_t j = 1; j <= i; ++j) all += m(i, j);
  EXPECT_EQ(all, total);  // nothing else
  // The first contribution to sparse rows 3 and 7 started them: (1, 3, diagonal 3 closes).
  EXPECT_EQ(f.s.links.col(f.s.head(3)), 1);
  EXPECT_EQ(mme_test::check_rows(f.s), "");
  // Rows never touched stay not started.
  for (int32_t e : {4, 5, 6, 8}) EXPECT_EQ(f.s.links.next(f.s.head(e)), -1) << e;
}

TEST_F(Assembly, LogDeterminantOfTheResidual) {
  struct Case {
    double sigma2;
    bool with_log;
  };
  const Case cases[] = {
      {2.0, true},
      {1.0, true},
      {9.999999717180685e-10, false},  // at the floor: no N ln sigma^2
      {1e-9, true},                    // the double just above it
  };
  for (const auto& c : cases) {
    StoreFixture f(4, 2, 400);
    DesignFixture d;
    for (int r = 1; r <= 5; ++r) d.add({{1, 1.0 * r}, {2, 1.0}});
    Section sec;
    sec.identity(5, 0, 0.75);  // stored log-determinant of the order-5 structure
    double logdet = 10.0;
    mme::AssemblyArgs a = args_for(f, d, sec, c.sigma2, &logdet);
    mme::w6vxxs(a);
    ASSERT_EQ(a.status, 0);
    const double want = 10.0 + 5.0 * 0.75 / 5.0 + (c.with_log ? 5.0 * std::log(c.sigma2) : 0.0);
    EXPECT_DOUBLE_EQ(logdet, want) << c.sigma2;
  }
}

TEST_F(Assembly, ExcludedEquationsArePassedOver) {
  const int32_t n = 9;
  StoreFixture f(n, 3, 2000);
  DesignFixture d;
  for (const auto& rec : design(n, 12, 4)) d.add(rec);
  Section sec;
  sec.identity(12, 0, 0.0);
  std::vector<double> marks(static_cast<std::size_t>(n) + 1, 0.0);
  lumexa::IntView1 mv(marks.data(), 2 * static_cast<int64_t>(marks.size()));
  for (int32_t e : {2, 6}) mv.set(2 * e, 1);  // second number of pair e
  double logdet = 0.0;
  mme::AssemblyArgs a = args_for(f, d, sec, 1.0, &logdet);
  a.exclusion = mme::PairArray(mv);
  mme::w6vxxs(a);
  ASSERT_EQ(a.status, 0);
  expect_same(mme_test::to_full(f.s), dense_ssp(d, n, std::vector<double>(12, 1.0), {2, 6}), "excluded");
}

TEST_F(Assembly, RecordRowStoreHoldsTheMultiplier) {
  const int32_t n = 4;
  StoreFixture f(n, 2, 400);
  DesignFixture d;
  d.add({{1, 1.0}, {3, 1.0}});
  d.add({{1, 2.0}, {4, 1.0}});
  Section sec;
  sec.known_diagonal({3.0, 5.0}, 0.0);
  std::vector<double> rrs(100, 0.0);
  double logdet = 0.0;
  mme::AssemblyArgs a = args_for(f, d, sec, 2.0, &logdet);
  a.store_rows = true;
  a.rrs = lumexa::View1<double>(rrs.data(), 100);
  a.rrs_offset = 1;
  mme::w6vxxs(a);
  ASSERT_EQ(a.status, 0);
  for (int32_t i = 1; i <= 2; ++i) {
    const int64_t q = 1 + n + i;
    EXPECT_EQ(rrs[static_cast<std::size_t>(q * (q + 1) / 2 - 1)], (i == 1 ? 3.0 : 5.0) / 2.0);
  }
}

TEST_F(Assembly, FaultsStopAtOnceWithoutWritingPastTheStore) {
  struct Case {
    std::string name;
    int32_t n, nd;
    int64_t words;
    std::vector<Record> records;
    int32_t ntraits;
    int32_t status;
    int messages;  // "Out of Memory forming SSP" messages
  };
  Record wide{{1, 1.0}};
  for (int32_t e = 2; e <= 151; ++e) wide.emplace_back(e, 1.0);
  std::vector<Record> many;
  for (int32_t r = 1; r <= 40; ++r) many.push_back({{1, 1.0}, {1 + r % 39 + 1, 1.0}});
  const std::vector<Case> cases = {
      {"store full past a third", 41, 1, 300, many, 0, 6, 1},
      {"store too small for its heads", 41, 1, 40, many, 0, 6, 1},
      // 150 dense equations, then one sparse row of 151 cells into 160 cells with 50 in use.
      {"one wide record fills the arrays", 200, 150, 11646, {wide}, 0, 6, 1},
      {"equation above n", 5, 1, 400, {{{1, 1.0}, {6, 1.0}}}, 0, 130, 0},
      {"equations not ascending", 5, 1, 400, {{{1, 1.0}, {4, 1.0}, {3, 1.0}}}, 0, 130, 0},
      {"multivariate rows not yet readable", 5, 1, 400, {{{1, 1.0}, {3, 1.0}}}, 2, 119, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    eh::einfo = eh::error_handler();
    StoreFixture f(c.n, c.nd, c.words);
    DesignFixture d;
    for (const auto& rec : c.records) d.add(rec);
    Section sec;
    sec.identity(d.records(), 0, 0.0);
    double logdet = 0.0;
    mme::AssemblyArgs a = args_for(f, d, sec, 1.0, &logdet);
    a.ntraits = c.ntraits;
    mme::w6vxxs(a);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(mme_test::count_messages("Out of Memory forming SSP"), c.messages);
    EXPECT_LE(f.s.count, std::max<int64_t>(f.s.capacity, c.n - c.nd));
    EXPECT_TRUE(f.guard_intact());
  }
}
