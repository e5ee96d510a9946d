# A random variance whose REML estimate is zero: the fit holds it on the boundary (letter B) and
# ends normally with the likelihood and fixed effects of the model without the random term.

boundary_reml_loglik <- function(fit) fit$loglik - fit$nedf / 2 * log(2 * pi)

# Dense REML log-likelihood of y = Xb + Zu + e with var(u) = gamma * sigma2, sigma2 profiled out.
boundary_dense_reml <- function(y, X, Z, gamma) {
  n <- length(y) - qr(X)$rank
  Hi <- solve(diag(length(y)) + gamma * tcrossprod(Z))
  XHX <- crossprod(X, Hi %*% X)
  P <- Hi - Hi %*% X %*% solve(XHX, crossprod(X, Hi))
  s2 <- drop(crossprod(y, P %*% y)) / n
  -0.5 * (n * log(2 * pi * s2) - determinant(Hi)$modulus + determinant(XHX)$modulus + n)
}

# The fit holds the group ratio on the boundary at about 1e-7 rather than at 0, which costs up to
# a few 1e-6 of likelihood on these sizes; the likelihood reported must be the one at that ratio.
boundary_expect_null_term <- function(fit, d, fixed) {
  lmfit <- lm(fixed, data = d)
  expect_identical(fit$ifault, 0L)
  expect_identical(fit$converge, 1L)
  expect_identical(unname(fit$vparameters.con["g"]), "B")
  gamma <- unname(fit$vparameters["g"])
  expect_lte(gamma * fit$sigma2, 1e-6)
  dense <- boundary_dense_reml(d$y, model.matrix(fixed, d), model.matrix(~ g - 1, d), gamma)
  expect_lt(abs(boundary_reml_loglik(fit) - as.numeric(dense)), 1e-8)
  expect_lt(abs(boundary_reml_loglik(fit) - as.numeric(logLik(lmfit, REML = TRUE))), 5e-6)
  expect_equal(fit$sigma2, summary(lmfit)$sigma^2, tolerance = 1e-6)
  expect_equal(unname(fit$coefficients$fixed[, "effect"]), unname(coef(lmfit)), tolerance = 1e-6)
}

test_that("exactly equal group means hold the group variance at zero instead of ending the fit", {
  # Every group holds the same values in a different order: the group means coincide, so the
  # fitted group effects are nil at any variance and the AI matrix has no curvature for it.
  vals <- c(7, 9, 10, 11, 14, 8)
  d <- data.frame(g = factor(rep(1:6, each = 6)),
                  y = c(vapply(0:5, function(s) vals[(seq_along(vals) + s - 1) %% 6 + 1], numeric(6))))
  d$x <- rep(c(-1.5, 0.5, 2, -0.25, 1, -1), 6)
  for (fixed in list(y ~ 1, y ~ x)) {
    # Two extra cycles evaluate the likelihood at the value the boundary fix left.
    o <- lmx_model(d, fixed, ~ g, extra = 2L)
    fit <- tryCatch(lmx_main(o), error = function(e) e)
    expect_false(inherits(fit, "error"), label = deparse(fixed))
    if (!inherits(fit, "error")) boundary_expect_null_term(fit, d, fixed)
  }
})

# Ten groups of four with no group variation in truth.
boundary_null_groups <- function(seed) {
  set.seed(seed)
  d <- data.frame(g = factor(rep(1:10, each = 4)))
  d$y <- 5 + rnorm(nrow(d))
  d
}

test_that("data simulated without group variation agree with lme4's singular fit", {
  skip_if_not_installed("lme4")
  # Seeds for which lme4 finds the group variance exactly zero.
  for (seed in c(6, 8, 9)) {
    d <- boundary_null_groups(seed)
    m <- lme4::lmer(y ~ 1 + (1 | g), d, REML = TRUE)
    expect_equal(as.data.frame(lme4::VarCorr(m))$vcov[1], 0)
    fit <- tryCatch(lmx_main(lmx_model(d, y ~ 1, ~ g, extra = 2L)), error = function(e) e)
    expect_false(inherits(fit, "error"), label = paste("seed", seed))
    if (inherits(fit, "error")) next
    boundary_expect_null_term(fit, d, y ~ 1)
    expect_lt(abs(boundary_reml_loglik(fit) - as.numeric(logLik(m))), 5e-6)
    expect_equal(unname(fit$coefficients$fixed[, "effect"]), unname(lme4::fixef(m)), tolerance = 1e-6)
  }
})

test_that("a variance held at zero reports the likelihood of the boundary itself, as lme4's singular fit", {
  skip_if_not_installed("lme4")
  # The held value's share of the likelihood (score times value) is negligible, with or without
  # extra cycles after convergence.
  for (seed in c(6, 8, 9)) {
    d <- boundary_null_groups(seed)
    m <- lme4::lmer(y ~ 1 + (1 | g), d, REML = TRUE)
    for (extra in c(0L, 2L)) {
      fit <- lmx_main(lmx_model(d, y ~ 1, ~ g, extra = extra))
      label <- paste("seed", seed, "extra", extra)
      expect_identical(fit$converge, 1L, label = label)
      expect_identical(unname(fit$vparameters.con["g"]), "B", label = label)
      expect_lt(abs(boundary_reml_loglik(fit) - as.numeric(logLik(m))), 1e-7, label = label)
      expect_equal(fit$sigma2, sigma(m)^2, tolerance = 1e-7, label = label)
    }
  }
})

test_that("a variance started at or driven to the boundary is freed when its score points inwards", {
  skip_if_not_installed("lme4")
  # Started at 1e-10 the ratio is held at the boundary on the second iteration (and at 1e-8 it
  # grows by the capped factor, which barely moves the likelihood): either way the fit must go on
  # to the interior optimum.
  set.seed(5)
  d <- data.frame(g = factor(rep(1:12, each = 5)))
  d$y <- 5 + rnorm(12, sd = 0.8)[d$g] + rnorm(nrow(d))
  m <- lme4::lmer(y ~ 1 + (1 | g), d, REML = TRUE)
  ratio <- as.data.frame(lme4::VarCorr(m))$vcov[1] / sigma(m)^2
  for (start in c(1e-14, 1e-10, 1e-8)) {
    o <- lmx_model(d, y ~ 1, ~ g, extra = 3L)
    o$G$g$variance$initial[] <- start
    fit <- lmx_main(o)
    label <- paste("start", start)
    expect_identical(fit$converge, 1L, label = label)
    expect_identical(unname(fit$vparameters.con["g"]), "P", label = label)
    expect_equal(unname(fit$vparameters["g"]), ratio, tolerance = 1e-5, label = label)
    expect_lt(abs(boundary_reml_loglik(fit) - as.numeric(logLik(m))), 1e-7, label = label)
  }
})

test_that("an unstructured residual across traits drawn back to positive definiteness reaches the dense optimum", {
  # Three traits with a fifth of the values missing: the residual patterns invert submatrices of
  # the US matrix. Started with traits 1 and 2 all but perfectly correlated, the matrix is
  # conditioned through its correlation eigenvalues before the first iteration (and the loop says
  # so); the fit then reaches the dense optimum, whose matrix is close to singular as well.
  set.seed(21)
  n <- 60
  S <- matrix(c(1, 0.95, 0.3, 0.95, 1, 0.35, 0.3, 0.35, 1), 3) * 0.8
  Y <- matrix(rnorm(n * 3), n) %*% chol(S)
  Y <- sweep(Y, 2, 1:3, "+")
  Y[sample(length(Y), round(0.2 * length(Y)))] <- NA
  df <- setNames(as.data.frame(Y), paste0("y", 1:3))
  start <- matrix(c(1, 0.9999995, 0.2, 0.9999995, 1, 0.2, 0.2, 0.2, 1), 3)
  o <- lmx_mv_model(df, paste0("y", 1:3), R = start, extra = 10L, maxit = 40L)
  fit <- lmx_main_noted(o)
  msgs <- attr(fit, "warnings")
  expect_true(any(grepl("US updates modified 1 times in iteration 1 to remain positive definite.", msgs, fixed = TRUE)))
  expect_false(any(grepl("not positive definite on a pattern", msgs, fixed = TRUE)))
  expect_identical(fit$converge, 1L)
  X <- kronecker(matrix(1, n, 1), diag(3))
  R_of <- function(p) {
    M <- matrix(0, 3, 3)
    M[upper.tri(M, diag = TRUE)] <- p
    M + t(M) - diag(diag(M))
  }
  # The parameters in packed row order are the upper triangle column by column. The dense search
  # starts a little away from the fit (from further out it wanders into matrices that are
  # singular to working precision).
  v <- unname(fit$vparameters[paste0("trait!", c("1:1", "2:1", "2:2", "3:1", "3:2", "3:3"))])
  ref <- lmx_mv_dense_reml_of(Y, X, R_of, v * c(1.1, 1, 0.9, 1, 1, 1.1))
  expect_lt(abs(boundary_reml_loglik(fit) - ref$loglik), 1e-6)
  expect_equal(R_of(v), R_of(ref$par), tolerance = 1e-4)
})
