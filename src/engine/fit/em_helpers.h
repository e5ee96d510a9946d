// Missing-value pattern coding of multivariate records and the per-pattern scatter-add that the
// AI-REML iteration runs over the data on its first call (pattern table) and for record weights.
#ifndef LUMEXA_ENGINE_FIT_EM_HELPERS_H
#define LUMEXA_ENGINE_FIT_EM_HELPERS_H

#include <cstdint>

#include "engine/model/arrays/owned_array.h"

namespace em_helpers {

// Key base of a pattern entry: (structure index + 1) * kKeyBase + records with the pattern. Keys
// are 64-bit: in 32 bits they overflow from structure index 21 on.
constexpr int64_t kKeyBase = 100000000;

// Codes the records of every section. y: the data values; pos: t positions per record into y;
// table (2, >= records): per entry the pattern code (first trait = most significant bit) and the
// key; count: entries made; index: per record the entry it carries, 0 when all values are
// missing; sections (3, nsect): values, scale parameter, residual structure per section.
// A value is missing only when it equals `missing` exactly. With t < 2 or no section nothing but
// count (0) is written. `ndata` is not read: the sections give the sizes.
void w6vemv(lumexa::View1<const double> y, lumexa::View1<const int32_t> pos, int32_t ndata, int32_t t,
            lumexa::View2<int64_t> table, int32_t& count, lumexa::View1<int32_t> index, double missing,
            int32_t nsect, lumexa::View2<const int32_t> sections);

// totals(1..m) = 0, then totals(index(i)) += block(1 + (i-1)*stride) for i = 1..n in order; an
// index of 0 adds nowhere.
void w6vemc(lumexa::View1<const int32_t> index, int32_t n, lumexa::View1<const double> block, int32_t stride,
            lumexa::View1<double> totals, int32_t m);

}  // namespace em_helpers

#endif
