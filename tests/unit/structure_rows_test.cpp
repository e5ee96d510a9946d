#include "engine/model/messages/fault_codes.h"
#include "engine/varstruct/structure_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/model/state/fit_context.h"
#include "varstruct_dense.h"
#include "test_context.h"

namespace eh = error_handler_type;
namespace sr = structure_rows;
using lumexa::View1;
using lumexa::View2;
using vsd::Mat;

namespace {

// A caller's row buffers and the tables w6vvrw reads.
struct Reader {
  std::vector<double> vals;
  std::vector<int32_t> cols, cursors;
  std::vector<int32_t> desc = std::vector<int32_t>(16, 0);
  std::vector<int64_t> locainv;
  std::vector<double> ainv;
  std::vector<int32_t> llainv;
  int32_t fault = 0;

  explicit Reader(int d) : vals(static_cast<std::size_t>(d), 0.0), cols(static_cast<std::size_t>(d), 0), cursors(cols) {
    desc[0] = d;
    desc[14] = 1;
  }
  sr::KnownData known() const {
    return {View2<const int64_t>(locainv.data(), 5, static_cast<int64_t>(locainv.size() / 5)),
            View1<const double>(ainv.data(), static_cast<int64_t>(ainv.size())),
            View1<const int32_t>(llainv.data(), static_cast<int64_t>(llainv.size()))};
  }
  // Row r (1-based) as (column, value) pairs; the result of w6vvrw in `rc`.
  std::vector<std::pair<int32_t, double>> row(const std::vector<double>& work, std::vector<int64_t> triple, int r,
                                              int32_t selector = 0, int32_t model_code = 0, int32_t* rc = nullptr) {
    sr::Row row{View1<double>(vals.data(), static_cast<int64_t>(vals.size())),
                View1<int32_t>(cols.data(), static_cast<int64_t>(cols.size()))};
    int64_t prow = r - 1;
    const int32_t res = sr::w6vvrw(lumexa_test::context(), row, prow, View1<const int32_t>(desc.data(), 16),
                                   View1<int64_t>(triple.data(), 3),
                                   View1<const double>(work.data(), static_cast<int64_t>(work.size())), selector,
                                   model_code, known(), View1<int32_t>(cursors.data(), static_cast<int64_t>(cursors.size())),
                                   fault);
    if (rc) *rc = res;
    std::vector<std::pair<int32_t, double>> out;
    for (int32_t q = 1; q <= row.count; ++q) out.emplace_back(cols[q - 1], vals[static_cast<std::size_t>(cols[q - 1] - 1)]);
    return out;
  }
  // Every row expanded to a dense matrix; columns must ascend within each row.
  Mat dense(const std::vector<double>& work, const std::vector<int64_t>& triple, int32_t selector = 0,
            int32_t model_code = 0) {
    const int d = desc[0];
    Mat m(d);
    for (int r = 1; r <= d; ++r) {
      int32_t rc = -1;
      const auto entries = row(work, triple, r, selector, model_code, &rc);
      EXPECT_EQ(rc, 0) << "row " << r;
      for (std::size_t q = 0; q < entries.size(); ++q) {
        if (q > 0) {
          EXPECT_LT(entries[q - 1].first, entries[q].first) << "row " << r;
        }
        m(r, entries[q].first) = entries[q].second;
      }
    }
    return m;
  }
};

using Entries = std::vector<std::pair<int32_t, double>>;

}  // namespace

// Every record the driver lays out for identity, scaled identity and diagonal structures reads
// back, row by row, as the matrix the record describes.
TEST(StructureRows, DriverRecordsOfIdentityAndDiagonalReadBack) {
  for (const double g : {2.5, -2.0}) {
    vsd::Harness h(1, 1);
    h.describe(1, 4, 1, 0, 1);
    h.gamma = {g};
    h.run();
    ASSERT_EQ(h.a.ifault, 0);
    Reader rd(4);
    const std::vector<int64_t> a{h.srec_w(1, 1), h.srec_w(2, 1), h.srec_w(3, 1)},
        b{h.srec_w(4, 1), h.srec_w(5, 1), h.srec_w(6, 1)}, pa{h.prec_w(1, 1), h.prec_w(2, 1), h.prec_w(3, 1)},
        pb{h.prec_w(4, 1), h.prec_w(5, 1), h.prec_w(6, 1)};
    const Mat gm = vsd::lin(g, vsd::identity(4), 0.0, vsd::identity(4));
    EXPECT_LT(vsd::rel_diff(rd.dense(h.wk, a), gm), 1e-15);
    EXPECT_LT(vsd::rel_diff(rd.dense(h.wk, b), vsd::inverse(gm)), 1e-15);
    EXPECT_LT(vsd::rel_diff(rd.dense(h.wk, pa), h.prec_a(1, 4)), 1e-15);
    EXPECT_LT(vsd::rel_diff(rd.dense(h.wk, pb), h.prec_b(1, 4)), 1e-15);
  }
  vsd::Harness h(3, 1);
  h.describe(1, 3, 3, 8, 1, 0);
  h.gamma = {2.0, 0.5, 4.0};
  h.run();
  ASSERT_EQ(h.a.ifault, 0);
  Reader rd(3);
  Mat v(3);
  for (int i = 1; i <= 3; ++i) v(i, i) = h.gamma[static_cast<std::size_t>(i - 1)];
  EXPECT_LT(vsd::rel_diff(rd.dense(h.wk, {h.srec_w(1, 1), h.srec_w(2, 1), h.srec_w(3, 1)}), v), 1e-15);
  EXPECT_LT(vsd::rel_diff(rd.dense(h.wk, {h.srec_w(4, 1), h.srec_w(5, 1), h.srec_w(6, 1)}), vsd::inverse(v)), 1e-15);
  for (int i = 1; i <= 3; ++i) {
    Mat e(3);
    e(i, i) = 1.0;
    const Mat vi = vsd::inverse(v);
    EXPECT_LT(vsd::rel_diff(rd.dense(h.wk, {h.prec_w(1, i), h.prec_w(2, i), h.prec_w(3, i)}), e), 1e-15);
    EXPECT_LT(vsd::rel_diff(rd.dense(h.wk, {h.prec_w(4, i), h.prec_w(5, i), h.prec_w(6, i)}), vsd::mul(vsd::mul(vi, e), vi)),
              1e-15);
  }
}

// A structure proportional to a known matrix: the inverse record read through the known
// matrix held as a diagonal, packed, packed past its order (form 19) and as sparse rows.
TEST(StructureRows, KnownMatricesInEveryStorageForm) {
  // K^-1 of order 4, sparse: (1,1) 4, (2,1) -1, (2,2) 5, (3,3) 3, (4,2) 2, (4,3) -0.5, (4,4) 6.
  Mat k(4);
  k(1, 1) = 4; k(2, 1) = k(1, 2) = -1; k(2, 2) = 5; k(3, 3) = 3;
  k(4, 2) = k(2, 4) = 2; k(4, 3) = k(3, 4) = -0.5; k(4, 4) = 6;
  const std::vector<double> packed = vsd::pack(k);
  const double s = 1.0 / 3.0;
  const std::vector<double> work{9.0, s};
  struct Case {
    const char* name;
    int64_t storage;
  };
  for (const Case& c : {Case{"packed", 9}, Case{"packed after order", 19}, Case{"sparse rows", 7}, Case{"diagonal", 8}}) {
    SCOPED_TRACE(c.name);
    Reader rd(4);
    Mat want = vsd::lin(s, k, 0.0, k);
    if (c.storage == 8) {
      rd.ainv = {7.0, 4.0, 5.0, 3.0, 6.0};
      rd.locainv = {4, 8, 2, 0, 0};
      want = Mat(4);
      for (int i = 1; i <= 4; ++i) want(i, i) = s * k(i, i);
    } else if (c.storage == 7) {
      rd.ainv = {7.0, 4.0, -1.0, 5.0, 3.0, 2.0, -0.5, 6.0};
      rd.llainv = {0, 1, 3, 4, /*columns*/ 1, 1, 2, 3, 2, 3, 4};
      rd.locainv = {4, 7, 2, 1, 0};
    } else {
      rd.ainv = {7.0};
      if (c.storage == 19) rd.ainv.insert(rd.ainv.end(), {0.0, 0.0, 0.0, 0.0});
      rd.ainv.insert(rd.ainv.end(), packed.begin(), packed.end());
      rd.locainv = {4, c.storage, 2, 0, 0};
    }
    EXPECT_LT(vsd::rel_diff(rd.dense(work, {0, 0, 2}, 0, -1), want), 1e-15);
  }
  // Storage the structure rows cannot read: the scale alone and fault 116.
  Reader rd(4);
  rd.ainv = {1.0};
  rd.locainv = {4, 5, 1, 0, 0};
  int32_t rc = 0;
  EXPECT_EQ(rd.row(work, {0, 0, 2}, 2, 0, -1, &rc), (Entries{{2, s}}));
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(rd.fault, fault_codes::kKnownStorage);
}

// The stored forms and the structural and inverse-product parameter rows against dense
// expansions: G for the stored forms, E (the unit pattern of the parameter) for the structural
// rows and M E M for the inverse-product rows.
TEST(StructureRows, StoredAndParameterFormsMatchDenseExpansions) {
  const int d = 5;
  vsd::Harness h(1, 1, 200);
  for (int64_t i = 1; i <= 200; ++i) h.wk[static_cast<std::size_t>(i - 1)] = std::sin(0.7 * i) + (i % 7 == 0 ? 0.0 : 0.1);
  // A packed matrix with zeros at 101.
  Mat m9(d);
  for (int i = 1; i <= d; ++i)
    for (int j = 1; j <= i; ++j) m9(i, j) = m9(j, i) = (i + j) % 3 == 0 ? 0.0 : 1.0 / (i + 2 * j);
  const std::vector<double> p9 = vsd::pack(m9);
  for (std::size_t q = 0; q < p9.size(); ++q) h.wk[100 + q] = p9[q];
  for (const int64_t form : {2, 3, 4, 5, 8, 9}) {
    SCOPED_TRACE("form " + std::to_string(form));
    Reader rd(d);
    const int64_t pos = form == 9 ? 101 : 11;
    EXPECT_LT(vsd::rel_diff(rd.dense(h.wk, {form, 0, pos}), h.expand(form, 0, pos, d)), 1e-15);
  }
  const Mat M = vsd::unpack(&h.wk[100], d);
  const std::vector<int64_t> params{101, 103, 105, 1001, 1006, 1009, 1015, 5001, 5003, 5101, 5106};
  for (const int64_t form : params) {
    SCOPED_TRACE("form " + std::to_string(form));
    Reader rd(d);
    Mat e(d);
    if (form > 5100) {
      int64_t k = form - 5100, a = 1;
      while (a * (a + 1) / 2 < k) ++a;
      const int b = static_cast<int>(k - a * (a - 1) / 2);
      e(static_cast<int>(a + 1), b) = e(b, static_cast<int>(a + 1)) = 1.0;
    } else {
      e = h.expand(form, 0, 0, d);
    }
    EXPECT_LT(vsd::rel_diff(rd.dense(h.wk, {form, 0, 0}), e), 1e-15);
    if (form > 1000) {
      EXPECT_LT(vsd::rel_diff(rd.dense(h.wk, {form, 0, 101}), vsd::mul(vsd::mul(M, e), M)), 1e-14);
    }
  }
  // Diagonal parameter k: (k, x^2) from the stored inverse diagonal, whatever the scaling word.
  for (const int64_t sw : {0, 5}) {
    Reader rd(d);
    Mat want(d);
    want(3, 3) = h.wk[100 + 2] * h.wk[100 + 2];
    EXPECT_LT(vsd::rel_diff(rd.dense(h.wk, {103, sw, 101}), want), 1e-15);
  }
}

// Forms 2 and 9 made block-diagonal by a linked known pattern (rows 1-2 and 3-5).
TEST(StructureRows, BlockPatternsOfALinkedKnownMatrix) {
  const std::vector<double> t{2.0, 0.5, 3.0, 0.25, -0.5};
  {
    Reader rd(5);
    rd.desc[8] = -1;
    rd.llainv = {0, 1, 0, 1, 0, 3, 0, 3, 0, 3};
    rd.locainv = {5, 10, 0, 1, 0};
    Mat want(5);
    const Mat b1 = vsd::toeplitz({t[0], t[1]}), b2 = vsd::toeplitz({t[2], t[3], t[4]});
    for (int i = 1; i <= 2; ++i)
      for (int j = 1; j <= 2; ++j) want(i, j) = b1(i, j);
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) want(2 + i, 2 + j) = b2(i, j);
    EXPECT_LT(vsd::rel_diff(rd.dense(t, {2, 0, 1}), want), 1e-15);
    // Another storage form of the linked matrix leaves the form unrestricted.
    rd.locainv = {5, 9, 0, 1, 0};
    EXPECT_LT(vsd::rel_diff(rd.dense(t, {2, 0, 1}), vsd::toeplitz(t)), 1e-15);
  }
  {
    Mat b1(2), b2(3);
    b1(1, 1) = 4; b1(2, 1) = b1(1, 2) = 1; b1(2, 2) = 3;
    b2(1, 1) = 5; b2(2, 1) = b2(1, 2) = 0; b2(2, 2) = 2; b2(3, 1) = b2(1, 3) = -1; b2(3, 2) = b2(2, 3) = 0.5; b2(3, 3) = 6;
    std::vector<double> work = vsd::pack(b1);
    const std::vector<double> p2 = vsd::pack(b2);
    work.insert(work.end(), p2.begin(), p2.end());
    Reader rd(5);
    rd.desc[8] = -1;
    rd.llainv = {0, 0, 0, 2, 1, 1, 1, 1, 2, 3, 2, 3, 2, 3, 0, 0, 0, 0, 0, 2, 0, 3, 3};
    rd.locainv = {5, 6000, 0, 1, 20};
    Mat want(5);
    for (int i = 1; i <= 2; ++i)
      for (int j = 1; j <= 2; ++j) want(i, j) = b1(i, j);
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) want(2 + i, 2 + j) = b2(i, j);
    EXPECT_LT(vsd::rel_diff(rd.dense(work, {9, 0, 1}), want), 1e-15);
    // The zero of block 2 is not listed.
    EXPECT_EQ(rd.row(work, {9, 0, 1}, 4), (Entries{{4, 2.0}, {5, 0.5}}));
  }
}

TEST(StructureRows, EdgeRowsOfTheForms) {
  const std::vector<double> work{2.0, 3.0, 4.0, 0.5, 0.25, 7.0, 9.0, 11.0};
  {
    Reader rd(3);
    std::vector<double> vals(3);
    std::vector<int32_t> cols(3), cur(3);
    sr::Row row{View1<double>(vals.data(), 3), View1<int32_t>(cols.data(), 3)};
    int64_t prow = 7;
    std::vector<int64_t> t{-1, 0, 0};
    int32_t fault = 0;
    ASSERT_EQ(sr::w6vvrw(lumexa_test::context(), row, prow, View1<const int32_t>(rd.desc.data(), 16), View1<int64_t>(t.data(), 3),
                         View1<const double>(work.data(), 8), 0, 0, rd.known(), View1<int32_t>(cur.data(), 3), fault),
              0);
    EXPECT_EQ(prow, 2);
    EXPECT_EQ(row.count, 1);
    EXPECT_EQ(cols[0], 2);
    EXPECT_EQ(vals[1], 0.0);
  }
  {
    // Form 3 of order 3 from position 1: D = (2, 3, 4), S = (0.5, 0.25).
    Reader rd(3);
    EXPECT_EQ(rd.row(work, {3, 0, 1}, 1), (Entries{{1, 2.0}, {2, 0.5}}));
    EXPECT_EQ(rd.row(work, {3, 0, 1}, 3), (Entries{{2, 0.25}, {3, 4.0}}));
  }
  {
    // Doubled diagonal of order 4.
    Reader rd(4);
    rd.desc[14] = 2;
    EXPECT_EQ(rd.row(work, {8, 0, 1}, 1), (Entries{{3, 1.0}}));
    EXPECT_EQ(rd.row(work, {8, 0, 1}, 3), (Entries{{1, 1.0}, {3, -2.0}}));
    // Doubled packed of order 4 (h = 2, M from position 1: (1,1) 2, (2,1) 3, (2,2) 4).
    EXPECT_EQ(rd.row(work, {9, 0, 1}, 4), (Entries{{2, 1.0}, {3, -3.0}, {4, -4.0}}));
  }
  {
    // A missing value at the row's diagonal gives no entries.
    Reader rd(2);
    const std::vector<double> w{1.0, lumexa_test::context().missing_value.stored_dpmv};
    EXPECT_EQ(rd.row(w, {8, 0, 1}, 2), Entries{});
    EXPECT_EQ(rd.row(w, {8, 0, 1}, 1), (Entries{{1, 1.0}}));
  }
  {
    // Identity scaled by work(6) = 7: selector 0 by s, -1 by s^2, a positive one not at all,
    // d - 1 by s.
    Reader rd(3);
    EXPECT_EQ(rd.row(work, {5, -6, 0}, 2, 0), (Entries{{2, 7.0}}));
    EXPECT_EQ(rd.row(work, {5, -6, 0}, 2, -1), (Entries{{2, 49.0}}));
    EXPECT_EQ(rd.row(work, {5, -6, 0}, 2, 1), (Entries{{2, 1.0}}));
    EXPECT_EQ(rd.row(work, {5, -6, 0}, 2, 2), (Entries{{2, 7.0}}));
  }
  {
    // Unstructured element (2, 2) with no data: row 2 only.
    Reader rd(3);
    EXPECT_EQ(rd.row(work, {1003, 0, 0}, 2), (Entries{{2, 1.0}}));
    EXPECT_EQ(rd.row(work, {1003, 0, 0}, 1), Entries{});
  }
}

// The heterogeneous wrapper: values as T G T, and the listed derivative rows of its scale values.
TEST(StructureRows, HeterogeneousScaling) {
  std::vector<double> work(1100, 0.0);
  const double t[3] = {2.0, 0.5, 3.0};
  for (int j = 0; j < 3; ++j) work[1000 + j] = t[j];
  Mat c(3);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) c(i, j) = i == j ? 1.0 : 0.3;
  const std::vector<double> pc = vsd::pack(c);
  for (std::size_t q = 0; q < pc.size(); ++q) work[q] = pc[q];
  Reader rd(3);
  Mat want(3);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) want(i, j) = t[i - 1] * c(i, j) * t[j - 1];
  EXPECT_LT(vsd::rel_diff(rd.dense(work, {9, 1001, 1}), want), 1e-15);
  // Row 2, selector -2: every value by t2^3 t_j / 2, the diagonal doubled.
  const Entries r2 = rd.row(work, {9, 1001, 1}, 2, -2);
  ASSERT_EQ(r2.size(), 3u);
  for (const auto& [j, v] : r2)
    EXPECT_DOUBLE_EQ(v, c(2, j) * 0.5 * t[1] * t[1] * t[1] * t[j - 1] * (j == 2 ? 2.0 : 1.0));
  // Row 2, selector 3: only column 3, by t2 / t3 / 2.
  const Entries r3 = rd.row(work, {9, 1001, 1}, 2, 3);
  EXPECT_DOUBLE_EQ(r3[0].second, 0.0);
  EXPECT_DOUBLE_EQ(r3[2].second, c(2, 3) * 0.5 * t[1] / t[2]);
}

TEST(StructureRows, SparseKnownRowsInOrder) {
  // Lower rows: 1: (1) ; 2: (1, 2) ; 3: (2, 3) ; 4: (1, 4).
  const std::vector<double> kv{1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0};
  const std::vector<int32_t> starts{0, 1, 3, 5}, colnum{1, 1, 2, 2, 3, 1, 4};
  Mat want(4);
  want(1, 1) = 1; want(2, 1) = want(1, 2) = 2; want(2, 2) = 3; want(3, 2) = want(2, 3) = 4; want(3, 3) = 5;
  want(4, 1) = want(1, 4) = 6; want(4, 4) = 7;
  std::vector<double> vals(4);
  std::vector<int32_t> cols(4), cur(4);
  Mat got(4);
  for (int r = 1; r <= 4; ++r) {
    sr::Row row{View1<double>(vals.data(), 4), View1<int32_t>(cols.data(), 4)};
    ASSERT_TRUE(sr::w6vvar(row, r, 4, View1<const double>(kv.data(), 7), 2.0, View1<const int32_t>(starts.data(), 4),
                           View1<const int32_t>(colnum.data(), 7), 0, View1<int32_t>(cur.data(), 4)));
    for (int q = 0; q < row.count; ++q) got(r, cols[q]) = vals[static_cast<std::size_t>(cols[q] - 1)];
  }
  EXPECT_LT(vsd::rel_diff(got, vsd::lin(2.0, want, 0.0, want)), 1e-15);
  // A row whose diagonal is missing from the stored pattern is refused, not overrun.
  const std::vector<int32_t> broken{1, 1, 2, 2, 3, 1, 3};
  sr::Row row{View1<double>(vals.data(), 4), View1<int32_t>(cols.data(), 4)};
  EXPECT_FALSE(sr::w6vvar(row, 4, 4, View1<const double>(kv.data(), 7), 1.0, View1<const int32_t>(starts.data(), 4),
                          View1<const int32_t>(broken.data(), 7), 1, View1<int32_t>(cur.data(), 4)));
}

TEST(StructureRows, FaultsAndMessages) {
  const std::vector<double> work{1.0, 2.0, 3.0, 4.0};
  struct Case {
    std::vector<int64_t> triple;
    int32_t doubled;
    int32_t fault;
    const char* message;  // nullptr: none
  };
  const Case cases[] = {
      {{101, 0, 0}, 2, fault_codes::kDerivDiagDoubled, " W6VVRW DERIV DIAG SING G"},
      {{6, 0, 1}, 1, fault_codes::kForm6, nullptr},
      {{1, 0, 1}, 1, fault_codes::kRowsUnreadable, nullptr},
      {{7, 0, 1}, 1, fault_codes::kRowsUnreadable, " W6VVRW Undefined Scructure "},
      {{42, 0, 1}, 1, fault_codes::kRowsUnreadable, " W6VVRW Undefined Scructure "},
      {{-3, 0, 1}, 1, fault_codes::kRowsUnreadable, " W6VVRW Undefined Scructure "},
      {{100, 0, 1}, 1, fault_codes::kRowsUnreadable, " W6VVRW Undefined Scructure "},
      {{6001, 0, 1}, 1, fault_codes::kRowsUnreadable, nullptr},    // a triangular form locates its parameter
      {{17501, 0, -1}, 1, fault_codes::kRowsUnreadable, nullptr},  // k = d(d - 1)/2: structural only
      {{17502, 0, 1}, 1, fault_codes::kRowsUnreadable, nullptr},   // k beyond d(d - 1)/2
      {{15001, -1, 0}, 1, fault_codes::kRowsUnreadable, nullptr},  // no stored matrix to read
      {{9, 0, 3}, 1, fault_codes::kRowsUnreadable, nullptr},  // the packed matrix runs past the work vector
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.triple[0]));
    lumexa_test::context().einfo = eh::error_handler();
    Reader rd(2);
    rd.desc[14] = c.doubled;
    int32_t rc = 0;
    rd.row(work, c.triple, 1, 0, 0, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(rd.fault, c.fault);
    const auto msgs = vsd::messages();
    if (c.message) {
      ASSERT_EQ(msgs.size(), 1u);
      std::string want(c.message);
      want = want.substr(want.find_first_not_of(' '));
      want = want.substr(0, want.find_last_not_of(' ') + 1);
      EXPECT_NE(msgs[0].find(want), std::string::npos) << msgs[0];
    } else {
      EXPECT_TRUE(msgs.empty());
    }
  }
  // Diagonal derivative of an ordinary structure with no data: fine, no fault.
  Reader rd(2);
  EXPECT_EQ(rd.row(work, {101, 0, 0}, 1), (Entries{{1, 1.0}}));
  EXPECT_EQ(rd.fault, 0);
}

namespace {

Mat transpose(const Mat& a) {
  Mat t(a.n);
  for (int i = 1; i <= a.n; ++i)
    for (int j = 1; j <= a.n; ++j) t(i, j) = a(j, i);
  return t;
}

// Parameters of a triangular factorisation of order 3 in packed order (row r: the factor's
// elements (r, 1..r-1), then D_r) and the factor (unit diagonal) and D they describe.
struct Factor {
  std::vector<double> th{1.6, 0.4, 0.9, -0.3, 0.7, 1.2};
  Mat T(const std::vector<double>& p) const {  // unit lower triangular
    Mat t = vsd::identity(3);
    for (int r = 2; r <= 3; ++r)
      for (int c = 1; c < r; ++c) t(r, c) = p[static_cast<std::size_t>(r * (r - 1) / 2 + c - 1)];
    return t;
  }
  Mat D(const std::vector<double>& p) const {
    Mat d(3);
    for (int r = 1; r <= 3; ++r) d(r, r) = p[static_cast<std::size_t>(r * (r + 1) / 2 - 1)];
    return d;
  }
  // Derivative of f by parameter k (1-based) by central differences; exact for f quadratic in it.
  Mat deriv(const std::function<Mat(const std::vector<double>&)>& f, int k) const {
    std::vector<double> hi = th, lo = th;
    hi[static_cast<std::size_t>(k - 1)] += 0.25;
    lo[static_cast<std::size_t>(k - 1)] -= 0.25;
    return vsd::lin(2.0, f(hi), -2.0, f(lo));
  }
};

// Work vector: packed M from position 1, packed M2 right after it.
std::vector<double> two_packed(const Mat& m, const Mat& m2) {
  std::vector<double> w;
  for (int i = 1; i <= m.n; ++i)
    for (int j = 1; j <= i; ++j) w.push_back(m(i, j));
  for (int i = 1; i <= m2.n; ++i)
    for (int j = 1; j <= i; ++j) w.push_back(m2(i, j));
  return w;
}

}  // namespace

// Triangular-factor forms against dense derivatives: 6000 + k of G = L D L', 7000 + k of the
// antedependence form G^-1 = U D U' (U = L' unit upper). A positive data word gives dG/dtheta, a
// negative one G^-1 (dG/dtheta) G^-1; the scaling word names the parameter (-w: D_w; a: the
// element of row a).
TEST(StructureRows, TriangularFactorForms) {
  const Factor fc;
  const Mat L = fc.T(fc.th), D = fc.D(fc.th);
  auto chol_g = [&](const std::vector<double>& p) { return vsd::mul(vsd::mul(fc.T(p), fc.D(p)), transpose(fc.T(p))); };
  auto ante_ginv = [&](const std::vector<double>& p) {
    return vsd::mul(vsd::mul(transpose(fc.T(p)), fc.D(p)), fc.T(p));
  };
  const Mat G = chol_g(fc.th), Gi = vsd::inverse(G);
  const Mat Li = vsd::inverse(L);
  Mat dinv(3);
  for (int i = 1; i <= 3; ++i) dinv(i, i) = 1.0 / D(i, i);
  // Stored matrices: the factor below the diagonal and D (or 1/D) on it.
  auto factor_with = [&](const Mat& lower, const Mat& diag) {
    Mat m(3);
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) m(i, j) = i == j ? diag(i, i) : (i > j ? lower(i, j) : lower(j, i));
    return m;
  };
  const Mat ante_g = vsd::inverse(ante_ginv(fc.th));
  struct Family {
    const char* name;
    int64_t base;
    int64_t dw;
    Mat m, m2;
    std::function<Mat(int)> want;
  };
  const std::vector<Family> families = {
      {"cholesky dG", 6000, 1, factor_with(L, D), Mat(3), [&](int k) { return fc.deriv(chol_g, k); }},
      {"cholesky G^-1 dG G^-1", 6000, -1, factor_with(Li, dinv), Gi,
       [&](int k) { return vsd::mul(vsd::mul(Gi, fc.deriv(chol_g, k)), Gi); }},
      {"antedependence dG", 7000, 1, factor_with(transpose(vsd::inverse(transpose(L))), dinv), ante_g,
       [&](int k) { return vsd::lin(-1.0, vsd::mul(vsd::mul(ante_g, fc.deriv(ante_ginv, k)), ante_g), 0.0, G); }},
      {"antedependence G^-1 dG G^-1", 7000, -1, factor_with(L, D), Mat(3),
       [&](int k) { return vsd::lin(-1.0, fc.deriv(ante_ginv, k), 0.0, G); }},
  };
  for (const Family& f : families) {
    const std::vector<double> work = two_packed(f.m, f.m2);
    for (int a = 1; a <= 3; ++a)
      for (int b = 1; b <= a; ++b) {
        const int k = a * (a - 1) / 2 + b;
        SCOPED_TRACE(std::string(f.name) + " parameter " + std::to_string(k));
        Reader rd(3);
        const int64_t sw = a == b ? -a : a;
        const Mat got = rd.dense(work, {f.base + k, sw, f.dw});
        EXPECT_EQ(rd.fault, 0);
        EXPECT_LT(vsd::rel_diff(got, f.want(k)), 1e-12);
      }
  }
  // Rows stated for the forms: 6000 + k with scaling word -2 and a positive data word: nothing in row
  // 1, row 2 from column 2 with value(2) = 1 and value(j) = M(j, 2); 7000 + k with a negative data
  // word: nothing below row w, row w = -1, -M(w, j).
  const std::vector<double> work = two_packed(factor_with(L, D), Mat(3));
  Reader rd(3);
  EXPECT_EQ(rd.row(work, {6003, -2, 1}, 1), Entries{});
  EXPECT_EQ(rd.row(work, {6003, -2, 1}, 2), (Entries{{2, 1.0}, {3, L(3, 2)}}));
  EXPECT_EQ(rd.row(work, {7003, -2, -1}, 3), Entries{});
  EXPECT_EQ(rd.row(work, {7003, -2, -1}, 2), (Entries{{1, -L(2, 1)}, {2, -1.0}}));
  EXPECT_EQ(rd.row(work, {6003, -2, 0}, 2), Entries{});
}

// Factor-analytic loadings (a, f), G = Lambda Lambda' + Psi of order 4 with two factors: the
// structural rows are dG/dlambda, the others G^-1 dG G^-1 (M = G^-1); the form 10000 + k leaves
// out the loading's own diagonal (its diagonal does not depend on the loadings).
TEST(StructureRows, FactorAnalyticLoadingForms) {
  const int d = 4;
  Mat lam(d);  // columns 1, 2 used
  const double l[2][4] = {{0.9, 0.5, -0.3, 0.7}, {0.2, -0.6, 0.8, 0.1}};
  for (int i = 1; i <= d; ++i)
    for (int f = 1; f <= 2; ++f) lam(i, f) = l[f - 1][i - 1];
  Mat G = vsd::mul(lam, transpose(lam));
  for (int i = 1; i <= d; ++i) G(i, i) += 0.5 + 0.1 * i;
  const Mat Gi = vsd::inverse(G);
  // Work: G^-1 packed (10), the loadings for structural rows at 11 (8), two spare, the loadings
  // for the inverse rows at 21 (8).
  std::vector<double> work;
  for (int i = 1; i <= d; ++i)
    for (int j = 1; j <= i; ++j) work.push_back(Gi(i, j));
  for (int rep = 0; rep < 2; ++rep) {
    for (int f = 0; f < 2; ++f)
      for (int i = 0; i < d; ++i) work.push_back(l[f][i]);
    if (rep == 0) work.insert(work.end(), {0.0, 0.0});
  }
  for (int k = 1; k <= 8; ++k) {
    const int a = (k - 1) % d + 1, f = (k - 1) / d + 1;
    for (bool own_diag : {true, false}) {
      Mat dg(d);
      for (int i = 1; i <= d; ++i) {
        const double li = (i == a && !own_diag) ? 0.0 : lam(i, f);
        dg(a, i) += li;
        dg(i, a) += li;
      }
      const Mat inv_prod = vsd::mul(vsd::mul(Gi, dg), Gi);
      const int64_t base = own_diag ? 13000 : 10000;
      SCOPED_TRACE(std::to_string(base + k));
      Reader rd(d);
      // The structural row is taken while k <= d(d - 1)/2 (or k <= d for the covariance form).
      if (k <= 6) {
        EXPECT_LT(vsd::rel_diff(rd.dense(work, {base + k, 0, 1}), dg), 1e-14);
      }
      EXPECT_LT(vsd::rel_diff(rd.dense(work, {base + k, 0, -1}), inv_prod), 1e-12);
      if (k >= 7) {
        EXPECT_LT(vsd::rel_diff(rd.dense(work, {base + k, 0, 1}), inv_prod), 1e-12);
      }
      if (own_diag && k < 6) {
        EXPECT_LT(vsd::rel_diff(rd.dense(work, {17500 + k, 0, 1}), dg), 1e-14);
        EXPECT_LT(vsd::rel_diff(rd.dense(work, {17500 + k, 0, -1}), inv_prod), 1e-12);
      }
    }
  }
}

// Extended factor-analytic rows (two traits, one factor equation: d = 3, q = 2).
TEST(StructureRows, ExtendedFactorAnalyticRows) {
  Mat m(3);
  const double vals[3][3] = {{2.0, 0.3, 0.5}, {0.3, 1.5, -0.4}, {0.5, -0.4, 0.8}};
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) m(i, j) = vals[i - 1][j - 1];
  std::vector<double> work = vsd::pack(m);
  Reader rd(3);
  // Specific variance of trait 1, structural: (1, 1) in row 1, (r, 0) elsewhere.
  EXPECT_EQ(rd.row(work, {15001, 2, 1}, 1), (Entries{{1, 1.0}}));
  EXPECT_EQ(rd.row(work, {15001, 2, 1}, 3), (Entries{{3, 0.0}}));
  // Its inverse-product rows: t = M(1, 1).
  EXPECT_EQ(rd.row(work, {15001, 2, -1}, 1), (Entries{{1, 4.0}, {3, 2.0 * 0.5}}));
  EXPECT_EQ(rd.row(work, {15001, 2, -1}, 3), (Entries{{1, 2.0 * 0.5}, {3, 0.5 * 0.5}}));
  EXPECT_EQ(rd.row(work, {15001, 2, -1}, 2), (Entries{{1, 0.0}}));
  // Loading of trait 2 on the factor (k = 4: a = 2, F = 3), structural, scaling word positive.
  EXPECT_EQ(rd.row(work, {15004, 2, 1}, 2), (Entries{{1, 0.5}, {2, -0.8}, {3, 1.0}}));
  EXPECT_EQ(rd.row(work, {15004, 2, 1}, 1), (Entries{{2, 0.5}}));
  EXPECT_EQ(rd.row(work, {15004, 2, 1}, 3), (Entries{{2, 1.0}}));
  // Inverse-product rows: m = M(2, 2).
  EXPECT_EQ(rd.row(work, {15004, 2, -1}, 2), (Entries{{3, 1.5}}));
  EXPECT_EQ(rd.row(work, {15004, 2, -1}, 3), (Entries{{2, 1.5}, {3, -0.8}}));
  EXPECT_EQ(rd.row(work, {15004, 2, -1}, 1), (Entries{{2, 0.0}}));
  // abs(M(a, a)) <= 1e-16: row F is (a, 1) alone and row a is (F, 1).
  std::vector<double> w0 = work;
  w0[2] = 1e-17;  // M(2, 2)
  EXPECT_EQ(rd.row(w0, {15004, 2, -1}, 3), (Entries{{2, 1.0}}));
  EXPECT_EQ(rd.row(w0, {15004, 2, -1}, 2), (Entries{{3, 1.0}}));
  // A negative scaling word: a factor row gives (r, 0) and leaves the scaling word at q, so that
  // row F then gives (a, 1).
  std::vector<int64_t> triple{15004, -2, 1};
  std::vector<double> v(3);
  std::vector<int32_t> c(3), cur(3);
  int32_t fault = 0;
  auto factor_row = [&]() {
    sr::Row row{View1<double>(v.data(), 3), View1<int32_t>(c.data(), 3)};
    int64_t prow = 2;
    EXPECT_EQ(sr::w6vvrw(lumexa_test::context(), row, prow, View1<const int32_t>(rd.desc.data(), 16), View1<int64_t>(triple.data(), 3),
                         View1<const double>(work.data(), 6), 0, 0, rd.known(), View1<int32_t>(cur.data(), 3), fault),
              0);
    Entries e;
    for (int q = 0; q < row.count; ++q) e.emplace_back(c[static_cast<std::size_t>(q)], v[static_cast<std::size_t>(c[static_cast<std::size_t>(q)] - 1)]);
    return e;
  };
  EXPECT_EQ(factor_row(), (Entries{{3, 0.0}}));
  EXPECT_EQ(triple[1], 2);
  EXPECT_EQ(factor_row(), (Entries{{2, 1.0}}));
  EXPECT_EQ(triple[1], 2);
}
