// The fit context: every one starts from the same defined state, and contexts share nothing.
#include <gtest/gtest.h>

#include "engine/model/messages/error_handler.h"
#include "engine/model/state/fit_context.h"
#include "test_context.h"

namespace {

using error_handler_type::add;
using error_handler_type::Msg;

// Writes something into every group of a context.
void dirty(lumexa::FitContext& c) {
  add(c.einfo, Msg("left by an earlier call").type(error_handler_type::kFatal));
  c.ecode.lls_mult = 3.0;
  c.ecode.dump_cmat = true;
  c.ecode.lbwvll.allocate(1, 4);
  c.linklists.cnv.allocate(1, 4);
  c.linklists.lencnv = 4;
  c.markercommon.smode = 2;
  c.w6vxer.sever[0] = 1;
  c.glmmcm.mu = 0.25;
  c.glmmcm.nmin = 2;
  c.bisqucom.ntot = 9;
  c.w6kcrn.irseq = 3;
  c.w6kcrn.randic_store[2] = 1;
  c.w6vcrv.hold_store[2] = 0.5;
  c.timecall.headout = true;
  c.options.use_van_blas = false;
  c.missing_value.stored_dpmv = -9.0;
}

// Every group as a fresh context has it.
void expect_fresh(const lumexa::FitContext& c) {
  EXPECT_EQ(c.einfo.count, 0);
  EXPECT_FALSE(c.einfo.fatal);
  EXPECT_EQ(c.ecode.lls_mult, 0.0);
  EXPECT_FALSE(c.ecode.dump_cmat);
  EXPECT_FALSE(c.ecode.lbwvll.allocated());
  EXPECT_FALSE(c.linklists.cnv.allocated());
  EXPECT_EQ(c.linklists.lencnv, 0);
  EXPECT_EQ(c.markercommon.smode, 0);
  EXPECT_EQ(c.w6vxer.sever[0], 0);
  EXPECT_EQ(c.w6vxer.errstr[0].len(), 72u);
  EXPECT_EQ(c.glmmcm.mu, 0.0);
  EXPECT_EQ(c.glmmcm.nmin, 0);
  EXPECT_EQ(c.bisqucom.ntot, 0);
  EXPECT_EQ(c.w6kcrn.irseq, 0);
  EXPECT_EQ(c.w6kcrn.randic_store[2], 0);
  EXPECT_EQ(c.w6vcrv.hold_store[2], 0.0);
  EXPECT_FALSE(c.timecall.headout);
  EXPECT_TRUE(c.options.use_van_blas);
  EXPECT_EQ(c.missing_value.stored_dpmv, 0.0);
}

TEST(FitContext, ANewContextStartsFreshWhateverAnotherHolds) {
  lumexa::FitContext& outer = lumexa_test::context();
  dirty(outer);
  {
    lumexa::FitContext inner;
    expect_fresh(inner);
    dirty(inner);
    add(inner.einfo, Msg("the inner call's own message").type(error_handler_type::kWarning));
    {
      // A third while two others are dirty: fresh once more.
      const lumexa::FitContext innermost;
      expect_fresh(innermost);
    }
    EXPECT_EQ(inner.einfo.count, 2);
  }
  // The first context is as it was: nothing of the inner one reached it.
  ASSERT_EQ(outer.einfo.count, 1);
  EXPECT_EQ(outer.einfo.text(1), "left by an earlier call");
  EXPECT_EQ(outer.glmmcm.mu, 0.25);
  EXPECT_TRUE(outer.linklists.cnv.allocated());
  EXPECT_FALSE(outer.options.use_van_blas);
}

// The unit tests' main gives every test a fresh context: this one sees nothing of the test above
// (or of any test run before it in the same process).
TEST(FitContext, EveryTestStartsFromAFreshContext) { expect_fresh(lumexa_test::context()); }

}  // namespace
