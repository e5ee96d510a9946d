/*
 * Checks varstruct::w6vown on a user-given 3 x 3 structure with one derivative, supplied packed
 * (form 9) or as a diagonal (form 8), either as the matrix itself (flag 0) or as its inverse
 * (negative flag). Each test fills a slot with the values followed by the derivative, runs it
 * through Out::run, then compares the log determinant, the trace in gtrace, the record words in
 * srec and prec and the blocks they point to in wk against dense 3 x 3 results from the cofactor
 * helpers. Workspace is taken downward from itop.
 */
#include "engine/varstruct/own_structure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/model/messages/fault_codes.h"

namespace {

using lumexa::View1;
using lumexa::View2;

// A 3 x 3 matrix as the packed upper triangle, column by column.
std::vector<double> packed(const double (&a)[3][3]) {
  // Column j gives rows 0..j, so the six entries run (0,0), (0,1), (1,1), (0,2), (1,2), (2,2).
  std::vector<double> p;
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i <= j; ++i) p.push_back(a[i][j]);
  return p;
}

// Determinant and inverse of a 3 x 3 matrix by cofactors.
double det3(const double (&a)[3][3]) {
  return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
         a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
}
void inv3(const double (&a)[3][3], double (&b)[3][3]) {
  const double d = det3(a);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // The rows cyclically after j and the columns cyclically after i give the cofactor of the
      // transpose with its sign built in; for i = j = 0 this is (a11 a22 - a12 a21) / d.
      const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
      b[i][j] = (a[r0][c0] * a[r1][c1] - a[r0][c1] * a[r1][c0]) / d;
    }
}
void mul3(const double (&a)[3][3], const double (&b)[3][3], double (&c)[3][3]) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      c[i][j] = 0.0;
      for (int k = 0; k < 3; ++k) c[i][j] += a[i][k] * b[k][j];
    }
}

struct Out {
  std::vector<double> wk = std::vector<double>(200, 0.0);
  std::vector<int64_t> prec = std::vector<int64_t>(12, 0), srec = std::vector<int64_t>(6, 0);
  std::vector<double> gtrace = std::vector<double>(2, 0.0);
  double sldet = 0.0;
  int64_t itop = 200;
  // A 200-word workspace with itop at its top, a 6 x 2 prec and a 6-word srec; the tests expect 0
  // back on success.
  int32_t run(const std::vector<double>& slot, int32_t form, int32_t flag, int32_t d, int32_t p) {
    return varstruct::w6vown(slot.data(), form, flag, d, p, View1<double>(wk.data(), 200), 0, 0, itop,
                             View2<int64_t>(prec.data(), 6, 2), sldet, View1<double>(gtrace.data(), 2),
                             View1<int64_t>(srec.data(), 6), false, 6);
  }
  // Block located by a record word, as a packed 3 x 3 matrix.
  double at(int64_t pos, int k) const { return wk[static_cast<std::size_t>(pos - 1 + k)]; }
};

const double kS[3][3] = {{4, 1, 0.5}, {1, 3, 0.2}, {0.5, 0.2, 2}};
const double kS1[3][3] = {{1, 0.3, 0}, {0.3, 2, 0.1}, {0, 0.1, 0.5}};

TEST(OwnStructure, PackedMatrixAndItsInverseGiveTheSameStructure) {
  double Si[3][3], t1[3][3], dri[3][3], rdr[3][3];
  inv3(kS, Si);
  // Supplied as R: R^-1 S1 R^-1. Supplied as R^-1 (S = kS^-1 then): R S1 R with R = kS^-1.
  mul3(Si, kS1, t1);
  mul3(t1, Si, dri);
  // The same product is formed again under the name rdr because, with kS read as R^-1, it is R S1
  // R.
  mul3(Si, kS1, t1);
  mul3(t1, Si, rdr);
  const double logdet = std::log(det3(kS));
  EXPECT_NEAR(logdet, 3.0582375, 1e-7);
  for (bool inverse : {false, true}) {
    SCOPED_TRACE(inverse ? "inverse" : "matrix");
    std::vector<double> slot = packed(kS), s1 = packed(kS1);
    slot.insert(slot.end(), s1.begin(), s1.end());
    Out o;
    ASSERT_EQ(o.run(slot, 9, inverse ? -1 : 0, 3, 1), 0);
    // Four packed blocks of six words each.
    EXPECT_EQ(o.itop, 200 - 24);
    EXPECT_NEAR(o.sldet, inverse ? -logdet : logdet, 1e-12);
    // Records: packed code 9; R at the top, R^-1 below it, then dR and R^-1 dR R^-1.
    EXPECT_EQ(o.srec, (std::vector<int64_t>{9, 0, 195, 9, 0, 189}));
    // Only the first six words of prec are read for the single derivative; each block sits six
    // words below the last, 200 - 6 + 1 = 195 down to 177.
    EXPECT_EQ(std::vector<int64_t>(o.prec.begin(), o.prec.begin() + 6), (std::vector<int64_t>{9, 0, 183, 9, 0, 177}));
    // When the slot holds the inverse, R is Si and dR is R S1 R, while S1 itself becomes the block
    // stored after it.
    const std::vector<double> R = packed(inverse ? Si : kS), Ri = packed(inverse ? kS : Si);
    const std::vector<double> dR = inverse ? packed(rdr) : s1, dRi = inverse ? s1 : packed(dri);
    for (int k = 0; k < 6; ++k) {
      EXPECT_NEAR(o.at(195, k), R[k], 1e-12) << k;
      EXPECT_NEAR(o.at(189, k), Ri[k], 1e-12) << k;
      EXPECT_NEAR(o.at(183, k), dR[k], 1e-12) << k;
      EXPECT_NEAR(o.at(177, k), dRi[k], 1e-12) << k;
    }
    // tr(R^-1 dR).
    double tr = 0.0;
    double Rinv[3][3], dRm[3][3], prod[3][3];
    if (inverse) {
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
          Rinv[i][j] = kS[i][j];
          dRm[i][j] = rdr[i][j];
        }
    } else {
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
          Rinv[i][j] = Si[i][j];
          dRm[i][j] = kS1[i][j];
        }
    }
    mul3(Rinv, dRm, prod);
    for (int i = 0; i < 3; ++i) tr += prod[i][i];
    // gtrace[0] holds the trace for the one derivative.
    EXPECT_NEAR(o.gtrace[0], tr, 1e-12);
  }
}

TEST(OwnStructure, DiagonalForm) {
  struct Case {
    const char* name;
    std::vector<double> g;
    int32_t flag;
    double sldet, trace;
    std::vector<double> R, dR;
  };
  const Case cases[] = {
      {"matrix", {4, 3, 2}, 0, std::log(24.0), 0.25 + 2.0 / 3.0 + 0.5, {4, 3, 2}, {1, 2, 1}},
      {"inverse", {4, 3, 2}, -2, -std::log(24.0), 0.25 + 2.0 / 3.0 + 0.5, {0.25, 1.0 / 3.0, 0.5},
       {1.0 / 16, 2.0 / 9, 0.25}},
      {"a zero value", {4, 0, 2}, 0, std::log(8.0), 0.75, {4, 0, 2}, {1, 2, 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<double> slot = k.g;
    slot.insert(slot.end(), {1, 2, 1});
    Out o;
    ASSERT_EQ(o.run(slot, 8, k.flag, 3, 1), 0);
    // Half the 24 words of the packed case.
    EXPECT_EQ(o.itop, 200 - 12);
    EXPECT_NEAR(o.sldet, k.sldet, 1e-12);
    EXPECT_NEAR(o.gtrace[0], k.trace, 1e-12);
    EXPECT_EQ(o.srec[0], 8);
    for (int i = 0; i < 3; ++i) {
      // Positions are read from the third word of each record rather than fixed.
      EXPECT_NEAR(o.at(o.srec[2], i), k.R[i], 1e-12);
      EXPECT_NEAR(o.at(o.prec[2], i), k.dR[i], 1e-12);
    }
  }
}

TEST(OwnStructure, SingularMatrixFailsAndIndefiniteDoesNot) {
  const double singular[3][3] = {{1, 2, 0.5}, {2, 4, 1}, {0.5, 1, 3}};   // rows 1 and 2 proportional
  const double indefinite[3][3] = {{1, 2, 0}, {2, 1, 0}, {0, 0, 1}};     // det -3
  std::vector<double> a = packed(singular), b = packed(indefinite), s1 = packed(kS1);
  a.insert(a.end(), s1.begin(), s1.end());
  b.insert(b.end(), s1.begin(), s1.end());
  Out o1, o2;
  EXPECT_EQ(o1.run(a, 9, 0, 3, 1), 1);
  EXPECT_EQ(o2.run(b, 9, 0, 3, 1), 0);
  // The determinant is -3, so the log of its absolute value is stored.
  EXPECT_NEAR(o2.sldet, std::log(3.0), 1e-12);
  Out o3;
  // The 24 words the packed blocks need do not fit below 20.
  o3.itop = 20;
  EXPECT_EQ(o3.run(b, 9, 0, 3, 1), fault_codes::kSpace);
}

}  // namespace
