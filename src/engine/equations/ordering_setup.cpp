#include "engine/equations/ordering_setup.h"

#include "engine/api/error_handler.h"

namespace mme {

void w6veorb(CellLinks links, int32_t ndense, int32_t n, lumexa::View1<const int32_t> last_list, int32_t method,
             OrderPairs order, int32_t& fault) {
  (void)fault;
  if (n < 1) return;
  const int32_t nd = ndense < n ? (ndense > 0 ? ndense : 0) : n;
  for (int32_t i = 1; i <= nd; ++i) order.set(i, i, i);
  int32_t bottom = nd;       // last position given to a started row
  int32_t top = n + 1;       // lowest position given to a never-started row
  for (int32_t e = nd + 1; e <= n; ++e) {
    const int64_t h = static_cast<int64_t>(e) - ndense;
    const bool started = links.next(h) >= 1 && links.col(h) >= 1;
    const int32_t p = started ? ++bottom : --top;
    order.set_first(e, p);
    order.set_second(p, e);
  }
  const int32_t last_orderable = bottom;
  // The caller's list goes to the bottom; an equation already in the bottom set is not moved again.
  int32_t next_bottom = nd + 1;
  for (int64_t k = 1; k <= last_list.size(); ++k) {
    const int32_t e = last_list(k);
    if (e <= nd || e > n) continue;
    const int32_t p = order.first(e);
    if (p > last_orderable || p < next_bottom) continue;
    const int32_t f = order.second(next_bottom);
    order.set_second(next_bottom, e);
    order.set_first(e, next_bottom);
    order.set_second(p, f);
    order.set_first(f, p);
    ++next_bottom;
  }
  if (method % 10 <= 0) return;
  // Never-started rows in ascending equation order, as the general method expects them.
  for (int32_t a = last_orderable + 1, b = n; a < b; ++a, --b) {
    const int32_t ea = order.second(a), eb = order.second(b);
    order.set_second(a, eb);
    order.set_first(eb, a);
    order.set_second(b, ea);
    order.set_first(ea, b);
  }
}

void w6vmor(int32_t ngroups, lumexa::View1<const int32_t> count, OrderPairs order, lumexa::View1<const int32_t> code) {
  int64_t p = 1;
  order.set(1, 0, 1);
  for (int32_t g = 1; g <= ngroups; ++g) {
    const int32_t mark = code(g) == -999 ? -g : g;
    for (int32_t k = 1; k <= count(g); ++k) {
      ++p;
      order.set(p, mark, static_cast<int32_t>(p));
    }
  }
}

void w6vxxi(lumexa::View1<double> vec, lumexa::View1<double> scratch, OrderPairs order, int32_t n) {
  if (n < 2) return;
  for (int32_t p = 2; p <= n; ++p) scratch(p) = vec(p);
  for (int32_t p = 2; p <= n; ++p) {
    const int32_t e = order.second(p);
    if (e >= 2 && e <= n) vec(e) = scratch(p);
  }
}

void w6vmetis() {
  error_handler_type::add(error_handler_type::einfo,
                          error_handler_type::Msg("MeTis routines not available").type(999).fatal(true).routine(
                              "W6VMETIS"));
}

}  // namespace mme
