# The constraint letters of the results: as given, except where the fit itself left a parameter
# on the boundary of its space.

test_that("a variance the fit leaves at zero reads B, a fixed one F", {
  # The group means vary far less than the records (F = 0.07): the REML optimum of the group
  # variance is 0 and the likelihood there that of the model without the groups. The fit holds
  # the variance at a small ratio (1.6e-6) on the boundary, hence the tolerance.
  set.seed(3)
  d <- data.frame(g = factor(rep(1:8, each = 6)))
  e <- rnorm(nrow(d))
  d$y <- 10 + e - 0.7 * ave(e, d$g)
  o <- lmx_model(d, y ~ 1, ~ g)
  fit <- lmx_main(o)
  expect_identical(fit$converge, 1L)
  expect_identical(unname(fit$vparameters.con[c("g", "units!R")]), c("B", "P"))
  expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), as.numeric(logLik(lm(y ~ 1, d), REML = TRUE)),
               tolerance = 1e-5)

  o$G$g$variance$con <- "F"
  o$G$g$variance$initial[] <- 0.5
  fixed <- lmx_main(o)
  expect_identical(unname(fixed$vparameters.con[c("g", "units!R")]), c("F", "P"))
})
