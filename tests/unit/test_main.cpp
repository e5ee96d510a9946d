// The unit tests' main: each test runs in a fresh fit context, as each fit and each C entry point
// does, so no test sees what an earlier one left and a test may call any routine directly.
#include <gtest/gtest.h>

#include <memory>

#include "engine/model/state/fit_context.h"

namespace {

class FreshContextPerTest : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { scope_ = std::make_unique<lumexa::FitScope>(); }
  void OnTestEnd(const ::testing::TestInfo&) override { scope_.reset(); }

 private:
  std::unique_ptr<lumexa::FitScope> scope_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Suite-level set-up runs outside any one test: it gets a context of its own.
  const lumexa::FitScope program;
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshContextPerTest);
  return RUN_ALL_TESTS();
}
