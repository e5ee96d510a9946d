#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/api/error_handler.h"
#include "engine/equations/assembly.h"
#include "engine/equations/ginverse_insert.h"
#include "mme_fixture.h"

namespace eh = error_handler_type;
using mme_test::DesignFixture;
using mme_test::Full;
using mme_test::StoreFixture;

namespace {

using Dense = std::vector<std::vector<double>>;  // 0-based square matrix

// The records, structures and stored forms that the insertion reads.
struct Model {
  std::vector<int32_t> size, group, link;
  std::vector<double> gamma{1.0, 1.0, 4.0, 2.0};
  std::vector<int32_t> struc = std::vector<int32_t>(16 * 4, 0);
  std::vector<int64_t> srec = std::vector<int64_t>(6 * 4, 0);
  std::vector<double> work = std::vector<double>(200, 0.0);
  std::vector<int64_t> locainv = std::vector<int64_t>(5 * 2, 0);
  std::vector<double> ainv;
  std::vector<int32_t> llainv;
  std::vector<double> scratch = std::vector<double>(400, 0.0);
  std::vector<int32_t> iscratch = std::vector<int32_t>(400, 0);
  int32_t factor_flag = 0;

  int32_t& st(int32_t row, int32_t col) { return struc[static_cast<std::size_t>((col - 1) * 16 + row - 1)]; }
  int64_t& rec(int32_t word, int32_t col) { return srec[static_cast<std::size_t>((col - 1) * 6 + word - 1)]; }
  void term(int32_t n, int32_t g, int32_t l) {
    size.push_back(n);
    group.push_back(g);
    link.push_back(l);
  }
  // Structure column c: order d, model code, inverse form (form code, scaling, data word).
  void structure(int32_t c, int32_t d, int32_t code, int64_t form, int64_t scaling, int64_t data) {
    st(1, c) = d;
    st(2, c) = 1;
    st(3, c) = code;
    st(15, c) = 1;
    rec(4, c) = form;
    rec(5, c) = scaling;
    rec(6, c) = data;
  }
  // Known matrix k as a dense symmetric matrix in storage form 7, 8 or 9.
  void known(int32_t k, const Dense& m, int32_t form) {
    const int32_t n = static_cast<int32_t>(m.size());
    const int64_t start = static_cast<int64_t>(ainv.size()) + 1;
    const int64_t lstart = static_cast<int64_t>(llainv.size()) + 1;
    if (form == 8) {
      for (int32_t i = 0; i < n; ++i) ainv.push_back(m[i][i]);
    } else if (form == 9) {
      for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j) ainv.push_back(m[i][j]);
    } else {
      std::vector<int32_t> offsets, cols;
      for (int32_t i = 0; i < n; ++i) {
        offsets.push_back(static_cast<int32_t>(cols.size()));
        for (int32_t j = 0; j <= i; ++j)
          if (m[i][j] != 0.0 || j == i) {
            cols.push_back(j + 1);
            ainv.push_back(m[i][j]);
          }
      }
      llainv.insert(llainv.end(), offsets.begin(), offsets.end());
      llainv.insert(llainv.end(), cols.begin(), cols.end());
    }
    int64_t* l = &locainv[static_cast<std::size_t>((k - 1) * 5)];
    l[0] = n;
    l[1] = form;
    l[2] = start;
    l[3] = form == 7 ? lstart : 0;
    l[4] = 0;
  }
  mme::GinvArgs args(mme::Store& s) {
    mme::GinvArgs a;
    a.store = &s;
    a.nterms = static_cast<int32_t>(size.size());
    a.term_size = lumexa::View1<const int32_t>(size.data(), a.nterms);
    a.term_group = lumexa::View1<const int32_t>(group.data(), a.nterms);
    a.term_link = lumexa::View1<const int32_t>(link.data(), a.nterms);
    a.current_group = 1;
    a.gamma = lumexa::View1<const double>(gamma.data(), static_cast<int64_t>(gamma.size()));
    a.struc = lumexa::View2<const int32_t>(struc.data(), 16, 4);
    a.srec = lumexa::View2<const int64_t>(srec.data(), 6, 4);
    a.work = lumexa::View1<const double>(work.data(), static_cast<int64_t>(work.size()));
    a.locainv = lumexa::View2<const int64_t>(locainv.data(), 5, 2);
    a.ainv = lumexa::View1<const double>(ainv.data(), static_cast<int64_t>(ainv.size()));
    a.llainv = lumexa::View1<const int32_t>(llainv.data(), static_cast<int64_t>(llainv.size()));
    a.factor_flag = &factor_flag;
    a.scratch = lumexa::View1<double>(scratch.data(), static_cast<int64_t>(scratch.size()));
    a.iscratch = lumexa::View1<int32_t>(iscratch.data(), static_cast<int64_t>(iscratch.size()));
    return a;
  }
};

// Sums of squares and products of a few records over equations 1..n (identity residual, sigma^2 1).
void assemble(StoreFixture& f, DesignFixture& d) {
  std::vector<int32_t> struc(16, 0);
  struc[0] = d.records();
  std::vector<double> sldet{0.0};
  double logdet = 0.0;
  mme::AssemblyArgs a;
  a.store = &f.s;
  a.rows = d.rows();
  a.nrec = d.records();
  a.struc_col = 1;
  a.struc = lumexa::View2<const int32_t>(struc.data(), 16, 1);
  a.sldet = lumexa::View1<const double>(sldet.data(), 1);
  a.logdet = &logdet;
  mme::w6vxxs(a);
  ASSERT_EQ(a.status, 0);
}

DesignFixture records_over(int32_t n, const std::vector<int32_t>& skip) {
  DesignFixture d;
  for (int32_t r = 1; r <= 6; ++r) {
    std::vector<std::pair<int32_t, double>> rec{{1, 0.5 * r}};
    for (int32_t e = 2; e <= n; ++e) {
      bool s = false;
      for (int32_t k : skip) s = s || k == e;
      if (!s && (e + r) % 3 != 0) rec.emplace_back(e, 1.0 + 0.1 * ((e * r) % 7));
    }
    d.add(rec);
  }
  return d;
}

Dense kron(const Dense& a, const Dense& b) {
  const std::size_t p = a.size(), q = b.size();
  Dense k(p * q, std::vector<double>(p * q, 0.0));
  for (std::size_t i = 0; i < p; ++i)
    for (std::size_t j = 0; j < p; ++j)
      for (std::size_t r = 0; r < q; ++r)
        for (std::size_t s = 0; s < q; ++s) k[i * q + r][j * q + s] = a[i][j] * b[r][s];
  return k;
}

void add_block(Full& f, int32_t o, const Dense& g, double scale) {
  for (std::size_t i = 0; i < g.size(); ++i)
    for (std::size_t j = 0; j < g.size(); ++j) f(o + 1 + static_cast<int32_t>(i), o + 1 + static_cast<int32_t>(j)) += scale * g[i][j];
}

void expect_same(const Full& got, const Full& want) {
  for (int32_t i = 1; i <= got.n; ++i)
    for (int32_t j = 1; j <= got.n; ++j)
      EXPECT_NEAR(got(i, j), want(i, j), 1e-12 * (1.0 + std::fabs(want(i, j)))) << '(' << i << ',' << j << ')';
}

const Dense kA = {{2.0, -1.0, 0.0, 0.5}, {-1.0, 3.0, 0.0, 0.0}, {0.0, 0.0, 1.5, -0.5}, {0.5, 0.0, -0.5, 2.5}};

class Ginverse : public ::testing::Test {
 protected:
  void SetUp() override { eh::einfo = eh::error_handler(); }
  void TearDown() override { eh::einfo = eh::error_handler(); }
};

}  // namespace

TEST_F(Ginverse, ScaledIdentityAddsTheInverseVarianceToTheDiagonalOnly) {
  struct Case {
    std::string name;
    double gamma3;
    int32_t term_group;  // group of the second random term (current group 1)
    double second;       // what its diagonal gets
  };
  const Case cases[] = {
      {"gamma 4", 4.0, 0, 0.5},
      {"gamma 0 adds nothing", 0.0, 1, 0.5},
      {"other group passed over", 4.0, 2, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Equations: 1 response, 2-3 fixed, 4-7 random (link 3), 8-10 random (link 4).
    const int32_t n = 10;
    StoreFixture f(n, 5, 4000);
    DesignFixture d = records_over(n, {6, 9});  // rows 6 and 9 never started by assembly
    assemble(f, d);
    const Full before = mme_test::to_full(f.s);
    Model m;
    m.gamma[2] = c.gamma3;
    m.term(2, 0, 0);
    m.term(4, 0, 3);
    m.term(3, c.term_group, 4);
    mme::GinvArgs a = m.args(f.s);
    mme::w6vxxg(a);
    ASSERT_EQ(a.status, 0);
    Full want = before;
    for (int32_t e = 4; e <= 7; ++e) want(e, e) += c.gamma3 != 0.0 ? 0.25 : 0.0;
    for (int32_t e = 8; e <= 10; ++e) want(e, e) += c.second;
    expect_same(mme_test::to_full(f.s), want);
    EXPECT_EQ(mme_test::check_rows(f.s), "");
  }
}

TEST_F(Ginverse, KnownMatrixInEveryStorageFormGivesTheDenseBlock) {
  const Dense diag = {{2.0, 0, 0, 0}, {0, 3.0, 0, 0}, {0, 0, 1.5, 0}, {0, 0, 0, 2.5}};
  struct Case {
    int32_t form;
    int32_t ndense;   // 4: the term's first two equations lie in the dense block
    bool scaled;      // inverse form scale 1/sigma from the work vector, else data word 0 (scale 1)
  };
  const Case cases[] = {{9, 2, true}, {9, 4, true}, {7, 2, true}, {7, 4, false}, {8, 2, true}, {8, 4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("form " + std::to_string(c.form) + " ndense " + std::to_string(c.ndense));
    // Equations: 1 response, 2 fixed, 3-6 the known term.
    const int32_t n = 6;
    StoreFixture f(n, c.ndense, 4000);
    DesignFixture d = records_over(n, {5});
    assemble(f, d);
    Full want = mme_test::to_full(f.s);
    Model m;
    const Dense& k = c.form == 8 ? diag : kA;
    m.known(1, k, c.form);
    m.work[40] = 0.8;  // 1/sigma at work position 41
    m.structure(1, 4, -1, 0, 0, c.scaled ? 41 : 0);
    m.term(1, 0, 0);
    m.term(4, 0, 10001);
    mme::GinvArgs a = m.args(f.s);
    mme::w6vxxg(a);
    ASSERT_EQ(a.status, 0);
    add_block(want, 2, k, c.scaled ? 0.8 : 1.0);
    expect_same(mme_test::to_full(f.s), want);
    EXPECT_EQ(mme_test::check_rows(f.s), "");
    EXPECT_EQ(eh::einfo.count, 0);
  }
}

TEST_F(Ginverse, DirectProductsGiveTheKroneckerBlock) {
  const Dense us = {{2.0, -0.6}, {-0.6, 1.2}};
  struct Case {
    std::string name;
    int32_t last_form;   // 0 identity, 7 or 9 a known matrix
    int32_t first_code;  // 9 (US): the direct ways; 1 (a parametric code): product rows
  };
  // The two ways must give the same elements.
  const Case cases[] = {{"US x identity", 0, 9},          {"US x known sparse", 7, 9},
                        {"US x known packed", 9, 9},      {"rows: x identity", 0, 1},
                        {"rows: x known sparse", 7, 1},   {"rows: x known packed", 9, 1}};
  const Dense a3 = {{2.0, -1.0, 0.0}, {-1.0, 3.0, 0.5}, {0.0, 0.5, 1.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Equations: 1 response, 2 fixed, 3-8 the product term (trait slowest, level fastest).
    const int32_t n = 8;
    StoreFixture f(n, 2, 4000);
    DesignFixture d = records_over(n, {});
    assemble(f, d);
    Full want = mme_test::to_full(f.s);
    Model m;
    // Component 1: US of order 2, inverse packed at work 11..13, scaled by work(20) = 0.5.
    m.work[10] = us[0][0];
    m.work[11] = us[1][0];
    m.work[12] = us[1][1];
    m.work[19] = 0.5;
    m.structure(1, 2, c.first_code, 9, -20, 11);
    Dense second = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    m.work[30] = 0.25;
    if (c.last_form == 0) {
      m.structure(2, 3, 0, 0, 0, 31);  // identity scaled by 0.25
    } else {
      m.known(1, a3, c.last_form);
      m.structure(2, 3, -1, 0, 0, 31);
      second = a3;
    }
    m.term(1, 0, 0);
    m.term(6, 0, 20001);
    mme::GinvArgs a = m.args(f.s);
    mme::w6vxxg(a);
    ASSERT_EQ(a.status, 0);
    const Dense usn = {{0.5 * us[0][0], 0.5 * us[0][1]}, {0.5 * us[1][0], 0.5 * us[1][1]}};
    add_block(want, 2, kron(usn, second), 0.25);
    expect_same(mme_test::to_full(f.s), want);
    EXPECT_EQ(mme_test::check_rows(f.s), "");
  }
}

TEST_F(Ginverse, KnownSizeMismatchWarnsOnceAndUsesTheKnownOrder) {
  const int32_t n = 8;
  StoreFixture f(n, 2, 4000);
  DesignFixture d = records_over(n, {});
  assemble(f, d);
  Full want = mme_test::to_full(f.s);
  Model m;
  m.known(1, kA, 9);
  m.structure(1, 5, -1, 0, 0, 0);  // the structure says 5, the matrix holds 4
  m.term(1, 0, 0);
  m.term(5, 0, 10001);
  mme::GinvArgs a = m.args(f.s);
  mme::w6vxxg(a);
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(mme_test::count_messages("nrm/grm matrix is not the expected size"), 1);
  add_block(want, 2, kA, 1.0);
  expect_same(mme_test::to_full(f.s), want);
}

TEST_F(Ginverse, ZeroKnownDiagonalMakesANullEquationAndIsCheckedOnRequest) {
  struct Case {
    int32_t check;
    int warnings;
  };
  for (const auto& c : {Case{0, 0}, Case{1, 1}}) {
    eh::einfo = eh::error_handler();
    const int32_t n = 6;
    StoreFixture f(n, 2, 4000);
    DesignFixture d = records_over(n, {});
    assemble(f, d);
    Model m;
    m.known(1, {{2.0, 0, 0, 0}, {0, 0.0, 0, 0}, {0, 0, 1.5, 0}, {0, 0, 0, 2.5}}, 8);
    m.structure(1, 4, -1, 0, 0, 0);
    m.term(1, 0, 0);
    m.term(4, 0, 10001);
    mme::GinvArgs a = m.args(f.s);
    a.zero_diag_check = c.check;
    mme::w6vxxg(a);
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(mme_test::count_messages("Unexpected data when GRM diagonal element is ZERO"), c.warnings);
    // Equation 4 (row 2 of the matrix) became a null equation: head (-1, -2).
    EXPECT_EQ(f.s.links.col(f.s.head(4)), -1);
    EXPECT_EQ(f.s.links.next(f.s.head(4)), -2);
    EXPECT_EQ(mme::w6vxii(4, f.s.links, f.s.ndense, f.s.dsize), 0);
  }
}

TEST_F(Ginverse, FaultsEndTheInsertion) {
  struct Case {
    std::string name;
    int64_t words;
    int32_t link;
    int64_t scaling;  // scaling word of the component's inverse form
    int32_t status;
  };
  const Case cases[] = {
      {"count + n beyond the capacity", 30, 3, 0, 6},  // 13 cells, 6 heads in use
      {"store too small for its heads", 12, 3, 0, 6},
      {"heterogeneous scaling not yet readable", 4000, 20001, 1001, 119},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t n = 8;
    StoreFixture f(n, 2, c.words);
    Model m;
    m.work[10] = 1.0;
    m.work[11] = 0.0;
    m.work[12] = 1.0;
    m.structure(1, 2, 9, 9, c.scaling, 11);
    m.structure(2, 3, 0, 0, 0, 0);
    m.term(1, 0, 0);
    m.term(6, 0, c.link);
    mme::GinvArgs a = m.args(f.s);
    mme::w6vxxg(a);
    EXPECT_EQ(a.status, c.status);
    EXPECT_TRUE(f.guard_intact());
  }
}

TEST_F(Ginverse, ExtendedFactorAnalyticComponents) {
  struct Case {
    std::string name;
    int32_t factors;  // m; the order is 2 traits + m
    double psi1;      // first specific variance
    int32_t status;
    int32_t flag;
  };
  const Case cases[] = {
      {"every specific variance non-zero: the product is inserted", 1, 1.0, 0, 0},
      {"a zero specific variance needs the factor substitution", 1, 0.0, 119, -1},
      {"more than 100 factors", 101, 0.0, 315, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t order = 2 + c.factors;
    const int32_t n = 2 + order;
    StoreFixture f(n, 2, 40000);
    Model m;
    m.gamma = {1.0, c.psi1, 2.0, 0.5};
    // FA component first (position 1, descriptor entry 7 positive), inverse packed at work 11..
    m.work.assign(static_cast<std::size_t>(order * (order + 1) / 2 + 20), 0.0);
    Dense inv(static_cast<std::size_t>(order), std::vector<double>(static_cast<std::size_t>(order), 0.0));
    for (int32_t i = 0; i < order; ++i) {
      inv[i][i] = 2.0 + i;
      if (i > 0) inv[i][i - 1] = inv[i - 1][i] = -0.5;
    }
    for (int32_t i = 0; i < order; ++i)
      for (int32_t j = 0; j <= i; ++j) m.work[static_cast<std::size_t>(10 + i * (i + 1) / 2 + j)] = inv[i][j];
    m.structure(1, order, 15, 9, 0, 11);
    m.st(4, 1) = 2;
    m.st(6, 1) = c.factors;
    m.st(7, 1) = 1;
    m.structure(2, 1, 0, 0, 0, 0);  // identity of order 1
    m.scratch.assign(1000, 0.0);
    m.iscratch.assign(1000, 0);
    m.term(1, 0, 0);
    m.term(order, 0, 20001);
    Full want = mme_test::to_full(f.s);
    mme::GinvArgs a = m.args(f.s);
    mme::w6vxxg(a);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(m.factor_flag, c.flag);
    if (c.status == 0) {
      add_block(want, 2, inv, 1.0);
      expect_same(mme_test::to_full(f.s), want);
    }
    EXPECT_TRUE(f.guard_intact());
  }
}
