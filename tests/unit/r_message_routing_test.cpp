// The interface layer's handling of the engine's error record and of term texts. Both are plain
// C++ (the R calls live elsewhere), compiled here from their sources.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/api/c_error_handler.h"
#include "engine/model/messages/error_handler.h"
#include "interface/formula_labels.cpp"
#include "interface/matrix_order.cpp"
#include "interface/message_routing.cpp"
#include "interface/term_texts.cpp"

using lumexa::rside::Route;

namespace {

c_error_handler_type empty_record() {
  c_error_handler_type r;
  std::memset(&r, 0, sizeof r);
  return r;
}

// The record as the engine hands it over, from the engine's own message store.
c_error_handler_type from_engine(const std::vector<error_handler_type::Msg>& msgs) {
  error_handler_type::error_handler e;
  for (const auto& m : msgs) error_handler_type::add(e, m);
  c_error_handler_type c = empty_record();
  error_handler_type::copy_to_c_op(e, c);
  return c;
}

using Plan = std::vector<std::pair<Route, std::string>>;
Plan plan(const c_error_handler_type& r) {
  Plan out;
  for (const auto& l : lumexa::rside::plan_report(r)) out.emplace_back(l.route, l.text);
  return out;
}

}  // namespace

TEST(MessageRouting, WarningThenFatalWithContinuationFromTheEngine) {
  using error_handler_type::Msg;
  const auto r = from_engine({Msg("low memory").type(3).code(1).routine("W6VX"),
                              Msg("cannot go on").type(999).code(2).routine("C_FIT_MODEL").extra(7),
                              Msg("try the workspace option").type(9999)});
  ASSERT_EQ(r.error_flag, 1);
  EXPECT_EQ(plan(r), (Plan{{Route::warning, "Warning : low memory"},
                           {Route::error, "Internal: cannot go on\n          : (C_FIT_MODEL, 7)\n"
                                          "          : try the workspace option"}}));
}

TEST(MessageRouting, WordsIndentsAndRoutes) {
  struct Case {
    int32_t type;
    std::string expected;
    Route route;
  };
  const std::vector<Case> cases = {
      {1, "Note    : t\n        : c", Route::console},
      {2, "Notice  : t\n        : c", Route::console},
      {3, "Warning : t\n          : c", Route::warning},
      {-3, "Warning : t\n          : c", Route::warning},
      {4, "Error   : t\n          : c", Route::warning},  // an error word, but only a warning
      {998, "Internal: t\n          : (R, -99)\n          : c", Route::console},
      {999, "Internal: t\n          : (R, -99)\n          : c", Route::error},
      {7, ": t\n: c", Route::console},
  };
  for (const auto& c : cases) {
    auto r = empty_record();
    lumexa::rside::add_to_c_error_handler(r, "t", c.type, "R");
    lumexa::rside::add_to_c_error_handler(r, "c", 9999, "R");
    EXPECT_EQ(plan(r), (Plan{{c.route, c.expected}})) << c.type;
  }
}

TEST(MessageRouting, TheLastMessageIsTheErrorWhenTheFlagIsSet) {
  auto r = empty_record();
  lumexa::rside::add_to_c_error_handler(r, "first", 2, "A");
  lumexa::rside::add_to_c_error_handler(r, "a note", 1, "B");
  r.error_flag = 1;
  EXPECT_EQ(plan(r), (Plan{{Route::console, "Notice  : first"}, {Route::error, "Note    : a note"}}));

  // Flag set, nothing held: nothing is reported.
  auto none = empty_record();
  none.error_flag = 1;
  EXPECT_TRUE(plan(none).empty());
}

TEST(MessageRouting, AFailureClosedByAnEntryWithoutTextEndsWithTheLastMessageThatHasOne) {
  using error_handler_type::Msg;
  // As the design step stops: its reason as an error message, then the fatal flag alone.
  const auto r = from_engine({Msg("Missing values noted").type(2).code(1),
                              Msg("Failed to properly form design for fa(env, 1):geno").type(4).code(1),
                              Msg().fatal(true).routine("AIDSGN")});
  ASSERT_EQ(r.error_flag, 1);
  EXPECT_EQ(plan(r), (Plan{{Route::console, "Notice  : Missing values noted"},
                           {Route::error, "Error   : Failed to properly form design for fa(env, 1):geno"}}));
}

TEST(MessageRouting, ContinuationFirstAndEmptyEntries) {
  auto r = empty_record();
  lumexa::rside::add_to_c_error_handler(r, "orphan", 9999, "A");
  lumexa::rside::add_to_c_error_handler(r, "", 1, "B");  // empty text: skipped
  lumexa::rside::add_to_c_error_handler(r, "real", 3, "C");
  lumexa::rside::add_to_c_error_handler(r, "", 9999, "C");  // empty continuation adds nothing
  lumexa::rside::add_to_c_error_handler(r, "after", 999, "D");
  lumexa::rside::add_to_c_error_handler(r, "never", 3, "E");
  // Routed by the message formatted, not by the empty entry before it; nothing after the error.
  EXPECT_EQ(plan(r), (Plan{{Route::console, ": orphan"},
                           {Route::warning, "Warning : real"},
                           {Route::error, "Internal: after\n          : (D, -99)"}}));

  int32_t index = 0, cursor = -1;
  EXPECT_EQ(lumexa::rside::next_msg(r, index, cursor), ": orphan");
  EXPECT_EQ(index, 1);
  EXPECT_EQ(lumexa::rside::next_msg(r, index, cursor), "Warning : real");
  EXPECT_EQ(index, 4);
}

TEST(MessageRouting, AddingCutsTextsAndNeverOverflowsTheRecord) {
  auto r = empty_record();
  lumexa::rside::add_to_c_error_handler(r, std::string(250, 'x'), 2, std::string(60, 'R'));
  int32_t index = 0, cursor = -1;
  EXPECT_EQ(lumexa::rside::next_msg(r, index, cursor), "Notice  : " + std::string(200, 'x'));
  EXPECT_EQ(std::string(r.routine_area), std::string(50, 'R'));
  EXPECT_EQ(r.msg_code[0], -99);
  EXPECT_EQ(r.msg_extra[0], -99);

  // Twenty full messages, then more: a non-fatal one is dropped, a fatal one replaces the 20th.
  auto full = empty_record();
  for (int k = 0; k < 20; ++k)
    lumexa::rside::add_to_c_error_handler(full, std::string(200, static_cast<char>('a' + k)), 2,
                                          std::string(50, static_cast<char>('A' + k)));
  lumexa::rside::add_to_c_error_handler(full, "dropped", 3, "X");
  EXPECT_EQ(full.count, 20);
  EXPECT_EQ(full.error_flag, 0);
  lumexa::rside::add_to_c_error_handler(full, "first fatal", 999, "FIRST");
  lumexa::rside::add_to_c_error_handler(full, "second fatal", 999, "SECOND");
  EXPECT_EQ(full.count, 20);
  EXPECT_EQ(std::string(full.first_fatal_routine), "FIRST");
  const auto p = plan(full);
  ASSERT_EQ(p.size(), 20u);
  EXPECT_EQ(p[18].second, "Notice  : " + std::string(200, 's'));
  EXPECT_EQ(p[19], (std::pair<Route, std::string>{Route::error, "Internal: second fatal\n          : (SECOND, -99)"}));
}

TEST(TermTexts, StrSplit) {
  using lumexa::rside::str_split;
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    V expected;
  };
  const std::vector<Case> cases = {
      {"a:b:c", {"a", "b", "c"}},
      {"a::b", {"a", "", "b"}},  // no join: the empty piece stays
      {"a:b(c:d):e", {"a", "b(c:d)", "e"}},
      {"a(b:c):d(e", {"a(b:c)", "d(e"}},  // the last piece is never tested
      {"x", {"x"}},
      {"", {""}},
      {"f(a:b:c):g", {"f(a:b:c)", "g"}},
      {"at(A,'x:y'):B", {"at(A,'x:y')", "B"}},
      {"s(\"p:q\")::r", {"s(\"p:q\")", "r"}},  // a join took place: empty pieces go
  };
  for (const auto& c : cases) EXPECT_EQ(str_split(c.text, ":", true, true), c.expected) << c.text;
  EXPECT_EQ(str_split("a(b:c)", ":", false, false), (V{"a(b", "c)"}));
}

TEST(TermTexts, JoinCleanAndCalls) {
  using namespace lumexa::rside;
  EXPECT_EQ(implode({"a", "b", "c"}, ":"), "a:b:c");
  EXPECT_EQ(implode({}, ":"), "");
  EXPECT_EQ(convertToAsciiUnderscore("s\xc3\xa9" "c"), "s__c");
  EXPECT_EQ(isMultibyte(0x80), 1);
  EXPECT_EQ(isMultibyte(0x7f), 0);
  EXPECT_EQ(is_call("y ~ x:z"), 1);
  EXPECT_EQ(is_call("x:z"), 0);
}

TEST(TermTexts, TraitTermsAndClassifyOrder) {
  using namespace lumexa::rside;
  const std::vector<std::pair<std::string, bool>> cases = {
      {"us(trait):id(units)", true}, {"at( trait , 2 )", true}, {"fa(trait,2)", true},
      {"trait", false},              {"Site:trait", false},     {"diag(traits)", false},
      {"f(x)+trait", false},  // a token after the last ")" is not read
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_is_trait(text), expected) << text;

  using V = std::vector<std::string>;
  EXPECT_EQ(order_classify({"trait"}), (V{"trait"}));
  EXPECT_EQ(order_classify({"trait", "Site"}), (V{"Site", "trait"}));
  EXPECT_EQ(order_classify({"Site", "us(trait):id(x)", "Variety"}), (V{"Site", "Variety", "us(trait):id(x)"}));
  EXPECT_EQ(order_classify({"trait", "Site", "at(trait,1)"}), (V{"Site", "at(trait,1)"}));
}

TEST(FormulaLabels, LevelCountsByTermWithReplacementPairs) {
  using nlohmann::ordered_json;
  const ordered_json record = ordered_json::parse(R"j({"ycol":[0],
    "g":{"n_svm":1,"sgvm":{"fun":"idv","flev":9},"svm":[{"fun":"id"}],
         "A:B":{"nfac":2,"tlev":6,"A":{"varsname":"A","flev":3,"mkr_effects":{"dims":[1,1]}},
                "B":{"varsname":"B","flev":2}}},
    "C":{"n_svm":0,"C":{"nfac":1,"tlev":4,"at(C, 1)":{"varsname":"at(C)","flev":4}}}})j");
  using lumexa::rside::formula_labels;
  EXPECT_EQ(formula_labels(record, {}).dump(), R"j({"A:B":{"A":3,"B":2},"C":{"at(C)":4}})j");
  // Pairs match the factors in walk order until the first mismatch; t runs across terms.
  EXPECT_EQ(formula_labels(record, {5, 3, 7, 2, 8, 4}).dump(), R"j({"A:B":{"A":5,"B":7},"C":{"at(C)":8}})j");
  EXPECT_EQ(formula_labels(record, {5, 3, 7, 9, 8, 4}).dump(), R"j({"A:B":{"A":5,"B":2},"C":{"at(C)":4}})j");
  EXPECT_EQ(formula_labels(record, {5, 4}).dump(), R"j({"A:B":{"A":3,"B":2},"C":{"at(C)":4}})j");
  EXPECT_EQ(formula_labels(record, {5}).dump(), R"j({"A:B":{"A":3,"B":2},"C":{"at(C)":4}})j");  // unpaired
  EXPECT_TRUE(formula_labels(ordered_json::parse(R"j({"ycol":[-1]})j"), {}).is_null());
  // A wrong type is the JSON library's type error 302.
  const auto bad = ordered_json::parse(R"j({"T":{"n_svm":0,"T":{"nfac":1,"tlev":1,"F":{"varsname":1,"flev":1}}}})j");
  EXPECT_THROW(formula_labels(bad, {}), nlohmann::json::type_error);
}

TEST(MatrixOrder, GroupByGroupKnownFirstThenMarkersOfVmFactors) {
  using nlohmann::ordered_json;
  using lumexa::rside::MatrixPlacement;
  // Labels A (str group g), B (own group), C (group g again): the writer meets g's known matrix,
  // A's marker, B's known matrix and marker, C's marker; the engine walks g (svm, A, C), then B.
  const ordered_json record = ordered_json::parse(R"j({"ycol":[0],
    "g":{"n_svm":2,"sgvm":{},"svm":[{"fun":"vm"},{"fun":"id"}],
         "A":{"nfac":1,"tlev":3,"A":{"var_model":"vm","mkr_effects":{}}},
         "C":{"nfac":2,"tlev":3,"C":{"var_model":"kel","mkr_effects":{}},"D":{"var_model":"id","mkr_effects":{}}}},
    "B":{"n_svm":1,"svm":[{"fun":"vm"}],"B":{"nfac":1,"tlev":2,"B":{"var_model":"vm","mkr_effects":{}}}},
    "F":{"n_svm":0,"F":{"nfac":1,"tlev":1,"F":{"var_model":"vm","mkr_effects":{}}}}})j");
  double gk = 0, a = 0, bk = 0, b = 0, c = 0, d = 0, f = 0;
  MatrixPlacement p;
  p.known["g"] = {&gk};
  p.marker[MatrixPlacement::marker_key("g", "A", "A")] = &a;
  p.known["B"] = {&bk};
  p.marker[MatrixPlacement::marker_key("B", "B", "B")] = &b;
  p.marker[MatrixPlacement::marker_key("g", "C", "C")] = &c;
  p.marker[MatrixPlacement::marker_key("g", "C", "D")] = &d;  // an "id" factor: the engine reads none
  p.marker[MatrixPlacement::marker_key("F", "F", "F")] = &f;  // a group without models is skipped
  EXPECT_EQ(lumexa::rside::matrices_in_engine_order(record, p), (std::vector<const double*>{&gk, &a, &c, &bk, &b}));
}
