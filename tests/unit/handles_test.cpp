// Handle records, their validation and the checked conversions; the handle entry points.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/model/messages/error_handler.h"
#include "engine/api/handles.h"
#include "engine/api/lumexa_api.h"

namespace {

using error_handler_type::error_handler;
using handle_type::handle_record;

// Releases a handle record at the end of a test, whatever the test left in it.
struct ScopedHandle {
  // Starts null so that store_type_in_handle creates a fresh record.
  void* h = nullptr;
  ScopedHandle(int32_t type_code, void* object) { handle_type::store_type_in_handle(h, type_code, object); }
  // Releases whatever the test left, so no record outlives its case.
  ~ScopedHandle() { handle_type::release_handle_record(h); }
  handle_record* record() const { return static_cast<handle_record*>(h); }
};

// text_area holds the messages back to back, each ending in a NUL; reaching message k skips k - 1
// strings, so k = 3 steps past two.
std::string text_of(const c_error_handler_type& c, int k) {
  const char* p = c.text_area;
  for (int i = 1; i < k; ++i) p += std::strlen(p) + 1;
  return p;
}
// Walks routine_area the same way for the routine names.
std::string routine_of(const c_error_handler_type& c, int k) {
  const char* p = c.routine_area;
  for (int i = 1; i < k; ++i) p += std::strlen(p) + 1;
  return p;
}

TEST(HandleRecord, FreshRecordHoldsMagicTypeAndObject) {
  int object = 0;
  ScopedHandle s(3, &object);
  ASSERT_NE(s.h, nullptr);
  // Every fresh record carries this magic number, which validation checks.
  EXPECT_EQ(s.record()->magic, 34252313);
  EXPECT_EQ(s.record()->type_code, 3);
  EXPECT_EQ(s.record()->object, &object);
}

TEST(HandleRecord, ValidationCodes) {
  int object = 0;
  struct Case {
    const char* what;
    int32_t type_code;
    void* object;
    bool corrupt_magic;
    int32_t want;
  };
  // Codes 1 to 7 come back as themselves and other type codes as 0. A null object gives -888, a
  // wrong magic gives -999, and the magic check wins over a missing object.
  const Case cases[] = {
      {"formula", 1, &object, false, 1},        {"reml_s", 7, &object, false, 7},
      {"type 0", 0, &object, false, 0},         {"type 8", 8, &object, false, 0},
      {"negative type", -3, &object, false, 0}, {"no object", 3, nullptr, false, -888},
      {"wrong magic", 3, &object, true, -999},  {"wrong magic, no object", 3, nullptr, true, -999},
  };
  for (const auto& c : cases) {
    ScopedHandle s(c.type_code, c.object);
    ASSERT_NE(s.h, nullptr) << c.what;
    if (c.corrupt_magic) s.record()->magic = 12345;
    handle_record* rec = nullptr;
    // Preset so that an unchanged code would show.
    int32_t code = 42;
    handle_type::cptr_to_handle_type(s.h, rec, code);
    EXPECT_EQ(code, c.want) << c.what;
    // Records this test created are always returned, even when the code marks them invalid.
    EXPECT_EQ(rec, s.record()) << c.what;
  }
}

TEST(HandleRecord, NullForeignAndReleasedHandlesAreNeverFollowed) {
  // Preset to a non-null value so that clearing it can be seen.
  handle_record* rec = reinterpret_cast<handle_record*>(1);
  int32_t code = 0;
  handle_type::cptr_to_handle_type(nullptr, rec, code);
  EXPECT_EQ(code, -888);
  EXPECT_EQ(rec, nullptr);

  // A look-alike record that allocate_handle did not hand out: rejected although its magic is right.
  handle_record forged;
  forged.type_code = 3;
  forged.object = &forged;
  // A record the allocator did not hand out gives -999 and no record.
  handle_type::cptr_to_handle_type(&forged, rec, code);
  EXPECT_EQ(code, -999);
  EXPECT_EQ(rec, nullptr);

  // A released handle: reading it would be a use after free (the sanitized build would stop here).
  int object = 0;
  void* h = nullptr;
  handle_type::store_type_in_handle(h, 3, &object);
  // Keeps the old address to probe it after release.
  void* stale = h;
  handle_type::release_handle_record(h);
  // Releasing also nulls the caller's variable.
  EXPECT_EQ(h, nullptr);
  // The stale address is recognised as released and answered with -999, not read.
  handle_type::cptr_to_handle_type(stale, rec, code);
  EXPECT_EQ(code, -999);
  EXPECT_EQ(rec, nullptr);
  handle_type::release_handle_record(stale);  // a second release does nothing
  EXPECT_EQ(stale, nullptr);
}

TEST(HandleConversion, EachConversionAcceptsOnlyItsOwnType) {
  int object = 0;
  // Every held type is tried against every conversion: a 7 by 7 grid where only the diagonal
  // succeeds.
  for (int32_t held = 1; held <= 7; ++held) {
    ScopedHandle s(held, &object);
    for (int32_t wanted = 1; wanted <= 7; ++wanted) {
      error_handler e;
      void* out = nullptr;
      switch (wanted) {
        // Each conversion takes the handle's name and the calling routine for its message.
        case 1: { class_formula::formula* p; handle_type::handle_to_formula_type(e, s.h, p, "HND_FORM", "R"); out = p; break; }
        case 2: { options::control* p; handle_type::handle_to_control_type(e, s.h, p, "HND_OPT", "R"); out = p; break; }
        case 3: { class_data::data* p; handle_type::handle_to_data_type(e, s.h, p, "HND_RDATA", "R"); out = p; break; }
        case 4: { class_model::model* p; handle_type::handle_to_model_type(e, s.h, p, "HND_MOD", "R"); out = p; break; }
        case 5: { class_mbf::mbf_s* p; handle_type::handle_to_mbf_s_type(e, s.h, p, "HND_MBF", "R"); out = p; break; }
        case 6: { class_residual::residual* p; handle_type::handle_to_residual_type(e, s.h, p, "HND_RESID", "R"); out = p; break; }
        case 7: { reml_struct::reml_s* p; handle_type::handle_to_reml_s_type(e, s.h, p, "HND_RS", "R"); out = p; break; }
      }
      // A match hands back the stored object and reports nothing. A mismatch gives a null pointer
      // and exactly one fatal message of type 999.
      if (held == wanted) {
        EXPECT_EQ(out, &object);
        EXPECT_EQ(e.count, 0);
        EXPECT_FALSE(e.fatal);
      } else {
        EXPECT_EQ(out, nullptr) << held << " as " << wanted;
        EXPECT_TRUE(e.fatal);
        ASSERT_EQ(e.count, 1);
        EXPECT_EQ(e.type(1), 999);
      }
    }
  }
}

TEST(HandleConversion, MessagesNameHandleRoutineAndCode) {
  int object = 0;
  ScopedHandle data_handle(3, &object);
  ScopedHandle bad_magic(1, &object);
  bad_magic.record()->magic = 0;
  struct Case {
    const void* handle;
    const char* name;
    const char* want;
  };
  // Each message gives the handle name and the validation code. The trailing spaces of "HND_RANDOM
  // " are trimmed in the text.
  const Case cases[] = {
      {data_handle.h, "HND_FORM", "invalid handle for HND_FORM, type = 3"},
      {nullptr, "HND_FIXED", "invalid handle for HND_FIXED, type = -888"},
      {bad_magic.h, "HND_RANDOM   ", "invalid handle for HND_RANDOM, type = -999"},
  };
  for (const auto& c : cases) {
    error_handler e;
    // Preset to a non-null pointer so that the conversion's clearing is visible.
    class_formula::formula* f = reinterpret_cast<class_formula::formula*>(&object);
    handle_type::handle_to_formula_type(e, c.handle, f, c.name, "C_FIT_MODEL");
    EXPECT_EQ(f, nullptr);
    ASSERT_EQ(e.count, 1);
    EXPECT_EQ(e.text(1), c.want);
    EXPECT_EQ(e.routine(1), "C_FIT_MODEL");
    EXPECT_EQ(e.type(1), 999);
    EXPECT_TRUE(e.fatal);
  }
  error_handler e;
  // Without a handle name the message drops the "for" part.
  handle_type::report_handle_type_error(e, -888, std::nullopt, "X");
  EXPECT_EQ(e.text(1), "invalid handle, type = -888");
}

// ---- allocate_handle / deallocate_handle -------------------------------------------------

TEST(HandleEntryPoints, EveryKindAllocatesAndReleases) {
  // Each of the seven kinds allocates, validates as its own code, then releases cleanly.
  for (int32_t code = 1; code <= 7; ++code) {
    c_error_handler_type err{};
    void* h = nullptr;
    allocate_handle(&err, code, &h);
    EXPECT_EQ(err.count, 0) << code;
    EXPECT_EQ(err.error_flag, 0) << code;
    ASSERT_NE(h, nullptr) << code;
    handle_record* rec = nullptr;
    int32_t got = 0;
    handle_type::cptr_to_handle_type(h, rec, got);
    EXPECT_EQ(got, code);
    deallocate_handle(&err, &h);
    EXPECT_EQ(err.count, 0);
    EXPECT_EQ(err.error_flag, 0);
    EXPECT_EQ(h, nullptr);
  }
}

TEST(HandleEntryPoints, UnknownTypeCodes) {
  // 0 and 8 lie just outside 1 to 7; -1 is negative.
  for (int32_t code : {0, 8, -1}) {
    c_error_handler_type err{};
    void* h = nullptr;
    allocate_handle(&err, code, &h);
    EXPECT_EQ(h, nullptr);
    ASSERT_EQ(err.count, 1);
    EXPECT_EQ(err.error_flag, 1);
    // msg_type is indexed from 0, so [0] is the first message, which text_of numbers 1.
    EXPECT_EQ(err.msg_type[0], 999);
    EXPECT_EQ(text_of(err, 1), "Unknown handle");
    EXPECT_EQ(routine_of(err, 1), "ALLOCATE_HANDLE");
  }
}

TEST(HandleEntryPoints, ReleaseIsHarmlessOnNullAndTwice) {
  c_error_handler_type err{};
  void* h = nullptr;
  // Releasing a null handle is no error.
  deallocate_handle(&err, &h);
  EXPECT_EQ(err.count, 0);
  EXPECT_EQ(err.error_flag, 0);

  allocate_handle(&err, 3, &h);
  deallocate_handle(&err, &h);
  // After the first release h is null, so the second release finds nothing to do.
  deallocate_handle(&err, &h);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(err.count, 0);
  EXPECT_EQ(err.error_flag, 0);
  deallocate_handle(&err, nullptr);  // no handle variable at all
  EXPECT_EQ(err.error_flag, 0);
}

TEST(HandleEntryPoints, BadHandlesAreReportedAndNothingIsReleased) {
  int object = 0;
  ScopedHandle bad_magic(3, &object);
  bad_magic.record()->magic = 7;
  // A record with type 9 can be stored directly even though allocate_handle refuses that code.
  ScopedHandle bad_type(9, &object);
  struct Case {
    void* handle;
    const char* want;
  };
  handle_record forged;
  const Case cases[] = {
      {bad_magic.h, "Invalid handle"}, {&forged, "Invalid handle"}, {bad_type.h, "Unknown handle"}};
  for (const auto& c : cases) {
    c_error_handler_type err{};
    void* h = c.handle;
    deallocate_handle(&err, &h);
    EXPECT_EQ(h, c.handle);
    ASSERT_EQ(err.count, 1);
    EXPECT_EQ(err.error_flag, 1);
    EXPECT_EQ(text_of(err, 1), c.want);
    EXPECT_EQ(routine_of(err, 1), "DEALLOCATE_HANDLE");
  }
  // A handle record without object: silently left alone.
  ScopedHandle empty(3, nullptr);
  c_error_handler_type err{};
  void* h = empty.h;
  deallocate_handle(&err, &h);
  EXPECT_EQ(err.count, 0);
  EXPECT_EQ(err.error_flag, 0);
  EXPECT_EQ(h, empty.h);
}

TEST(HandleEntryPoints, ReallocatingReleasesTheHeldRecordFirst) {
  c_error_handler_type err{};
  void* h = nullptr;
  allocate_handle(&err, 3, &h);
  void* first = h;
  // Allocating into a variable that already holds a record releases that record first.
  allocate_handle(&err, 1, &h);
  EXPECT_EQ(err.count, 0);
  EXPECT_EQ(err.error_flag, 0);
  ASSERT_NE(h, nullptr);
  handle_record* rec = nullptr;
  int32_t code = 0;
  handle_type::cptr_to_handle_type(h, rec, code);
  EXPECT_EQ(code, 1);
  // The allocator may reuse the same address, so staleness is checked only when the address
  // differs.
  if (first != h) {
    handle_type::cptr_to_handle_type(first, rec, code);
    EXPECT_EQ(code, -999);  // released
  }
  deallocate_handle(&err, &h);
}

TEST(HandleEntryPoints, HandleThatCannotBeReleasedIsAFatalErrorOnReallocation) {
  handle_record forged;
  c_error_handler_type err{};
  void* h = &forged;
  // A record that cannot be released blocks the new allocation: h keeps its value and one fatal
  // message is added.
  allocate_handle(&err, 3, &h);
  EXPECT_EQ(h, &forged);
  ASSERT_EQ(err.count, 1);
  EXPECT_EQ(err.error_flag, 1);
  EXPECT_EQ(err.msg_type[0], 999);
  EXPECT_EQ(text_of(err, 1), "Unable to clean up the supplied handle before reallocating");
  EXPECT_EQ(routine_of(err, 1), "ALLOCATE_HANDLE");
}

TEST(HandleEntryPoints, NullRecordOrHandleVariableDoesNotCrash) {
  void* h = nullptr;
  // A null error record is tolerated on both allocation and release.
  allocate_handle(nullptr, 3, &h);
  ASSERT_NE(h, nullptr);
  deallocate_handle(nullptr, &h);
  EXPECT_EQ(h, nullptr);

  c_error_handler_type err{};
  // A null handle variable is reported with the same text as a null handle, code -888.
  allocate_handle(&err, 3, nullptr);
  EXPECT_EQ(err.error_flag, 1);
  EXPECT_EQ(text_of(err, 1), "invalid handle, type = -888");
}

}  // namespace
