#include <gtest/gtest.h>

#include <string>

#include "engine/fit/fault_texts.h"

using namespace error_handler_type;

namespace {

struct Case {
  int32_t code;
  const char* text;
};

// Boundaries of every range, the exact codes inside ranges and the codes around them.
TEST(FaultTexts, TextOfEveryRange) {
  const Case cases[] = {
      {400000, "Invalid Poisson data"}, {300001, "Invalid Poisson data"},
      {300000, "Invalid binary data"}, {200001, "Invalid binary data"},
      {200000, "Out of memory absorbing"}, {100001, "Out of memory absorbing"},
      {100000, "Failed forming R scores: Increase memory?"}, {3901, "Failed forming R scores: Increase memory?"},
      {3900, "Failed forming G scores: Increase memory?"}, {3016, "Failed forming G scores: Increase memory?"},
      {3015, "XFA structures can only be used cross I for now"},
      {3014, "Failed forming G scores: Increase memory?"}, {3000, "Failed forming G scores: Increase memory?"},
      {2999, "PROGRAM failed in AIDGGI"}, {2131, "PROGRAM failed in AIDGGI"},
      {2130, "No or Negative residual variation"}, {2129, "PROGRAM failed in AIDGGI"},
      {2001, "PROGRAM failed in AIDGGI"},
      {2000, "Variance structure is not positive definite"}, {1006, "Variance structure is not positive definite"},
      {1005, "Correlation structure is not positive definite"}, {1001, "Correlation structure is not positive definite"},
      {1000, "Varoka failed in ABSorption: Send job to QEM"}, {500, "Varoka failed in ABSorption: Send job to QEM"},
      {499, "Varoka failed in AIABS: Increase memory?"}, {400, "Varoka failed in AIABS: Increase memory?"},
      {399, "Varoka failed while processing the Pedigree"}, {334, "Varoka failed while processing the Pedigree"},
      {333, "Varoka failed to build MME (XXG); try increasing 'workspace'."},
      {316, "Varoka failed while processing the Pedigree"}, {315, "Varoka failed to form XFA factors (XXF)"},
      {300, "Varoka failed while processing the Pedigree"},
      {299, "PROGRAMMING error AIXDWX"}, {281, "PROGRAMMING error AIXDWX"}, {280, "Residual Variance is Zero"},
      {279, "PROGRAMMING error AIXDWX"}, {130, "PROGRAMMING error AIXDWX"},
      {129, "PROGRAMMING error W6VVRW (aigetr)"}, {111, "PROGRAMMING error W6VVRW (aigetr)"},
      {110, "PROGRAMMING error"}, {101, "PROGRAMMING error"},
      {100, "Prediction error"}, {51, "Prediction error"},
      {50, "Failed ordering equations. Increase workspace"}, {45, "Failed ordering equations. Increase workspace"},
      {44, "Variance structure does not match data"}, {43, "Failed ordering equations. Increase workspace"},
      {10, "Failed ordering equations. Increase workspace"}, {9, "Increase workspace or restructure the model"},
      {8, "Failed ordering equations. Increase workspace"}, {7, "Failed ordering equations. Increase workspace"},
      {6, "Insufficient workspace."}, {5, "Inconsistent correlated factors"},
      {4, "Failed to process MYOWNGDG files"}, {3, "Negative Sum of Squares"},
      {2, "Pedigree factor has wrong size"}, {1, "Unhandled exception"}, {0, "Unhandled exception"},
      {-1, "Unhandled exception"}, {-2147483647 - 1, "Unhandled exception"},
  };
  for (const Case& c : cases) EXPECT_EQ(fault_texts::fault_text(c.code), c.text) << c.code;
}

TEST(FaultTexts, MessageFieldsAndFatalFlagByKind) {
  for (int32_t kind : {0, 1, 2}) {
    error_handler r;
    reset(r, true);
    fault_texts::errwarnmsg(r, kind, 3015);
    ASSERT_EQ(r.count, 1) << kind;
    EXPECT_EQ(r.text(1), "XFA structures can only be used cross I for now");
    EXPECT_EQ(r.type(1), kError);
    EXPECT_EQ(r.routine(1), "tvk_work:errwarnmsg");
    EXPECT_EQ(r.code(1), kUnset);
    EXPECT_EQ(r.extra(1), kNoExtra);
    EXPECT_EQ(r.fatal, kind == 2) << kind;
  }
}

TEST(FaultTexts, SoftKindKeepsAnEarlierFatalFlag) {
  error_handler r;
  reset(r, true);
  add(r, Msg("earlier").type(kFatal).routine("X"));
  ASSERT_TRUE(r.fatal);
  fault_texts::errwarnmsg(r, 1, 6);
  EXPECT_TRUE(r.fatal);
  EXPECT_EQ(r.text(r.count), "Insufficient workspace.");
}

}  // namespace
