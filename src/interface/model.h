// The records of one fit, in the order in which their engine objects are allocated and the engine
// binds them; released in the reverse order.
#ifndef LUMEXA_INTERFACE_MODEL_H
#define LUMEXA_INTERFACE_MODEL_H

#include <cstdint>

#include "interface/message_routing.h"
#include "interface/records.h"

namespace lumexa::rside {

struct Model {
  DATA data;
  MBF mbf;
  Formula fixed;
  Formula random;
  Formula sparse;
  Residual residual;
  Options options;
  Fit fit;

  // Frees the engine objects now, last record first, routing any failure of the engine into
  // `routed` (unless an R error is already waiting there). The destructor then has nothing left
  // to free.
  void release(RoutedMessages& routed);
};

// Hands every record to the engine; on return the error flag of `err` tells whether all were
// accepted. Stops at the first record that the engine rejects.
void setup_engine_types(c_error_handler_type& err, Model& model, int32_t debug);

// Routes a record's messages unless an R error is already waiting: messages after the first R
// error are not reported.
void route_unless_failed(const c_error_handler_type& record, RoutedMessages& routed);

}  // namespace lumexa::rside

#endif
