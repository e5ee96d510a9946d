#include "tools/a_inverse_kernel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace lumexa::tools {

namespace {

constexpr double kMinMendelianVariance = 5e-6;
constexpr double kMaxInbreeding = 0.99999;
// Beyond this many halvings F <- (1 + F)/2 no longer changes, so larger counts give the same F.
constexpr int64_t kMaxGenerations = 4096;

// trunc(x) as a count; NaN counts as 0 and huge values are held at the cap, where the
// recurrences they drive have long reached their fixed point.
int64_t trunc_count(double x) {
  if (!(x == x)) return 0;
  if (x >= static_cast<double>(kMaxGenerations)) return kMaxGenerations;
  if (x <= -static_cast<double>(kMaxGenerations)) return -kMaxGenerations;
  return static_cast<int64_t>(x);
}

double self_generations(double f, int64_t n) {
  for (int64_t k = 0; k < n; ++k) f = (1.0 + f) * 0.5;
  return f;
}

// The sparse lower triangle: cell c holds (column, next) at pairs(2c-1), pairs(2c) and its value
// at values(c); cell r heads row r and never moves. When `diag` is given it holds the cell of
// each row's diagonal (the last of its chain), so that adding to a diagonal needs no walk along
// the rows of parents with many mates.
struct CellStore {
  View1<int32_t> pairs;
  View1<double> values;
  int64_t& nused;
  View1<int32_t> diag;

  int32_t& col(int64_t c) const { return pairs(2 * c - 1); }
  int32_t& next(int64_t c) const { return pairs(2 * c); }
  bool tracks_diag() const { return diag.data() != nullptr; }

  void start_row(int32_t r, double v) const {
    col(r) = r;
    next(r) = 0;
    values(r) = v;
    if (tracks_diag()) diag(r) = r;
  }

  // Adds v at column c of row r, walking from `from`, a cell of that row at or before column c;
  // returns the cell that holds column c, where a later insertion of a larger column of the
  // same row may resume.
  int64_t add(int32_t r, int64_t from, int32_t c, double v) const {
    if (c == r && tracks_diag()) {
      values(diag(r)) += v;
      return diag(r);
    }
    int64_t cell = from;
    while (col(cell) < c && next(cell) != 0) cell = next(cell);
    if (col(cell) == c) {
      values(cell) += v;
      return cell;
    }
    const int64_t fresh = ++nused;
    col(fresh) = col(cell);
    next(fresh) = next(cell);
    values(fresh) = values(cell);
    col(cell) = c;
    next(cell) = static_cast<int32_t>(fresh);
    values(cell) = v;
    if (tracks_diag() && col(fresh) == r) diag(r) = static_cast<int32_t>(fresh);
    return cell;
  }
};

// Rows still to visit in an ancestor trace, largest first: a binary max-heap in `heap`.
struct AncestorQueue {
  View1<int32_t> heap;
  int64_t pending = 0;

  void push(int32_t j) {
    int64_t pos = ++pending;
    while (pos > 1 && heap(pos / 2) < j) {
      heap(pos) = heap(pos / 2);
      pos /= 2;
    }
    heap(pos) = j;
  }
  int32_t pop() {
    const int32_t top = heap(1);
    const int32_t last = heap(pending--);
    int64_t pos = 1;
    while (2 * pos <= pending) {
      int64_t child = 2 * pos;
      if (child < pending && heap(child + 1) > heap(child)) ++child;
      if (heap(child) <= last) break;
      heap(pos) = heap(child);
      pos = child;
    }
    if (pending > 0) heap(pos) = last;
    return top;
  }
};

void report(const AigNoteSink& sink, int32_t type, const char* text) {
  if (sink.note != nullptr) sink.note(sink.context, type, text);
}

// One individual's contributions (`w6vllin`); at most three new cells.
void w6vllin(const CellStore& cs, int32_t i, int32_t p1, int32_t p2, double c1, double c2,
             double dinv, int32_t mgs) {
  const double D = dinv;
  cs.start_row(i, D);
  if (p1 <= 0) {
    if (p2 > 0) {
      cs.add(p2, p2, p2, c2 * c2 * D);
      cs.add(i, i, p2, -c2 * D);
    }
  } else if (p1 == p2) {
    const double c = mgs == 1 ? c1 + c2 : 1.0;
    cs.add(p1, p1, p1, c * c * D);
    cs.add(i, i, p1, -c * D);
  } else if (p2 <= 0) {
    cs.add(p1, p1, p1, c1 * c1 * D);
    cs.add(i, i, p1, -c1 * D);
  } else {
    const int32_t a = std::max(p1, p2);
    const int32_t b = std::min(p1, p2);
    cs.add(p1, p1, p1, c1 * c1 * D);
    cs.add(p2, p2, p2, c2 * c2 * D);
    cs.add(a, a, b, c1 * c2 * D);
    // Ascending columns, the second walk resuming where the first ended.
    if (p1 < p2) {
      const int64_t at = cs.add(i, i, p1, -c1 * D);
      cs.add(i, at, p2, -c2 * D);
    } else {
      const int64_t at = cs.add(i, i, p2, -c2 * D);
      cs.add(i, at, p1, -c1 * D);
    }
  }
}

}  // namespace

int32_t aig_first_bad_row(int32_t nan, int32_t groups, View1<const int32_t> ped) {
  for (int32_t r = 1; r <= nan; ++r) {
    const int32_t p1 = ped(2 * static_cast<int64_t>(r) - 1);
    const int32_t p2 = ped(2 * static_cast<int64_t>(r));
    if (p1 < 0 || p1 >= r || p2 < 0 || p2 >= r) return r;
    if (r <= groups && (p1 != 0 || p2 != 0)) return r;
  }
  return 0;
}

void w6vaig(View1<int32_t> pairs, View1<double> values, int64_t cap, int32_t nan, int64_t& nused,
            double& logdet, double selfing, int32_t mgs, int32_t ibl, double inBreed, int32_t xlink,
            int32_t fmode, View1<const int32_t> ped, int32_t groups, double groupOffset,
            View1<double> fgsx, View1<double> F, View1<double> l, View1<double> d, View1<int32_t> L,
            View1<int32_t> stack1, View1<int32_t> /*stack2*/, View1<const int32_t> sex,
            int32_t& code, const AigNoteSink& sink, View1<int32_t> diag_cell) {
  code = 0;
  nused = nan;
  logdet = 0.0;
  if (cap < nan || groups < 0 || groups > nan) {
    code = std::max(groups, 0) + 1;
    return;
  }
  const CellStore cs{pairs, values, nused, diag_cell.size() >= nan ? diag_cell : View1<int32_t>()};
  auto P1 = [&](int64_t r) { return ped(2 * r - 1); };
  auto P2 = [&](int64_t r) { return ped(2 * r); };

  // Coefficients of the first and second parent for sex codes 1 and 2.
  const double sex_table[2][2] = {{0.0, 0.5}, {1.0, 0.5}};
  double c1 = 0.5;
  double c2 = mgs == 1 ? 0.25 : 0.5;
  double halving[11] = {0.0};
  if (fmode > 0) {
    for (int k = 1; k <= 10; ++k) halving[k] = std::ldexp(1.0, -k);
  }
  const double s = selfing;
  const double hs = (1.0 + s) / 2.0;
  const double qs = (1.0 + s * s) / 4.0;

  for (int32_t r = 1; r <= nan; ++r) {
    F(r) = 0.0;
    l(r) = 0.0;
    stack1(r) = 0;
  }
  F(0) = -1.0;
  for (int32_t g = 1; g <= groups; ++g) {
    L(g) = 0;
    F(g) = -1.0;
    d(g) = 0.0;
    fgsx(g) = 1.0;
    cs.start_row(g, groupOffset > 0.0 ? groupOffset : 0.0);
  }
  // Inbred lines keep their second path coefficients in fgsx, which they do not read otherwise.
  if (ibl == 1) {
    for (int32_t r = 1; r <= nan; ++r) fgsx(r) = 0.0;
  }
  logdet = groupOffset > 0.0 ? -groups * std::log(groupOffset) : 0.0;
  nused = nan;

  for (int32_t i = groups + 1; i <= nan; ++i) {
    // An individual takes at most three new cells.
    if (nused + 3 > cap) {
      code = i;
      return;
    }
    cs.start_row(i, 0.0);
    const int32_t p1 = P1(i);
    const int32_t p2 = P2(i);
    if (p1 < 0 || p1 >= i || p2 < 0 || p2 >= i) {
      code = i;
      return;
    }
    if (groups > 0 && p1 == 0) {
      code = i;
      return;
    }
    L(i) = 0;

    double di = 0.0;
    double Fi = 0.0;
    bool trace = false;
    double start = -1.0;

    if (ibl == 1) {
      Fi = inBreed;
      if (p1 == p2 && p1 > 0) {
        code = i;
        return;
      }
      if (p1 == 0 && p2 == 0) {
        di = 2.0;
      } else if (p1 == 0 || p2 == 0) {
        di = 1.5;
      } else {
        // Coancestry of the two lines, A[p1, p2] / 2 of the lines' relationship matrix
        // A = T D T' (every line has A[i, i] = 2). Summing the weighted paths one by one costs
        // exponential time in the depth of the pedigree; instead one trace from both parents
        // carries each ancestor's path coefficients (u from p1 in l, v from p2 in fgsx, both
        // zero between individuals) and visits it once, from the largest row down, adding
        // u v d / 2. A group is a base line, with d = 2.
        double rsum = 0.0;
        AncestorQueue queue{L};
        auto reach = [&](int32_t j, double cu, double cv) {
          l(j) += cu;
          fgsx(j) += cv;
          if (stack1(j) != i) {
            stack1(j) = i;
            queue.push(j);
          }
        };
        reach(p1, 1.0, 0.0);
        reach(p2, 0.0, 1.0);
        while (queue.pending > 0) {
          const int32_t k = queue.pop();
          const double u = l(k);
          const double v = fgsx(k);
          l(k) = 0.0;
          fgsx(k) = 0.0;
          rsum += 0.5 * u * v * (k <= groups ? 2.0 : d(k));
          if (P1(k) > 0) reach(P1(k), 0.5 * u, 0.5 * v);
          if (P2(k) > 0) reach(P2(k), 0.5 * u, 0.5 * v);
        }
        di = 1.0 - rsum;
      }
    } else if (xlink > 0) {
      const int32_t own = sex(i);
      if (own != 1 && own != 2) {
        report(sink, 4, "Invalid Sex Code in pedigree field 4");
        code = i;
        return;
      }
      c1 = sex_table[own - 1][0];
      c2 = sex_table[own - 1][1];
      F(i) = 0.0;
      if (p1 == 0 && p2 == 0) {
        di = own == 1 ? 1.5 - 1.0 : 1.5 - 0.5;
      } else if (p2 == 0) {
        if (sex(p1) != 1) {
          code = i;
          return;
        }
        di = 0.5;
      } else if (p1 == 0 && own == 2) {
        if (sex(p2) != 2) {
          code = i;
          return;
        }
        di = (3.0 - F(p2)) / 4.0;
      } else {
        if ((p1 > groups && sex(p1) != 1) || (p2 > groups && sex(p2) != 2)) {
          code = i;
          return;
        }
        di = (1.0 - F(p2)) / 4.0;
      }
      if (static_cast<int64_t>(p1) * p2 == 0) {
        Fi = 0.0;
      } else {
        trace = true;
        start = own == 1 ? -0.5 : -1.0;
      }
    } else if (p1 == 0 && p2 == 0) {
      Fi = 0.0;
      if (fmode > 0 && fgsx(i) > 0.0) {
        if (fgsx(i) <= 1.0) {
          Fi = fgsx(i);
        } else if (fgsx(i) <= 10.0) {
          Fi = 1.0 - halving[trunc_count(fgsx(i))];
        } else {
          Fi = 1.0 - halving[10];
        }
      }
      di = 1.0 + Fi;
    } else if (p2 == 0 && p1 > 0 && selfing > 0.0) {
      c1 = hs;
      Fi = s * (1.0 + F(p1)) / 2.0;
      di = 1.0 - qs * (1.0 + F(p1));
    } else if (fmode > 0) {
      c1 = 0.5;
      di = 0.5 - (F(p1) + F(p2)) / 4.0;
      if (p1 == 0 || p2 == 0) {
        const double f0 = fgsx(i) < 1.0 ? fgsx(i) : self_generations(0.0, trunc_count(fgsx(i)));
        di += f0;
        F(i) = f0;
        Fi = f0;
      } else {
        trace = true;
      }
    } else {
      if (mgs == 0) {
        c1 = 0.5;
        di = 0.5 - (F(p1) + F(p2)) / 4.0;
      } else {
        di = (11.0 - F(p2) - 4.0 * F(p1)) / 16.0;
      }
      if (std::min(p1, p2) == 0) {
        Fi = fmode == 0 ? inBreed : F(i);
      } else if (xlink == 0 && fmode == 0 && i >= 2 && p1 == P1(i - 1) && p2 == P2(i - 1)) {
        Fi = F(i - 1);
      } else {
        trace = true;
      }
    }

    if (trace) {
      // Ancestors are visited once each, from the largest row down; contributions to an
      // ancestor's coefficient therefore arrive in the same order as with a sorted list. A
      // binary max-heap in L holds the pending rows; stack1 marks the rows already queued for
      // this individual.
      d(i) = di;
      double acc = start;
      l(i) = 1.0;
      stack1(i) = i;
      AncestorQueue queue{L};
      auto add_entry = [&](int32_t j, double v) {
        l(j) += v;
        if (stack1(j) != i) {
          stack1(j) = i;
          queue.push(j);
        }
      };
      queue.push(i);
      while (queue.pending > 0) {
        const int32_t k = queue.pop();
        const double lk = l(k);
        const int32_t q1 = P1(k);
        const int32_t q2 = P2(k);
        double e1, e2;
        if (xlink > 0 && k > groups) {
          e1 = lk * sex_table[sex(k) - 1][0];
          e2 = lk * sex_table[sex(k) - 1][1];
        } else {
          e1 = lk * c1;
          e2 = lk * c2;
          // A single known first parent carries the selfing coefficient; the sex-linked rule
          // keeps its own coefficient, the one its matrix rows use.
          if (q2 == 0) e1 = hs * lk;
        }
        if (q2 > q1 && q1 > 0) {
          add_entry(q2, e2);
          add_entry(q1, e1);
        } else if (q1 > 0 && q2 == q1 + mgs) {
          add_entry(q1, lk);
        } else if (q1 > 0 && q2 <= 0) {
          add_entry(q1, e1);
        } else if (q1 >= q2 && q2 > 0) {
          add_entry(q1, e1);
          add_entry(q2, e2);
        } else if (q1 <= 0 && q2 > 0) {
          add_entry(q2, e2);
        }
        acc += lk * lk * d(k);
        l(k) = 0.0;
      }
      Fi = acc;
      if (fmode > 0) {
        const int64_t n = trunc_count(fgsx(i));
        const double fnew = n >= 1 ? self_generations(Fi, n) : std::max(Fi, fgsx(i));
        di = di - Fi + fnew;
        Fi = fnew;
      }
    }

    d(i) = di;
    const double dstar = std::max(di, kMinMendelianVariance);
    if (Fi > kMaxInbreeding) Fi = kMaxInbreeding;
    F(i) = Fi;
    logdet = logdet - std::log(1.0 / dstar);
    w6vllin(cs, i, p1, p2, c1, c2, 1.0 / dstar, mgs);
  }

  if (groupOffset <= 0.0) {
    int32_t last = 0;
    char text[80];
    for (int32_t g = 1; g <= groups; ++g) {
      if (cs.col(g) != g) {
        report(sink, 2, "Possible error in genetic group pedigree.");
        continue;
      }
      if (values(g) != 0.0 || groupOffset < 0.0) continue;
      if (g <= last + 2) {
        std::snprintf(text, sizeof text, " Empty Genetic Group %d", g);
        report(sink, 1, text);
        continue;
      }
      if (nused + (g - last - 1) > cap) {
        code = g;
        return;
      }
      // Row g becomes the constraint row: 1.0 on groups last+1..g-1, 0.0 on its diagonal.
      cs.col(g) = last + 1;
      values(g) = 1.0;
      int64_t prev = g;
      for (int32_t c = last + 2; c <= g; ++c) {
        const int64_t fresh = ++nused;
        cs.next(prev) = static_cast<int32_t>(fresh);
        cs.col(fresh) = c;
        values(fresh) = c < g ? 1.0 : 0.0;
        prev = fresh;
      }
      cs.next(prev) = 0;
      std::snprintf(text, sizeof text, " Empty Genetic Group %d generated a Constraint", g);
      report(sink, 2, text);
      last = g;
    }
  }
}

}  // namespace lumexa::tools
