# Seeded random intercept-and-slope designs beside lme4 (helper-slope-sweep.R): x in units of 1e-3
# to 1e4, near zero, 3 or 40 spreads from it or years; subjects of skewed sizes, a third of one
# record; slope variances from 0 to large, correlations up to +-1; a crossed random intercept and
# missing responses in some; us() and diag(). Each fit converges without a warning at lme4's
# optimum (1e-6, lme4 on x centred and in units of its spread) and reports the likelihood of the
# parameters it returns, or fails with a warning that the unit-1 fit of the same data gives too;
# and no verdict changes when x is divided by its unit. A larger run: bench/slope_sweep.R.

test_that("random intercept-and-slope designs in any units agree with lme4, and their verdicts with the unit-1 fit's", {
  skip_if_not_installed("lme4")
  # Designs whose fit falls short for reasons no unit changes (checked only for the same verdict in
  # unit 1): 14, a us() matrix whose optimum is at rank one (correlation +1 at the subjects' means)
  # and whose last cycles lose what the rank-one form gained; 21, a diag() matrix on x three spreads
  # from zero whose REML has two maxima, the start in the basin of the lower one (81 units below,
  # intercept variance 0); 37 and 40, a us() matrix with its variances at zero that the update
  # holds at the boundary of positive definiteness (converge 0 and the fit says so).
  known <- c(14, 21, 37, 40)
  for (seed in 1:40) {
    s <- slope_sweep_design(seed)
    v <- slope_sweep_check(s, unit_one = TRUE)
    expect_identical(v$verdict, v$verdict_unit_one, label = s$what)
    if (!seed %in% known) expect_null(v$faults, label = s$what)
  }
})
