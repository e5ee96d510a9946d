// allocate_handle and deallocate_handle: the engine records behind the caller's handles.
#include <new>

#include "engine/api/entry_frame.h"
#include "engine/api/handles.h"
#include "engine/api/lumexa_api.h"
#include "engine/model/records/control.h"
#include "engine/model/records/data_record.h"
#include "engine/model/records/fit_bundle.h"
#include "engine/model/records/formula_record.h"
#include "engine/model/records/mbf_record.h"
#include "engine/model/records/model_record.h"
#include "engine/model/records/residual_record.h"

namespace {

using error_handler_type::error_handler;
using error_handler_type::kFatal;
using error_handler_type::Msg;

// The record of `type_code` (1..7) from its allocate routine, which reports into `record`; null
// when it failed.
void* allocate_record(error_handler& record, int32_t type_code) {
  // Codes outside the seven cases give null with nothing reported. allocate_handle rejects them
  // before calling.
  switch (type_code) {
    case handle_type::kFormula: {
      class_formula::formula* r = nullptr;
      class_formula::allocate_formula_type(record, r);
      return r;
    }
    case handle_type::kControl: {
      options::control* r = nullptr;
      options::allocate_control_type(record, r);
      return r;
    }
    case handle_type::kData: {
      class_data::data* r = nullptr;
      class_data::allocate_data_type(record, r);
      return r;
    }
    case handle_type::kModel: {
      class_model::model* r = nullptr;
      class_model::allocate_model_type(record, r);
      return r;
    }
    case handle_type::kMbf: {
      class_mbf::mbf_s* r = nullptr;
      class_mbf::allocate_mbf_s_type(record, r);
      return r;
    }
    case handle_type::kResidual: {
      class_residual::residual* r = nullptr;
      class_residual::allocate_residual_type(record, r);
      return r;
    }
    case handle_type::kRemlS: {
      reml_struct::reml_s* r = nullptr;
      reml_struct::allocate_reml_s_type(record, r);
      return r;
    }
    default:
      return nullptr;
  }
}

// Frees what the record owns with its type's free routine, then the record itself.
void free_record(int32_t type_code, void* object) {
  switch (type_code) {
    case handle_type::kFormula: {
      auto* r = static_cast<class_formula::formula*>(object);
      class_formula::deallocate_formula_type(*r);
      delete r;
      break;
    }
    case handle_type::kControl: {
      auto* r = static_cast<options::control*>(object);
      // The routine receives a separate copy of the pointer, so r still holds the address to
      // delete whatever the routine does with its argument.
      options::control* ref = r;
      options::deallocate_control_type(ref);
      delete r;
      break;
    }
    case handle_type::kData: {
      auto* r = static_cast<class_data::data*>(object);
      class_data::data* ref = r;
      class_data::deallocate_data_type(ref);
      delete r;
      break;
    }
    case handle_type::kModel: {
      auto* r = static_cast<class_model::model*>(object);
      class_model::deallocate_model_type(*r);
      delete r;
      break;
    }
    case handle_type::kMbf: {
      auto* r = static_cast<class_mbf::mbf_s*>(object);
      class_mbf::deallocate_mbf_s_type(*r);
      delete r;
      break;
    }
    case handle_type::kResidual: {
      auto* r = static_cast<class_residual::residual*>(object);
      class_residual::deallocate_residual_type(*r);
      delete r;
      break;
    }
    case handle_type::kRemlS: {
      // Leaves the bound records to their own handles.
      auto* r = static_cast<reml_struct::reml_s*>(object);
      reml_struct::deallocate_reml_s_type(*r);
      delete r;
      break;
    }
    // An unrecognised code frees nothing.
    default:
      break;
  }
}

}  // namespace

extern "C" LUMEXA_EXPORT void allocate_handle(c_error_handler_type* err, int32_t type_code, void** handle) {
  c_interface::run_entry(err, "ALLOCATE_HANDLE", [&](error_handler& local) {
    // With no place to store a handle, the failure is reported as a null-handle error.
    if (handle == nullptr) {
      handle_type::report_handle_type_error(local, handle_type::kNullHandle, std::nullopt, "ALLOCATE_HANDLE");
      return;
    }
    // A non-null handle is released first, through deallocate_handle with its own error block. A
    // release that fails stops the call before anything is allocated.
    if (*handle != nullptr) {
      // Zero-initialised, so error_flag reads 0 unless the release reports a failure.
      c_error_handler_type release{};
      deallocate_handle(&release, handle);
      if (release.error_flag != 0) {
        // Nothing was allocated and the caller's handle is unchanged: that is an error, not a note.
        add(local, Msg("Unable to clean up the supplied handle before reallocating").type(kFatal).routine("ALLOCATE_HANDLE"));
        return;
      }
    }
    // Checked after the release above, so an earlier valid handle is already freed and nulled even
    // when this type code is rejected.
    if (type_code < handle_type::kFormula || type_code > handle_type::kRemlS) {
      add(local, Msg("Unknown handle").type(kFatal).routine("ALLOCATE_HANDLE"));
      return;
    }
    void* object = allocate_record(local, type_code);
    // The allocate routine may report fatal while still returning a record, or may return null
    // without a message. Either way the call ends with a message and nothing is kept.
    if (local.fatal || object == nullptr) {
      if (object != nullptr) free_record(type_code, object);
      if (!local.fatal) add(local, Msg().type(error_handler_type::kMemoryFailure).routine("ALLOCATE_HANDLE"));
      return;
    }
    void* h = nullptr;
    // The record is registered before it reaches the caller, so later conversions can find it
    // among the live handles.
    handle_type::store_type_in_handle(h, type_code, object);
    if (h == nullptr) {
      // Without a handle record the caller could never release the record.
      free_record(type_code, object);
      add(local, Msg().type(error_handler_type::kMemoryFailure).routine("ALLOCATE_HANDLE"));
      return;
    }
    *handle = h;
  });
}

extern "C" LUMEXA_EXPORT void deallocate_handle(c_error_handler_type* err, void** handle) {
  c_interface::run_entry(err, "DEALLOCATE_HANDLE", [&](error_handler& local) {
    // A null pointer to a handle is ignored without a message.
    if (handle == nullptr) return;
    handle_type::handle_record* rec = nullptr;
    int32_t code = handle_type::kInvalidHandle;
    handle_type::cptr_to_handle_type(*handle, rec, code);
    // Only a live record holding a known type is freed. The object pointer is cleared in the
    // handle record before the object is freed, then the handle record is unregistered, freed and
    // *handle nulled.
    if (code >= handle_type::kFormula && code <= handle_type::kRemlS) {
      void* object = rec->object;
      rec->object = nullptr;
      free_record(code, object);
      handle_type::release_handle_record(*handle);
    } else if (code == handle_type::kInvalidHandle) {
      add(local, Msg("Invalid handle").type(kFatal).routine("DEALLOCATE_HANDLE"));
    } else if (code == handle_type::kUnknownType) {
      add(local, Msg("Unknown handle").type(kFatal).routine("DEALLOCATE_HANDLE"));
    }
    // A null handle, or one without a record, has nothing to release.
  });
}
