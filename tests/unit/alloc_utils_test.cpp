/*
 * Exercises the qem_allocate_* helpers on owned one- and two-dimensional arrays, text arrays and
 * ZeroedReals, checking bounds, fill values, the keep rules on reallocation and failure handling.
 * Each test allocates through a helper and then inspects the result through lbound, ubound, size,
 * storage and allocated. Failures are checked twice: once with a status pointer, which receives
 * kSizeOverflow or kOutOfMemory, and once without one, where std::bad_alloc is thrown; in every
 * failing case the array is left unallocated. The last tests read Linux's /proc and /sys files to
 * check page residency and huge-page advice for large zeroed blocks.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "unit/process_memory.h"
#include "engine/model/arrays/alloc_utils.h"


using namespace alloc_utils;
using lumexa::OwnedArray1;
using lumexa::OwnedArray2;

namespace {

// A vector of doubles lower..n, each element holding its own index.
OwnedArray1<double> counted(int32_t n, int32_t lower = 1) {
  OwnedArray1<double> a;
  // The upper bound is n whatever `lower` is, and the loop stores each index as its value. So
  // counted(5) holds 1, 2, 3, 4, 5 and counted(3, 0) holds 0, 1, 2, 3, which lets kept elements be
  // recognised after a resize.
  qem_allocate_real_wp_1d(a, n, nullptr, std::nullopt, lower);
  for (int64_t i = a.lbound(); i <= a.ubound(); ++i) a(i) = static_cast<double>(i);
  return a;
}

// An r x c matrix holding 10 * i + j at (i, j).
OwnedArray2<int32_t> numbered(int32_t r, int32_t c) {
  OwnedArray2<int32_t> a;
  qem_allocate_integer_i4b_2d(a, r, c);
  // The fill runs column by column. Each cell's value encodes its own position, so (2, 3) holds 23
  // and any cell surviving a reshape can be matched to where it came from.
  for (int32_t j = 1; j <= c; ++j)
    for (int32_t i = 1; i <= r; ++i) a(i, j) = 10 * i + j;
  return a;
}

// Returns the storage in element order, so whole arrays can be compared with EXPECT_EQ against a
// std::vector.
std::vector<double> values(const OwnedArray1<double>& a) { return a.storage(); }

// A kMax32 x kMax32 request drives the overflow cases. kMax32 also serves as a lower bound that
// places an upper bound just past 2^31.
constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max();

}  // namespace

TEST(AllocUtils, BoundsAndEmptyArraysStillCountAsAllocated) {
  OwnedArray1<double> r;
  OwnedArray1<int32_t> i4;
  OwnedArray1<int64_t> i8;
  OwnedArray1<float> f;
  OwnedArray1<lumexa::Logical> l;
  lumexa::TextArray1 t;
  OwnedArray2<double> m;
  // Zero and negative extents both give zero-size arrays that still report allocated. The 2-D case
  // keeps its 4 rows alongside its 0 columns.
  for (int32_t n : {0, -1, -100}) {
    qem_allocate_real_wp_1d(r, n);
    qem_allocate_integer_i4b_1d(i4, n);
    qem_allocate_integer_i8b_1d(i8, n);
    qem_allocate_real_rp_1d(f, n);
    qem_allocate_logical_1d(l, n);
    qem_allocate_character_v_1d(5, t, n);
    for (bool allocated : {r.allocated(), i4.allocated(), i8.allocated(), f.allocated(), l.allocated(), t.allocated()})
      EXPECT_TRUE(allocated) << "n " << n;
    EXPECT_EQ(r.size() + i4.size() + i8.size() + f.size() + l.size() + t.size(), 0) << "n " << n;
    qem_allocate_real_wp_2d(m, 4, n);
    EXPECT_TRUE(m.allocated());
    EXPECT_EQ(m.size(), 0);
    EXPECT_EQ(m.rows(), 4);
    EXPECT_EQ(m.cols(), 0);
  }

  struct Case { int32_t lower; int32_t n; int64_t lb, ub, size; };
  // The size is n - lower + 1, floored at zero. For example, lower -3 with n 2 gives 6 elements,
  // while lower 4 with n 3 gives none.
  const Case cases[] = {{1, 5, 1, 5, 5}, {0, 1, 0, 1, 2}, {0, 0, 0, 0, 1}, {-3, 2, -3, 2, 6}, {4, 3, 4, 3, 0}};
  for (const auto& c : cases) {
    qem_allocate_real_wp_1d(r, c.n, nullptr, 2.5, c.lower);
    qem_allocate_integer_i4b_1d(i4, c.n, nullptr, 7, c.lower);
    EXPECT_EQ(r.lbound(), c.lb);
    EXPECT_EQ(r.ubound(), c.ub);
    EXPECT_EQ(r.size(), c.size);
    EXPECT_EQ(i4.lbound(), c.lb);
    EXPECT_EQ(i4.size(), c.size);
    for (double v : r) EXPECT_EQ(v, 2.5);
    for (int32_t v : i4) EXPECT_EQ(v, 7);
  }
  OwnedArray1<double> w;
  // An upper bound beyond 32 bits.
  qem_allocate_real_wp_i8b_1d(w, int64_t{2147483650}, nullptr, 1.5, kMax32);
  EXPECT_EQ(w.lbound(), kMax32);
  EXPECT_EQ(w.ubound(), int64_t{2147483650});
  // The range 2147483647 through 2147483650 inclusive is four elements, and the last one is
  // reached with a 64-bit subscript.
  EXPECT_EQ(w.size(), 4);
  EXPECT_EQ(w(2147483650), 1.5);
}

TEST(AllocUtils, FillsWithTheFillValueOrZero) {
  OwnedArray1<int64_t> i8;
  qem_allocate_integer_i8b_1d(i8, 3, nullptr, int64_t{1} << 40);
  EXPECT_EQ(i8.storage(), (std::vector<int64_t>{int64_t{1} << 40, int64_t{1} << 40, int64_t{1} << 40}));
  // Without a fill value the elements are zero, even though the previous allocation of the same
  // array filled them with 2^40.
  qem_allocate_integer_i8b_1d(i8, 2);
  EXPECT_EQ(i8.storage(), (std::vector<int64_t>{0, 0}));

  OwnedArray2<int64_t> m8;
  qem_allocate_integer_i8b_2d(m8, 2, 3, nullptr, -1);
  EXPECT_EQ(m8.size(), 6);
  EXPECT_EQ(m8(2, 3), -1);

  OwnedArray1<float> f;
  qem_allocate_real_rp_1d(f, 2, nullptr, 0.1f);
  EXPECT_EQ(f(2), 0.1f);
  OwnedArray2<float> mf;
  qem_allocate_real_rp_2d(mf, 3, 2);
  EXPECT_EQ(mf(3, 2), 0.0f);

  OwnedArray1<lumexa::Logical> l;
  qem_allocate_logical_1d(l, 3, nullptr, true);
  EXPECT_TRUE(l(1) && l(3));
  // The default logical fill is false.
  qem_allocate_logical_1d(l, 3);
  EXPECT_FALSE(l(1) || l(2) || l(3));
}

TEST(AllocUtils, WithoutKeepOldContentsAreLost) {
  OwnedArray1<double> a = counted(5);
  // Reallocating to the same extent without a keep argument discards the counted values and
  // zero-fills.
  qem_allocate_real_wp_1d(a, 5);
  EXPECT_EQ(values(a), std::vector<double>(5, 0.0));
  OwnedArray2<int32_t> m = numbered(2, 2);
  qem_allocate_integer_i4b_2d(m, 2, 2, nullptr, 9);
  EXPECT_EQ(m.storage(), std::vector<int32_t>(4, 9));
}

TEST(AllocUtils, KeepInVectors) {
  struct Case { int32_t old_n, new_n; int32_t keep; std::vector<double> want; };
  // keep -1 copies every element the two sizes share. A positive keep copies at most that many
  // leading elements; 30 is cut to the 10 the old array has. keep 0 copies nothing. Every position
  // not copied gets the fill -7.
  const Case cases[] = {
      {10, 20, -1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, -7, -7, -7, -7, -7, -7, -7, -7, -7, -7}},
      {10, 20, 4, {1, 2, 3, 4, -7, -7, -7, -7, -7, -7, -7, -7, -7, -7, -7, -7, -7, -7, -7, -7}},
      {10, 20, 0, std::vector<double>(20, -7)},
      {10, 12, 30, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, -7, -7}},
      {20, 5, -1, {1, 2, 3, 4, 5}},
      {20, 5, 3, {1, 2, 3, -7, -7}},
      {4, 0, -1, {}},
      {0, 3, -1, {-7, -7, -7}},
  };
  for (const auto& c : cases) {
    OwnedArray1<double> a = counted(c.old_n);
    qem_allocate_real_wp_1d(a, c.new_n, nullptr, -7.0, std::nullopt, c.keep);
    EXPECT_EQ(values(a), c.want) << c.old_n << " -> " << c.new_n << " keep " << c.keep;
  }

  // Only indices both ranges hold are copied, lower bounds included.
  OwnedArray1<double> a = counted(3, 0);  // 0..3 holding 0, 1, 2, 3
  // The old range is 0..3 and the new one 2..4. Only indices 2 and 3 lie in both, so they keep the
  // values 2 and 3, and index 4 gets the fill -1.
  qem_allocate_real_wp_1d(a, 4, nullptr, -1.0, 2, -1);
  EXPECT_EQ(a.lbound(), 2);
  EXPECT_EQ(values(a), (std::vector<double>{2, 3, -1}));
  // Going back from 2..4 (holding 2, 3, -1) to 0..3, the shared indices 2 and 3 keep 2 and 3.
  // Indices 0 and 1 are new and get -1.
  qem_allocate_real_wp_1d(a, 3, nullptr, -1.0, 0, -1);
  EXPECT_EQ(values(a), (std::vector<double>{-1, -1, 2, 3}));

  // Keep on an unallocated array simply allocates and fills.
  OwnedArray1<int32_t> fresh;
  qem_allocate_integer_i4b_1d(fresh, 3, nullptr, 5, std::nullopt, -1);
  EXPECT_EQ(fresh.storage(), (std::vector<int32_t>{5, 5, 5}));
  // With keep -1 and no fill value, the three kept 5s survive and only the added fourth element is
  // zero.
  qem_allocate_integer_i4b_1d(fresh, 4, nullptr, std::nullopt, std::nullopt, -1);
  EXPECT_EQ(fresh.storage(), (std::vector<int32_t>{5, 5, 5, 0}));
}

TEST(AllocUtils, KeepInMatrices) {
  struct Case {
    int32_t n, m;
    std::optional<int32_t> keep_rows, keep_cols;
    int64_t r, c;  // block expected to survive from the 5 x 3 original
  };
  // The surviving block is keep_rows x keep_cols clipped to the overlap of the old 5 x 3 array and
  // the new shape. -1, or a count past the size, keeps the whole overlap, and 0 keeps nothing.
  // When only one of the two is given, the other dimension keeps its whole overlap.
  const Case cases[] = {
      {5, 6, -1, -1, 5, 3},  {8, 6, -1, -1, 5, 3}, {3, 2, -1, -1, 3, 2},       {8, 6, 2, std::nullopt, 2, 3},
      {8, 6, std::nullopt, 1, 5, 1}, {8, 6, 0, -1, 0, 3},  {8, 6, 50, 50, 5, 3},
  };
  for (const auto& c : cases) {
    OwnedArray2<int32_t> a = numbered(5, 3);
    qem_allocate_integer_i4b_2d(a, c.n, c.m, nullptr, -1, c.keep_rows, c.keep_cols);
    ASSERT_EQ(a.rows(), c.n);
    ASSERT_EQ(a.cols(), c.m);
    for (int32_t j = 1; j <= c.m; ++j)
      for (int32_t i = 1; i <= c.n; ++i)
        EXPECT_EQ(a(i, j), i <= c.r && j <= c.c ? 10 * i + j : -1) << c.n << "x" << c.m << " at " << i << "," << j;
  }

  OwnedArray2<double> d;
  qem_allocate_real_wp_2d(d, 2, 2, nullptr, 1.5);
  qem_allocate_real_wp_2d(d, 3, 3, nullptr, std::nullopt, -1, -1);
  // In column-major order, the kept 2 x 2 block fills the top of the first two columns. The new
  // third row and third column are zero.
  EXPECT_EQ(d.storage(), (std::vector<double>{1.5, 1.5, 0, 1.5, 1.5, 0, 0, 0, 0}));
}

TEST(AllocUtils, Texts) {
  lumexa::FixedTextArray1<3> f;
  // A fixed-length text of 3 pads a short fill with blanks and cuts a long one ("abcdef" becomes
  // "abc"); with no fill every element is all blanks.
  qem_allocate_character_f_1d(f, 2, nullptr, "-");
  ASSERT_EQ(f.size(), 2);
  EXPECT_EQ(f(1).str(), "-  ");
  EXPECT_EQ(f(2).str(), "-  ");
  qem_allocate_character_f_1d(f, 1, nullptr, "abcdef");
  EXPECT_EQ(f(1).str(), "abc");
  qem_allocate_character_f_1d(f, 2);
  EXPECT_EQ(f(2).str(), "   ");
  lumexa::TextArray1& as_text_array = f;  // usable wherever a text vector is expected
  EXPECT_EQ(as_text_array.size(), 2);

  lumexa::TextArray1 v;
  qem_allocate_character_v_1d(4, v, 3, nullptr, "ab");
  EXPECT_EQ(v(3).str(), "ab  ");
  qem_allocate_character_v_1d(2, v, 1, nullptr, "xyz");
  EXPECT_EQ(v(1).str(), "xy");
  // A negative length gives elements of length zero, while the requested count of 2 is still
  // honoured.
  qem_allocate_character_v_1d(-5, v, 2, nullptr, "xyz");
  EXPECT_EQ(v.size(), 2);
  EXPECT_EQ(v(1).len(), 0u);
}

TEST(AllocUtils, StatusIsWrittenOnlyOnFailure) {
  // A status of 7 on entry is still 7 after three successful calls, so a success never clears an
  // earlier value.
  for (int32_t before : {0, 7}) {
    int32_t status = before;
    OwnedArray1<double> a;
    OwnedArray2<int32_t> m;
    lumexa::TextArray1 t;
    qem_allocate_real_wp_1d(a, 10, &status);
    qem_allocate_integer_i4b_2d(m, 3, 3, &status, 1, -1, -1);
    qem_allocate_character_v_1d(3, t, 2, &status);
    EXPECT_EQ(status, before);
  }
}

TEST(AllocUtils, OversizedRequestsAreRefusedAndReported) {
  // Byte counts beyond a signed 64-bit size are refused before anything is allocated.
  int32_t status = 0;
  OwnedArray2<double> m;
  qem_allocate_real_wp_2d(m, 3, 3, &status, 2.0);
  // (2^31 - 1)^2 is about 4.6e18 elements, and at eight bytes each that exceeds the signed 64-bit
  // maximum of about 9.2e18. The earlier 3 x 3 contents are released rather than kept.
  qem_allocate_real_wp_2d(m, kMax32, kMax32, &status, std::nullopt, -1, -1);
  EXPECT_EQ(status, kSizeOverflow);
  EXPECT_FALSE(m.allocated());
  EXPECT_EQ(m.size(), 0);

  struct Case {
    const char* what;
    std::function<void(int32_t*)> call;
  };
  OwnedArray1<double> w = counted(4);
  OwnedArray2<int64_t> m8;
  OwnedArray2<int32_t> m4 = numbered(2, 2);
  // The 64-bit bounds -5 to INT64_MAX give an extent that itself overflows. 2^61 doubles need 2^64
  // bytes. The last two are 2^62-element matrices, the last also asked to keep its contents.
  const Case cases[] = {
      {"64-bit extent overflow", [&](int32_t* s) { qem_allocate_real_wp_i8b_1d(w, std::numeric_limits<int64_t>::max(), s, std::nullopt, -5); }},
      {"64-bit byte overflow", [&](int32_t* s) { qem_allocate_real_wp_i8b_1d(w, int64_t{1} << 61, s); }},
      {"matrix byte overflow", [&](int32_t* s) { qem_allocate_integer_i8b_2d(m8, kMax32, kMax32, s); }},
      {"kept matrix", [&](int32_t* s) { qem_allocate_integer_i4b_2d(m4, kMax32, kMax32, s, 0, -1, -1); }},
  };
  for (const auto& c : cases) {
    int32_t s = 0;
    // Each request is made twice, first with a status and then without, so the array must already
    // be unallocated before the throwing call.
    c.call(&s);
    EXPECT_EQ(s, kSizeOverflow) << c.what;
    // Without a status the failure surfaces as bad_alloc.
    EXPECT_THROW(c.call(nullptr), std::bad_alloc) << c.what;
  }
  EXPECT_FALSE(w.allocated());
  EXPECT_FALSE(m8.allocated());
  EXPECT_FALSE(m4.allocated());
}

TEST(AllocUtils, OutOfMemoryIsReportedNotFatal) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's operator new ends the process on an impossible request instead of throwing.
  GTEST_SKIP() << "needs the standard allocator";
#endif
  // 2^47 doubles (a petabyte) cannot be had on any x86-64 machine.
  OwnedArray1<double> w = counted(3);
  int32_t status = 0;
  // 2^47 doubles is 2^50 bytes, inside the 64-bit size limit. The request therefore reaches the
  // allocator and fails there, and is reported as kOutOfMemory rather than kSizeOverflow.
  qem_allocate_real_wp_i8b_1d(w, int64_t{1} << 47, &status);
  EXPECT_EQ(status, kOutOfMemory);
  EXPECT_FALSE(w.allocated());
  // The failed request left w unallocated, so it is refilled before checking the throwing path.
  w = counted(3);
  EXPECT_THROW(qem_allocate_real_wp_i8b_1d(w, int64_t{1} << 47), std::bad_alloc);
  EXPECT_FALSE(w.allocated());
  // The array can be allocated again afterwards.
  qem_allocate_real_wp_i8b_1d(w, 2, &status, 1.0);
  EXPECT_EQ(values(w), (std::vector<double>{1.0, 1.0}));
}

using test_memory::resident_pages;

TEST(ZeroedReals, ValuesBoundsAndOwnership) {
  lumexa::ZeroedReals z;
  EXPECT_FALSE(z.allocated());
  int32_t status = 0;
  qem_allocate_real_wp_i8b_1d(z, 5, &status);
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(z.allocated());
  EXPECT_EQ(z.lbound(), 1);
  EXPECT_EQ(z.ubound(), 5);
  EXPECT_EQ(std::vector<double>(z.begin(), z.end()), std::vector<double>(5, 0.0));
  z(5) = 4.0;
  EXPECT_EQ(z.data()[4], 4.0);

  // Reallocation gives fresh zeros; a fill value is written; no elements still counts as allocated.
  qem_allocate_real_wp_i8b_1d(z, 3, &status);
  EXPECT_EQ(std::vector<double>(z.begin(), z.end()), std::vector<double>(3, 0.0));
  // Called directly with 1, 2 and a fill, allocate gives two elements that hold the fill instead
  // of zero.
  z.allocate(1, 2, -1.5);
  EXPECT_EQ(std::vector<double>(z.begin(), z.end()), (std::vector<double>{-1.5, -1.5}));
  for (const int64_t n : {int64_t{0}, int64_t{-4}}) {
    qem_allocate_real_wp_i8b_1d(z, n, &status);
    EXPECT_TRUE(z.allocated());
    EXPECT_EQ(z.size(), 0);
    EXPECT_TRUE(z.empty());
  }

  z.allocate(1, 2, 7.0);
  // Moving out of z, by construction or by assignment, leaves the source unallocated.
  lumexa::ZeroedReals moved(std::move(z));
  EXPECT_FALSE(z.allocated());
  EXPECT_EQ(moved(2), 7.0);
  z = std::move(moved);
  EXPECT_EQ(z(1), 7.0);
  EXPECT_FALSE(moved.allocated());
  z.deallocate();
  EXPECT_FALSE(z.allocated());
  EXPECT_EQ(z.size(), 0);
}

TEST(ZeroedReals, FailuresAreReportedAndLeaveNothingAllocated) {
  lumexa::ZeroedReals z;
  z.allocate(1, 3, 1.0);
  int32_t status = 0;
  qem_allocate_real_wp_i8b_1d(z, int64_t{1} << 61, &status);
  EXPECT_EQ(status, kSizeOverflow);
  EXPECT_FALSE(z.allocated());
  EXPECT_THROW(qem_allocate_real_wp_i8b_1d(z, int64_t{1} << 61), std::bad_alloc);
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's calloc ends the process on an impossible request instead of failing.
  z.allocate(1, 3, 1.0);
  status = 0;
  qem_allocate_real_wp_i8b_1d(z, int64_t{1} << 47, &status);
  EXPECT_EQ(status, kOutOfMemory);
  EXPECT_FALSE(z.allocated());
#endif
  // After both failures the same object accepts an ordinary request.
  qem_allocate_real_wp_i8b_1d(z, 2, &status);
  EXPECT_EQ(z.size(), 2);
}

TEST(ZeroedReals, AGrantedBlockIsNotTouchedUntilUsed) {
#if defined(__SANITIZE_ADDRESS__) || !defined(__GLIBC__)
  GTEST_SKIP() << "needs the C library's calloc handing out fresh pages";
#endif
  const long before = resident_pages();
  // resident_pages returns a negative value when the count cannot be read, and the test is then
  // skipped rather than failed.
  if (before < 0) GTEST_SKIP() << "no resident-page count";
  lumexa::ZeroedReals z;
  qem_allocate_real_wp_i8b_1d(z, int64_t{1} << 25);  // 256 Mb
  const long after = resident_pages();
  // Filling it would make all 65536 of its pages resident; allow a little for the rest.
  EXPECT_LT(after - before, 2048);
  // Reading the first and last elements faults in at most two pages, and both still read as zero.
  EXPECT_EQ(z(1), 0.0);
  EXPECT_EQ(z(int64_t{1} << 25), 0.0);
}

namespace {

// The system's choice of when to hand out huge pages, e.g. "always [madvise] never".
std::string huge_page_mode() {
  // Only the first line is read. The bracketed word in it marks the active mode, and an unreadable
  // file yields an empty string.
  std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string line;
  std::getline(f, line);
  return line;
}

// The THPeligible field of the mapping that holds address a, -1 when not found.
int huge_page_eligible(const void* a) {
  std::ifstream f("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(a);
  std::string line;
  bool inside = false;
  while (std::getline(f, line)) {
    std::uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    // A mapping's header line starts with a hex range lo-hi, and the field lines after it belong
    // to that mapping until the next header. The dash check rejects field names such as
    // AnonHugePages, whose leading letters also parse as hex.
    if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
      inside = lo <= at && at < hi;
      continue;
    }
    // substr(12) skips the 12 characters of "THPeligible:", and stoi ignores the spaces that
    // follow.
    if (inside && line.rfind("THPeligible:", 0) == 0) return std::stoi(line.substr(12));
  }
  return -1;
}

}  // namespace

// A fit's workspace is asked to come in huge pages (one first-touch fault for 512); a small block
// is not, so a small fit stays resident in what it touches.
TEST(ZeroedReals, ALargeBlockIsAskedForHugePagesASmallOneIsNot) {
#if defined(__SANITIZE_ADDRESS__) || !defined(__linux__)
  GTEST_SKIP() << "needs the system's allocator and Linux's smaps";
#endif
  const std::string mode = huge_page_mode();
  // Under [madvise] only advised mappings can get huge pages, so the small block's 0 is checked
  // only in that mode. Under [always] it may be eligible as well.
  const bool on_request = mode.find("[madvise]") != std::string::npos;
  if (!on_request && mode.find("[always]") == std::string::npos)
    GTEST_SKIP() << "huge pages are not handed out on request here";
  lumexa::ZeroedReals large, small;
  large.allocate(int64_t{1} << 24);  // 128 Mb
  // 2^21 doubles is 16 Mb.
  small.allocate(int64_t{1} << 21);  // 16 Mb, a mapping of its own
  // An address 2 Mb in lies inside the advised whole huge pages.
  EXPECT_EQ(huge_page_eligible(large.data() + (int64_t{1} << 18)), 1);
  if (on_request) {
    EXPECT_EQ(huge_page_eligible(small.data() + (int64_t{1} << 18)), 0);
  }
  // Writing the last element touches one page at the far end, and the neighbouring elements read
  // back as zero.
  large(int64_t{1} << 24) = 2.0;
  EXPECT_EQ(large(1), 0.0);
  EXPECT_EQ(large((int64_t{1} << 24) - 1), 0.0);
  EXPECT_EQ(large(int64_t{1} << 24), 2.0);
}
