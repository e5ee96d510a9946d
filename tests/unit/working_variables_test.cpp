#include "engine/ai/g_working_variables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "engine/ai/record_working_variables.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/messages/fault_codes.h"
#include "varstruct_dense.h"
#include "test_context.h"

namespace eh = error_handler_type;
namespace wv = working_variables;
using lumexa::View1;
using lumexa::View2;
using tylinklist::linklist_cell;
using tylinklist::linklist_store;

namespace {

linklist_store make_list(int32_t n) {
  linklist_store s;
  s.allocate(1, n);
  return s;
}

// Row h as column -> value, checking that the columns ascend.
std::map<int32_t, double> read_row(const linklist_store& s, int32_t h) {
  std::map<int32_t, double> out;
  int32_t last = 0;
  for (int32_t c = h; c != 0; c = s(c).next) {
    if (s(c).column == 0) break;
    EXPECT_GT(s(c).column, last) << "row " << h;
    last = s(c).column;
    out[s(c).column] = s(c).value;
  }
  return out;
}

}  // namespace

TEST(WorkingVariableLists, InsertOrAdd) {
  linklist_store s = make_list(10);
  int32_t inuse = 2, nohint = 0;
  wv::w6vwvs(s, inuse, nohint, 10, 1, 3, 1.5);
  wv::w6vwvs(s, inuse, nohint, 10, 1, 1, 2.5);
  // The head keeps column 1; column 3 moved to a new cell.
  EXPECT_EQ(s(1).column, 1);
  EXPECT_EQ(s(1).next, 3);
  EXPECT_EQ(s(3).column, 3);
  EXPECT_EQ(inuse, 3);
  wv::w6vwvs(s, inuse, nohint, 10, 1, 3, 1.0);
  EXPECT_EQ(nohint, 0);
  EXPECT_EQ(read_row(s, 1), (std::map<int32_t, double>{{1, 2.5}, {3, 2.5}}));
  // A positive hint starts there and ends at the cell holding the column.
  int32_t hint = 3;
  wv::w6vwvs(s, inuse, hint, 10, 1, 5, 4.0);
  EXPECT_EQ(hint, 4);
  EXPECT_EQ(s(4).column, 5);
  wv::w6vwvs(s, inuse, hint, 10, 1, 2, 1.0);  // below the hint's column: walks from the head
  EXPECT_EQ(read_row(s, 1), (std::map<int32_t, double>{{1, 2.5}, {2, 1.0}, {3, 2.5}, {5, 4.0}}));
  EXPECT_EQ(read_row(s, 2), (std::map<int32_t, double>{}));
}

TEST(WorkingVariableLists, AddScaledVector) {
  const std::vector<double> vals{1.0, 1e-15, 2.0};
  const View1<const double> v(vals.data(), 3);
  {
    linklist_store s = make_list(20);
    int32_t inuse = 3, head = 3, nfree = 0, alloc = 20;
    wv::w6vwvv(lumexa_test::context().einfo, s, inuse, head, nfree, alloc, 2, 1e-16, v, 3);
    EXPECT_EQ(s(2).column, 0);
    // Exactly 1e-15 proceeds; the product 1e-15 of column 2 is skipped.
    wv::w6vwvv(lumexa_test::context().einfo, s, inuse, head, nfree, alloc, 2, 1.0, v, 3);
    EXPECT_EQ(read_row(s, 2), (std::map<int32_t, double>{{1, 1.0}, {3, 2.0}}));
    wv::w6vwvv(lumexa_test::context().einfo, s, inuse, head, nfree, alloc, 2, 0.5, v, 3);
    EXPECT_EQ(read_row(s, 2), (std::map<int32_t, double>{{1, 1.5}, {3, 3.0}}));
    EXPECT_EQ(inuse, 4);
    // A column below the head's moves the head's contents.
    const std::vector<double> two{0.0, 7.0};
    linklist_store t = make_list(20);
    int32_t tin = 3, th = 3, tf = 0, ta = 20;
    const std::vector<double> three{0.0, 0.0, 1.0};
    wv::w6vwvv(lumexa_test::context().einfo, t, tin, th, tf, ta, 1, 1.0, View1<const double>(three.data(), 3), 3);
    wv::w6vwvv(lumexa_test::context().einfo, t, tin, th, tf, ta, 1, 1.0, View1<const double>(two.data(), 2), 2);
    EXPECT_EQ(read_row(t, 1), (std::map<int32_t, double>{{2, 7.0}, {3, 1.0}}));
    EXPECT_EQ(t(1).column, 2);
  }
  {
    // Three values with in use = allocated - 5: the list doubles first; count 0 leaves the row.
    linklist_store s = make_list(10);
    int32_t inuse = 5, head = 5, nfree = 0, alloc = 10;
    wv::w6vwvv(lumexa_test::context().einfo, s, inuse, head, nfree, alloc, 1, 1.0, v, 3);
    EXPECT_EQ(alloc, 20);
    EXPECT_EQ(s.size(), 20);
    int32_t in2 = 19, h2 = 19, f2 = 0, a2 = 20;
    wv::w6vwvv(lumexa_test::context().einfo, s, in2, h2, f2, a2, 1, 1.0, v, 0);
    EXPECT_EQ(a2, 20);
    EXPECT_EQ(read_row(s, 1), (std::map<int32_t, double>{{1, 1.0}, {3, 2.0}}));
  }
  {
    // Cells come from the free list while it holds more than its terminal cell.
    linklist_store s = make_list(20);
    s(8).next = 9;  // free chain 8 -> 9, 9 terminal
    int32_t inuse = 10, head = 8, nfree = 1, alloc = 20;
    wv::w6vwvv(lumexa_test::context().einfo, s, inuse, head, nfree, alloc, 1, 1.0, v, 3);
    EXPECT_EQ(s(1).next, 8);
    EXPECT_EQ(head, 9);
    EXPECT_EQ(nfree, 0);
    EXPECT_EQ(inuse, 10);
    EXPECT_EQ(read_row(s, 1), (std::map<int32_t, double>{{1, 1.0}, {3, 2.0}}));
  }
  {
    // An in-use count above the allocated length is a fatal message, not a write.
    lumexa_test::context().einfo = eh::error_handler();
    linklist_store s = make_list(40);
    int32_t inuse = 30, head = 30, nfree = 5, alloc = 20;
    wv::w6vwvv(lumexa_test::context().einfo, s, inuse, head, nfree, alloc, 1, 1.0, v, 1);
    EXPECT_TRUE(lumexa_test::context().einfo.fatal);
    EXPECT_EQ(s(1).column, 0);
    lumexa_test::context().einfo = eh::error_handler();
  }
}

namespace {

// Term loop inputs owned in one place.
struct Terms {
  std::vector<int32_t> size, group, code, levels, wvcol;
  std::vector<double> gamma, sol;
  linklist_store list;
  int32_t inuse = 0, alloc = 0;
  double logdet = 0.0;
  wv::WvgArgs args(int32_t neq, int32_t group_now) {
    wv::WvgArgs a;
    a.list = &list;
    a.inuse = &inuse;
    a.allocated = &alloc;
    a.neq = neq;
    a.wvcol = View1<const int32_t>(wvcol.data(), static_cast<int64_t>(wvcol.size()));
    a.terms.count = static_cast<int32_t>(size.size());
    a.terms.size = View1<const int32_t>(size.data(), a.terms.count);
    a.terms.group = View1<const int32_t>(group.data(), a.terms.count);
    a.terms.code = View1<const int32_t>(code.data(), a.terms.count);
    a.term_levels = View1<const int32_t>(levels.data(), a.terms.count);
    a.current_group = group_now;
    a.gamma = View1<const double>(gamma.data(), static_cast<int64_t>(gamma.size()));
    a.solutions = View1<const double>(sol.data(), static_cast<int64_t>(sol.size()));
    a.logdet = &logdet;
    a.forms.ctx = &lumexa_test::context();
    return a;
  }
};

}  // namespace

TEST(GWorkingVariables, SimpleTermsAndTheirLogDeterminant) {
  Terms t;
  // Response, a fixed term of 2, a term in group 2 (skipped), a term of 3, a term with gamma 0.
  t.size = {2, 2, 3, 2};
  t.group = {0, 2, 0, 0};
  t.code = {0, 1, 2, 3};
  t.levels = {0, 2, 3, 2};
  t.wvcol = {4, 1, 2};
  t.gamma = {5.0, 0.4, 0.0};
  t.sol = {9.0, 1.0, 2.0, 3.0, 4.0, 0.8, 0.0, -1.2, 6.0, 7.0};
  const int32_t neq = 10;
  t.list = make_list(neq + 2);  // room for two cells: the loop grows it
  t.alloc = neq + 2;
  t.logdet = 1.0;
  wv::WvgArgs a = t.args(neq, 1);
  ASSERT_EQ(wv::w6vwvg(a), 0);
  for (int32_t e = 1; e <= 5; ++e) EXPECT_TRUE(read_row(t.list, e).empty()) << e;
  EXPECT_EQ(read_row(t.list, 6), (std::map<int32_t, double>{{1, 0.8 / 0.4}}));
  EXPECT_TRUE(read_row(t.list, 7).empty());  // solution 0
  EXPECT_EQ(read_row(t.list, 8), (std::map<int32_t, double>{{1, -1.2 / 0.4}}));
  EXPECT_TRUE(read_row(t.list, 9).empty());
  EXPECT_TRUE(read_row(t.list, 10).empty());
  EXPECT_NEAR(t.logdet, 1.0 + 3 * std::log(0.4), 1e-15);
  EXPECT_EQ(t.inuse, neq);
  // In group 2 the second term joins.
  Terms u = t;
  u.list = make_list(neq);
  u.alloc = neq;
  u.logdet = 0.0;
  wv::WvgArgs b = u.args(neq, 2);
  ASSERT_EQ(wv::w6vwvg(b), 0);
  EXPECT_EQ(read_row(u.list, 4), (std::map<int32_t, double>{{4, 3.0 / 5.0}}));
  EXPECT_EQ(read_row(u.list, 6), (std::map<int32_t, double>{{1, 2.0}}));
  EXPECT_NEAR(u.logdet, 2 * std::log(5.0) + 3 * std::log(0.4), 1e-14);
  EXPECT_GE(u.alloc, u.inuse);
}

// A term of one identity structure laid out by the variance-structure driver: the working
// variable is (dG/dgamma) G^-1 u = u / gamma, and log|G| = levels x log gamma.
TEST(GWorkingVariables, IdentityStructureTerm) {
  vsd::Harness h(1, 1);
  h.describe(1, 6, 1, 0, 1);
  h.gamma = {0.4};
  h.run();
  ASSERT_EQ(h.a.ifault, 0);
  Terms t;
  t.size = {1, 6};
  t.group = {0, 0};
  t.code = {0, 10001};
  t.levels = {0, 6};
  t.wvcol = {2};
  t.gamma = {0.4};
  t.sol = {-1.0, 5.0, 1.0, 0.0, -2.0, 3.0, 0.5, 4.0};
  t.list = make_list(8);
  t.alloc = 8;
  wv::WvgArgs a = t.args(8, 0);
  a.forms.struc = View2<const int32_t>(h.struc.data(), 16, 1);
  a.forms.ctx = &lumexa_test::context();
  a.forms.srec = View2<const int64_t>(h.srec.data(), 6, 1);
  a.forms.work = View1<const double>(h.wk.data(), static_cast<int64_t>(h.wk.size()));
  a.sldet = View1<const double>(h.sldet.data(), 1);
  ASSERT_EQ(wv::w6vwvg(a), 0);
  for (int32_t e = 3; e <= 8; ++e) {
    const double s = t.sol[static_cast<std::size_t>(e - 1)];
    const auto row = read_row(t.list, e);
    if (s == 0.0) {
      EXPECT_TRUE(row.empty());
    } else {
      ASSERT_EQ(row.size(), 1u);
      EXPECT_NEAR(row.at(2), s / 0.4, 1e-15);
    }
  }
  EXPECT_NEAR(t.logdet, 6 * std::log(0.4), 1e-14);
}

TEST(GWorkingVariables, FaultsOfTheTermLoop) {
  struct Case {
    const char* name;
    std::vector<int32_t> code;
    std::vector<int32_t> size;
    int32_t fault;
  };
  const Case cases[] = {
      {"structured term without structures", {0, 10001}, {1, 3}, fault_codes::kWorkingVariableTables},
      {"parameter beyond the table", {0, 7}, {1, 2}, fault_codes::kWorkingVariableTables},
      {"equations beyond neq", {0, 1}, {1, 9}, fault_codes::kWorkingVariableTables},
      {"last equation one beyond neq", {0, 1}, {1, 3}, fault_codes::kWorkingVariableTables},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lumexa_test::context().einfo = eh::error_handler();
    Terms t;
    t.size = c.size;
    t.group = {0, 0};
    t.code = c.code;
    t.levels = {0, 3};
    t.wvcol = {1};
    t.gamma = {1.0};
    t.sol.assign(4, 1.0);
    t.list = make_list(4);
    t.alloc = 4;
    wv::WvgArgs a = t.args(4, 0);
    EXPECT_EQ(wv::w6vwvg(a), 1);
    EXPECT_EQ(a.fault, c.fault);
  }
}

namespace {

// Rows first .. first + n - 1 of column `col` of a list, as a vector (0 where absent).
std::vector<double> column_of(const linklist_store& s, int32_t first, int32_t n, int32_t col) {
  std::vector<double> out(static_cast<std::size_t>(n), 0.0);
  for (int32_t i = 0; i < n; ++i) {
    const auto row = read_row(s, first + i);
    const auto it = row.find(col);
    if (it != row.end()) out[static_cast<std::size_t>(i)] = it->second;
  }
  return out;
}

// (I_reps x M x I_h) v for an order-t matrix M.
std::vector<double> apply_factor(const vsd::Mat& m, const std::vector<double>& v, int h, int reps) {
  const int t = m.n;
  std::vector<double> out(v.size(), 0.0);
  for (int b = 0; b < reps; ++b)
    for (int i = 1; i <= t; ++i)
      for (int j = 1; j <= t; ++j)
        for (int k = 0; k < h; ++k)
          out[static_cast<std::size_t>(b * t * h + (i - 1) * h + k)] +=
              m(i, j) * v[static_cast<std::size_t>(b * t * h + (j - 1) * h + k)];
  return out;
}

// G = L D L' from packed parameters (row r: L(r, 1..r-1), then D_r).
vsd::Mat cholesky_g(const std::vector<double>& th, int t) {
  vsd::Mat L = vsd::identity(t), D(t);
  for (int r = 1; r <= t; ++r) {
    for (int c = 1; c < r; ++c) L(r, c) = th[static_cast<std::size_t>(r * (r - 1) / 2 + c - 1)];
    D(r, r) = th[static_cast<std::size_t>(r * (r + 1) / 2 - 1)];
  }
  vsd::Mat Lt(t);
  for (int i = 1; i <= t; ++i)
    for (int j = 1; j <= t; ++j) Lt(i, j) = L(j, i);
  return vsd::mul(vsd::mul(L, D), Lt);
}

}  // namespace

// Unstructured, diagonal and Cholesky factors: the working variable of every parameter is
// (I x dG/dtheta x I) v; the Cholesky derivatives by central differences of L D L' (exact, as
// G is quadratic in each parameter). A doubled factor fills only its second half, negated.
TEST(GWorkingVariables, UnstructuredDiagonalAndCholeskyFactors) {
  const int h = 2, t = 3, reps = 2, n = h * t * reps;
  std::vector<double> v0(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v0[static_cast<std::size_t>(i)] = std::sin(1.3 * i + 0.2) + (i == 4 ? 0.0 : 0.1);
  const std::vector<double> chol{1.5, 0.3, 0.8, -0.4, 0.6, 1.1};  // D1, L21, D2, L31, L32, D3
  struct Case {
    const char* name;
    int32_t code;
    int32_t nparam;
  };
  for (const Case& c : {Case{"unstructured", 9, 6}, Case{"diagonal", 8, 3}, Case{"cholesky", 11, 6}}) {
    SCOPED_TRACE(c.name);
    linklist_store s = make_list(20);
    int32_t inuse = 3 + n, alloc = 20, fault = 0;
    std::vector<double> v = v0;
    ASSERT_EQ(wv::w6vwvu(lumexa_test::context().einfo, s, 3, inuse, alloc, 5, h, t, reps, View1<double>(v.data(), n), c.code,
                         View1<const double>(chol.data(), 6), 1, false, fault),
              0);
    ASSERT_LE(inuse, alloc);
    for (int32_t k = 1; k <= c.nparam; ++k) {
      vsd::Mat dg(t);
      if (c.code == 11) {
        std::vector<double> hi = chol, lo = chol;
        hi[static_cast<std::size_t>(k - 1)] += 1e-3;
        lo[static_cast<std::size_t>(k - 1)] -= 1e-3;
        dg = vsd::lin(0.5e3, cholesky_g(hi, t), -0.5e3, cholesky_g(lo, t));
      } else if (c.code == 8) {
        dg(k, k) = 1.0;
      } else {
        int r = 1;
        while (r * (r + 1) / 2 < k) ++r;
        const int cc = k - r * (r - 1) / 2;
        dg(r, cc) = dg(cc, r) = 1.0;
      }
      const auto want = apply_factor(dg, v0, h, reps);
      const auto got = column_of(s, 4, n, 5 + k - 1);
      for (int i = 0; i < n; ++i)
        EXPECT_NEAR(got[static_cast<std::size_t>(i)], want[static_cast<std::size_t>(i)], 1e-9) << "parameter " << k << " row " << i + 1;
    }
    EXPECT_TRUE(read_row(s, 3).empty());
  }
  {
    SCOPED_TRACE("doubled unstructured");
    const int td = 4, nd = h * td;
    std::vector<double> v(static_cast<std::size_t>(nd));
    for (int i = 0; i < nd; ++i) v[static_cast<std::size_t>(i)] = 0.5 + i;
    const std::vector<double> vin = v;
    linklist_store s = make_list(40);
    int32_t inuse = nd, alloc = 40, fault = 0;
    ASSERT_EQ(wv::w6vwvu(lumexa_test::context().einfo, s, 0, inuse, alloc, 1, h, td, 1, View1<double>(v.data(), nd), 9,
                         View1<const double>(chol.data(), 6), 1, true, fault),
              0);
    // Traits 3 and 4 form the 2 x 2 factor; its parameters (3,3), (3,4), (4,4) take columns 1..3.
    std::vector<double> neg(static_cast<std::size_t>(h * 2));
    for (int i = 0; i < h * 2; ++i) neg[static_cast<std::size_t>(i)] = -vin[static_cast<std::size_t>(2 * h + i)];
    for (int32_t k = 1; k <= 3; ++k) {
      vsd::Mat dg(2);
      if (k == 1) dg(1, 1) = 1.0;
      if (k == 2) dg(1, 2) = dg(2, 1) = 1.0;
      if (k == 3) dg(2, 2) = 1.0;
      const auto want = apply_factor(dg, neg, h, 1);
      const auto got = column_of(s, 1, nd, k);
      for (int i = 0; i < 2 * h; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], 0.0) << k;
      for (int i = 0; i < 2 * h; ++i)
        EXPECT_EQ(got[static_cast<std::size_t>(2 * h + i)], want[static_cast<std::size_t>(i)]) << k << " " << i;
    }
  }
}

// log|G| of a structured term: the product rule (N / d_f) log|G_f| equals the dense log-det of
// the Kronecker product; with a known matrix of z null directions the pseudo-determinant
// (rank-reduced weights); a diagonal with a zero variance counts only its other traits for the
// known matrix.
TEST(GWorkingVariables, LogDeterminantRules) {
  // Structures: 1 identity (order 2), 2 diagonal (order 2, parameters 1-2), 3 known matrix 1
  // (order 3); stored log-determinants as the library leaves them.
  std::vector<int32_t> struc(16 * 3, 0);
  auto col = [&](int32_t f, int32_t d, int32_t np, int32_t code, int32_t p) {
    int32_t* c = &struc[static_cast<std::size_t>(16 * (f - 1))];
    c[0] = d;
    c[1] = np;
    c[2] = code;
    c[3] = p;
    c[14] = 1;
  };
  col(1, 2, 0, 0, 0);
  col(2, 2, 2, 8, 1);
  col(3, 3, 0, -1, 0);
  const double ld_d = std::log(2.0 * 5.0), ld_k = -0.7;
  const std::vector<double> sldet{0.0, ld_d, ld_k};
  struct Case {
    const char* name;
    int32_t code;
    int64_t z;
    std::vector<double> gamma;
    double want;
  };
  const Case cases[] = {
      // log|D x K| = 3 log|D| + 2 log|K|.
      {"diagonal x known", 20002, 0, {2.0, 5.0}, 3 * ld_d + 2 * ld_k},
      {"diagonal x known, one zero variance", 20002, 0, {2.0, 0.0}, 3 * ld_d + 1 * ld_k},
      // K of rank 2: 2 log|K+| + (3 - 1) log|D|.
      {"known with one null direction", 20002, 1, {2.0, 5.0}, 2 * ld_k + 2 * ld_d},
      // log|I x D x K| = 6 log|D| + 4 log|K|.
      {"identity x diagonal x known", 30001, 0, {2.0, 5.0}, 6 * ld_d + 4 * ld_k},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t size = c.code == 30001 ? 12 : 6;
    Terms t;
    t.size = {1, size};
    t.group = {0, 0};
    t.code = {0, c.code};
    t.levels = {0, 0};
    t.wvcol = {1, 2};
    t.gamma = c.gamma;
    t.sol.assign(static_cast<std::size_t>(2 + size), 0.0);
    t.list = make_list(2 + size);
    t.alloc = 2 + size;
    wv::WvgArgs a = t.args(2 + size, 0);
    a.forms.struc = View2<const int32_t>(struc.data(), 16, 3);
    a.forms.ctx = &lumexa_test::context();
    std::vector<int64_t> srec(18, 0), prec(12, 0);
    a.forms.srec = View2<const int64_t>(srec.data(), 6, 3);
    a.forms.prec = View2<const int64_t>(prec.data(), 6, 2);
    a.sldet = View1<const double>(sldet.data(), 3);
    const std::vector<int64_t> loc{3, 9, 1, 0, c.z};
    a.forms.known.locainv = View2<const int64_t>(loc.data(), 5, 1);
    ASSERT_EQ(wv::w6vwvg(a), 0) << a.fault;
    EXPECT_NEAR(t.logdet, c.want, 1e-12);
  }
}

// Extended factor-analytic terms whose dropped equations were not recorded by the substitution
// are refused cleanly as inconsistent tables; one in the middle of three structures, or a known
// matrix before one, is fault 3020 with its messages.
TEST(GWorkingVariables, UnsupportedStructuresEndWithFaults) {
  std::vector<int32_t> struc(16 * 3, 0);
  auto col = [&](int32_t f, int32_t d, int32_t code, int32_t e7, int32_t e15) {
    int32_t* c = &struc[static_cast<std::size_t>(16 * (f - 1))];
    c[0] = d;
    c[1] = 1;
    c[2] = code;
    c[3] = f;
    c[6] = e7;
    c[14] = e15;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<int32_t>> cols;  // d, code, entry 7, entry 15
    int32_t code;
    bool xfa;
    int32_t fault;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"XFA term without its dropped equations", {{2, 15, 1, 1}, {2, 0, 0, 1}, {1, 0, 0, 1}}, 20001, true,
       fault_codes::kWorkingVariableTables, {}},
      {"XFA in the middle", {{2, 0, 0, 1}, {2, 15, 1, 1}, {2, 0, 0, 1}}, 30001, true, fault_codes::kXfaPlace,
       {"XFA component MUST be first or last", "in 3 way structure"}},
      {"known before XFA", {{2, -1, 0, 1}, {2, 15, 1, 1}, {1, 0, 0, 1}}, 20001, true, fault_codes::kXfaPlace,
       {"NRM/GRM term must be last in XFA.S.GRM structure"}},
      {"doubled autoregressive", {{2, 1, 0, 2}, {2, 0, 0, 1}, {1, 0, 0, 1}}, 10001, false,
       fault_codes::kStructureNotYet, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lumexa_test::context().einfo = eh::error_handler();
    for (int32_t f = 1; f <= 3; ++f) {
      const auto& k = c.cols[static_cast<std::size_t>(f - 1)];
      col(f, k[0], k[1], k[2], k[3]);
    }
    const int32_t nf = c.code / 10000;
    int32_t size = 1;
    for (int32_t f = 1; f <= nf; ++f) size *= c.cols[static_cast<std::size_t>(f - 1)][0];
    Terms t;
    t.size = {1, size};
    t.group = {0, 0};
    t.code = {0, c.code};
    t.levels = {0, 0};
    t.wvcol = {1, 2, 3};
    t.gamma = {0.5, 0.5, 0.5};
    t.sol.assign(static_cast<std::size_t>(2 + size), 1.0);
    t.list = make_list(2 + size);
    t.alloc = 2 + size;
    wv::WvgArgs a = t.args(2 + size, 0);
    a.forms.struc = View2<const int32_t>(struc.data(), 16, 3);
    a.forms.ctx = &lumexa_test::context();
    std::vector<int64_t> srec(18, 0), prec(18, 0);
    std::vector<double> sldet(3, 0.0);
    a.forms.srec = View2<const int64_t>(srec.data(), 6, 3);
    a.forms.prec = View2<const int64_t>(prec.data(), 6, 3);
    a.sldet = View1<const double>(sldet.data(), 3);
    a.xfa = c.xfa;
    EXPECT_EQ(wv::w6vwvg(a), 1);
    EXPECT_EQ(a.fault, c.fault);
    const auto msgs = vsd::messages();
    for (const auto& m : c.messages) EXPECT_NE(std::find(msgs.begin(), msgs.end(), m), msgs.end()) << m;
  }
  lumexa_test::context().einfo = eh::error_handler();
}

// The helpers of extended factor-analytic terms, on p = 2 components (psi = (0, 0.4)) and k = 2
// factors with loadings lambda(i, j) at parameter 2 + 2 (j - 1) + i.
TEST(GWorkingVariables, FactorAnalyticHelpers) {
  const std::vector<double> params{0.0, 0.4, 1.0, 2.0, 3.0, 4.0};  // psi, lambda(., 1), lambda(., 2)
  {
    // Mode 1: blocks of b = 2: components 1, 2, factors 1, 2.
    std::vector<double> x{9, 9, 8, 8, 1, 2, 10, 20};
    wv::w6vwvf(View1<const double>(params.data(), 6), View1<double>(x.data(), 8), 1, 2, 1, 2, 2);
    EXPECT_EQ(x, (std::vector<double>{1 * 1 + 3 * 10, 1 * 2 + 3 * 20, 8, 8, 1, 2, 10, 20}));
  }
  {
    // Mode 2: two groups of b = 4 values (components then factors).
    std::vector<double> x{9, 8, 1, 10, 9, 8, 2, 20};
    wv::w6vwvf(View1<const double>(params.data(), 6), View1<double>(x.data(), 8), 2, 2, 2, 4, 2);
    EXPECT_EQ(x, (std::vector<double>{31, 8, 1, 10, 62, 8, 2, 20}));
  }
  {
    // Two groups of three blocks of two values: the last block of each group cleared.
    std::vector<double> x(12, 1.0);
    wv::w6vwvn(View1<double>(x.data(), 12), 2, 3, 2, 1);
    EXPECT_EQ(x, (std::vector<double>{1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 0, 0}));
  }
  {
    // Copy of component 1's blocks (psi 0) of two groups of a = 3 blocks of m = 2 values.
    std::vector<double> in(12), out(12, -1.0);
    for (int i = 0; i < 12; ++i) in[static_cast<std::size_t>(i)] = i + 1.0;
    wv::w6vwvo(View1<double>(out.data(), 12), View1<const double>(in.data(), 12), 2, 3, 2,
               View1<const double>(params.data(), 2), 2);
    EXPECT_EQ(out, (std::vector<double>{1, 2, -1, -1, -1, -1, 7, 8, -1, -1, -1, -1}));
  }
}

// R-mode structure pass over structures without parameters: fault 2111.
TEST(GWorkingVariables, ResidualPassNeedsParameters) {
  std::vector<int32_t> struc(16, 0);
  struc[0] = 3;
  struc[14] = 1;
  std::vector<int64_t> srec(6, 0);
  std::vector<double> u(3, 1.0), v(3), out(3), rv(3);
  std::vector<int32_t> iw(6);
  linklist_store s = make_list(6);
  int32_t inuse = 3, alloc = 6;
  wv::WvrArgs a;
  a.list = &s;
  a.inuse = &inuse;
  a.allocated = &alloc;
  a.n = 3;
  a.f0 = a.nf = 1;
  a.u = View1<const double>(u.data(), 3);
  a.r_mode = true;
  a.s.struc = View2<const int32_t>(struc.data(), 16, 1);
  a.s.ctx = &lumexa_test::context();
  a.s.srec = View2<const int64_t>(srec.data(), 6, 1);
  a.v = View1<double>(v.data(), 3);
  a.out = View1<double>(out.data(), 3);
  a.rs = {View1<double>(rv.data(), 3), View1<int32_t>(iw.data(), 3), View1<int32_t>(iw.data() + 3, 3)};
  EXPECT_EQ(wv::w6vwvr(a), 1);
  EXPECT_EQ(a.fault, fault_codes::kNoResidualParameters);
}

namespace {

// Rectangular dense helpers, row-major.
using Dense = std::vector<std::vector<double>>;
Dense zeros(int r, int c) { return Dense(static_cast<std::size_t>(r), std::vector<double>(static_cast<std::size_t>(c), 0.0)); }
Dense mm(const Dense& a, const Dense& b) {
  Dense c = zeros(static_cast<int>(a.size()), static_cast<int>(b[0].size()));
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t k = 0; k < b.size(); ++k)
      for (std::size_t j = 0; j < b[0].size(); ++j) c[i][j] += a[i][k] * b[k][j];
  return c;
}
Dense tr(const Dense& a) {
  Dense t = zeros(static_cast<int>(a[0].size()), static_cast<int>(a.size()));
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a[0].size(); ++j) t[j][i] = a[i][j];
  return t;
}
Dense inv(const Dense& a) {
  vsd::Mat m(static_cast<int>(a.size()));
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a.size(); ++j) m(static_cast<int>(i + 1), static_cast<int>(j + 1)) = a[i][j];
  const vsd::Mat mi = vsd::inverse(m);
  Dense out = zeros(static_cast<int>(a.size()), static_cast<int>(a.size()));
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a.size(); ++j) out[i][j] = mi(static_cast<int>(i + 1), static_cast<int>(j + 1));
  return out;
}
Dense sub(const Dense& a, const Dense& b) {
  Dense c = a;
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a[0].size(); ++j) c[i][j] -= b[i][j];
  return c;
}

// y = intercept + x b + Z u + e over n records; equations 1 response, 2-3 fixed, 4-6 the random
// factor. Residual R = s2 diag(1/k), G = gamma I.
struct Model {
  int n = 9;
  std::vector<double> y{3.1, 2.4, 5.0, 4.2, 3.3, 6.1, 2.2, 4.8, 5.5};
  std::vector<double> x{1.0, 2.0, 3.0, 1.5, 2.5, 0.5, 4.0, 3.5, 2.0};
  std::vector<int> level{1, 1, 2, 2, 3, 3, 1, 2, 3};
  std::vector<double> k;  // known inverse diagonal of the residual
  double gamma = 0.7, s2 = 1.0;

  Dense X() const {
    Dense m = zeros(n, 2);
    for (int r = 0; r < n; ++r) m[r] = {1.0, x[static_cast<std::size_t>(r)]};
    return m;
  }
  Dense Z() const {
    Dense m = zeros(n, 3);
    for (int r = 0; r < n; ++r) m[static_cast<std::size_t>(r)][static_cast<std::size_t>(level[static_cast<std::size_t>(r)] - 1)] = 1.0;
    return m;
  }
  Dense Rinv() const {
    Dense m = zeros(n, n);
    for (int r = 0; r < n; ++r) m[r][r] = (k.empty() ? 1.0 : k[static_cast<std::size_t>(r)]) / s2;
    return m;
  }
  // Solutions by equation (1 = response, set to -1 as the absorber leaves it).
  std::vector<double> solutions() const {
    Dense W = zeros(n, 5);
    const Dense Xm = X(), Zm = Z();
    for (int r = 0; r < n; ++r) {
      W[r] = {Xm[r][0], Xm[r][1], Zm[r][0], Zm[r][1], Zm[r][2]};
    }
    Dense C = mm(mm(tr(W), Rinv()), W);
    for (int i = 2; i < 5; ++i) C[static_cast<std::size_t>(i)][static_cast<std::size_t>(i)] += 1.0 / gamma;
    Dense yv = zeros(n, 1);
    for (int r = 0; r < n; ++r) yv[r][0] = y[static_cast<std::size_t>(r)];
    const Dense s = mm(inv(C), mm(mm(tr(W), Rinv()), yv));
    std::vector<double> out{-1.0};
    for (int i = 0; i < 5; ++i) out.push_back(s[static_cast<std::size_t>(i)][0]);
    return out;
  }
  // P y with V = gamma Z Z' + R, built densely from V.
  Dense Py() const {
    const Dense Zm = Z(), Xm = X();
    Dense V = mm(Zm, tr(Zm));
    const Dense R = inv(Rinv());
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) V[i][j] = gamma * V[i][j] + R[i][j];
    const Dense Vi = inv(V);
    const Dense VX = mm(Vi, Xm);
    const Dense P = sub(Vi, mm(mm(VX, inv(mm(tr(Xm), VX))), tr(VX)));
    Dense yv = zeros(n, 1);
    for (int r = 0; r < n; ++r) yv[r][0] = y[static_cast<std::size_t>(r)];
    return mm(P, yv);
  }
  // Design rows: (1, y), (2, 1), (3, x), (3 + level, 1), then a terminator.
  void design(std::vector<double>& X_, std::vector<int32_t>& IX, std::vector<int64_t>& start) const {
    for (int r = 0; r < n; ++r) {
      start.push_back(static_cast<int64_t>(X_.size()) + 1);
      X_.insert(X_.end(), {y[static_cast<std::size_t>(r)], 1.0, x[static_cast<std::size_t>(r)], 1.0});
      IX.insert(IX.end(), {1, 2, 3, 3 + level[static_cast<std::size_t>(r)]});
    }
    X_.push_back(0.0);
    IX.push_back(0);
  }
};

struct RecordRun {
  std::vector<double> X, res, cross, v, u;
  std::vector<int32_t> IX, eqo;
  std::vector<int64_t> start;
  linklist_store cnv, xdw;
  int32_t cin = 0, calloc = 0, xin = 0, xhead = 0, xfree = 0, xalloc = 0;
  std::vector<double> kdiag;

  // G working variables from the solutions, then the section's records.
  int32_t run(const Model& m, int32_t nwv, int32_t ref, int32_t col, double gamma_ps, double scale,
              std::vector<int32_t> mask = {}) {
    const int32_t neq = 6;
    m.design(X, IX, start);
    std::vector<double> sol = m.solutions();
    Terms t;
    t.size = {2, 3};
    t.group = {0, 0};
    t.code = {0, 1};
    t.levels = {0, 3};
    t.wvcol = {1};
    t.gamma = {m.gamma};
    t.sol = sol;
    t.list = make_list(neq);
    t.alloc = neq;
    wv::WvgArgs g = t.args(neq, 0);
    EXPECT_EQ(wv::w6vwvg(g), 0);
    cnv = t.list;
    xalloc = 2 * neq + 10;
    xdw = make_list(xalloc);
    xin = xhead = neq + 1;
    eqo.assign(2 * neq, 1);
    for (std::size_t q = 0; q < mask.size(); ++q) eqo[2 * q] = mask[q];
    res.assign(static_cast<std::size_t>(m.n), 0.0);
    cross.assign(static_cast<std::size_t>(nwv * (nwv + 1) / 2), 0.0);
    v.assign(static_cast<std::size_t>(nwv), 0.0);
    u = v;
    wv::SectionArgs a;
    a.x = View1<const double>(X.data(), static_cast<int64_t>(X.size()));
    a.ix = View1<const int32_t>(IX.data(), static_cast<int64_t>(IX.size()));
    a.start = View1<const int64_t>(start.data(), static_cast<int64_t>(start.size()));
    a.first = 1;
    a.count = m.n;
    a.solutions = View1<const double>(sol.data(), static_cast<int64_t>(sol.size()));
    a.neq = neq;
    a.nwv = nwv;
    a.ref = ref;
    a.section_col = col;
    a.gamma_ps = gamma_ps;
    a.scale = scale;
    kdiag = m.k;
    a.known_diag = View1<const double>(kdiag.data(), static_cast<int64_t>(kdiag.size()));
    a.cnv = &cnv;
    a.cross = View1<double>(cross.data(), static_cast<int64_t>(cross.size()));
    a.xdw = {&xdw, &xin, &xhead, &xfree, &xalloc, &lumexa_test::context().einfo};
    a.eqorder = View2<const int32_t>(eqo.data(), 2, neq);
    a.residuals = View1<double>(res.data(), static_cast<int64_t>(res.size()));
    a.v = View1<double>(v.data(), nwv);
    a.u = View1<double>(u.data(), nwv);
    const int32_t rc = wv::univariate_section(a);
    EXPECT_EQ(a.fault, 0);
    return rc;
  }
};

}  // namespace

// Working variables, residuals, Q'R^-1 Q and W'R^-1 Q of one section against a dense
// computation: the working variable of gamma is V'_gamma P y = Z Z' P y, the residual is R P y,
// the reference column carries y and another section's scale column e / gamma(p_s).
TEST(RecordWorkingVariables, MatchDenseComputation) {
  struct Case {
    const char* name;
    std::vector<double> k;
    double s2;
    bool own_column;  // the section's scale has a column other than ref
  };
  const Case cases[] = {
      {"identity residual, reference section", {}, 1.0, false},
      {"known diagonal residual, other section", {1.0, 2.0, 0.5, 1.5, 1.0, 0.25, 3.0, 1.0, 2.0}, 2.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lumexa_test::context().einfo = eh::error_handler();
    Model m;
    m.k = c.k;
    m.s2 = c.s2;
    const int32_t nwv = c.own_column ? 3 : 2, ref = 2, col = c.own_column ? 3 : 2;
    RecordRun run;
    ASSERT_EQ(run.run(m, nwv, ref, col, c.s2, 1.0 / c.s2), 0);
    const Dense Zm = m.Z(), Xm = m.X(), py = m.Py();
    const Dense wvg = mm(mm(Zm, tr(Zm)), py);
    const Dense e = mm(inv(m.Rinv()), py);
    // Q by records, and R^-1 as weights.
    Dense Q = zeros(m.n, nwv);
    for (int r = 0; r < m.n; ++r) {
      EXPECT_NEAR(run.res[static_cast<std::size_t>(r)], e[r][0], 1e-12) << r;
      Q[r][0] = wvg[r][0];
      Q[r][1] = m.y[static_cast<std::size_t>(r)];
      if (c.own_column) Q[r][2] = e[r][0] / c.s2;
    }
    const Dense QRQ = mm(mm(tr(Q), m.Rinv()), Q);
    for (int l = 1; l <= nwv; ++l)
      for (int k = 1; k <= l; ++k)
        EXPECT_NEAR(run.cross[static_cast<std::size_t>(l * (l - 1) / 2 + k - 1)], QRQ[k - 1][l - 1],
                    1e-11 * std::max(1.0, std::fabs(QRQ[k - 1][l - 1])))
            << k << "," << l;
    // W'R^-1 Q with the response as equation 1.
    Dense W = zeros(m.n, 6);
    for (int r = 0; r < m.n; ++r) W[r] = {m.y[static_cast<std::size_t>(r)], 1.0, Xm[r][1], Zm[r][0], Zm[r][1], Zm[r][2]};
    const Dense WRQ = mm(mm(tr(W), m.Rinv()), Q);
    for (int32_t eq = 1; eq <= 6; ++eq) {
      const auto row = read_row(run.xdw, eq);
      for (int kk = 1; kk <= nwv; ++kk) {
        const auto it = row.find(kk);
        const double got = it == row.end() ? 0.0 : it->second;
        EXPECT_NEAR(got, WRQ[eq - 1][kk - 1], 1e-11 * std::max(1.0, std::fabs(WRQ[eq - 1][kk - 1]))) << eq << "," << kk;
      }
    }
  }
}

TEST(RecordWorkingVariables, RecordEdgeCases) {
  // A record without design entries: fitted 0, residual y.
  const std::vector<double> X{4.5, 7.0, 0.0};
  const std::vector<int32_t> IX{1, 1, 0};
  const std::vector<double> s{-1.0, 3.0};
  EXPECT_EQ(wv::w6vybr(View1<const double>(X.data(), 3), View1<const int32_t>(IX.data(), 3),
                       View1<const double>(s.data(), 2), 2, 1),
            0.0);
  // Entries above the limit do not count.
  const std::vector<double> X2{4.5, 2.0, 3.0};
  const std::vector<int32_t> IX2{1, 2, 3};
  const std::vector<double> s2{-1.0, 3.0, 10.0};
  EXPECT_EQ(wv::w6vybr(View1<const double>(X2.data(), 3), View1<const int32_t>(IX2.data(), 3),
                       View1<const double>(s2.data(), 3), 2, 1),
            6.0);
  // A masked equation gets no design-by-working-variable entries; the others still do.
  Model m;
  RecordRun run;
  ASSERT_EQ(run.run(m, 2, 2, 2, 1.0, 1.0, {0, 1, -1, 1, 1, 1}), 0);
  EXPECT_TRUE(read_row(run.xdw, 3).empty());
  EXPECT_FALSE(read_row(run.xdw, 2).empty());
  EXPECT_FALSE(read_row(run.xdw, 1).empty());
  // A record whose values are all zero changes nothing.
  linklist_store cnv = make_list(3), xdw = make_list(20);
  std::vector<double> v(2, 0.0), u(2, 0.0), cross(3, 0.0);
  std::vector<int32_t> eqo(6, 1);
  const std::vector<double> Xz{0.0, 1.0, 0.0};
  const std::vector<int32_t> IXz{1, 2, 0};
  int32_t in = 4, head = 4, nfree = 0, alloc = 20, fault = 0;
  EXPECT_EQ(wv::w6vwv1(View1<double>(v.data(), 2), View1<const double>(Xz.data(), 3), View1<const int32_t>(IXz.data(), 3),
                       cnv, 1, 2, View1<double>(cross.data(), 3),
                       {&xdw, &in, &head, &nfree, &alloc, &lumexa_test::context().einfo},
                       View1<double>(u.data(), 2), 1.0, View2<const int32_t>(eqo.data(), 2, 3), fault),
            0);
  EXPECT_EQ(cross, std::vector<double>(3, 0.0));
  EXPECT_TRUE(read_row(xdw, 1).empty());
  EXPECT_TRUE(read_row(xdw, 2).empty());
  // The block path is not built: a clear fault.
  wv::SectionArgs a;
  a.univariate = false;
  a.xdw.err = &lumexa_test::context().einfo;
  EXPECT_EQ(wv::univariate_section(a), 1);
  EXPECT_EQ(a.fault, fault_codes::kPathNotYet);
}

// Terms of doubled structures add their effect-space rows to the design-by-working-variable rows.
TEST(RecordWorkingVariables, DoubledTermsAddTheirOwnRows) {
  linklist_store cnv = make_list(10), xdw = make_list(30);
  int32_t cin = 6, hint = 0;
  wv::w6vwvs(cnv, cin, hint, 10, 5, 2, 1.5);
  wv::w6vwvs(cnv, cin, hint, 10, 5, 1, -0.5);
  wv::w6vwvs(cnv, cin, hint, 10, 6, 2, 4.0);  // the doubled term's last equation
  wv::w6vwvs(cnv, cin, hint, 10, 4, 1, 9.0);  // an ordinary structure's row: not added
  std::vector<int32_t> size{1, 2, 2}, group{0, 0, 0}, code{0, 10001, 10002};
  std::vector<int32_t> struc(32, 0);
  struc[14] = 1;
  struc[16 + 14] = 2;
  std::vector<double> work(2, 0.0);
  int32_t in = 6, head = 6, nfree = 0, alloc = 30, fault = 0;
  ASSERT_EQ(wv::w6vwvc(cnv, {&xdw, &in, &head, &nfree, &alloc, &lumexa_test::context().einfo}, 2, 3, View1<const int32_t>(size.data(), 3),
                       View1<const int32_t>(group.data(), 3), View1<const int32_t>(code.data(), 3), 0,
                       View2<const int32_t>(struc.data(), 16, 2), View1<double>(work.data(), 2), fault),
            0);
  EXPECT_EQ(read_row(xdw, 5), (std::map<int32_t, double>{{1, -0.5}, {2, 1.5}}));
  EXPECT_TRUE(read_row(xdw, 4).empty());
  EXPECT_EQ(read_row(xdw, 6), (std::map<int32_t, double>{{2, 4.0}}));
}

// An unstructured matrix over intercept-and-slope pairs takes the columns of the elements of
// Gc = A G A' (A the identity but c at each intercept's row in its slope's column and s at the
// slope's diagonal): each is (I x dG/dGc_k x I) v, the derivative by central differences of
// G = A^-1 Gc A^-T (linear, so a wide step is exact) with A inverted densely. Every record of the matrix is listed as formed there.
TEST(GWorkingVariables, PairsMatrixTakesTheCentredElementsColumns) {
  const int h = 2, reps = 2;
  struct Case {
    const char* name;
    int32_t order;
    bool slope_first;
    double c, s;
  };
  for (const Case& cs : {Case{"two pairs", 4, false, 2003.5, 4.6}, Case{"two pairs, slopes first", 4, true, -1996.5, 4.6},
                         Case{"three pairs", 6, false, 37.0, 0.25}}) {
    SCOPED_TRACE(cs.name);
    const int32_t t = cs.order, np = t * (t + 1) / 2, n = h * t * reps, first = 5;
    const auto records = centred_frame::pair_records(first, t, cs.slope_first, cs.c, cs.s);
    std::vector<int32_t> framed{99};
    ASSERT_EQ(wv::pairs_block(&records, &framed, first + 1, t), nullptr);
    ASSERT_EQ(wv::pairs_block(&records, &framed, first, t + 2), nullptr);
    EXPECT_EQ(framed, std::vector<int32_t>{99});
    const lumexa::CentredSlope* pb = wv::pairs_block(&records, &framed, first, t);
    ASSERT_NE(pb, nullptr);
    std::vector<int32_t> want_framed{99};
    for (std::size_t i = 0; i < records.size(); ++i) want_framed.push_back(static_cast<int32_t>(i));
    EXPECT_EQ(framed, want_framed);

    const int32_t n_pairs = t / 2;
    vsd::Mat a = vsd::identity(t);
    for (int p = 1; p <= n_pairs; ++p) {
      const int ri = cs.slope_first ? n_pairs + p : p, rs = cs.slope_first ? p : n_pairs + p;
      a(ri, rs) = cs.c;
      a(rs, rs) = cs.s;
    }
    const vsd::Mat b = vsd::inverse(a);
    vsd::Mat bt(t);
    for (int i = 1; i <= t; ++i)
      for (int j = 1; j <= t; ++j) bt(i, j) = b(j, i);
    std::vector<double> gc(static_cast<std::size_t>(np));
    for (int k = 0; k < np; ++k) gc[static_cast<std::size_t>(k)] = 0.3 + 0.1 * k;
    std::vector<double> v0(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v0[static_cast<std::size_t>(i)] = std::cos(0.7 * i + 0.1);

    // Room for every column without growing: at most four traits' rows each.
    const int32_t cells = 3 + n + 4 * h * reps * (np + 1);
    linklist_store s = make_list(cells);
    int32_t inuse = 3 + n, alloc = cells, fault = 0;
    std::vector<double> v = v0;
    ASSERT_EQ(wv::w6vwvu_pairs(lumexa_test::context().einfo, s, 3, inuse, alloc, 5, h, t, reps, View1<double>(v.data(), n),
                               wv::pairs_inverse_frame(*pb), fault),
              0);
    ASSERT_LE(inuse, alloc);
    for (int32_t k = 1; k <= np; ++k) {
      const vsd::Mat dg = vsd::central(
          [&](double x) {
            std::vector<double> g = gc;
            g[static_cast<std::size_t>(k - 1)] = x;
            return vsd::mul(vsd::mul(b, vsd::unpack(g.data(), t)), bt);
          },
          gc[static_cast<std::size_t>(k - 1)], 0.5);
      const auto want = apply_factor(dg, v0, h, reps);
      const auto got = column_of(s, 4, n, 5 + k - 1);
      for (int i = 0; i < n; ++i)
        EXPECT_NEAR(got[static_cast<std::size_t>(i)], want[static_cast<std::size_t>(i)],
                    1e-9 * (1.0 + std::fabs(want[static_cast<std::size_t>(i)])))
            << "element " << k << " row " << i + 1;
    }
  }
}

// A Cholesky intercept and slope in the frame A of a far covariate: the columns are those of the
// factors fc of Gc = A G A' (read from the user's factors), each (I x B dGc/dfc B' x I) v with
// B = A^-1; the derivatives by central differences of B Lc Dc Lc' B' (exact: quadratic in each).
TEST(GWorkingVariables, CholeskyFactorsTakeTheCentredFactorsColumns) {
  const int h = 2, reps = 2, t = 2, n = h * t * reps;
  struct Case {
    const char* name;
    bool slope_first;
    double c, s;
  };
  for (const Case& cs : {Case{"intercept first", false, 2003.5, 4.6}, Case{"slope first", true, -1996.5, 4.6},
                         Case{"near covariate", false, 0.7, 0.25}}) {
    SCOPED_TRACE(cs.name);
    centred_frame::Frame frame;
    vsd::Mat a = vsd::identity(2);
    if (cs.slope_first) {
      frame.a11 = a(1, 1) = cs.s;
      frame.a21 = a(2, 1) = cs.c;
    } else {
      frame.a12 = a(1, 2) = cs.c;
      frame.a22 = a(2, 2) = cs.s;
    }
    const vsd::Mat b = vsd::inverse(a);
    vsd::Mat bt(2);
    for (int i = 1; i <= 2; ++i)
      for (int j = 1; j <= 2; ++j) bt(i, j) = b(j, i);
    // The centred matrix and its factors; the user's factors from B Gc B'.
    const double gc_packed[3] = {2.0, -0.3, 0.5};
    const vsd::Mat gc = vsd::unpack(gc_packed, 2);
    const std::vector<double> fc{gc(1, 1), gc(2, 1) / gc(1, 1), gc(2, 2) - gc(2, 1) * gc(2, 1) / gc(1, 1)};
    const vsd::Mat g = vsd::mul(vsd::mul(b, gc), bt);
    const std::vector<double> f{g(1, 1), g(2, 1) / g(1, 1), g(2, 2) - g(2, 1) * g(2, 1) / g(1, 1)};
    std::vector<double> v0(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v0[static_cast<std::size_t>(i)] = std::cos(0.7 * i + 0.1) + (i == 2 ? 0.0 : 0.05);

    const int32_t cells = 3 + n + 6 * h * reps;
    linklist_store s = make_list(cells);
    int32_t inuse = 3 + n, alloc = cells, fault = 0;
    std::vector<double> v = v0;
    ASSERT_EQ(wv::w6vwvu(lumexa_test::context().einfo, s, 3, inuse, alloc, 5, h, t, reps, View1<double>(v.data(), n), 11,
                         View1<const double>(f.data(), 3), 1, false, fault, &frame),
              0);
    ASSERT_LE(inuse, alloc);
    for (int32_t k = 1; k <= 3; ++k) {
      const vsd::Mat dg = vsd::central(
          [&](double x) {
            std::vector<double> th = fc;
            th[static_cast<std::size_t>(k - 1)] = x;
            return vsd::mul(vsd::mul(b, cholesky_g(th, 2)), bt);
          },
          fc[static_cast<std::size_t>(k - 1)], 0.5);
      const auto want = apply_factor(dg, v0, h, reps);
      const auto got = column_of(s, 4, n, 5 + k - 1);
      for (int i = 0; i < n; ++i)
        EXPECT_NEAR(got[static_cast<std::size_t>(i)], want[static_cast<std::size_t>(i)],
                    1e-9 * (1.0 + std::fabs(want[static_cast<std::size_t>(i)])))
            << "factor " << k << " row " << i + 1;
    }
    EXPECT_TRUE(read_row(s, 3).empty());
  }
}

// A Cholesky matrix over two or three intercept-and-slope pairs on a far covariate: found by its
// one record (not by an unstructured matrix's, nor at another order), and its columns those of the
// centred factors fc, each (I x B dGc/dfc B' x I) v with B = A^-1; the derivatives by central
// differences of B Lc Dc Lc' B' (exact: quadratic in each factor).
TEST(GWorkingVariables, CholeskyOverPairsTakesTheCentredFactorsColumns) {
  const int h = 2, reps = 2;
  struct Case {
    const char* name;
    int32_t order;
    bool slope_first;
    double c, s;
  };
  for (const Case& cs : {Case{"two pairs", 4, false, 2003.5, 4.6}, Case{"two pairs, slopes first", 4, true, -1996.5, 4.6},
                         Case{"three pairs", 6, false, 37.0, 0.25}}) {
    SCOPED_TRACE(cs.name);
    const int32_t t = cs.order, np = t * (t + 1) / 2, n = h * t * reps, first = 5;
    const int32_t n_pairs = t / 2;
    vsd::Mat a = vsd::identity(t);
    for (int p = 1; p <= n_pairs; ++p) {
      const int ri = cs.slope_first ? n_pairs + p : p, rs = cs.slope_first ? p : n_pairs + p;
      a(ri, rs) = cs.c;
      a(rs, rs) = cs.s;
    }
    const vsd::Mat b = vsd::inverse(a);
    vsd::Mat bt(t);
    for (int i = 1; i <= t; ++i)
      for (int j = 1; j <= t; ++j) bt(i, j) = b(j, i);
    std::vector<double> fc(static_cast<std::size_t>(np));
    for (int r = 1; r <= t; ++r)
      for (int c = 1; c <= r; ++c) fc[static_cast<std::size_t>(r * (r - 1) / 2 + c - 1)] = r == c ? 0.4 + 0.2 * r : 0.3 * std::cos(r + 2.0 * c);
    // The user's factors: an LDL' of B Gc B'.
    const vsd::Mat g = vsd::mul(vsd::mul(b, cholesky_g(fc, t)), bt);
    std::vector<double> gamma(static_cast<std::size_t>(first - 1 + np), 0.0), d(static_cast<std::size_t>(t) + 1, 0.0);
    vsd::Mat l = vsd::identity(t);
    for (int j = 1; j <= t; ++j) {
      d[j] = g(j, j);
      for (int k = 1; k < j; ++k) d[j] -= l(j, k) * l(j, k) * d[k];
      gamma[static_cast<std::size_t>(first - 1 + j * (j + 1) / 2 - 1)] = d[j];
      for (int i = j + 1; i <= t; ++i) {
        double x = g(i, j);
        for (int k = 1; k < j; ++k) x -= l(i, k) * l(j, k) * d[k];
        l(i, j) = x / d[j];
        gamma[static_cast<std::size_t>(first - 1 + i * (i - 1) / 2 + j - 1)] = l(i, j);
      }
    }
    lumexa::CentredSlope whole;
    whole.cholesky = true;
    whole.first = first;
    whole.order = t;
    whole.c = cs.c;
    whole.s = cs.s;
    whole.slope_first = cs.slope_first;
    const std::vector<lumexa::CentredSlope> records{centred_frame::pair_records(first, t, cs.slope_first, cs.c, cs.s)[0], whole};
    const View1<const double> gv(gamma.data(), static_cast<int64_t>(gamma.size()));
    std::vector<int32_t> framed{99};
    std::vector<double> got_fc;
    ASSERT_EQ(wv::factors_block(&records, &framed, first, t + 2, gv, got_fc), nullptr);
    EXPECT_EQ(framed, std::vector<int32_t>{99});
    const lumexa::CentredSlope* wb = wv::factors_block(&records, &framed, first, t, gv, got_fc);
    ASSERT_EQ(wb, &records[1]);
    EXPECT_EQ(framed, (std::vector<int32_t>{99, 1}));
    ASSERT_EQ(got_fc.size(), fc.size());
    for (int k = 0; k < np; ++k) EXPECT_NEAR(got_fc[k], fc[k], 1e-6) << "factor " << k + 1;

    std::vector<double> v0(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v0[static_cast<std::size_t>(i)] = std::cos(0.7 * i + 0.1);
    // Room for two columns: the rest grows the list.
    const int32_t cells = 3 + n + 2 * h * reps * t;
    linklist_store s = make_list(cells);
    int32_t inuse = 3 + n, alloc = cells, fault = 0;
    std::vector<double> v = v0;
    ASSERT_EQ(wv::w6vwvu_factors_frame(lumexa_test::context().einfo, s, 3, inuse, alloc, 5, h, t, reps,
                                       View1<double>(v.data(), n), wv::pairs_inverse_frame(*wb), fc, fault),
              0);
    ASSERT_LE(inuse, alloc);
    for (int32_t k = 1; k <= np; ++k) {
      const vsd::Mat dg = vsd::central(
          [&](double x) {
            std::vector<double> th = fc;
            th[static_cast<std::size_t>(k - 1)] = x;
            return vsd::mul(vsd::mul(b, cholesky_g(th, t)), bt);
          },
          fc[static_cast<std::size_t>(k - 1)], 0.5);
      const auto want = apply_factor(dg, v0, h, reps);
      const auto got = column_of(s, 4, n, 5 + k - 1);
      for (int i = 0; i < n; ++i)
        EXPECT_NEAR(got[static_cast<std::size_t>(i)], want[static_cast<std::size_t>(i)],
                    1e-9 * (1.0 + std::fabs(want[static_cast<std::size_t>(i)])))
            << "factor " << k << " row " << i + 1;
    }
    EXPECT_TRUE(read_row(s, 3).empty());
  }
}
