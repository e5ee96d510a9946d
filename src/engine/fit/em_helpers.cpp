/*
 * Groups the records of multivariate data by which of their t values are present, so that later
 * passes can work once per pattern, and sums a per-record value into those pattern entries.
 */
#include "engine/fit/em_helpers.h"

namespace em_helpers {

void w6vemv(lumexa::View1<const double> y, lumexa::View1<const int32_t> pos, int32_t /*ndata*/, int32_t t,
            lumexa::View2<int64_t> table, int32_t& count, lumexa::View1<int32_t> index, double missing,
            int32_t nsect, lumexa::View2<const int32_t> sections) {
  if (t < 2 || nsect < 1) {
    count = 0;
    return;
  }
  int32_t n = 0;
  int64_t record = 0;
  for (int32_t s = 1; s <= nsect; ++s) {
    const int32_t first = n;  // earlier sections' entries are never shared
    // Records per section round up, so 7 values with t = 3 make 3 records; `record` keeps counting
    // across sections.
    const int32_t records = (t + sections(1, s) - 1) / t;
    const int32_t structure = sections(3, s);
    for (int32_t r = 1; r <= records; ++r) {
      ++record;
      int32_t code = 0;
      for (int32_t k = 1; k <= t; ++k) {
        const double v = y(pos(t * (record - 1) + k));
        // With t = 3 and values present, missing, present, the code is binary 101, which is 5.
        code = code * 2 + (v == missing ? 0 : 1);
      }
      if (code == 0) {
        index(record) = 0;
        continue;
      }
      int32_t hit = 0;
      for (int32_t e = first + 1; e <= n; ++e)
        if (table(1, e) == code) {
          hit = e;
          break;
        }
      if (hit > 0) {
        table(2, hit) += 1;
      } else {
        hit = ++n;
        table(1, hit) = code;
        // A new entry's key already counts its first record; each later match adds one.
        table(2, hit) = structure * kKeyBase + kKeyBase + 1;
      }
      index(record) = hit;
    }
  }
  count = n;
}

void w6vemc(lumexa::View1<const int32_t> index, int32_t n, lumexa::View1<const double> block, int32_t stride,
            lumexa::View1<double> totals, int32_t m) {
  for (int32_t j = 1; j <= m; ++j) totals(j) = 0.0;
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t j = index(i);
    if (j != 0) totals(j) += block(1 + static_cast<int64_t>(i - 1) * stride);
  }
}

}  // namespace em_helpers
