#include "engine/fit/fault_texts.h"

namespace fault_texts {

namespace {

// Rows are tried in order: an exact row takes one code, a "from" row every code at or above its
// value that an earlier row did not take.
struct Row {
  bool exact;
  int32_t value;
  const char* text;
};

constexpr Row kRows[] = {
    {false, 300001, "Invalid Poisson data"},
    {false, 200001, "Invalid binary data"},
    {false, 100001, "Out of memory absorbing"},
    {false, 3901, "Failed forming R scores: Increase memory?"},
    {true, 3015, "XFA structures can only be used cross I for now"},
    {false, 3000, "Failed forming G scores: Increase memory?"},
    {true, 2130, "No or Negative residual variation"},
    {false, 2001, "PROGRAM failed in AIDGGI"},
    {false, 1006, "Variance structure is not positive definite"},
    {false, 1001, "Correlation structure is not positive definite"},
    {false, 500, "Varoka failed in ABSorption: Send job to QEM"},
    {false, 400, "Varoka failed in AIABS: Increase memory?"},
    {true, 333, "Varoka failed to build MME (XXG); try increasing 'workspace'."},
    {true, 315, "Varoka failed to form XFA factors (XXF)"},
    {false, 300, "Varoka failed while processing the Pedigree"},
    {true, 280, "Residual Variance is Zero"},
    {false, 130, "PROGRAMMING error AIXDWX"},
    {false, 111, "PROGRAMMING error W6VVRW (aigetr)"},
    {false, 101, "PROGRAMMING error"},
    {false, 51, "Prediction error"},
    {true, 44, "Variance structure does not match data"},
    {true, 9, "Increase workspace or restructure the model"},
    {true, 6, "Insufficient workspace."},
    {true, 5, "Inconsistent correlated factors"},
    {true, 4, "Failed to process MYOWNGDG files"},
    {true, 3, "Negative Sum of Squares"},
    {false, 7, "Failed ordering equations. Increase workspace"},
    {true, 2, "Pedigree factor has wrong size"},
};

}  // namespace

std::string_view fault_text(int32_t code) {
  for (const Row& r : kRows) {
    if (r.exact ? code == r.value : code >= r.value) return r.text;
  }
  return "Unhandled exception";
}

void errwarnmsg(error_handler_type::error_handler& handler, int32_t kind, int32_t code) {
  using error_handler_type::Msg;
  error_handler_type::add(handler, Msg(fault_text(code)).type(4).routine("tvk_work:errwarnmsg").fatal(kind == 2));
}

}  // namespace fault_texts
