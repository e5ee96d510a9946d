# Seeded random designs beside lme4's REML (helper-sweep.R): each fit converges without a warning,
# its log-likelihood is lme4's (1e-6) or above it, and lme4's deviance function gives that same
# log-likelihood at the variance parameters the fit returns. A larger run: bench/lme4_sweep.R.

sweep_expect_clean <- function(designs, extras = 0L, max_ab = NULL) {
  for (s in designs) {
    r <- sweep_compare(s, extras = extras, max_ab = max_ab)
    expect_null(r, label = sprintf("seed %d (%s)", s$seed, s$kind))
  }
}

test_that("random crossed and nested designs agree with lme4", {
  skip_if_not_installed("lme4")
  sweep_expect_clean(lapply(1:40, sweep_design), extras = c(0L, 4L))
})

test_that("crossed designs with an interaction absent in truth reach lme4's optimum", {
  skip_if_not_installed("lme4")
  # Most cells of the A x B cross are empty; lme4 finds var(A:B) = 0 at most of these. The
  # variance must stay held at zero (the empty levels' terms of its score once freed it in one step
  # to 1e5 times sigma2), also with cycles after convergence, and with covariates in their units.
  # (A 100 x B 100 with 1 500 records, where lme4 takes half a minute, is in the bench's run.)
  layouts <- list(c(240, 100, 1500, 0), c(240, 30, 1651, 3), c(240, 30, 500, 0), c(100, 100, 300, 0),
                  c(30, 10, 300, 2))
  for (l in layouts) {
    designs <- lapply(1:2, function(seed) sweep_null_interaction(seed, l[1], l[2], l[3], l[4]))
    sweep_expect_clean(designs, extras = c(0L, 4L), max_ab = 1e-5)
  }
})
