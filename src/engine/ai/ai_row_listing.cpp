/*
 * Lists one row of a packed symmetric matrix: packed_row unpacks row i from the upper triangle
 * held by columns, and w6vitr_write_row prints that row under its heading.
 */
#include "engine/ai/ai_row_listing.h"

#include <iomanip>
#include <ostream>

#include "engine/model/text/diagnostic_output.h"

namespace ai {

bool packed_row(lumexa::View1<const double> packed, int32_t n, int32_t i, lumexa::View1<double> row) {
  const int64_t size = static_cast<int64_t>(n) * (n + 1) / 2;
  if (i < 1 || i > n || packed.size() < size || row.size() < n) return false;
  const int64_t column_i = static_cast<int64_t>(i) * (i - 1) / 2;
  for (int32_t j = 1; j <= i; ++j) row(j) = packed(column_i + j);
  // Past the diagonal the row is read down column j. Example: n = 3, i = 2 takes packed entries 2,
  // 3 and 5.
  for (int32_t j = i + 1; j <= n; ++j) row(j) = packed(static_cast<int64_t>(j) * (j - 1) / 2 + i);
  return true;
}

void w6vitr_write_row(int32_t i, lumexa::View1<const double> packed, int32_t n, lumexa::View1<double> row) {
  auto& out = lumexa::diagnostic_output();
  out << " Y row " << i << '\n';
  if (!packed_row(packed, n, i, row)) return;
  // The stream's format is restored afterwards, so later output keeps its own.
  const auto flags = out.flags();
  const auto precision = out.precision();
  out << std::setprecision(15);
  for (int32_t j = 1; j <= n; ++j) out << ' ' << row(j);
  out << '\n';
  out.flags(flags);
  out.precision(precision);
}

}  // namespace ai
