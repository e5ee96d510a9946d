#include "engine/fit/score_copy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// The update's copy: scores at AI positions 1..m, then the n values they were formed at.
struct Area {
  std::vector<double> words;
  std::vector<int32_t> type;
  score_copy::ScoreArea a;
  Area(std::vector<double> scores, std::vector<double> values, std::vector<int32_t> types, int32_t nfactp,
       int32_t nsect, int32_t section1_scale)
      : type(types) {
    const auto n = static_cast<int32_t>(values.size());
    words.assign(2 * static_cast<std::size_t>(n), 0.0);
    for (std::size_t i = 0; i < scores.size(); ++i) words[i] = scores[i];
    for (int32_t k = 0; k < n; ++k) words[static_cast<std::size_t>(n + k)] = values[static_cast<std::size_t>(k)];
    a.words = lumexa::View1<const double>(words.data(), 2 * n);
    a.n = n;
    a.nfactp = nfactp;
    a.nsect = nsect;
    a.section1_scale = section1_scale;
    a.type = lumexa::View1<const int32_t>(type.data(), n);
    a.missing = -1e37;
  }
  std::vector<double> run() const {
    std::vector<double> out(static_cast<std::size_t>(a.n), -7.0);
    EXPECT_TRUE(score_copy::scores_by_parameter(a, lumexa::View1<double>(out.data(), a.n)));
    return out;
  }
};

void expect_scores(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i]))
      EXPECT_TRUE(std::isnan(got[i])) << i;
    else
      EXPECT_EQ(got[i], want[i]) << i;
  }
}

const double kNaN = std::nan("");

TEST(ScoreCopy, OneSectionScoresFollowTheParametersAfterThePlaceholders) {
  // Two term placeholders (no working variable), then a ratio and the section's scale.
  const Area x({0.5, 0.0}, {0.0, 0.0, 0.3, 1.0}, {0, 0, 2, 1}, 2, 1, 4);
  expect_scores(x.run(), {0.5, 0.0, kNaN, kNaN});
}

TEST(ScoreCopy, SectionsScalePlaceholderShiftsNoScore) {
  // Several sections: the first type-0 placeholder at 0 is the scale and holds AI position 1
  // (its score 0); the parameters' scores follow it.
  const Area x({0.0, 1.5, -2.0, 3.0}, {0.0, 0.0, 0.4, 1.1, 0.9}, {0, 0, 2, 1, 1}, 2, 3, 0);
  expect_scores(x.run(), {1.5, -2.0, 3.0, 0.0, kNaN});
}

TEST(ScoreCopy, ParameterAtTheMissingValueCodeHasNoScore) {
  const Area x({1.0, 2.0}, {0.0, 0.4, -1e37, 1.0}, {0, 2, 2, 1}, 1, 1, 4);
  expect_scores(x.run(), {1.0, kNaN, 2.0, kNaN});
}

TEST(ScoreCopy, ShortAreaWritesNothing) {
  Area x({1.0}, {0.0, 0.4}, {0, 2}, 1, 1, 2);
  x.a.words = lumexa::View1<const double>(x.words.data(), 3);
  std::vector<double> out(2, -7.0);
  EXPECT_FALSE(score_copy::scores_by_parameter(x.a, lumexa::View1<double>(out.data(), 2)));
  EXPECT_EQ(out, (std::vector<double>{-7.0, -7.0}));
}

}  // namespace
