// Column codings of one leaf, each checked against the entries worked out by hand.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/model/state/fit_context.h"
#include "engine/setup/column_codings.h"
#include "test_context.h"

namespace {

using Entries = std::vector<std::pair<int, double>>;

// A sink over a private workspace of `words` words.
struct Sink {
  // The first half of ws holds entry values through w; the second half is viewed as integers for
  // column numbers, since words/2 doubles give words 32-bit integers.
  std::vector<double> ws;
  design_sink s;
  explicit Sink(int64_t words = 64) : ws(static_cast<std::size_t>(words), 0.0) {
    s.w = lumexa::View1<double>(ws.data(), words / 2);
    s.iwm = lumexa::IntView1(ws.data() + words / 2, words);
    s.capacity = words / 2;
  }
  // Reads the lyxz entries written so far as 1-based (column, value) pairs.
  Entries entries() const {
    Entries e;
    for (int64_t p = 1; p <= s.lyxz; ++p) e.emplace_back(s.iwm.get(p), s.w(p));
    return e;
  }
};

TEST(ColumnCodings, PlainFactorSumToZeroLastLevel) {
  struct Case {
    int lev;
    Entries want;
  };
  // With 2 columns, levels 1 and 2 set their own column, level 3 writes -1 in both, and level 0
  // writes nothing.
  for (const Case& c : {Case{1, {{1, 1.0}}}, Case{2, {{2, 1.0}}}, Case{3, {{1, -1.0}, {2, -1.0}}}, Case{0, {}}}) {
    Sink k;
    aixfac(k.s, 1, -1, c.lev, 2, 1.0, 0);
    EXPECT_EQ(k.entries(), c.want) << "level " << c.lev;
  }
  // The column base is added; a zero value and an invalid block give nothing.
  Sink k;
  // Column base 10 plus level 2 gives column 12; the zero value and the first argument 2 add
  // nothing.
  aixfac(k.s, 1, -1, 2, 3, 0.5, 10);
  aixfac(k.s, 1, -1, 2, 3, 0.0, 10);
  aixfac(k.s, 2, -1, 2, 3, 1.0, 10);
  EXPECT_EQ(k.entries(), (Entries{{12, 0.5}}));
  // Block codings: the last block, and the blocks before it.
  Sink b;
  aixfac(b.s, 3, 3, 2, 4, 1.0, 0);  // ((3-1)*4 + 2)
  aixfac(b.s, 3, 2, 2, 4, 1.0, 0);  // -1 at 2 and 6
  EXPECT_EQ(b.entries(), (Entries{{10, 1.0}, {2, -1.0}, {6, -1.0}}));
}

TEST(ColumnCodings, Helmert) {
  struct Case {
    int lev;
    Entries want;
  };
  // With 3 columns: level 1 writes -1 in each, level 2 writes +1 then -1, -1, level 4 writes 3 in
  // column 3, and level 0 writes nothing.
  for (const Case& c : {Case{1, {{1, -1.0}, {2, -1.0}, {3, -1.0}}}, Case{2, {{1, 1.0}, {2, -1.0}, {3, -1.0}}},
                        Case{4, {{3, 3.0}}}, Case{0, {}}}) {
    Sink k;
    aihelm(k.s, c.lev, 3, 1.0, 0);
    EXPECT_EQ(k.entries(), c.want) << "level " << c.lev;
  }
}

TEST(ColumnCodings, SubsetAndGroupLookups) {
  const std::vector<double> nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const lumexa::View1<const double> v9(nine.data(), 9);
  // 4 + 0.5e-07 still matches position 4, while 4.5 and 0.5 match nothing and give 0.
  EXPECT_EQ(subsetfac(4 + 0.5e-07, v9, 9), 4);
  EXPECT_EQ(subsetfac(4.5, v9, 9), 0);
  EXPECT_EQ(subsetfac(9.0, v9, 9), 9);
  EXPECT_EQ(subsetfac(1.0, v9, 9), 1);
  EXPECT_EQ(subsetfac(0.5, v9, 9), 0);
  std::vector<double> many(40);
  for (int i = 0; i < 40; ++i) many[static_cast<std::size_t>(i)] = 10.0 * (i + 1);
  // With 40 entries, every value is still found at its own 1-based position.
  for (int i = 1; i <= 40; ++i) EXPECT_EQ(subsetfac(10.0 * i, lumexa::View1<const double>(many.data(), 40), 40), i);
  const std::vector<double> three = {7, 3, 5};
  EXPECT_EQ(subsetfac(5.0, lumexa::View1<const double>(three.data(), 3), 3), 3);  // linear, unsorted

  const std::vector<double> g = {1.0, -1.5, 2.5};
  const lumexa::View1<const double> gv(g.data(), 3);
  EXPECT_EQ(groupfac(2.0, gv, 3), -2);
  EXPECT_EQ(groupfac(3.7, gv, 3), 3);
  EXPECT_EQ(groupfac(0.9, gv, 3), 0);
  EXPECT_EQ(groupfac(4.0, gv, 3), 0);
  EXPECT_EQ(groupfac(-1e37, gv, 3), 0);
  // A table that is not there (a run past the workspace) finds nothing.
  EXPECT_EQ(groupfac(2.0, lumexa::View1<const double>(), 3), 0);
  EXPECT_EQ(subsetfac(2.0, lumexa::View1<const double>(), 9), 0);
}

TEST(ColumnCodings, PackedMarkers) {
  // These settings live in the shared context, so they are saved here and restored at the end;
  // failing EXPECTs do not stop the test, so the restore still runs.
  auto& [nmkrids, nmkrs, nmkrse, smode, sbits, mkrmvs, sscale] = lumexa_test::context().markercommon;
  const int32_t s_nmkrids = nmkrids, s_nmkrs = nmkrs, s_nmkrse = nmkrse, s_smode = smode, s_sbits = sbits,
                s_mkrmvs = mkrmvs;
  const float s_sscale = sscale;
  const double s_mv = lumexa_test::context().missing_value.stored_dpmv;
  lumexa_test::context().missing_value.stored_dpmv = -1e37;
  nmkrids = 2;
  nmkrs = 17;
  nmkrse = 2;
  smode = 2;
  sbits = 16;
  mkrmvs = 3;
  sscale = 1.0f;
  // Individual 1: marker 16 code 2 in bits 0-1, marker 1 code 1 in bits 2-3, marker 2 code 3
  // (missing); word 2 holds marker 17 in bits 2-3 (code 0).
  std::vector<double> store(4, 0.0);
  lumexa::IntView1 mat(store.data(), 8);
  // Word 1 packs 2 + 4 + 48 = 54.
  mat.set(1, static_cast<int32_t>(2u | (1u << 2) | (3u << 4)));
  mat.set(3, static_cast<int32_t>(1u << 2));  // individual 2, marker 1 code 1
  // Codes 0, 1 and 2 read back as code - 1 (-1, 0, 1); code 3, the mkrmvs value, reads as the
  // missing value.
  EXPECT_EQ(snp(lumexa_test::context(), 1, 16, mat), 1.0);
  EXPECT_EQ(snp(lumexa_test::context(), 1, 1, mat), 0.0);
  EXPECT_EQ(snp(lumexa_test::context(), 1, 2, mat), -1e37);
  EXPECT_EQ(snp(lumexa_test::context(), 1, 17, mat), -1.0);
  EXPECT_EQ(snp(lumexa_test::context(), 2, 1, mat), 0.0);
  // Individuals 0 and 3 lie outside nmkrids = 2, and markers 0 and 18 outside nmkrs = 17, so each
  // gives the missing value.
  for (auto bad : {std::pair<int, int>{0, 1}, {3, 1}, {1, 0}, {1, 18}}) EXPECT_EQ(snp(lumexa_test::context(), bad.first, bad.second, mat), -1e37);
  // One real(4) per marker.
  smode = 32;
  const float f = 0.25f;
  int32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  mat.set(2, bits);
  EXPECT_EQ(snp(lumexa_test::context(), 1, 2, mat), 0.25);
  nmkrids = s_nmkrids;
  nmkrs = s_nmkrs;
  nmkrse = s_nmkrse;
  smode = s_smode;
  sbits = s_sbits;
  mkrmvs = s_mkrmvs;
  sscale = s_sscale;
  lumexa_test::context().missing_value.stored_dpmv = s_mv;
}

// Leaves coded through code_leaf, on a hand-made term table of one entry.
struct Leaf {
  // One-entry term table: inter rows 1..4 hold kind, a, b and e for the single factor; flevel,
  // nlev and facarg carry the case's F, N and argument.
  inter_arrays::inter_s t;
  Sink k;
  std::vector<double> rec;
  missing_notes notes;
  leaf_context cx;
  explicit Leaf(int kind, int a, int b, int e, int flevel, int nlev, double facarg, std::vector<double> record)
      : rec(std::move(record)) {
    t.nfact = 1;
    t.ntrait = 1;
    t.inter.allocate(4, 1, 0);
    t.inter(1, 1) = kind;
    t.inter(2, 1) = a;
    t.inter(3, 1) = b;
    t.inter(4, 1) = e;
    t.flevel.allocate(1, 1, flevel);
    t.nlev.allocate(1, 1, nlev);
    t.facarg.allocate(1, 1, facarg);
    t.facnam.allocate(1, 1, lumexa::FText(10, "leaf"));
    cx.ctx = &lumexa_test::context();
    cx.sink = &k.s;
    cx.t = &t;
    // The record is viewed from index 0 and ncol excludes that first slot, so {1, x} has one
    // column, holding x.
    cx.rec = lumexa::View1<double>(rec.data(), static_cast<int64_t>(rec.size()), 0);
    cx.ncol = static_cast<int32_t>(rec.size()) - 1;
    cx.nrow = 5;
    cx.i = 2;
    cx.j = 1;
    cx.mvi = -1e37;
    cx.notes = &notes;
  }
  int32_t code() { return code_leaf(cx, 1, 0); }
};

TEST(ColumnCodings, CovariatesTransformsAndNotes) {
  constexpr double mv = -1e37;
  struct Case {
    std::string name;
    int kind, b, e, F, N;
    double facarg;
    std::vector<double> rec;
    Entries want;
    int notes;
  };
  // Worked values: covariate 0 with facarg 0.75 gives -0.75; power 2 with facarg 1 gives (2+1)^2 =
  // 9; sqrt gives sqrt(3+1) = 2 and notes -2+1; inverse 2 + (-2) = 0 is noted; six levels over two
  // record columns put level 2 of the first at 2 and level 1 of the second at 3 + 1 = 4.
  const std::vector<Case> cases = {
      {"covariate", 1, 0, 0, 1, 1, 0.0, {1, 2.5}, {{1, 2.5}}, 0},
      {"covariate zero", 1, 0, 0, 1, 1, 0.0, {1, 0.0}, {}, 0},
      {"covariate zero offset", 1, 0, 0, 1, 1, 0.75, {1, 0.0}, {{1, -0.75}}, 0},
      {"covariate missing", 1, 0, 0, 1, 1, 0.0, {1, mv}, {}, 1},
      {"covariate block", 2, 0, 0, 2, 2, 0.0, {1, 3.0, mv}, {{1, 3.0}}, 1},
      {"multi-column factor", 6, 0, 0, 6, 2, 0.0, {1, 2.0, 1.0}, {{2, 1.0}, {4, 1.0}}, 0},
      {"threshold above", -22, 0, 0, 2, 1, 1.0, {1, 0.5, 2.0}, {{1, 0.0}, {2, 1.0}}, 0},
      {"threshold below", -23, 0, 0, 1, 1, 1.0, {1, 0.5}, {{1, 1.0}}, 0},
      {"sqrt", -18, 0, 0, 2, 1, 1.0, {1, 3.0, -2.0}, {{1, 2.0}}, 1},
      {"log", -21, 0, 0, 1, 1, 0.0, {1, std::exp(1.5)}, {{1, 1.5}}, 0},
      {"exp too large", -19, 0, 0, 1, 1, 0.0, {1, 36.0}, {}, 1},
      {"inverse zero", -20, 0, 0, 1, 1, -2.0, {1, 2.0}, {}, 1},
      {"power 2", -30, 0, 2000, 1, 1, 1.0, {1, 2.0}, {{1, 9.0}}, 0},
      {"power 1/2", -30, 0, 500, 1, 1, 0.0, {1, 4.0}, {{1, std::pow(4.0, static_cast<double>(500.0f * 0.001f))}}, 0},
      {"power missing not noted", -30, 0, 2000, 1, 1, 0.0, {1, mv}, {}, 0},
      {"selection other level switches noting off", -42, 0, 3, 1, 1, 0.0, {1, 2.0}, {}, -1},
      {"selection level", -42, 0, 3, 1, 1, 0.0, {1, 3.0}, {{1, 1.0}}, 0},
      {"single record", -28, 1, 2, 1, 0, 0.0, {1, 0.0}, {{1, 1.0}}, 0},
      {"trait column", -32, 0, 0, 1, 1, 0.0, {1, 4.5}, {{1, 4.5}}, 0},
      {"trait column level", -32, 0, 0, 3, 1, 0.0, {1, 2.0}, {{2, 1.0}}, 0},
      {"trait column beyond its columns", -32, 0, 0, 3, 1, 0.0, {1, 7.0}, {}, 0},
      {"vm level", -2, 0, 0, 4, 1, 0.0, {1, 3.0}, {{3, 1.0}}, 0},
      {"vm level outside", -2, 0, 0, 4, 1, 0.0, {1, 5.0}, {}, 0},
      {"Helmert factor", 3, 0, -29, 3, 1, 0.0, {1, 2.0}, {{1, 1.0}, {2, -1.0}, {3, -1.0}}, 0},
      {"-44 skips its level", -44, 0, 2, 3, 1, 0.0, {1, 2.0}, {}, 0},
      {"intercept", -8, 0, 0, 1, 0, 0.0, {1}, {{1, 1.0}}, 0},
      {"moving average", -6, 0, 0, 4, 1, 0.0, {1, 9.0}, {{2, 1.0}, {3, 1.0}}, 0},
      {"-39 reached directly writes nothing", -39, 0, 0, 1, 0, 0.0, {1, 1.0}, {}, 0},
  };
  // Only the -28 case gets a = 1, and -8 also needs its facnam; EXPECT_DOUBLE_EQ absorbs the float
  // exponent of the power cases.
  for (const Case& c : cases) {
    Leaf l(c.kind, c.kind == -28 ? 1 : 0, c.b, c.e, c.F, c.N, c.facarg, c.rec);
    if (c.kind == -8) l.t.facnam(1) = "(Intercept)";
    EXPECT_EQ(l.code(), coding_status::kOk) << c.name;
    const Entries got = l.k.entries();
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t p = 0; p < got.size(); ++p) {
      EXPECT_EQ(got[p].first, c.want[p].first) << c.name;
      EXPECT_DOUBLE_EQ(got[p].second, c.want[p].second) << c.name;
    }
    EXPECT_EQ(l.notes.count, c.notes) << c.name;
  }
}

TEST(ColumnCodings, ContrastAndSubsetFromWorkspace) {
  // C(): contrast values stored at words a+1.. of the workspace.
  Leaf c(-25, 3, 0, 3, 1, 1, 0.0, {1, 2.0});
  // ws is 0-based, so ws[3] and ws[4] are words 4 and 5, that is a+1 and a+2; record value 2.0
  // picks the second, -0.25.
  c.k.ws[3] = 0.5;
  c.k.ws[4] = -0.25;
  EXPECT_EQ(c.code(), coding_status::kOk);
  EXPECT_EQ(c.k.entries(), (Entries{{1, -0.25}}));
  // sbs(): the position of the value among the stored subset.
  Leaf s(-27, 10, 0, 3, 3, 1, 0.0, {1, 7.0});
  // Words 11..13 hold 2, 7 and 9, so 7.0 sits at position 2 and codes column 2.
  s.k.ws[10] = 2.0;
  s.k.ws[11] = 7.0;
  s.k.ws[12] = 9.0;
  EXPECT_EQ(s.code(), coding_status::kOk);
  EXPECT_EQ(s.k.entries(), (Entries{{2, 1.0}}));
  // A stored table that would run past the workspace is not read.
  Leaf far(-37, 30, 0, 50, 3, 1, 0.0, {1, 2.0});
  EXPECT_EQ(far.code(), coding_status::kOk);
  EXPECT_TRUE(far.k.entries().empty());
}

TEST(ColumnCodings, MvLevelAndFaults) {
  // mv_level 2 writes -1 in column 2 and is reset to 0 by the call.
  Leaf mv(-4, 0, 0, 0, 3, 0, 0.0, {1});
  mv.cx.mv_level = 2;
  EXPECT_EQ(mv.code(), coding_status::kOk);
  EXPECT_EQ(mv.k.entries(), (Entries{{2, -1.0}}));
  EXPECT_EQ(mv.cx.mv_level, 0);
  // A factor that is neither a data factor nor a covariate reaches the plain coding.
  Leaf bad(4, 0, 0, -1, 4, 3, 0.0, {1, 2.0, 1.0, 1.0});
  EXPECT_EQ(bad.code(), coding_status::kFaulted);
  // Columns outside the record are refused, never read.
  Leaf col(1, 0, 5, 0, 1, 1, 0.0, {1, 2.0});
  EXPECT_EQ(col.code(), coding_status::kBadColumn);
  EXPECT_EQ(col.cx.bad_column, 6);
  // A sink that is full refuses further entries.
  Leaf full(3, 0, 0, 0, 3, 1, 0.0, {1, 4.0});
  // Capacity 2 caps lyxz at 2 and sets full; the status returned by that call is not checked.
  full.k.s.capacity = 2;
  full.code();
  EXPECT_TRUE(full.k.s.full);
  EXPECT_EQ(full.k.s.lyxz, 2);
}

TEST(ColumnCodings, UniCountsRecords) {
  Leaf u(-9, 0, 0, 0, 2, 1, 0.0, {1, 1.0});
  // Record i writes column i, so with two columns the third record returns kUniCount.
  lumexa::OwnedArray1<int32_t> kuni;
  kuni.allocate(1, 1, 0);
  u.cx.kuni = &kuni;
  for (int i = 1; i <= 2; ++i) {
    u.cx.i = i;
    EXPECT_EQ(u.code(), coding_status::kOk);
  }
  EXPECT_EQ(u.k.entries(), (Entries{{1, 1.0}, {2, 1.0}}));
  u.cx.i = 3;
  EXPECT_EQ(u.code(), coding_status::kUniCount);
}

TEST(ColumnCodings, SplineTablesBoundTheRecordPoint) {
  // A pol() entry: 3 points, 2 columns, kzb1 = 0, kzb2 = 3; record index vector at integer 20.
  std::vector<double> ws(40, 0.0);
  design_sink s;
  s.w = lumexa::View1<double>(ws.data(), 20);
  s.iwm = lumexa::IntView1(ws.data() + 20, 40);
  s.capacity = 20;
  // Points in words 1..3; columns in words 4..6 and 7..9.
  const double basis[] = {1, 2, 3, 1, 1, 1, -1, 0, 1};
  // Record 1 at point 3 reads words 6 and 9, both 1; record 3 at level 2 reads word 5 = 1 and word
  // 8 = 0, and the zero is not written.
  for (int k = 0; k < 9; ++k) ws[static_cast<std::size_t>(k)] = basis[k];
  lumexa::OwnedArray2<int32_t> kz;
  kz.allocate(3, 1, 0);
  kz(1, 1) = 0;
  kz(2, 1) = 3;
  kz(3, 1) = 20;
  lumexa::IntView1 iw1(ws.data(), 40);
  // Record i's point index sits at integer 20 + i of the same workspace, from the base kz(3,1) =
  // 20.
  iw1.set(21, 3);   // record 1 at point 3
  iw1.set(22, 7);   // record 2 at a point that does not exist
  iw1.set(23, -1);  // record 3 at the point of its level v
  int32_t nmiss = 0;
  aixspl(s, -7, 2, 1, kz, iw1, 1, 0, 0, nmiss, -1e37);
  EXPECT_EQ(nmiss, 0);
  aixspl(s, -7, 2, 1, kz, iw1, 2, 0, 0, nmiss, -1e37);
  // A point index beyond the three points counts one missing and writes nothing.
  EXPECT_EQ(nmiss, 1);
  aixspl(s, -7, 2, 1, kz, iw1, 3, 2, 0, nmiss, -1e37);
  Entries got;
  for (int64_t p = 1; p <= s.lyxz; ++p) got.emplace_back(s.iwm.get(p), s.w(p));
  EXPECT_EQ(got, (Entries{{1, 1.0}, {2, 1.0}, {1, 1.0}}));
}

}  // namespace
