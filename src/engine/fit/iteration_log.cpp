/*
 * Formats the iteration log. It keeps a trace matrix with one column per iteration and chooses a
 * Fortran format for each line from the magnitudes of the log-likelihood and sigma2. It also
 * formats wall-clock stamps. log_line builds its format with get_format_string and renders the
 * line with lumexa::fortran::write. save_trace_info grows the trace in place as columns arrive.
 */
#include "engine/fit/iteration_log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "engine/model/arrays/alloc_utils.h"
#include "engine/model/text/fortran_format.h"

namespace iteration_log {

namespace {

// Single-precision constants of the log, widened exactly as the log has always compared them.
constexpr double kSmall = static_cast<double>(0.001f);
constexpr double kUnitTol = static_cast<double>(1e-5f);
// The thresholds descend; the first one exceeded, at index i, gives i + 2 decimals.
constexpr double kThresholds[8] = {10000.0, 1000.0, 100.0, 10.0, 1.0,
                                   static_cast<double>(0.1f), static_cast<double>(0.01f),
                                   static_cast<double>(0.001f)};

constexpr int32_t kInitialColumns = 50;

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

std::tm local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  // localtime_r fills a caller-owned tm rather than shared static storage.
  localtime_r(&now, &t);
  return t;
}

}  // namespace

void save_trace_info(lumexa::OwnedArray2<double>& trace, int32_t col, double loglik, double sigma2, int32_t df,
                     double stepsz, int32_t first, int32_t last, const lumexa::OwnedArray1<double>& values) {
  // Four fixed rows plus one per parameter: first 3 and last 7 give 9 rows.
  const int32_t rows = last - first + 5;
  if (col < 1) return;  // no column 0 or below exists to write
  if (!trace.allocated()) {
    // The first allocation takes 50 columns. A later column beyond the capacity reallocates to
    // 2*col columns and copies the columns before col, up to the shared row count.
    alloc_utils::qem_allocate_real_wp_2d(trace, rows, kInitialColumns, nullptr, 0.0);
  } else if (col > trace.cols()) {
    lumexa::OwnedArray2<double> grown;
    alloc_utils::qem_allocate_real_wp_2d(grown, rows, 2 * col, nullptr, 0.0);
    const int64_t keep_rows = std::min<int64_t>(rows, trace.rows());
    for (int64_t j = 1; j < col && j <= trace.cols(); ++j)
      for (int64_t i = 1; i <= keep_rows; ++i) grown(i, j) = trace(i, j);
    trace = std::move(grown);
  }
  trace(1, col) = loglik;
  trace(2, col) = sigma2;
  trace(3, col) = static_cast<double>(df);
  trace(4, col) = stepsz;
  for (int32_t p = first; p <= last; ++p) trace(5 + p - first, col) = values(p);
}

std::string xfmt(double x) {
  const double a = std::fabs(x);
  // Magnitudes above 1e6 or below 0.001 use the G edit.
  if (a > 1000000.0 || a < kSmall) return "G13.6";
  // Values within 1e-5 of magnitude 1 get one decimal.
  if (std::fabs(1.0 - a) < kUnitTol) return "F13.1";
  for (int i = 0; i < 8; ++i) {
    // Example: 523 first exceeds 100 at i = 2, giving F13.4; 0.5 first exceeds 0.1 at i = 5,
    // giving F13.7.
    if (a > kThresholds[i]) return "F13." + std::to_string(i + 2);
  }
  return "G13.6";  // a equal to the last threshold, or not a number
}

std::string get_format_string(double loglik, double sigma2, int32_t iteration) {
  // The integer width grows with the iteration's digit count.
  const char* idesc = iteration < 100 ? "I2" : (iteration < 1000 ? "I3" : "I4");
  return std::string("(") + idesc + ",1X," + xfmt(loglik) + ",1X," + xfmt(sigma2) + ",1X,I6,3X,A12)";
}

std::string hhmmss(const std::tm& t) {
  char buf[16];
  // Each field is reduced modulo 100, so it fits two digits and the buffer. The four trailing
  // blanks pad the time to twelve characters, matching the A12 edit.
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d    ", t.tm_hour % 100, t.tm_min % 100, t.tm_sec % 100);
  return buf;
}

std::string hhmmss() { return hhmmss(local_now()); }

std::string dmy(const std::tm& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d", t.tm_mday % 100, (t.tm_mon + 1) % 100,
                (t.tm_year + 1900) % 10000, t.tm_hour % 100, t.tm_min % 100, t.tm_sec % 100);
  return buf;
}

std::string dmy() { return dmy(local_now()); }

std::string log_line(int32_t iteration, double loglik, double sigma2, int32_t df, std::string_view time12,
                     int64_t restrained) {
  using lumexa::fortran::Item;
  const std::vector<Item> items{Item(static_cast<int64_t>(iteration)), Item(loglik), Item(sigma2),
                                Item(static_cast<int64_t>(df)), Item(time12)};
  // A failed write leaves the line empty.
  std::string line = lumexa::fortran::write(get_format_string(loglik, sigma2, iteration), items).value_or("");
  while (!line.empty() && (line.back() == '\n')) line.pop_back();
  if (restrained > 0) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    char buf[48];
    std::snprintf(buf, sizeof buf, "  (%3lld restrained)", static_cast<long long>(restrained));
    line += buf;
  }
  return line;
}

std::string banner(std::string_view version, std::string_view date) {
  return std::string(trim(version)) + " " + std::string(trim(date));
}

// The value is edited as G22.6, and the padding is trimmed.
std::string general_number(double x) { return std::string(trim(lumexa::fortran::edit_g(x, 22, 6))); }

}  // namespace iteration_log
