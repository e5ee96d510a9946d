// The equation-order restart file: its byte layout, the round trip, the files of the fit's own
// making that do not fit (not used, replaced by the next write), and everything else that may
// stand at the name, which is left exactly as it was.
#include <gtest/gtest.h>

#include <algorithm>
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
#include <sys/stat.h>
#include <unistd.h>

#include "engine/equations/equation_order_file.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/messages/error_handler.h"
#include "mme_fixture.h"
#include "test_context.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using Use = mme::OrderFileUse;

// With 5001 equations the order fills five records of 1000 values and a sixth of one, which is
// what kFileBytes counts: each record carries its byte length before and after it, so a full
// record takes 4 + 4000 + 4 = 4008 bytes, the last 4 + 4 + 4 = 12, and the eight-byte fingerprint
// 16.
constexpr int32_t kNeq = 5001;
constexpr int32_t kNd = 4;
// Written into the fingerprint record, and checked byte for byte at the end of the file, so any
// fixed value that differs from kMark + 1 and kMark + 7 serves.
constexpr uint64_t kMark = 0x0123456789abcdefull;
// Header, five records of 1000 values and one of 1, the fingerprint record.
constexpr std::size_t kFileBytes = 36 + 5 * 4008 + 12 + 16;

// Holds n + 1 doubles, and the view is given a count one less than the vector's size, so a view
// over OrderWords(kNeq) reports kNeq positions.
struct OrderWords {
  std::vector<double> w;
  explicit OrderWords(int32_t n) : w(static_cast<std::size_t>(n) + 1, 0.0) {}
  mme::OrderPairs view() { return mme::OrderPairs(w.data(), static_cast<int64_t>(w.size()) - 1); }
};

// The sizes this model writes and reads with; a case changes one field of a copy to stand for
// another model or a larger workspace.
mme::OrderFileSizes sizes() {
  mme::OrderFileSizes s;
  s.ndense = kNd;
  s.neq = kNeq;
  s.nfactp = 3;
  s.avail = 900000;
  // Derived from ndense and avail rather than set, so the header holds what the reader computes;
  // the layout test pins it at 10 + 1 + (900000 - 11) / 2 = 450005.
  s.sparse_start = mme::order_file_sparse_start(kNd, s.avail);
  s.fingerprint = kMark;
  return s;
}

// Dense positions in place, the sparse equations shuffled; first parts carry term numbers.
void fill_order(mme::OrderPairs o, unsigned seed) {
  // The sparse equations kNd + 1 .. kNeq, shuffled by a seeded mt19937, so one seed always gives
  // the same order and two seeds give different orders for the checks that a file was replaced.
  std::vector<int32_t> sparse(kNeq - kNd);
  std::iota(sparse.begin(), sparse.end(), kNd + 1);
  std::shuffle(sparse.begin(), sparse.end(), std::mt19937(seed));
  // Position p keeps equation p while p <= kNd; the first part p % 3 lets a test see that a read
  // leaves first parts as the reader had them.
  for (int32_t p = 1; p <= kNeq; ++p) o.set(p, p % 3, p <= kNd ? p : sparse[static_cast<std::size_t>(p - kNd - 1)]);
}

// Collects the second parts of positions 1 .. kNeq, in position order, so two orders compare as
// vectors.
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
// Decodes four bytes least significant first, starting at the highest byte: for bytes 1C 00 00 00
// at at, v ends as 0x1C = 28.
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
// Encodes x least significant byte first, the inverse of i32, so a damaged value lands where the
// reader will look.
void set_i32(Bytes& b, std::size_t at, int32_t x) {
  for (int k = 0; k < 4; ++k) b[at + static_cast<std::size_t>(k)] = static_cast<unsigned char>(static_cast<uint32_t>(x) >> (8 * k));
}
void set_i64(Bytes& b, std::size_t at, int64_t x) {
  for (int k = 0; k < 8; ++k) b[at + static_cast<std::size_t>(k)] = static_cast<unsigned char>(static_cast<uint64_t>(x) >> (8 * k));
}
// Data byte of the order value at position p (1-based).
std::size_t value_at(int32_t p) {
  // Record r holds positions 1000r + 1 .. 1000r + 1000; for p = 1234, r = 1 and k = 233, so the
  // byte is 36 + 4008 + 4 + 932 = 4980.
  const int32_t r = (p - 1) / 1000, k = (p - 1) % 1000;
  // The 36 bytes are the framed header, the 4 skips the leading length of record r.
  return 36 + static_cast<std::size_t>(r) * 4008 + 4 + 4 * static_cast<std::size_t>(k);
}

// The one message handler of the test context, which every read and write here reports to and
// every test counts.
error_handler_type::error_handler& order_msgs() { return lumexa_test::context().einfo; }

// The entries of the directory, so a test sees that no file was left beside the name.
std::vector<std::string> dir_entries(const fs::path& dir) {
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

// Each test runs in a fresh directory of its own, made the working directory, so the relative name
// EQNORD.BIN never meets a file from another test or run.
class OrderFile : public ::testing::Test {
 public:
  void SetUp() override {
    // The random seed and the test's name keep directories of concurrent or repeated runs apart.
    dir_ = fs::temp_directory_path() / ("lmx-eqnord-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left at that path by an earlier run that stopped before TearDown.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The fit names the file in its working directory; so do the tests.
    saved_ = fs::current_path();
    fs::current_path(dir_);
    // Counts and texts start empty, so each test sees only the messages of its own calls.
    error_handler_type::reset(order_msgs(), true);
  }
  void TearDown() override {
    // The working directory is restored before the directory is removed, so later tests do not run
    // inside a path that no longer exists.
    fs::current_path(saved_);
    fs::remove_all(dir_);
  }
  // A file of the fit's own making for this model, with its bytes.
  Bytes own_file(unsigned seed = 3u) {
    OrderWords w(kNeq);
    fill_order(w.view(), seed);
    // Every file of the fit's own making comes from write_order_file itself, so damage applied
    // afterwards differs from a good file only where a case changes it.
    EXPECT_EQ(mme::write_order_file(order_msgs(), name_, sizes(), w.view()), Use::kWritten);
    return read_bytes(name_);
  }
  fs::path dir_, saved_;
  std::string name_ = "EQNORD.BIN";
};

TEST_F(OrderFile, LayoutFramesTheHeaderThousandPositionRecordsAndTheFingerprint) {
  OrderWords w(kNeq);
  fill_order(w.view(), 7u);
  lumexa::DiagnosticCapture cap;
  ASSERT_EQ(mme::write_order_file(order_msgs(), name_, sizes(), w.view()), Use::kWritten);
  const Bytes b = read_bytes(name_);
  ASSERT_EQ(b.size(), kFileBytes);
  // The header is framed as a 28-byte record: ndense and neq and nfactp as int32 at 4, 8 and 12,
  // sparse_start and avail as int64 at 16 and 24, closed by its length at 32.
  EXPECT_EQ(i32(b, 0), 28);
  EXPECT_EQ(i32(b, 32), 28);
  EXPECT_EQ(i32(b, 4), kNd);
  EXPECT_EQ(i32(b, 8), kNeq);
  EXPECT_EQ(i32(b, 12), 3);
  EXPECT_EQ(i64(b, 16), sizes().sparse_start);
  EXPECT_EQ(i64(b, 24), 900000);
  // Leading and trailing length of the first order record, then the length of the last record,
  // which holds one value.
  EXPECT_EQ(i32(b, 36), 4000);
  EXPECT_EQ(i32(b, 36 + 4004), 4000);
  EXPECT_EQ(i32(b, 36 + 5 * 4008), 4);
  EXPECT_EQ(i32(b, value_at(kNeq)), w.view().second(kNeq));
  EXPECT_EQ(i32(b, value_at(1234)), w.view().second(1234));
  // The fingerprint record ends the file: length 8, the 64-bit value at kFileBytes - 12, then
  // length 8 again.
  EXPECT_EQ(i32(b, kFileBytes - 16), 8);
  EXPECT_EQ(static_cast<uint64_t>(i64(b, kFileBytes - 12)), kMark);
  EXPECT_EQ(i32(b, kFileBytes - 4), 8);
  EXPECT_EQ(sizes().sparse_start, 10 + 1 + (900000 - 10 - 1) / 2);
  EXPECT_NE(cap.text().find("EQNORD.BIN written 4 5001 3 "), std::string::npos);
  // The write leaves only the file itself in the directory, with no second file beside the name.
  EXPECT_EQ(dir_entries(dir_), std::vector<std::string>{"EQNORD.BIN"});
  EXPECT_EQ(order_msgs().count, 0);
}

TEST_F(OrderFile, RoundTripRestoresTheOrderAndKeepsTheTermMarks) {
  OrderWords w(kNeq), r(kNeq);
  fill_order(w.view(), 9u);
  ASSERT_EQ(mme::write_order_file(order_msgs(), name_, sizes(), w.view()), Use::kWritten);
  // Every position is filled with first part -p and second part p before the read, so the checks
  // show which parts the file overwrote.
  for (int32_t p = 1; p <= kNeq; ++p) r.view().set(p, -p, p);
  // A reader with a larger workspace accepts the file.
  mme::OrderFileSizes now = sizes();
  // Only a larger workspace than the writer's is tried here; a file written with a larger one is
  // refused below.
  now.avail += 5000;
  now.sparse_start = mme::order_file_sparse_start(kNd, now.avail);
  ASSERT_EQ(mme::read_order_file(order_msgs(), name_, now, r.view()), Use::kRestored);
  EXPECT_EQ(seconds(r.view()), seconds(w.view()));
  // First parts are not taken from the file: position 17 keeps the -17 set above rather than the
  // 17 % 3 that was written.
  EXPECT_EQ(r.view().first(17), -17);
  EXPECT_TRUE(fs::exists(name_));
  ASSERT_EQ(order_msgs().count, 1);
  EXPECT_EQ(order_msgs().text(1),
            " Equation Order retrieved from " + name_ + ", written by an earlier fit of the same equations");
  EXPECT_EQ(order_msgs().type(1), error_handler_type::kNotice);
}

// The fit's own file that does not fit this model is not used; the next write replaces it.
TEST_F(OrderFile, OwnFilesThatDoNotFitAreNotUsedAndTheWriteReplacesThem) {
  struct Case {
    std::string name;
    std::function<void(Bytes&)> damage;
    std::string reason;
    std::function<void(mme::OrderFileSizes&)> model = [](mme::OrderFileSizes&) {};
  };
  const std::string damaged = "its records are damaged";
  const std::string another = "it was written for another model";
  const std::vector<Case> cases = {
      {"truncated inside the order records", [](Bytes& b) { b.resize(b.size() - 1500); }, "it is truncated"},
      {"only the header", [](Bytes& b) { b.resize(36); }, "it is truncated"},
      {"bytes after the last record", [](Bytes& b) { b.push_back(0); }, "it is longer than its order"},
      {"without the fingerprint record", [](Bytes& b) { b.resize(b.size() - 16); },
       "it does not record the model it was written for"},
      {"a trailing frame that disagrees", [](Bytes& b) { set_i32(b, 36 + 4004, 3999); }, damaged},
      {"a record length that disagrees with neq", [](Bytes& b) { set_i32(b, 36, 4004); }, damaged},
      {"a broken fingerprint frame", [](Bytes& b) { set_i32(b, b.size() - 4, 9); }, damaged},
      {"an equation beyond neq", [](Bytes& b) { set_i32(b, value_at(3000), kNeq + 1); }, damaged},
      {"a negative equation", [](Bytes& b) { set_i32(b, value_at(3000), -2); }, damaged},
      {"an equation twice", [](Bytes& b) { set_i32(b, value_at(3000), i32(b, value_at(3001))); }, damaged},
      {"a dense equation moved", [](Bytes& b) {
         set_i32(b, value_at(2), 3);
         set_i32(b, value_at(3), 2);
       }, damaged},
      {"a dense equation among the sparse ones", [](Bytes& b) { set_i32(b, value_at(4000), 2); }, damaged},
      {"neq of another model", [](Bytes&) {}, another, [](mme::OrderFileSizes& s) { s.neq = kNeq - 1; }},
      {"ndense of another model", [](Bytes&) {}, another, [](mme::OrderFileSizes& s) { s.ndense = kNd + 1; }},
      {"nfactp of another model", [](Bytes&) {}, another, [](mme::OrderFileSizes& s) { s.nfactp = 4; }},
      {"another model of the same sizes", [](Bytes&) {}, another,
       [](mme::OrderFileSizes& s) { s.fingerprint = kMark + 1; }},
      {"a larger sparse start", [](Bytes& b) { set_i64(b, 16, i64(b, 16) + 1); }, "it was written with a larger workspace"},
      {"a larger workspace", [](Bytes& b) { set_i64(b, 24, i64(b, 24) + 1); }, "it was written with a larger workspace"},
  };
  // Each case starts from a good file of this model and changes exactly one thing, either in the
  // bytes or in the sizes of the reading model.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset per case, because own_file writes and each case then counts exactly one message from
    // its read.
    error_handler_type::reset(order_msgs(), true);
    Bytes b = own_file();
    c.damage(b);
    write_bytes(name_, b);
    mme::OrderFileSizes now = sizes();
    c.model(now);
    OrderWords r(kNeq);
    // An identity order before the read: if any position differs afterwards, a refused file was
    // read into the order.
    for (int32_t p = 1; p <= kNeq; ++p) r.view().set(p, 1, p);
    lumexa::DiagnosticCapture cap;
    EXPECT_EQ(mme::read_order_file(order_msgs(), name_, now, r.view()), Use::kAfresh);
    EXPECT_EQ(cap.text(), "Closed: T\n");
    for (int32_t p = 1; p <= kNeq; ++p) ASSERT_EQ(r.view().second(p), p);
    ASSERT_EQ(order_msgs().count, 1);
    // rfind with position 0 matches only at the start, so this checks that the message begins with
    // the name and the reason.
    EXPECT_EQ(std::string(order_msgs().text(1)).rfind(" " + name_ + " does not fit this model: " + c.reason, 0), 0u)
        << order_msgs().text(1);
    EXPECT_NE(std::string(order_msgs().text(1)).find("; not used, the order is formed afresh and replaces it"), std::string::npos);
    EXPECT_EQ(order_msgs().type(1), error_handler_type::kNotice);
    // Kept until the new order replaces it in one step.
    EXPECT_EQ(read_bytes(name_), b);
    OrderWords fresh(kNeq);
    fill_order(fresh.view(), 21u);
    mme::OrderFileSizes written = now;
    // fresh holds kNeq positions, so a case whose model has another neq writes with this model's
    // sizes instead.
    if (written.neq != kNeq) written = sizes();
    EXPECT_EQ(mme::write_order_file(order_msgs(), name_, written, fresh.view()), Use::kWritten);
    const Bytes nb = read_bytes(name_);
    ASSERT_EQ(nb.size(), kFileBytes);
    EXPECT_EQ(i32(nb, value_at(kNeq)), fresh.view().second(kNeq));
    // The write replaces the old file without leaving a second file in the directory.
    EXPECT_EQ(dir_entries(dir_), std::vector<std::string>{"EQNORD.BIN"});
  }
}

// A file is read no further than this model's order can fill: one of another length is refused
// unread with its size named, so a huge file costs no memory.
TEST_F(OrderFile, TruncatedOrOversizedFilesAreRefusedUnreadWithTheirSizes) {
  const std::string want = std::to_string(kFileBytes);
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
    own_file(5u);
    // The header stays that of this model; the file is cut or extended (sparsely) behind it.
    fs::resize_file(name_, c.size);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    OrderWords r(kNeq);
    lumexa::DiagnosticCapture cap;
    EXPECT_EQ(mme::read_order_file(order_msgs(), name_, sizes(), r.view()), Use::kAfresh);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // ru_maxrss is taken here as kilobytes, so this bounds the growth of peak memory over the read
    // to 64 MiB, far below the file's six gigabytes.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);  // kilobytes
    // Refused unread and unchanged: the size stays what the case set.
    EXPECT_EQ(fs::file_size(name_), c.size);
    EXPECT_EQ(cap.text(), "Closed: T\n");
    EXPECT_EQ(mme_test::count_messages(c.text), 1);
  }
}

// What the fit did not write, or may not replace, stays exactly as it was: not read, not
// removed, not written through; a warning says what stands there.
TEST_F(OrderFile, WhatTheFitDidNotWriteIsLeftAlone) {
  // Outside every case's directory, so a link made in one case points to it, and the test can
  // check that nothing reached through the link changed.
  const fs::path outside = dir_ / "elsewhere";
  struct Case {
    std::string name;
    std::function<void(OrderFile&)> make;
    std::string what;
    std::string closed = "Closed: F\n";
  };
  const std::vector<Case> cases = {
      {"an empty directory", [](OrderFile& t) { fs::create_directory(t.name_); }, "is a directory"},
      {"a directory with a file", [](OrderFile& t) {
         fs::create_directory(t.name_);
         write_bytes(t.name_ + "/notes", Bytes{'x'});
       }, "is a directory"},
      {"a link to a file of this model", [&](OrderFile& t) {
         write_bytes(outside.string(), t.own_file());
         fs::remove(t.name_);
         fs::create_symlink(outside, t.name_);
       }, "is a symbolic link"},
      {"a link to nothing", [&](OrderFile& t) { fs::create_symlink(outside, t.name_); }, "is a symbolic link"},
      // Opened for reading, a FIFO would wait for a writer for ever.
      {"a FIFO", [](OrderFile& t) { ASSERT_EQ(mkfifo(t.name_.c_str(), 0600), 0); }, "is a FIFO"},
      {"a text file", [](OrderFile& t) { write_bytes(t.name_, Bytes{'m', 'y', ' ', 'n', 'o', 't', 'e', 's', '\n'}); },
       "is not an equation-order file written by a fit"},
      {"an empty file", [](OrderFile& t) { write_bytes(t.name_, Bytes{}); },
       "is not an equation-order file written by a fit"},
      {"a file cut inside the header", [](OrderFile& t) {
         Bytes b = t.own_file();
         b.resize(20);
         write_bytes(t.name_, b);
       }, "is not an equation-order file written by a fit"},
      {"a file of this model no one may read", [](OrderFile& t) {
         t.own_file();
         fs::permissions(t.name_, fs::perms::none);
       }, "is a file that no one may read"},
      {"a read-only file of another model", [](OrderFile& t) {
         OrderWords w(kNeq);
         fill_order(w.view(), 4u);
         mme::OrderFileSizes other = sizes();
         other.fingerprint = kMark + 7;
         ASSERT_EQ(mme::write_order_file(order_msgs(), t.name_, other, w.view()), Use::kWritten);
         fs::permissions(t.name_, fs::perms::owner_read | fs::perms::group_read);
       }, "does not fit this model (it was written for another model) and is read-only", "Closed: T\n"},
  };
  // Type, permissions, link target and bytes of what stands at a path.
  auto state_of = [](const fs::path& p) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    std::string s = std::to_string(static_cast<int>(st.type())) + "/" + std::to_string(static_cast<int>(st.permissions()));
    if (fs::is_symlink(st)) s += "->" + fs::read_symlink(p).string();
    if (fs::is_regular_file(st)) {
      // Read permission is added for the moment of reading and the old permissions put back, so
      // the case of a file no one may read can still be compared.
      fs::permissions(p, fs::perms::owner_read, fs::perm_options::add);
      const Bytes b = read_bytes(p.string());
      s += ":" + std::string(b.begin(), b.end());
      fs::permissions(p, st.permissions());
    }
    if (fs::is_directory(st))
      for (const auto& e : fs::directory_iterator(p)) s += " " + e.path().filename().string();
    return s;
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case gets a directory of its own, so what one case leaves at the name does not stand
    // there in the next.
    const fs::path here = dir_ / ("case" + std::to_string(i));
    fs::create_directory(here);
    fs::current_path(here);
    c.make(*this);
    // Reset after make, since some cases write a file while making it and only the read's message
    // is counted.
    error_handler_type::reset(order_msgs(), true);
    const std::string before = state_of(name_), before_outside = state_of(outside);
    const auto listed = dir_entries(here);
    OrderWords r(kNeq);
    for (int32_t p = 1; p <= kNeq; ++p) r.view().set(p, 1, p);
    lumexa::DiagnosticCapture cap;
    // The order stays the identity set above and the result is kLeftAlone, not kAfresh, in every
    // case.
    EXPECT_EQ(mme::read_order_file(order_msgs(), name_, sizes(), r.view()), Use::kLeftAlone);
    EXPECT_EQ(cap.text(), c.closed);
    for (int32_t p = 1; p <= kNeq; ++p) ASSERT_EQ(r.view().second(p), p);
    ASSERT_EQ(order_msgs().count, 1);
    EXPECT_EQ(order_msgs().text(1), name_ + " " + c.what + ": left alone; the order is formed afresh and not kept");
    EXPECT_EQ(order_msgs().type(1), error_handler_type::kWarning);
    // Nor does a write that comes without a read (a model whose order the file never restores).
    OrderWords w(kNeq);
    fill_order(w.view(), 8u);
    // A write after such a read is also refused and adds one more message, and what stands at the
    // name, the outside file and the directory listing are all as before.
    EXPECT_EQ(mme::write_order_file(order_msgs(), name_, sizes(), w.view()), Use::kLeftAlone);
    EXPECT_EQ(order_msgs().count, 2);
    EXPECT_EQ(state_of(name_), before);
    EXPECT_EQ(state_of(outside), before_outside);
    EXPECT_EQ(dir_entries(here), listed);
  }
}

// The owner's read-only mark keeps a file from being replaced, not from being read.
TEST_F(OrderFile, ReadOnlyFileOfThisModelIsReadButNotReplaced) {
  OrderWords w(kNeq), r(kNeq);
  fill_order(w.view(), 12u);
  ASSERT_EQ(mme::write_order_file(order_msgs(), name_, sizes(), w.view()), Use::kWritten);
  const Bytes b = read_bytes(name_);
  // Only the owner may read; the read still restores the order, and the write after it leaves the
  // earlier bytes in place.
  fs::permissions(name_, fs::perms::owner_read);
  EXPECT_EQ(mme::read_order_file(order_msgs(), name_, sizes(), r.view()), Use::kRestored);
  EXPECT_EQ(seconds(r.view()), seconds(w.view()));
  fill_order(w.view(), 13u);
  EXPECT_EQ(mme::write_order_file(order_msgs(), name_, sizes(), w.view()), Use::kLeftAlone);
  EXPECT_EQ(mme_test::count_messages(name_ + " is read-only: left alone"), 1);
  EXPECT_EQ(read_bytes(name_), b);
}

TEST_F(OrderFile, MissingFileAndConditions) {
  OrderWords r(kNeq);
  lumexa::DiagnosticCapture cap;
  // A missing file is no fault: no message, and the order is formed afresh.
  EXPECT_EQ(mme::read_order_file(order_msgs(), name_, sizes(), r.view()), Use::kAfresh);
  EXPECT_EQ(cap.text(), "Closed: F\n");
  EXPECT_EQ(order_msgs().count, 0);

  // Changing any one of the four arguments of this true case, as each line below does, turns the
  // result false.
  EXPECT_TRUE(mme::order_file_applies(1, 8, 5001, true));
  EXPECT_FALSE(mme::order_file_applies(1, 8, 5000, true));
  EXPECT_FALSE(mme::order_file_applies(1, 7, 5001, true));
  EXPECT_FALSE(mme::order_file_applies(0, 8, 5001, true));
  EXPECT_FALSE(mme::order_file_applies(1, 8, 5001, false));
}

TEST_F(OrderFile, FileThatCannotBeCreatedGivesAWarningAndNothingElse) {
  // A directory that does not exist stands for any place the file cannot be created in.
  const std::string nowhere = "missing/EQNORD.BIN";
  OrderWords w(kNeq);
  fill_order(w.view(), 1u);
  lumexa::DiagnosticCapture cap;
  // The name points into a directory that does not exist, so opening for writing fails.
  EXPECT_EQ(mme::write_order_file(order_msgs(), nowhere, sizes(), w.view()), Use::kNotWritten);
  // Nothing is created in the working directory, not even the missing directory.
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_EQ(cap.text(), "");
  ASSERT_EQ(order_msgs().count, 1);
  EXPECT_EQ(order_msgs().text(1), "Could not open file " + nowhere + " for writing");
  EXPECT_EQ(order_msgs().type(1), error_handler_type::kWarning);
}

// Appends the row of sparse equation e with these columns (below e), each put in from the head.
void build_row(mme::Store& s, int32_t e, const std::vector<int32_t>& cols, double value) {
  // An ASSERT here returns only from build_row, and the test's own checks carry on after it.
  ASSERT_EQ(mme::w6vlld(s.vals, s.links, s.count, s.head(e), e, value), 0);
  for (int32_t c : cols) {
    // The cursor is reset to the head of row e before each column.
    int32_t cursor = static_cast<int32_t>(s.head(e));
    ASSERT_EQ(mme::w6vlli(s.vals, s.links, s.count, cursor, c, value), 0);
  }
}

TEST(OrderFileFingerprint, SamePatternSameValueWhateverTheCellsAndValues) {
  using mme_test::StoreFixture;
  auto fingerprint = [](const std::vector<std::pair<int32_t, std::vector<int32_t>>>& rows, double value) {
    // Each call builds its rows in a new store of the same shape, so only the rows put in differ
    // from call to call.
    StoreFixture f(8, 3, 400);
    for (const auto& [e, cols] : rows) build_row(f.s, e, cols, value);
    return mme::order_file_fingerprint(f.s);
  };
  const uint64_t base = fingerprint({{5, {2, 4}}, {6, {3}}, {8, {5, 7}}}, 1.0);
  // The same rows in another order, with their columns in another order and another value, give
  // the same fingerprint.
  EXPECT_EQ(fingerprint({{8, {7, 5}}, {6, {3}}, {5, {4, 2}}}, 2.5), base);
  // A changed column, a dropped row or an added empty row each changes the fingerprint.
  EXPECT_NE(fingerprint({{5, {2, 4}}, {6, {4}}, {8, {5, 7}}}, 1.0), base);
  EXPECT_NE(fingerprint({{5, {2, 4}}, {8, {5, 7}}}, 1.0), base);
  EXPECT_NE(fingerprint({{5, {2, 4}}, {6, {3}}, {7, {}}, {8, {5, 7}}}, 1.0), base);
  // The same three rows in a store built with a different second argument change the fingerprint,
  // so it depends on more than the rows put in.
  StoreFixture wider(8, 4, 400);
  build_row(wider.s, 5, {2, 4}, 1.0);
  build_row(wider.s, 6, {3}, 1.0);
  build_row(wider.s, 8, {5, 7}, 1.0);
  EXPECT_NE(mme::order_file_fingerprint(wider.s), base);
}

}  // namespace
