// The work arrays of the inverse-element pass over an absorbed factor, sized from it.
#ifndef LUMEXA_TESTS_UNIT_INVERSE_PASS_FIXTURE_H
#define LUMEXA_TESTS_UNIT_INVERSE_PASS_FIXTURE_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "absorber_fixture.h"
#include "engine/ai/inverse_elements.h"
#include "test_context.h"

namespace absorb_test {

// The pass's work arrays, sized from the absorbed factor.
struct PassWork {
  std::vector<double> w, work, scratch, rbuf;
  std::vector<int32_t> iwork, ibuf;
  ai::InverseElements x;

  PassWork(Absorb& r, int32_t threads) {
    const int32_t n = r.n, nd = r.nd;
    int64_t longest = 1;
    for (int32_t i = nd + 1; i <= n; ++i) longest = std::max(longest, r.ends[i - 1] - r.ends[i - 2]);
    const int64_t len = std::max<int64_t>({longest, n, nd}) + 1;
    const int64_t cols = 24;
    w.assign(static_cast<std::size_t>(len), 0.0);
    work.assign(static_cast<std::size_t>(len * cols), 0.0);
    scratch.assign(static_cast<std::size_t>(n), 0.0);
    rbuf.assign(static_cast<std::size_t>(len), 0.0);
    iwork.assign(static_cast<std::size_t>(3 * n), 0);
    ibuf.assign(static_cast<std::size_t>(2 * len), 0);
    x.factor = r.a.factor();
    x.clocks = &lumexa_test::context().timecall;
    x.ctx = &lumexa_test::context();
    x.threads = threads;
    x.grain = 0;  // every region that can split does, even on these small systems
    x.w = lumexa::View1<double>(w.data(), len);
    x.work = lumexa::View2<double>(work.data(), len, cols);
    x.scratch = lumexa::View1<double>(scratch.data(), n);
    x.iwork = lumexa::View1<int32_t>(iwork.data(), 3 * n);
    x.ibuf = lumexa::View1<int32_t>(ibuf.data(), 2 * len);
    x.rbuf = lumexa::View1<double>(rbuf.data(), len);
  }
};

}  // namespace absorb_test

#endif
