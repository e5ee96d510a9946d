# Whether a fixed column is aliased is read from X itself. The absorbed equations leave of a fixed
# column what the random terms do not take up, which the variance parameters set: with a random
# factor's variance 1e8 times the residual's, a treatment whose levels each hold a few of its
# levels keeps 1e-9 of its pivot, and a test of that pivot against its own diagonal dropped a
# level the data estimate (nsing 2, nedf 69, REML log-likelihood 1.44 below lme4's, converge 1).

fixed_rank_data <- function() {
  set.seed(2)
  d <- data.frame(g = factor(rep(1:12, each = 6)))
  d$A <- factor(c("a", "b", "c")[(as.integer(d$g) - 1) %% 3 + 1])
  d$x <- rnorm(nrow(d))
  d$y <- c(0, 1, 3)[d$A] + rnorm(12, sd = 1)[d$g] + 0.5 * d$x + rnorm(nrow(d))
  d
}

test_that("a fixed column the random terms nearly absorb stays in the fit; one aliased in X does not", {
  skip_if_not_installed("lme4")
  d <- fixed_rank_data()
  m <- lme4::lmer(y ~ A + x + (1 | g), d, REML = TRUE)
  for (start in c(0.1, 1e6, 1e8)) {
    o <- lmx_model(d, y ~ A + x, ~ g, maxit = 60L)
    o$G$g$variance$initial[] <- start
    r <- lmx_fit_warnings(o)
    info <- paste("start", start)
    expect_identical(r$fit$converge, 1L, info = info)
    expect_identical(r$msgs, character(0), info = info)
    # One column of A's is aliased with the intercept, none other.
    expect_identical(r$fit$nsing, 1L, info = info)
    expect_identical(r$fit$nedf, nrow(d) - 4L, info = info)
    expect_equal(nu_loglik(r$fit), as.numeric(logLik(m)), tolerance = 1e-6, scale = 1, info = info)
  }
  # A covariate that is twice another is aliased in X, whatever its units.
  for (unit in c(1e-6, 1, 1e6)) {
    d$x2 <- 2 * unit * d$x
    fit <- lmx_main(lmx_model(d, y ~ A + x + x2, ~ g, maxit = 60L))
    expect_identical(fit$nsing, 2L, info = unit)
    expect_identical(fit$nedf, nrow(d) - 4L, info = unit)
    expect_equal(unname(fit$coefficients$fixed["x2", "effect"]), 0, info = unit)
  }
})
