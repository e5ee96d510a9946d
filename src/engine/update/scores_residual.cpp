#include "engine/model/messages/fault_codes.h"
#include "engine/update/scores_residual.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/equations/elimination_kernels.h"
#include "engine/equations/ginverse_insert.h"
#include "engine/model/messages/core_messages.h"
#include "engine/setup/codes.h"
#include "engine/setup/known_structures.h"
#include "engine/update/scores_multivariate.h"
#include "engine/update/scores_xfa.h"

namespace scores {

using lumexa::View1;

namespace {


// Fixed-type (C), power-of-distance (L) and U parameters take no trace term. The range of a
// range-family metric (X) and the Matern range, smoothness and anisotropy (Y, N, A, D) are
// correlation parameters like any other: skipping them would leave their scores at 0 while the
// Newton step still moves them through the AI matrix's cross terms.
bool skips_score(int32_t type) { return type == 4 || type == 6 || type == 7; }

int32_t not_yet(error_handler_type::error_handler& err, int32_t& fault, const std::string& what) {
  w6vrefuse(err, " W6VSCR scores of " + what + " not yet available");
  return w6vflt(fault, fault_codes::kScoreNotYet);
}

int32_t no_room(error_handler_type::error_handler& err, int32_t& fault) {
  w6verror(err, "Rscore: Varoka prefers  I x US R structures for MultiVariate data", 2);
  return w6vflt(fault, fault_codes::kResidualSection);
}

enum class Kind { identity, known, general };

// One record's design entries: positions first .. last of x and ix.
struct Entries {
  int64_t first = 0, last = -1;
};

Entries entries_of(const ScrArgs& a, int64_t r) {
  Entries en;
  const int64_t p = a.start(r);
  if (p < 1 || p > a.ix.size() || p > a.x.size()) return en;
  en.first = p + 1;
  en.last = p;
  int32_t prev = a.ix(p);
  for (int64_t i = p + 1; i <= a.ix.size() && i <= a.x.size() && a.ix(i) > prev; ++i) {
    prev = a.ix(i);
    en.last = i;
  }
  return en;
}

// ms(1..count) = 0 in runs shared among threads: on a large model these are the cells of Ci, and
// one thread clearing them alone held up the others every iteration.
void clear_in_runs(View1<double> ms, int64_t count, int32_t threads, int64_t grain) {
  const int32_t pieces = thread_team::for_work(threads, count, grain);
  double* x = ms.data();
#pragma omp parallel for schedule(static) num_threads(thread_team::team(threads, pieces)) if (pieces > 1)
  for (int32_t p = 0; p < pieces; ++p) {
    const int64_t lo = count * p / pieces, hi = count * (p + 1) / pieces;
    std::fill(x + lo, x + hi, 0.0);
  }
}

// 0.5 tr(C^-1 M) from the dense block md and the sparse rows listed in elist (their M cells in ms,
// cleared on the way), diagonals at half weight.
double half_trace(ScrArgs& a, int32_t nd, int64_t base, int64_t sparse, int32_t listed) {
  const mme::Store& st = *a.ci.store;
  double t = 0.0;
  for (int32_t i = 2; i <= nd; ++i) {
    const int64_t row = static_cast<int64_t>(i) * (i - 1) / 2;
    for (int32_t j = 2; j < i; ++j) t += st.d(i, j) * a.md(row + j);
    t += 0.5 * st.d(i, i) * a.md(row + i);
  }
  for (int32_t q = 1; q <= listed; ++q) {
    const int32_t e = a.elist(q);
    const int64_t top = a.ci.row_top(e);
    for (int64_t cell = a.ci.ends(e - 1) + 1; top > 0 && cell <= top; ++cell) {
      if (cell <= base || cell - base > sparse) break;
      double& m = a.ms(cell - base);
      if (m != 0.0) t += (st.links.col(cell) == e ? 0.5 : 1.0) * st.vals(cell) * m;
      m = 0.0;
    }
  }
  return t;
}

// Rows of the residual weight matrices of a correlated section (the direct product of its
// structures) and the merged design row a_r = sum over the row's entries w x_r'.
class GeneralRows {
 public:
  GeneralRows(const ScrArgs& a, int32_t first, int32_t ncomp, int64_t nrec) : a_(a) {
    int64_t dmax = 1, sum = 0;
    for (int32_t f = first; f < first + ncomp; ++f) {
      dmax = std::max<int64_t>(dmax, structure(a.st.struc, f).order());
      sum += structure(a.st.struc, f).order();
    }
    ov_.assign(static_cast<std::size_t>(nrec), 0.0);
    oc_.assign(static_cast<std::size_t>(nrec), 0);
    cv_.assign(static_cast<std::size_t>(dmax), 0.0);
    cc_.assign(static_cast<std::size_t>(dmax), 0);
    cur_.assign(static_cast<std::size_t>(sum), 0);
    mark_.assign(static_cast<std::size_t>(a.neq) + 1, 0);
    list_.reserve(64);
    // The row reader may rewrite a record's scaling word; the library's records stay untouched.
    prec_.assign(a.st.prec.data(), a.st.prec.data() + a.st.prec.rows() * a.st.prec.cols());
    forms_ = mme::ProductForms{a.st.struc, a.st.srec,
                               lumexa::View2<int64_t>(prec_.data(), a.st.prec.rows(), a.st.prec.cols()), a.st.work,
                               a.st.known, a.st.ctx};
    spec_.ncomp = ncomp;
    spec_.first = first;
    spec_.weight_base = a.weight_base;
  }

  // Row p of A_theta: deriv_comp 0 for R^-1, else the component whose parameter `param` (from
  // its first) is differentiated. Leaves a(e) in avec over the ascending equations list().
  bool merge(int64_t p, int64_t rec0, int32_t deriv_comp, int32_t param, double divisor, int32_t& fault) {
    spec_.p = p;
    spec_.weight_offset = rec0;
    spec_.deriv_comp = deriv_comp;
    spec_.param = param;
    spec_.divisor = divisor;
    structure_rows::Row out{lumexa::View1<double>(ov_.data(), static_cast<int64_t>(ov_.size())),
                            lumexa::View1<int32_t>(oc_.data(), static_cast<int64_t>(oc_.size())), 0};
    structure_rows::Row comp{lumexa::View1<double>(cv_.data(), static_cast<int64_t>(cv_.size())),
                             lumexa::View1<int32_t>(cc_.data(), static_cast<int64_t>(cc_.size())), 0};
    if (mme::w6vxxr(spec_, forms_, out, comp, lumexa::View1<int32_t>(cur_.data(), static_cast<int64_t>(cur_.size())),
                    fault) != 0)
      return false;
    for (int32_t q = 1; q <= out.count; ++q) {
      const int32_t j = out.cols(q);
      const double w = out.values(j);
      if (w == 0.0) continue;
      const Entries en = entries_of(a_, rec0 + j);
      for (int64_t i = en.first; i <= en.last; ++i) {
        const int32_t e = a_.ix(i);
        if (e < 2 || e > a_.neq) return w6vflt(fault, fault_codes::kScoreTables), false;
        if (mark_[static_cast<std::size_t>(e)] == 0) {
          mark_[static_cast<std::size_t>(e)] = 1;
          list_.push_back(e);
        }
        a_.avec(e) += w * a_.x(i);
      }
    }
    // Long merged rows are gathered from the marks in equation order instead of sorted.
    if (static_cast<int64_t>(list_.size()) * 100 < a_.neq) {
      std::sort(list_.begin(), list_.end());
    } else {
      list_.clear();
      for (int32_t e = 2; e <= a_.neq; ++e)
        if (mark_[static_cast<std::size_t>(e)] != 0) list_.push_back(e);
    }
    return true;
  }
  const std::vector<int32_t>& list() const { return list_; }
  void clear() {
    for (int32_t e : list_) {
      a_.avec(e) = 0.0;
      mark_[static_cast<std::size_t>(e)] = 0;
    }
    list_.clear();
  }

 private:
  const ScrArgs& a_;
  std::vector<double> ov_, cv_;
  std::vector<int32_t> oc_, cc_, cur_;
  std::vector<char> mark_;
  std::vector<int32_t> list_;
  std::vector<int64_t> prec_;
  mme::ProductForms forms_;
  mme::ProductRowSpec spec_;
};

}  // namespace

void w6vscc(View1<double> values, mme::CellLinks links, int64_t base, int64_t low, int64_t& pos, int32_t column,
            double addend) {
  // A record's few equations sit far apart in the long rows of the filled top: stride, not step.
  // The strides must stay inside the row: below it the columns start again from 1.
  pos = mme::seek_column_down(links, pos, std::max(base + 1, low), column);
  if (pos <= base) return;
  if (links.col(pos) == column) values(pos - base) += addend;
}

int32_t w6vscr(ScrArgs& a) {
  if (a.nsect <= 0) return 0;
  // Dropped factor-analytic traits have no equations of their own: their design entries are read
  // on the factors that carry them.
  if (a.xfa_zero != nullptr && !a.xfa_zero->empty()) {
    XfaDesign rows;
    if (!xfa_design_rows(*a.xfa_zero, a.gamma, a.x, a.ix, a.start, rows)) return w6vflt(a.fault, fault_codes::kSpace);
    ScrArgs b = a;
    b.xfa_zero = nullptr;
    b.x = lumexa::View1<const double>(rows.x.data(), static_cast<int64_t>(rows.x.size()));
    b.ix = lumexa::View1<const int32_t>(rows.ix.data(), static_cast<int64_t>(rows.ix.size()));
    b.start = lumexa::View1<const int64_t>(rows.start.data(), static_cast<int64_t>(rows.start.size()));
    const int32_t rc = w6vscr(b);
    a.fault = b.fault;
    return rc;
  }
  if (!a.ci.usable() || a.neq < 1 || a.neq > a.ci.n() || a.sections.rows() < 3 || a.sections.cols() < a.nsect ||
      a.st.struc.rows() < struc_entry::kDoubled)
    return w6vflt(a.fault, fault_codes::kScoreTables);
  const mme::Store& st = *a.ci.store;
  const int32_t nd = a.ci.nd() < a.ci.n() ? a.ci.nd() : a.ci.n();
  const int32_t n = a.ci.n();
  const int64_t base = n > nd ? a.ci.ends(nd) : 0;
  const int64_t sparse = n > nd ? a.ci.ends(n) - base : 0;
  const int64_t dsize = static_cast<int64_t>(nd) * (nd + 1) / 2;
  if (a.npattern > 0) return multivariate_scores(a);
  if (a.md.size() < dsize || a.avec.size() < a.neq || a.elist.size() < a.neq || a.flags.size() < a.neq)
    return w6vflt(a.fault, fault_codes::kScoreTables);

  for (int32_t e = 1; e <= a.neq; ++e) a.avec(e) = 0.0;
  for (int32_t e = nd + 1; e <= a.neq; ++e) a.flags(e) = 0;
  bool ms_clear = false;
  int64_t rec0 = 0;
  for (int32_t s = 1; s <= a.nsect; ++s) {
    const int32_t nrec = a.sections(1, s), ps = a.sections(2, s), cs = a.sections(3, s);
    if (nrec < 0 || rec0 + nrec > a.start.size() || cs < 1 || cs > a.st.struc.cols() || ps < 1 ||
        ps > a.gamma.size() || ps > a.gtype.size() || ps > a.wvcol.size())
      return w6vflt(a.fault, fault_codes::kScoreTables);
    const int32_t code = structure(a.st.struc, cs).model(), e4 = structure(a.st.struc, cs).first_param();
    if (e4 < 0 || e4 > a.gamma.size()) return w6vflt(a.fault, fault_codes::kScoreTables);

    // Which kind of weight the section's records take.
    Kind kind = Kind::identity;
    if (a.ndims == 2) {
      if (sparse > base) {
        const bool traits = code == model_code::kIdentity && structure(a.st.struc, cs).nparam() == 0 &&
                            cs + 1 <= a.st.struc.cols() &&
                            structure(a.st.struc, cs + 1).order() < structure(a.st.struc, cs).order();
        if (traits) return not_yet(a.st.ctx->einfo, a.fault, "residual trait blocks");
        return no_room(a.st.ctx->einfo, a.fault);
      }
      kind = Kind::general;
    } else {
      if (sparse > base) return no_room(a.st.ctx->einfo, a.fault);
      if (a.ndims < 1) return w6vflt(a.fault, fault_codes::kScoreTables);
      if (a.ndims > 2 || code > 0) kind = Kind::general;
      // Only a diagonal gives per-record values; any other known matrix correlates the records,
      // whose rows of R^-1 the product reader gives.
      if (kind != Kind::general && code < 0) {
        const auto& loc = a.st.known.locainv;
        if (-code > loc.cols() || loc.rows() < known_arrays::kLocationRows) return w6vflt(a.fault, fault_codes::kScoreTables);
        if (known_arrays::entry(loc, -code).form() != known_arrays::form::kPerRecord) kind = Kind::general;
      }
    }
    const int32_t ncomp = kind == Kind::general ? a.ndims : 1;
    if (cs + ncomp - 1 > a.st.struc.cols() || cs + ncomp - 1 > a.st.srec.cols())
      return w6vflt(a.fault, fault_codes::kScoreTables);
    int64_t kstart = 0;
    if (kind == Kind::general) {
      int64_t P = 1;
      for (int32_t f = cs; f < cs + ncomp; ++f) {
        const auto column = structure(a.st.struc, f);
        const int32_t d = column.order(), np = column.nparam(), pf = column.first_param();
        if (d < 1 || np < 0 || (np > 0 && (pf < 1 || static_cast<int64_t>(pf) + np - 1 > a.gamma.size())))
          return w6vflt(a.fault, fault_codes::kScoreTables);
        P *= d;
      }
      if (P != nrec) return w6vflt(a.fault, fault_codes::kScoreTables);
    } else if (code < 0) {
      kind = Kind::known;
      kstart = known_arrays::entry(a.st.known.locainv, -code).first_value();
      if (kstart < 1 || kstart - 1 + nrec > a.st.known.ainv.size()) return w6vflt(a.fault, fault_codes::kScoreTables);
    }
    if (a.ms.size() < sparse) return w6vflt(a.fault, fault_codes::kScoreTables);
    if (!ms_clear) {
      clear_in_runs(a.ms, sparse, a.threads, a.grain);
      ms_clear = true;
    }

    const double gps = a.gamma(ps);
    if (kind == Kind::general && gps == 0.0) return w6vflt(a.fault, fault_codes::kScoreTables);
    double c = 1.0 / gps;
    if (kind != Kind::general && e4 > 0)
      c = kind == Kind::identity ? c / (a.gamma(e4) * a.gamma(e4)) : c / a.gamma(e4);

    // The sparse equations the section's records touch.
    int32_t listed = 0;
    for (int64_t r = rec0 + 1; r <= rec0 + nrec; ++r) {
      const Entries en = entries_of(a, r);
      for (int64_t i = en.first; i <= en.last; ++i) {
        const int32_t e = a.ix(i);
        if (e < 2 || e > a.neq) return w6vflt(a.fault, fault_codes::kScoreTables);
        if (e > nd && a.flags(e) == 0) {
          a.flags(e) = 1;
          a.elist(++listed) = e;
        }
      }
    }

    // M gains, for each design entry (e, x) of record r, x a(j) at (e, j) for the listed j <= e.
    auto add_record = [&](const Entries& en, const std::vector<int32_t>& js) {
      for (int64_t i = en.first; i <= en.last; ++i) {
        const int32_t e = a.ix(i);
        const double x = a.x(i);
        if (e <= nd) {
          const int64_t row = static_cast<int64_t>(e) * (e - 1) / 2;
          for (int32_t j : js) {
            if (j > e) break;
            a.md(row + j) += x * a.avec(j);
          }
        } else {
          int64_t pos_e = a.ci.row_top(e);
          if (pos_e == 0 || pos_e - base > sparse) continue;
          for (int32_t j : js) {
            if (j > e) break;
            w6vscc(a.ms, st.links, base, a.ci.ends(e - 1) + 1, pos_e, j, x * a.avec(j));
          }
        }
      }
    };

    if (kind == Kind::general) {
      GeneralRows rows(a, cs, ncomp, nrec);
      // Parameters: the section's scale, then those of each structure of the product in turn.
      for (int32_t f = cs - 1; f < cs + ncomp; ++f) {
        const int32_t np = f < cs ? 1 : structure(a.st.struc, f).nparam();
        for (int32_t k = 1; k <= np; ++k) {
          const int32_t theta = f < cs ? ps : structure(a.st.struc, f).first_param() + k - 1;
          if (theta < 1 || theta > a.gtype.size() || theta > a.wvcol.size())
            return w6vflt(a.fault, fault_codes::kScoreTables);
          const int32_t type = a.gtype(theta);
          // The covariances of an unstructured matrix are typed C and the factors of a Cholesky or
          // antedependence matrix U, yet all are free: skipping their trace would leave the fit
          // where only the other scores vanish, or with no scores at all.
          const int32_t fam = f >= cs ? structure(a.st.struc, f).model() : 0;
          const bool us_covariance = type == 4 && fam == model_code::kUs;
          const bool factor = type == 7 && (fam == model_code::kChol || fam == model_code::kAnte);
          if (skips_score(type) && !us_covariance && !factor) continue;
          const int32_t pos = a.wvcol(theta);
          if (pos < 1 || pos > a.score.size()) continue;
          for (int64_t q = 1; q <= dsize; ++q) a.md(q) = 0.0;
          for (int64_t r = 1; r <= nrec; ++r) {
            const bool ok = rows.merge(r, rec0, f < cs ? 0 : f - cs + 1, k - 1, gps, a.fault);
            if (ok) add_record(entries_of(a, rec0 + r), rows.list());
            rows.clear();
            if (!ok) return 1;
          }
          double t = half_trace(a, nd, base, sparse, listed);
          // The derivative rows of an identity or a known matrix with a scale of its own g come
          // out g^2 times the S^-1 dS S^-1 that R^-1 dR R^-1 needs.
          const int32_t fcode = f >= cs ? structure(a.st.struc, f).model() : 0;
          if (f >= cs && fcode <= 0 && np > 0) t /= a.gamma(theta) * a.gamma(theta);
          if (f < cs) {
            a.score(pos) += (t - 0.5 * nrec) / gps;
          } else {
            // The trace vector holds one block of the structure: the section repeats it nrec / d
            // times. A known matrix's holds 1 / g per level that counts, not d / g.
            const double T = theta <= a.trace.size() ? a.trace(theta) : 0.0;
            const double d = structure(a.st.struc, f).order();
            double per_record = T / d;
            if (fcode < 0) {
              const auto& loc = a.st.known.locainv;
              const double lost = -fcode <= loc.cols() && loc.rows() >= known_arrays::kLocationRows
                                      ? static_cast<double>(known_arrays::entry(loc, -fcode).extra())
                                      : 0.0;
              per_record = T * (d - lost) / d;
            }
            a.score(pos) += t - 0.5 * (static_cast<double>(nrec) + a.q) * per_record;
          }
        }
      }
      for (int32_t q = 1; q <= listed; ++q) a.flags(a.elist(q)) = 0;
      rec0 += nrec;
      continue;
    }

    std::vector<int32_t> own;
    const int32_t np = structure(a.st.struc, cs).nparam();
    for (int32_t k = 0; k <= np - 1 || k == 0; ++k) {
      const int32_t theta = k == 0 ? ps : e4 + k;
      if (theta < 1 || theta > a.gamma.size() || theta > a.gtype.size() || theta > a.wvcol.size())
        return w6vflt(a.fault, fault_codes::kScoreTables);
      const int32_t type = a.gtype(theta);
      if (skips_score(type)) continue;
      const int32_t pos = a.wvcol(theta);
      if (pos < 1 || pos > a.score.size()) continue;

      for (int64_t q = 1; q <= dsize; ++q) a.md(q) = 0.0;
      for (int64_t r = rec0 + 1; r <= rec0 + nrec; ++r) {
        // The rows of a record's equations lie anywhere in the store: ask for a later record's.
        if (r + mme::kPrefetchRows <= rec0 + nrec) {
          const Entries ahead = entries_of(a, r + mme::kPrefetchRows);
          for (int64_t i = ahead.first; i <= ahead.last; ++i) {
            const int64_t top = a.ix(i) > nd ? a.ci.row_top(a.ix(i)) : 0;
            if (top > base && top - base <= sparse) {
              __builtin_prefetch(st.links.ints().bytes() + 8 * (top - 1));
              __builtin_prefetch(&a.ms(top - base));
            }
          }
        }
        const Entries en = entries_of(a, r);
        const double w = kind == Kind::known ? c * a.st.known.ainv(kstart + (r - rec0) - 1) : c;
        own.clear();
        for (int64_t i = en.first; i <= en.last; ++i) {
          a.avec(a.ix(i)) = w * a.x(i);
          own.push_back(a.ix(i));
        }
        add_record(en, own);
        for (int64_t i = en.first; i <= en.last; ++i) a.avec(a.ix(i)) = 0.0;
      }
      double t = half_trace(a, nd, base, sparse, listed);

      if (k == 0) {
        if (kind == Kind::identity && e4 > 0) t *= a.gamma(e4);
        a.score(pos) += (t - 0.5 * nrec) / gps;
      } else {
        const double T = theta <= a.trace.size() ? a.trace(theta) : 0.0;
        const double m = static_cast<double>(nrec) + a.q;
        if (kind == Kind::known && kstart > 0 && e4 > 0) {
          a.score(pos) += t / a.gamma(e4) - 0.5 * m * T;
        } else {
          const int32_t dim = structure(a.st.struc, cs).order() > 0 ? structure(a.st.struc, cs).order() : 1;
          a.score(pos) += t - 0.5 * m * T / dim;
        }
      }
    }
    for (int32_t q = 1; q <= listed; ++q) a.flags(a.elist(q)) = 0;
    rec0 += nrec;
  }
  return 0;
}

}  // namespace scores
