/*
 * Maps a group of constrained parameters to a smaller set of model parameters and back around the
 * AI step. w6vupd_vcm reads the sizes a and b from a header in gamcoef and collects the b
 * constrained parameters with their AI positions. It puts the a transformed values, steps and the
 * block M' A M in the first a slots and empties the others. w6vupd_vcmb maps values, steps and
 * c.ai back through M, restrains the results toward their values at entry, and fixes the group at
 * the boundary when restraint leaves it barely moving. The second call relies on the R, Q, a and b
 * that the first one filled in.
 */
#include "engine/update/vcm_transform.h"

#include <algorithm>
#include <cmath>

#include "engine/model/messages/core_messages.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/text/listings.h"

namespace update {

using lumexa::packed_index;

namespace {

// Only records a fatal message under the routine name W6VUPD; each caller still returns false
// itself.
void fatal(error_handler_type::error_handler& err, const char* text) {
  error_handler_type::add(err, error_handler_type::Msg(text).type(error_handler_type::kFatal).routine("W6VUPD"));
}

// Zero counts as positive, so a restrained value of 0 takes a plus sign.
double sign_of(double x) { return x < 0.0 ? -1.0 : 1.0; }

// Linear search over the group's AI positions; the cross-product loops call it once per position
// 1..m.
bool in_group(const VcmBlock& v, int32_t l) {
  return std::find(v.Q.begin(), v.Q.end(), l) != v.Q.end();
}

// Packed element (i, j) of a symmetric matrix, either order.
double& sym(lumexa::View1<double> a, int32_t i, int32_t j) {
  // Returns a reference, so callers both read and write the packed matrices through it.
  return a(i <= j ? packed_index(i, j) : packed_index(j, i));
}

}  // namespace

bool w6vupd_vcm(UpdateContext& c, VcmBlock& v) {
  // The header sits right after the n x vcm_p coefficients, and its 1-based position must fall
  // inside gamcoef.
  v.base = static_cast<int64_t>(c.n) * c.vcm_p + 1;
  if (v.base < 1 || v.base > c.gamcoef.size()) {
    fatal(c.ctx->einfo, "VCM constraint block missing from the parameter coefficients");
    return false;
  }
  const double h = c.gamcoef(v.base);
  // The header packs both sizes as 1000 a + b: 3012 gives a = 3 and b = 12, so b has to stay below
  // 1000 to decode.
  v.a = static_cast<int32_t>(h / 1000.0);
  v.b = static_cast<int32_t>(h - 1000.0 * v.a);
  const int32_t a = v.a, b = v.b;
  // There must be at least one model parameter, no more of them than modelled ones, and room for
  // 2ab coefficients after the header.
  if (a < 1 || b < a || v.base + 2LL * a * b > c.gamcoef.size()) {
    fatal(c.ctx->einfo, "VCM constraint block does not match its header");
    return false;
  }
  v.R.clear();
  // The group is the first b parameters with a negative gamlink, in parameter order; any later
  // ones are left out.
  for (int32_t k = 1; k <= c.n && static_cast<int32_t>(v.R.size()) < b; ++k)
    if (c.gamlink(k) < 0) v.R.push_back(k);
  if (static_cast<int32_t>(v.R.size()) < b) {
    fatal(c.ctx->einfo, "VCM constraint model names more parameters than are constrained");
    return false;
  }
  v.Q.assign(static_cast<std::size_t>(b), 0);
  for (int32_t r = 1; r <= b; ++r) {
    // Each parameter must map to an AI position in 1..m, where its step and AI row are kept.
    const int32_t q = c.aimap(1, v.R[r - 1]);
    if (q < 1 || q > c.m) {
      fatal(c.ctx->einfo, "VCM constrained parameter has no place in the AI matrix");
      return false;
    }
    v.Q[r - 1] = q;
  }
  v.active = true;
  auto R = [&](int32_t r) { return v.R[static_cast<std::size_t>(r - 1)]; };
  auto Q = [&](int32_t r) { return v.Q[static_cast<std::size_t>(r - 1)]; };

  // Each constraint-model parameter takes the type of the parameters it models.
  v.T.assign(static_cast<std::size_t>(a), 0);
  int32_t mixed = 0;
  for (int32_t col = 1; col <= a; ++col) {
    int32_t first = 0;
    for (int32_t r = 1; r <= b; ++r) {
      // For each column, the first row with a nonzero M entry sets T to the type gap between that
      // modelled parameter and the one in slot col; later rows of a different type only add to
      // mixed.
      if (v.M(r, col, c) == 0.0) continue;
      if (first == 0) {
        first = r;
        v.T[col - 1] = c.tgamma(R(r)) - c.tgamma(R(col));
      } else if (c.tgamma(R(r)) != c.tgamma(R(first))) {
        ++mixed;
      }
    }
  }
  // The warning is given only on the first iteration, though the count is redone on every call.
  if (c.iteration == 1 && mixed > 0) w6verror(c.ctx->einfo, "VCM constraints link parameters of different types!", 2);
  // tgamma is shifted in place, so slot col now carries the type of its first modelled parameter.
  for (int32_t col = 1; col <= a; ++col) c.tgamma(R(col)) += v.T[col - 1];

  std::vector<double> sn(static_cast<std::size_t>(a)), pn(sn.size()), un(sn.size());
  // sn = P' gamma, pn = P' gamprev and un = M' step are all computed before any slot is written,
  // so no slot is read after it changed.
  for (int32_t col = 1; col <= a; ++col) {
    double s = 0.0, p = 0.0, u = 0.0;
    for (int32_t r = 1; r <= b; ++r) {
      s += v.P(r, col, c) * c.gamma(R(r));
      p += v.P(r, col, c) * c.gamprev(R(r));
      u += v.M(r, col, c) * c.step(Q(r));
    }
    sn[col - 1] = s;
    pn[col - 1] = p;
    un[col - 1] = u;
  }
  for (int32_t r = 1; r <= b; ++r) {
    const bool kept = r <= a;
    // The first a slots take the model parameters; the other b - a are zeroed and marked
    // kConstrained.
    c.gamma(R(r)) = kept ? sn[r - 1] : 0.0;
    c.gamold(R(r)) = c.gamma(R(r));
    c.gamprev(R(r)) = kept ? pn[r - 1] : 0.0;
    c.step(Q(r)) = kept ? un[r - 1] : 0.0;
    if (!kept) c.rgmstr(R(r)) = kConstrained;
  }

  // A <- M' A M on the group, cross products mapped by M, the emptied slots zero.
  lumexa::View1<double> A = c.work_ai;
  // am = A M over the group, taken before the group's rows are cleared below.
  std::vector<double> am(static_cast<std::size_t>(b) * a, 0.0);
  for (int32_t r = 1; r <= b; ++r)
    for (int32_t col = 1; col <= a; ++col) {
      double s = 0.0;
      for (int32_t t = 1; t <= b; ++t) s += sym(A, Q(r), Q(t)) * v.M(t, col, c);
      am[static_cast<std::size_t>((r - 1) * a + col - 1)] = s;
    }
  std::vector<double> block(static_cast<std::size_t>(a) * a, 0.0);
  for (int32_t c1 = 1; c1 <= a; ++c1)
    for (int32_t c2 = 1; c2 <= a; ++c2) {
      double s = 0.0;
      for (int32_t r = 1; r <= b; ++r) s += v.M(r, c1, c) * am[static_cast<std::size_t>((r - 1) * a + c2 - 1)];
      block[static_cast<std::size_t>((c1 - 1) * a + c2 - 1)] = s;
    }
  // Positions inside the group are skipped here, so the block is not mapped twice.
  std::vector<double> cross(static_cast<std::size_t>(c.m) * a, 0.0);
  for (int32_t l = 1; l <= c.m; ++l) {
    if (in_group(v, l)) continue;
    for (int32_t col = 1; col <= a; ++col) {
      double s = 0.0;
      for (int32_t r = 1; r <= b; ++r) s += v.M(r, col, c) * sym(A, l, Q(r));
      cross[static_cast<std::size_t>((l - 1) * a + col - 1)] = s;
    }
  }
  // Every row of the group is cleared first, so the b - a emptied slots end with zero rows once
  // the first a are rewritten.
  for (int32_t r = 1; r <= b; ++r)
    for (int32_t l = 1; l <= c.m; ++l) sym(A, l, Q(r)) = 0.0;
  for (int32_t c1 = 1; c1 <= a; ++c1) {
    for (int32_t c2 = 1; c2 <= a; ++c2) sym(A, Q(c1), Q(c2)) = block[static_cast<std::size_t>((c1 - 1) * a + c2 - 1)];
    for (int32_t l = 1; l <= c.m; ++l)
      if (!in_group(v, l)) sym(A, l, Q(c1)) = cross[static_cast<std::size_t>((l - 1) * a + c1 - 1)];
  }
  if (c.debug & 1) {
    // The whole packed AI matrix is printed only when m is below 15.
    if (c.m < 15) w6vplt("VCMS AI", c.work_ai.data(), static_cast<int32_t>(static_cast<int64_t>(c.m) * (c.m + 1) / 2), c.unit);
    w6vplt("VCMS MAM", block.data(), a * a, c.unit);
  }
  return true;
}

// Maps the group back after the step and restrains it; it needs the v filled by w6vupd_vcm and
// returns how many modelled parameters were restrained.
int32_t w6vupd_vcmb(UpdateContext& c, const VcmBlock& v) {
  const int32_t a = v.a, b = v.b;
  auto R = [&](int32_t r) { return v.R[static_cast<std::size_t>(r - 1)]; };
  auto Q = [&](int32_t r) { return v.Q[static_cast<std::size_t>(r - 1)]; };
  if (c.debug & 1) w6vplt("VCMI step", c.step.data(), c.m, c.unit);

  std::vector<double> sn(static_cast<std::size_t>(a)), dn(sn.size());
  for (int32_t col = 1; col <= a; ++col) {
    // The a model values and steps are copied out before the b slots are overwritten with M
    // sigma_n and M times the step.
    sn[col - 1] = c.gamma(R(col));
    dn[col - 1] = c.step(Q(col));
  }
  for (int32_t r = 1; r <= b; ++r) {
    double s = 0.0, d = 0.0;
    for (int32_t col = 1; col <= a; ++col) {
      s += v.M(r, col, c) * sn[col - 1];
      d += v.M(r, col, c) * dn[col - 1];
    }
    c.gamma(R(r)) = s;
    c.gamold(R(r)) = s;
    c.step(Q(r)) = d;
  }

  // The inverse AI matrix on the group: M V M', cross products mapped by M.
  lumexa::View1<double> ai = c.ai;
  // V is the group block of c.ai and X holds its cross products, both taken before c.ai is
  // rewritten in place.
  std::vector<double> V(static_cast<std::size_t>(a) * a), X(static_cast<std::size_t>(c.m) * a, 0.0);
  for (int32_t c1 = 1; c1 <= a; ++c1)
    for (int32_t c2 = 1; c2 <= a; ++c2) V[static_cast<std::size_t>((c1 - 1) * a + c2 - 1)] = sym(ai, Q(c1), Q(c2));
  for (int32_t l = 1; l <= c.m; ++l)
    if (!in_group(v, l))
      for (int32_t col = 1; col <= a; ++col) X[static_cast<std::size_t>((l - 1) * a + col - 1)] = sym(ai, l, Q(col));
  for (int32_t r1 = 1; r1 <= b; ++r1) {
    // Only r2 >= r1 is needed, since sym addresses the single packed element of each pair.
    for (int32_t r2 = r1; r2 <= b; ++r2) {
      double s = 0.0;
      for (int32_t c1 = 1; c1 <= a; ++c1)
        for (int32_t c2 = 1; c2 <= a; ++c2)
          s += v.M(r1, c1, c) * V[static_cast<std::size_t>((c1 - 1) * a + c2 - 1)] * v.M(r2, c2, c);
      sym(ai, Q(r1), Q(r2)) = s;
    }
    for (int32_t l = 1; l <= c.m; ++l) {
      if (in_group(v, l)) continue;
      double s = 0.0;
      for (int32_t col = 1; col <= a; ++col) s += v.M(r1, col, c) * X[static_cast<std::size_t>((l - 1) * a + col - 1)];
      sym(ai, l, Q(r1)) = s;
    }
  }
  if (c.debug & 1) {
    std::vector<double> g(static_cast<std::size_t>(b));
    for (int32_t r = 1; r <= b; ++r) g[r - 1] = c.gamma(R(r));
    w6vplt("VCMI sigma_m", g.data(), b, c.unit);
    if (a < 10) w6vplt("VCMI Var", V.data(), a * a, c.unit);
  }

  // Restraint of the modelled parameters against their values at the call's entry.
  bool far = false;
  // When any modelled value moved more than tenfold from its entry value, each value that is not
  // restrained is later pulled halfway back to it.
  for (int32_t r = 1; r <= b; ++r) {
    const double o = c.gamprev(R(r));
    if (o != 0.0 && std::fabs(c.gamma(R(r)) / o) > 10.0) far = true;
  }
  int32_t count = 0;
  for (int32_t r = 1; r <= b; ++r) {
    const int32_t k = R(r);
    const double o = c.gamprev(k);
    double g = c.gamma(k);
    const double g0 = g;
    const int32_t type = c.tgamma(k);
    // Without a previous value there is no ratio to restrain by.
    if (o != 0.0) {
      // For example, o = 0.9 gives lim = 0.999; g = 1.2 is cut to min(1.15, 0.967) = 0.967, and g
      // = -0.3 becomes -0.45.
      if (type == 3) {
        const double lim = std::min(std::fabs(o) + 0.25, 0.999);
        if (g / o >= 0.0 && std::fabs(g) > lim)
          g = sign_of(g) * std::min(std::fabs(o) + 0.25, (std::fabs(o) + 2.0) / 3.0);
        else if (g / o < 0.0)
          g = -0.5 * o;
      } else if ((type == 1 || (type == 2 && c.rgmstr(k) % 10 == kPositive)) && g < 0.0 && o > 0.0) {
        // A type 1, or a type 2 held positive, that turns negative from a positive o goes to half
        // of o.
        g = 0.5 * std::fabs(o);
      } else if (std::fabs(g / o) > 5.0) {
        // Any other value more than five times its entry value is capped at 5|o| with its own
        // sign: o = 2 and g = -15 give -10.
        g = sign_of(g) * std::fabs(5.0 * o);
      }
    }
    if (g != g0) {
      ++count;
      // The warning is issued once for each restrained parameter.
      w6verror(c.ctx->einfo, "Some VCM constrained parameters restrained to parameter space", 2);
    } else if (far) {
      g = (g + o) / 2.0;
    }
    c.gamma(k) = g;
  }
  if (count > 0) {
    // Back onto the model, so the group satisfies sigma_m = M sigma_n exactly.
    for (int32_t col = 1; col <= a; ++col) {
      double s = 0.0;
      for (int32_t r = 1; r <= b; ++r) s += v.P(r, col, c) * c.gamma(R(r));
      sn[col - 1] = s;
    }
    for (int32_t r = 1; r <= b; ++r) {
      double s = 0.0;
      for (int32_t col = 1; col <= a; ++col) s += v.M(r, col, c) * sn[col - 1];
      c.gamma(R(r)) = s;
    }
  }
  // mu is the mean relative change over the parameters with a nonzero entry value, and stays 0
  // when none has one.
  double mu = 0.0;
  int32_t counted = 0;
  for (int32_t r = 1; r <= b; ++r) {
    const int32_t k = R(r);
    c.gamold(k) = c.gamma(k);
    c.step(Q(r)) = c.gamma(k) - c.gamprev(k);
    if (c.gamprev(k) != 0.0) {
      mu += std::fabs(c.step(Q(r)) / c.gamprev(k));
      ++counted;
    }
  }
  if (counted > 0) mu /= counted;
  // When restraint leaves the group moving less than this on average, every member is marked
  // kBoundary and the reason is printed.
  if (count > 0 && mu < 0.004999999888241291) {
    for (int32_t r = 1; r <= b; ++r) c.rgmstr(R(r)) = kBoundary;
    for (const char* line : {"Modelled parameters, sigma_m, derived from the VCM parameters",
                             "using sigma_m = M sigma_n, are restrained to their parameter space",
                             "and the VCM parameters, sigma_n, are therefore now fixed;",
                             "but they and related parameters are probably not at optimum values.",
                             "The VCM model should be reparametrized using the restrained",
                             "parameters and fixing these.",
                             "Please ask QEM for further details on how to overcome this challenge."})
      w6verror(c.ctx->einfo, line, 2);
  }
  return count;
}

}  // namespace update
