/*
 * Keeps unstructured (US) covariance matrices positive definite in the variance-parameter update.
 * us_after_step tests one structure after the AI step. When that test fails, it first tries
 * shrinking the off-diagonals after a capped variance growth, then an EM update (w6vemu when
 * copies exist, else us_em_step), and finally backs the values off towards gamprev.
 * us_after_restrained_pass does the same for structures reached through held parameters after a
 * restrained first pass, and may halve stepsz instead. Each replacement raises the structure's
 * codes so it is held, and corrects the scores of the other free AI positions through the folded
 * AI matrix.
 */
#include "engine/update/us_adjustments.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/model/messages/error_handler.h"

#include "engine/model/numerics/generalised_inversion.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/text/listings.h"
#include "engine/setup/codes.h"
#include "engine/update/newton_step.h"
#include "engine/update/restraint.h"
#include "engine/update/us_em.h"

namespace update {

namespace {

// Multiple correlations of each variable on the others kept below sqrt(1 - 1/kShrunkDrift).
constexpr double kShrunkDrift = 100.0;
// s is halved from 1 on each try, so the last of the 61 tries scales the off-diagonals by 2^-60.
constexpr int32_t kMaxShrinks = 60;

// A variance of the matrix grew by the restraint's cap in this call.
bool grew_by_cap(const UpdateContext& c, int32_t first, int32_t q) {
  for (int32_t i = 1; i <= q; ++i) {
    // Diagonal i of a packed lower triangle sits at offset i(i+1)/2 - 1: 0, 2 and 5 for i = 1, 2
    // and 3.
    const int32_t k = first + i * (i + 1) / 2 - 1;
    const double entry = c.gamentry(k);
    // A variance counts only when its entry value was positive and it now stands at kRootOf250
    // times that value, within a relative 1e-9.
    if (entry > 0.0 && c.gamma(k) >= kRootOf250 * entry * (1.0 - 1e-9)) return true;
  }
  return false;
}

// Every variable's drift towards the others: (G^-1)_ii G_ii below kShrunkDrift, no singular or
// negative pivot.
bool well_inside(const std::vector<double>& packed, int32_t q) {
  const int64_t m = static_cast<int64_t>(q) * (q + 1) / 2;
  // The buffer holds the packed matrix followed by the inversion's work area; only the first m
  // entries come from packed.
  std::vector<double> a(static_cast<std::size_t>(m + 5 * q + 2));
  std::copy(packed.begin(), packed.end(), a.begin());
  std::vector<int32_t> list(static_cast<std::size_t>(q));
  double logdet = 0.0;
  int32_t nsing = 0, nneg = 0;
  w6vsmige(a.data(), 0, static_cast<int32_t>(m), logdet, list.data(), nsing, q, nneg);
  if (nsing + nneg != 0) return false;
  for (int32_t i = 1; i <= q; ++i) {
    const std::size_t d = static_cast<std::size_t>(i * (i + 1) / 2 - 1);
    // After the in-place inversion a holds G^-1, so this product is 1/(1 - R_i^2) for the multiple
    // correlation R_i, and below 100 means R_i^2 below 0.99; the negated test also rejects NaN.
    if (!(a[d] * packed[d] < kShrunkDrift)) return false;
  }
  return true;
}

}  // namespace

bool us_shrink_after_capped_growth(UpdateContext& c, int32_t first, int32_t q) {
  const int64_t m = static_cast<int64_t>(q) * (q + 1) / 2;
  // Needs at least a 2 x 2 matrix lying wholly among the n parameters, and a variance that grew by
  // the cap; otherwise nothing changes.
  if (q < 2 || first < 1 || first + m - 1 > c.n || !grew_by_cap(c, first, q)) return false;
  const int32_t at = c.aimap(1, first);
  // The matrix's AI positions are taken as at..at+m-1, so that range must lie within the m
  // positions.
  if (at < 1 || at + m - 1 > c.m) return false;
  std::vector<double> v(static_cast<std::size_t>(m));
  for (int32_t i = 1; i <= q; ++i)
    if (!(c.gamma(first + i * (i + 1) / 2 - 1) > 0.0)) return false;
  double s = 1.0;
  for (int32_t t = 0; t <= kMaxShrinks; ++t, s *= 0.5) {
    for (int32_t i = 1; i <= q; ++i)
      for (int32_t j = 1; j <= i; ++j) {
        const int64_t e = i * (i - 1) / 2 + j - 1;
        // Variances keep their values and each covariance is scaled by s, so every correlation
        // shrinks by s: s = 0.5 turns 0.9 into 0.45.
        v[static_cast<std::size_t>(e)] = (i == j ? 1.0 : s) * c.gamma(first + static_cast<int32_t>(e));
      }
    // Moves on to the next, smaller s; if none of the 61 tries passes, false is returned with
    // gamma untouched.
    if (!well_inside(v, q)) continue;
    // Held for the second pass, as an EM update is; the other positions' scores see the change.
    for (int64_t e = 0; e < m; ++e) {
      const int32_t k = first + static_cast<int32_t>(e), pe = at + static_cast<int32_t>(e);
      if (c.rgmstr(k) < 10) c.rgmstr(k) += 50;
      // The change is measured from gamold, the value the scores were formed at; gamold then takes
      // the new value.
      const double change = v[static_cast<std::size_t>(e)] - c.gamold(k);
      for (int32_t l = 1; l <= c.m; ++l) {
        const int32_t kl = param_at(c, l);
        // Positions inside this matrix, positions without a parameter and positions whose
        // parameter is already held are left uncorrected.
        if ((l >= at && l < at + m) || kl <= 0 || c.rgmstr(kl) >= 10) continue;
        // A first-order correction: score(l) falls by AI(l, pe) times the change, with the packed
        // index taken smaller position first.
        c.score(l) -= c.folded_ai(lumexa::packed_index(std::min(l, pe), std::max(l, pe))) * change;
      }
      c.gamold(k) = v[static_cast<std::size_t>(e)];
      c.gamma(k) = c.gamold(k);
    }
    if (c.debug & 1) w6vplt(" US shrunk", &c.gamma(first), static_cast<int32_t>(m), c.unit);
    return true;
  }
  return false;
}

bool us_values_positive_definite(lumexa::View1<const double> values, int32_t first, int32_t q, bool doubled) {
  if (q < 1) return true;
  const UsPivots p = us_pivots(values, first, q);
  // A doubled structure may be singular, so singular pivots pass it as long as no pivot is
  // negative.
  return p.ok() || (p.nneg == 0 && doubled);
}

UsPivots us_pivots(lumexa::View1<const double> values, int32_t first, int32_t q) {
  UsPivots p;
  if (q < 1) return p;
  const int64_t m = static_cast<int64_t>(q) * (q + 1) / 2;
  if (first < 1 || first + m - 1 > values.size()) {
    // A matrix reaching past the values counts as wholly singular and negative, so it never
    // passes.
    p.nsing = p.nneg = q;
    return p;
  }
  // The inversion's work area grows to 5q - 16 reals from order 10 on.
  std::vector<double> a(static_cast<std::size_t>(m + 5 * q + 2));
  for (int64_t k = 0; k < m; ++k) a[static_cast<std::size_t>(k)] = values(first + k);
  std::vector<int32_t> list(static_cast<std::size_t>(q));
  double logdet = 0.0;
  w6vsmige(a.data(), 0, static_cast<int32_t>(m), logdet, list.data(), p.nsing, q, p.nneg);
  // After the inversion a[0] is the (1, 1) element of the inverse; times the (1, 1) value it is 1
  // for a first variable uncorrelated with the others.
  p.drift = a[0] * values(first);
  return p;
}

int32_t us_em_step(UpdateContext& c, int64_t j) {
  const int32_t np = structure(c.structures, j).nparam(), first = structure(c.structures, j).first_param();
  const int32_t div = structure(c.structures, j).doubling();
  const int32_t q = structure(c.structures, j).order() / div;
  const int32_t pos = first >= 1 && first <= c.n ? c.aimap(1, first) : 0;
  // Needs order 2 or more, positions inside m, and np equal to q(q+1)/2, for example q = 3 with np
  // = 6.
  if (q < 2 || pos < 1 || pos + np - 1 > c.m || static_cast<int64_t>(q) * (q + 1) / 2 != np) return 0;
  // The copies of the matrix: the order of the structure it is paired with.
  const int64_t nstruc = c.structures.cols();
  // The partner is the next descriptor column, or the previous one for the last column.
  const int64_t partner = j < nstruc ? j + 1 : j - 1;
  // With no EM object and a single structure the partner index is 0, and copies falls back to 1.
  const double copies = c.em != nullptr ? static_cast<double>(c.em->partner_order(j))
                                        : partner >= 1 ? static_cast<double>(structure(c.structures, partner).order()) : 1.0;
  // Zero, negative or NaN copies would make the division meaningless, so no update is made.
  if (!(copies > 0.0)) return 0;
  // Packed (i, j), i >= j, at i(i-1)/2 + j: the parameters' own order.
  auto at = [](int32_t i, int32_t k) { return i >= k ? i * (i - 1) / 2 + k : k * (k - 1) / 2 + i; };
  std::vector<double> B(static_cast<std::size_t>(q) * q), S(B.size()), BS(B.size());
  for (int32_t i = 1; i <= q; ++i)
    for (int32_t k = 1; k <= q; ++k) {
      const int32_t e = at(i, k) - 1;
      // B and S are dense, column-major and filled from both halves of the packed triangle, so
      // both are symmetric.
      const std::size_t x = static_cast<std::size_t>((k - 1) * q + (i - 1));
      B[x] = c.gamentry(first + e);
      // The score of an off-diagonal element counts both of its entries already.
      S[x] = (i == k ? 2.0 : 1.0) * c.score(pos + e);
    }
  for (int32_t i = 0; i < q; ++i)
    for (int32_t k = 0; k < q; ++k) {
      double v = 0.0;
      // BS = B S: its element (i, k) sums B(i, l) S(l, k) over l.
      for (int32_t l = 0; l < q; ++l) v += B[static_cast<std::size_t>(l * q + i)] * S[static_cast<std::size_t>(k * q + l)];
      BS[static_cast<std::size_t>(k * q + i)] = v;
    }
  std::vector<double> value(static_cast<std::size_t>(np));
  for (int32_t i = 1; i <= q; ++i)
    for (int32_t k = 1; k <= i; ++k) {
      double v = 0.0;
      for (int32_t l = 0; l < q; ++l)
        v += BS[static_cast<std::size_t>(l * q + (i - 1))] * B[static_cast<std::size_t>((k - 1) * q + l)];
      const int32_t e = at(i, k) - 1;
      // For example, with B = I, a diagonal score of 0.1 (doubled to 0.2) and copies = 4, the
      // diagonal value is 0.2 / 4 + 1 = 1.05.
      value[static_cast<std::size_t>(e)] = v / copies + c.gamentry(first + e);
    }
  // The copies' summaries of the last solve give the EM step itself, positive semi-definite.
  em_step_from_copies(c, j, q, value.data());
  const lumexa::View1<const double> vals(value.data(), np);
  // vals views value, so each test sees the last halving; every halving keeps half the step, and
  // four leave 1/16 of it.
  for (int32_t t = 0; t < 4 && !us_values_positive_definite(vals, 1, q, div == 2); ++t)
    for (int32_t e = 0; e < np; ++e) value[static_cast<std::size_t>(e)] = 0.5 * (value[static_cast<std::size_t>(e)] + c.gamentry(first + e));
  // When the matrix still fails after four halvings nothing is written, and 0 sends the caller to
  // back off.
  if (!us_values_positive_definite(vals, 1, q, div == 2)) {
    if (c.debug & 1) w6vplt(" USEMrb", value.data(), np, c.unit);
    return 0;
  }
  // Held for the second pass; the other parameters' scores see the change.
  for (int32_t e = 0; e < np; ++e) {
    const int32_t k = first + e;
    if (c.rgmstr(k) < 10) c.rgmstr(k) += 50;
  }
  for (int32_t e = 0; e < np; ++e) {
    const int32_t k = first + e;
    const double change = value[static_cast<std::size_t>(e)] - c.gamold(k);
    for (int32_t l = 1; l <= c.m; ++l) {
      const int32_t kl = param_at(c, l);
      if (l >= pos && l < pos + np) continue;
      if (kl <= 0 || c.rgmstr(kl) >= 10) continue;
      // The correction uses the AI element between position l and this parameter's position, times
      // the change from gamold.
      c.score(l) -= c.folded_ai(lumexa::packed_index(l, pos + e)) * change;
    }
    c.gamold(k) = value[static_cast<std::size_t>(e)];
    c.gamma(k) = c.gamold(k);
  }
  // Returns np even when some of the codes were held already.
  return np;
}

std::string us_held_at_boundary(int64_t j, int32_t first, int32_t last) {
  return "US matrix of structure " + std::to_string(j) + " (parameters " + std::to_string(first) + " to " +
         std::to_string(last) +
         ") held at the boundary of positive definiteness; its estimates may not be the REML optimum";
}

UsOutcome us_after_step(UpdateContext& c, int64_t j, int32_t& changes, int32_t& em_count) {
  const int32_t np = structure(c.structures, j).nparam(), first = structure(c.structures, j).first_param();
  const int32_t div = structure(c.structures, j).doubling();
  const int32_t q = structure(c.structures, j).order() / div;
  // A descriptor whose sizes do not fit is passed over as accepted.
  if (first < 1 || first + np - 1 > c.n || static_cast<int64_t>(q) * (q + 1) / 2 != np) return UsOutcome::kAccepted;
  bool held = false;
  for (int32_t k = first; k < first + np; ++k) {
    const int32_t code = c.rgmstr(k) % 10;
    // A single fixed or constrained element leaves the whole matrix to the AI step, even when it
    // is indefinite.
    if (code == kFixed || code == kConstrained) return UsOutcome::kAccepted;
    // An element coded singular or at a boundary rules out both the shrink and the EM update
    // below.
    held = held || code == kSingular || code == kBoundary;
  }
  const bool doubled = div == 2;
  // values views the whole gamma vector, so the tests after each back-off move see the moved
  // values.
  const lumexa::View1<const double> values(c.gamma.data(), c.gamma.size());
  if (us_values_positive_definite(values, first, q, doubled)) return UsOutcome::kAccepted;
  // Shrinking is tried first, and only for a free structure that is not doubled; it counts all np
  // parameters as changed.
  if (!held && !doubled && us_shrink_after_capped_growth(c, first, q)) {
    changes += np;
    return UsOutcome::kUpdated;
  }
  if (!held) {
    bool at_cap = false;
    // When the EM object has copies for j, method 2 runs through w6vemu from an EM count reset to
    // 0; otherwise the single step runs.
    const bool px = c.em != nullptr && c.em->copies(j) > 0;
    if (px) em_count = 0;
    const int32_t n = px ? w6vemu(c, j, 2, em_count, kUsDriftCap, &at_cap) : us_em_step(c, j);
    if (n > 0) {
      // Held just inside the boundary the matrix is where the likelihood is best along the way
      // there: the cycle may count towards convergence, and the fit says where the matrix stays.
      if (at_cap) {
        error_handler_type::add(c.ctx->einfo,
                                error_handler_type::Msg(us_held_at_boundary(j, first, first + np - 1))
                                    .type(error_handler_type::kWarning)
                                    .check_duplicates(true));
      } else {
        // us_counter rises only for an EM result that was not held at the cap.
        c.us_counter += 1;
      }
      changes += n;
      return UsOutcome::kUpdated;
    }
  }
  // Reached when the matrix is held, or when no EM update set a parameter.
  c.us_counter += 1;
  // The previous values formed a positive-definite matrix, so a few moves two thirds of the way
  // back reach one.
  for (int32_t pass = 0; pass < kUsBackOffs; ++pass) {
    // Each move keeps a third of the distance from gamprev: a previous value of 1.0 and a current
    // one of -0.5 give 0.5.
    for (int32_t k = first; k < first + np; ++k) c.gamma(k) = (2.0 * c.gamprev(k) + c.gamma(k)) / 3.0;
    // Stops once the matrix passes; after kUsBackOffs moves the values stay as they are, whether
    // they pass or not.
    if (us_values_positive_definite(values, first, q, doubled)) break;
  }
  if (c.debug & 1) w6vplt(" US regressed back", &c.gamma(first), np, c.unit);
  return UsOutcome::kBackedOff;
}

RestrainedOutcome us_after_restrained_pass(UpdateContext& c, int32_t& em_count) {
  // Descriptors without a first-parameter row leave nothing to test.
  if (c.structures.rows() < struc_entry::kFirstParam) return RestrainedOutcome::kGoOn;
  // The tens digit of e bounds the iterations of the EM phase, and the units digit is the method
  // passed to w6vemu.
  const int32_t e = c.emctl;
  const int64_t nstruc = c.structures.cols();
  // A structure is settled once per call: a second EM update from the same entry values would
  // only give the same matrix again.
  std::vector<bool> settled(static_cast<std::size_t>(nstruc) + 1, false);
  for (int32_t i = 1; i <= c.m; ++i) {
    const int32_t k = param_at(c, i);
    if (k <= 0 || k > c.n) continue;
    const int32_t code = c.rgmstr(k);
    const bool held = (code >= 51 && code <= 53) || code == kTempFix;
    // A position is tested when its parameter is held or the iteration is within the EM phase, and
    // then only under an EM setting or with a code above 50; with e = 35, iterations 1 to 3 test
    // every position.
    if (!(held || c.iteration <= e / 10) || !(e != 0 || code > 50)) continue;
    for (int64_t j = 1; j <= nstruc; ++j) {
      if (structure(c.structures, j).model() != model_code::kUs || settled[static_cast<std::size_t>(j)]) continue;
      const int32_t np = structure(c.structures, j).nparam(), first = structure(c.structures, j).first_param();
      if (first < 1 || k < first || k >= first + np || first + np - 1 > c.n || c.rgmstr(first) % 10 != 1) continue;
      const int32_t div = structure(c.structures, j).doubling();
      const int32_t q = structure(c.structures, j).order() / div;
      if (static_cast<int64_t>(q) * (q + 1) / 2 != np) continue;
      const UsPivots p = us_pivots(lumexa::View1<const double>(c.gamma.data(), c.gamma.size()), first, q);
      // A matrix fails when it does not invert cleanly or, under an EM setting, has a drift of
      // 1000 or more; a doubled matrix with no negative pivot is exempt from both tests.
      const bool failing = (!p.ok() || (e != 0 && p.drift >= 1000.0)) && !(p.nneg == 0 && div == 2);
      if (!failing) continue;
      // Fixed, constrained or stuck elements: an EM update would move them too. An unrestricted
      // (or just released) covariance is as free as a variance. Said only when an update was due.
      bool constrained = false;
      for (int32_t t = first; t < first + np && !constrained; ++t)
        constrained = c.rgmstr(t) >= kFixed && c.rgmstr(t) <= 9;
      if (constrained) {
        error_handler_type::add(c.ctx->einfo,
                                error_handler_type::Msg("No EM update of constrained US structure")
                                    .type(error_handler_type::kWarning)
                                    .check_duplicates(true));
        // Marked settled so that later positions of this structure do not repeat the warning.
        settled[static_cast<std::size_t>(j)] = true;
        continue;
      }
      if (div != 2 && us_shrink_after_capped_growth(c, first, q)) {
        settled[static_cast<std::size_t>(j)] = true;
        // i jumps to the structure's last AI position so its other positions are skipped, and
        // break moves on to the next position.
        i = std::max(i, c.aimap(1, first) + np - 1);
        break;
      }
      // The threshold is 0.8 as rounded to single precision; returning here leaves every later
      // position and structure untested.
      if (c.stepsz > 0.800000011920929) {
        c.stepsz *= 0.5;
        return RestrainedOutcome::kHalved;
      }
      settled[static_cast<std::size_t>(j)] = true;
      bool at_bound = false;
      for (int32_t t = first; t < first + np; ++t) at_bound = at_bound || c.rgmstr(t) % 10 >= 4;
      if (at_bound) {
        for (int32_t t = first; t < first + np; ++t) {
          // This is a single move two thirds of the way back, with no positive-definiteness test,
          // and the codes are raised by 50.
          c.gamma(t) = (2.0 * c.gamprev(t) + c.gamma(t)) / 3.0;
          if (c.rgmstr(t) < 10) c.rgmstr(t) += 50;
        }
        if (c.debug & 1) w6vplt(" US regressed back", &c.gamma(first), np, c.unit);
        i = std::max(i, c.aimap(1, first) + np - 1);
        break;
      }
      // A negative EM count is raised to 0 before w6vemu adds to it.
      if (em_count < 0) em_count = 0;
      if (c.debug & 1)
        lumexa::diagnostic_output() << " Calling EMU-A " << k << ' ' << c.gamold(k) << ' ' << c.gamma(first) << '\n';
      bool at_cap = false;
      // w6vemu raises the codes itself, and its count of the parameters it set is not used here.
      w6vemu(c, j, e % 10, em_count, kUsDriftCap, &at_cap);
      if (at_cap)
        error_handler_type::add(c.ctx->einfo,
                                error_handler_type::Msg(us_held_at_boundary(j, first, first + np - 1))
                                    .type(error_handler_type::kWarning)
                                    .check_duplicates(true));
      // us_counter rises for every EM update made here, whether or not it was held at the cap.
      c.us_counter += 1;
    }
  }
  return RestrainedOutcome::kGoOn;
}

}  // namespace update
