/*
 * Checks how w6verror (by level) and w6vcormsg (by code) turn a caller's text into one entry of
 * the shared error handler, with a type, a fatal flag and sometimes a replacement text. It also
 * checks that continuation entries follow their message, that w6verrlev counts entries at or above
 * a level, and that w6vflt only records a status. The fixture resets the context's handler before
 * and after each test, so every count starts from an empty handler.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/model/messages/core_messages.h"
#include "test_context.h"

namespace eh = error_handler_type;

namespace {

// SetUp and TearDown both replace the shared handler with a fresh one, so no test sees entries or
// a fatal flag left by another.
class CoreMessages : public ::testing::Test {
 protected:
  void SetUp() override { lumexa_test::context().einfo = eh::error_handler(); }
  void TearDown() override { lumexa_test::context().einfo = eh::error_handler(); }
  const eh::error_handler& r() const { return lumexa_test::context().einfo; }
};

}  // namespace

TEST_F(CoreMessages, LevelsAndCodesGiveTypeAndFatalFlag) {
  struct Case {
    bool by_level;  // w6verror(level) rather than w6vcormsg(code)
    int32_t value;
    int32_t type;
    bool fatal;
    const char* text;  // nullptr: the caller's text is kept
  };
  const char* reset_text = "Was not expecting to reset in W6VCORMSG";
  const char* print_text = "Was not expecting to print in W6VCORMSG";
  // Levels 1 to 4 map to types 2, 3, 4, 4, and level 5 maps to a fatal 999. Codes 1 to 4 keep
  // their value as the type, while 100 to 400 give types 1 to 4 but fatal. Code 0 and negative
  // codes such as -5 swap in the reset text; -6 and any other unlisted code swap in the print
  // text, all as fatal 999.
  const Case cases[] = {
      {true, 1, 2, false, nullptr},     {true, 2, 3, false, nullptr},      {true, 3, 4, false, nullptr},
      {true, 4, 4, false, nullptr},     {true, 5, 999, true, nullptr},     {true, 0, 999, true, reset_text},
      {true, 6, 999, true, print_text}, {false, 1, 1, false, nullptr},     {false, 2, 2, false, nullptr},
      {false, 3, 3, false, nullptr},    {false, 4, 4, false, nullptr},     {false, 5, 999, true, nullptr},
      {false, 100, 1, true, nullptr},   {false, 200, 2, true, nullptr},    {false, 300, 3, true, nullptr},
      {false, 400, 4, true, nullptr},   {false, 0, 999, true, reset_text}, {false, -5, 999, true, reset_text},
      {false, -6, 999, true, print_text}, {false, 6, 999, true, print_text}, {false, 99, 999, true, print_text},
      {false, 1235, 999, true, print_text},
  };
  for (const auto& c : cases) {
    // The handler is reset for each case so that count is 1 and the fatal flag reflects this case
    // alone.
    lumexa_test::context().einfo = eh::error_handler();
    const std::string what = std::string(c.by_level ? "level " : "code ") + std::to_string(c.value);
    if (c.by_level)
      w6verror(lumexa_test::context().einfo, "caller text", c.value);
    else
      w6vcormsg(lumexa_test::context().einfo, "caller text", c.value);
    ASSERT_EQ(r().count, 1) << what;
    EXPECT_EQ(r().type(1), c.type) << what;
    EXPECT_EQ(r().fatal, c.fatal) << what;
    EXPECT_EQ(r().text(1), c.text ? c.text : "caller text") << what;
    EXPECT_EQ(r().code(1), eh::kUnset) << what;
    EXPECT_EQ(r().extra(1), eh::kNoExtra) << what;
    EXPECT_EQ(r().routine(1), "") << what;
  }
}

// The continuation entry is stored as type 9999 with its own text, after the fatal type-4 entry it
// extends.
TEST_F(CoreMessages, ContinuationFollowsItsMessage) {
  w6vcormsg(lumexa_test::context().einfo, "The matrix is singular", core_msg::kFatalError);
  w6vcormsg(lumexa_test::context().einfo, "at equation 12", core_msg::kContinuation);
  ASSERT_EQ(r().count, 2);
  EXPECT_EQ(r().type(1), 4);
  EXPECT_TRUE(r().fatal);
  EXPECT_EQ(r().type(2), 9999);
  EXPECT_EQ(r().text(2), "at equation 12");
}

// Identical messages are both stored; nothing is merged.
TEST_F(CoreMessages, NoDuplicateCheck) {
  w6verror(lumexa_test::context().einfo, "again", 2);
  w6verror(lumexa_test::context().einfo, "again", 2);
  EXPECT_EQ(r().count, 2);
}

// From types {2, 4, -3, 9999, 999}, level 2 counts 2, 4 and 999, giving 3. Level -10 also gives 3,
// and level 1000 gives 0, so types -3 and 9999 are never counted.
TEST_F(CoreMessages, ErrorLevelCountsSeriousMessages) {
  EXPECT_EQ(w6verrlev(lumexa_test::context().einfo, 4), 0);
  for (int32_t type : {2, 4, -3, 9999, 999}) eh::add(lumexa_test::context().einfo, eh::Msg("m").type(type));
  EXPECT_EQ(w6verrlev(lumexa_test::context().einfo, 4), 2);
  EXPECT_EQ(w6verrlev(lumexa_test::context().einfo, 3), 2);
  EXPECT_EQ(w6verrlev(lumexa_test::context().einfo, 2), 3);
  EXPECT_EQ(w6verrlev(lumexa_test::context().einfo, -10), 3);
  EXPECT_EQ(w6verrlev(lumexa_test::context().einfo, 1000), 0);
  // Only the entries in use count.
  eh::reset(lumexa_test::context().einfo);
  EXPECT_EQ(w6verrlev(lumexa_test::context().einfo, 1), 0);
}

// w6vflt returns 1 and copies the code into status whatever its value, and it adds no handler
// entry.
TEST_F(CoreMessages, FaultCode) {
  int32_t status = 0;
  EXPECT_EQ(w6vflt(status, 15), 1);
  EXPECT_EQ(status, 15);
  EXPECT_EQ(w6vflt(status, 1003), 1);
  EXPECT_EQ(status, 1003);
  EXPECT_EQ(r().count, 0);
}
