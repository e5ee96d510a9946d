// The trace monitor (`save_trace_info`), the iteration log line and its edit formats (`xfmt`,
// `get_format_string`), and the clock texts of the log and the banner (`hhmmss`, `dmy`).
#ifndef LUMEXA_ENGINE_FIT_ITERATION_LOG_H
#define LUMEXA_ENGINE_FIT_ITERATION_LOG_H

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "engine/model/arrays/owned_array.h"

namespace iteration_log {

// Header printed above the log line of iteration 1.
inline constexpr std::string_view kHeader = "          LogLik        Sigma2     DF     wall";

// Writes column `col` of the trace monitor: loglik, sigma2, df, stepsz, then values(first..last).
// The matrix is created with 50 columns and re-created with 2*col columns (earlier columns kept)
// when `col` lies beyond its end.
void save_trace_info(lumexa::OwnedArray2<double>& trace, int32_t col, double loglik, double sigma2, int32_t df,
                     double stepsz, int32_t first, int32_t last, const lumexa::OwnedArray1<double>& values);

// Edit descriptor of one logged value: "G13.6", "F13.1" or "F13.2" .. "F13.9" by magnitude.
std::string xfmt(double x);
// The 35-character format of one log line.
std::string get_format_string(double loglik, double sigma2, int32_t iteration);
// "hh:mm:ss" and four blanks (12 characters) of the local time now, or of `t`.
std::string hhmmss();
std::string hhmmss(const std::tm& t);
// "dd/mm/yyyy hh:mm:ss" (19 characters) of the local time now, or of `t`.
std::string dmy();
std::string dmy(const std::tm& t);

// One log line (without newline): the iteration's values in the format of get_format_string, the
// time text, and "  (nnn restrained)" when `restrained` is positive.
std::string log_line(int32_t iteration, double loglik, double sigma2, int32_t df, std::string_view time12,
                     int64_t restrained);

// The run banner: trimmed version text, one blank, trimmed date text.
std::string banner(std::string_view version, std::string_view date);

// A real in the general edit G22.6 with surrounding blanks removed, as the loop's messages carry it.
std::string general_number(double x);

}  // namespace iteration_log

#endif
