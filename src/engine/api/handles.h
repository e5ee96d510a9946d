// Module `handle_type`: the opaque handles behind which the engine's records cross the C boundary,
// and their checked conversions back into records.
#ifndef LUMEXA_ENGINE_API_HANDLES_H
#define LUMEXA_ENGINE_API_HANDLES_H

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/model/messages/error_handler.h"

namespace class_formula { struct formula; }
namespace options { struct control; }
namespace class_data { struct data; }
namespace class_model { struct model; }
namespace class_mbf { struct mbf_s; }
namespace class_residual { struct residual; }
namespace reml_struct { struct reml_s; }

namespace handle_type {

constexpr int32_t kMagic = 34252313;

// Type codes of the records behind handles.
constexpr int32_t kFormula = 1;
constexpr int32_t kControl = 2;
constexpr int32_t kData = 3;
constexpr int32_t kModel = 4;
constexpr int32_t kMbf = 5;
constexpr int32_t kResidual = 6;
constexpr int32_t kRemlS = 7;

// Results of cptr_to_handle_type other than a type code.
constexpr int32_t kNullHandle = -888;     // null handle, or a handle record without object
constexpr int32_t kInvalidHandle = -999;  // not a live handle record, or a wrong magic value
constexpr int32_t kUnknownType = 0;       // type code outside 1..7

struct handle_record {
  int32_t magic = kMagic;
  int32_t type_code = 0;
  void* object = nullptr;
};

// Creates and registers a handle record for `object`; `handle` is null when no record can be had.
void store_type_in_handle(void*& handle, int32_t type_code, void* object) noexcept;
// Unregisters and frees the handle record (not the object behind it) and nulls `handle`.
void release_handle_record(void*& handle) noexcept;

// Validates `handle` without reading memory that is not a live handle record: an address that
// allocate_handle did not hand out, or that was released since, counts as a wrong magic value.
// `record` refers to the handle record whenever it is a live one, else it is null.
void cptr_to_handle_type(const void* handle, handle_record*& record, int32_t& code) noexcept;

// Adds "invalid handle[ for <name>], type = <code>" (type 999) under `routine`.
void report_handle_type_error(error_handler_type::error_handler& record, int32_t code,
                              std::optional<std::string_view> handle_name, std::string_view routine);

// Checked conversions: `out` is the record behind `handle` when it holds the expected type, else
// null and the failure is reported under the handle and routine names. Callers test the fatal flag.
void handle_to_formula_type(error_handler_type::error_handler& record, const void* handle,
                            class_formula::formula*& out, std::string_view handle_name, std::string_view routine);
void handle_to_control_type(error_handler_type::error_handler& record, const void* handle, options::control*& out,
                            std::string_view handle_name, std::string_view routine);
void handle_to_data_type(error_handler_type::error_handler& record, const void* handle, class_data::data*& out,
                         std::string_view handle_name, std::string_view routine);
void handle_to_model_type(error_handler_type::error_handler& record, const void* handle, class_model::model*& out,
                          std::string_view handle_name, std::string_view routine);
void handle_to_mbf_s_type(error_handler_type::error_handler& record, const void* handle, class_mbf::mbf_s*& out,
                          std::string_view handle_name, std::string_view routine);
void handle_to_residual_type(error_handler_type::error_handler& record, const void* handle,
                             class_residual::residual*& out, std::string_view handle_name, std::string_view routine);
void handle_to_reml_s_type(error_handler_type::error_handler& record, const void* handle, reml_struct::reml_s*& out,
                           std::string_view handle_name, std::string_view routine);

}  // namespace handle_type

#endif
