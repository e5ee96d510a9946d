/*
 * Turns records into text: strictly checked compact text for the engine, and a debug print that
 * replaces bad UTF-8.
 */
#include "interface/records.h"

namespace lumexa::rside {

std::string record_text(const json& record) {
  try {
    return record.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    throw RError("A model record holds text that is not valid UTF-8\n");
  }
}

void print_record(const char* title, const json& record) {
  std::string text;
  try {
    // Bad UTF-8 is replaced here, so the fallback text is only for other dump errors.
    text = record.dump(2, ' ', false, json::error_handler_t::replace);
  } catch (const json::exception&) {
    text = "(unprintable record)";
  }
  if (title != nullptr && *title != '\0') Rprintf("%s\n", title);
  Rprintf("%s\n", text.c_str());
}

}  // namespace lumexa::rside
