// The records of one fit, default-built, for the post-fit routines that take them whole.
#ifndef LUMEXA_TESTS_UNIT_INFERENCE_RECORDS_H
#define LUMEXA_TESTS_UNIT_INFERENCE_RECORDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/fit/iteration_seam.h"
#include "engine/model/records/control.h"
#include "engine/model/records/data_record.h"
#include "engine/model/records/fit_bundle.h"
#include "engine/model/records/model_record.h"
#include "engine/setup/known_structures.h"
#include "engine/setup/term_table.h"
#include "engine/setup/variance_parameters.h"
#include "engine/setup/working_var_store.h"
#include "engine/setup/workspace.h"
#include "test_context.h"

namespace inference_test {

// Holds every record one fit needs. The reml record points at this object's own model, control and
// data, so a FitRecords must stay where it was built.
struct FitRecords {
  class_model::model m;
  options::control c;
  class_data::data d;
  reml_struct::reml_s rs;
  known_arrays::known_s known;
  inter_arrays::inter_s inter;
  var_arrays::var_s var;
  work_arrays::work_s work;
  working_var_type::working_var store;
  int64_t free_words = 0;

  FitRecords() {
    rs.mres = &m;
    rs.ctx = &lumexa_test::context();
    rs.control = &c;
    rs.data = &d;
    // Resets the shared context's error handler, so messages() lists only what is raised after
    // construction.
    error_handler_type::reset(lumexa_test::context().einfo, true);
  }
  iteration_seam::iteration_args args() {
    // Each call builds a fresh argument bundle over the same members, so state written through one
    // call's arguments is seen by the next.
    return iteration_seam::iteration_args{rs, known, inter, var, work, {}, {}, nullptr, store, 1, free_words};
  }
};

template <class T>
lumexa::OwnedArray1<T> vec(const std::vector<T>& v) {
  lumexa::OwnedArray1<T> a;
  // adopt takes a temporary copy, so the caller's vector is left unchanged.
  a.adopt(std::vector<T>(v));
  return a;
}

// Messages of einfo as "type:routine:text" lines.
inline std::vector<std::string> messages() {
  std::vector<std::string> out;
  const auto& e = lumexa_test::context().einfo;
  // The handler's messages are numbered from 1 to count, so an empty handler yields an empty list.
  for (int k = 1; k <= e.count; ++k)
    out.push_back(std::to_string(e.type(k)) + ":" + std::string(e.routine(k)) + ":" + std::string(e.text(k)));
  return out;
}

}  // namespace inference_test

#endif
