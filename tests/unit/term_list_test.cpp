// The linked list of term records and the term list built from the fixed, random and sparse
// formulas: responses, trait factor, kind codes of every constructor, hidden base factors,
// interaction nodes, and() overlays and the duplicate-term warning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/model/state/fit_context.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/setup/codes.h"
#include "engine/setup/term_list.h"
#include "unit/setup_fixture.h"
#include "test_context.h"

namespace {

using inter_arrays::term_t;
using setup_test::Fac;
using setup_test::FixedFormula;
using setup_test::RandomFormula;
using setup_test::SetupFixture;

// Builds a record with only its name and flev set; every other field keeps its default.
term_t named(const std::string& name, int flev = 0) {
  term_t t;
  t.facnam = lumexa::FText::of(name);
  t.flev = flev;
  return t;
}

// ---- the list ---------------------------------------------------------------------------------

TEST(TermLinkedList, FindsUpdatesAndCountsByTrimmedName) {
  // term_list owns the head node; list_count on a null head counts 0.
  term_list l;
  EXPECT_EQ(list::list_count<term_t>(nullptr), 0);
  const term_t a = named("A  ", 3);
  // list_init copies the pointed-to record into a new head whose last pointer refers to the head
  // itself.
  list::list_init(l, &a);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->last, l.get());
  list::list_insert_end(l, named("B", 4));
  // Appending to a one-node list: the new node is both the successor and the last node.
  EXPECT_EQ(l->next.get(), l->last);
  list::list_insert_end(l, named("A", 5));
  list::list_insert_end(l, named("C", 6));
  // list_count counts from the node given to the end, so starting at the second node gives 3 of
  // the 4.
  EXPECT_EQ(list::list_count<term_t>(l.get()), 4);
  EXPECT_EQ(list::list_count<term_t>(l->next.get()), 3);

  term_t got = named("junk", 99);
  // list_find compares trimmed names, returns the 1-based position of the first match and copies
  // that record into the out argument; "A" finds the head stored as "A  ".
  EXPECT_EQ(list::list_find<term_t>(l.get(), "A", &got), 1);
  EXPECT_EQ(got.flev, 3);  // the first of two nodes named A
  EXPECT_EQ(list::list_find<term_t>(l.get(), "C  ", &got), 4);
  EXPECT_EQ(got.flev, 6);
  // When no node matches, list_find returns 0 and resets the out record to a default one.
  EXPECT_EQ(list::list_find<term_t>(l.get(), "D", &got), 0);
  EXPECT_TRUE(got.facnam.blank());  // reset to an empty record
  EXPECT_EQ(got.flev, 0);

  const term_t a2 = named("A", 42);
  // list_upd overwrites only the first matching node's record and returns its position, or 0 when
  // nothing matches; the second A at position 3 keeps flev 5.
  EXPECT_EQ(list::list_upd(l.get(), "A", &a2), 1);
  EXPECT_EQ(l->value.flev, 42);
  EXPECT_EQ(list::list_at(l.get(), 3)->value.flev, 5);
  EXPECT_EQ(list::list_upd(l.get(), "Z", &a2), 0);

  // list_insert puts the new node right after the head, so it is found at position 2 and the last
  // node stays C.
  list::list_insert(l, named("after-first", 7));
  EXPECT_EQ(list::list_find<term_t>(l.get(), "after-first"), 2);
  EXPECT_EQ(l->last->value.facnam.trimmed(), "C");

  // DiagnosticCapture collects the diagnostic text written while it lives, here list_print's count
  // of the five nodes.
  lumexa::DiagnosticCapture cap;
  list::list_print<term_t>(l.get());
  EXPECT_NE(cap.text().find("Count: 5"), std::string::npos);
  // list_free destroys every node and leaves the head null.
  list::list_free(l);
  EXPECT_EQ(l, nullptr);
}

TEST(TermLinkedList, TextPayloadsAndLongListsFreeWithoutRecursion) {
  list::list_ptr<std::string> l;
  // On this 200000-node chain, list_find reaches the last node at position 200000, and list_free
  // must release the whole chain without recursing through the nodes.
  for (int i = 0; i < 200000; ++i) list::list_insert_end(l, std::to_string(i));
  EXPECT_EQ(list::list_find<std::string>(l.get(), "199999"), 200000);
  // After list_free the head is null, so the next list_insert starts a new list.
  list::list_free(l);
  // Inserting after the first node of a one-node list keeps the last pointer right.
  list::list_insert(l, std::string("a"));
  list::list_insert(l, std::string("b"));
  list::list_insert_end(l, std::string("c"));
  std::vector<std::string> seen;
  // list_next steps from a node to its successor and gives null after the last node.
  for (auto* p = l.get(); p != nullptr; p = list::list_next(p)) seen.push_back(p->value);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
}

// ---- the term list of a model ------------------------------------------------------------

struct Walked {
  std::vector<term_t> entries;
  inter_arrays::inter_s t;
  // Returns the first entry whose name equals name. When none does, it records a test failure and
  // returns a shared default record, so the calling expectation can still run.
  const term_t& operator[](const std::string& name) const {
    for (const term_t& e : entries)
      if (e.facnam == name) return e;
    static const term_t none;
    ADD_FAILURE() << "no entry " << name;
    return none;
  }
  // Positions count from 1 in list order, the numbering the inter fields use to refer to other
  // entries; 0 means absent.
  int position(const std::string& name) const {
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (entries[i].facnam == name) return static_cast<int>(i) + 1;
    return 0;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> n;
    for (const term_t& e : entries) n.push_back(e.facnam.trimmed_string());
    return n;
  }
};

// Runs inter_lst over the fixed formula (kind 1), then over the random (2) and sparse (3) formulas
// when they have groups, all into one list. It then copies the records out in list order, and
// nfact must equal their number.
Walked walk(SetupFixture& fx, const std::string& mv = "", int ntrait = 1) {
  Walked w;
  w.t.ntrait = ntrait;
  term_list l;
  // mv and the trait count set on the inter_s beforehand are passed with the fixed formula; the
  // later formulas get an empty mv.
  inter_lst(lumexa_test::context().einfo, l, *fx.fixed, *fx.data, w.t, mv, 12, 1, *fx.mbf);
  if (fx.random->ngroups > 0) inter_lst(lumexa_test::context().einfo, l, *fx.random, *fx.data, w.t, "", 12, 2, *fx.mbf);
  if (fx.sparse->ngroups > 0) inter_lst(lumexa_test::context().einfo, l, *fx.sparse, *fx.data, w.t, "", 12, 3, *fx.mbf);
  for (auto* p = l.get(); p != nullptr; p = list::list_next(p)) w.entries.push_back(p->value);
  EXPECT_EQ(w.t.nfact, static_cast<int32_t>(w.entries.size()));
  return w;
}

// inter is indexed from 1; its first four entries hold a kind or level code and references or
// counts, as the tests below check.
std::vector<int> inter_of(const term_t& e) { return {e.inter(1), e.inter(2), e.inter(3), e.inter(4)}; }

// flev and dlev are both set to the level count. In these tests dcol is the factor's 1-based
// column in set_data order (Site 4, Geno 5, x 6, row 7 in SetUp), and -1 for factors with no data
// column.
Fac factor(const std::string& name, int flev, int dcol, const std::string& constructor = "id",
           const std::string& var_model = "id") {
  Fac f;
  f.name = name;
  f.flev = f.dlev = flev;
  f.dcol = dcol;
  f.constructor = constructor;
  f.var_model = var_model;
  return f;
}

class TermListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.set_data({{"y1", {1, 2, 3, 4, 5, 6}},
                 {"y2", {1, 2, 3, 4, 5, 6}},
                 {"y3", {1, 2, 3, 4, 5, 6}},
                 {"Site", {1, 2, 3, 1, 2, 3}},
                 {"Geno", {1, 1, 2, 2, 3, 4}},
                 {"x", {0.5, 1, 2, 3, 4, 5}},
                 {"row", {1, 1, 2, 2, 3, 3}},
                 {"col", {1, 2, 1, 2, 1, 2}}});
  }
  // Resets the error handler so the messages and fatal flag of one test do not reach the next.
  void TearDown() override { error_handler_type::reset(lumexa_test::context().einfo, true); }
  SetupFixture fx;
};

TEST_F(TermListTest, ResponsesComeFirstThenTheTraitFactor) {
  fx.set_fixed(FixedFormula({1, 2, 3}).term("Site", {factor("Site", 3, 4)}));
  // With "ISMV" and three traits, the responses come first as y01 to y03, then the hidden trait
  // factor, then the intercept and the formula's terms.
  const Walked w = walk(fx, "ISMV", 3);
  EXPECT_EQ(w.names(), (std::vector<std::string>{"y01", "y02", "y03", "trait", "(Intercept)", "Site"}));
  EXPECT_EQ(w.t.nresp, 3);
  for (int i = 0; i < 3; ++i) {
    const term_t& y = w.entries[static_cast<std::size_t>(i)];
    // A response's third inter entry is its 0-based index. For Site the third entry is 3, one less
    // than its data column 4, and the first is its level count.
    EXPECT_EQ(inter_of(y), (std::vector<int>{1, 0, i, 0}));
    EXPECT_EQ(y.flev, 1);
    EXPECT_EQ(y.nlev, 1);
    EXPECT_EQ(y.hidden, 0);
    EXPECT_EQ(y.strucname, y.facnam);
  }
  const term_t& trait = w["trait"];
  EXPECT_EQ(inter_of(trait), (std::vector<int>{-8, 0, -1, 0}));
  EXPECT_EQ(trait.flev, 3);
  EXPECT_EQ(trait.nlev, 0);
  EXPECT_EQ(trait.hidden, 1);
  EXPECT_EQ(trait.base_name, "trait");
  EXPECT_EQ(inter_of(w["(Intercept)"]), (std::vector<int>{-8, 0, 0, 0}));
  EXPECT_EQ(w["(Intercept)"].nlev, 0);
  EXPECT_EQ(inter_of(w["Site"]), (std::vector<int>{3, 0, 3, 0}));
  EXPECT_EQ((std::vector<int>{w["Site"].stf(1), w["Site"].stf(2), w["Site"].stf(3)}), (std::vector<int>{2, 1, 1}));

  // With "ASMN" a response carries the thresholds: ntrait + 1 columns.
  const Walked asmn = walk(fx, "ASMN", 3);
  // With "ASMN", the response's flev and first inter entry are 4, ntrait plus one.
  EXPECT_EQ(asmn.entries[0].flev, 4);
  EXPECT_EQ(asmn.entries[0].inter(1), 4);
}

TEST_F(TermListTest, TraitFactorIsVisibleOnlyAsASingleTermGroupOfItsOwn) {
  fx.set_fixed(FixedFormula({1, 2}).term("trait", {factor("trait", 2, -1)}));
  // Listed as a term of its own, trait is visible.
  EXPECT_EQ(walk(fx, "ISMV", 2)["trait"].hidden, 0);

  fx.set_fixed(FixedFormula({1, 2}).interaction({factor("trait", 2, -1), factor("Site", 3, 4)}));
  const Walked w = walk(fx, "ISMV", 2);
  // Met only inside an interaction, trait stays hidden, and the product node trait:Site refers to
  // the listed trait entry with 2 x 3 = 6 levels.
  EXPECT_EQ(w["trait"].hidden, 1);
  // The trait factor of the term is the listed one: the node refers to it.
  EXPECT_EQ(w["trait:Site"].inter(1), w.position("trait"));
  EXPECT_EQ(w["trait:Site"].flev, 6);

  // "ISUV" and "ASMV" make no trait factor; a factor named trait is then an ordinary factor.
  for (const char* mv : {"ISUV", "ASMV"}) {
    fx.set_fixed(FixedFormula({1}).term("trait", {factor("trait", 2, -1)}));
    // With "ISUV" or "ASMV" no trait entry precedes the intercept, so the factor trait is listed
    // after it like any other, with its 2 levels as its first inter entry.
    const Walked u = walk(fx, mv, 1);
    EXPECT_EQ(u.names(), (std::vector<std::string>{"y01", "(Intercept)", "trait"})) << mv;
    EXPECT_EQ(u["trait"].inter(1), 2) << mv;
  }
}

TEST_F(TermListTest, MainEffectInTwoFormulasWarnsAndTakesTheLaterType) {
  fx.set_fixed(FixedFormula({1}).term("Site", {factor("Site", 3, 4)}));
  fx.set_random(RandomFormula().term("Site", {factor("Site", 3, 4)}));
  // Site is a main effect in both formulas. It is listed once, takes term type 2 from the random
  // formula read later, and draws one warning of severity 3 that is not fatal.
  const Walked w = walk(fx, "", 1);
  EXPECT_EQ(w.names(), (std::vector<std::string>{"y01", "trait", "(Intercept)", "Site"}));
  EXPECT_EQ(w["Site"].term_type, 2);
  EXPECT_EQ(setup_test::messages(),
            (std::vector<std::string>{
                "3|INTER_LST|Term Site is in the model at least twice, as a random term and a fixed term (ignored)"}));
  EXPECT_FALSE(lumexa_test::context().einfo.fatal);
}

TEST_F(TermListTest, FactorFirstMetInsideAnInteractionBecomesVisibleWithoutWarning) {
  fx.set_fixed(FixedFormula({1}).interaction({factor("Site", 3, 4), factor("Geno", 4, 5)}).term("Geno", {factor("Geno", 4, 5)}));
  fx.set_random(RandomFormula().term("Site", {factor("Site", 3, 4)}));
  // Geno and Site first appear inside the fixed interaction and later as main effects. Each
  // becomes visible with nlev 1 and the type of the formula that lists it, and no message is
  // raised because neither is a main effect twice.
  const Walked w = walk(fx, "", 1);
  EXPECT_EQ(w["Geno"].hidden, 0);
  EXPECT_EQ(w["Geno"].nlev, 1);
  EXPECT_EQ(w["Geno"].term_type, 1);
  EXPECT_EQ(w["Site"].hidden, 0);
  EXPECT_EQ(w["Site"].term_type, 2);
  EXPECT_EQ(lumexa_test::context().einfo.count, 0);
}

TEST_F(TermListTest, ThreeFactorInteractionGivesAHiddenPartialNode) {
  fx.set_fixed(FixedFormula({1}).interaction({factor("Site", 3, 4), factor("Geno", 4, 5), factor("row", 3, 7)}));
  fx.set_random(RandomFormula().term("Site:Geno:row", {factor("Site", 3, 4), factor("Geno", 4, 5), factor("row", 3, 7)}));
  const Walked w = walk(fx, "", 1);
  // The three factors are appended hidden, then the partial node Geno:row for the last two, then
  // the full node, which refers to Site and Geno:row.
  EXPECT_EQ(w.names(), (std::vector<std::string>{"y01", "trait", "(Intercept)", "Site", "Geno", "row", "Geno:row",
                                                 "Site:Geno:row"}));
  for (const char* f : {"Site", "Geno", "row"}) {
    EXPECT_EQ(w[f].hidden, 1) << f;
    EXPECT_EQ(w[f].nlev, 1) << f;
  }
  const term_t& bc = w["Geno:row"];
  EXPECT_EQ(inter_of(bc), (std::vector<int>{w.position("Geno"), w.position("row"), 4, 3}));
  // Geno:row has 4 x 3 = 12 levels, and its inter holds the two factors' positions and level
  // counts; Site:Geno:row then has 3 x 12 = 36.
  EXPECT_EQ(bc.flev, 12);
  EXPECT_EQ(bc.nlev, 0);
  EXPECT_EQ(bc.hidden, 1);
  EXPECT_EQ(bc.strucname, "Geno:row");
  const term_t& abc = w["Site:Geno:row"];
  EXPECT_EQ(inter_of(abc), (std::vector<int>{w.position("Site"), w.position("Geno:row"), 3, 12}));
  EXPECT_EQ(abc.flev, 36);
  EXPECT_EQ(abc.hidden, 0);
  EXPECT_EQ(abc.term_type, 1);  // listed again in the random formula: no node is added or retyped
}

TEST_F(TermListTest, InteractionWithAMissingFactorEndsTheFormulaWithAFatalMessage) {
  // Without a trait factor ("ASMV") a factor named trait is classified like any other.
  fx.set_fixed(FixedFormula({1}).interaction({factor("Site", 3, 4), factor("trait", 2, -1)}).term("x", {factor("x", 1, 6)}));
  // Under "ASMV" trait is an ordinary factor, so Site:trait forms with 3 x 2 = 6 levels and no
  // message.
  const Walked ok = walk(fx, "ASMV", 1);
  EXPECT_EQ(lumexa_test::context().einfo.count, 0);
  EXPECT_EQ(ok["Site:trait"].flev, 6);

  // With the trait factor skipped and none listed (no responses), genfac cannot find it.
  fx.set_fixed(FixedFormula({}, false).interaction({factor("Site", 3, 4), factor("trait", 2, -1)}).term("x", {factor("x", 1, 6)}));
  // FixedFormula({}, false) has no responses. With mv empty the trait factor is skipped and never
  // listed, so forming Site:trait fails with the code 999 message, and the rest of the formula, x
  // included, is not walked.
  const Walked w = walk(fx, "", 1);
  EXPECT_EQ(w.names(), (std::vector<std::string>{"Site"}));  // the walk of the formula ended
  EXPECT_EQ(setup_test::messages(),
            (std::vector<std::string>{"999|MAKE_INTER:GENFAC|Cannot find Site or trait in linked list"}));
}

TEST_F(TermListTest, AndOverlayRecordsItsTargetAndScale) {
  struct Case {
    const char* term;
    int n;
    int k;
  } cases[] = {{"and(Geno, 0.25)", 25, 2}, {"and(Geno)", 1, 0}, {"and(Geno, 3)", 3, 0}, {"and(Geno, -1.5)", -15, 1},
               // No exact decimal form within nine places: k stops at 9.
               {"and(Geno, 0.3333333333333)", 333333333, 9},
               // Too large for any n: the scale is left at 0 rather than overflowing.
               {"and(Geno, 1e12)", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term);
    // The handler is reset for each case so that its count covers only the current case's
    // messages.
    error_handler_type::reset(lumexa_test::context().einfo, true);
    fx.set_fixed(FixedFormula({1}).term("Geno", {factor("Geno", 4, 5)}).term(c.term, {factor("Geno", 4, 5)}));
    const Walked w = walk(fx, "", 1);
    EXPECT_EQ(w.names(), (std::vector<std::string>{"y01", "trait", "(Intercept)", "Geno", c.term}));
    const term_t& o = w[c.term];
    // The overlay's inter holds -12, the position of its target Geno, and the scale as n x 10^-k:
    // 0.25 gives 25 and 2, -1.5 gives -15 and 1, and a missing scale gives 1 and 0.
    EXPECT_EQ(inter_of(o), (std::vector<int>{-12, w.position("Geno"), c.n, c.k}));
    // The overlay takes Geno's 4 levels. Geno is already listed as a main effect, so it is neither
    // appended again nor hidden.
    EXPECT_EQ(o.flev, 4);
    EXPECT_EQ(o.nlev, 0);
    EXPECT_EQ(o.hidden, 0);
    EXPECT_EQ(o.base_name, c.term);
    EXPECT_EQ(w["Geno"].hidden, 0);  // already listed: not appended again, not hidden
    EXPECT_EQ(lumexa_test::context().einfo.count, 0);
  }
}

TEST_F(TermListTest, AndOverlayOfAProductAddsTheHiddenNodes) {
  fx.set_fixed(FixedFormula({1}).term("and(Site:Geno)", {factor("Site", 3, 4), factor("Geno", 4, 5)}));
  const Walked w = walk(fx, "", 1);
  // The overlay is listed before the hidden factors and the hidden product node it needs; its
  // second inter entry refers to Site:Geno, which has 3 x 4 = 12 levels.
  EXPECT_EQ(w.names(), (std::vector<std::string>{"y01", "trait", "(Intercept)", "and(Site:Geno)", "Site", "Geno",
                                                 "Site:Geno"}));
  EXPECT_EQ(w["and(Site:Geno)"].inter(2), w.position("Site:Geno"));
  EXPECT_EQ(w["and(Site:Geno)"].flev, 12);
  EXPECT_EQ(w["Site:Geno"].hidden, 1);  // its name is not the term's
  EXPECT_EQ(w["Site"].hidden, 1);

  // A product that cannot be formed ends the formula's walk: x is never listed.
  fx.set_fixed(FixedFormula({1})
                   .term("and(Site:Geno)", {factor("Site", 100000, 4), factor("Geno", 100000, 5)})
                   .term("x", {factor("x", 1, 6)}));
  // 100000 x 100000 levels are refused by genfac, which reports the product; add_and then reports
  // the failure, and x is never listed.
  const Walked failed = walk(fx, "", 1);
  EXPECT_EQ(failed.position("x"), 0);
  EXPECT_EQ(setup_test::messages(),
            (std::vector<std::string>{"999|MAKE_INTER:GENFAC|Interaction Site:Geno has too many levels: 10000000000",
                                      "999|MAKE_INTER:ADD_AND|Genfac failed for and()"}));
}

// pow() codes an exponent of 2 as 2000 and 3 as 3000. An exponent of 0, -3, 99999999, or one that
// is missing or not numeric gives 1000. A numeric third argument becomes facarg; anything else
// leaves facarg at 0.
TEST_F(TermListTest, PowerArgumentsGiveTheExponentCodeAndRealArgument) {
  struct Case {
    const char* name;
    int code;
    double facarg;
  } cases[] = {{"pow(x, 2)", 2000, 0.0},   {"pow(x, 0)", 1000, 0.0},      {"pow(x, -3)", 1000, 0.0},
               {"pow(x)", 1000, 0.0},      {"pow(x, 2, 0.5)", 2000, 0.5}, {"pow(x, a, 0.5)", 1000, 0.5},
               {"pow(x, 3, b)", 3000, 0.0}, {"pow(x, 99999999)", 1000, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fac f = factor(c.name, 1, 6, "pow");
    f.basename = "x";
    fx.set_fixed(FixedFormula({1}).term(c.name, {f}).term("Site", {factor("Site", 3, 4)}));
    const Walked w = walk(fx, "", 1);
    // The first entry -30 is the pow() kind code, and the third, 5, is one less than x's data
    // column 6.
    EXPECT_EQ(inter_of(w[c.name]), (std::vector<int>{-30, 0, 5, c.code}));
    EXPECT_DOUBLE_EQ(w[c.name].facarg, c.facarg);
    EXPECT_EQ(w["Site"].facarg, 0.0);  // only pow() entries carry a real argument
  }
}

TEST_F(TermListTest, FactorAnalyticTermsShareOneHiddenBaseFactor) {
  Fac fa = factor("fa(Site, 2)", 3, 4, "fa", "fa");
  fa.basename = "Site";
  Fac rr = factor("rr(Site, 1)", 3, 4, "rr", "rr");
  rr.basename = "Site";
  fx.set_fixed(FixedFormula({1}));
  fx.set_random(RandomFormula().term("fa(Site, 2)", {fa}).term("rr(Site, 1)", {rr}));
  // One hidden base entry Site, typed 2 from the random formula, is inserted before the first of
  // fa() and rr(); both terms carry the same kind code -40.
  const Walked w = walk(fx, "", 1);
  EXPECT_EQ(w.names(), (std::vector<std::string>{"y01", "trait", "(Intercept)", "Site", "fa(Site, 2)", "rr(Site, 1)"}));
  const term_t& base = w["Site"];
  EXPECT_EQ(inter_of(base), (std::vector<int>{3, 0, 3, 0}));  // 3 distinct sites in the data
  EXPECT_EQ(base.flev, 3);
  EXPECT_EQ(base.hidden, 1);
  EXPECT_EQ(base.nlev, 1);
  EXPECT_EQ(base.term_type, 2);
  EXPECT_EQ(inter_of(w["fa(Site, 2)"]), (std::vector<int>{-40, 0, 4, 0}));
  EXPECT_EQ(inter_of(w["rr(Site, 1)"]), (std::vector<int>{-40, 0, 4, 0}));
}

TEST_F(TermListTest, ConstructorsGiveTheirKindCodes) {
  fx.set_mbf({{"tab", {{"nrow", 3}, {"ncol", 2}, {"key", 1}, {"own_dc", 6}}}});
  setup_test::json points = {{"npts", 2},
                             {"term", {"x", "x"}},
                             {"dim", {"x", "x"}},
                             {"loc", {11, 21}},
                             {"len", {7, 9}},
                             {"type", {1, 2}}};
  fx.set_data({{"y1", {1, 2, 3}}, {"Site", {1, 2, 2}}, {"x", {1, 2, 3}}, {"row", {1, 2, 3}}, {"col", {3, 2, 1}},
               {"Geno", {4, 5, 6}}},
              points);
  // Sets the base name and argument list on a copy of the factor.
  auto with = [](Fac f, const std::string& basename, std::vector<std::string> avec = {}) {
    f.basename = basename;
    f.avec = std::move(avec);
    return f;
  };
  // An at() level carries the level number it stands for as its flev.
  Fac at = factor("at(Site, 2)", 2, 2, "at");
  // The at() factor is built with flev 2 and dlev 3. Its entry shows flev 1, dlev 3 as the second
  // inter entry, 1 as the third, and the chosen level 2 as the fourth.
  at.dlev = 3;
  at.varsname = "Site";
  at.avec = {"2"};
  Fac at_trait = factor("at(trait, 1)", 1, -1, "at");
  at_trait.dlev = 2;
  at_trait.varsname = "trait";
  at_trait.avec = {"1"};
  Fac uni = factor("uni(x, 2)", 3, 2, "uni");  // dcol of uni() counts from 0
  uni.uid = 2;
  Fac sbs = factor("sbs(Site, c(1, 2))", 2, 2, "sbs");
  sbs.uid = 2;
  sbs.edta_pos = 5;
  struct Case {
    Fac f;
    std::vector<int> inter;
    int flev;
    int nlev;
    std::string base_name;
  } cases[] = {
      {factor("mv", 3, -1), {-4, 0, 0, 0}, 3, 0, "mv"},
      {with(factor("vm(Geno, A)", 3, 6, "vm", "vm"), "Geno"), {-2, 0, 5, 0}, 3, 1, "Geno"},
      {with(factor("vm(grp(g1), A)", 7, 6, "vm", "vm"), "g1"), {-2, 0, 5, 0}, 7, 7, "g1"},
      {at, {-15, 3, 1, 2}, 1, 1, "Site"},
      {at_trait, {-15, 2, -1, 1}, 1, 1, "trait"},
      {with(factor("ma(row)", 3, 4, "ma"), "row"), {-6, 0, 3, 0}, 3, 1, "row"},
      {with(factor("iexpv(row, col)", 9, -1, "iexpv", "iexpv"), "iexpv(row, col)"), {-5, 0, 3, 5}, 9, 1,
       "iexpv(row, col)"},
      {with(factor("spl(x, 4)", 4, 3, "spl"), "x"), {-3, 20, 2, 9}, 4, 1, "x"},
      {with(factor("spl(row, 4)", 4, 4, "spl"), "row"), {-3, 0, 3, 4}, 4, 1, "row"},
      {with(factor("dev(x)", 3, 3, "dev"), "x"), {-5, 0, 2, 0}, 3, 1, "x"},
      {with(factor("pol(x, 3)", 3, 3, "pol"), "x"), {-7, 0, 2, 3}, 3, 1, "x"},
      {with(factor("leg(x, 2)", 3, 3, "leg"), "x"), {-13, 0, 2, 2}, 3, 1, "x"},
      {with(factor("grp(g1)", 5, 3, "grp"), "g1"), {5, 0, 2, 0}, 5, 5, "g1"},
      {uni, {-9, 0, 2, 2}, 3, 1, "uni(x, 2)"},
      {sbs, {-27, 5, 1, 2}, 2, 1, "sbs(Site, c(1, 2))"},
      {with(factor("ide(Geno)", 3, 6, "ide"), "Geno"), {-2, 0, 5, 0}, 3, 1, "Geno"},
      {with(factor("own(mbf(x), \"tab\")", 2, -1, "own", "own"), "x"), {-24, 1, 6, 2}, 2, 1, "tab"},
      {with(factor("Geno", 3, 6), "Geno"), {3, 0, 5, 0}, 3, 1, "Geno"},
  };
  // Each case is a single-term fixed formula, so the term is always the fourth entry after y01,
  // trait and the intercept; it must be visible and carry its own name as its structure name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.f.name);
    fx.set_fixed(FixedFormula({1}).term(c.f.name, {c.f}));
    const Walked w = walk(fx, "", 1);
    ASSERT_EQ(w.entries.size(), 4u);
    const term_t& e = w.entries[3];
    EXPECT_EQ(e.facnam, c.f.name);
    EXPECT_EQ(inter_of(e), c.inter);
    EXPECT_EQ(e.flev, c.flev);
    // The factors built on grp() take an nlev equal to their flev, 7 and 5 here; every other case
    // here takes 1.
    EXPECT_EQ(e.nlev, c.nlev);
    EXPECT_EQ(e.base_name.trimmed(), c.base_name);
    EXPECT_EQ(e.hidden, 0);
    EXPECT_EQ(e.strucname, c.f.name);
  }
  // is_spl maps -3, -5, -7, -13 and -24 to 1 through 5 and gives 0 for -8, 0 and 3; each digit of
  // 123 and 45 carries one result.
  EXPECT_EQ(is_spl(-3) * 100 + is_spl(-5) * 10 + is_spl(-7), 123);
  EXPECT_EQ(is_spl(-13) * 10 + is_spl(-24), 45);
  EXPECT_EQ(is_spl(-8) + is_spl(0) + is_spl(3), 0);
}

TEST_F(TermListTest, BaseFactorsOfConContrastAndMbfFactors) {
  fx.set_mbf({{"tab", {{"nrow", 3}, {"ncol", 2}, {"key", 1}, {"own_dc", 6}}}});
  Fac con = factor("con(Site)", 3, 4, "con");
  con.basename = "Site";
  Fac contrast = factor("C(Geno, c(1, 0, -1))", 4, 5, "C");
  contrast.basename = "Geno";
  contrast.avec = {"1", "0", "-1"};
  Fac mbf = factor("mbf(x, \"tab\")", 2, 6, "mbf");
  mbf.basename = "x";
  // con(Site) and C(Geno, ...) are each followed by a hidden base entry for the factor they are
  // built on, while the base x of the mbf() factor is listed before it.
  fx.set_fixed(FixedFormula({1}).term(con.name, {con}).term(contrast.name, {contrast}));
  fx.set_random(RandomFormula().term(mbf.name, {mbf}));
  const Walked w = walk(fx, "", 1);
  EXPECT_EQ(w.names(), (std::vector<std::string>{"y01", "trait", "(Intercept)", "con(Site)", "Site",
                                                 "C(Geno, c(1, 0, -1))", "Geno", "x", "mbf(x, \"tab\")"}));
  // con() keeps the ordinary factor code 3 with -1 as its fourth entry. C() has code -25 and the
  // count of its three contrast values.
  EXPECT_EQ(inter_of(w["con(Site)"]), (std::vector<int>{3, 0, 3, -1}));
  EXPECT_EQ(inter_of(w["C(Geno, c(1, 0, -1))"]), (std::vector<int>{-25, 0, 4, 3}));
  EXPECT_EQ(inter_of(w["Site"]), (std::vector<int>{3, 0, 3, 0}));
  EXPECT_EQ(inter_of(w["Geno"]), (std::vector<int>{4, 0, 4, 0}));
  // Geno is hidden and typed 1, from the fixed formula that holds its C() term.
  EXPECT_EQ(w["Geno"].hidden, 1);
  EXPECT_EQ(w["Geno"].term_type, 1);
  // The base factor of an mbf() factor is typed -666 and named after itself in its own group.
  EXPECT_EQ(w["x"].term_type, -666);
  EXPECT_EQ(w["x"].strucname, "x");
  EXPECT_EQ(inter_of(w["x"]), (std::vector<int>{6, 0, 5, 0}));
  EXPECT_EQ(inter_of(w["mbf(x, \"tab\")"]), (std::vector<int>{-24, 1, 5, 2}));
  EXPECT_EQ(w["mbf(x, \"tab\")"].strucname, "mbf(x, \"tab\")");
}

}  // namespace
