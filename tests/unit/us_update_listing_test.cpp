/*
 * Tests the update listing routines on one small fixture: a three-parameter update context over
 * local vectors. list_update_entry writes the step size, slow count, codes and, in the first
 * iteration only, a link line when any link is set. dump_update_r writes R code that rebuilds the
 * symmetric information matrix from its packed values.
 */
#include "engine/update/update_listing.h"
#include "test_context.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using lumexa::View1;
using lumexa::View2;

// Owns the vectors and points the context's views at them, so c is valid only while this object
// lives; a copy's views would still point into the original's vectors.
struct Context {
  std::vector<double> gamma{0.5, 2.0, 1.0}, gamcoef{1.0, 1.0, 1.0}, score{0.1, -0.2, 0.3},
      ai{4.0, 1.0, 3.0, 0.5, 0.25, 2.0};
  std::vector<int32_t> tgamma{2, 2, 1}, rgmstr{1, 1, 4}, gamlink{0, 0, 0}, aimap{1, 1, 2, 2, 3, 3};
  update::UpdateContext c;
  Context() {
    c.ctx = &lumexa_test::context();
    c.n = c.m = 3;
    c.gamma = View1<double>(gamma.data(), 3);
    c.gamcoef = View1<double>(gamcoef.data(), 3);
    c.score = View1<double>(score.data(), 3);
    c.ai = View1<double>(ai.data(), 6);
    c.tgamma = View1<int32_t>(tgamma.data(), 3);
    c.rgmstr = View1<int32_t>(rgmstr.data(), 3);
    c.gamlink = View1<int32_t>(gamlink.data(), 3);
    c.aimap = View2<int32_t>(aimap.data(), 2, 3);
    c.iteration = 1;
    c.stepsz = 0.5;
    c.slow = 2;
  }
};

TEST(UsUpdateListing, EntryLineNamesCodesAndTheLinksOnlyWhenSet) {
  for (bool linked : {false, true}) {
    Context x;
    // One nonzero link is enough to bring in the GEQUAL line; with all links zero it is left out.
    if (linked) x.gamlink[1] = -2;
    std::ostringstream out;
    update::list_update_entry(out, x.c, 7, 1.07);
    const std::string s = out.str();
    EXPECT_NE(s.find(" StepSz 0.5 ; SLOW(Update)= 2 Loadings IF% 7 1.07\n"), std::string::npos) << s;
    EXPECT_NE(s.find(" tgamma 2 2 1\n rgmstr 1 1 4\n"), std::string::npos) << s;
    EXPECT_EQ(s.find("  GEQUAL  0 -2 0\n") != std::string::npos, linked) << s;
    EXPECT_NE(s.find(" Constrnt 1 1 1\n"), std::string::npos) << s;
    // Later iterations list the codes only.
    x.c.iteration = 2;
    std::ostringstream later;
    update::list_update_entry(later, x.c, 7, 1.07);
    EXPECT_EQ(later.str().find("GEQUAL"), std::string::npos);
  }
}

TEST(UsUpdateListing, RDumpRebuildsTheMatrix) {
  Context x;
  std::ostringstream out;
  update::dump_update_r(out, x.c);
  // The expected text is exact, line breaks included, so any change in number formatting or
  // wrapping fails here.
  EXPECT_EQ(out.str(),
            "GAM <- c(0.5, 2, 1); SCR <- c(0.1, -0.2, 0.3); AIV <- c(4, 1, 3, 0.5, 0.25,\n2);AIM <- matrix(0,3,3);"
            "AIM[t(lower.tri(AIM,T))] <- AIV ; AIM <- AIM+t(AIM)-diag(diag(AIM))\nCN1 <- diag(AIM)*diag(solve(AIM))\n");
}

}  // namespace
