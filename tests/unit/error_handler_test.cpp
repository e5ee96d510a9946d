/*
 * These tests cover the rules of the message record: when add stores a message and which defaults
 * it fills in; how the fatal flag and the first fatal routine are set; how continuation lines take
 * over their head's code, routine and extra; and how duplicates are checked. They also cover how a
 * full record of 20 entries evicts its least severe message. reset, copy and set_defaults are
 * checked on their own. Finally, the tests cover the C view, which packs the texts and routines as
 * NUL-terminated strings placed one after another.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/api/c_error_handler.h"
#include "engine/model/messages/error_handler.h"

using namespace error_handler_type;

namespace {

// Fills a record with messages of the given types; texts "m1", "m2", ... and code k.
void fill(error_handler& r, const std::vector<int32_t>& types) {
  for (std::size_t k = 0; k < types.size(); ++k) {
    const int n = static_cast<int>(k) + 1;
    Msg m("m" + std::to_string(n));
    m.type(types[k]);
    // Continuation lines get no code or routine here, so they take over those of the message they
    // follow.
    if (types[k] != kContinuation) m.code(n).routine("R" + std::to_string(n));
    add(r, m);
  }
}

std::vector<std::string> texts(const error_handler& r) {
  std::vector<std::string> out;
  // Only the counted entries are read; the slots above count may still hold older values.
  for (int k = 1; k <= r.count; ++k) out.emplace_back(r.text(k));
  return out;
}

// The k-th (1-based) NUL-terminated string of a packed area, found by skipping k-1 strings.
std::string packed(const char* area, int k) {
  const char* p = area;
  // Each step moves past one string and its NUL terminator.
  for (int i = 1; i < k; ++i) p += std::strlen(p) + 1;
  return p;
}

}  // namespace

TEST(ErrorRecord, InitialValue) {
  error_handler r;
  EXPECT_EQ(r.count, 0);
  EXPECT_FALSE(r.fatal);
  // The routine fields are 50 characters wide and the text fields 200, and index 19 is the last of
  // the 20 message slots.
  EXPECT_EQ(r.first_fatal_routine.len(), 50u);
  EXPECT_TRUE(r.first_fatal_routine.blank());
  EXPECT_EQ(r.context.len(), 200u);
  EXPECT_EQ(r.msg_text[19].len(), 200u);
  EXPECT_EQ(r.msg_routine[0].len(), 50u);
}

TEST(ErrorRecordAdd, TypeCodeAndDefaults) {
  struct Case {
    const char* what;
    Msg msg;
    bool stored;
    int32_t type, code, extra;
    bool fatal;
  };
  // A message is dropped when it has a blank text and no code, or when its code is 0, unless
  // fatal(true) forces it in. Type 999 sets the fatal flag unless fatal(false) is given. -999 with
  // an explicit code stays an ordinary type; compare MemoryFailureForm.
  const Case cases[] = {
      {"blank, no type, no code", Msg(), false, 0, 0, 0, false},
      {"blank text given", Msg("   "), false, 0, 0, 0, false},
      {"text only", Msg("hello"), true, kError, kUnset, kNoExtra, false},
      {"code only", Msg().code(7), true, kError, 7, kNoExtra, false},
      {"notice", Msg("n").type(kNotice).extra(3), true, kNotice, kUnset, 3, false},
      {"type 999 is fatal", Msg("f").type(kFatal), true, kFatal, kUnset, kNoExtra, true},
      {"fatal argument overrides 999", Msg("f").type(kFatal).fatal(false), true, kFatal, kUnset, kNoExtra, false},
      {"fatal warning", Msg("w").type(kWarning).fatal(true), true, kWarning, kUnset, kNoExtra, true},
      {"blank but fatal", Msg().fatal(true), true, kError, kUnset, kNoExtra, true},
      {"code 0", Msg("zero").code(0), false, 0, 0, 0, false},
      {"type -999 with a code is an ordinary type", Msg("x").type(-999).code(5), true, -999, 5, kNoExtra, false},
      {"singularity warning", Msg("s").type(kAcceptedSingularity), true, -3, kUnset, kNoExtra, false},
  };
  for (const auto& c : cases) {
    error_handler r;
    add(r, c.msg);
    // An ASSERT failure returns from the whole test, so the cases after a failing one are not
    // checked.
    ASSERT_EQ(r.count, c.stored ? 1 : 0) << c.what;
    EXPECT_EQ(r.fatal, c.fatal) << c.what;
    // Unstored cases are checked only for the count and the fatal flag.
    if (!c.stored) continue;
    EXPECT_EQ(r.type(1), c.type) << c.what;
    EXPECT_EQ(r.code(1), c.code) << c.what;
    EXPECT_EQ(r.extra(1), c.extra) << c.what;
  }
}

TEST(ErrorRecordAdd, TextsAndRoutinesAreCutToTheirFields) {
  error_handler r;
  // 254 characters of text are cut to the first 200, and a 60-character routine to 50.
  add(r, Msg(std::string(250, 'a') + "tail").routine(std::string(60, 'R')));
  EXPECT_EQ(r.text(1), std::string(200, 'a'));
  EXPECT_EQ(r.routine(1), std::string(50, 'R'));
  EXPECT_EQ(r.msg_text[0].len(), 200u);
}

// take_context fills a blank text from r.context, a given text wins over it, and
// take_context(false) leaves the text blank; that message is stored only because it carries code
// 3.
TEST(ErrorRecordAdd, ContextIsTheTextUnlessAMessageIsGiven) {
  error_handler r;
  r.context = "from the context";
  add(r, Msg().take_context());
  add(r, Msg("given").take_context());
  add(r, Msg().take_context(false).code(3));
  EXPECT_EQ(texts(r), (std::vector<std::string>{"from the context", "given", ""}));
}

// A continuation with no head before it is stored as a plain error with an unset code.
TEST(ErrorRecordAdd, Continuations) {
  error_handler r;
  add(r, Msg("lonely").type(kContinuation));
  ASSERT_EQ(r.count, 1);
  EXPECT_EQ(r.type(1), kError);
  EXPECT_EQ(r.code(1), kUnset);

  // Continuations after this head copy its code 12, routine and extra 4, but keep their own type.
  // A value given on the line itself replaces the copied one.
  add(r, Msg("head").type(kWarning).code(12).routine("HEAD_ROUTINE").extra(4));
  add(r, Msg("line 1").type(kContinuation));
  add(r, Msg("line 2").type(kContinuation).routine("OTHER").code(99));
  ASSERT_EQ(r.count, 4);
  EXPECT_EQ(r.type(3), kContinuation);
  EXPECT_EQ(r.code(3), 12);
  EXPECT_EQ(r.routine(3), "HEAD_ROUTINE");
  EXPECT_EQ(r.extra(3), 4);
  // Given values override what was taken over.
  EXPECT_EQ(r.routine(4), "OTHER");
  EXPECT_EQ(r.code(4), 99);
  EXPECT_EQ(r.extra(4), 4);
}

// Type -999 with no code, or code -999, turns a message into a fatal memory failure: type kError,
// code -999, and its routine recorded as the first fatal one. The size, when given, is appended,
// and the 64-bit value 8000000000 is printed intact. A given text is kept unchanged.
TEST(ErrorRecordAdd, MemoryFailureForm) {
  struct Case {
    Msg msg;
    const char* text;
  };
  const Case cases[] = {
      {Msg().type(-999).size(4096).routine("ALLOCATE_REML_S_TYPE"),
       "Memory allocation failure, failed to allocate memory of size 4096"},
      {Msg().type(-999).routine("ALLOCATE_REML_S_TYPE"), "Memory allocation failure"},
      {Msg().code(-999).size(12).routine("ALLOCATE_REML_S_TYPE"),
       "Memory allocation failure, failed to allocate memory of size 12"},
      {Msg().type(-999).size(int64_t{8000000000}).routine("ALLOCATE_REML_S_TYPE"),
       "Memory allocation failure, failed to allocate memory of size 8000000000"},
      {Msg("own words").type(-999).routine("ALLOCATE_REML_S_TYPE"), "own words"},
  };
  for (const auto& c : cases) {
    error_handler r;
    add(r, c.msg);
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(r.text(1), c.text);
    EXPECT_EQ(r.type(1), kError);
    EXPECT_EQ(r.code(1), -999);
    EXPECT_TRUE(r.fatal);
    EXPECT_EQ(r.routine(1), "ALLOCATE_REML_S_TYPE");
    EXPECT_EQ(r.first_fatal_routine, "ALLOCATE_REML_S_TYPE");
  }
}

TEST(ErrorRecordAdd, FirstFatalRoutine) {
  error_handler r;
  // Code 0: not stored, flag clear, but the routine is recorded.
  add(r, Msg("quiet").type(kFatal).code(0).routine("FIRST"));
  EXPECT_EQ(r.count, 0);
  EXPECT_FALSE(r.fatal);
  EXPECT_EQ(r.first_fatal_routine, "FIRST");

  add(r, Msg("one").type(kFatal).routine("SECOND"));
  EXPECT_TRUE(r.fatal);
  EXPECT_EQ(r.first_fatal_routine, "SECOND");
  // A later fatal message is stored but leaves the first routine.
  add(r, Msg("two").type(kFatal).routine("THIRD"));
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(r.type(2), kFatal);
  EXPECT_EQ(r.first_fatal_routine, "SECOND");
  // A blank fatal message on a fatal record has nothing left to store.
  add(r, Msg().fatal(true));
  EXPECT_EQ(r.count, 2);
}

TEST(ErrorRecordAdd, DuplicatesOnlyWhenAsked) {
  error_handler r;
  const Msg m = Msg("same").type(kWarning).code(2).routine("R").extra(1);
  // Without check_duplicates the same message is stored twice.
  add(r, m);
  add(r, m);
  EXPECT_EQ(r.count, 2);
  Msg checked = m;
  checked.check_duplicates();
  add(r, checked);
  EXPECT_EQ(r.count, 2);
  // Duplicates are judged on type, code, routine, extra and text: the different extra and the
  // different routine are stored, but "same " is dropped, giving 2 + 2 = 4.
  add(r, Msg(checked).extra(2));
  add(r, Msg(checked).routine("S"));
  add(r, Msg(checked).message("same "));  // trailing blanks do not make a difference
  EXPECT_EQ(r.count, 4);
}

TEST(ErrorRecordFull, LeastSevereMessageGivesWay) {
  const std::vector<int32_t> all_errors(20, kError);
  {
    // On a record of 20 errors, a new error is no more severe than any held one, so it is dropped
    // and m20 stays last.
    error_handler r;
    fill(r, all_errors);
    add(r, Msg("new").type(kError));
    EXPECT_EQ(r.count, 20);
    EXPECT_EQ(r.text(20), "m20");
  }
  {
    // A notice followed by two continuation lines among errors.
    std::vector<int32_t> types(20, kError);
    types[5] = kNotice;
    types[6] = types[7] = kContinuation;
    error_handler r;
    fill(r, types);
    add(r, Msg("new").type(kError));
    // The notice at position 6 leaves together with its two continuations, so 20 - 3 + 1 = 18
    // entries remain. Later entries move down, so m9 takes position 6 with code 9 and routine R9.
    ASSERT_EQ(r.count, 18);
    std::vector<std::string> want;
    for (int k : {1, 2, 3, 4, 5, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}) want.push_back("m" + std::to_string(k));
    want.push_back("new");
    EXPECT_EQ(texts(r), want);
    EXPECT_EQ(r.code(6), 9);
    EXPECT_EQ(r.routine(6), "R9");
    // The freed entries behind the record are set back to the defaults.
    EXPECT_EQ(r.msg_type[18], kUnset);
    EXPECT_EQ(r.msg_extra[19], kNoExtra);
  }
  {
    // Of equally least severe messages the last gives way.
    std::vector<int32_t> types(20, kError);
    types[2] = types[9] = kNote;
    error_handler r;
    fill(r, types);
    // The new notice outranks the two notes at positions 3 and 10; the later one, at 10, is
    // removed, and m11 moves into its place.
    add(r, Msg("new").type(kNotice));
    ASSERT_EQ(r.count, 20);
    EXPECT_EQ(r.text(3), "m3");
    EXPECT_EQ(r.text(10), "m11");
    EXPECT_EQ(r.text(20), "new");
  }
  {
    // Severity is the absolute type; the new type compares as a signed number.
    std::vector<int32_t> types(20, kError);
    types[4] = kAcceptedSingularity;
    error_handler r;
    fill(r, types);
    // The held singularity counts as severity 3, but the new one compares as -3, so it is dropped.
    // kError is the first type here to rank above it, and it replaces position 5.
    add(r, Msg("singular").type(kAcceptedSingularity));
    EXPECT_EQ(r.text(20), "m20");
    add(r, Msg("notice").type(kNotice));  // 2 is not above 3
    EXPECT_EQ(r.text(20), "m20");
    add(r, Msg("error").type(kError));
    EXPECT_EQ(r.text(5), "m6");
    EXPECT_EQ(r.text(20), "error");
  }
  {
    // A fatal message displaces the last error; on a record full of fatal messages it is dropped.
    error_handler r;
    fill(r, all_errors);
    // All 20 errors are equally severe, so the last one, m20, makes room for the fatal message.
    add(r, Msg("fatal").type(kFatal).routine("LATE"));
    EXPECT_TRUE(r.fatal);
    EXPECT_EQ(r.text(19), "m19");
    EXPECT_EQ(r.text(20), "fatal");
    EXPECT_EQ(r.first_fatal_routine, "LATE");
    error_handler all_fatal;
    fill(all_fatal, std::vector<int32_t>(20, kFatal));
    add(all_fatal, Msg("dropped").type(kFatal));
    EXPECT_EQ(all_fatal.text(20), "m20");
  }
}

TEST(ErrorRecordFull, ContinuationDisplacesWhenItsHeadIsHeld) {
  std::vector<int32_t> types(20, kError);
  types[3] = kNote;
  error_handler r;
  fill(r, types);
  // The continuation takes code 20 and routine R20 from m20, which is held. It evicts the note at
  // position 4, so m5 moves to 4 and m20 to 19.
  add(r, Msg("line").type(kContinuation));
  ASSERT_EQ(r.count, 20);
  EXPECT_EQ(r.text(4), "m5");
  EXPECT_EQ(r.text(19), "m20");
  EXPECT_EQ(r.text(20), "line");
  EXPECT_EQ(r.type(20), kContinuation);
  EXPECT_EQ(r.code(20), 20);
  EXPECT_EQ(r.routine(20), "R20");
}

// A continuation line is never stored without the message it continues.
TEST(ErrorRecordFull, ContinuationOfAMessageNotStoredIsDropped) {
  struct Case {
    const char* what;
    std::vector<int32_t> held;
    Msg head;
  };
  std::vector<int32_t> with_note(20, kError);
  with_note[0] = kNote;
  // The head is dropped in each case: because the full record holds nothing less severe than a
  // note, because of code 0, because it is blank, or because it duplicates m1. Its continuation
  // lines are then dropped with it.
  const Case cases[] = {
      {"head dropped from a full record", with_note, Msg("head").type(kNote).code(1)},
      {"head with code 0", {kError, kNote}, Msg("head").code(0)},
      {"blank head", {kError, kNote}, Msg()},
      {"duplicate head", {kError, kNote}, Msg("m1").type(kError).code(1).routine("R1").check_duplicates()},
  };
  for (const auto& c : cases) {
    error_handler r;
    fill(r, c.held);
    const std::vector<std::string> before = texts(r);
    add(r, c.head);
    add(r, Msg("line 1").type(kContinuation));
    add(r, Msg("line 2").type(kContinuation));
    EXPECT_EQ(texts(r), before) << c.what;
    // The next message is stored as usual, and so are its continuations.
    add(r, Msg("next").type(kFatal));
    add(r, Msg("next line").type(kContinuation));
    EXPECT_EQ(r.text(r.count), "next line") << c.what;
    EXPECT_EQ(r.type(r.count), kContinuation) << c.what;
  }
}

TEST(ErrorRecordFull, ContinuationDoesNotEvictItsOwnHead) {
  std::vector<int32_t> types(20, kError);
  // The only entry a continuation could evict here is its own head, so the continuation is dropped
  // and the record is unchanged.
  types[19] = kNotice;  // the head, least severe, last
  error_handler r;
  fill(r, types);
  const std::vector<std::string> before = texts(r);
  add(r, Msg("line").type(kContinuation));
  EXPECT_EQ(texts(r), before);
}

TEST(ErrorRecord, ResetAndCopy) {
  error_handler r;
  r.context = "ctx";
  add(r, Msg("boom").type(kFatal).routine("OLD_FIT"));
  add(r, Msg("x").type(kNote));
  // The default reset clears the count and the context but keeps the fatal flag and the first
  // fatal routine; reset(r, false) keeps them too.
  reset(r);
  EXPECT_EQ(r.count, 0);
  EXPECT_TRUE(r.context.blank());
  EXPECT_TRUE(r.fatal);
  EXPECT_EQ(r.first_fatal_routine, "OLD_FIT");
  EXPECT_EQ(r.text(1), "boom");  // entries are left, just no longer counted
  reset(r, false);
  EXPECT_TRUE(r.fatal);

  error_handler c;
  // copy takes the arrays beyond the count as well: c.text(2) is "x" although r's count is 0.
  copy(r, c);
  EXPECT_TRUE(c.fatal);
  EXPECT_EQ(c.first_fatal_routine, "OLD_FIT");
  EXPECT_EQ(c.text(2), "x");

  // Clearing the fatal flag also forgets the first fatal routine of the earlier fit.
  reset(r, true);
  EXPECT_FALSE(r.fatal);
  EXPECT_TRUE(r.first_fatal_routine.blank());
  // A fatal message without a routine leaves the cleared routine blank; copy c keeps its own
  // OLD_FIT.
  add(r, Msg("again").type(kFatal));
  EXPECT_TRUE(r.first_fatal_routine.blank());
  EXPECT_EQ(c.first_fatal_routine, "OLD_FIT");
}

TEST(ErrorRecord, SetDefaults) {
  int32_t type = 1, code = 2, extra = 3;
  lumexa::FText text(200, "abc"), routine(50, "R");
  // All five fields are overwritten; the text and routine become all blanks of their widths 200
  // and 50.
  set_defaults(type, code, extra, text, routine);
  EXPECT_EQ(type, -987654);
  EXPECT_EQ(code, -987654);
  EXPECT_EQ(extra, -99);
  EXPECT_EQ(text.str(), std::string(200, ' '));
  EXPECT_EQ(routine.str(), std::string(50, ' '));
}

TEST(CopyStringF2C, PacksTrimmedTextsBehindEachOther) {
  char area[32];
  std::memset(area, 'x', sizeof area);
  int32_t pos = 0;
  // Only trailing blanks are cut, so "  ab" keeps its leading blanks: 4 characters + NUL move pos
  // from 0 to 5. An all-blank text writes just a NUL, and pos goes from 5 to 6.
  copy_string_f_2_c("  ab   ", area, &pos);
  EXPECT_EQ(pos, 5);
  copy_string_f_2_c("     ", area, &pos);
  EXPECT_EQ(pos, 6);
  copy_string_f_2_c("cd", area, &pos);
  EXPECT_EQ(pos, 9);
  EXPECT_EQ(std::string(area, 9), std::string("  ab\0\0cd\0", 9));
  EXPECT_EQ(area[9], 'x');
  // Without pos, the text is written from the first byte of the area.
  copy_string_f_2_c("zz ", area);
  EXPECT_EQ(std::string(area, 3), std::string("zz\0", 3));

  // The bounded form cuts the text so that it and its NUL fit.
  std::memset(area, 'x', sizeof area);
  pos = 0;
  // With a bound of 8, "abcdef" + NUL ends at 7. Only one byte is left, so "ghij" is cut to just
  // its NUL, and "k" then writes nothing and leaves pos at 8.
  copy_string_f_2_c("abcdef", area, 8, &pos);
  EXPECT_EQ(pos, 7);
  copy_string_f_2_c("ghij", area, 8, &pos);
  EXPECT_EQ(pos, 8);
  EXPECT_EQ(std::string(area, 9), std::string("abcdef\0\0x", 9));
  copy_string_f_2_c("k", area, 8, &pos);  // no room even for the NUL
  EXPECT_EQ(pos, 8);
  EXPECT_EQ(area[8], 'x');
}

TEST(CopyToC, PacksTextsAndRoutinesFromTheFirstByte) {
  error_handler r;
  add(r, Msg("first text").type(kNotice).routine("ROUTINE_A").code(3).extra(7));
  add(r, Msg(std::string(200, ' ')).type(kWarning).code(1));  // blank text
  add(r, Msg("third").type(kFatal).routine("C_FIT_MODEL"));
  c_error_handler_type c;
  std::memset(&c, 0x5a, sizeof c);
  // The fatal flag becomes error_flag 1. Types, codes and extras go into arrays indexed from 0,
  // and the blank text becomes an empty string between "first text" and "third".
  copy_to_c_op(r, c);
  EXPECT_EQ(c.count, 3);
  EXPECT_EQ(c.error_flag, 1);
  EXPECT_EQ(c.msg_type[0], 2);
  EXPECT_EQ(c.msg_type[2], 999);
  EXPECT_EQ(c.msg_code[0], 3);
  EXPECT_EQ(c.msg_code[2], kUnset);
  EXPECT_EQ(c.msg_extra[0], 7);
  EXPECT_EQ(c.msg_extra[1], -99);
  EXPECT_EQ(c.msg_type[3], 0x5a5a5a5a);  // entries above count untouched
  EXPECT_EQ(std::string(c.text_area, 19), std::string("first text\0\0third\0", 18) + '\x5a');
  EXPECT_EQ(packed(c.routine_area, 1), "ROUTINE_A");
  EXPECT_EQ(packed(c.routine_area, 2), "");
  EXPECT_EQ(packed(c.routine_area, 3), "C_FIT_MODEL");
  EXPECT_STREQ(c.first_fatal_routine, "C_FIT_MODEL");
}

TEST(CopyToC, FullRecordOfLongestTextsFits) {
  error_handler r;
  for (int k = 0; k < 20; ++k)
    add(r, Msg(std::string(200, static_cast<char>('a' + k))).type(kError).routine(std::string(50, static_cast<char>('A' + k))));
  // The code-0 fatal message is not stored and leaves error_flag 0, but its routine still becomes
  // the first fatal routine.
  add(r, Msg().type(kFatal).code(0).routine(std::string(50, 'Z')));
  c_error_handler_type c;
  std::memset(&c, 0x5a, sizeof c);
  copy_to_c_op(r, c);
  EXPECT_EQ(c.count, 20);
  EXPECT_EQ(c.error_flag, 0);
  for (int k = 1; k <= 20; ++k) {
    EXPECT_EQ(packed(c.text_area, k), std::string(200, static_cast<char>('a' + k - 1)));
    EXPECT_EQ(packed(c.routine_area, k), std::string(50, static_cast<char>('A' + k - 1)));
  }
  // 20 texts of 200 characters, each with its NUL, fill 20 × 201 = 4020 bytes, so the last NUL is
  // at 4019. The routines fill 20 × 51 = 1020 bytes, ending at 1019.
  EXPECT_EQ(c.text_area[4019], '\0');
  EXPECT_EQ(c.routine_area[1019], '\0');
  EXPECT_EQ(std::string(c.first_fatal_routine), std::string(50, 'Z'));
}

TEST(CopyToC, EmptyRecordWritesOnlyCountFlagAndFirstFatalRoutine) {
  error_handler r;
  c_error_handler_type c;
  std::memset(&c, 0x5a, sizeof c);
  // An empty record writes count 0, error_flag 0 and one NUL at the head of first_fatal_routine;
  // every other byte keeps its 0x5a fill.
  copy_to_c_op(r, c);
  EXPECT_EQ(c.count, 0);
  EXPECT_EQ(c.error_flag, 0);
  EXPECT_EQ(c.first_fatal_routine[0], '\0');
  c_error_handler_type untouched;
  std::memset(&untouched, 0x5a, sizeof untouched);
  EXPECT_EQ(std::memcmp(c.msg_type, untouched.msg_type, sizeof c.msg_type), 0);
  EXPECT_EQ(std::memcmp(c.text_area, untouched.text_area, sizeof c.text_area), 0);
  EXPECT_EQ(std::memcmp(c.routine_area, untouched.routine_area, sizeof c.routine_area), 0);
  EXPECT_EQ(std::memcmp(c.first_fatal_routine + 1, untouched.first_fatal_routine + 1, 50), 0);
}
