// The record allocators' memory-failure path, reached by making one chosen allocation fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "engine/model/messages/error_handler.h"
#include "engine/model/records/control.h"
#include "engine/model/records/data_record.h"
#include "engine/model/records/mbf_record.h"

namespace {
// 0: no failure armed; k > 0: the k-th allocation from now fails.
int fail_countdown = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (fail_countdown > 0 && --fail_countdown == 0) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The replacement new above allocates with malloc, so free is the matching release; GCC cannot
// see that through inlined callers and warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

template <class Record>
using Allocator = void (*)(error_handler_type::error_handler&, Record*&);

template <class Record>
void expect_reported_failure(Allocator<Record> allocate, const char* routine) {
  // Fail each of the first few allocations in turn: whichever fails, the record is not handed
  // out and one fatal memory-failure message names the routine. Later positions may not fail at
  // all, which must then give a record.
  for (int k = 1; k <= 4; ++k) {
    error_handler_type::error_handler err;
    Record* ref = reinterpret_cast<Record*>(&err);  // must be cleared
    fail_countdown = k;
    allocate(err, ref);
    const bool failed = fail_countdown == 0;
    fail_countdown = 0;
    std::unique_ptr<Record> owner(ref);
    if (!failed) {
      EXPECT_NE(ref, nullptr) << routine << " " << k;
      EXPECT_EQ(err.count, 0) << routine << " " << k;
      continue;
    }
    EXPECT_EQ(ref, nullptr) << routine << " " << k;
    ASSERT_EQ(err.count, 1) << routine << " " << k;
    EXPECT_TRUE(err.fatal);
    EXPECT_EQ(err.type(1), error_handler_type::kError);
    EXPECT_EQ(err.code(1), -999);
    EXPECT_EQ(err.text(1), "Memory allocation failure");
    EXPECT_EQ(err.routine(1), routine);
  }
}

TEST(RecordAllocation, FailureIsReportedAndLeavesNoRecord) {
  expect_reported_failure<options::control>(options::allocate_control_type, "ALLOCATE_CONTROL_TYPE");
  expect_reported_failure<class_data::data>(class_data::allocate_data_type, "ALLOCATE_DATA_TYPE");
  expect_reported_failure<class_mbf::mbf_s>(class_mbf::allocate_mbf_s_type, "ALLOCATE_MBF_S_TYPE");
}

}  // namespace
