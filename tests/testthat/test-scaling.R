# A response whose mean is far from zero against its spread: the fit works on the response less
# its mean and reports every result on the user's scale. Checked against lme4 (likelihood,
# components, coefficients, fitted values, BLUPs), emmeans on the lme4 fit (predicted values)
# and the dense formula of the intercept's incremental Wald test.

# 6 blocks over a 3-level factor and a covariate; the response `mu` plus terms of spread about 1.
scaling_data <- function(mu, seed = 4) {
  set.seed(seed)
  d <- expand.grid(rep = 1:4, A = factor(c("a1", "a2", "a3")), Block = factor(1:6))
  d$x <- round(rnorm(nrow(d)), 2)
  d$y <- mu + 0.4 * as.integer(d$A) + 0.3 * d$x + rnorm(6, sd = 0.8)[d$Block] + rnorm(nrow(d), sd = 0.6)
  d$rep <- NULL
  d
}

scaling_lme4 <- function(formula, d) {
  suppressWarnings(suppressMessages(
    lme4::lmer(formula, data = d, REML = TRUE,
               control = lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12),
                                           check.conv.singular = "ignore"))))
}

# A fit that converged without a message to lme4's log-likelihood, residual and Block variances.
expect_lme4_fit <- function(r, m, tol, info) {
  fit <- r$fit
  expect_identical(fit$converge, 1L, info = info)
  expect_identical(r$msgs, character(0), info = info)
  ll <- as.numeric(logLik(m))
  expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), ll, tolerance = 1e-6 * abs(ll), scale = 1, info = info)
  expect_equal(fit$sigma2, sigma(m)^2, tolerance = tol, info = info)
  expect_equal(fit$vparameters[["Block"]] * fit$sigma2, as.data.frame(lme4::VarCorr(m))$vcov[1], tolerance = tol,
               info = info)
}

test_that("a response 1e4 to 1e6 times its spread fits as lme4 does, every result on the user's scale", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("emmeans")
  for (mu in c(1e4, 1e5, 1e6)) {
    info <- paste("mean", mu)
    d <- scaling_data(mu)
    o <- lmx_model(d, y ~ A + x, ~ Block, extra = 5L)
    o$pred <- list(classify = "A", vcov = 0L, sed = 0L, parallel = 0L, aliased = 0L, direct = 0L)
    r <- lmx_fit_warnings(o)
    fit <- r$fit
    m <- scaling_lme4(y ~ A + x + (1 | Block), d)
    expect_lme4_fit(r, m, 1e-4, info)
    b <- fit$coefficients$fixed[, "effect"]
    fe <- lme4::fixef(m)
    # The intercept carries the mean; the others are of the spread's size.
    expect_equal(b[["(Intercept)"]] - mu, fe[["(Intercept)"]] - mu, tolerance = 1e-5, info = info)
    expect_equal(unname(b[c("A_a2", "A_a3", "x")]), unname(fe[c("Aa2", "Aa3", "x")]), tolerance = 1e-5, info = info)
    expect_equal(fit$linear.predictors - mu, unname(fitted(m)) - mu, tolerance = 1e-5, info = info)
    expect_equal(unname(fit$coefficients$random[paste0("Block_", 1:6), "effect"]), lme4::ranef(m)$Block[, 1],
                 tolerance = 1e-5, info = info)
    em <- as.data.frame(summary(emmeans::emmeans(m, ~ A)))
    p <- fit$predictions$pvals
    expect_equal(p$predicted.value - mu, em$emmean - mu, tolerance = 1e-5, info = info)
    expect_equal(p$std.error, em$SE, tolerance = 1e-4, info = info)
    # The intercept's incremental test: (1'H^-1 y)^2 / (1'H^-1 1) / sigma2, H = gamma ZZ' + I at the
    # fit's own parameters; A and x follow it unchanged by the mean.
    Z <- model.matrix(~ 0 + Block, d)
    Hi <- solve(fit$vparameters[["Block"]] * tcrossprod(Z) + diag(nrow(d)))
    f_int <- sum(Hi %*% d$y)^2 / sum(Hi) / fit$sigma2
    expect_equal(fit$aov["(Intercept)", "Finc"], f_int, tolerance = 1e-6, info = info)
    # Both projections hold the intercept, so the reference may take the mean off (it would lose
    # the digits at stake otherwise).
    X <- model.matrix(~ A + x, d)
    yc <- d$y - mu
    ss <- function(k) {
      P <- function(Xk) Hi - Hi %*% Xk %*% solve(crossprod(Xk, Hi %*% Xk), crossprod(Xk, Hi))
      drop(crossprod(yc, (P(X[, seq_len(k - 1), drop = FALSE]) - P(X[, seq_len(k), drop = FALSE])) %*% yc))
    }
    expect_equal(fit$aov["A", "Finc"], (ss(2) + ss(3)) / 2 / fit$sigma2, tolerance = 1e-6, info = info)
  }
})

test_that("correlated random intercepts and slopes on a response far from zero fit as lme4 does", {
  skip_if_not_installed("lme4")
  set.seed(7)
  d <- data.frame(g = factor(rep(1:15, each = 8)), x = round(runif(120, 0, 5), 1))
  d$y <- 1e5 + 0.5 * d$x + rnorm(15, sd = 1.5)[d$g] + rnorm(15, sd = 0.4)[d$g] * d$x + rnorm(120)
  d$w <- rep(c(0.5, 1, 2), 40)
  o <- lmx_group_model(d, y ~ x, c("g", "g:x"), list(lmx_us_component(diag(2) * 0.1), lmx_id_component(d, "g")),
                       extra = 5L, maxit = 60L)
  attr(o$data, "Weights.col") <- setNames(which(names(o$data) == "w"), "w")
  r <- lmx_fit_warnings(o)
  fit <- r$fit
  m <- suppressWarnings(suppressMessages(
    lme4::lmer(y ~ x + (1 + x | g), data = d, REML = TRUE, weights = w,
               control = lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12)))))
  expect_identical(fit$converge, 1L)
  expect_identical(r$msgs, character(0))
  ll <- as.numeric(logLik(m))
  expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), ll, tolerance = 1e-6 * abs(ll), scale = 1)
  vc <- as.data.frame(lme4::VarCorr(m))
  expect_equal(unname(fit$vparameters[c("us!1:1", "us!2:1", "us!2:2")]) * fit$sigma2, vc$vcov[c(1, 3, 2)],
               tolerance = 1e-4)
  b <- fit$coefficients$fixed[, "effect"]
  expect_equal(b[["(Intercept)"]] - 1e5, lme4::fixef(m)[["(Intercept)"]] - 1e5, tolerance = 1e-5)
  expect_equal(b[["x"]], lme4::fixef(m)[["x"]], tolerance = 1e-5)
  expect_equal(fit$linear.predictors - 1e5, unname(fitted(m)) - 1e5, tolerance = 1e-5)
})

# Without an intercept, a factor fitted first with a column for every level holds the constant:
# its effects carry the mean instead. Each case lost 0.013 of log-likelihood at 1e6 before (with
# the digits warning). The factor's incremental test is checked against the dense formula
# y'H^-1 X (X'H^-1 X)^-1 X'H^-1 y / 3 / sigma2, the covariate's against the fit of the response
# less its mean, where no digits are at stake.
test_that("without an intercept a factor's full set of levels takes the mean, and the fit is lme4's", {
  skip_if_not_installed("lme4")
  for (mu in c(1e4, 1e6)) {
    info <- paste("mean", mu)
    d <- scaling_data(mu)
    o <- lmx_model(d, y ~ 0 + A + x, ~ Block, extra = 5L)
    o$pred <- list(classify = "A", vcov = 0L, sed = 0L, parallel = 0L, aliased = 0L, direct = 0L)
    r <- lmx_fit_warnings(o)
    fit <- r$fit
    m <- scaling_lme4(y ~ 0 + A + x + (1 | Block), d)
    expect_lme4_fit(r, m, 1e-5, info)
    b <- fit$coefficients$fixed[, "effect"]
    fe <- lme4::fixef(m)
    expect_equal(unname(b[c("A_a1", "A_a2", "A_a3")]) - mu, unname(fe[c("Aa1", "Aa2", "Aa3")]) - mu, tolerance = 1e-5,
                 info = info)
    expect_equal(b[["x"]], fe[["x"]], tolerance = 1e-5, info = info)
    expect_equal(fit$linear.predictors - mu, unname(fitted(m)) - mu, tolerance = 1e-5, info = info)
    expect_equal(fit$predictions$pvals$predicted.value - mu, unname(fe[c("Aa1", "Aa2", "Aa3")] + fe[["x"]] * mean(d$x)) - mu,
                 tolerance = 1e-5, info = info)
    Z <- model.matrix(~ 0 + Block, d)
    Hi <- solve(fit$vparameters[["Block"]] * tcrossprod(Z) + diag(nrow(d)))
    XA <- model.matrix(~ 0 + A, d)
    f_a <- drop(crossprod(d$y, Hi %*% XA %*% solve(crossprod(XA, Hi %*% XA), crossprod(XA, Hi %*% d$y)))) / 3 / fit$sigma2
    expect_equal(fit$aov["A", "Finc"], f_a, tolerance = 1e-6, info = info)
    d0 <- transform(d, y = y - mu)
    fit0 <- lmx_main(lmx_model(d0, y ~ 0 + A + x, ~ Block, extra = 5L))
    expect_equal(fit$aov["x", "Finc"], fit0$aov["x", "Finc"], tolerance = 1e-6, info = info)
  }
})

# The factor fitted after a covariate: the covariate's own test, fitted first, depends on the
# mean, so the mean stays and the fit says its digits were lost.
test_that("a factor that takes the mean only after another term leaves the response as it is, with the warning", {
  r <- lmx_fit_warnings(lmx_model(scaling_data(1e6), y ~ 0 + x + A, ~ Block, extra = 5L))
  expect_identical(r$fit$converge, 1L)
  expect_match(r$msgs, "Digits of the residual sum of squares were lost to cancellation", fixed = TRUE, all = FALSE)
  expect_gt(min(r$fit$coefficients$fixed[c("A_a1", "A_a2", "A_a3"), "effect"]), 9.9e5)
})
