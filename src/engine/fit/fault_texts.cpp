/*
 * Maps an iteration fault code to a fixed sentence by scanning a table of exact codes and lower
 * bounds, taking the first row that matches. It then adds that sentence to the error handler as an
 * error, which is fatal for kind 2.
 */
#include "engine/fit/fault_texts.h"

#include "engine/model/messages/fault_codes.h"

namespace fault_texts {

namespace {

// Rows are tried in order: an exact row takes one code, a "from" row every code at or above its
// value that an earlier row did not take. A range is named by its first code; the codes inside it
// that have a sentence of their own come before it.
struct Row {
  bool exact;
  int32_t value;
  const char* text;
};

namespace fc = fault_codes;

// The order of the rows is the lookup itself: a from row can only take codes that no earlier row
// took, so moving a row changes which sentence a code gets. A from row placed after a from row
// with a lower value would never match.
constexpr Row kRows[] = {
    {false, fc::kPoissonData, "Invalid Poisson data"},
    {false, fc::kBinaryData, "Invalid binary data"},
    {false, fc::capacity(1), "Out of memory absorbing"},
    {false, fc::kRScores, "Failed forming R scores: Increase memory?"},
    {true, fc::kXfaPosition, "XFA structures can only be used cross I for now"},
    {false, fc::kGScores, "Failed forming G scores: Increase memory?"},
    {true, fc::kNoResidualVariation, "No or Negative residual variation"},
    {false, fc::kAiProgram, "PROGRAM failed in AIDGGI"},
    {false, fc::kNotPositiveDefinite, "Variance structure is not positive definite"},
    {false, fc::structure(1), "Correlation structure is not positive definite"},
    {false, fc::kAbsorption, "Varoka failed in ABSorption: Send job to QEM"},
    {false, fc::kAiAbsorption, "Varoka failed in AIABS: Increase memory?"},
    {true, fc::kGinverseRowEnd, "Varoka failed to build MME (XXG); try increasing 'workspace'."},
    {true, fc::kXfaFactors, "Varoka failed to form XFA factors (XXF)"},
    {false, fc::kPedigree, "Varoka failed while processing the Pedigree"},
    {true, fc::kResidualZero, "Residual Variance is Zero"},
    {false, fc::kBadEquation, "PROGRAMMING error AIXDWX"},
    {false, fc::kStructureRowsProgramming, "PROGRAMMING error W6VVRW (aigetr)"},
    {false, fc::kProgramming, "PROGRAMMING error"},
    {false, fc::kPrediction, "Prediction error"},
    {true, fc::kStructureMismatch, "Variance structure does not match data"},
    {true, fc::kResidualSection, "Increase workspace or restructure the model"},
    {true, fc::kSpace, "Insufficient workspace."},
    {true, fc::kCorrelatedFactors, "Inconsistent correlated factors"},
    {true, fc::kOwnStructureFiles, "Failed to process MYOWNGDG files"},
    {true, fc::kNegativeSumOfSquares, "Negative Sum of Squares"},
    {false, fc::kOrderingBlock, "Failed ordering equations. Increase workspace"},
    {true, fc::kPedigreeSize, "Pedigree factor has wrong size"},
};

}  // namespace

std::string_view fault_text(int32_t code) {
  // The first match wins: a code equal to an exact row's value gets that row's text only if no
  // earlier from row with a value at or below it comes first.
  for (const Row& r : kRows) {
    if (r.exact ? code == r.value : code >= r.value) return r.text;
  }
  // Reached by codes below every from row's value that no exact row names, for example negative
  // codes if every from value is positive.
  return "Unhandled exception";
}

void errwarnmsg(error_handler_type::error_handler& handler, int32_t kind, int32_t code) {
  using error_handler_type::Msg;
  // The routine name is fixed, so every fault text is reported under errwarnmsg, whichever step
  // raised the code.
  error_handler_type::add(handler, Msg(fault_text(code))
                                       .type(error_handler_type::kError)
                                       .routine("tvk_work:errwarnmsg")
                                       .fatal(kind == 2));
}

}  // namespace fault_texts
