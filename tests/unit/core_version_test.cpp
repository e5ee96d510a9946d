/*
 * Checks that get_core_version copies the version text into the buffer cut to size minus one
 * characters and NUL-terminated, and leaves the buffer untouched for a size of zero or below.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "engine/api/lumexa_api.h"

TEST(CoreVersion, WritesTextCutToBufferSize) {
  struct Case { int size; const char* want; };
  // The text has 18 characters, so size 19 holds it all, while size 10 keeps 9.
  const Case cases[] = {{100, "Varoka Version 4.2"}, {19, "Varoka Version 4.2"}, {10, "Varoka Ve"}, {1, ""}};
  for (const auto& c : cases) {
    char buf[100];
    std::memset(buf, 'x', sizeof buf);
    get_core_version(buf, c.size);
    EXPECT_STREQ(buf, c.want) << "size " << c.size;
  }
}

TEST(CoreVersion, ZeroSizeBufferIsLeftUntouched) {
  char buf[4] = {'a', 'b', 'c', 'd'};
  get_core_version(buf, 0);
  get_core_version(buf, -5);
  EXPECT_EQ(std::memcmp(buf, "abcd", 4), 0);
}
