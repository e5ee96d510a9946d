# Covariates in large, small or mixed units beside factors and random factors of large ratio: at
# the fit's own variance ratios a dense GLS/REML in R gives the same log-likelihood, sigma2,
# fixed part X b and covariate variances, and lme4 finds no higher REML log-likelihood. An aliased
# covariate counts as a singularity and keeps an effect of exactly 0.

# A split plot: whole plots g1 (a random factor of large ratio) each carrying one level of the
# 5-level factor x2, sub-plot factor f1 on `cells` of the g1 x f1 cells, covariates x1 (values
# offset + scale1 * U(0, 3)) and, when scale3 is given, x3 (scale3 * U(0, 1)).
units_split_plot <- function(seed, scale1, scale3 = NULL, offset = 0, n_g = 28, n_f = 5, cells = 110, n = 1487,
                             ratio = 55) {
  set.seed(seed)
  x2_of <- sample(rep_len(1:5, n_g))
  layout <- expand.grid(f1 = seq_len(n_f), g1 = seq_len(n_g))[sort(sample(n_g * n_f, cells)), ]
  rec <- layout[sample(cells, n, replace = TRUE), ]
  d <- data.frame(g1 = factor(rec$g1), f1 = factor(rec$f1), x2 = factor(x2_of[rec$g1]))
  d$x1 <- offset + scale1 * runif(n, 0, 3)
  plot <- (as.integer(d$g1) - 1) * n_f + as.integer(d$f1)
  d$y <- 100 + 3 * as.integer(d$f1) + 10 * as.integer(d$x2) + 5 * (d$x1 - offset) / scale1 +
    rnorm(n_g, sd = 8 * sqrt(ratio))[d$g1] + rnorm(n_g * n_f, sd = 8)[plot] + rnorm(n, sd = 8)
  if (!is.null(scale3)) {
    d$x3 <- scale3 * runif(n)
    d$y <- d$y + 4 * d$x3 / scale3
  }
  d
}

# The dense REML at ratios `gamma` of the random terms: y ~ N(X b, s2 V), V = I + W W' with
# W = [sqrt(gamma_k) Z_k]. Least squares on [W X; I 0] (u, b) ~ (y, 0) gives the GLS b and
# residual sum of squares, and the product of its R factor's diagonal is |V| |X' V^-1 X|; a QR
# is not upset by the columns' scales. `unscaled` is (X' V^-1 X)^-1 s2.
units_dense_reml <- function(d, fixed, random, gamma) {
  W <- do.call(cbind, lapply(random, function(r) {
    sqrt(gamma[[r]]) * model.matrix(~ 0 + f, data.frame(f = interaction(d[strsplit(r, ":")[[1]]], drop = TRUE)))
  }))
  X <- model.matrix(fixed, d)
  n <- nrow(d)
  p <- ncol(X)
  m <- ncol(W)
  q <- qr(rbind(cbind(W, X), cbind(diag(m), matrix(0, m, p))))
  stopifnot(q$rank == m + p, identical(q$pivot, seq_len(m + p)))
  yy <- c(d$y, numeric(m))
  b <- qr.coef(q, yy)[m + seq_len(p)]
  rss <- sum(qr.resid(q, yy)^2)
  s2 <- rss / (n - p)
  R <- qr.R(q)
  Rx <- backsolve(R[m + seq_len(p), m + seq_len(p)], diag(p))
  unscaled <- tcrossprod(Rx)
  dimnames(unscaled) <- list(colnames(X), colnames(X))
  list(sigma2 = s2, b = b, fitted = unname(drop(X %*% b)), unscaled = unscaled,
       loglik = -0.5 * ((n - p) * log(s2) + 2 * sum(log(abs(diag(R)))) + rss / s2 + (n - p) * log(2 * pi)))
}

# X b of the fit's own coefficients: every level of a factor has its effect (0 when aliased).
units_fixed_part <- function(fit, d, fixed) {
  b <- fit$coefficients$fixed[, "effect"]
  xb <- rep(b[["(Intercept)"]], nrow(d))
  for (v in attr(terms(fixed), "term.labels"))
    xb <- xb + if (is.factor(d[[v]])) b[paste0(v, "_", d[[v]])] else b[[v]] * d[[v]]
  unname(xb)
}

units_fit <- function(d, fixed, random, ...) {
  lmx_fit_warnings(lmx_model(d, fixed, as.formula(paste("~", paste(random, collapse = " + "))),
                             extra = 5L, maxit = 60L, ...))
}

# A fit converged without a message (or with `msgs` only, matched as patterns).
expect_dense_reml <- function(r, d, fixed, random, info, msgs = character(0)) {
  fit <- r$fit
  expect_identical(fit$converge, 1L, info = info)
  expect_length(r$msgs, length(msgs))
  for (k in seq_along(msgs)) expect_match(r$msgs[k], msgs[k], fixed = TRUE, info = info)
  ref <- units_dense_reml(d, fixed, random, fit$vparameters[random])
  expect_equal(nu_loglik(fit), ref$loglik, tolerance = 1e-8, info = info)
  expect_equal(fit$sigma2, ref$sigma2, tolerance = 1e-8, info = info)
  expect_equal(units_fixed_part(fit, d, fixed), ref$fitted, tolerance = 1e-8, info = info)
  covariates <- Filter(function(v) !is.factor(d[[v]]), attr(terms(fixed), "term.labels"))
  vc <- setNames(fit$vcoeff$fixed, rownames(fit$coefficients$fixed))
  expect_equal(vc[covariates], diag(ref$unscaled)[covariates], tolerance = 1e-8, info = info)
  invisible(ref)
}

expect_lme4_no_higher <- function(fit, d, fixed, random, info) {
  f <- as.formula(paste(deparse(fixed), "+", paste0("(1 | ", random, ")", collapse = " + ")))
  m <- suppressWarnings(suppressMessages(lme4::lmer(
    f, data = d, REML = TRUE,
    control = lme4::lmerControl(check.conv.singular = "ignore", optCtrl = list(ftol_abs = 1e-14, xtol_abs = 1e-12)))))
  expect_gte(nu_loglik(fit), as.numeric(logLik(m)) - 1e-6, label = paste(info, "log-likelihood"))
}

test_that("a covariate of scale 1e-3 to 1e5 beside a factor nearly absorbed by the whole plots is solved exactly", {
  skip_if_not_installed("lme4")
  fixed <- y ~ f1 + x1 + x2
  random <- c("g1", "g1:f1")
  cases <- list(list(seed = 1, scale = 1e-3), list(seed = 1, scale = 1), list(seed = 1, scale = 1e4),
                list(seed = 2, scale = 1e5), list(seed = 5, scale = 1e5),
                list(seed = 1, scale = 1e4, tol = c(1, 1), msgs = "2 singularities detected; tolerance: 1 1"))
  for (k in cases) {
    info <- paste("seed", k$seed, "scale", k$scale, "tol", paste(k$tol, collapse = " "))
    d <- units_split_plot(k$seed, k$scale)
    r <- units_fit(d, fixed, random, tol = if (is.null(k$tol)) c(0, 0) else k$tol)
    # The first level of each factor is aliased with the intercept.
    expect_identical(r$fit$nsing, 2L, info = info)
    expect_dense_reml(r, d, fixed, random, info, msgs = if (is.null(k$msgs)) character(0) else k$msgs)
    expect_lme4_no_higher(r$fit, d, fixed, random, info)
  }
})

test_that("covariates of very different scales, or one far from zero, are solved exactly together", {
  skip_if_not_installed("lme4")
  random <- c("g1", "g1:f1")
  # x1 from -5.5e4 to 5.5e4 beside x3 below 9e-4, 92 whole plots of ratio 19.
  d <- units_split_plot(1, 3.7e4, scale3 = 9e-4, n_g = 92, n_f = 4, cells = 242, n = 1703, ratio = 19)
  d$x1 <- d$x1 - 5.5e4
  cases <- list(
    list(d = d, fixed = y ~ f1 + x1 + x3, info = "scales 2e4 and 9e-4"),
    list(d = units_split_plot(3, 1e5, scale3 = 1e-3), fixed = y ~ f1 + x1 + x3 + x2, info = "scales 1e5 and 1e-3"),
    list(d = units_split_plot(2, 2e4, offset = 4e5), fixed = y ~ f1 + x1 + x2, info = "offset 4e5"))
  for (k in cases) {
    r <- units_fit(k$d, k$fixed, random)
    expect_dense_reml(r, k$d, k$fixed, random, k$info)
    expect_lme4_no_higher(r$fit, k$d, k$fixed, random, k$info)
  }
})

test_that("a covariate aliased with another in other units is one more singularity with an effect of 0", {
  random <- c("g1", "g1:f1")
  d <- units_split_plot(3, 1e4)
  without <- units_fit(d, y ~ f1 + x1 + x2, random)$fit
  for (k in c(1e-7, 1e7)) {
    info <- paste("x4 = x1 times", k)
    d$x4 <- k * (d$x1 - 5e3)
    r <- units_fit(d, y ~ f1 + x1 + x2 + x4, random)
    fit <- r$fit
    expect_identical(fit$nsing, without$nsing + 1L, info = info)
    expect_identical(fit$nedf, without$nedf, info = info)
    expect_identical(fit$coefficients$fixed["x4", "effect"], 0, info = info)
    # What is left is the model without x4, at the fit's own ratios.
    expect_dense_reml(r, d[names(d) != "x4"], y ~ f1 + x1 + x2, random, info)
  }
})

test_that("predictions at a covariate's mean in units of 1e-8 to 1e10 equal the dense ones", {
  fixed <- y ~ f1 + x1 + x2
  random <- c("g1", "g1:f1")
  for (scale in c(1e-8, 1e5, 1e7, 1e10)) {
    info <- paste("scale", scale)
    d <- units_split_plot(4, scale)
    o <- lmx_model(d, fixed, ~ g1 + g1:f1, extra = 5L, maxit = 60L)
    o$pred <- list(classify = "x2", vcov = 0L, sed = 0L, parallel = 0L, aliased = 0L, direct = 0L)
    r <- lmx_fit_warnings(o)
    ref <- expect_dense_reml(r, d, fixed, random, info)
    # Each x2 level averaged over the levels of f1, x1 at its mean.
    grid <- expand.grid(f1 = levels(d$f1), x2 = levels(d$x2))
    grid$x1 <- mean(d$x1)
    M <- model.matrix(delete.response(terms(fixed)), grid)
    L <- do.call(rbind, lapply(split(seq_len(nrow(grid)), grid$x2), function(i) colMeans(M[i, , drop = FALSE])))
    pv <- r$fit$predictions$pvals
    expect_identical(pv$status, rep("Estimable", 5), info = info)
    expect_equal(pv$predicted.value, unname(drop(L %*% ref$b)), tolerance = 1e-8, info = info)
    expect_equal(pv$std.error, unname(sqrt(r$fit$sigma2 * diag(L %*% ref$unscaled %*% t(L)))), tolerance = 1e-8,
                 info = info)
  }
})
