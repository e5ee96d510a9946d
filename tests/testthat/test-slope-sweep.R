# Seeded random intercept-and-slope designs beside lme4 (helper-slope-sweep.R): x in units of 1e-3
# to 1e4, near zero, 3 or 40 spreads from it or years; subjects of skewed sizes, a third of one
# record; slope variances from 0 to large, correlations up to +-1; a crossed random intercept and
# missing responses in some; diag(), or the unstructured pair as us(), chol(), ante() or corgh(),
# each beside lme4's (1 + x | g). The kind is drawn last, so us and diag designs are those of older
# runs: seeds 1:40 hold 21 diag, 5 us, 5 chol, 6 ante and 3 corgh designs, and 59 and 65, the next
# corgh ones, bring corgh to 5. Each fit converges without a warning at lme4's optimum (1e-6, lme4
# on x centred and in units of its spread; where the REML has a second maximum whose basin holds
# the start, at the one lme4's optimiser climbs to from the fit's point) and reports the likelihood
# of the parameters it returns, or fails with a warning that the unit-1 fit of the same data gives
# too; and no verdict changes when x is divided by its unit. A larger run: bench/slope_sweep.R.

test_that("random intercept-and-slope designs in any units agree with lme4, and their verdicts with the unit-1 fit's", {
  skip_if_not_installed("lme4")
  for (seed in c(1:40, 59, 65)) {
    s <- slope_sweep_design(seed)
    v <- slope_sweep_check(s, unit_one = TRUE)
    expect_identical(v$verdict, v$verdict_unit_one, label = s$what)
    expect_null(v$faults, label = s$what)
  }
})

test_that("a fit whose US matrix the structures froze short of the boundary is not reported as converged", {
  skip_if_not_installed("lme4")
  # Years in thousandths, a correlation of +1 drawn: the steps keep leaving positive definiteness,
  # the structures hold the matrix where their halving left it, and the cycles then pass the
  # convergence tests with it frozen (or go back to a better point no nearer the optimum).
  s <- slope_sweep_design(14)
  ref <- slope_sweep_lme4(s)
  for (by in c(1, 1 / s$unit)) {
    r <- slope_sweep_fit(s, by)
    expect_identical(r$fit$converge, 0L)
    expect_true(any(grepl("held at the boundary of positive definiteness", r$msgs, fixed = TRUE)))
    expect_equal(sum(grepl("held at the boundary of positive definiteness", r$msgs, fixed = TRUE)), 1)
    expect_lt(nu_loglik(r$fit), ref$loglik - log(by) - 1e-3)
  }
})

test_that("a diag() fit whose start lies in the basin of a lower maximum ends at that maximum", {
  skip_if_not_installed("lme4")
  # x three spreads from zero, the intercept and slope drawn correlated: the REML of the
  # uncorrelated model has a maximum with the intercept variance at zero, 81 units below lme4's.
  s <- slope_sweep_design(21)
  ref <- slope_sweep_lme4(s)
  r <- slope_sweep_fit(s)
  theta <- slope_sweep_theta(s, ref, r$fit)
  ll <- nu_loglik(r$fit)
  expect_identical(r$fit$converge, 1L)
  expect_lt(ll, ref$loglik - 10)
  expect_equal(ll, -ref$dev(theta) / 2 - log(ref$sx), tolerance = 1e-6, scale = 1)
  expect_equal(slope_sweep_climb(ref, theta), ll, tolerance = 1e-6, scale = 1)
})

test_that("chol, ante and corgh parameters stand for the matrix whose likelihood the fit reports", {
  skip_if_not_installed("lme4")
  # Designs in unit 1 that reach lme4's optimum: were the sweep to read a structure's parameters
  # wrongly, every fit of that kind would fail the check on a likelihood it never reported.
  for (cs in list(list(seed = 75, kind = "chol"), list(seed = 66, kind = "ante"), list(seed = 82, kind = "corgh"))) {
    s <- slope_sweep_design(cs$seed)
    expect_identical(s$kind, cs$kind)
    by <- 1 / s$unit
    ref <- slope_sweep_lme4(s)
    r <- slope_sweep_fit(s, by)
    expect_identical(r$fit$converge, 1L, label = s$what)
    expect_identical(r$msgs, character(0), label = s$what)
    ll <- nu_loglik(r$fit)
    theta <- slope_sweep_theta(s, ref, r$fit, by)
    expect_equal(-ref$dev(theta) / 2 - log(ref$sx * by), ll, tolerance = 1e-7, scale = 1, label = s$what)
    expect_equal(ll, ref$loglik - log(by), tolerance = 1e-6, scale = 1, label = s$what)
  }
})

test_that("Cholesky pivots kept positive and bounds the likelihood leans past leave no fit converged short", {
  skip_if_not_installed("lme4")
  # chol 113 and 381: a pivot the user kept positive crossed zero, the matrix indefinite, converge 1
  # and no warning, 0.06 and 0.005 off lme4's likelihood at the parameters returned. chol 13: a
  # pivot 40 spreads from zero held at an absolute 1e-6, converge 1, 0.22 below lme4. corgh 294: the
  # correlation held at 0.998 where the likelihood still rose by 0.004, converge 1 and no warning.
  for (seed in c(13, 113, 294, 381)) {
    v <- slope_sweep_check(slope_sweep_design(seed), tol = 1e-5)
    expect_null(v$faults, label = v$design)
  }
})
