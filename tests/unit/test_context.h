// The running test's fit context. The unit tests' main gives each test a fresh one, as the fit
// driver gives each fit, so a test may hand it to any routine and sees nothing an earlier test
// left. Only tests have such an accessor: engine routines take the context they are handed.
#ifndef LUMEXA_TESTS_UNIT_TEST_CONTEXT_H
#define LUMEXA_TESTS_UNIT_TEST_CONTEXT_H

#include "engine/model/state/fit_context.h"

namespace lumexa_test {

// The context of the test in progress (outside any test, the program's own).
lumexa::FitContext& context();

}  // namespace lumexa_test

#endif
