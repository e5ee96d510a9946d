/*
 * Checks the fault-text lookup and the message writer built on top of it. The first two tests pass
 * codes to fault_texts::fault_text and compare the returned sentence. One walks the numeric ranges
 * edge by edge, and the other covers every named code and the code-forming helpers from
 * fault_codes. The last two call fault_texts::errwarnmsg on a freshly reset error_handler and
 * check the message it appends and how its kind argument sets or leaves the handler's fatal flag.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/fit/fault_texts.h"
#include "engine/model/messages/fault_codes.h"

using namespace error_handler_type;

namespace {

// One expectation: a code and the exact sentence fault_text must return for it; text points at a
// string literal, so the table stores no strings of its own.
struct Case {
  int32_t code;
  const char* text;
};

// Boundaries of every range, the exact codes inside ranges and the codes around them.
TEST(FaultTexts, TextOfEveryRange) {
  // Rows run from the top range down, and each range is tested at its upper bound and at one above
  // the next lower bound, e.g. 300000 and 200001 both give the binary-data text. Codes with a text
  // of their own, such as 3015, 2130, 333, 315, 280, 44 and 9, sit between neighbours (3014 and
  // 3016 for 3015) that show the surrounding range's text resumes on both sides. Zero, -1 and the
  // lowest int32_t all give the same text as 1.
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
  // The code is streamed into each failure message so a mismatch names the row that broke, and
  // EXPECT_EQ lets the loop report every wrong row in one run.
  for (const Case& c : cases) EXPECT_EQ(fault_texts::fault_text(c.code), c.text) << c.code;
}

// Every named code, and the helpers of the families that add to a base, keep the sentence the
// numbered table gave them.
TEST(FaultTexts, EveryNamedCodeKeepsItsText) {
  namespace fc = fault_codes;
  // Named codes are checked by symbol, so the expected sentences stay tied to the names. The
  // helper rows show that a formed code can land in a different range from its family's base
  // constant: capacity(7) gives the absorbing-memory text while kCapacity gives the R-scores text,
  // and pivot_misses with 2 to the 40th, passed as int64_t, gives the Poisson-data text of the
  // highest tested range. kAnteParameters + 1 keeps its base's text.
  const Case cases[] = {
      {fc::kNotYetIterated, "Unhandled exception"},
      {fc::kNegativeSumOfSquares, "Negative Sum of Squares"},
      {fc::kSpace, "Insufficient workspace."},
      {fc::kListAllocation, "Prediction error"},
      {fc::kNotANumber, "Varoka failed in ABSorption: Send job to QEM"},
      {fc::kLagrangianOrder, "PROGRAM failed in AIDGGI"},
      {fc::kSpacePrediction, "Failed forming R scores: Increase memory?"},
      {fc::kPedigreeSize, "Pedigree factor has wrong size"},
      {fc::kOwnStructureFiles, "Failed to process MYOWNGDG files"},
      {fc::kCorrelatedFactors, "Inconsistent correlated factors"},
      {fc::kStructureMismatch, "Variance structure does not match data"},
      {fc::kPrediction, "Prediction error"},
      {fc::kProgramming, "PROGRAMMING error"},
      {fc::kStructureRowsProgramming, "PROGRAMMING error W6VVRW (aigetr)"},
      {fc::kResidualZero, "Residual Variance is Zero"},
      {fc::kPedigree, "Varoka failed while processing the Pedigree"},
      {fc::kAiAbsorption, "Varoka failed in AIABS: Increase memory?"},
      {fc::kAbsorption, "Varoka failed in ABSorption: Send job to QEM"},
      {fc::kAiProgram, "PROGRAM failed in AIDGGI"},
      {fc::kRScores, "Failed forming R scores: Increase memory?"},
      {fc::kBinaryData, "Invalid binary data"},
      {fc::kPoissonData, "Invalid Poisson data"},
      {fc::kOrderingBlock, "Failed ordering equations. Increase workspace"},
      {fc::kOrderingCheck, "Failed ordering equations. Increase workspace"},
      {fc::kOrderingPool, "Failed ordering equations. Increase workspace"},
      {fc::kOrderingLeader, "Failed ordering equations. Increase workspace"},
      {fc::kOrderingMember, "Failed ordering equations. Increase workspace"},
      {fc::kOrderingPositions, "Failed ordering equations. Increase workspace"},
      {fc::kDerivDiagDoubled, "PROGRAMMING error"},
      {fc::kForm6, "PROGRAMMING error W6VVRW (aigetr)"},
      {fc::kKnownStorage, "PROGRAMMING error W6VVRW (aigetr)"},
      {fc::kRowsUnreadable, "PROGRAMMING error W6VVRW (aigetr)"},
      {fc::kFormNotYet, "PROGRAMMING error W6VVRW (aigetr)"},
      {fc::kBadEquation, "PROGRAMMING error AIXDWX"},
      {fc::kAssemblyRowEnd, "PROGRAMMING error AIXDWX"},
      {fc::kGinverseRowEnd, "Varoka failed to build MME (XXG); try increasing 'workspace'."},
      {fc::kXfaFactors, "Varoka failed to form XFA factors (XXF)"},
      {fc::kNoRegion, "Varoka failed in AIABS: Increase memory?"},
      {fc::kFactorOverlap, "Varoka failed in ABSorption: Send job to QEM"},
      {fc::kXilOverlap, "Varoka failed in ABSorption: Send job to QEM"},
      {fc::kXilNoRoom, "Varoka failed in ABSorption: Send job to QEM"},
      {fc::kCopyOverlap, "Variance structure is not positive definite"},
      {fc::kReorderSetupOverflow, "Variance structure is not positive definite"},
      {fc::kShuffleMapping, "Variance structure is not positive definite"},
      {fc::kShuffleWorkspace, "Variance structure is not positive definite"},
      {fc::kShuffleInfill, "Variance structure is not positive definite"},
      {fc::kXijMissing, "PROGRAM failed in AIDGGI"},
      {fc::kCapacity, "Failed forming R scores: Increase memory?"},
      {fc::kStructure, "Varoka failed in ABSorption: Send job to QEM"},
      {fc::kNotPositiveDefinite, "Variance structure is not positive definite"},
      {fc::kOrdinalWeights, "Variance structure is not positive definite"},
      {fc::kStructureError, "Variance structure is not positive definite"},
      {fc::kXfa, "Variance structure is not positive definite"},
      {fc::kFaSingular, "Variance structure is not positive definite"},
      {fc::kCholParameters, "Variance structure is not positive definite"},
      {fc::kCholIndefinite, "Variance structure is not positive definite"},
      {fc::kAnteParameters, "Variance structure is not positive definite"},
      {fc::kAnteSingular, "Variance structure is not positive definite"},
      {fc::kKnownSection, "Failed forming R scores: Increase memory?"},
      {fc::kGListGrowth, "Varoka failed in ABSorption: Send job to QEM"},
      {fc::kRecordListGrowth, "Variance structure is not positive definite"},
      {fc::kRecordBlockListGrowth, "PROGRAM failed in AIDGGI"},
      {fc::kAiListGrowth, "PROGRAM failed in AIDGGI"},
      {fc::kStructureNotYet, "PROGRAM failed in AIDGGI"},
      {fc::kWorkingVariableTables, "PROGRAM failed in AIDGGI"},
      {fc::kPathNotYet, "PROGRAM failed in AIDGGI"},
      {fc::kInverseRebuild, "PROGRAM failed in AIDGGI"},
      {fc::kWeightsNotYet, "PROGRAM failed in AIDGGI"},
      {fc::kNoResidualParameters, "PROGRAM failed in AIDGGI"},
      {fc::kNoResidualVariation, "No or Negative residual variation"},
      {fc::kXfaPlace, "Failed forming G scores: Increase memory?"},
      {fc::kXfaSolveSpace, "Failed forming G scores: Increase memory?"},
      {fc::kResidualSection, "Increase workspace or restructure the model"},
      {fc::kScoreNotYet, "PROGRAM failed in AIDGGI"},
      {fc::kScoreTables, "PROGRAM failed in AIDGGI"},
      {fc::kGScores, "Failed forming G scores: Increase memory?"},
      {fc::kXfaPosition, "XFA structures can only be used cross I for now"},
      {fc::kProductRows, "Failed forming G scores: Increase memory?"},
      {fc::kKnownSize, "Failed forming G scores: Increase memory?"},
      {fc::kKnownForm, "Failed forming G scores: Increase memory?"},
      {fc::kContraction, "Failed forming G scores: Increase memory?"},
      {fc::structure(5), "Correlation structure is not positive definite"},
      {fc::structure(6), "Variance structure is not positive definite"},
      {fc::pivot_misses(1), "Correlation structure is not positive definite"},
      {fc::pivot_misses(int64_t{1} << 40), "Invalid Poisson data"},
      {fc::fa_singular(2), "Variance structure is not positive definite"},
      {fc::capacity(7), "Out of memory absorbing"},
      {fc::known_section(2), "Failed forming R scores: Increase memory?"},
      {fc::g_scores(4), "Failed forming G scores: Increase memory?"},
      {fc::product_rows(3), "Failed forming G scores: Increase memory?"},
      {fc::kAnteParameters + 1, "Variance structure is not positive definite"},
  };
  // A failing row prints the numeric value of the named code, not its name.
  for (const Case& c : cases) EXPECT_EQ(fault_texts::fault_text(c.code), c.text) << c.code;
}

TEST(FaultTexts, MessageFieldsAndFatalFlagByKind) {
  for (int32_t kind : {0, 1, 2}) {
    // Each kind gets its own handler, so a fatal flag set by kind 2 cannot carry into another
    // round's check.
    error_handler r;
    reset(r, true);
    // Code 3015 has a text distinct from the 3000 to 3900 range around it, so the stored sentence
    // shows the exact-code lookup ran.
    fault_texts::errwarnmsg(r, kind, 3015);
    // ASSERT stops the round before index 1 is read when nothing was added; messages are counted
    // and indexed from 1.
    ASSERT_EQ(r.count, 1) << kind;
    EXPECT_EQ(r.text(1), "XFA structures can only be used cross I for now");
    // The stored type is kError for every kind; only the fatal flag below depends on the kind.
    EXPECT_EQ(r.type(1), kError);
    EXPECT_EQ(r.routine(1), "tvk_work:errwarnmsg");
    // The fault code is not copied into the message's code field, which stays kUnset; only its
    // sentence is kept.
    EXPECT_EQ(r.code(1), kUnset);
    EXPECT_EQ(r.extra(1), kNoExtra);
    // Only kind 2 marks the handler fatal; kinds 0 and 1 leave a freshly reset handler non-fatal.
    EXPECT_EQ(r.fatal, kind == 2) << kind;
  }
}

TEST(FaultTexts, SoftKindKeepsAnEarlierFatalFlag) {
  error_handler r;
  reset(r, true);
  // An earlier kFatal message sets the flag first; the ASSERT guards that precondition, so the
  // later check tests errwarnmsg rather than add.
  add(r, Msg("earlier").type(kFatal).routine("X"));
  ASSERT_TRUE(r.fatal);
  // Kind 1 leaves the flag false on a fresh handler, and here it must not clear a flag that is
  // already set.
  fault_texts::errwarnmsg(r, 1, 6);
  EXPECT_TRUE(r.fatal);
  // r.count indexes the newest message, here the second, so errwarnmsg appended after the earlier
  // entry instead of replacing it.
  EXPECT_EQ(r.text(r.count), "Insufficient workspace.");
}

}  // namespace
