// The engine's messages on their way to R: errors, warnings and console lines.
#ifndef LUMEXA_INTERFACE_MESSAGE_ROUTING_H
#define LUMEXA_INTERFACE_MESSAGE_ROUTING_H

#include <cstdint>
#include <string>
#include <vector>

#include "engine/api/lumexa_api.h"

namespace lumexa::rside {

// Appends one message of the layer's own (code and extra -99). Type 999 sets the error flag.
// With 20 messages held a fatal message replaces the 20th and any other is dropped.
void add_to_c_error_handler(c_error_handler_type& record, std::string text, int32_t type, std::string routine);

// One formatted message with its routine line and continuations, from message `index`;
// `cursor` is a byte offset into the text area (-1: not yet set). Both advance. Empty when no
// message with text is left.
std::string next_msg(const c_error_handler_type& record, int32_t& index, int32_t& cursor);

// Where a message goes: a console line, an R warning, or the R error that ends the call.
enum class Route { none, console, warning, error };
// Formats the next message (as next_msg) and decides its route: an error for a fatal message or
// for the last message with text of a record whose error flag is set.
Route next_report(const c_error_handler_type& record, int32_t& index, int32_t& cursor, std::string& msg);
struct ReportLine {
  Route route;
  std::string text;
};
// Every message of a record in order with its route, ending with the first error.
std::vector<ReportLine> plan_report(const c_error_handler_type& record);

// How the messages of a record leave for R, in order: console lines are printed at once, the
// warnings and the error wait until the caller has released every C++ object and engine handle.
// A record whose error flag is set always ends in an error, a text of its own when it holds none.
struct RoutedMessages {
  std::vector<std::string> warnings;
  bool has_error = false;
  std::string error;
};
void route_c_error_handler(const c_error_handler_type& record, RoutedMessages& out);

// Reports a record as R sees it: console lines, R warnings, and an R error (which ends the call)
// for a fatal message or for the last message when the error flag is set. It long-jumps: call it
// only from a frame, and below frames, that hold no C++ object with a destructor.
void dump_c_error_handler(const c_error_handler_type& record);

// What is left to raise once the C++ frames are gone: trivially destructible, the texts in R's
// transient memory (freed by R when the .Call returns). Typical use:
//   PendingRaise pending{};
//   { RoutedMessages routed; ...; route_c_error_handler(rec, routed); pending = stash(routed); }
//   raise_pending(pending);  // warnings, then the R error when there is one
struct PendingRaise {
  int32_t n_warnings;
  const char** warnings;
  const char* error;  // null when there is none
};
PendingRaise stash(const RoutedMessages& messages);
void raise_pending(const PendingRaise& pending);

}  // namespace lumexa::rside

#endif
