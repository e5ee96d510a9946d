// The unit tests' main: each test runs in a fresh fit context, as each fit does, so no test sees
// what an earlier one left and a test may hand it to any routine. A test's interrupt hook ends
// with it.
#include <gtest/gtest.h>

#include <memory>

#include "doubles/r_callbacks_double.h"
#include "engine/model/state/fit_context.h"
#include "test_context.h"

namespace {

// Suite-level set-up runs outside any one test: it gets the program's context.
lumexa::FitContext* current = nullptr;

class FreshContextPerTest : public ::testing::EmptyTestEventListener {
 public:
  explicit FreshContextPerTest(lumexa::FitContext& program) : program_(program) {}
  void OnTestStart(const ::testing::TestInfo&) override {
    context_ = std::make_unique<lumexa::FitContext>();
    current = context_.get();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    test_doubles::interrupt_hook() = nullptr;
    current = &program_;
    context_.reset();
  }

 private:
  lumexa::FitContext& program_;
  std::unique_ptr<lumexa::FitContext> context_;
};

}  // namespace

namespace lumexa_test {

lumexa::FitContext& context() { return *current; }

}  // namespace lumexa_test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  lumexa::FitContext program;
  current = &program;
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshContextPerTest(program));
  const int status = RUN_ALL_TESTS();
  current = nullptr;
  return status;
}
