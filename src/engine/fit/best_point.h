// The best point a fit has evaluated. A fit that ends below it, by more than the likelihood's
// rounding, goes back there: the cycles after convergence (or the reduced updates after a fall)
// may step off a maximum, and what the fit returns must never be worse than what it found.
#ifndef LUMEXA_ENGINE_FIT_BEST_POINT_H
#define LUMEXA_ENGINE_FIT_BEST_POINT_H

#include <cstdint>
#include <deque>
#include <vector>

namespace best_point {

// A likelihood and where it was taken: the variance parameters and their constraint codes, the US
// matrices the update held at rank one there, and the residual df (a likelihood of another df is
// of another X and is not compared).
struct Point {
  std::vector<double> values;
  std::vector<int32_t> codes;
  std::vector<int32_t> rank_one;
  double loglik = 0.0;
  int32_t df = 0;
  double gain = -1.0;  // the gain predicted for the step taken from it (negative: none formed)
};

// A fall below the best smaller than this is no fall, whatever the rounding measured.
constexpr double kLeastFall = 1e-6;
// Parameters this close (relative, each) are one point as far as the likelihood can tell.
constexpr double kSamePoint = 1e-5;
// Points whose likelihoods differ, by the AI matrix's measure, by less than this are one point for
// the rounding's measure: the steps between them, each predicted to gain g, span a distance of
// sum sqrt(2 g) in the AI metric, over which the likelihood changes by half its square.
constexpr double kNearChange = 1e-7;
// Steps that move a parameter by more than this (relative) are not taken as small, whatever their
// predicted gain.
constexpr double kSmallStep = 1e-3;
// The sound cycles kept for the rounding's measure.
constexpr std::size_t kRecent = 8;

// Every pair of elements within `relative` of the larger of the two.
bool close(const std::vector<double>& a, const std::vector<double>& b, double relative);

class Record {
 public:
  void clear();
  // A cycle whose likelihood the loop accepted.
  void add(const Point& p);
  // The likelihood's rounding as the recent cycles show it: the spread of the likelihoods taken at
  // points that are one with `last`'s (its own included).
  double rounding(const Point& last) const;
  // The best point when `last` lies below it by more than kLeastFall and twice the rounding (both
  // likelihoods carry theirs), else null.
  const Point* above(const Point& last) const;

 private:
  Point best_;
  bool have_best_ = false;
  std::deque<Point> recent_;
};

}  // namespace best_point

#endif
