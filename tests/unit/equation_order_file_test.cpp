// The equation-order restart file: its byte layout, the round trip, and a table of damaged or
// foreign files that must be refused and removed with the order left alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "engine/equations/equation_order_file.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/messages/error_handler.h"
#include "mme_fixture.h"
#include "test_context.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

constexpr int32_t kNeq = 5001;
constexpr int32_t kNd = 4;

struct OrderWords {
  std::vector<double> w;
  explicit OrderWords(int32_t n) : w(static_cast<std::size_t>(n) + 1, 0.0) {}
  mme::OrderPairs view() { return mme::OrderPairs(w.data(), static_cast<int64_t>(w.size()) - 1); }
};

mme::OrderFileSizes sizes() {
  mme::OrderFileSizes s;
  s.ndense = kNd;
  s.neq = kNeq;
  s.nfactp = 3;
  s.avail = 900000;
  s.sparse_start = mme::order_file_sparse_start(kNd, s.avail);
  return s;
}

// Dense positions in place, the sparse equations shuffled; first parts carry term numbers.
void fill_order(mme::OrderPairs o, unsigned seed) {
  std::vector<int32_t> sparse(kNeq - kNd);
  std::iota(sparse.begin(), sparse.end(), kNd + 1);
  std::shuffle(sparse.begin(), sparse.end(), std::mt19937(seed));
  for (int32_t p = 1; p <= kNeq; ++p) o.set(p, p % 3, p <= kNd ? p : sparse[static_cast<std::size_t>(p - kNd - 1)]);
}

std::vector<int32_t> seconds(mme::OrderPairs o) {
  std::vector<int32_t> v;
  for (int32_t p = 1; p <= kNeq; ++p) v.push_back(o.second(p));
  return v;
}

Bytes read_bytes(const std::string& f) {
  std::ifstream in(f, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void write_bytes(const std::string& f, const Bytes& b) {
  std::ofstream out(f, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
int32_t i32(const Bytes& b, std::size_t at) {
  uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | b[at + static_cast<std::size_t>(k)];
  return static_cast<int32_t>(v);
}
int64_t i64(const Bytes& b, std::size_t at) {
  uint64_t v = 0;
  for (int k = 7; k >= 0; --k) v = (v << 8) | b[at + static_cast<std::size_t>(k)];
  return static_cast<int64_t>(v);
}
void set_i32(Bytes& b, std::size_t at, int32_t x) {
  for (int k = 0; k < 4; ++k) b[at + static_cast<std::size_t>(k)] = static_cast<unsigned char>(static_cast<uint32_t>(x) >> (8 * k));
}
void set_i64(Bytes& b, std::size_t at, int64_t x) {
  for (int k = 0; k < 8; ++k) b[at + static_cast<std::size_t>(k)] = static_cast<unsigned char>(static_cast<uint64_t>(x) >> (8 * k));
}
// Data byte of the order value at position p (1-based).
std::size_t value_at(int32_t p) {
  const int32_t r = (p - 1) / 1000, k = (p - 1) % 1000;
  return 36 + static_cast<std::size_t>(r) * 4008 + 4 + 4 * static_cast<std::size_t>(k);
}

class OrderFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("lmx-eqnord-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    name_ = (dir_ / "EQNORD.BIN").string();
    error_handler_type::reset(lumexa_test::context().einfo, true);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string name_;
};

TEST_F(OrderFile, LayoutFramesTheHeaderAndThousandPositionRecords) {
  OrderWords w(kNeq);
  fill_order(w.view(), 7u);
  lumexa::DiagnosticCapture cap;
  ASSERT_TRUE(mme::write_order_file(lumexa_test::context().einfo, name_, sizes(), w.view()));
  const Bytes b = read_bytes(name_);
  // Header (28 bytes framed), five records of 1000 values and one of 1.
  ASSERT_EQ(b.size(), 36u + 5u * 4008u + 12u);
  EXPECT_EQ(i32(b, 0), 28);
  EXPECT_EQ(i32(b, 32), 28);
  EXPECT_EQ(i32(b, 4), kNd);
  EXPECT_EQ(i32(b, 8), kNeq);
  EXPECT_EQ(i32(b, 12), 3);
  EXPECT_EQ(i64(b, 16), sizes().sparse_start);
  EXPECT_EQ(i64(b, 24), 900000);
  EXPECT_EQ(i32(b, 36), 4000);
  EXPECT_EQ(i32(b, 36 + 4004), 4000);
  EXPECT_EQ(i32(b, 36 + 5 * 4008), 4);
  EXPECT_EQ(i32(b, value_at(kNeq)), w.view().second(kNeq));
  EXPECT_EQ(i32(b, value_at(1234)), w.view().second(1234));
  EXPECT_EQ(sizes().sparse_start, 10 + 1 + (900000 - 10 - 1) / 2);
  EXPECT_NE(cap.text().find("EQNORD.BIN written 4 5001 3 "), std::string::npos);
}

TEST_F(OrderFile, RoundTripRestoresTheOrderAndKeepsTheTermMarks) {
  OrderWords w(kNeq), r(kNeq);
  fill_order(w.view(), 9u);
  ASSERT_TRUE(mme::write_order_file(lumexa_test::context().einfo, name_, sizes(), w.view()));
  for (int32_t p = 1; p <= kNeq; ++p) r.view().set(p, -p, p);
  // A reader with a larger workspace accepts the file.
  mme::OrderFileSizes now = sizes();
  now.avail += 5000;
  now.sparse_start = mme::order_file_sparse_start(kNd, now.avail);
  ASSERT_TRUE(mme::read_order_file(lumexa_test::context().einfo, name_, now, r.view()));
  EXPECT_EQ(seconds(r.view()), seconds(w.view()));
  EXPECT_EQ(r.view().first(17), -17);
  EXPECT_TRUE(fs::exists(name_));
  EXPECT_EQ(mme_test::count_messages("Equation Order retrieved from EQNORD.BIN (present"), 1);
  EXPECT_EQ(mme_test::count_messages("because last run failed to complete)"), 1);
}

TEST_F(OrderFile, DamagedOrForeignFilesAreRefusedAndRemoved) {
  struct Case {
    std::string name;
    std::function<void(Bytes&)> damage;
    std::function<void(mme::OrderFileSizes&)> model = [](mme::OrderFileSizes&) {};
  };
  const std::vector<Case> cases = {
      {"truncated inside the order records", [](Bytes& b) { b.resize(b.size() - 1500); }},
      {"truncated inside the header", [](Bytes& b) { b.resize(20); }},
      {"empty", [](Bytes& b) { b.clear(); }},
      {"bytes after the last record", [](Bytes& b) { b.push_back(0); }},
      {"a trailing frame that disagrees", [](Bytes& b) { set_i32(b, 36 + 4004, 3999); }},
      {"a record length that disagrees with neq", [](Bytes& b) { set_i32(b, 36, 4004); }},
      {"an equation beyond neq", [](Bytes& b) { set_i32(b, value_at(3000), kNeq + 1); }},
      {"a negative equation", [](Bytes& b) { set_i32(b, value_at(3000), -2); }},
      {"an equation twice", [](Bytes& b) { set_i32(b, value_at(3000), i32(b, value_at(3001))); }},
      {"a dense equation moved", [](Bytes& b) {
         set_i32(b, value_at(2), 3);
         set_i32(b, value_at(3), 2);
       }},
      {"a dense equation among the sparse ones", [](Bytes& b) { set_i32(b, value_at(4000), 2); }},
      {"neq of another model", [](Bytes&) {}, [](mme::OrderFileSizes& s) { s.neq = kNeq - 1; }},
      {"ndense of another model", [](Bytes&) {}, [](mme::OrderFileSizes& s) { s.ndense = kNd + 1; }},
      {"nfactp of another model", [](Bytes&) {}, [](mme::OrderFileSizes& s) { s.nfactp = 4; }},
      {"a larger sparse start", [](Bytes& b) { set_i64(b, 16, i64(b, 16) + 1); }},
      {"a larger workspace", [](Bytes& b) { set_i64(b, 24, i64(b, 24) + 1); }},
  };
  OrderWords w(kNeq);
  fill_order(w.view(), 3u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(mme::write_order_file(lumexa_test::context().einfo, name_, sizes(), w.view()));
    Bytes b = read_bytes(name_);
    c.damage(b);
    write_bytes(name_, b);
    mme::OrderFileSizes now = sizes();
    c.model(now);
    OrderWords r(kNeq);
    for (int32_t p = 1; p <= kNeq; ++p) r.view().set(p, 1, p);
    lumexa::DiagnosticCapture cap;
    EXPECT_FALSE(mme::read_order_file(lumexa_test::context().einfo, name_, now, r.view()));
    EXPECT_FALSE(fs::exists(name_));
    EXPECT_EQ(cap.text(), "Closed: T\n");
    for (int32_t p = 1; p <= kNeq; ++p) ASSERT_EQ(r.view().second(p), p);
  }
  EXPECT_EQ(mme_test::count_messages("does not fit this model"), static_cast<int>(cases.size()));
}

// A file is read no further than this model's order can fill: one of another length is refused
// unread with its size named, so a huge file costs no memory.
TEST_F(OrderFile, TruncatedOrOversizedFilesAreRefusedUnreadWithTheirSizes) {
  OrderWords w(kNeq);
  fill_order(w.view(), 5u);
  const std::string want = std::to_string(36 + 5 * 4008 + 12);
  struct Case {
    std::string name;
    uintmax_t size;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"truncated", 36 + 4008, "is truncated (4044 bytes, this model's order takes " + want + ")"},
      {"six gigabytes", uintmax_t{6} << 30,
       "is longer than its order (" + std::to_string(uintmax_t{6} << 30) + " bytes, this model's order takes " + want + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(mme::write_order_file(lumexa_test::context().einfo, name_, sizes(), w.view()));
    // The header stays that of this model; the file is cut or extended (sparsely) behind it.
    fs::resize_file(name_, c.size);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    OrderWords r(kNeq);
    lumexa::DiagnosticCapture cap;
    EXPECT_FALSE(mme::read_order_file(lumexa_test::context().einfo, name_, sizes(), r.view()));
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);  // kilobytes
    EXPECT_FALSE(fs::exists(name_));
    EXPECT_EQ(cap.text(), "Closed: T\n");
    EXPECT_EQ(mme_test::count_messages(c.text), 1);
  }
}

TEST_F(OrderFile, MissingFileAndConditions) {
  OrderWords r(kNeq);
  lumexa::DiagnosticCapture cap;
  EXPECT_FALSE(mme::read_order_file(lumexa_test::context().einfo, name_, sizes(), r.view()));
  EXPECT_EQ(cap.text(), "Closed: F\n");
  EXPECT_EQ(mme_test::count_messages("does not fit"), 0);

  EXPECT_TRUE(mme::order_file_applies(1, 8, 5001, true));
  EXPECT_FALSE(mme::order_file_applies(1, 8, 5000, true));
  EXPECT_FALSE(mme::order_file_applies(1, 7, 5001, true));
  EXPECT_FALSE(mme::order_file_applies(0, 8, 5001, true));
  EXPECT_FALSE(mme::order_file_applies(1, 8, 5001, false));

  // A directory in the file's place cannot be written: no file, false.
  fs::create_directories(name_);
  OrderWords w(kNeq);
  fill_order(w.view(), 1u);
  EXPECT_FALSE(mme::write_order_file(lumexa_test::context().einfo, name_, sizes(), w.view()));
  EXPECT_TRUE(fs::is_directory(name_));
  EXPECT_EQ(mme_test::count_messages("Could not open file " + name_ + " for writing"), 1);
}

}  // namespace
