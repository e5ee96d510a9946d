// The coefficient-matrix files: names, the request/option rule, binary records and text lines,
// checked against records and lines formed in the test from the dense matrix by the file layout.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "absorber_fixture.h"
#include "engine/model/messages/error_handler.h"
#include "engine/equations/cmat_files.h"
#include "engine/model/state/fit_context.h"
#include "mme_fixture.h"
#include "test_context.h"

namespace {

namespace eh = error_handler_type;
namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// Expected binary records, built by the layout rules.
struct Records {
  // Finished records collect in out, while the record being built grows in rec until end() frames
  // it.
  Bytes out;
  Bytes rec;
  void i32(int32_t v) {
    // Emits v as four little-endian bytes of its unsigned 32-bit pattern, so -1 becomes four 0xff
    // bytes.
    for (int k = 0; k < 4; ++k) rec.push_back(static_cast<unsigned char>(static_cast<uint32_t>(v) >> (8 * k)));
  }
  void f64(double v) {
    uint64_t u;
    // Copies the double's bit pattern into an integer so its eight bytes can be emitted least
    // significant first.
    std::memcpy(&u, &v, 8);
    for (int k = 0; k < 8; ++k) rec.push_back(static_cast<unsigned char>(u >> (8 * k)));
  }
  // Frames the pending record with its byte length as a 4-byte little-endian marker before and
  // after it; one i32 plus one f64 gives 12 on both sides, 20 bytes in all.
  void end() {
    Bytes len;
    for (int k = 0; k < 4; ++k) len.push_back(static_cast<unsigned char>(rec.size() >> (8 * k)));
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), rec.begin(), rec.end());
    out.insert(out.end(), len.begin(), len.end());
    rec.clear();
  }
};

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Reads the whole file as raw bytes; a file that cannot be opened yields an empty vector.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A private working directory and the dump settings, restored afterwards.
class CmatFiles : public ::testing::Test {
 protected:
  // Clears collected messages and moves into a fresh directory named by the process id, so files()
  // sees only what the test wrote; remove_all first drops leftovers from an earlier run with the
  // same id.
  void SetUp() override {
    lumexa_test::context().einfo = eh::error_handler();
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("lumexa_cmat_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    set(false, false, false, true, "", "");
  }
  // Switches every dump off before leaving the directory, then deletes the directory and clears
  // messages, so later tests start from the defaults.
  void TearDown() override {
    set(false, false, false, false, "", "");
    fs::current_path(old_);
    fs::remove_all(dir_);
    lumexa_test::context().einfo = eh::error_handler();
  }
  // Writes the three dump switches, the binary/text choice and the file name root and extension
  // into the shared context that the writers receive.
  static void set(bool c, bool cp, bool ca, bool binary, const std::string& root, const std::string& ext) {
    lumexa_test::context().ecode.dump_cmat = c;
    lumexa_test::context().ecode.dump_cpmat = cp;
    lumexa_test::context().ecode.dump_camat = ca;
    lumexa_test::context().ecode.cmat_binary = binary;
    lumexa_test::context().ecode.cmat_root.set(root);
    lumexa_test::context().ecode.cmat_ext.set(ext);
  }
  // Sorted so that comparisons do not depend on the order the directory yields its entries.
  static std::vector<std::string> files() {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(fs::current_path())) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }
  fs::path old_, dir_;
};

// Store: 1 response + 2 dense, then sparse rows: 4 normal, 5 never started, 6 a null equation,
// 7..1008 never started; `wide` adds 1009 (diagonal only), 1010 with 1000 cells after its head
// and 1011 with 1001; 1012 is never started and trails.
struct Tiny {
  int32_t n = 1012, nd = 3;
  absorb_test::Absorb r{n, nd, 20000};
  mme_test::Full m{n};
  explicit Tiny(bool wide) {
    // Index 0 is unused, hence n + 1; every row stays never started unless row() or the null mark
    // below changes it.
    std::vector<absorb_test::RowKind> kinds(static_cast<std::size_t>(n) + 1, absorb_test::RowKind::never_started);
    m(1, 1) = 10.0;
    for (int32_t i = 2; i <= 3; ++i) {
      // Dense block values: m(2,1)=1.0, m(3,1)=1.5, m(2,2)=0.4, m(3,2)=0.5, m(3,3)=0.6, each
      // mirrored.
      m(i, 1) = m(1, i) = 0.5 * i;
      for (int32_t j = 2; j <= i; ++j) m(i, j) = m(j, i) = 0.1 * (i + j);
    }
    // Marks e normal and fills its response cell 0.25*e, its diagonal 2+e and each listed column
    // 0.1+0.001*c, symmetrically; row 4 gets m(4,1)=1.0, m(4,4)=6.0 and m(4,2)=0.102.
    auto row = [&](int32_t e, std::vector<int32_t> cols) {
      kinds[static_cast<std::size_t>(e)] = absorb_test::RowKind::normal;
      m(e, 1) = m(1, e) = 0.25 * e;
      m(e, e) = 2.0 + e;
      for (int32_t c : cols) m(e, c) = m(c, e) = 0.1 + 0.001 * c;
    };
    row(4, {2});
    kinds[6] = absorb_test::RowKind::null_equation;
    m(6, 6) = 1.0;
    if (wide) {
      std::vector<int32_t> c8;
      row(1009, {});
      // Columns 10..1008 are 999 cells, so with the diagonal row 1010 exactly fills one 1000-pair
      // chunk, and row 1011's extra column 1009 spills one pair into a second record.
      for (int32_t c = 10; c <= 1008; ++c) c8.push_back(c);
      row(1010, c8);  // 999 + diagonal: 1000 cells after the head
      std::vector<int32_t> c9 = c8;
      c9.push_back(1009);
      row(1011, c9);  // 1001 cells after the head
    }
    EXPECT_TRUE(absorb_test::load(r.fx.s, m, kinds));
  }
};

}  // namespace

TEST_F(CmatFiles, RequestsOverrideTheOptions) {
  struct Case {
    int32_t request;
    bool option, binary;
    int32_t mode;
  };
  const Case cases[] = {{0, false, true, 0}, {0, true, true, 1}, {0, true, false, -1},
                        {-1, false, true, -1}, {-1, true, true, -1}, {2, false, false, 2}};
  // Request 0 defers to the option (off 0, binary 1, text -1), while a nonzero request comes back
  // as given whatever option and binary say.
  for (const auto& c : cases) EXPECT_EQ(mme::xxx_set_cmat(c.request, c.option, c.binary), c.mode);
}

TEST_F(CmatFiles, FileNames) {
  struct Case {
    std::string tag, stem, ext;
    bool binary;
    std::string name;
  };
  // A blank stem or extension falls back to TEMP_FILE and .bin or .txt; a given stem is kept with
  // its trailing space and joined by an underscore, and a given extension replaces the default.
  const Case cases[] = {{"CMAT", "", "", true, "TEMP_FILE_CMAT.bin"},
                        {"CMAT_CXY", "   ", "  ", false, "TEMP_FILE_CMAT_CXY.txt"},
                        {"CAMAT", "run1", ".dat", true, "run1_CAMAT.dat"},
                        {"CPMAT", "out/run ", "", false, "out/run _CPMAT.txt"}};
  for (const auto& c : cases) EXPECT_EQ(mme::cmat_file_name(c.tag, c.stem, c.ext, c.binary), c.name);
}

TEST_F(CmatFiles, NothingWithoutRequestOrOption) {
  Tiny t(false);
  // SetUp left every dump off and each request here is 0, so none of the three writers may create
  // a file or raise a message.
  mme::cwrite(lumexa_test::context(), t.r.fx.s, 6, 0);
  std::vector<int64_t> key(static_cast<std::size_t>(t.n) + 1, 0);
  mme::cpwrite(lumexa_test::context(), t.r.fx.s, lumexa::View1<const int64_t>(key.data(), t.n + 1, 0), 0, 6, 0);
  mme::cawrite(lumexa_test::context(), t.r.fx.s, lumexa::View1<const int64_t>(key.data(), t.n + 1, 0), 6);
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(lumexa_test::context().einfo.count, 0);
}

TEST_F(CmatFiles, BinaryCRecordsFollowTheLayout) {
  Tiny t(true);
  set(true, false, false, true, "", "");
  mme::cwrite(lumexa_test::context(), t.r.fx.s, 6, 0);
  ASSERT_EQ(files(), (std::vector<std::string>{"TEMP_FILE_CMAT.bin", "TEMP_FILE_CMAT_CXY.bin"}));
  // Each file name is announced once, and the binary C file adds its layout line.
  EXPECT_EQ(mme_test::count_messages("CMAT file is TEMP_FILE_CMAT.bin"), 1);
  EXPECT_EQ(mme_test::count_messages("CMAT_CXY file is TEMP_FILE_CMAT_CXY.bin"), 1);
  EXPECT_EQ(mme_test::count_messages("Lower triangle sparse rowwise: #cells*4 (Column*4 Value*8)"), 1);
  const auto& m = t.m;
  // Store numbers are written one lower, so row or column j appears as j - 1.
  const int32_t kept = 1011;  // 1012 never started: trimmed
  Records c, r;
  // Pairs: dense 3, row 4 two, 5 and 6 one each, 7..1008 one each (never started), 1009 one,
  // 1010 1000, 1011 1001.
  const int64_t count = 3 + 2 + 1 + 1 + (1008 - 7 + 1) + 1 + 1000 + 1001;
  c.i32(2), c.i32(kept - 1), c.i32(static_cast<int32_t>(count)), c.end();
  // The right-hand side file opens with m(1,1) alone in its own record.
  r.f64(m(1, 1)), r.end();
  for (int32_t i = 2; i <= 3; ++i) {
    // Each dense row writes its number, then column-value pairs for columns 2..i, all in one
    // record.
    c.i32(i - 1);
    for (int32_t j = 2; j <= i; ++j) c.i32(j - 1), c.f64(m(i, j));
    c.end();
  }
  std::vector<double> rhs = {m(2, 1), m(3, 1)};
  for (int32_t e = 4; e <= kept; ++e) {
    std::vector<std::pair<int32_t, double>> cells;
    for (int32_t j = 2; j <= e; ++j)
      if (m(e, j) != 0.0) cells.emplace_back(j - 1, m(e, j));
    // Only row 4 and rows 1009 on were started; the rest, null row 6 included, are written as one
    // zero diagonal pair with a zero right-hand side.
    const bool started = e == 4 || e >= 1009;
    if (!started) cells = {{e - 1, 0.0}};
    rhs.push_back(started ? m(e, 1) : 0.0);
    // Rows split into records of at most 1000 pairs, each record led by its pair count: row 1010
    // gives one record of 1000, row 1011 one of 1000 and one of 1.
    for (std::size_t k = 0; k < cells.size(); k += 1000) {
      const std::size_t end = std::min(cells.size(), k + 1000);
      c.i32(static_cast<int32_t>(end - k));
      for (std::size_t q = k; q < end; ++q) c.i32(cells[q].first), c.f64(cells[q].second);
      c.end();
    }
  }
  // Right-hand sides pack 1000 per record: 2 dense plus 1008 sparse values make 1010, so one
  // record of 1000 and, after the final end(), one of 10.
  for (std::size_t k = 0; k < rhs.size(); ++k) {
    r.f64(rhs[k]);
    if ((k + 1) % 1000 == 0) r.end();
  }
  r.end();
  EXPECT_EQ(read_file("TEMP_FILE_CMAT.bin"), c.out);
  EXPECT_EQ(read_file("TEMP_FILE_CMAT_CXY.bin"), r.out);
}

TEST_F(CmatFiles, TextLinesShowDenseDoublesAndSparseSingles) {
  Tiny t(false);
  // Dense (2,2) and the stored (4,2) cell both become 0.1; the text shows the dense one as
  // 0.1000000000000000 and the sparse one as 0.1000000014901161, its value after passing through
  // single precision.
  t.r.fx.s.d(2, 2) = 0.1;
  // The first cell after row 4's head holds its lowest column, checked to be 2 before its value is
  // changed.
  const int64_t cell = t.r.fx.s.links.next(t.r.fx.s.head(4));  // (4, 2)
  ASSERT_EQ(t.r.fx.s.links.col(cell), 2);
  t.r.fx.s.vals(cell) = 0.1;
  set(false, false, false, true, "", "");
  // Binary was set just above, yet request -1 yields .txt files, and the layout message
  // accompanies only binary files.
  mme::cwrite(lumexa_test::context(), t.r.fx.s, 6, -1);  // the request asks for text whatever the option
  ASSERT_EQ(files(), (std::vector<std::string>{"TEMP_FILE_CMAT.txt", "TEMP_FILE_CMAT_CXY.txt"}));
  EXPECT_EQ(mme_test::count_messages("Lower triangle"), 0);
  const std::string text = read_text("TEMP_FILE_CMAT.txt");
  // Rows 2..4 appear as 1..3, and the last header value, 5, equals the number of element lines;
  // the zero (4,3) is absent, and 0.1*(3+3) prints as 0.6000000000000001 because it is not exactly
  // 0.6 in double.
  const std::string want =
      "                 2                 3                 5\n"
      "       1       1          0.1000000000000000D+00\n"
      "       2       1          0.5000000000000000D+00\n"
      "       2       2          0.6000000000000001D+00\n"
      "       3       1          0.1000000014901161D+00\n"
      "       3       3          0.6000000000000000D+01\n";
  EXPECT_EQ(text, want);
  // Rows 5 up are never started or null and all trail: the right-hand sides end at row 4.
  const std::string rhs = read_text("TEMP_FILE_CMAT_CXY.txt");
  // Values: m(1,1)=10, m(2,1)=1.0, m(3,1)=1.5 and row 4's 0.25*4=1.0.
  EXPECT_EQ(rhs,
            "          0.1000000000000000D+02\n"
            "          0.1000000000000000D+01\n"
            "          0.1500000000000000D+01\n"
            "          0.1000000000000000D+01\n");
}

TEST_F(CmatFiles, ReorderedAndAbsorbedLayouts) {
  // A hand-made layout: dense 1..2; sparse 3 (cells 11..13: rhs, columns 2, 3), 4 (cell 14: rhs
  // only), 5 (cells 15..16).
  mme_test::StoreFixture fx(5, 2, 200);
  mme::Store& s = fx.s;
  s.d(1, 1) = 9.0, s.d(2, 1) = 1.0, s.d(2, 2) = 4.0;
  // Cells 11..16: row 3 holds 0.5 on column 1 and columns 2 and 3; row 4 holds only 0.75 on column
  // 1; row 5 holds 1.25 on column 1 and 2.5 on column 5.
  const int32_t cols[] = {1, 2, 3, 1, 1, 5};
  const double vals[] = {0.5, -0.25, 3.0, 0.75, 1.25, 2.5};
  for (int k = 0; k < 6; ++k) {
    s.links.set_col(11 + k, cols[k]);
    s.vals(11 + k) = vals[k];
  }
  // The trailing-row test reads the linked heads: these rows were started by assembly.
  for (int32_t e = 3; e <= 5; ++e) s.links.set_next(s.head(e), 1);
  std::vector<int64_t> key = {0, 0, 0, 3, 4, 6};  // row e at 11 + key(e-1) .. 11 + key(e) - 1
  set(false, true, true, true, "lay", ".b");
  mme::cpwrite(lumexa_test::context(), s, lumexa::View1<const int64_t>(key.data(), 6, 0), 11, 6, 0);
  Records c, r;
  // Header: one dense row, last row 5 written as 4, and 4 pairs from d(2,2), two from row 3, none
  // from row 4 and one from row 5.
  c.i32(1), c.i32(4), c.i32(1 + 2 + 0 + 1), c.end();
  c.i32(1), c.i32(1), c.f64(4.0), c.end();
  c.i32(2), c.i32(1), c.f64(-0.25), c.i32(2), c.f64(3.0), c.end();
  // Row 4, holding only its right-hand side, contributes no record here.
  c.i32(1), c.i32(4), c.f64(2.5), c.end();
  r.f64(9.0), r.end();
  // Right-hand sides: d(1,1)=9 in its own record, then d(2,1) and the column-1 cells 0.5, 0.75 and
  // 1.25 of rows 3..5.
  r.f64(1.0), r.f64(0.5), r.f64(0.75), r.f64(1.25), r.end();
  EXPECT_EQ(read_file("lay_CPMAT.b"), c.out);
  EXPECT_EQ(read_file("lay_CPMAT_CPXY.b"), r.out);
  // The same cells as an absorbed layout: equation e at keys(e-1) + 1 .. keys(e).
  std::vector<int64_t> keys = {0, 0, 10, 13, 14, 16};
  mme::cawrite(lumexa_test::context(), s, lumexa::View1<const int64_t>(keys.data(), 6, 0), 6);
  Records a;
  // Unlike the reordered layout, each absorbed record carries its equation number before the pair
  // count, and row 4 still appears with 0 pairs.
  a.i32(1), a.i32(4), a.i32(4), a.end();
  a.i32(1), a.i32(1), a.i32(1), a.f64(4.0), a.end();
  a.i32(2), a.i32(2), a.i32(1), a.f64(-0.25), a.i32(2), a.f64(3.0), a.end();
  a.i32(3), a.i32(0), a.end();
  a.i32(4), a.i32(1), a.i32(4), a.f64(2.5), a.end();
  EXPECT_EQ(read_file("lay_CAMAT.b"), a.out);
}

TEST_F(CmatFiles, EquationOrder) {
  const int32_t n = 1003;
  absorb_test::PairWords w(n);
  auto order = w.view();
  // Position 1 keeps 1 and positions 2..n are reversed: p = 2 holds 1003 and p = 1003 holds 2.
  for (int32_t p = 1; p <= n; ++p) order.set_second(p, p == 1 ? 1 : n + 2 - p);
  set(false, false, false, true, "", "");
  mme::ceowrite(lumexa_test::context(), order, n);
  Records b;
  for (int32_t p = 2; p <= n; ++p) {
    b.i32(order.second(p) - 1);
    // Records hold 1000 numbers: p = 2..1001 fill the first, and p = 1002 and 1003 form the
    // second, closed after the loop.
    if ((p - 1) % 1000 == 0) b.end();
  }
  b.end();
  EXPECT_EQ(read_file("TEMP_FILE_CA_EQN_ORDER.bin"), b.out);
  set(false, false, false, false, "", "");
  mme::ceowrite(lumexa_test::context(), order, 52);
  std::string want;
  for (int32_t p = 2; p <= 52; ++p) {
    want += " " + std::to_string(order.second(p) - 1);
    // Text lines hold 50 numbers, each preceded by a space: p = 2..51 go on the first line and p =
    // 52 alone on the second.
    if (p == 51 || p == 52) want += "\n";
  }
  EXPECT_EQ(read_text("TEMP_FILE_CA_EQN_ORDER.txt"), want);
}

TEST_F(CmatFiles, UnwritablePlacesGiveAWarningAndNoFile) {
  Tiny t(false);
  struct Case {
    std::string root, ext;
  };
  // Both names pass through a directory that does not exist (no_such_dir, or run_CMAT before the
  // ..), so opening fails.
  const Case cases[] = {{"no_such_dir/run", ""}, {"run", "/../escape.bin"}};
  for (const auto& c : cases) {
    // Messages are cleared per case so that the count of one holds for each case.
    lumexa_test::context().einfo = eh::error_handler();
    set(true, false, false, true, c.root, c.ext);
    mme::cwrite(lumexa_test::context(), t.r.fx.s, 6, 0);
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(mme_test::count_messages("Could not open file"), 1);
  }
}
