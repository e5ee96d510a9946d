/*
 * Keeps the registry of handle records that stand for engine records across the C boundary, in one
 * set shared by every call. store_type_in_handle creates and registers a record, and
 * release_handle_record unregisters and frees it. cptr_to_handle_type checks an address against
 * the registry before reading it, then classifies it as a type code or a failure code. The typed
 * handle_to_* conversions all go through convert, which yields the record's object only for the
 * expected type code and otherwise reports the code through report_handle_type_error.
 */
#include "engine/api/handles.h"

#include <new>
#include <string>
#include <unordered_set>

namespace handle_type {

namespace {

// The live handle records: a handle is followed only when its address is one of them, so a stale
// or foreign handle from the caller is never dereferenced.
std::unordered_set<const void*> live_handles;

// out is nulled first, so a failed conversion never leaves an earlier pointer. A live data handle
// passed where a formula is expected reports with code 3, the type the handle actually holds.
template <class T>
void convert(error_handler_type::error_handler& record, const void* handle, T*& out, int32_t expected,
             std::string_view handle_name, std::string_view routine) {
  out = nullptr;
  handle_record* h = nullptr;
  int32_t code = kInvalidHandle;
  cptr_to_handle_type(handle, h, code);
  if (code == expected) out = static_cast<T*>(h->object);
  if (out == nullptr) report_handle_type_error(record, code, handle_name, routine);
}

}  // namespace

void store_type_in_handle(void*& handle, int32_t type_code, void* object) noexcept {
  handle = nullptr;
  // The nothrow allocation and the caught insert both leave handle null rather than throwing out
  // of a noexcept function.
  auto* h = new (std::nothrow) handle_record;
  if (h == nullptr) return;
  h->type_code = type_code;
  h->object = object;
  try {
    live_handles.insert(h);
  } catch (...) {
    // A record that cannot be registered is freed, since an unregistered record would fail every
    // later lookup.
    delete h;
    return;
  }
  handle = h;
}

// An address that is not registered is not freed, but handle is still nulled.
void release_handle_record(void*& handle) noexcept {
  if (handle == nullptr) return;
  const auto it = live_handles.find(handle);
  if (it != live_handles.end()) {
    live_handles.erase(it);
    delete static_cast<handle_record*>(handle);
  }
  handle = nullptr;
}

void cptr_to_handle_type(const void* handle, handle_record*& record, int32_t& code) noexcept {
  record = nullptr;
  if (handle == nullptr) {
    code = kNullHandle;
    return;
  }
  // Registry membership is tested before the memory is read at all.
  if (live_handles.count(handle) == 0) {
    code = kInvalidHandle;
    return;
  }
  record = static_cast<handle_record*>(const_cast<void*>(handle));
  // The remaining checks read fields of a registered record. A record without an object is classed
  // as kNullHandle, the same as a null handle.
  if (record->magic != kMagic) {
    code = kInvalidHandle;
  } else if (record->object == nullptr) {
    code = kNullHandle;
  } else if (record->type_code < kFormula || record->type_code > kRemlS) {
    code = kUnknownType;
  } else {
    code = record->type_code;
  }
}

// With name HND_RS and code -999 the text reads "invalid handle for HND_RS, type = -999". Without
// a name it reads "invalid handle, type = -999".
void report_handle_type_error(error_handler_type::error_handler& record, int32_t code,
                              std::optional<std::string_view> handle_name, std::string_view routine) {
  std::string text = "invalid handle";
  if (handle_name) {
    text += " for ";
    text += lumexa::trim_right(*handle_name);
  }
  text += ", type = ";
  text += std::to_string(code);
  error_handler_type::add(record, error_handler_type::Msg(text).type(error_handler_type::kFatal).routine(routine));
}

// Each typed wrapper only fixes the expected type code that convert compares against.
void handle_to_formula_type(error_handler_type::error_handler& record, const void* handle,
                            class_formula::formula*& out, std::string_view handle_name, std::string_view routine) {
  convert(record, handle, out, kFormula, handle_name, routine);
}
void handle_to_control_type(error_handler_type::error_handler& record, const void* handle, options::control*& out,
                            std::string_view handle_name, std::string_view routine) {
  convert(record, handle, out, kControl, handle_name, routine);
}
void handle_to_data_type(error_handler_type::error_handler& record, const void* handle, class_data::data*& out,
                         std::string_view handle_name, std::string_view routine) {
  convert(record, handle, out, kData, handle_name, routine);
}
void handle_to_model_type(error_handler_type::error_handler& record, const void* handle, class_model::model*& out,
                          std::string_view handle_name, std::string_view routine) {
  convert(record, handle, out, kModel, handle_name, routine);
}
void handle_to_mbf_s_type(error_handler_type::error_handler& record, const void* handle, class_mbf::mbf_s*& out,
                          std::string_view handle_name, std::string_view routine) {
  convert(record, handle, out, kMbf, handle_name, routine);
}
void handle_to_residual_type(error_handler_type::error_handler& record, const void* handle,
                             class_residual::residual*& out, std::string_view handle_name, std::string_view routine) {
  convert(record, handle, out, kResidual, handle_name, routine);
}
void handle_to_reml_s_type(error_handler_type::error_handler& record, const void* handle, reml_struct::reml_s*& out,
                           std::string_view handle_name, std::string_view routine) {
  convert(record, handle, out, kRemlS, handle_name, routine);
}

}  // namespace handle_type
