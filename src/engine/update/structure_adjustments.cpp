#include "engine/update/structure_adjustments.h"

#include <cmath>

#include "engine/model/messages/error_handler.h"
#include "engine/update/us_adjustments.h"
#include "engine/update/us_em.h"

namespace update {

using lumexa::packed_index;

namespace {

int32_t fa_factor_count(int32_t size, int32_t np) {
  for (int32_t f = 1; f <= size; ++f)
    if (f * (size - f) >= np - size + f) return f;
  return 0;
}

int32_t us_order(const UpdateContext& c, int64_t j) {
  const int32_t div = c.structures.rows() >= struc_entry::kDoubled ? structure(c.structures, j).doubled() : 1;
  return div > 0 ? structure(c.structures, j).order() / div : 0;
}

void fa_inflation(UpdateContext& c, int64_t j, double rho, double scaled_with, InflationState& inf,
                  int32_t& changes) {
  const auto fa = structure(c.structures, j);
  const int32_t size = fa.order(), np = fa.nparam(), first = fa.first_param();
  const int32_t f = fa_factor_count(size, np);
  const int32_t p = size - f;
  if (f < 1 || p < 1) return;
  for (int32_t l = 1; l <= f; ++l) {
    if (!(inf.multiplier > 1.0)) return;
    double s1 = 0.0, s2 = 0.0;
    for (int32_t t = 0; t < p; ++t) {
      const int32_t k = first + p + (l - 1) * p + t;
      if (k < 1 || k > c.n) continue;
      const int32_t pos = c.aimap(1, k);
      if (pos > 0) s1 += std::fabs(c.step(pos));
      s2 += std::fabs(c.gamold(k));
    }
    if ((rho > 1.0 || s2 < s1) && !(inf.multiplier > scaled_with)) {
      inf.ifpct = inf.ifpct < 1 ? 15 : static_cast<int32_t>((inf.multiplier - 1.0) * 100.0999984741211 + 10.0);
      inf.multiplier = static_cast<double>(static_cast<float>(inf.ifpct + 100) * 0.01f);
      changes += 1;
    }
  }
}

// Half the quadratic form of the folded scores with the structure's block of the inverse AI matrix.
double us_form(const UpdateContext& c, int64_t j) {
  const int32_t np = structure(c.structures, j).nparam(), first = structure(c.structures, j).first_param();
  const int32_t pos = first >= 1 && first <= c.n ? c.aimap(1, first) : 0;
  if (pos < 1 || pos + np - 1 > c.m) return 0.0;
  double s = 0.0;
  for (int32_t a = pos; a < pos + np; ++a)
    for (int32_t b = pos; b < pos + np; ++b) s += c.score(a) * c.work_ai(packed_index(a, b)) * c.score(b);
  return 0.5 * s;
}

}  // namespace

StageResult structure_stage(UpdateContext& c, double rho, double scaled_with, InflationState& inf,
                            int32_t& em_count) {
  StageResult out;
  int32_t& changes = out.changes;
  const int64_t nstruc = c.structures.cols();
  for (int64_t j = 1; j <= nstruc && j <= c.forms.size(); ++j) c.forms(j) = 0.0;
  if (c.structures.rows() < struc_entry::kFirstParam) return out;
  // With the EM phase over by the first iteration, the other parameters are solved again given
  // the matrix an EM update set.
  auto em_taken = [&] {
    out.rerun = em_count > 0 && c.emctl < 11;
    return out.rerun;
  };
  for (int64_t j = 1; j <= nstruc; ++j) {
    const int32_t model = structure(c.structures, j).model();
    if (model == model_code::kFa) {
      fa_inflation(c, j, rho, scaled_with, inf, changes);
    } else if (model == model_code::kUs) {
      if (c.iteration == 1 && j <= c.forms.size()) c.forms(j) = us_form(c, j);
      const int32_t first = structure(c.structures, j).first_param();
      if (first < 1 || first > c.n || c.rgmstr(first) >= 61 || c.rgmstr(first) % 10 != 1 || us_order(c, j) < 2)
        continue;
      if (c.iteration <= c.emctl / 10) {
        // EM phase: the EM update replaces the AI step, once per call. The single step from the
        // score serves the whole phase of method 0; the others iterate on the last solve.
        const int32_t method = c.emctl % 10;
        if (c.rgmstr(first) >= 50) continue;
        // An EM update would move every element: a matrix with a fixed or constrained element is
        // left to the AI step.
        bool constrained = false;
        for (int32_t k = first; k < first + structure(c.structures, j).nparam() && k <= c.n && !constrained; ++k)
          constrained = c.rgmstr(k) == kFixed || c.rgmstr(k) == kConstrained;
        if (constrained) {
          error_handler_type::add(c.ctx->einfo,
                                  error_handler_type::Msg("No EM update of constrained US structure")
                                      .type(error_handler_type::kWarning));
          continue;
        }
        if (method == 0) {
          changes += us_em_step(c, j);
          continue;
        }
        em_count = 0;
        changes += w6vemu(c, j, method, em_count, kUsDriftCap);
        if (em_taken()) break;
        continue;
      }
      const UsOutcome o = us_after_step(c, j, changes, em_count);
      if (o == UsOutcome::kBackedOff) break;
      // Only the iterated update counts; the single step from the score leaves the count alone.
      const bool iterated = c.em != nullptr && c.em->copies(j) > 0;
      if (o == UsOutcome::kUpdated && iterated && em_taken()) break;
    }
  }
  return out;
}

}  // namespace update
