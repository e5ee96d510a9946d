/*
 * Checks mme::w6vxxs, which adds the records' design products, weighted by the residual inverse,
 * into a sparse store, against dense reference sums. Section and Structured build the residual
 * descriptor table (16-entry columns), the inverse forms and the parameters. args_for or a bind
 * method then points an AssemblyArgs at them and at a StoreFixture and DesignFixture before each
 * call. Results are compared cell by cell with Full or oracle::Dense products. Each run also
 * checks the store's row links, its guard and the accumulated log-determinant. Fault cases check
 * status codes and message counts, and the last test calls mme::w6vxxm directly for per-unit
 * residual blocks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "dense_oracle.h"
#include "engine/model/messages/error_handler.h"
#include "engine/equations/assembly.h"
#include "mme_fixture.h"
#include "test_context.h"

namespace eh = error_handler_type;
using mme_test::DesignFixture;
using mme_test::Full;
using mme_test::StoreFixture;

namespace {

using Record = std::vector<std::pair<int32_t, double>>;

// One residual section with its descriptor table, parameters and known store.
struct Section {
  // Two descriptor columns of 16 entries each, stored column-major.
  std::vector<int32_t> struc = std::vector<int32_t>(16 * 2, 0);
  std::vector<double> sldet{0.0, 0.0};
  std::vector<double> gamma{1.0, 1.0, 1.0};
  std::vector<int64_t> locainv = std::vector<int64_t>(5, 0);
  std::vector<double> ainv;

  // Maps a 1-based (row, col) to (col - 1) * 16 + row - 1, so entry(3, 1) is struc[2].
  int32_t& entry(int32_t row, int32_t col) { return struc[static_cast<std::size_t>((col - 1) * 16 + row - 1)]; }
  // The views point into this Section's vectors. The Section must outlive the call, and none of
  // its vectors may be reassigned or resized after binding.
  void bind(mme::AssemblyArgs& a) {
    a.forms.struc = lumexa::View2<const int32_t>(struc.data(), 16, static_cast<int64_t>(struc.size() / 16));
    a.forms.ctx = &lumexa_test::context();
    a.sldet = lumexa::View1<const double>(sldet.data(), static_cast<int64_t>(sldet.size()));
    a.gamma = lumexa::View1<const double>(gamma.data(), static_cast<int64_t>(gamma.size()));
    a.forms.known.locainv = lumexa::View2<const int64_t>(locainv.data(), 5, static_cast<int64_t>(locainv.size() / 5));
    a.forms.known.ainv = lumexa::View1<const double>(ainv.data(), static_cast<int64_t>(ainv.size()));
  }
  // Identity residual of order nrec (descriptor column 1), scale parameter p (0: none).
  void identity(int32_t nrec, int32_t p, double logdet) {
    entry(1, 1) = nrec;
    entry(3, 1) = 0;
    // Entry 4 names a gamma position from 1. The tests divide by gamma[p - 1], so p 2 selects 4.0
    // in gamma {1, 4, 1}.
    entry(4, 1) = p;
    sldet[0] = logdet;
  }
  // Known diagonal (known matrix 1, storage form 8) holding these weights.
  void known_diagonal(const std::vector<double>& w, double logdet) {
    entry(1, 1) = static_cast<int32_t>(w.size());
    entry(3, 1) = -1;
    ainv.assign(3, 0.0);  // values start at position 4
    ainv.insert(ainv.end(), w.begin(), w.end());
    // The location entries give the order, storage form 8 and the first value at 1-based position
    // 4 of ainv, just after the three padding zeros.
    locainv = {static_cast<int64_t>(w.size()), 8, 4, 0, 0};
    sldet[0] = logdet;
  }
};

// Deterministic design: record r touches the response and a few equations chosen from r.
std::vector<Record> design(int32_t n, int32_t records, int32_t width) {
  std::vector<Record> out;
  for (int32_t r = 1; r <= records; ++r) {
    Record rec{{1, 1.0 + 0.37 * r - 0.011 * r * r}};
    // Equations ascend in steps of 1 to 3 and stop at the first one past n. For r 1 and n 5 the
    // response is 1.359, the start 1 + 7 % 3 = 2 steps to equation 5 (value 1.0), and the next
    // step to 8 ends the record.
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
    // dense_row is indexed by equation number from 1, so excluded equation e is cleared at w[e].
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
  // Resetting the shared error handler before and after each test keeps message counts from
  // carrying over between tests.
  void SetUp() override { lumexa_test::context().einfo = eh::error_handler(); }
  void TearDown() override { lumexa_test::context().einfo = eh::error_handler(); }
};

mme::AssemblyArgs args_for(StoreFixture& f, DesignFixture& d, Section& sec, double sigma2, double* logdet) {
  mme::AssemblyArgs a;
  a.store = &f.s;
  a.rows = d.rows();
  a.nrec = d.records();
  // The residual is read from descriptor column 1, and logdet points at the caller's running
  // total.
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
    // This is the weight expected per record: 1 / sigma2, divided by gamma[p - 1] when a scale
    // parameter is named. For the identity-with-parameter case that is 1 / 2 / 4 = 0.125.
    std::vector<double> mult(static_cast<std::size_t>(c.records), 1.0 / c.sigma2 / (c.p ? sec.gamma[c.p - 1] : 1.0));
    int32_t zero = 0;
    for (std::size_t r = 0; r < c.known.size(); ++r) {
      mult[r] *= c.known[r];
      // A zero known weight removes its record, and the count of such records must match
      // a.skipped.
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
  // With sigma2 2 and an identity residual every product is halved; for example (7, 3) holds 2 x 5
  // / 2 = 5. Only cells with i >= j are listed, matching the sum below.
  const Cell cells[] = {{1, 1, y * y / 2}, {3, 1, y * x3 / 2}, {3, 3, x3 * x3 / 2},
                        {7, 1, y * x7 / 2}, {7, 3, x3 * x7 / 2}, {7, 7, x7 * x7 / 2}};
  double total = 0.0;
  for (const auto& c : cells) {
    EXPECT_EQ(m(c.i, c.j), c.v) << c.i << ',' << c.j;
    total += c.v;
  }
  double all = 0.0;
  // The sum covers the lower triangle, which holds each product once.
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
    // The starting 10 is added to, not replaced. The stored 0.75 enters scaled by records over
    // structure order (5 / 5), and above the floor 5 ln sigma2 is added too; for sigma2 2 that
    // gives 10 + 0.75 + 5 ln 2.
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
  // The doubles' storage is viewed as twice as many integers, two per equation, so marks supplies
  // pairs for equations 0 to n.
  lumexa::IntView1 mv(marks.data(), 2 * static_cast<int64_t>(marks.size()));
  for (int32_t e : {2, 6}) mv.set(2 * e, 1);  // second number of pair e
  double logdet = 0.0;
  mme::AssemblyArgs a = args_for(f, d, sec, 1.0, &logdet);
  a.exclusion = mme::PairArray(mv);
  mme::w6vxxs(a);
  ASSERT_EQ(a.status, 0);
  // The reference simply zeroes equations 2 and 6 in every design row.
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
    // With rrs_offset 1, record i sits at packed row q = 1 + n + i, and q(q + 1) / 2 is the
    // 1-based position of its diagonal. For n 4, record 1 is read at q 6, position 21, and must
    // hold weight 3 over sigma2 2.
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
  // Each record pairs equation 1 with equation r % 39 + 2, so 40 records spread over equations 2
  // to 40.
  for (int32_t r = 1; r <= 40; ++r) many.push_back({{1, 1.0}, {1 + r % 39 + 1, 1.0}});
  const std::vector<Case> cases = {
      {"store full past a third", 41, 1, 300, many, 0, 6, 1},
      {"store too small for its heads", 41, 1, 40, many, 0, 6, 1},
      // 150 dense equations, then one sparse row of 151 cells into 160 cells with 50 in use.
      {"one wide record fills the arrays", 200, 150, 11646, {wide}, 0, 6, 1},
      {"equation above n", 5, 1, 400, {{{1, 1.0}, {6, 1.0}}}, 0, 130, 0},
      {"equations not ascending", 5, 1, 400, {{{1, 1.0}, {4, 1.0}, {3, 1.0}}}, 0, 130, 0},
      {"multivariate section without its trait structure", 5, 1, 400, {{{1, 1.0}, {3, 1.0}}}, 2, 119, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lumexa_test::context().einfo = eh::error_handler();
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
    // The store's count may reach the larger of its capacity and the n - nd sparse row heads, and
    // no further.
    EXPECT_LE(f.s.count, std::max<int64_t>(f.s.capacity, c.n - c.nd));
    EXPECT_TRUE(f.guard_intact());
  }
}

namespace {

using oracle::Dense;

Dense ar1(int32_t d, double rho) {
  Dense a(d);
  for (int32_t i = 1; i <= d; ++i)
    for (int32_t j = 1; j <= d; ++j) a(i, j) = std::pow(rho, std::abs(i - j));
  return a;
}

Dense kron(const Dense& a, const Dense& b) {
  Dense k(a.n * b.n);
  for (int32_t i = 1; i <= a.n; ++i)
    for (int32_t j = 1; j <= a.n; ++j)
      for (int32_t r = 1; r <= b.n; ++r)
        for (int32_t c = 1; c <= b.n; ++c) k((i - 1) * b.n + r, (j - 1) * b.n + c) = a(i, j) * b(r, c);
  return k;
}

// W' Rinv W over the given records (all when `keep` is empty), W the records' design rows.
Full dense_wrw(const DesignFixture& d, int32_t n, const Dense& rinv, const std::vector<int32_t>& keep = {}) {
  // rinv is indexed by position in recs, not by record number. With `keep` given, rinv must be the
  // inverse over exactly those records, in the same order.
  std::vector<int32_t> recs = keep;
  if (recs.empty())
    for (int32_t r = 1; r <= d.records(); ++r) recs.push_back(r);
  std::vector<std::vector<double>> w;
  for (int32_t r : recs) w.push_back(d.dense_row(r, n));
  Full f(n);
  for (std::size_t a = 0; a < recs.size(); ++a)
    for (std::size_t b = 0; b < recs.size(); ++b) {
      const double x = rinv(static_cast<int32_t>(a) + 1, static_cast<int32_t>(b) + 1);
      if (x == 0.0) continue;
      for (int32_t i = 1; i <= n; ++i)
        for (int32_t j = 1; j <= n; ++j) f(i, j) += w[a][i] * x * w[b][j];
    }
  return f;
}

// Structured residual sections: descriptor columns, inverse forms in a work vector, scratch.
struct Structured {
  std::vector<int32_t> struc = std::vector<int32_t>(16 * 3, 0);
  // For each descriptor column, srec holds six location entries.
  std::vector<int64_t> srec = std::vector<int64_t>(6 * 3, 0);
  std::vector<double> work = std::vector<double>(1200, 0.0);
  std::vector<double> sldet = std::vector<double>(3, 0.0);
  std::vector<double> gamma{1.0, 1.5};
  std::vector<int64_t> locainv = std::vector<int64_t>(5, 0);
  std::vector<double> ainv;
  // There are two patterns of six entries each: entry 4 is the storage form and entry 6 is the
  // work position of its data.
  std::vector<int64_t> patterns = std::vector<int64_t>(6 * 2, 0);
  std::vector<int32_t> unit_pattern;
  std::vector<double> scratch = std::vector<double>(1000, 0.0);
  std::vector<int32_t> iscratch = std::vector<int32_t>(1000, 0);
  // Positions count from 1, and put hands out consecutive ones.
  int64_t next = 1;  // next free work position

  int32_t& st(int32_t row, int32_t col) { return struc[static_cast<std::size_t>((col - 1) * 16 + row - 1)]; }
  // Stores `v` from the next free work position; returns that position.
  int64_t put(const std::vector<double>& v) {
    const int64_t at = next;
    for (double x : v) work[static_cast<std::size_t>(next++ - 1)] = x;
    return at;
  }
  void structure(int32_t c, int32_t d, int32_t code, int64_t form, int64_t scaling, int64_t data) {
    st(1, c) = d;
    st(3, c) = code;
    st(15, c) = 1;
    // Entries 4, 5 and 6 (1-based) of the column's srec take the storage form, the scaling
    // position and the data position; entries 1 to 3 stay zero.
    srec[static_cast<std::size_t>((c - 1) * 6 + 3)] = form;
    srec[static_cast<std::size_t>((c - 1) * 6 + 4)] = scaling;
    srec[static_cast<std::size_t>((c - 1) * 6 + 5)] = data;
  }
  void bind(mme::AssemblyArgs& a) {
    a.forms.struc = lumexa::View2<const int32_t>(struc.data(), 16, 3);
    a.forms.ctx = &lumexa_test::context();
    a.forms.srec = lumexa::View2<const int64_t>(srec.data(), 6, 3);
    a.forms.work = lumexa::View1<const double>(work.data(), static_cast<int64_t>(work.size()));
    a.sldet = lumexa::View1<const double>(sldet.data(), 3);
    a.gamma = lumexa::View1<const double>(gamma.data(), static_cast<int64_t>(gamma.size()));
    a.forms.known.locainv = lumexa::View2<const int64_t>(locainv.data(), 5, static_cast<int64_t>(locainv.size() / 5));
    a.forms.known.ainv = lumexa::View1<const double>(ainv.data(), static_cast<int64_t>(ainv.size()));
    a.pattern_forms = lumexa::View2<const int64_t>(patterns.data(), 6, 2);
    a.unit_pattern = lumexa::View1<const int32_t>(unit_pattern.data(), static_cast<int64_t>(unit_pattern.size()));
    a.scratch = lumexa::View1<double>(scratch.data(), static_cast<int64_t>(scratch.size()));
    a.iscratch = lumexa::View1<int32_t>(iscratch.data(), static_cast<int64_t>(iscratch.size()));
  }
};

std::vector<double> packed(const Dense& m) { return oracle::pack(m); }

// Inverse of AR1(rho) of order d as its three bands: diagonal then sub-diagonal.
std::vector<double> ar1_inverse_bands(int32_t d, double rho) {
  // The inverse of AR1 is tridiagonal. For rho 0.6, k is 1.5625, the two end diagonals are k, the
  // middle ones are 1.36 k = 2.125, and the off-diagonals are -0.9375.
  const double k = 1.0 / (1.0 - rho * rho);
  std::vector<double> v;
  for (int32_t i = 1; i <= d; ++i) v.push_back((i == 1 || i == d) ? k : (1.0 + rho * rho) * k);
  for (int32_t i = 1; i < d; ++i) v.push_back(-rho * k);
  return v;
}

void expect_close(const Full& got, const Full& want, double rel, const std::string& name) {
  double scale = 0.0;
  // The tolerance is absolute, rel times the largest reference magnitude, so small cells are held
  // to the scale of the big ones.
  for (double x : want.v) scale = std::max(scale, std::fabs(x));
  for (int32_t i = 1; i <= got.n; ++i)
    for (int32_t j = 1; j <= got.n; ++j)
      EXPECT_NEAR(got(i, j), want(i, j), rel * scale) << name << " (" << i << ',' << j << ')';
}

}  // namespace

TEST_F(Assembly, StructuredResidualsEqualTheDenseProducts) {
  enum Kind { kAr1Packed, kAr1Bands, kGrid, kDiagonal, kHeterogeneous, kWeighted };
  struct Case {
    std::string name;
    Kind kind;
  };
  const Case cases[] = {{"AR1, packed inverse", kAr1Packed},
                        {"AR1, banded inverse", kAr1Bands},
                        {"AR1 x AR1 on a 3 x 4 grid", kGrid},
                        {"diagonal with heterogeneous variances", kDiagonal},
                        {"identity with heterogeneous scaling", kHeterogeneous},
                        {"AR1 with record weights", kWeighted}};
  const std::vector<double> var = {0.5, 2.0, 1.25, 3.0, 0.75, 1.5};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t n = 10;
    const double sigma2 = 2.0;
    const int32_t nrec = c.kind == kGrid ? 12 : 6;
    StoreFixture f(n, 3, 6000);
    DesignFixture d;
    for (const auto& rec : design(n, nrec, 4)) d.add(rec);
    Structured st;
    Dense r;  // R / sigma^2
    int32_t ncomp = 1;
    switch (c.kind) {
      case kAr1Packed:
      case kWeighted:
        r = ar1(6, 0.6);
        // Descriptor code 3 with storage form 9 takes the whole inverse packed as a triangle; form
        // 3 below takes only its bands.
        st.structure(1, 6, 3, 9, 0, st.put(packed(oracle::inverse(r))));
        break;
      case kAr1Bands:
        r = ar1(6, -0.45);
        st.structure(1, 6, 3, 3, 0, st.put(ar1_inverse_bands(6, -0.45)));
        break;
      case kGrid: {
        r = kron(ar1(3, 0.5), ar1(4, -0.3));
        st.structure(1, 3, 3, 9, 0, st.put(packed(oracle::inverse(ar1(3, 0.5)))));
        st.structure(2, 4, 3, 3, 0, st.put(ar1_inverse_bands(4, -0.3)));
        // Each grid component carries its own log-determinant, and the reference is log|R| of
        // their Kronecker product.
        st.sldet[0] = oracle::log_abs_det(ar1(3, 0.5));
        st.sldet[1] = oracle::log_abs_det(ar1(4, -0.3));
        ncomp = 2;
        break;
      }
      case kDiagonal:
      case kHeterogeneous: {
        r = Dense(6);
        std::vector<double> inv, t;
        for (int32_t i = 1; i <= 6; ++i) {
          r(i, i) = var[i - 1];
          inv.push_back(1.0 / var[i - 1]);
          t.push_back(1.0 / std::sqrt(var[i - 1]));
        }
        if (c.kind == kDiagonal) {
          // The diagonal inverse uses code 2 with storage form 8, the weights 1 / var read from
          // the data position.
          st.structure(1, 6, 2, 8, 0, st.put(inv));
        } else {
          const int64_t one = st.put({1.0});
          // The scaling values go from position 1001 onward, clear of the single 1.0 that is the
          // identity's data. The expected inverse diag(1 / var) equals t_i t_j on the identity's
          // diagonal.
          st.next = 1001;
          st.structure(1, 6, 2, 0, st.put(t), one);
        }
        break;
      }
    }
    if (c.kind != kGrid) st.sldet[0] = oracle::log_abs_det(r);
    Dense rinv = oracle::inverse(r);
    // r holds R / sigma^2, so its inverse is divided by sigma2 to give the inverse of R.
    for (double& x : rinv.v) x /= sigma2;
    mme::AssemblyArgs a;
    a.store = &f.s;
    a.rows = d.rows();
    a.nrec = nrec;
    a.struc_col = 1;
    a.ncomp = ncomp;
    a.sigma2 = sigma2;
    double logdet = 0.0;
    a.logdet = &logdet;
    st.bind(a);
    if (c.kind == kWeighted) {
      const std::vector<double> w = {1.0, 0.5, 2.0, 1.5, 0.8, 1.2};
      // weight_base is chosen so that weight_base + weight_offset is one position before w's first
      // value.
      a.weight_base = st.put(w) - 1 - 7;
      a.weight_offset = 7;
      a.forms.work = lumexa::View1<const double>(st.work.data(), static_cast<int64_t>(st.work.size()));
      for (int32_t i = 1; i <= 6; ++i)
        for (int32_t j = 1; j <= 6; ++j) rinv(i, j) *= w[i - 1] * w[j - 1];
    }
    std::vector<double> rrs;
    if (c.kind == kAr1Packed) {
      const int64_t top = n + nrec;
      // The record-row store covers the packed triangle of order n + nrec, so every record row
      // fits after the n equations.
      rrs.assign(static_cast<std::size_t>(top * (top + 1) / 2), 0.0);
      a.store_rows = true;
      a.rrs = lumexa::View1<double>(rrs.data(), static_cast<int64_t>(rrs.size()));
    }
    mme::w6vxxs(a);
    ASSERT_EQ(a.status, 0);
    expect_close(mme_test::to_full(f.s), dense_wrw(d, n, rinv), 1e-13, c.name);
    // The record-row store holds each record's combined row x_i = sum_j r_ij w_j.
    for (int32_t i = 1; i <= (rrs.empty() ? 0 : nrec); ++i) {
      const int64_t q = n + i;
      for (int32_t e = 1; e <= n; ++e) {
        double x = 0.0;
        for (int32_t j = 1; j <= nrec; ++j) x += rinv(i, j) * d.dense_row(j, n)[static_cast<std::size_t>(e)];
        // Column q of the packed triangle starts after q(q - 1) / 2 entries, so (e, q) is at
        // 0-based q(q - 1) / 2 + e - 1. With n 10, record 1's column 11 begins at 55.
        EXPECT_NEAR(rrs[static_cast<std::size_t>(q * (q - 1) / 2 + e - 1)], x, 1e-13) << i << ' ' << e;
      }
    }
    EXPECT_EQ(mme_test::check_rows(f.s), "");
    Dense rfull = r;
    // r is scaled back up by sigma2 to give the full residual, whose log-determinant is compared
    // with the accumulated logdet.
    for (double& x : rfull.v) x *= sigma2;
    EXPECT_NEAR(logdet, oracle::log_abs_det(rfull), 1e-12) << "log|R|";
    EXPECT_TRUE(f.guard_intact());
  }
}

TEST_F(Assembly, MultivariateUnitsEqualTheDenseProducts) {
  // Two traits on five units; unit 3 misses trait 2, whose record holds the missing-value code.
  const double kMissing = -999.25;
  const int32_t units = 5, n = 4 + units;
  const Dense sigma = oracle::from_rows({{2.0, 0.6}, {0.6, 1.5}});
  struct Case {
    std::string name;
    double sigma2;
    int32_t scale_param;  // descriptor entry 2 = 1 with entry 4 = 2 (gamma 1.5), or 0
  };
  const Case cases[] = {{"unit residual scale", 1.0, 0}, {"scaled by sigma^2 and a parameter", 2.0, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f(n, 3, 6000);
    DesignFixture d;
    std::vector<int32_t> present;
    for (int32_t u = 1; u <= units; ++u)
      for (int32_t t = 1; t <= 2; ++t) {
        const bool missing = u == 3 && t == 2;
        const double y = missing ? kMissing : 1.0 + 0.7 * u - 0.4 * t + 0.05 * u * u;
        d.add({{1, y}, {1 + t, 1.0}, {4, (0.3 * u - 1.0) * t}, {4 + u, 1.0}});
        if (!missing) present.push_back(d.records());
      }
    Structured st;
    st.structure(1, units * 2, 0, 0, 0, 0);  // the section: identity over the records
    st.st(2, 1) = c.scale_param != 0 ? 1 : 0;
    st.st(4, 1) = c.scale_param;
    st.structure(2, 2, 9, 9, 0, 0);  // the trait structure (US)
    const int64_t both = st.put(packed(oracle::inverse(sigma)));
    Dense one(2);
    one(1, 1) = 1.0 / sigma(1, 1);
    const int64_t first_only = st.put(packed(one));
    // Each pattern's entry 4 is form 9 and its entry 6 the packed inverse's position. Unit 3 takes
    // pattern 2, which inverts only trait 1's variance.
    st.patterns = {0, 0, 0, 9, 0, both, 0, 0, 0, 9, 0, first_only};
    st.unit_pattern = {1, 1, 2, 1, 1};
    // In the parameter case the scale is sigma2 times gamma[1]: 2 x 1.5 = 3.
    const double scale = c.sigma2 * (c.scale_param != 0 ? st.gamma[1] : 1.0);
    // R over the present records: blocks of sigma (the missing trait's row and column gone).
    const int32_t np = static_cast<int32_t>(present.size());
    Dense r(np);
    for (int32_t a = 1; a <= np; ++a)
      for (int32_t b = 1; b <= np; ++b) {
        const int32_t ra = present[a - 1], rb = present[b - 1];
        // Records 2u - 1 and 2u belong to unit u with traits 1 and 2. Only records of the same
        // unit are correlated, through sigma.
        if ((ra - 1) / 2 == (rb - 1) / 2) r(a, b) = scale * sigma((ra - 1) % 2 + 1, (rb - 1) % 2 + 1);
      }
    // Four complete units each contribute log|sigma|, and unit 3 contributes only the log of trait
    // 1's variance.
    st.sldet[0] = 4 * oracle::log_abs_det(sigma) + std::log(sigma(1, 1));
    mme::AssemblyArgs a;
    a.store = &f.s;
    a.rows = d.rows();
    a.nrec = d.records();
    a.struc_col = 1;
    a.ntraits = 2;
    a.sigma2 = c.sigma2;
    a.missing = kMissing;
    double logdet = 0.0;
    a.logdet = &logdet;
    st.bind(a);
    mme::w6vxxs(a);
    ASSERT_EQ(a.status, 0);
    // The single missing-value record is skipped, not assembled.
    EXPECT_EQ(a.skipped, 1);
    expect_close(mme_test::to_full(f.s), dense_wrw(d, n, oracle::inverse(r), present), 1e-13, c.name);
    EXPECT_EQ(mme_test::check_rows(f.s), "");
    EXPECT_NEAR(logdet, oracle::log_abs_det(r), 1e-12) << "log|R|";
  }
}

TEST_F(Assembly, MultivariateFaults) {
  struct Case {
    std::string name;
    int32_t code;        // model code of the section's structure
    int64_t fifth;       // fifth location entry of known matrix 1
    int64_t words;
    bool print;
    int32_t status;
    std::string message;
  };
  // Code 3 in the section is refused with status 1001, and the message is only counted when print
  // is on. A 40-word store gives status 6 in the multivariate path.
  const Case cases[] = {
      {"parametric section structure", 3, 0, 6000, true, 1001, "Invalid Multivariate Error Structure"},
      {"known matrix with fifth entry 1", -1, 1, 6000, false, 1001, ""},
      {"store full", 0, 0, 40, false, 6, "Out of Memory forming SSP (MultiV)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lumexa_test::context().einfo = eh::error_handler();
    const int32_t n = 12;
    StoreFixture f(n, 1, c.words);
    DesignFixture d;
    for (int32_t u = 1; u <= 4; ++u)
      for (int32_t t = 1; t <= 2; ++t) d.add({{1, 1.0 * u + t}, {1 + t, 1.0}, {3 + u, 1.0}, {7 + u, 0.5}});
    Structured st;
    st.structure(1, 8, c.code, 0, 0, 0);
    st.structure(2, 2, 9, 9, 0, st.put({2.0, 0.5, 1.0}));
    st.patterns = {0, 0, 0, 9, 0, 1, 0, 0, 0, 0, 0, 0};
    st.unit_pattern = {1, 1, 1, 1};
    // Known matrix 1 is declared as order 8, storage form 8, starting at position 1, with the
    // case's fifth entry.
    st.locainv = {8, 8, 1, 0, c.fifth};
    st.ainv.assign(8, 1.0);
    mme::AssemblyArgs a;
    a.store = &f.s;
    a.rows = d.rows();
    a.nrec = 8;
    a.struc_col = 1;
    a.ntraits = 2;
    a.print = c.print;
    st.bind(a);
    mme::w6vxxs(a);
    EXPECT_EQ(a.status, c.status);
    if (!c.message.empty()) {
      EXPECT_EQ(mme_test::count_messages(c.message), 1);
    }
    EXPECT_TRUE(f.guard_intact());
  }
}

TEST_F(Assembly, UnitRowsOfTheResidualBlocks) {
  // Three units of two traits: patterns 1 (both traits), 2 (trait 1 only), 1; record weights.
  const Dense sigma = oracle::from_rows({{2.0, 0.6}, {0.6, 1.5}});
  const Dense inv = oracle::inverse(sigma);
  Structured st;
  st.structure(1, 6, 0, 0, 0, 0);
  st.structure(2, 2, 9, 9, 0, 0);
  const int64_t both = st.put(packed(inv));
  const int64_t first_only = st.put({1.0 / sigma(1, 1), 0.0, 0.0});
  st.patterns = {0, 0, 0, 9, 0, both, 0, 0, 0, 9, 0, first_only};
  st.unit_pattern = {1, 2, 1};
  const std::vector<double> w = {1.0, 0.5, 2.0, 1.5, 0.8, 1.2};
  // Record k's weight is then found at wb + k.
  const int64_t wb = st.put(w) - 1;
  mme::UnitForms f;
  f.struc = lumexa::View2<const int32_t>(st.struc.data(), 16, 3);
  f.trait_col = 2;
  f.section_col = 1;
  f.unit_pattern = lumexa::View1<const int32_t>(st.unit_pattern.data(), 3);
  f.pattern_forms = lumexa::View2<const int64_t>(st.patterns.data(), 6, 2);
  f.work = lumexa::View1<const double>(st.work.data(), static_cast<int64_t>(st.work.size()));
  f.weight_base = wb;
  f.ctx = &lumexa_test::context();
  std::vector<double> block(6, -1.0), rv(2);
  std::vector<int32_t> rc(2), cursors(2);
  structure_rows::Row row{lumexa::View1<double>(rv.data(), 2), lumexa::View1<int32_t>(rc.data(), 2), 0};
  for (int32_t t = 1; t <= 2; ++t) {
    int32_t fault = 0;
    ASSERT_EQ(mme::w6vxxm(lumexa::View2<double>(block.data(), 2, 3), t, 3, f, row,
                          lumexa::View1<int32_t>(cursors.data(), 2), fault),
              0);
    // The block is laid out as trait j by unit u. Unit u's row t is its pattern inverse scaled by
    // the weights of records 2(u - 1) + t and 2(u - 1) + j.
    for (int32_t u = 1; u <= 3; ++u)
      for (int32_t j = 1; j <= 2; ++j) {
        // Unit 2 uses pattern 2, whose packed {1 / sigma11, 0, 0} leaves only (1, 1) nonzero.
        const double b = u == 2 ? (t == 1 && j == 1 ? 1.0 / sigma(1, 1) : 0.0) : inv(t, j);
        const double want = b * w[static_cast<std::size_t>((u - 1) * 2 + t - 1)] * w[static_cast<std::size_t>((u - 1) * 2 + j - 1)];
        EXPECT_NEAR(block[static_cast<std::size_t>((u - 1) * 2 + j - 1)], want, 1e-15) << t << ' ' << u << ' ' << j;
      }
  }
  // A banded known block per unit (known matrix 1, storage form 3, fifth entry d): pair t of
  // unit u holds (element (t, t-1), element (t, t)).
  st.structure(1, 6, -1, 0, 0, 0);
  st.locainv = {6, 3, 1, 0, 2};
  st.ainv = {9.0, 4.0, -1.0, 5.0, 9.0, 6.0, -2.0, 7.0, 9.0, 8.0, -3.0, 9.5};
  f.known.locainv = lumexa::View2<const int64_t>(st.locainv.data(), 5, 1);
  f.known.ainv = lumexa::View1<const double>(st.ainv.data(), 12);
  // With weight_base 0 the block comes out unweighted, as the expected values show.
  f.weight_base = 0;
  int32_t fault = 0;
  ASSERT_EQ(mme::w6vxxm(lumexa::View2<double>(block.data(), 2, 3), 2, 3, f, row,
                        lumexa::View1<int32_t>(cursors.data(), 2), fault),
            0);
  // Row 2 of unit u's block is record 2u's pair, found at ainv positions 4u - 1 and 4u; unit 1
  // gives (-1, 5).
  const std::vector<double> want = {-1.0, 5.0, -2.0, 7.0, -3.0, 9.5};
  EXPECT_EQ(block, want);
}
