#include "engine/model/messages/fault_codes.h"
#include "engine/update/scores_g.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/model/messages/core_messages.h"
#include "engine/model/text/listings.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/setup/codes.h"
#include "engine/setup/known_structures.h"
#include "engine/update/scores_xfa.h"

namespace scores {

using lumexa::View1;

namespace {

int64_t packed(int64_t i, int64_t j) { return i >= j ? i * (i - 1) / 2 + j : j * (j - 1) / 2 + i; }

int32_t not_yet(error_handler_type::error_handler& err, int32_t& fault, const std::string& what) {
  w6vrefuse(err, " W6VSCG scores of " + what + " not yet available");
  return w6vflt(fault, fault_codes::kScoreNotYet);
}

struct Ctx {
  ScgArgs& a;
  auto column(int32_t s) const { return structure(a.st.struc, s); }
  bool param_ok(int64_t p) const { return p >= 1 && p <= a.gamma.size() && p <= a.trace.size() && p <= a.wvcol.size(); }
  // Workspace value at the data word of a record triple.
  bool work_value(int64_t word, double& v) const {
    const int64_t q = std::llabs(word);
    if (q < 1 || q > a.st.work.size()) return false;
    v = a.st.work(q);
    return true;
  }
};

// What the term tells the structure scoring.
struct TermInfo {
  int32_t index = 0;       // term number, for fault_codes::g_scores
  int64_t n = 0;           // equations of the term and its continuations
  int32_t c1 = 0;          // model code of the contracted structure (first factor)
  int32_t contracted = 0;  // its descriptor column (0: none)
  int32_t d1 = 1;          // its dimension
  int32_t y = 0;           // the other structure of a pair
  int32_t first = 0;       // the term's first structure
  int32_t side = 0;        // the scored side's column
  int32_t x = 0;           // a general product's factor-analytic structure with dropped traits
};

// Copies of a structure other than x in a general product: the dropped traits of x have no
// equations, so only x's kept traits and factors count.
int64_t kept_copies(Ctx& c, const TermInfo& ti, int32_t s, int64_t n_eff) {
  if (ti.x == 0 || ti.x == s) return n_eff;
  const int32_t dx = c.column(ti.x).order();
  return dx > 0 ? (n_eff / dx) * (dx - c.column(ti.x).xfa_levels()) : n_eff;
}

// n_eff from n and the scored side's dimension d, with the reductions that apply.
int64_t effective_copies(Ctx& c, const TermInfo& ti, int32_t s, int32_t d) {
  const ScgArgs& a = c.a;
  int64_t n_eff = d > 0 ? ti.n / d : 0;
  if (ti.c1 < 0) {
    const int32_t k = -ti.c1;
    if (k <= a.st.known.locainv.cols()) {
      const auto known = known_arrays::entry(a.st.known.locainv, k);
      const int64_t r1 = known.size(), r5 = known.extra();
      if (r5 > 0 && r1 > 0) n_eff = (n_eff / r1) * (r1 - r5);
    }
    return kept_copies(c, ti, s, n_eff);
  }
  if (ti.x != 0) return kept_copies(c, ti, s, n_eff);
  if (ti.y != 0 && ti.y != s && c.column(ti.y).xfa_levels() > 0 && ti.d1 > 0) {
    n_eff = (n_eff / ti.d1) * (ti.d1 - c.column(ti.y).xfa_levels());
  } else if (ti.c1 == 0 && ti.contracted == s && c.column(s).model() == model_code::kIdentity && ti.d1 > 0) {
    n_eff = ti.n / ti.d1;
  }
  return n_eff;
}

// Scores the parameters of structure s from P (packed d x d, formed for a side of model code mc).
int32_t score_structure(Ctx& c, const TermInfo& ti, int32_t s, int32_t mc, int32_t d) {
  ScgArgs& a = c.a;
  const int32_t p1 = c.column(s).first_param();
  if (!c.param_ok(p1)) return w6vflt(a.fault, fault_codes::kScoreTables);
  const int32_t pos = a.wvcol(p1);
  const int64_t size = static_cast<int64_t>(d) * (d + 1) / 2;
  if (size > a.work.p.size()) return w6vflt(a.fault, fault_codes::kScoreTables);
  const View1<double>& P = a.work.p;
  int64_t n_eff = effective_copies(c, ti, s, d);

  if (mc == model_code::kIdentity) {
    // A known matrix's trace term is per level, so its scale counts every level of the term,
    // not the copies of the identity side it is scored through.
    if (c.column(s).model() < 0 && s == ti.contracted) n_eff = effective_copies(c, ti, s, 1);
    double g = 0.0;
    if (!c.work_value(a.st.srec(6, s), g)) return w6vflt(a.fault, fault_codes::kScoreTables);
    if (pos >= 1 && pos <= a.score.size())
      w6vsci(View1<const double>(P.data(), size), n_eff, d, g, a.trace(p1), a.score(pos));
    return 0;
  }

  // A known matrix on the scored side counts its own copies; its scale may sit on a contracted
  // identity, whose copies would be fewer.
  if (mc < 0) n_eff = d > 0 ? ti.n / d : 0;
  const int32_t storage = c.column(s).doubled();
  const bool p_mode = mc != model_code::kDiag && mc != model_code::kUs && mc != model_code::kSfa &&
                      mc != model_code::kFacv && storage != 2 &&
                      (mc == model_code::kFa || (p1 <= a.st.prec.cols() && a.st.prec(6, p1) != 0));
  SceArgs e;
  e.model_code = mc;
  e.d = d;
  e.s = s;
  e.b = ti.side;
  e.first = ti.first;
  e.v = 1.0;
  e.pos = pos;
  e.param = p1;
  if (p_mode) {
    for (int64_t i = 1; i <= d; ++i) P(packed(i, i)) *= 0.5;
    e.mode = 4;
    e.n_eff = n_eff;
    e.a = View1<const double>(P.data(), size);
    const int32_t rc = w6vsce(e, a.st, a.wvcol, a.trace, a.score, a.work.rows, a.debug, a.fault);
    for (int64_t i = 1; i <= d; ++i) P(packed(i, i)) *= 2.0;
    return rc;
  }

  // W mode: W = G^-1 P G^-1, scored against the rows of dG/dtheta.
  const View1<double>& WR = a.work.wr;
  if (size > WR.size()) return w6vflt(a.fault, fault_codes::g_scores(ti.index));
  for (int64_t k = 1; k <= size; ++k) WR(k) = 0.0;
  if (storage == 2) {
    for (int64_t k = 1; k <= size; ++k) WR(k) = P(k);
  } else {
    const int64_t t[3] = {a.st.srec(4, s), a.st.srec(5, s), a.st.srec(6, s)};
    double acc = 0.0;
    if (w6vscm(View1<const double>(P.data(), size), d, a.st, s, t, WR, acc, a.work, a.fault) != 0)
      return w6vflt(a.fault, fault_codes::g_scores(ti.index));
  }
  for (int64_t i = 1; i <= d; ++i) WR(packed(i, i)) *= 0.5;
  n_eff = d > 0 ? ti.n / d : 0;
  if (ti.c1 < 0) {
    const int32_t k = -ti.c1;
    if (k <= a.st.known.locainv.cols()) {
      const auto known = known_arrays::entry(a.st.known.locainv, k);
      const int64_t r1 = known.size(), r5 = known.extra();
      if (r5 > 0 && r1 > 0) n_eff = (n_eff / r1) * (r1 - r5);
    }
  }
  n_eff = kept_copies(c, ti, s, n_eff);
  e.mode = 1;
  e.n_eff = n_eff;
  e.a = View1<const double>(WR.data(), size);
  return w6vsce(e, a.st, a.wvcol, a.trace, a.score, a.work.rows, a.debug, a.fault);
}

// Adds -0.5 (n - S / gamma) / gamma for parameter k over the term's n equations from first + 1,
// S the sum of their Ci diagonals. Formed level by level as sum(gamma - Ci(i, i)) / gamma^2: near
// the boundary each Ci(i, i) lies within a hair of gamma, so each difference is exact, where n - S /
// gamma cancels two sums of n and leaves their rounding, divided by gamma, as the score.
// A value of exactly 0 adds nothing; for the scale of an identity structure too, where the
// formula would divide by it.
int32_t simple_component(Ctx& c, int32_t k, int64_t first, int64_t n) {
  ScgArgs& a = c.a;
  if (!c.param_ok(k)) return w6vflt(a.fault, fault_codes::kScoreTables);
  const double g = a.gamma(k);
  if (g == 0.0) return 0;
  double short_of = 0.0;
  for (int64_t i = 1; i <= n; ++i) short_of += g - a.vsoln(first + 1 + i);
  const int32_t pos = a.wvcol(k);
  if (pos >= 1 && pos <= a.score.size()) a.score(pos) -= 0.5 * (short_of / g) / g;
  return 0;
}

// A kernel that stopped without a fault of its own still must not look like success.
int32_t stop(ScgArgs& a, int32_t t) {
  if (a.fault == 0) a.fault = fault_codes::g_scores(t);
  return 1;
}

// A general direct product: every structure with parameters scored from its contraction over
// the others (several parameters) or from the trace piece of its single parameter.
int32_t general_product(Ctx& c, int32_t t, int32_t f0, int32_t nf, int64_t first, int64_t n) {
  ScgArgs& a = c.a;
  auto failed = [&]() {
    w6verror(c.a.st.ctx->einfo, "Failed in New (June 2012) routine calculating Scores", 3);
    w6verror(c.a.st.ctx->einfo, "Please advise the lumexa maintainers", 2);
    return stop(a, t);
  };
  if (nf > kMaxProduct) return w6vflt(a.fault, fault_codes::kScoreTables);
  TermInfo ti;
  ti.index = t;
  ti.n = n;
  ti.first = f0;
  for (int32_t j = f0; j < f0 + nf; ++j) {
    if (c.column(j).is_xfa()) {
      if (ti.x != 0) w6verror(c.a.st.ctx->einfo, "Only one XFA term with zero PSIs is permitted", 3);
      ti.x = j;
    }
    if (c.column(j).is_doubled()) return not_yet(c.a.st.ctx->einfo, a.fault, "doubled structures");
    if (c.column(j).model() < 0) ti.c1 = c.column(j).model();
  }
  if (ti.x != 0) {
    if (ti.x != f0 && ti.x != f0 + nf - 1)
      w6verror(c.a.st.ctx->einfo, "XFA term with Zero PSIs must be first or last in direct product", 3);
    // The dropped traits' equations were taken out by the substitution, which keeps their columns.
    if (a.xfa_zero == nullptr || a.xfa_zero->term_at(first + 1) == 0) return w6vflt(a.fault, fault_codes::kScoreTables);
  }
  ProductArgs pa;
  pa.f0 = f0;
  pa.nf = nf;
  pa.offset = first;
  pa.p = a.work.p;
  pa.ci = &a.ci;
  pa.st = &a.st;
  pa.work = a.work.product;
  pa.debug = a.debug;
  pa.unit = a.unit;
  for (int32_t k = 1; k <= nf; ++k) {
    const int32_t s = f0 + k - 1, np = c.column(s).nparam(), dk = c.column(s).order();
    if (np <= 0) continue;
    pa.k = k;
    pa.fault = a.fault;
    if (np == 1) {
      const int32_t p = c.column(s).first_param();
      if (!c.param_ok(p)) return w6vflt(a.fault, fault_codes::kScoreTables);
      double q = 0.0;
      const int32_t rc = w6vsca(pa, p, std::max(0, 1 - c.column(s).non_variance()), q);
      a.fault = pa.fault;
      if (rc != 0) return failed();
      int64_t m = kept_copies(c, ti, s, dk > 0 ? n / dk : 0);
      // A known matrix's trace term is per level: its scale counts every level of the term.
      if (c.column(s).model() < 0) {
        TermInfo tk = ti;
        tk.c1 = c.column(s).model();
        m = effective_copies(c, tk, s, 1);
      }
      const int32_t pos = a.wvcol(p);
      if (pos >= 1 && pos <= a.score.size()) a.score(pos) += q - 0.5 * static_cast<double>(m) * a.trace(p);
      if (a.debug)
        lumexa::diagnostic_output() << " W6VSCA " << pos << ' ' << (pos >= 1 && pos <= a.score.size() ? a.score(pos) : 0.0) << ' ' << q
                                    << " 1 " << -n << ' ' << dk << ' ' << a.trace(p) << '\n';
      continue;
    }
    const int32_t rc = w6vscb(pa);
    a.fault = pa.fault;
    if (rc != 0) return failed();
    ti.side = s;
    if (s == ti.x) xfa_clear_dropped(a.work.p, dk, a.st, s, a.gamma);
    if (score_structure(c, ti, s, c.column(s).model(), dk) != 0 || a.fault != 0) return failed();
    if (s == ti.x && xfa_dropped_loadings(*a.xfa_zero, first + 1, a.ci, a.gamma, a.wvcol, a.score, a.fault) != 0)
      return failed();
  }
  return 0;
}

}  // namespace

ScoreWorkSizes score_work_sizes(lumexa::View2<const int32_t> struc, int32_t nstruc) {
  ScoreWorkSizes z;
  for (int32_t j = 1; j <= nstruc && j <= struc.cols(); ++j) {
    const int64_t d = std::max(1, structure(struc, j).order());
    z.row = std::max(z.row, d);
    if (structure(struc, j).model() >= 0) {
      z.p = std::max(z.p, d * (d + 1) / 2);
      z.wr = std::max(z.wr, d * (d + 1) / 2);
      z.dvec = std::max(z.dvec, d);
    }
    if (structure(struc, j).model() > 0) z.dense = std::max(z.dense, d * d);
  }
  z.product = kMaxProduct * z.row;
  return z;
}

void w6vsci(View1<const double> p, int64_t n_eff, int32_t d, double g, double t, double& score) {
  double sum = 0.0;
  for (int64_t i = 1; i <= d; ++i) sum += p(packed(i, i));
  score += 0.5 * (g * g * sum - static_cast<double>(n_eff) * t);
}

int32_t w6vscm(View1<const double> p, int32_t e, const Structures& st, int32_t col, const int64_t triple[3],
               View1<double> wr, double& accumulator, ScoreWork& work, int32_t& fault) {
  const int64_t ee = static_cast<int64_t>(e) * e;
  if (e < 1 || work.dense.size() < ee || work.dvec.size() < e || p.size() < (ee + e) / 2 || wr.size() < (ee + e) / 2 ||
      work.rows.values.size() < e || work.rows.cols.size() < e)
    return w6vflt(fault, fault_codes::kScoreTables);
  View1<double>& M = work.dense;  // M(i, c) at i + (c - 1) e
  for (int64_t k = 1; k <= ee; ++k) M(k) = 0.0;
  structure_rows::Row row;
  for (int32_t i = 1; i <= e; ++i) {
    if (structure_row(st, col, triple, i, 0, work.rows, row, fault) != 0) return 1;
    for (int32_t q = 1; q <= row.count; ++q) {
      const int32_t cc = row.cols(q);
      if (cc < 1 || cc > e) return w6vflt(fault, fault_codes::kScoreTables);
      M(i + static_cast<int64_t>(cc - 1) * e) = row.values(cc);
    }
  }
  View1<double>& u = work.dvec;
  for (int64_t i = 1; i <= e; ++i) {
    for (int64_t cc = 1; cc <= e; ++cc) {
      double s = 0.0;
      for (int64_t k = 1; k <= e; ++k) s += p(packed(cc, k)) * M(i + (k - 1) * e);
      u(cc) = s;
    }
    for (int64_t j = 1; j <= i; ++j) {
      double s = 0.0;
      for (int64_t cc = 1; cc <= e; ++cc) s += u(cc) * M(j + (cc - 1) * e);
      wr(i * (i - 1) / 2 + j) += s;
    }
    accumulator += u(i);
  }
  for (int64_t i = 1; i < e; ++i) {
    if (wr(packed(i, i)) != 0.0) continue;
    for (int64_t k = i + 1; k <= e; ++k)
      if (wr(packed(k, k)) != 0.0) wr(packed(k, i)) = p(packed(k, i));
  }
  return 0;
}

int32_t w6vsce(SceArgs& e, const Structures& st, View1<const int32_t> /*wvcol*/, View1<const double> trace,
               View1<double> score, RowWork& rows, bool debug, int32_t& fault) {
  if (e.pos <= 0) return 0;
  const int32_t s = e.s, d = e.d;
  if (s < 1 || s > st.struc.cols() || s > st.srec.cols()) return w6vflt(fault, fault_codes::kScoreTables);
  View1<const double> A = e.a;
  const int64_t size = static_cast<int64_t>(d) * (d + 1) / 2;
  if (d < 1 || A.size() < size) return w6vflt(fault, fault_codes::kScoreTables);
  auto at = [&](int64_t i, int64_t j) { return A(packed(i, j)); };
  // A doubled structure of another kind is scored from its trailing block alone, moved to the
  // leading positions, against the rows of its own matrix of order h.
  std::vector<double> trailing;
  int32_t rows_of_s = d / (structure(st.struc, s).doubled() > 0 ? structure(st.struc, s).doubled() : 1);
  auto add = [&](int64_t offset, double x) {
    const int64_t q = e.pos + offset;
    if (q < 1 || q > score.size()) return false;
    score(q) += x;
    return true;
  };
  auto t_of = [&](int64_t p) { return p >= 1 && p <= trace.size() ? trace(p) : 0.0; };
  const double half_n = 0.5 * static_cast<double>(e.n_eff);
  const int32_t mc = e.model_code;

  if (structure(st.struc, s).is_doubled()) {
    const int32_t h = d / 2;
    if (mc == model_code::kDiag) {
      for (int32_t j = 1; j <= d - h; ++j)
        if (!add(j - 1, at(h + j, h + j))) return w6vflt(fault, fault_codes::kScoreTables);
      return 0;
    }
    if (mc == model_code::kUs) {
      int64_t k = 0;
      for (int32_t i = h + 1; i <= d; ++i)
        for (int32_t j = h + 1; j <= i; ++j)
          if (!add(k++, at(i, j))) return w6vflt(fault, fault_codes::kScoreTables);
      return 0;
    }
    if (mc <= 0) return w6vflt(fault, fault_codes::kScoreTables);
    trailing.assign(static_cast<std::size_t>(h) * (h + 1) / 2, 0.0);
    for (int32_t i = 1; i <= h; ++i)
      for (int32_t j = 1; j <= i; ++j) trailing[static_cast<std::size_t>(packed(i, j) - 1)] = at(h + i, h + j);
    A = View1<const double>(trailing.data(), static_cast<int64_t>(trailing.size()));
    rows_of_s = h;
  }
  if (mc == model_code::kUs) {
    for (int64_t i = 1; i <= size; ++i)
      if (!add(i - 1, A(i) - half_n * t_of(e.param + i - 1))) return w6vflt(fault, fault_codes::kScoreTables);
    return 0;
  }
  if (mc == model_code::kDiag) {
    for (int32_t j = 1; j <= d; ++j)
      if (!add(j - 1, at(j, j) - half_n * t_of(e.param + j - 1))) return w6vflt(fault, fault_codes::kScoreTables);
    return 0;
  }
  if (mc == model_code::kIdentity) {
    double sum = 0.0;
    for (int32_t j = 1; j <= d; ++j) sum += at(j, j);
    if (!add(0, sum - half_n * t_of(e.param))) return w6vflt(fault, fault_codes::kScoreTables);
    return 0;
  }

  structure_rows::Row row;
  // Sum over rows i and their stored columns j <= i of the rows' values times A(i, j).
  auto contract = [&](int32_t col, const int64_t triple[3], int32_t selector, int32_t nrows, double& out) {
    out = 0.0;
    for (int32_t i = 1; i <= nrows; ++i) {
      if (structure_row(st, col, triple, i, selector, rows, row, fault) != 0) return false;
      for (int32_t q = 1; q <= row.count; ++q) {
        const int32_t j = row.cols(q);
        const double v = row.values(j);
        if (j <= i && v != 0.0) out += v * at(i, j);
      }
    }
    return true;
  };

  if (mc < 0) {
    const int32_t b = e.b;
    const int32_t e4 = structure(st.struc, s).first_param();
    const bool consistent = b >= 1 && b <= st.struc.cols() &&
                            (d == structure(st.struc, b).order() || mc == structure(st.struc, b).model()) && e4 != 0;
    if (!consistent) {
      w6verror(st.ctx->einfo, "Out of kilter in W6VSCE ", 3);
      return 1;
    }
    // The known matrix's rows are its stored inverse times its own scale (1 without one); the
    // term's scale is s's, whether s is the known matrix or its contracted partner.
    auto scale_of = [&](int32_t col, double& v) {
      const int64_t w3 = std::llabs(st.srec(3, col));
      if (col > st.srec.cols() || w3 < 1 || w3 > st.work.size()) return false;
      v = st.work(w3);
      return v != 0.0;
    };
    double vs = 0.0, vb = 0.0;
    if (!scale_of(s, vs) || !scale_of(b, vb)) return w6vflt(fault, fault_codes::kScoreTables);
    const int64_t t[3] = {st.srec(1, b), st.srec(2, b), st.srec(3, b)};
    double S = 0.0;
    if (!contract(b, t, 0, d, S)) return 1;
    // Levels of the known matrix that do not count are left out of its trace.
    int64_t r5 = 0;
    if (-mc <= st.known.locainv.cols() && st.known.locainv.rows() >= known_arrays::kLocationRows)
      r5 = std::max<int64_t>(0, known_arrays::entry(st.known.locainv, -mc).extra());
    if (!add(0, (S / (vb * vs) - half_n * static_cast<double>(d - r5)) / vs))
      return w6vflt(fault, fault_codes::kScoreTables);
    return 0;
  }

  // Any other structure: parameter rows of dG/dtheta (mode 1) or G^-1 (dG/dtheta) G^-1 (mode 4).
  // A one-parameter partner of s is scored through its own single-parameter piece; nothing of
  // it is added from s's matrix here.
  const int32_t np = structure(st.struc, s).nparam(), e5 = structure(st.struc, s).non_variance();
  for (int32_t k = 1; k <= np; ++k) {
    const int32_t p = e.param;
    if (p < 1 || p > st.prec.cols()) return w6vflt(fault, fault_codes::kScoreTables);
    int32_t dk = std::max(0, k - e5);
    if (e.mode == 4) dk = -dk;
    const int64_t base = e.mode == 4 ? 4 : 1;
    const int64_t t[3] = {st.prec(base, p), st.prec(base + 1, p), st.prec(base + 2, p)};
    double Q = 0.0;
    if (!contract(s, t, dk, rows_of_s, Q)) return 1;
    const double add_value = Q / e.v - half_n * t_of(p);
    if (!add(0, add_value)) return w6vflt(fault, fault_codes::kScoreTables);
    if (debug)
      lumexa::diagnostic_output() << " W6VSCE " << e.pos << ' ' << p << ' ' << Q / e.v << ' ' << e.n_eff << ' '
                                  << 0.5 * t_of(p) << ' ' << add_value << '\n';
    ++e.pos;
    ++e.param;
  }
  return 0;
}

int32_t w6vscg(ScgArgs& a) {
  if (a.terms.count <= 0) return 0;
  if (a.terms.size.size() < a.terms.count || a.terms.group.size() < a.terms.count || a.terms.code.size() < a.terms.count ||
      !a.ci.usable() || a.vsoln.size() < a.neq || a.neq > a.ci.n() || a.st.struc.rows() < struc_entry::kDoubled)
    return w6vflt(a.fault, fault_codes::kScoreTables);
  Ctx c{a};
  int64_t offset = 0;
  for (int32_t t = 1; t <= a.terms.count; ++t) {
    const int32_t size = a.terms.size(t), code = a.terms.code(t), group = a.terms.group(t);
    const int64_t first = offset;
    offset += size;
    if (size < 0) return w6vflt(a.fault, fault_codes::kScoreTables);
    if (code <= 0 || (group > 0 && group != a.current_group)) continue;
    int64_t n = size;
    for (int32_t u = t + 1; u <= a.terms.count && a.terms.code(u) < 0; ++u) n += a.terms.size(u);
    if (first + 1 + n > a.neq) return w6vflt(a.fault, fault_codes::kScoreTables);

    if (code <= 10000) {
      if (simple_component(c, code, first, n) != 0) return 1;
      continue;
    }
    const int32_t f0 = code % 10000, nf = code / 10000;
    if (f0 < 1 || f0 + nf - 1 > a.st.struc.cols() || f0 + nf - 1 > a.st.srec.cols())
      return w6vflt(a.fault, fault_codes::kScoreTables);
    TermInfo ti;
    ti.index = t;
    ti.first = f0;

    if (nf == 1) {
      const int32_t s = f0, mc = c.column(s).model(), d = c.column(s).order();
      if (mc == model_code::kIdentity) {
        const int32_t e4 = c.column(s).first_param();
        if (e4 > 0) {
          if (simple_component(c, e4, first, n) != 0) return 1;
        } else {
          w6verror(a.st.ctx->einfo, "Scaling parameter is expected for Identity matrix", 1);
        }
        continue;
      }
      if (c.column(s).first_param() == 0) return w6vflt(a.fault, fault_codes::g_scores(t));
      const bool dropped = c.column(s).is_xfa();
      if (dropped && (a.xfa_zero == nullptr || a.xfa_zero->term_at(first + 1) == 0))
        return not_yet(a.st.ctx->einfo, a.fault, "factor-analytic structures with zero specific variances");
      ScfArgs f;
      f.offset = first;
      f.p = a.work.p;
      f.ci = &a.ci;
      f.st = &a.st;
      f.rows = a.work.rows;
      f.fault = a.fault;
      ti.n = d;
      ti.side = s;
      if (mc > 0) {
        f.code1 = 0;
        f.d1 = 1;
        f.inner = d;
      } else {
        f.code1 = mc;
        f.d1 = d;
        f.col1 = s;
        ti.c1 = mc;
        ti.contracted = s;
        ti.d1 = d;
      }
      const int32_t rc = w6vscf(f);
      a.fault = f.fault;
      if (rc != 0) return stop(a, t);
      if (dropped) xfa_clear_dropped(a.work.p, d, a.st, s, a.gamma);
      if (score_structure(c, ti, s, mc > 0 ? mc : 0, mc > 0 ? d : 1) != 0 || a.fault != 0) return stop(a, t);
      if (dropped && xfa_dropped_loadings(*a.xfa_zero, first + 1, a.ci, a.gamma, a.wvcol, a.score, a.fault) != 0)
        return stop(a, t);
      continue;
    }

    // An extended factor-analytic structure with dropped traits beside an identity or known matrix
    // whose scale is its own (fixed) parameter is scored as one beside a matrix without one; the
    // partner's scale divides the contraction.
    auto dropped_xfa = [&](int32_t f) { return c.column(f).is_xfa(); };
    const bool scaled_partner = nf == 2 && ((dropped_xfa(f0) && c.column(f0 + 1).model() <= 0) ||
                                            (dropped_xfa(f0 + 1) && c.column(f0).model() <= 0));
    if (nf == 2 && (c.column(f0).first_param() == 0 || c.column(f0 + 1).first_param() == 0 || scaled_partner)) {
      const int32_t g0 = f0, g1 = f0 + 1;
      const int32_t s = scaled_partner ? (dropped_xfa(g0) ? g0 : g1) : c.column(g0).first_param() != 0 ? g0 : g1;
      const int32_t ca = (c.column(g1).model() <= 0 && (c.column(g0).order() < c.column(g1).order() || c.column(g0).model() > 0))
                             ? g1
                             : g0;
      const int32_t cb = ca == g0 ? g1 : g0;
      const int32_t da = c.column(ca).order(), db = c.column(cb).order();
      if (da < 1 || db < 1) return w6vflt(a.fault, fault_codes::kScoreTables);
      const bool dropped = c.column(s).is_xfa();
      // The partner is contracted over; its matrix does not enter the dropped traits' trace part.
      if (dropped && (s != cb || c.column(ca).model() > 0 || a.xfa_zero == nullptr || a.xfa_zero->term_at(first + 1) == 0))
        return not_yet(a.st.ctx->einfo, a.fault, "factor-analytic structures with zero specific variances");
      // A doubled structure is scored from the copies of its own block; as the contracted
      // partner it is not handled yet.
      if (c.column(ca).is_doubled()) return not_yet(a.st.ctx->einfo, a.fault, "doubled structures");
      ScfArgs f;
      f.code1 = c.column(ca).model();
      f.d1 = da;
      f.col1 = ca;
      f.outer = ca == g0 ? 1 : db;
      f.inner = ca == g0 ? db : 1;
      f.offset = first;
      f.p = a.work.p;
      f.ci = &a.ci;
      f.st = &a.st;
      f.rows = a.work.rows;
      f.fault = a.fault;
      const int32_t rc = w6vscf(f);
      a.fault = f.fault;
      if (rc != 0 || a.fault != 0) return stop(a, t);
      if (scaled_partner) {
        const int64_t pos = a.st.srec(3, ca);
        const double scale = a.st.srec(1, ca) == 0 && pos >= 1 && pos <= a.st.work.size() ? a.st.work(pos) : 1.0;
        if (scale != 1.0 && scale != 0.0)
          for (int64_t k = 1; k <= static_cast<int64_t>(db) * (db + 1) / 2 && k <= a.work.p.size(); ++k)
            a.work.p(k) /= scale;
      }
      if (a.debug && db < 1000) w6vplt(" W6VSCF-210", a.work.p.data(), static_cast<int32_t>(static_cast<int64_t>(db) * (db + 1) / 2), a.unit);
      if (c.column(s).first_param() == 0) return w6vflt(a.fault, fault_codes::g_scores(t));
      ti.n = static_cast<int64_t>(da) * db;
      ti.c1 = c.column(ca).model();
      ti.contracted = ca;
      ti.d1 = da;
      ti.y = s == g0 ? g1 : g0;
      ti.side = cb;
      if (dropped) xfa_clear_dropped(a.work.p, db, a.st, s, a.gamma);
      if (score_structure(c, ti, s, c.column(cb).model(), db) != 0 || a.fault != 0) return stop(a, t);
      if (dropped && xfa_dropped_loadings(*a.xfa_zero, first + 1, a.ci, a.gamma, a.wvcol, a.score, a.fault) != 0)
        return stop(a, t);
      continue;
    }
    if (general_product(c, t, f0, nf, first, n) != 0) return 1;
  }
  return 0;
}

}  // namespace scores
