/*
 * Tests the insertion of inverse variance matrices into a stored system of sums of squares and
 * products. Each test assembles records into a StoreFixture with assemble and snapshots the store
 * as a full matrix. It then describes the terms and their variance structures in a Model, runs
 * mme::w6vxxg on the arguments from Model::args, and compares the store with the snapshot plus a
 * block built densely with kron, add_block and oracle inverses. Two tests call the lower-level
 * routines w6vxxr and the XFA recovery helpers directly, to check single product rows and the
 * equations dropped for zero specific variances.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <cstdint>
#include <string>
#include <vector>

#include "dense_oracle.h"
#include "engine/model/messages/error_handler.h"
#include "engine/equations/assembly.h"
#include "engine/equations/ginverse_insert.h"
#include "engine/model/text/diagnostic_output.h"
#include "mme_fixture.h"
#include "test_context.h"

namespace eh = error_handler_type;
using mme_test::DesignFixture;
using mme_test::Full;
using mme_test::StoreFixture;

namespace {

using Dense = std::vector<std::vector<double>>;  // 0-based square matrix

// The records, structures and stored forms that the insertion reads.
struct Model {
  // Parallel per-term vectors, one entry per term call. Terms take consecutive equations after the
  // response equation 1, so a first term of 2 equations covers equations 2-3.
  std::vector<int32_t> size, group, link;
  // Read by 1-based position through a term's code. In the first test, code 3 with gamma(3) = 4
  // adds 1/4 = 0.25 to each diagonal, and code 4 with gamma(4) = 2 adds 0.5.
  std::vector<double> gamma{1.0, 1.0, 4.0, 2.0};
  // 16 words for each of 4 structure columns, column-major. It is read only through st and through
  // the 16 x 4 view in args, so reassignments must keep this length.
  std::vector<int32_t> struc = std::vector<int32_t>(16 * 4, 0);
  // 6 words for each of 4 structure columns. Words 4-6 hold the inverse form written by structure.
  std::vector<int64_t> srec = std::vector<int64_t>(6 * 4, 0);
  // Tests write 1-based work position p as work[p - 1]. args takes the size current at call time,
  // so a resize made earlier, as in the heterogeneous case, is seen.
  std::vector<double> work = std::vector<double>(200, 0.0);
  // 5 words for each of 2 known matrices: order, storage form, 1-based start in ainv, 1-based
  // start in llainv (form 7 only), and a last word that known sets to 0.
  std::vector<int64_t> locainv = std::vector<int64_t>(5 * 2, 0);
  std::vector<double> ainv;
  std::vector<int32_t> llainv;
  std::vector<double> scratch = std::vector<double>(400, 0.0);
  std::vector<int32_t> iscratch = std::vector<int32_t>(400, 0);
  // Expected to be -1 after the factor-analytic insertion replaced zero specific variances, and 0
  // otherwise.
  int32_t factor_flag = 0;

  // 1-based (row, column) into the column-major 16-row array, so st(3, 2) is struc[18].
  int32_t& st(int32_t row, int32_t col) { return struc[static_cast<std::size_t>((col - 1) * 16 + row - 1)]; }
  // Same 1-based mapping with 6 rows, so rec(4, 1) is srec[3].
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
      // For kA the rows keep 1, 2, 1 and 3 cells, since zeros are dropped but the diagonal always
      // stays. The offsets are 0, 1, 3, 4 and the columns 1 | 1 2 | 3 | 1 3 4.
      std::vector<int32_t> offsets, cols;
      for (int32_t i = 0; i < n; ++i) {
        offsets.push_back(static_cast<int32_t>(cols.size()));
        for (int32_t j = 0; j <= i; ++j)
          if (m[i][j] != 0.0 || j == i) {
            cols.push_back(j + 1);
            ainv.push_back(m[i][j]);
          }
      }
      // Offsets and column indices of one matrix lie back to back in llainv, and locainv word 4
      // points at the start of this pair.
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
  // Call only after every Model vector has its final size, since only their data pointers and
  // current lengths are passed. The struc, srec and locainv views use fixed shapes that match the
  // member initializers.
  mme::GinvArgs args(mme::Store& s) {
    mme::GinvArgs a;
    a.store = &s;
    a.terms.count = static_cast<int32_t>(size.size());
    a.terms.size = lumexa::View1<const int32_t>(size.data(), a.terms.count);
    a.terms.group = lumexa::View1<const int32_t>(group.data(), a.terms.count);
    a.terms.code = lumexa::View1<const int32_t>(link.data(), a.terms.count);
    // With current group 1, terms of group 0 or 1 are inserted and a term of group 2 is passed
    // over, as the first test expects.
    a.current_group = 1;
    a.gamma = lumexa::View1<const double>(gamma.data(), static_cast<int64_t>(gamma.size()));
    a.forms.struc = lumexa::View2<const int32_t>(struc.data(), 16, 4);
    a.forms.ctx = &lumexa_test::context();
    a.forms.srec = lumexa::View2<const int64_t>(srec.data(), 6, 4);
    a.forms.work = lumexa::View1<const double>(work.data(), static_cast<int64_t>(work.size()));
    a.forms.known.locainv = lumexa::View2<const int64_t>(locainv.data(), 5, 2);
    a.forms.known.ainv = lumexa::View1<const double>(ainv.data(), static_cast<int64_t>(ainv.size()));
    a.forms.known.llainv = lumexa::View1<const int32_t>(llainv.data(), static_cast<int64_t>(llainv.size()));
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
  a.forms.struc = lumexa::View2<const int32_t>(struc.data(), 16, 1);
  a.forms.ctx = &lumexa_test::context();
  a.sldet = lumexa::View1<const double>(sldet.data(), 1);
  a.logdet = &logdet;
  mme::w6vxxs(a);
  ASSERT_EQ(a.status, 0);
}

// Builds six records. Record r always has equation 1 with value 0.5r, and it has equation e (2..n)
// unless e is in skip or e + r is a multiple of 3. With n = 6 and skip {5}, record 1 is (1, 0.5),
// (3, 1.3), (4, 1.4), (6, 1.6). Equations in skip appear in no record.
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

// The index of b runs fastest, so element (i*q + r, j*q + s) = a[i][j]*b[r][s]. With p = 2 and q =
// 3, 0-based row 3 is row 1 of a with row 0 of b.
Dense kron(const Dense& a, const Dense& b) {
  const std::size_t p = a.size(), q = b.size();
  Dense k(p * q, std::vector<double>(p * q, 0.0));
  for (std::size_t i = 0; i < p; ++i)
    for (std::size_t j = 0; j < p; ++j)
      for (std::size_t r = 0; r < q; ++r)
        for (std::size_t s = 0; s < q; ++s) k[i * q + r][j * q + s] = a[i][j] * b[r][s];
  return k;
}

// o counts the equations before the block, so o = 2 puts g at equations 3 onward.
void add_block(Full& f, int32_t o, const Dense& g, double scale) {
  for (std::size_t i = 0; i < g.size(); ++i)
    for (std::size_t j = 0; j < g.size(); ++j) f(o + 1 + static_cast<int32_t>(i), o + 1 + static_cast<int32_t>(j)) += scale * g[i][j];
}

// The tolerance is 1e-12 relative to 1 + |want|. Looping over got.n requires want to be at least
// that large.
void expect_same(const Full& got, const Full& want) {
  for (int32_t i = 1; i <= got.n; ++i)
    for (int32_t j = 1; j <= got.n; ++j)
      EXPECT_NEAR(got(i, j), want(i, j), 1e-12 * (1.0 + std::fabs(want(i, j)))) << '(' << i << ',' << j << ')';
}

// Symmetric with zeros off the diagonal, so the sparse form 7 stores fewer cells than form 9.
const Dense kA = {{2.0, -1.0, 0.0, 0.5}, {-1.0, 3.0, 0.0, 0.0}, {0.0, 0.0, 1.5, -0.5}, {0.5, 0.0, -0.5, 2.5}};

class Ginverse : public ::testing::Test {
 protected:
  // Resets the message state around each test, so message counts and einfo.count start from zero;
  // cases inside one test share it unless reset in the loop.
  void SetUp() override { lumexa_test::context().einfo = eh::error_handler(); }
  void TearDown() override { lumexa_test::context().einfo = eh::error_handler(); }
};

}  // namespace

TEST_F(Ginverse, ScaledIdentityAddsTheInverseVarianceToTheDiagonalOnly) {
  struct Case {
    std::string name;
    double gamma3;
    int32_t term_group;  // group of the second random term (current group 1)
    double second;       // what its diagonal gets
  };
  // The first random term reads gamma(3): 4 gives 0.25 on each of its diagonals, and 0 gives no
  // addition. The second reads gamma(4) = 2 and gets 0.5 unless its group is 2.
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
    // The expectation adds only diagonal values to this snapshot, so any change to an off-diagonal
    // or right-hand-side cell fails the comparison.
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
  // With ndense 4 the term's equations 3-4 lie in the dense block and 5-6 in linked rows, so the
  // block straddles both storages. Form 8 is paired with diag because that form keeps only the
  // diagonal.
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
    // With structure code -1 and data word 41 the expected block is 0.8 times known matrix 1. With
    // data word 0 it is the matrix itself.
    const Dense& k = c.form == 8 ? diag : kA;
    m.known(1, k, c.form);
    m.work[40] = 0.8;  // 1/sigma at work position 41
    m.structure(1, 4, -1, 0, 0, c.scaled ? 41 : 0);
    m.term(1, 0, 0);
    // A term of 4 equations, 3-6, matching the order of the known matrix.
    m.term(4, 0, 10001);
    mme::GinvArgs a = m.args(f.s);
    mme::w6vxxg(a);
    ASSERT_EQ(a.status, 0);
    add_block(want, 2, k, c.scaled ? 0.8 : 1.0);
    expect_same(mme_test::to_full(f.s), want);
    EXPECT_EQ(mme_test::check_rows(f.s), "");
    // Unlike the size-mismatch test, a matching order must raise no message at all.
    EXPECT_EQ(lumexa_test::context().einfo.count, 0);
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
  // Used as the known second component in its sparse (7) or packed (9) form.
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
    // work(31) = 0.25 scales the second component, whether identity or known. For the identity,
    // equation 3 gets 0.5*2.0*1*0.25 = 0.25 on its diagonal.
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
    // us is the first, slower factor, matching the trait-slowest layout of equations 3-8.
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
  // The matrix holds order 4 while the structure and term say 5. Only equations 3-6 receive the
  // block and equation 7 gets nothing, with exactly one warning.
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
    // SetUp runs once per test, not per case, so the message state is reset here to count each
    // case's warnings alone.
    lumexa_test::context().einfo = eh::error_handler();
    const int32_t n = 6;
    StoreFixture f(n, 2, 4000);
    DesignFixture d = records_over(n, {});
    assemble(f, d);
    Model m;
    // Form 8 with a zero second diagonal. With zero_diag_check 1 there is one warning, and with 0
    // there is none, but the equation becomes null in both cases.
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
    // w6vxii is expected to give 0 for an equation whose head cell is the null marker pair.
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
      {"a component form without rows", 4000, 20001, -1, 119},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t n = 8;
    // Nothing is assembled here, so the store holds only its heads. The word counts 30 and 12 must
    // yield status 6, and 4000 is enough for the third case.
    StoreFixture f(n, 2, c.words);
    Model m;
    m.work[10] = 1.0;
    m.work[11] = 0.0;
    m.work[12] = 1.0;
    // A case scaling of -1 selects form word 1 with scaling 0 in place of the packed form 9.
    // Status 119 is expected for that component.
    m.structure(1, 2, 9, c.scaling == -1 ? 1 : 9, c.scaling == -1 ? 0 : c.scaling, 11);
    m.structure(2, 3, 0, 0, 0, 0);
    m.term(1, 0, 0);
    m.term(6, 0, c.link);
    mme::GinvArgs a = m.args(f.s);
    mme::w6vxxg(a);
    EXPECT_EQ(a.status, c.status);
    // Whatever the status, nothing may be written past the store.
    EXPECT_TRUE(f.guard_intact());
  }
}

namespace {

// Full matrix (0-based rows) to the oracle's and back.
oracle::Dense to_oracle(const Dense& a) {
  // Shifts 0-based indices to the oracle's 1-based ones; from_oracle shifts back.
  oracle::Dense o(static_cast<int32_t>(a.size()));
  for (int32_t i = 1; i <= o.n; ++i)
    for (int32_t j = 1; j <= o.n; ++j) o(i, j) = a[i - 1][j - 1];
  return o;
}
Dense from_oracle(const oracle::Dense& o) {
  Dense a(static_cast<std::size_t>(o.n), std::vector<double>(static_cast<std::size_t>(o.n), 0.0));
  for (int32_t i = 1; i <= o.n; ++i)
    for (int32_t j = 1; j <= o.n; ++j) a[i - 1][j - 1] = o(i, j);
  return a;
}
// Element (i, j) is rho^|i-j|, so d = 3 and rho = 0.4 give the first row 1, 0.4, 0.16.
Dense ar1(int32_t d, double rho) {
  Dense a(static_cast<std::size_t>(d), std::vector<double>(static_cast<std::size_t>(d), 0.0));
  for (int32_t i = 0; i < d; ++i)
    for (int32_t j = 0; j < d; ++j) a[i][j] = std::pow(rho, std::abs(i - j));
  return a;
}
Dense identity(int32_t d) {
  Dense a(static_cast<std::size_t>(d), std::vector<double>(static_cast<std::size_t>(d), 0.0));
  for (int32_t i = 0; i < d; ++i) a[i][i] = 1.0;
  return a;
}
Dense inverse(const Dense& a) { return from_oracle(oracle::inverse(to_oracle(a))); }
// Packed lower triangle by rows into the work vector from position at (1-based).
void put_packed(std::vector<double>& work, int64_t at, const Dense& a) {
  // Row i starts i(i+1)/2 values after at, so with at = 11 the element (1, 0) lands at position
  // 12, which is work[11].
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j <= i; ++j) work[static_cast<std::size_t>(at - 1) + i * (i + 1) / 2 + j] = a[i][j];
}
// AR1 inverse as its diagonal then sub-diagonal (closed form), from position at.
void put_ar1_bands(std::vector<double>& work, int64_t at, int32_t d, double rho) {
  // Closed-form tridiagonal inverse of the AR1 matrix. The diagonal at positions at..at+d-1 has k
  // at both ends and (1 + rho^2)k inside, and -rho*k fills at+d..at+2d-2. For rho = 0.4, k =
  // 1/0.84, the interior diagonal is 1.16/0.84, and the off-diagonal is -0.4/0.84.
  const double k = 1.0 / (1.0 - rho * rho);
  for (int32_t i = 1; i <= d; ++i) work[static_cast<std::size_t>(at - 2 + i)] = (i == 1 || i == d) ? k : (1.0 + rho * rho) * k;
  for (int32_t i = 1; i < d; ++i) work[static_cast<std::size_t>(at - 2 + d + i)] = -rho * k;
}

}  // namespace

TEST_F(Ginverse, FormsReadThroughRowsGiveTheDenseInverse) {
  enum Kind { kAr1xI, kHeterogeneous, kBlocks, kDoubledDiag, kDoubledPacked, kUsxAr1, kThree };
  struct Case {
    std::string name;
    Kind kind;
    int32_t ndense;
  };
  const Case cases[] = {{"AR1 x identity, banded rows", kAr1xI, 2},
                        {"correlation with heterogeneous variances", kHeterogeneous, 4},
                        {"block-diagonal pattern of a known structure", kBlocks, 2},
                        {"doubled diagonal", kDoubledDiag, 2},
                        {"doubled packed", kDoubledPacked, 3},
                        {"US x AR1", kUsxAr1, 2},
                        {"identity x AR1 x US", kThree, 3}};
  const Dense us = {{2.0, -0.6}, {-0.6, 1.2}};
  const Dense corr = {{1.0, 0.3, -0.2}, {0.3, 1.0, 0.5}, {-0.2, 0.5, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model m;
    // Every case starts from zeroed work, struc and srec of the lengths the args views expect.
    // Each case then fills in only its own components.
    m.work.assign(400, 0.0);
    m.struc.assign(16 * 4, 0);
    m.srec.assign(6 * 4, 0);
    Dense g;  // the term's variance matrix
    int32_t link = 10001;
    switch (c.kind) {
      case kAr1xI:
        put_ar1_bands(m.work, 11, 3, 0.4);
        m.structure(1, 3, 3, 3, 0, 11);
        m.structure(2, 2, 0, 0, 0, 0);
        // The AR1 bands of order 3 at work 11 are the slow component and the identity of order 2
        // the fast one, so g is ar1 ⊗ I.
        g = kron(ar1(3, 0.4), identity(2));
        link = 20001;
        break;
      case kHeterogeneous: {
        const std::vector<double> sd = {1.5, 0.8, 2.0};
        put_packed(m.work, 11, inverse(corr));
        // Resized before args is called, so the view covers positions 1101-1103 that hold 1/sd.
        // The insertion must then give D⁻¹ corr⁻¹ D⁻¹ with D = diag(sd).
        m.work.resize(1200, 0.0);  // per-row scales above position 1000
        for (int32_t i = 0; i < 3; ++i) m.work[static_cast<std::size_t>(1100 + i)] = 1.0 / sd[i];
        m.structure(1, 3, 4, 9, 1101, 11);
        g = corr;
        for (int32_t i = 0; i < 3; ++i)
          for (int32_t j = 0; j < 3; ++j) g[i][j] *= sd[i] * sd[j];
        break;
      }
      case kBlocks: {
        const Dense g1 = {{2.0, 0.5}, {0.5, 1.0}}, g2 = {{1.5, -0.4}, {-0.4, 0.9}};
        put_packed(m.work, 11, inverse(g1));
        put_packed(m.work, 14, inverse(g2));
        m.structure(1, 4, 9, 9, 0, 11);
        m.st(9, 1) = -2;  // block pattern of known structure 2
        // Pattern from position 1: count of blocks at 4, (block, first row) of row r at 2r+3, 2r+4;
        // (order, offset) of block b at 13 + 2b - 2, 13 + 2b - 1.
        m.llainv.assign(20, 0);
        m.llainv[3] = 2;
        const int32_t blk[] = {1, 1, 2, 2}, first[] = {1, 1, 3, 3};
        for (int32_t r = 1; r <= 4; ++r) {
          m.llainv[static_cast<std::size_t>(2 * r + 2)] = blk[r - 1];
          m.llainv[static_cast<std::size_t>(2 * r + 3)] = first[r - 1];
        }
        m.llainv[12] = 2;
        m.llainv[13] = 0;
        m.llainv[14] = 2;
        m.llainv[15] = 3;
        // Known column 2 (locainv words 6-10) holds order 4 and, in its fourth word, pattern start
        // 1. The block offsets 0 and 3 line up with the packed inverses of g1 and g2 at work 11
        // and 14, each of 3 values.
        m.locainv[5] = 4;
        m.locainv[6] = 6001;
        m.locainv[8] = 1;
        m.locainv[9] = 13;
        g = Dense(4, std::vector<double>(4, 0.0));
        for (int32_t i = 0; i < 2; ++i)
          for (int32_t j = 0; j < 2; ++j) {
            g[i][j] = g1[i][j];
            g[2 + i][2 + j] = g2[i][j];
          }
        break;
      }
      case kDoubledDiag:
      case kDoubledPacked: {
        // The stored inverse [[0, I], [I, -M]] belongs to G = [[M, I], [I, 0]].
        const Dense mm = c.kind == kDoubledDiag ? Dense{{2.0, 0.0}, {0.0, 0.5}} : us;
        if (c.kind == kDoubledDiag) {
          // d values are stored; the second half only has to differ from the missing-value code.
          m.work[10] = mm[0][0];
          m.work[11] = mm[1][1];
          // The check [[M, I], [I, 0]] times [[0, I], [I, -M]] gives the identity, so the
          // insertion must reproduce the stored form.
          m.work[12] = m.work[13] = 1.0;
        } else {
          put_packed(m.work, 11, mm);
        }
        m.structure(1, 4, 6, c.kind == kDoubledDiag ? 8 : 9, 0, 11);
        // Overwrites the 1 that structure put in word 15 for the doubled cases.
        m.st(15, 1) = 2;
        g = Dense(4, std::vector<double>(4, 0.0));
        for (int32_t i = 0; i < 2; ++i) {
          g[i][2 + i] = g[2 + i][i] = 1.0;
          for (int32_t j = 0; j < 2; ++j) g[i][j] = mm[i][j];
        }
        break;
      }
      case kUsxAr1:
        put_packed(m.work, 11, inverse(us));
        put_ar1_bands(m.work, 21, 3, -0.5);
        m.structure(1, 2, 9, 9, 0, 11);
        m.structure(2, 3, 3, 3, 0, 21);
        g = kron(us, ar1(3, -0.5));
        link = 20001;
        break;
      case kThree:
        put_ar1_bands(m.work, 21, 2, 0.7);
        put_packed(m.work, 31, inverse(us));
        m.structure(1, 2, 0, 0, 0, 0);
        m.structure(2, 2, 3, 3, 0, 21);
        m.structure(3, 2, 9, 9, 0, 31);
        // Three components with the last (us) fastest. The bands at 21-23 and the packed inverse
        // at 31-33 do not overlap.
        g = kron(kron(identity(2), ar1(2, 0.7)), us);
        link = 30001;
        break;
    }
    const int32_t order = static_cast<int32_t>(g.size());
    // Response, one fixed equation, then the term, hence the block offset 2.
    const int32_t n = 2 + order;
    StoreFixture f(n, c.ndense, 4000);
    DesignFixture d = records_over(n, {});
    assemble(f, d);
    Full want = mme_test::to_full(f.s);
    m.term(1, 0, 0);
    m.term(order, 0, link);
    mme::GinvArgs a = m.args(f.s);
    mme::w6vxxg(a);
    ASSERT_EQ(a.status, 0);
    add_block(want, 2, inverse(g), 1.0);
    expect_same(mme_test::to_full(f.s), want);
    EXPECT_EQ(mme_test::check_rows(f.s), "");
    EXPECT_TRUE(f.guard_intact());
  }
}

TEST_F(Ginverse, ProductRowsLayTheLastComponentFastestAndWeighRecords) {
  // Orders (2, 3): product row 4 is row 2 of the first and row 1 of the second component.
  Model m;
  // a and b are packed as they stand and used as stored inverses, so product row 4 is expected to
  // equal row 4 of a ⊗ b.
  const Dense a = {{2.0, 0.5}, {0.5, 1.0}};
  const Dense b = {{3.0, -1.0, 0.25}, {-1.0, 2.0, 0.5}, {0.25, 0.5, 1.5}};
  put_packed(m.work, 11, a);
  put_packed(m.work, 21, b);
  m.structure(1, 2, 9, 9, 0, 11);
  m.structure(2, 3, 9, 9, 0, 21);
  const std::vector<double> w = {1.0, 0.5, -2.0, 1.5, 0.8, 1.2};
  for (std::size_t i = 0; i < w.size(); ++i) m.work[100 + i] = w[i];
  mme::ProductForms forms{lumexa::View2<const int32_t>(m.struc.data(), 16, 4),
                          lumexa::View2<const int64_t>(m.srec.data(), 6, 4),
                          {},
                          lumexa::View1<const double>(m.work.data(), static_cast<int64_t>(m.work.size())),
                          {},
                          &lumexa_test::context()};
  // vals starts at -7 so that any cell not written shows up as a mismatch.
  std::vector<double> vals(6, -7.0), cvals(3);
  std::vector<int32_t> cols(6), ccols(3), cursors(5);
  structure_rows::Row out{lumexa::View1<double>(vals.data(), 6), lumexa::View1<int32_t>(cols.data(), 6), 0};
  structure_rows::Row comp{lumexa::View1<double>(cvals.data(), 3), lumexa::View1<int32_t>(ccols.data(), 3), 0};
  const Dense k = kron(a, b);
  struct Case {
    double divisor;
    int64_t weight_base;
  };
  for (const auto& c : {Case{1.0, 0}, Case{4.0, 98}}) {
    mme::ProductRowSpec spec;
    spec.p = 4;
    spec.ncomp = 2;
    spec.first = 1;
    spec.divisor = c.divisor;
    spec.weight_base = c.weight_base;
    // With base 98 and offset 2, record x weighs work(100 + x), which is m.work[99 + x] = w[x -
    // 1].
    spec.weight_offset = 2;  // record i weighs work(98 + 2 + i)
    int32_t fault = 0;
    lumexa::DiagnosticCapture diag;
    ASSERT_EQ(mme::w6vxxr(spec, forms, out, comp, lumexa::View1<int32_t>(cursors.data(), 5), fault), 0);
    // Record 3 weighs -2: noted, and still multiplied in.
    EXPECT_EQ(diag.text().find("XDWX_640") != std::string::npos, c.weight_base > 0);
    ASSERT_EQ(out.count, 6);
    for (int32_t x = 1; x <= 6; ++x) {
      EXPECT_EQ(out.cols(x), x);
      // Each value is scaled by the weights of record 4 (the row) and record x. For x = 3:
      // a[1][0]*b[0][2] = 0.125, divided by 4 gives 0.03125, and times 1.5*(-2) it is -0.09375.
      const double wt = c.weight_base > 0 ? w[3] * w[static_cast<std::size_t>(x - 1)] : 1.0;
      EXPECT_NEAR(out.values(x), k[3][static_cast<std::size_t>(x - 1)] / c.divisor * wt, 1e-15) << x;
    }
  }
}

namespace {

// x'Cx with x_u = sum_f lambda(a, f) x_phi(f, l) for the zero traits: T'CT, T the identity with
// row u replaced by the loadings.
Full substituted(const Full& c, const std::vector<std::pair<int32_t, std::vector<std::pair<int32_t, double>>>>& subst) {
  // Builds T as the identity and then moves each u's weight onto its factors, so column u of T is
  // zero. Rows and columns u of the result are therefore zero.
  const int32_t n = c.n;
  Full t(n);
  for (int32_t i = 1; i <= n; ++i) t(i, i) = 1.0;
  for (const auto& [u, terms] : subst) {
    t(u, u) = 0.0;
    for (const auto& [phi, l] : terms) t(u, phi) = l;
  }
  // ct = C T, then out = Tᵀ ct, in 1-based indices with cubic cost.
  Full ct(n), out(n);
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = 1; j <= n; ++j)
      for (int32_t k = 1; k <= n; ++k) ct(i, j) += c(i, k) * t(k, j);
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = 1; j <= n; ++j)
      for (int32_t k = 1; k <= n; ++k) out(i, j) += t(k, i) * ct(k, j);
  return out;
}

}  // namespace

TEST_F(Ginverse, ZeroSpecificVariancesAreReplacedByTheFactors) {
  // An extended factor-analytic component of 3 traits and 1 factor (order 4) crossed with an
  // identity of 3 levels; one more random term follows. Equations: 1 response, 2-3 fixed, 4-15
  // the product, 16-18 the last term.
  struct Case {
    std::string name;
    int32_t position;            // 1: the XFA component first, 2: last
    std::vector<double> psi;     // specific variances
    int32_t status, flag;
  };
  const std::vector<double> lambda = {0.9, -0.4, 0.6};
  const Case cases[] = {
      {"first component, trait 1 zero", 1, {0.0, 0.8, 0.5}, 0, -1},
      {"last component, traits 1 and 3 zero", 2, {0.0, 0.8, 0.0}, 0, -1},
      {"no zero specific variance", 2, {0.3, 0.8, 0.5}, 0, 0},
  };
  // 3 traits, 1 factor, order 4, and 3 levels. After 3 equations before the product, the product
  // covers 4-15 and the last term 16-18, so n = 18.
  const int32_t q = 3, mf = 1, order = q + mf, L = 3, o = 3, n = o + order * L + 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f(n, 3, 8000);
    // Records touch one trait at a level, a fixed equation and the last term.
    DesignFixture d;
    // With the XFA component first the trait runs slowest, otherwise the level does. For position
    // 2, trait 1 at level 2 is 3 + 4 + 1 = 8, and its factor is 3 + 4 + 4 = 11.
    auto trait_eq = [&](int32_t a, int32_t l) {
      return c.position == 1 ? o + (a - 1) * L + l : o + (l - 1) * order + a;
    };
    auto factor_eq = [&](int32_t fct, int32_t l) {
      return c.position == 1 ? o + (q + fct - 1) * L + l : o + (l - 1) * order + q + fct;
    };
    // Each record has one fixed equation, one or two trait equations (second weight 0.5, kept
    // ascending) and one last-term equation. Factor equations therefore get only inverse
    // contributions.
    for (int32_t r = 1; r <= 18; ++r) {
      const int32_t a = 1 + r % q, l = 1 + (r / q) % L;
      std::vector<std::pair<int32_t, double>> rec{{1, 0.3 * r - 1.0}, {2 + r % 2, 1.0}};
      const int32_t u = trait_eq(a, l);
      const int32_t u2 = trait_eq(1 + (r + 1) % q, 1 + (r + 2) % L);
      rec.emplace_back(std::min(u, u2), 1.0);
      if (u2 != u) rec.emplace_back(std::max(u, u2), 0.5);
      rec.emplace_back(o + order * L + 1 + r % 3, 1.0);
      d.add(rec);
    }
    assemble(f, d);
    const Full before = mme_test::to_full(f.s);
    Model m;
    m.work.assign(400, 0.0);
    m.struc.assign(16 * 4, 0);
    m.srec.assign(6 * 4, 0);
    m.scratch.assign(1000, 0.0);
    m.iscratch.assign(1000, 0);
    // The XFA component's inverse form: any packed symmetric matrix of order 4.
    Dense inv(4, std::vector<double>(4, 0.0));
    // A tridiagonal matrix with diagonal 2, 3, 4, 5 and off-diagonal -0.5, inserted as stored.
    for (int32_t i = 0; i < 4; ++i) {
      inv[i][i] = 2.0 + i;
      if (i > 0) inv[i][i - 1] = inv[i - 1][i] = -0.5;
    }
    put_packed(m.work, 11, inv);
    const int32_t xfa = c.position == 1 ? 1 : 2, other = 3 - xfa;
    m.structure(xfa, order, 15, 9, 0, 11);
    m.st(4, xfa) = 2;  // parameters from gamma(2): psi then loadings
    m.st(6, xfa) = mf;
    m.st(7, xfa) = c.position == 1 ? 1 : 0;
    m.structure(other, L, 0, 0, 0, 0);
    m.gamma = {1.0};
    // gamma then holds 1.0, the three psi at positions 2-4, the three loadings at 5-7, and 2.0 at
    // 8. The last term's code 8 gives it 1/2 on its diagonals.
    m.gamma.insert(m.gamma.end(), c.psi.begin(), c.psi.end());
    m.gamma.insert(m.gamma.end(), lambda.begin(), lambda.end());
    m.gamma.push_back(2.0);  // the last term's variance
    m.term(2, 0, 0);
    m.term(order * L, 0, 20001);
    m.term(3, 0, static_cast<int32_t>(m.gamma.size()));
    mme::GinvArgs a = m.args(f.s);
    mme::XfaZeroColumns z;
    a.xfa_zero = &z;
    mme::w6vxxg(a);
    ASSERT_EQ(a.status, c.status);
    EXPECT_EQ(m.factor_flag, c.flag);
    // Each dropped equation keeps its whole column of the sums of squares and products (rows
    // before and after it), the right-hand side included; the solutions of the dropped traits
    // follow their factor, and r = rhs - sum D s.
    std::vector<double> soln(static_cast<std::size_t>(n), 0.0);
    // Arbitrary trial solutions, so that recovery and residuals are checked against known numbers.
    for (int32_t e = 2; e <= n; ++e) soln[static_cast<std::size_t>(e - 1)] = 0.1 * e - 0.7;
    mme::xfa_recover_solutions(z, lumexa::View1<const double>(m.gamma.data(), static_cast<int64_t>(m.gamma.size())),
                               lumexa::View1<double>(soln.data(), n));
    int32_t zeros = 0;
    for (double v : c.psi) zeros += v == 0.0;
    ASSERT_EQ(z.eqs.size(), static_cast<std::size_t>(zeros * L));
    for (std::size_t k = 0; k < z.eqs.size(); ++k) {
      const mme::XfaZeroEquation& e = z.eqs[k];
      ASSERT_EQ(e.eq, trait_eq(e.trait, e.level));
      std::vector<double> col(static_cast<std::size_t>(n) + 1, 0.0);
      // Cells first..last-1 of a dropped equation hold (equation, value) pairs; summed by
      // equation, they must reproduce the whole snapshot row, column 1 (the right-hand side)
      // included.
      for (int64_t x = e.first; x < e.last; ++x) col[static_cast<std::size_t>(z.cells[static_cast<std::size_t>(x)].eq)] += z.cells[static_cast<std::size_t>(x)].value;
      double r = before(e.eq, 1);
      for (int32_t j = 1; j <= n; ++j) {
        EXPECT_NEAR(col[static_cast<std::size_t>(j)], before(e.eq, j), 1e-13) << e.eq << ',' << j;
        if (j >= 2) r -= before(e.eq, j) * soln[static_cast<std::size_t>(j - 1)];
      }
      EXPECT_NEAR(soln[static_cast<std::size_t>(e.eq - 1)],
                  lambda[static_cast<std::size_t>(e.trait - 1)] * soln[static_cast<std::size_t>(factor_eq(1, e.level) - 1)], 1e-15);
      EXPECT_NEAR(mme::xfa_residual_product(z, static_cast<int32_t>(k) + 1, lumexa::View1<const double>(soln.data(), n)), r,
                  1e-12);
    }
    std::vector<std::pair<int32_t, std::vector<std::pair<int32_t, double>>>> subst;
    std::set<int32_t> dropped;
    for (int32_t l = 1; l <= L; ++l)
      for (int32_t t = 1; t <= q; ++t)
        if (c.psi[static_cast<std::size_t>(t - 1)] == 0.0) {
          subst.push_back({trait_eq(t, l), {{factor_eq(1, l), lambda[static_cast<std::size_t>(t - 1)]}}});
          dropped.insert(trait_eq(t, l));
        }
    // After substitution, the expected store adds the stored XFA form as its product block and 0.5
    // on the last term's diagonals.
    Full want = substituted(before, subst);
    const Dense g = c.position == 1 ? kron(inv, identity(L)) : kron(identity(L), inv);
    add_block(want, o, g, 1.0);
    for (int32_t e = n - 2; e <= n; ++e) want(e, e) += 0.5;
    // The store without the dropped rows (their head column 0 is no column).
    Full got(n);
    // Reads the dense lower triangle, then walks each kept linked row until the next link is not
    // positive.
    for (int32_t i = 1; i <= f.s.ndense; ++i)
      for (int32_t j = 1; j <= i; ++j) got.add_sym(i, j, f.s.d(i, j));
    for (int32_t e = f.s.ndense + 1; e <= n; ++e)
      if (!dropped.count(e))
        for (int64_t cell = f.s.head(e); cell > 0; cell = f.s.links.next(cell)) got.add_sym(e, f.s.links.col(cell), f.s.vals(cell));
    for (int32_t i = 1; i <= n; ++i) {
      if (dropped.count(i)) {
        EXPECT_EQ(f.s.links.col(f.s.head(i)), 0) << "dropped " << i;
        continue;
      }
      for (int32_t j = 1; j <= n; ++j) {
        if (dropped.count(j)) continue;
        EXPECT_NEAR(got(i, j), want(i, j), 1e-12 * (1.0 + std::fabs(want(i, j)))) << '(' << i << ',' << j << ')';
      }
    }
    EXPECT_TRUE(f.guard_intact());
  }
}

TEST_F(Ginverse, MoreThanAHundredFactorsEndTheInsertion) {
  struct Case {
    std::string name;
    int32_t factors;
    int64_t words;
    int32_t status, flag;
  };
  const Case cases[] = {
      {"more than 100 factors", 101, 40000, 315, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A single term of order 103 covers equations 2-104. Store, work and scratch are sized from
    // the order, so status 315 is expected from the factor count alone, with the flag left at 0.
    const int32_t order = 2 + c.factors, n = 1 + order;
    StoreFixture f(n, 1, c.words);
    DesignFixture d;
    for (int32_t r = 1; r <= 4; ++r) d.add({{1, 1.0 * r}, {2, 1.0}, {3, 0.5}});
    assemble(f, d);
    Model m;
    m.work.assign(static_cast<std::size_t>(order * (order + 1) / 2 + 20), 0.0);
    m.structure(1, order, 15, 9, 0, 11);
    m.st(4, 1) = 1;
    m.st(6, 1) = c.factors;
    m.st(7, 1) = 1;
    m.structure(2, 1, 0, 0, 0, 0);
    m.gamma.assign(static_cast<std::size_t>(2 * (c.factors + 1)), 0.5);
    m.gamma[0] = 0.0;
    m.scratch.assign(static_cast<std::size_t>(order * order * 3 + 100), 0.0);
    m.iscratch.assign(static_cast<std::size_t>(order * 3 + 100), 0);
    m.term(order, 0, 20001);
    mme::GinvArgs a = m.args(f.s);
    mme::w6vxxg(a);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(m.factor_flag, c.flag);
    EXPECT_TRUE(f.guard_intact());
  }
}
