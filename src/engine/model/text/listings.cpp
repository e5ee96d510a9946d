/*
 * Writes the engine's numeric listings, timing lines among them, to the diagnostic output,
 * whatever the unit number. Each line is built from the Fortran edits or from a whole format text.
 * The span overload of w6vpll wraps its arrays in a row reader and hands them to the StoreRows
 * version. w6vtme reads the process CPU clock and the OpenMP wall clock for w6vtme_at, which keeps
 * the running marks in a Timecall.
 */
#include "engine/model/text/listings.h"

#include <omp.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "engine/model/text/diagnostic_output.h"
#include "engine/model/state/fit_context.h"
#include "engine/model/text/fortran_format.h"
#include "engine/model/arrays/padded_text.h"

namespace {

namespace ff = lumexa::fortran;
using lumexa::ConstSpan1;

constexpr std::size_t kLabelLen = 10;

// Every unit number stands for the engine's listing output.
std::ostream& listing(int32_t /*unit*/) { return lumexa::diagnostic_output(); }

std::string label10(std::string_view label) { return lumexa::pad_to(label, kLabelLen); }

void write_formatted(std::ostream& os, std::string_view format, const std::vector<ff::Item>& items) {
  // An invalid format or a mismatched item writes nothing at all.
  if (const std::optional<std::string> text = ff::write(format, items)) os << *text;
}

// Lines of "<I4 lead>" and up to 7 (I4 index, 1X, G12.5 value) pairs.
void pair_lines(std::ostream& os, int32_t lead, const std::vector<std::pair<int32_t, double>>& cells,
                bool skip_lone_low_column) {
  // Seven pairs go on each line, after lead under I4, so a full line is 123 characters. With
  // skip_lone_low_column, a final chunk holding a single cell whose column is 1 or less is left
  // out.
  for (std::size_t s = 0; s < cells.size(); s += 7) {
    const std::size_t e = std::min(cells.size(), s + 7);
    if (skip_lone_low_column && e - s == 1 && cells[s].first <= 1) continue;
    std::string line = ff::edit_i(lead, 4);
    for (std::size_t k = s; k < e; ++k) line += ff::edit_i(cells[k].first, 4) + " " + ff::edit_g(cells[k].second, 12, 5);
    os << line << '\n';
  }
}

}  // namespace

// Prints up to 91 values, no more than the span holds, as a lower triangle: row r holds r values,
// and rows 1 to 13 take 91. Row 1 is one G13.6 value and the label. Row 8 narrows its first 5
// values, row 9 its first 7. From row 10 the first 8 values use F7.2, and from row 11 the eleventh
// value onward goes on a continuation line.
void w6vplt(std::string_view label, ConstSpan1<double> values, int32_t n, int32_t unit) {
  std::ostream& os = listing(unit);
  const int64_t m = std::min<int64_t>({n, 91, values.size()});
  int64_t next = 1;  // next value to print
  auto g = [&](int w, int d) { return ff::edit_g(values(next++), w, d); };
  for (int64_t row = 1; row <= 13 && next <= m; ++row) {
    const int64_t take = std::min(row, m - next + 1);
    std::string line = " ";
    if (row == 1) {
      line += g(13, 6) + ff::edit_a(label10(label), 10);
    } else {
      for (int64_t k = 1; k <= take; ++k) {
        if (row == 8 && k <= 5) {
          line += g(10, 3);
        } else if (row == 9 && k <= 7) {
          line += g(9, 2);
        } else if (row >= 10 && k <= 8) {
          line += ff::edit_f(values(next++), 7, 2);
        } else {
          line += g(12, 5);
        }
        if (row >= 11 && k == 10 && take > 10) {
          os << line << '\n';
          line = " ";
        }
      }
    }
    os << line << '\n';
    // A blank line follows when the last value completes its row.
    if (take == row && next > m) os << '\n';
  }
}

void w6vplt(std::string_view label, const double* values, int32_t n, int32_t unit) {
  // A null pointer becomes an empty span, so nothing is printed.
  w6vplt(label, ConstSpan1<double>(values, values != nullptr ? std::min<int64_t>(n, 91) : 0), n, unit);
}

void w6vpdpv(std::string_view label, const double* values, int64_t length, int32_t unit, int32_t count) {
  // At most 700 values, and no more than count or length. With a null pointer or a count of 0 or
  // less only the label line is written.
  const int64_t m = values != nullptr ? std::max<int64_t>(0, std::min<int64_t>({count, 700, length})) : 0;
  std::vector<ff::Item> items{label10(label)};
  for (int64_t i = 0; i < m; ++i) items.emplace_back(values[i]);
  // The first record holds the label and 6 values; reversion to the last group gives 7 per line
  // after that, so 20 values take 3 lines.
  write_formatted(listing(unit), "(1X,A10,2X,6G12.5/(1X,7G12.5))", items);
}

void w6vpiv(std::string_view label, const int32_t* values, int32_t length, int32_t unit, int32_t count) {
  const int64_t m = values != nullptr ? std::max<int64_t>(0, std::min<int64_t>({count, 700, length})) : 0;
  std::vector<ff::Item> items{label10(label)};
  for (int64_t i = 0; i < m; ++i) items.emplace_back(static_cast<long long>(values[i]));
  // Same layout for integers: the label and 5 values, then 7 per line.
  write_formatted(listing(unit), "(' Vector ',A10,2X,5I10/(1X,7I10))", items);
}

void w6vpll(std::string_view label, ConstSpan1<double> dense, const StoreRows& rows, int32_t nd, int32_t ne,
            int32_t unit) {
  std::ostream& os = listing(unit);
  if (nd >= 1) {
    // The dense part is a packed lower triangle of nd rows, nd(nd+1)/2 values. When nd exceeds 15
    // only the first 28 values, rows 1 to 7, are printed. Rows 2 to 12 wrap at 6 values per line,
    // and later rows at 7 under G11.4.
    const int64_t e = static_cast<int64_t>(nd) * (nd + 1) / 2;
    const int64_t d = nd <= 15 ? e : 28;
    const int64_t avail = std::min(d, dense.size());
    int64_t next = 1;
    for (int64_t row = 1; next <= avail; ++row) {
      const int per_line = row == 1 ? 1 : (row <= 12 ? 6 : 7);
      int64_t left = row;
      while (left > 0 && next <= avail) {
        std::string line = " ";
        for (int k = 0; k < per_line && left > 0 && next <= avail; ++k, --left) {
          const double v = dense(next++);
          line += row == 1 ? ff::edit_g(v, 13, 6) + ff::edit_a(label10(label), 10)
                           : (row <= 12 ? ff::edit_g(v, 13, 5) : ff::edit_g(v, 11, 4));
        }
        os << line << '\n';
      }
    }
    // When the triangle was cut and nd < 70, the first value of each row from 2 on is listed as
    // (row, value) pairs. Row i starts at i(i-1)/2 + 1 in the packed order, e.g. row 3 at 4.
    if (d < e && nd < 70) {
      std::vector<std::pair<int32_t, double>> column;
      for (int32_t i = 2; i <= nd; ++i) {
        const int64_t at = static_cast<int64_t>(i) * (i - 1) / 2 + 1;
        if (at > dense.size()) break;
        column.emplace_back(i, dense(at));
      }
      pair_lines(os, 1, column, false);
    }
  }
  if (ne <= nd) return;
  // Rows nd+1 to ne are printed from the store, but only the first 40 when there are 90 or more.
  const int64_t count = (ne - nd) < 90 ? (ne - nd) : 40;
  std::vector<std::pair<int32_t, double>> cells;
  for (int64_t i = nd + 1; i <= nd + count; ++i) {
    // row appends, so the cells are cleared before each row.
    cells.clear();
    rows.row(static_cast<int32_t>(i), cells);
    pair_lines(os, static_cast<int32_t>(i), cells, true);
  }
}

void w6vpll(std::string_view label, ConstSpan1<double> dense, ConstSpan1<double> sparse_values,
            ConstSpan1<int32_t> cell_pairs, int32_t nd, int32_t ne, int32_t row_mode, ConstSpan1<int64_t> row_keys,
            int32_t unit) {
  // Chained rows from their head cells (mode 0) or contiguous rows from their keys.
  class SpanRows : public StoreRows {
   public:
    // Cells are numbered from 1 and hold a (column, next) pair each; the cell count is the smaller
    // of the pair count and the value count.
    SpanRows(ConstSpan1<double> v, ConstSpan1<int32_t> p, int32_t nd, int32_t mode, ConstSpan1<int64_t> keys)
        : v_(v), p_(p), nd_(nd), mode_(mode), keys_(keys), ncell_(std::min(p.size() / 2, v.size())) {}
    void row(int32_t i, std::vector<std::pair<int32_t, double>>& cells) const override {
      if (mode_ == 0) {
        // A chain longer than the store has a cycle; it ends there.
        for (int64_t c = i - nd_; c >= 1 && c <= ncell_ && static_cast<int64_t>(cells.size()) < ncell_; c = next(c))
          cells.emplace_back(column(c), v_(c));
      } else if (i <= keys_.size()) {
        // The low 32 bits of the row's key, read as signed, name the row's first cell.
        int64_t c = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(keys_(i)) & 0xffffffffU));
        while (c >= 1 && c <= ncell_) {
          cells.emplace_back(column(c), v_(c));
          // From that cell the walk steps to lower cell numbers while the column keeps rising, and
          // stops after a cell whose column is i or more.
          if (column(c) >= i || c - 1 < 1 || column(c - 1) <= column(c)) break;
          --c;
        }
      }
    }

   private:
    int32_t column(int64_t c) const { return p_(2 * c - 1); }
    int32_t next(int64_t c) const { return p_(2 * c); }
    ConstSpan1<double> v_;
    ConstSpan1<int32_t> p_;
    int32_t nd_, mode_;
    ConstSpan1<int64_t> keys_;
    int64_t ncell_;
  };
  if (row_mode < 0) {
    // A negative row_mode prints the dense part only: ne is passed as nd, so no sparse rows
    // follow.
    w6vpll(label, dense, SpanRows(sparse_values, cell_pairs, nd, 0, row_keys), nd, nd, unit);
    return;
  }
  w6vpll(label, dense, SpanRows(sparse_values, cell_pairs, nd, row_mode, row_keys), nd, ne, unit);
}

void w6vtme_at(lumexa::FitContext::Timecall& tc, int32_t unit, std::string_view label, float cpu_seconds,
               double wall_seconds) {
  tc.now_time = cpu_seconds;
  tc.wctime = wall_seconds;
  // The start label resets the start and last marks of both clocks and arms the header, printing
  // nothing.
  if (lumexa::text_equal(label, "Varoka Started")) {
    tc.start_time = tc.last_time = tc.now_time;
    tc.wcstart = tc.wclast = tc.wctime;
    tc.headout = true;
    return;
  }
  std::ostream& os = listing(unit);
  // The header goes out on the first call after the start, even when that call's own line is then
  // skipped.
  if (tc.headout) {
    os << " >> >>      Varoka Process        CPU_time     SumCPU        Clock   SumClock\n";
    tc.headout = false;
  }
  const std::string_view head = label.substr(0, std::min<std::size_t>(6, label.size()));
  const bool forced = label.size() >= 6 && (head == "Finish" || head == " Itera");
  // A line needs at least 0.05 CPU seconds since the last printed one, unless the label starts
  // with "Finish" or " Itera". A skipped call leaves the last marks alone, so its time adds to the
  // next printed step.
  if (!(tc.now_time >= tc.last_time + 0.05F) && !forced) return;
  const double t = tc.wctime - tc.wcstart;
  std::string line = " >> >>" + ff::edit_a(label, 20);
  const float cpu_step = tc.now_time - tc.last_time;
  const float cpu_sum = tc.now_time - tc.start_time;
  const double wall_step = tc.wctime - tc.wclast;
  // Past 6000 seconds of wall time since the start, the columns switch to minutes. Past 9999999
  // minutes the wall columns use E12.6, since they would no longer fit F11.3.
  if (t > 6000) {
    line += ": min" + ff::edit_f(cpu_step / 60.0F, 11, 3) + ff::edit_f(cpu_sum / 60.0F, 11, 3);
    if (t / 60 > 9999999) {
      line += "  " + ff::edit_e(wall_step / 60, 12, 6) + "  " + ff::edit_e(t / 60, 12, 6);
    } else {
      line += "  " + ff::edit_f(wall_step / 60, 11, 3) + ff::edit_f(t / 60, 11, 3);
    }
  } else {
    line += ": sec" + ff::edit_f(cpu_step, 11, 2) + ff::edit_f(cpu_sum, 11, 2) + "  " + ff::edit_f(wall_step, 11, 2) +
            ff::edit_f(t, 11, 2);
  }
  os << line << '\n';
  tc.last_time = tc.now_time;
  tc.wclast = tc.wctime;
}

void w6vtme(lumexa::FitContext::Timecall& clocks, int32_t unit, std::string_view label) {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  // The CPU time of the whole process, all threads included, as float seconds.
  const float cpu = static_cast<float>(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9);
  w6vtme_at(clocks, unit, label, cpu, omp_get_wtime());
}
