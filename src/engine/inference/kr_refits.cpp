#include "engine/inference/kr_refits.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>

#include "engine/equations/coef_store.h"
#include "engine/inference/wald_tests.h"
#include "engine/model/records/control_entries.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/records/fit_bundle.h"
#include "engine/model/iteration/centred_factors.h"
#include "engine/model/iteration/centred_frame.h"
#include "engine/model/iteration/iteration_args.h"
#include "engine/setup/codes.h"
#include "engine/setup/term_table.h"
#include "engine/setup/variance_parameters.h"
#include "engine/setup/workspace.h"

namespace inference {

namespace {

int64_t at(int64_t i, int64_t j) { return i >= j ? i * (i - 1) / 2 + j : j * (j - 1) / 2 + i; }

// The frames of the Cholesky blocks on a far covariate whose factors are candidates
// first .. first + c - 1 (in the structure's order), each with the Jacobian of the factors' map at
// the values `value` gives and its inverse: the weights move by it, the steps go through the map.
// A 2 x 2 block holds three factors; a matrix over several pairs is one frame of all its factors.
template <class Value>
std::vector<kr_frame> cholesky_frames(const std::vector<lumexa::CentredSlope>& blocks, int32_t first, int32_t c,
                                      Value value) {
  std::vector<kr_frame> out;
  for (std::size_t x = 0; x < blocks.size(); ++x) {
    const lumexa::CentredSlope& b = blocks[x];
    const bool whole = lumexa::whole_factors(b);
    if (!b.cholesky || b.q > 0.0 || !(b.s > 0.0) || b.k12 != 0) continue;
    kr_frame f;
    f.block = static_cast<int32_t>(x);
    const int n = whole ? b.order * (b.order + 1) / 2 : 3;
    f.size = n;
    f.cand.assign(static_cast<std::size_t>(n), 0);
    const std::array<int32_t, 3> ks{std::min(b.k11, b.k22), b.k21, std::max(b.k11, b.k22)};
    bool inside = true;
    std::vector<double> at_fit(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      f.cand[i] = (whole ? b.first + i : ks[i]) - first + 1;
      inside = inside && f.cand[i] >= 1 && f.cand[i] <= c;
      if (inside) at_fit[i] = value(f.cand[i]);
    }
    if (!inside) continue;
    if (whole) {
      if (!centred_frame::factor_maps(centred_frame::PairsFrame{b.order, b.slope_first, b.c, b.s}, at_fit.data(), f.map,
                                      f.back))
        continue;
    } else {
      centred_frame::Square3 jac{}, inv{};
      if (!centred_frame::factor_maps(centred_frame::frame_of(b), {at_fit[0], at_fit[1], at_fit[2]}, jac, inv)) continue;
      f.set(3, centred_frame::widened(jac), centred_frame::widened(inv));
    }
    out.push_back(f);
  }
  return out;
}

template <class T>
void put_back(lumexa::OwnedArray1<T>& to, const lumexa::OwnedArray1<T>& from) {
  // In place where the shape is unchanged: views of these arrays may be held by the caller.
  if (to.allocated() && from.allocated() && to.size() == from.size() && to.lbound() == from.lbound())
    std::copy(from.begin(), from.end(), to.begin());
  else
    to = from;
}

template <class T>
void put_back(lumexa::OwnedArray2<T>& to, const lumexa::OwnedArray2<T>& from) {
  if (to.allocated() && from.allocated() && to.rows() == from.rows() && to.cols() == from.cols())
    std::copy(from.storage().begin(), from.storage().end(), to.storage().begin());
  else
    to = from;
}

// What one pass of the iteration overwrites and the results after the Wald tests read.
class snapshot {
 public:
  void take(iteration_seam::iteration_args& a, const wald_area& in) {
    const class_model::model& m = *a.rs.mres;
    soln_ = m.soln;
    resid_ = m.resid;
    vsoln_ = m.vsoln;
    ai_ = m.ai;
    yssqu_ = m.yssqu;
    noeff_ = m.noeff;
    hat_ = m.hat;
    vp_ = m.vparameters;
    nextvp_ = m.nextvp;
    loglik_ = m.loglik;
    sigma2_ = m.sigma2;
    det_ = m.det;
    deviance_ = m.deviance;
    nedf_ = m.nedf;
    nwv_ = m.nwv;
    nsing_ = m.nsing;
    ifault_ = m.ifault;
    gmcstr_ = a.var.gmcstr;
    stepsz_ = a.rs.control->stepsz;
    const work_arrays::work_s& w = a.work;
    ictl_ = w.ictl;
    rctl_ = w.rctl;
    rowptr_ = w.rowptr;
    rowkey_ = w.rowkey;
    ktab_ = w.ktab;
    keep_word_ = w.keep.store_word;
    keep_words_ = w.keep.store_words;
    keep_count_ = w.keep.store_count;
    keep_nd_ = w.keep.store_ndense;
    pairs_.assign(in.pairs.data(), in.pairs.data() + std::max<int64_t>(in.pairs.size(), 0));
    // The coefficient store in use: the dense block and the cells' values, then the cells' links.
    store_.clear();
    links_.clear();
    if (keep_word_ >= 1 && keep_words_ >= 1 && keep_word_ + keep_words_ - 1 <= w.wspace.size()) {
      const mme::StoreLayout l = mme::plan_store(keep_words_, keep_nd_);
      const int64_t count = std::max<int64_t>(keep_count_, 0);
      const int64_t reals = std::min(l.dense_words + count, keep_words_);
      const double* base = &a.work.wspace(keep_word_);
      store_.assign(base, base + reals);
      if (count > 0 && l.sparse_start >= 1 && l.sparse_start + count - 1 <= keep_words_) {
        links_.resize(static_cast<std::size_t>(count));
        std::memcpy(links_.data(), base + l.sparse_start - 1, static_cast<std::size_t>(count) * sizeof(double));
        links_at_ = l.sparse_start;
      }
    }
  }

  // The parameter values as the fit left them (the iteration may move some while forming the
  // structures).
  void parameters(iteration_seam::iteration_args& a) const {
    put_back(a.rs.mres->vparameters, vp_);
    put_back(a.var.gmcstr, gmcstr_);
  }

  void restore(iteration_seam::iteration_args& a, const wald_area& in) const {
    class_model::model& m = *a.rs.mres;
    put_back(m.soln, soln_);
    put_back(m.resid, resid_);
    put_back(m.vsoln, vsoln_);
    put_back(m.ai, ai_);
    put_back(m.yssqu, yssqu_);
    put_back(m.noeff, noeff_);
    put_back(m.hat, hat_);
    put_back(m.nextvp, nextvp_);
    parameters(a);
    m.loglik = loglik_;
    m.sigma2 = sigma2_;
    m.det = det_;
    m.deviance = deviance_;
    m.nedf = nedf_;
    m.nwv = nwv_;
    m.nsing = nsing_;
    m.ifault = ifault_;
    a.rs.control->stepsz = stepsz_;
    work_arrays::work_s& w = a.work;
    put_back(w.ictl, ictl_);
    put_back(w.rctl, rctl_);
    put_back(w.rowptr, rowptr_);
    put_back(w.rowkey, rowkey_);
    put_back(w.ktab, ktab_);
    w.keep.store_word = keep_word_;
    w.keep.store_words = keep_words_;
    w.keep.store_count = keep_count_;
    w.keep.store_ndense = keep_nd_;
    std::copy(pairs_.begin(), pairs_.end(), in.pairs.data());
    if (!store_.empty() && keep_word_ + static_cast<int64_t>(store_.size()) - 1 <= w.wspace.size()) {
      double* base = &w.wspace(keep_word_);
      std::copy(store_.begin(), store_.end(), base);
      if (!links_.empty())
        std::memcpy(base + links_at_ - 1, links_.data(), links_.size() * sizeof(double));
    }
  }

 private:
  lumexa::OwnedArray2<double> soln_, resid_;
  lumexa::OwnedArray1<double> vsoln_, ai_, yssqu_, hat_, vp_, nextvp_;
  lumexa::OwnedArray1<int32_t> noeff_, gmcstr_;
  double loglik_ = 0.0, sigma2_ = 0.0, det_ = 0.0, deviance_ = 0.0, stepsz_ = 0.0;
  int32_t nedf_ = 0, nwv_ = 0, nsing_ = 0, ifault_ = 0;
  lumexa::OwnedArray1<int64_t> ictl_, rowptr_, rowkey_;
  lumexa::OwnedArray1<double> rctl_;
  lumexa::OwnedArray2<int32_t> ktab_;
  int64_t keep_word_ = 0, keep_words_ = 0, keep_count_ = 0;
  int32_t keep_nd_ = 0;
  std::vector<int32_t> pairs_;
  std::vector<double> store_, links_;
  int64_t links_at_ = 0;
};

}  // namespace

void kr_bordered_inverse(lumexa::View1<double> block, lumexa::View1<const double> phi, int32_t n) {
  if (n < 1) return;
  auto z = [&](int64_t i, int64_t j) -> double& { return block(at(i, j)); };
  for (int32_t r = 1; r <= n; ++r) z(r, 1) = 0.0;
  if (n < 2) return;
  auto aliased = [&](int32_t i) { return !(std::fabs(phi(at(i, i))) >= 1e-25); };
  // Columns of aliased equations take no part in any later row.
  for (int32_t i = 2; i <= n; ++i) {
    if (!aliased(i)) continue;
    for (int32_t j = 1; j <= n; ++j) z(i, j) = 0.0;
  }
  if (std::fabs(z(2, 2)) > 0.0) z(2, 2) = 1.0 / z(2, 2);
  std::vector<double> f(static_cast<std::size_t>(n) + 1, 0.0), w(static_cast<std::size_t>(n) + 1, 0.0);
  for (int32_t i = 3; i <= n; ++i) {
    if (aliased(i)) continue;
    const double d = z(i, i);
    if (d == 0.0) {
      for (int32_t j = 1; j <= i; ++j) z(i, j) = 0.0;
      continue;
    }
    // w = B z with z = -f/d over rows 2..i-1 as they stand (already inverted).
    for (int32_t l = 2; l < i; ++l) f[static_cast<std::size_t>(l)] = -z(i, l) / d;
    for (int32_t l = 2; l < i; ++l) {
      double s = 0.0;
      for (int32_t k = 2; k < i; ++k) s += z(l, k) * f[static_cast<std::size_t>(k)];
      w[static_cast<std::size_t>(l)] = s;
    }
    double q = 1.0 / d;
    for (int32_t l = 2; l < i; ++l) {
      z(i, l) = w[static_cast<std::size_t>(l)];
      q += f[static_cast<std::size_t>(l)] * w[static_cast<std::size_t>(l)];
    }
    z(i, i) = q;
  }
}

bool kr_refit_blocks(iteration_seam::iteration_args& a, const wald_area& in, int32_t first, int32_t c,
                     int32_t scale_index, double excluded, std::vector<double>& blocks, std::vector<double>& steps,
                     std::vector<kr_frame>& frames) {
  class_model::model& m = *a.rs.mres;
  work_arrays::work_s& w = a.work;
  const int32_t nd = a.inter.neqd;
  const int64_t len = in.length;
  if (!in.refit || nd < 2 || c < 1 || len != at(nd, nd) || in.phi.size() < len || !w.ictl.allocated() ||
      w.ictl.ubound() < ctl::kPredictionValues)
    return false;
  blocks.assign(static_cast<std::size_t>((2 * c + 1) * len), 0.0);
  steps.assign(static_cast<std::size_t>(c), 0.0);
  snapshot snap;
  snap.take(a, in);
  // The refits start from the values the last pass formed its equations with (kept by its update
  // as the values it started from), those of the Wald statistics and the information matrix the
  // tests use; the fit's reported values are one update further on.
  lumexa::OwnedArray1<double> base = m.vparameters;
  const lumexa::OwnedArray1<double>& kept = w.keep.gamprev;
  if (kept.allocated() && base.allocated() && kept.lbound() == base.lbound() && kept.size() >= base.size())
    std::copy(kept.data(), kept.data() + base.size(), base.data());
  auto from_base = [&] {
    snap.parameters(a);
    std::copy(base.begin(), base.end(), m.vparameters.begin());
  };

  // Passes that end after the absorption, without listing, predictions or the dense
  // re-absorption.
  w.ictl(ctl::kDiagnostic) = 0;
  w.ictl(ctl::kDenseReabsorption) = std::llabs(w.ictl(ctl::kDenseReabsorption));
  w.ictl(ctl::kWorkingVariate) = 1;
  w.ictl(ctl::kPredictionValues) = 0;
  const lumexa::OwnedArray1<int64_t> ictl = w.ictl;

  bool ok = true;
  auto pass = [&](int64_t into) {
    put_back(w.ictl, ictl);
    m.ifault = 0;
    if (!in.refit(a)) return false;
    // A pass that ends on a fault stops before its absorption is complete: the store then holds
    // what an earlier pass left, and a difference taken from it would be reported as a df.
    if (m.ifault != 0) ok = false;
    m.ifault = 0;
    const int64_t word = w.keep.store_word;
    if (w.keep.store_ndense != nd || word < 1 || word + len - 1 > w.wspace.size()) {
      ok = false;
      return true;
    }
    // The bordering reads the block in the order of assembly: an exchange of dense equations
    // (constraint equations) leaves no block to read.
    if (w.ktab.allocated() && w.ktab.cols() >= nd)
      for (int32_t p = 1; p <= nd; ++p)
        if (w.ktab(2, p) != p) ok = false;
    std::copy(&w.wspace(word), &w.wspace(word) + len, blocks.begin() + into);
    return true;
  };

  // A step each way: the one-sided difference is off by half the step times the curvature, some
  // 1e-4 of the df, where the two-sided one is off by the step squared.
  auto value = [&](int32_t j) { return first + j - 1 <= base.size() ? base(first + j - 1) : 0.0; };
  auto refitted = [&](int32_t j) {
    const int32_t i = first + j - 1;
    const double v = value(j);
    const int32_t code = i <= a.var.gmcstr.size() ? a.var.gmcstr(i) : 0;
    return j != scale_index && v != excluded && v != 0.0 && code != gmcstr_code::kQuery && code < gmcstr_code::kFixed;
  };
  // A block is stepped in its frame only when all its elements are refitted and none is 0 there
  // (a relative step of 0 is none).
  const std::vector<lumexa::CentredSlope>& centred = w.keep.scales.covariates.centred;
  auto is_cholesky = [&](const kr_frame& f) {
    return f.block >= 0 && static_cast<std::size_t>(f.block) < centred.size() && centred[static_cast<std::size_t>(f.block)].cholesky;
  };
  // A Cholesky block's factors in its frame (not linear in the user's), or taken back from it.
  auto through = [&](const kr_frame& f, const std::vector<double>& v, bool back) {
    const lumexa::CentredSlope& b = centred[static_cast<std::size_t>(f.block)];
    if (lumexa::whole_factors(b)) {
      const centred_frame::PairsFrame a{b.order, b.slope_first, b.c, b.s};
      return centred_frame::factors_through(back ? centred_frame::inverse(a) : a, v.data());
    }
    const centred_frame::Frame a = centred_frame::frame_of(b);
    const centred_frame::Packed p = centred_frame::factors_through(back ? centred_frame::inverse(a) : a, {v[0], v[1], v[2]});
    return std::vector<double>(p.begin(), p.end());
  };
  auto centred_factors = [&](const kr_frame& f) {
    std::vector<double> v(static_cast<std::size_t>(f.size));
    for (int i = 0; i < f.size; ++i) v[static_cast<std::size_t>(i)] = value(f.cand[i]);
    return through(f, v, false);
  };
  frames.clear();
  std::vector<kr_frame> candidates = kr_frames(centred, first, c);
  for (const kr_frame& f : cholesky_frames(centred, first, c, value)) candidates.push_back(f);
  for (const kr_frame& f : candidates) {
    const std::vector<double> fc = is_cholesky(f) ? centred_factors(f) : std::vector<double>();
    bool fits = fc.size() == (is_cholesky(f) ? static_cast<std::size_t>(f.size) : 0);
    for (int i = 0; i < f.size && fits; ++i) {
      double phi = is_cholesky(f) ? fc[static_cast<std::size_t>(i)] : 0.0;
      for (int k = 0; k < f.size && !is_cholesky(f); ++k) phi += f.m(i, k) * value(f.cand[k]);
      fits = refitted(f.cand[i]) && phi != 0.0;
    }
    if (fits) frames.push_back(f);
  }
  const double delta = frames.empty() ? kRefitDelta : kFrameRefitDelta;
  // Candidate j set to its value times `factor`, or its frame's element times `factor` and the
  // block mapped back; returns the step.
  auto stepped = [&](int32_t j, double factor) {
    from_base();
    int place = -1;
    const kr_frame* f = kr_frame_of(frames, j, place);
    if (f == nullptr) {
      m.vparameters(first + j - 1) = factor * value(j);
      return delta * value(j);
    }
    if (is_cholesky(*f)) {
      // The centred factor stepped and the block's factors taken back through the frame exactly:
      // the two-sided difference along that path is the derivative by the centred factor.
      std::vector<double> fc = centred_factors(*f);
      const double h = delta * fc[static_cast<std::size_t>(place)];
      fc[static_cast<std::size_t>(place)] *= factor;
      const std::vector<double> back = through(*f, fc, true);
      for (int i = 0; i < f->size; ++i) m.vparameters(first + f->cand[i] - 1) = back[static_cast<std::size_t>(i)];
      return h;
    }
    std::array<double, 4> phi{};
    for (int i = 0; i < f->size; ++i)
      for (int k = 0; k < f->size; ++k) phi[i] += f->m(i, k) * value(f->cand[k]);
    const double h = delta * phi[place];
    phi[place] *= factor;
    for (int i = 0; i < f->size; ++i) {
      double v = 0.0;
      for (int k = 0; k < f->size; ++k) v += f->b(i, k) * phi[k];
      m.vparameters(first + f->cand[i] - 1) = v;
    }
    return h;
  };

  // The fit's messages stand as the fit left them.
  error_handler_type::error_handler& err = a.rs.context().einfo;
  const int32_t messages = err.count;
  const bool dropped = err.last_dropped;
  bool alive = true;
  for (int32_t j = 1; j <= c && alive && ok; ++j) {
    const int64_t up = (j - 1) * len, down = (c + j) * len;
    if (j == scale_index) continue;
    if (!refitted(j)) {
      blocks[static_cast<std::size_t>(up)] = blocks[static_cast<std::size_t>(down)] = excluded;
      continue;
    }
    stepped(j, 1.0 + delta);
    alive = pass(up);
    if (!alive || !ok) break;
    steps[static_cast<std::size_t>(j - 1)] = stepped(j, 1.0 - delta);
    alive = pass(down);
  }
  if (alive && ok) {
    from_base();
    alive = pass(c * len);
  }
  snap.restore(a, in);
  // A pass that had to stop the fit keeps what it said.
  if (!err.fatal) {
    err.count = messages;
    err.last_dropped = dropped;
  }
  if (!alive || !ok) return false;

  const lumexa::View1<const double> phi(in.phi.data(), len);
  for (int32_t j = 1; j <= 2 * c + 1; ++j) {
    double* b = blocks.data() + (j - 1) * len;
    const int32_t p = j <= c ? j : j - c - 1;
    if (j != c + 1 && (p == scale_index || b[0] == excluded)) continue;
    kr_bordered_inverse(lumexa::View1<double>(b, len), phi, nd);
  }
  if (scale_index >= 1 && scale_index <= c)
    for (int64_t at_block : {(scale_index - 1) * len, (c + scale_index) * len})
      std::copy(blocks.begin() + c * len, blocks.begin() + (c + 1) * len, blocks.begin() + at_block);
  return true;
}

}  // namespace inference
