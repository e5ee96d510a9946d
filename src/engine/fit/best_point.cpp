/*
 * Records the best accepted point and a window of the last kRecent points; add updates both,
 * rounding measures the likelihood spread among recent points that count as one with the last, and
 * above compares the last point against the best using that spread.
 */
#include "engine/fit/best_point.h"

#include <algorithm>
#include <cmath>

namespace best_point {

bool close(const std::vector<double>& a, const std::vector<double>& b, double relative) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = std::fabs(a[i] - b[i]);
    // Written as a negated test so that a NaN difference counts as not close.
    if (!(d <= relative * std::max(std::fabs(a[i]), std::fabs(b[i])))) return false;
  }
  return true;
}

void Record::clear() {
  best_ = Point();
  have_best_ = false;
  recent_.clear();
}

void Record::add(const Point& p) {
  // Non-finite likelihoods are never recorded.
  if (!std::isfinite(p.loglik)) return;
  // After a change of df the likelihoods before it belong to another X.
  if (!have_best_ || p.df != best_.df || p.loglik > best_.loglik) {
    best_ = p;
    have_best_ = true;
  }
  recent_.push_back(p);
  if (recent_.size() > kRecent) recent_.pop_front();
}

double Record::rounding(const Point& last) const {
  double lo = last.loglik, hi = last.loglik, distance = 0.0;
  // From the newest back: each point's step led on towards `last`.
  for (std::size_t i = recent_.size(); i-- > 0;) {
    const Point& p = recent_[i];
    if (p.df != last.df) break;
    if (!close(p.values, last.values, kSamePoint)) {
      if (!(p.gain >= 0.0) || !close(p.values, last.values, kSmallStep)) break;
      // For example, two steps each predicted to gain 1e-8 give a distance of 2.83e-4 and a change
      // of 4e-8, under kNearChange, so the walk goes on.
      distance += std::sqrt(2.0 * p.gain);
      if (0.5 * distance * distance > kNearChange) break;
    }
    lo = std::min(lo, p.loglik);
    hi = std::max(hi, p.loglik);
  }
  return hi - lo;
}

const Point* Record::above(const Point& last) const {
  if (!have_best_ || best_.df != last.df || !std::isfinite(last.loglik)) return nullptr;
  const double fall = best_.loglik - last.loglik;
  return fall > kLeastFall && fall > 2.0 * rounding(last) ? &best_ : nullptr;
}

}  // namespace best_point
