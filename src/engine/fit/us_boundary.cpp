/*
 * Judges where the unstructured (US) variance matrices of a fit ended against the boundary of
 * positive semi-definiteness, and takes the hair off those the update held at low rank. Every
 * matrix is read as a packed lower triangle, row by row, from a 1-based first parameter.
 * largest_correlation and smallest_correlation_eigen measure how near a matrix is to singular, and
 * hair_removal gives the change that takes it to its low-rank part. report puts these together
 * with the rank_one list, the centred slopes and the hair effects. It adds or retracts warnings,
 * sets parameter codes to B and clears m.converge, while thin_hair moves parameters most of the
 * way along hair_removal's change.
 */
#include "engine/fit/us_boundary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/model/iteration/centred_frame.h"
#include "engine/model/messages/error_handler.h"
#include "engine/setup/codes.h"
#include "engine/update/us_loadings.h"
#include "engine/update/us_rank_one.h"
#include "engine/varstruct/positive_definiteness.h"

namespace us_boundary {

// Element (i, j), j <= i, sits at first + i(i-1)/2 + j - 1, so for q = 2 at first = 10 the order
// is g11 at 10, g21 at 11, g22 at 12. An index outside 1..size reads as NaN, which makes the whole
// result NaN; with q below 2 no pair is visited and the result is 0.
double largest_correlation(const double* values, int64_t size, int32_t first, int32_t q) {
  auto at = [&](int32_t i, int32_t j) -> double {
    const int64_t k = int64_t{first} + int64_t{i} * (i - 1) / 2 + j - 1;
    return k >= 1 && k <= size ? values[k - 1] : std::nan("");
  };
  double largest = 0.0;
  for (int32_t i = 2; i <= q; ++i)
    for (int32_t j = 1; j < i; ++j) {
      const double gii = at(i, i), gjj = at(j, j), gij = at(i, j);
      if (!std::isfinite(gii) || !std::isfinite(gjj) || !std::isfinite(gij)) return std::nan("");
      // A pair with a zero or negative variance is skipped rather than making the result NaN, so a
      // matrix whose pairs are all of that kind returns 0.
      if (!(gii > 0.0) || !(gjj > 0.0)) continue;
      largest = std::fmax(largest, std::fabs(gij) / std::sqrt(gii * gjj));
    }
  return largest;
}

namespace {

// The packed matrix at `first` without its hair (hair_removal), for reading where it stands; the
// fit returns it as evaluated. Empty where it has no such form.
std::vector<double> hairless(const class_model::model& m, int32_t first, int32_t q,
                             const std::vector<lumexa::CentredSlope>& centred) {
  // hair_removal returns the change, not the matrix, so adding the current parameters back gives
  // the hairless matrix; an empty change leaves the loop idle and the result empty.
  std::vector<double> d = hair_removal(m.vparameters.data(), m.vparameters.size(), first, q, centred);
  for (std::size_t k = 0; k < d.size(); ++k) d[k] += m.vparameters(first + static_cast<int32_t>(k));
  return d;
}

std::string rank_word(int32_t r) {
  static const char* const words[] = {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
  // Ranks 0 to 9 are spelt out in the warning text, larger ones given in digits.
  return r >= 0 && r < 10 ? words[r] : std::to_string(r);
}

// Takes back an earlier message of exactly this text, with the continuation lines under it.
void retract(error_handler_type::error_handler& err, const std::string& text) {
  // The count is reread after each removal and k does not advance past a removed entry, since the
  // entries after it move up; continuation lines are never matched themselves.
  for (int k = 1; k <= err.count;) {
    if (err.type(k) == error_handler_type::kContinuation || err.text(k) != text) {
      ++k;
      continue;
    }
    error_handler_type::remove(err, k);
  }
}

// The smallest eigenvalue of the correlation matrix of the packed q x q matrix at `first`; NaN when
// a variance is not positive or an element not finite.
double smallest_correlation_eigen(const double* values, int64_t size, int32_t first, int32_t q) {
  // Only the lower triangle of a is filled, with row i and column j stored column-major, each
  // element divided by both standard deviations so the diagonal is 1. For q = 2 with correlation r
  // the eigenvalues are 1 - |r| and 1 + |r|, so the result is 1 - |r|.
  const std::size_t n = static_cast<std::size_t>(q);
  std::vector<double> a(n * n), sd(n), lambda(n), z(n * n), d(n), e(n), u(n), w(n);
  for (int32_t i = 1; i <= q; ++i) {
    // Diagonal element i sits at first + i(i+1)/2 - 1, that is first, first + 2 and first + 5 for
    // i = 1, 2 and 3.
    const int64_t k = int64_t{first} + int64_t{i} * (i + 1) / 2 - 1;
    if (k > size || !(values[k - 1] > 0.0) || !std::isfinite(values[k - 1])) return std::nan("");
    sd[static_cast<std::size_t>(i - 1)] = std::sqrt(values[k - 1]);
  }
  for (int32_t i = 1; i <= q; ++i)
    for (int32_t j = 1; j <= i; ++j) {
      const double g = values[int64_t{first} + int64_t{i} * (i - 1) / 2 + j - 2];
      if (!std::isfinite(g)) return std::nan("");
      a[static_cast<std::size_t>(j - 1) * n + static_cast<std::size_t>(i - 1)] =
          g / (sd[static_cast<std::size_t>(i - 1)] * sd[static_cast<std::size_t>(j - 1)]);
    }
  int32_t ierr = 0;
  varstruct::w6vvev(q, q, 0, a.data(), lambda.data(), z.data(), d.data(), e.data(), u.data(), w.data(), ierr);
  // A failure of the eigen routine reads as NaN; inside and report then both treat the matrix as
  // not at the boundary.
  if (ierr != 0) return std::nan("");
  return *std::min_element(lambda.begin(), lambda.end());
}

// A matrix that converged at rank one: the warnings that it was held at the boundary of positive
// definiteness on the way are no longer true, and each of its parameters reads B, the letter of
// an estimate on the boundary of its space, whatever the halving or the update left them at.
const char* const held_text = " held at the boundary of positive definiteness; its estimates may not be the REML optimum";

// The retracted text must match report's name string character for character, structure number and
// parameter range included, or nothing is removed; parameters past the end of gmcstr keep their
// codes.
void settled_at_rank_one(error_handler_type::error_handler& err, var_arrays::var_s& v, int64_t j, int32_t first,
                         int32_t np) {
  retract(err, "US matrix of structure " + std::to_string(j) + " (parameters " + std::to_string(first) + " to " +
                   std::to_string(first + np - 1) + ")" + held_text);
  for (int32_t k = first; k < first + np && k <= v.gmcstr.size(); ++k) v.gmcstr(k) = gmcstr_code::kBoundary;
}

}  // namespace

std::vector<double> hair_removal(const double* values, int64_t size, int32_t first, int32_t q,
                                 const std::vector<lumexa::CentredSlope>& centred) {
  // A packed order-q matrix has q(q+1)/2 parameters (3 for q = 2, 6 for q = 3); an order below 2
  // or a range outside values gives no form.
  const int32_t np = q * (q + 1) / 2;
  if (q < 2 || first < 1 || int64_t{first} + np - 1 > size) return {};
  std::vector<double> g(values + first - 1, values + first - 1 + np), lead(static_cast<std::size_t>(np));
  // The centred frame applies only to an order-2 matrix whose covariance is parameter first + 1
  // and whose two variances lie in first..first + 2, with positive spread s, and k12 and q both
  // zero; the first such entry is used.
  const auto framed = std::find_if(centred.begin(), centred.end(), [&](const lumexa::CentredSlope& b) {
    return q == 2 && !b.cholesky && b.k12 == 0 && b.q == 0.0 && b.s > 0.0 && b.k21 == first + 1 && b.k11 >= first &&
           b.k11 <= first + 2 && b.k22 >= first && b.k22 <= first + 2;
  });
  if (framed != centred.end()) {
    // Gc = T G T', T = [[1, c], [0, s]]: the intercept at the covariate's mean, the slope per spread.
    const double c = framed->c, sp = framed->s;
    const std::size_t i11 = static_cast<std::size_t>(framed->k11 - first), i22 = static_cast<std::size_t>(framed->k22 - first);
    const double g11 = g[i11], g21 = g[1], g22 = g[i22];
    // With c = 10 and s = 2, g11 = 1, g21 = 0 and g22 = 0.01 give Gc11 = 1 + 0 + 100 * 0.01 = 2,
    // Gc21 = 2 * (0 + 0.1) = 0.2 and Gc22 = 4 * 0.01 = 0.04.
    const update::Eigen2 e = update::eigen2(g11 + 2.0 * c * g21 + c * c * g22, sp * (g21 + c * g22), sp * sp * g22);
    // A non-positive leading eigenvalue or a negative hair gives no rank-one form; NaN fails both
    // tests as well.
    if (!(e.lambda > 0.0) || !(e.hair >= 0.0)) return {};
    // The eigenvector is scaled to unit length so that lambda u u' has lambda as its one non-zero
    // eigenvalue.
    const double n = std::hypot(e.u1, e.u2), u1 = e.u1 / n, u2 = e.u2 / n;
    const double l11 = e.lambda * u1 * u1, l21 = e.lambda * u1 * u2, l22 = e.lambda * u2 * u2;
    // G = T^-1 Gc T^-T.
    const double r = c / sp;
    lead[i11] = l11 - 2.0 * r * l21 + r * r * l22;
    lead[1] = (l21 - r * l22) / sp;
    lead[i22] = l22 / (sp * sp);
  } else if (q == 2) {
    const update::Eigen2 e = update::eigen2(g[0], g[1], g[2]);
    if (!(e.lambda > 0.0) || !(e.hair >= 0.0)) return {};
    const double n = std::hypot(e.u1, e.u2), u1 = e.u1 / n, u2 = e.u2 / n;
    lead = {e.lambda * u1 * u1, e.lambda * u1 * u2, e.lambda * u2 * u2};
  } else {
    // From order 3 the rank is read from the matrix itself; a rank of 0 or the full rank q leaves
    // no hair to remove.
    const int32_t r = update::us_loadings::held_rank(g.data(), q);
    if (r < 1 || r >= q) return {};
    update::us_loadings::leading_part(g.data(), q, r, lead.data());
  }
  // Subtracting g turns the leading part into the change, which callers add to the current values
  // whole or in part.
  for (std::size_t k = 0; k < lead.size(); ++k) lead[k] -= g[k];
  return lead;
}

bool inside(const var_arrays::var_s& v, const std::vector<double>& values) {
  const int64_t size = static_cast<int64_t>(values.size());
  for (int64_t j = 1; j <= v.nstruc && j <= v.struc.cols(); ++j) {
    const auto s = structure(v.struc, j);
    const int32_t np = s.nparam(), first = s.first_param(), q = s.order();
    // Only US structures that are not doubled, of order 2 or more, and whose parameter count
    // matches the packed order are checked; the others, and any reaching past values, count as
    // inside.
    if (s.model() != model_code::kUs || s.doubling() != 1 || q < 2 || int64_t{q} * (q + 1) / 2 != np) continue;
    if (first < 1 || int64_t{first} + np - 1 > size) continue;
    bool zero = false;
    for (int32_t i = 1; i <= q; ++i) {
      const double g = values[static_cast<std::size_t>(first - 1 + i * (i + 1) / 2 - 1)];
      // Any negative variance puts the vector outside at once.
      if (g < 0.0) return false;
      zero = zero || g == 0.0;
    }
    // A variance at zero leaves a matrix of zeros in its row, which the structures keep.
    if (zero) continue;
    const double least = smallest_correlation_eigen(values.data(), size, first, q);
    // The tolerance lets rounding pass: a smallest eigenvalue of -1e-13 counts as semi-definite,
    // -1e-11 does not, and a NaN is not below it either.
    if (least < -1e-12) return false;
  }
  return true;
}

// The first structure in index order with that first parameter and model US gives the order;
// thin_hair hands it to hair_removal, where 0 gives an empty change.
int32_t us_order(const var_arrays::var_s& v, int32_t first) {
  for (int64_t j = 1; j <= v.nstruc && j <= v.struc.cols(); ++j)
    if (structure(v.struc, j).first_param() == first && structure(v.struc, j).model() == model_code::kUs)
      return structure(v.struc, j).order();
  return 0;
}

bool thin_hair(lumexa::View1<double> values, const var_arrays::var_s& v, const std::vector<int32_t>& rank_one,
               const std::vector<lumexa::CentredSlope>& centred,
               const std::vector<lumexa::UpdateKeep::HairEffect>& hair) {
  bool any = false;
  for (const int32_t first : rank_one) {
    // With hair effects on hand, a matrix is thinned only when it has an entry that passes
    // hair_trusted; with none, every listed matrix is.
    if (!hair.empty()) {
      const auto h = std::find_if(hair.begin(), hair.end(), [&](const auto& e) { return e.first == first; });
      if (h == hair.end() || !hair_trusted(*h)) continue;
    }
    const std::vector<double> d = hair_removal(values.data(), values.size(), first, us_order(v, first), centred);
    if (d.empty()) continue;
    // Moving by (1 - kFinalHairShare) of the change leaves a hundredth of the hair: an element
    // 0.02 above its hairless value ends 0.0002 above it.
    for (std::size_t k = 0; k < d.size(); ++k) values(first + static_cast<int32_t>(k)) += (1.0 - kFinalHairShare) * d[k];
    any = true;
  }
  return any;
}

bool hair_trusted(const lumexa::UpdateKeep::HairEffect& h) {
  // A linear effect of 0.5 gives a bound of max(1e-6, 5e-3) = 5e-3, so a second-order effect of
  // 4.6e-4 passes; with a linear effect of 0 the bound is 1e-6.
  return std::fabs(h.quadratic) <= std::max(kHairEffect, kHairOrder * std::fabs(h.linear));
}

std::vector<int32_t> held_by_structures(const var_arrays::var_s& v, const std::vector<int32_t>& rank_one) {
  std::vector<int32_t> held;
  // Without a row for the first parameter the structure table cannot be read, so no matrix is
  // listed.
  if (v.struc.rows() < struc_entry::kFirstParam) return held;
  for (int64_t j = 1; j <= v.nstruc && j <= v.struc.cols(); ++j) {
    const auto s = structure(v.struc, j);
    const int32_t np = s.nparam(), first = s.first_param(), q = s.order();
    if (s.model() != model_code::kUs || s.doubling() != 1 || q < 2 || int64_t{q} * (q + 1) / 2 != np) continue;
    if (first < 1 || first + np - 1 > v.gmcstr.size()) continue;
    if (std::find(rank_one.begin(), rank_one.end(), first) != rank_one.end()) continue;
    bool all = true;
    // A matrix counts only when every one of its np codes is B; one element with another code
    // leaves it out.
    for (int32_t k = first; k < first + np && all; ++k) all = v.gmcstr(k) == gmcstr_code::kBoundary;
    if (all) held.push_back(first);
  }
  return held;
}

bool report(error_handler_type::error_handler& err, var_arrays::var_s& v,
            const std::vector<lumexa::CentredSlope>& centred, const std::vector<int32_t>& rank_one,
            const std::vector<int32_t>& held_at_end, const std::vector<lumexa::UpdateKeep::HairEffect>& hair,
            class_model::model& m) {
  // Without allocated parameters, or a structure table reaching the first-parameter row, nothing
  // is judged and false is returned.
  if (!m.vparameters.allocated() || v.struc.rows() < struc_entry::kFirstParam) return false;
  bool found = false;
  for (int64_t j = 1; j <= v.nstruc && j <= v.struc.cols(); ++j) {
    const auto s = structure(v.struc, j);
    const int32_t np = s.nparam(), first = s.first_param(), q = s.order();
    if (s.model() != model_code::kUs || s.doubling() != 1 || q < 2 || int64_t{q} * (q + 1) / 2 != np) continue;
    // A matrix the user fixed or constrained is where the user put it.
    bool held_by_user = false;
    // Codes are compared modulo 10, so a multiple of ten added to the fixed or constrained code
    // still counts as held by the user.
    for (int32_t k = first; k < first + np && k <= v.gmcstr.size(); ++k)
      held_by_user = held_by_user || v.gmcstr(k) % 10 == gmcstr_code::kFixed || v.gmcstr(k) % 10 == gmcstr_code::kConstrained;
    if (held_by_user) continue;
    // r starts as the largest correlation in the user's frame and is then replaced by the centred
    // frame of pairs_matrix_in_frame and by any matching intercept-and-slope entry, the last match
    // winning.
    double r = largest_correlation(m.vparameters.data(), m.vparameters.size(), first, q);
    // A matrix over several intercept-and-slope pairs on a far covariate is read in its centred frame.
    const std::vector<double> framed = centred_frame::pairs_matrix_in_frame(centred, first, q, m.vparameters.data(),
                                                                            m.vparameters.size());
    if (!framed.empty()) r = largest_correlation(framed.data(), static_cast<int64_t>(framed.size()), 1, q);
    for (const lumexa::CentredSlope& b : centred) {
      if (q != 2 || b.k21 != first + 1 || b.k11 < first || b.k22 < first || b.k11 > first + 2 || b.k22 > first + 2 ||
          b.k11 > m.vparameters.size() || b.k22 > m.vparameters.size())
        continue;
      // Gc = T G T', T = [[1, c], [0, 1]]: the matrix of the intercept at the covariate's mean.
      const double g11 = m.vparameters(b.k11), g21 = m.vparameters(b.k21), g22 = m.vparameters(b.k22);
      // With c = 10, g11 = 101, g21 = -10 and g22 = 1, c11 = 101 - 200 + 100 = 1 and c21 = 0, so a
      // correlation of about -0.995 in the user's frame reads 0 about the mean.
      const double c11 = g11 + 2.0 * b.c * g21 + b.c * b.c * g22, c21 = g21 + b.c * g22;
      const double gc[3] = {c11, c21, g22};
      r = largest_correlation(gc, 3, 1, 2);
    }
    // A matrix counts as held at rank one only when the fit converged and its first parameter is
    // in rank_one.
    const bool listed = m.converge == 1 && std::find(rank_one.begin(), rank_one.end(), first) != rank_one.end();
    const std::string name = "US matrix of structure " + std::to_string(j) + " (parameters " + std::to_string(first) +
                             " to " + std::to_string(first + np - 1) + ")";
    if (listed) {
      const auto h = std::find_if(hair.begin(), hair.end(), [&](const auto& e) { return e.first == first; });
      // A listed matrix whose hair effect fails hair_trusted gets no warning from this pass and
      // does not set found; one without a hair entry goes on.
      if (h != hair.end() && !hair_trusted(*h)) continue;
    }
    if (listed && q >= 3 && first + np - 1 <= m.vparameters.size()) {
      std::vector<double> g(m.vparameters.data() + first - 1, m.vparameters.data() + first - 1 + np);
      const int32_t rank = update::us_loadings::held_rank(g.data(), q);
      // From order 3, a held rank between 1 and q - 1 together with a hairless form makes a
      // boundary optimum: its held warnings go, its codes become B, and the warning names the rank
      // without marking the fit unconverged.
      if (rank >= 1 && rank < q && !hairless(m, first, q, centred).empty()) {
        settled_at_rank_one(err, v, j, first, np);
        error_handler_type::add(err, error_handler_type::Msg(name + " is singular: converged on the boundary of the "
                                                                    "parameter space, with the matrix at rank " +
                                                             rank_word(rank))
                                         .type(error_handler_type::kWarning));
        continue;
      }
    }
    // An order-2 matrix in rank_one is settled whatever its correlation, and r is then read from
    // the hairless matrix when it has one.
    const bool held = listed && q == 2;
    if (held) {
      settled_at_rank_one(err, v, j, first, np);
      const std::vector<double> g = hairless(m, first, q, centred);
      if (!g.empty()) r = largest_correlation(g.data(), static_cast<int64_t>(g.size()), 1, q);
    }
    // The negated test also sends a NaN r into this branch.
    if (held && !(r >= kAtBoundary)) {
      // At rank one with a variance of 0 the correlation is not defined.
      error_handler_type::add(err,
                              error_handler_type::Msg(name + " has a variance at zero: converged on the boundary of the "
                                                             "parameter space, with the matrix at rank one")
                                  .type(error_handler_type::kWarning));
      continue;
    }
    if (!(r >= kAtBoundary)) {
      // Of order 3 and more a matrix can be singular with no correlation at +1 or -1; one the
      // update did not hold at its rank the fit approaches but does not reach.
      const double least = q < 3            ? 1.0
                           : framed.empty() ? smallest_correlation_eigen(m.vparameters.data(), m.vparameters.size(), first, q)
                                            : smallest_correlation_eigen(framed.data(), static_cast<int64_t>(framed.size()), 1, q);
      // For q < 3, least is 1.0, so an order-2 matrix goes straight to the not-singular branch.
      // Otherwise the eigenvalue, taken in the centred frame when there is one, must be at most 1
      // - kAtBoundary = 1e-4 to count, and a NaN goes to the not-singular branch.
      if (!(least <= 1.0 - kAtBoundary)) {
        // No new message is added and the held warning is not retracted, so it stays as the
        // matrix's one warning.
        if (std::find(held_at_end.begin(), held_at_end.end(), first) != held_at_end.end()) {
          // Converged with the matrix frozen: its warning stands.
          found = true;
          continue;
        }
        // Converged inside: the matrix held at the boundary on the way is no longer there.
        if (m.converge == 1) retract(err, name + held_text);
        continue;
      }
      char text[48];
      std::snprintf(text, sizeof text, "smallest correlation eigenvalue %.2e", least);
      found = true;
      error_handler_type::add(err, error_handler_type::Msg(name + " is singular (" + text +
                                                           "): an optimum on the boundary the fit only approaches; not "
                                                           "reported as converged")
                                       .type(error_handler_type::kWarning));
      continue;
    }
    char text[32];
    // The correlation is printed to six decimals, e.g. |r| = 0.999950.
    std::snprintf(text, sizeof text, "%.6f", r);
    // Both texts keep the message under the record's 200 characters.
    const std::string where = held ? "converged on the boundary of the parameter space, with the matrix at rank one"
                                   : "an optimum on the boundary the fit only approaches; not reported as converged";
    // A matrix held at rank one with a correlation at the boundary is reported as converged there;
    // any other matrix reaching here sets found.
    found = found || !held;
    error_handler_type::add(
        err,
        error_handler_type::Msg(name + " has a correlation at +1 or -1 (|r| = " + text + "): " + where)
            .type(error_handler_type::kWarning));
  }
  // converge is only ever lowered to 0 here, never raised, so a fit already not converged stays
  // so.
  if (found) m.converge = 0;
  return found;
}

}  // namespace us_boundary
