/*
 * Writes the iteration's labelled diagnostic lines. Each writer builds one string and sends it
 * with a newline to lumexa::diagnostic_output, so every line is written whole. Numbers pass
 * through number(): whole values below 1e15 print as integers and the rest with 10 significant
 * digits. store adapts an mme::Store to the StoreRows interface of w6vpll. It reads either the
 * linked cell chains or contiguous row ranges.
 */
#include "engine/fit/iteration_listing.h"

#include <cmath>
#include <ostream>
#include <sstream>
#include <string>

#include "engine/model/text/diagnostic_output.h"
#include "engine/model/text/listings.h"

namespace iteration_listing {

namespace {

std::string number(double x) {
  std::ostringstream s;
  // 3.0 prints "3" and 2.5 prints "2.5". The 1e15 bound keeps the cast within long long, and
  // non-finite values go to the stream as they are.
  if (std::isfinite(x) && x == std::floor(x) && std::fabs(x) < 1e15) {
    s << static_cast<long long>(x);
  } else {
    s.precision(10);
    s << x;
  }
  return s.str();
}

}  // namespace

void values(std::string_view label, std::initializer_list<double> xs) {
  std::string line(label);
  for (double x : xs) line += ' ' + number(x);
  lumexa::diagnostic_output() << line << '\n';
}

void vector(std::string_view label, lumexa::View1<const double> v, int64_t count) {
  std::string line(label);
  // A count larger than the view is clamped. Indexing starts from lbound, so views with any base
  // work.
  const int64_t n = std::min<int64_t>(count, v.size());
  for (int64_t i = 0; i < n; ++i) line += ' ' + number(v(v.lbound() + i));
  lumexa::diagnostic_output() << line << '\n';
}

void vector(std::string_view label, lumexa::View1<const int32_t> v, int64_t count) {
  std::string line(label);
  const int64_t n = std::min<int64_t>(count, v.size());
  for (int64_t i = 0; i < n; ++i) line += ' ' + std::to_string(v(v.lbound() + i));
  lumexa::diagnostic_output() << line << '\n';
}

void order_lines(mme::OrderPairs order, int32_t ndense, int32_t neq) {
  // The loop reads pairs up to position neq - 1, so an order with fewer than neq pairs is not
  // listed.
  if (neq > 198 || order.pairs() < neq) return;
  std::string terms(" EQ"), eqs(" EQ");
  for (int32_t p = std::max(ndense, 1); p <= neq - 1; ++p) {
    terms += ' ' + std::to_string(order.first(p));
    eqs += ' ' + std::to_string(order.second(p));
  }
  lumexa::diagnostic_output() << terms << '\n' << eqs << '\n';
}

void store_use(bool colon, int32_t section, int64_t records, int64_t cells, int64_t capacity) {
  // The percentage is rounded to two decimals: 250 cells of 1000 give 25; zero capacity gives 0.
  const double pct = capacity > 0 ? 100.0 * static_cast<double>(cells) / static_cast<double>(capacity) : 0.0;
  values(colon ? "SSP: IS NR LX MX %" : "SSP IS NR LX MX %",
         {static_cast<double>(section), static_cast<double>(records), static_cast<double>(cells),
          static_cast<double>(capacity), std::round(pct * 100.0) / 100.0});
}

void store(std::string_view label, const mme::Store& s, lumexa::View1<const int64_t> ends) {
  class Rows : public StoreRows {
   public:
    Rows(const mme::Store& s, lumexa::View1<const int64_t> ends) : s_(s), ends_(ends) {}
    void row(int32_t i, std::vector<std::pair<int32_t, double>>& cells) const override {
      const int64_t room = s_.room();
      // Empty ends select the chained layout; otherwise rows are contiguous ranges.
      if (ends_.size() == 0) {
        // A chain longer than the store has a cycle; it ends there.
        for (int64_t c = s_.head(i); c >= 1 && c <= room && static_cast<int64_t>(cells.size()) < room;
             c = s_.links.next(c))
          cells.emplace_back(s_.links.col(c), s_.vals(c));
        return;
      }
      // Both ends(i - 1) and ends(i) must lie inside the view.
      if (i - 1 < ends_.lbound() || i > ends_.ubound()) return;
      // Walks down from the row's top cell. For example, ends(i - 1)=10 and ends(i)=14 list cells
      // 14, 13, 12, 11. The top is clamped to the store's room.
      for (int64_t c = std::min(ends_(i), room); c > ends_(i - 1) && c >= 1; --c)
        cells.emplace_back(s_.links.col(c), s_.vals(c));
    }

   private:
    const mme::Store& s_;
    lumexa::View1<const int64_t> ends_;
  };
  w6vpll(label, lumexa::ConstSpan1<double>(s.dense.data(), s.dense.size()), Rows(s, ends), s.ndense, s.n,
         lumexa::kDiagnosticUnit);
}

void write_row(int32_t i, lumexa::View1<const double> packed, int32_t n) {
  // Nothing is written unless the view holds the whole packed matrix.
  if (i < 1 || i > n || packed.size() < static_cast<int64_t>(n) * (n + 1) / 2) return;
  lumexa::diagnostic_output() << " Y row " << i << '\n';
  std::string line;
  for (int32_t j = 1; j <= n; ++j) line += ' ' + number(packed(packed.lbound() + lumexa::packed_index(i, j) - 1));
  lumexa::diagnostic_output() << line << '\n';
}

void loglik_lines(const LoglikLine& l) {
  const double k = l.k, nedf = l.nedf;
  if (l.several) {
    // A non-positive nedf uses nu = 1, so the division and logarithm stay defined.
    const double nu = l.nedf > 0 ? nedf : 1.0;
    const double part = -0.5 * nu * std::log(std::fabs(l.ypy) / nu);
    values("LogL", {k, nedf, l.L, l.ypy, part, l.L - part});
  } else if (l.fixed_scale) {
    values("LogL", {k, nedf, l.L, l.ypy, l.L + 0.5 * l.ypy});
  }
  std::string line = "LogL " + number(k) + ' ' + number(nedf) + ' ' + number(l.L) + ' ' + number(l.sigma2);
  // Working variables whose parameter falls outside gamma are skipped, so the line can hold fewer
  // than nwv values.
  for (int32_t w = 1; w <= l.nwv && w <= l.param_of.size(); ++w) {
    const int32_t p = l.param_of(w);
    if (p >= 1 && p <= l.gamma.size()) line += ' ' + number(l.gamma(p));
  }
  lumexa::diagnostic_output() << line << '\n';
}

}  // namespace iteration_listing
