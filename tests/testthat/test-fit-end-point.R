# What a fit returns belongs to one point: the variance parameters are those its reported
# likelihood was taken at (lme4's deviance function and a dense GLS there agree with it), and a fit
# that converged never ends below the best likelihood it reached. Cases: a surface with a local
# maximum beside lme4's optimum, likelihoods that jitter between cycles at one point (covariates
# close to the intercept's direction), and random slopes whose last update would have jumped far
# from the point evaluated.

end_point_data <- function(name) read.csv(test_path("fixtures", paste0(name, ".csv")), stringsAsFactors = TRUE)

end_point_lme4 <- function(f, d) {
  ctrl <- lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-10, maxfun = 1e5),
                            check.conv.singular = "ignore", check.conv.grad = "ignore", check.conv.hess = "ignore")
  d <- d[!is.na(d$y), ]
  m <- suppressMessages(suppressWarnings(lme4::lmer(f, d, REML = TRUE, control = ctrl)))
  dev <- suppressMessages(suppressWarnings(lme4::lmer(f, d, REML = TRUE, control = ctrl, devFunOnly = TRUE)))
  list(m = m, dev = dev, loglik = as.numeric(logLik(m)))
}

# Every cycle that ran has its column in the trace.
expect_full_trace <- function(fit, label) {
  expect_false(any(colSums(abs(fit$trace)) == 0), label = label)
}

test_that("cycles after convergence leave a local maximum for lme4's optimum and never end lower", {
  skip_if_not_installed("lme4")
  d <- end_point_data("after-convergence-local-maximum")
  ref <- end_point_lme4(y ~ fa + fb + fa:fb + (1 | g1) + (1 | g2), d)
  for (extra in c(0L, 4L, 10L)) {
    label <- paste("extra", extra)
    r <- lmx_fit_warnings(lmx_model(d, y ~ fa + fb + fa:fb, ~ g1 + g2, extra = extra, maxit = 60L))
    fit <- r$fit
    expect_identical(fit$converge, 1L, label = label)
    expect_identical(r$msgs, character(0), label = label)
    ll <- nu_loglik(fit)
    theta <- sqrt(unname(fit$vparameters[sub("\\.\\(Intercept\\)$", "", names(lme4::getME(ref$m, "theta")))]))
    expect_lt(abs(-ref$dev(theta) / 2 - ll), 1e-6, label = label)
    expect_full_trace(fit, label)
    # Without extra cycles the fit may stop at the local maximum (4.01183363); with them it leaves
    # it (it fell 5.9e-5 in the first cycle after converging and used to go back there).
    if (extra == 0L) expect_gt(ll, 4.01183363 - 1e-8) else expect_lt(abs(ll - ref$loglik), 1e-5, label = label)
  }
})

test_that("likelihoods that jitter between cycles are no fall, and sigma2 and the fixed part belong to the parameters", {
  skip_if_not_installed("lme4")
  cases <- list(list(name = "after-convergence-jitter-a", fixed = y ~ x1 + x2 + x3, random = c("g1", "g2")),
                list(name = "after-convergence-jitter-b", fixed = y ~ f1 + x1 + x2, random = c("g1", "g1:f1")))
  for (cs in cases) for (extra in c(4L, 10L)) {
    label <- paste(cs$name, "extra", extra)
    d <- end_point_data(cs$name)
    out <- capture.output(r <- lmx_fit_warnings(lmx_model(d, cs$fixed, reformulate(cs$random), extra = extra,
                                                          maxit = 60L)))
    fit <- r$fit
    expect_identical(fit$converge, 1L, label = label)
    expect_identical(r$msgs, character(0), label = label)
    expect_false(any(grepl("below the best", out, fixed = TRUE)), label = label)
    expect_full_trace(fit, label)
    # A dense GLS at the returned variance ratios.
    dd <- d[!is.na(d$y), ]
    X <- model.matrix(cs$fixed, dd)
    X <- X[, qr(X)$pivot[seq_len(qr(X)$rank)], drop = FALSE]
    H <- diag(nrow(dd))
    for (term in cs$random) {
      Z <- model.matrix(~ 0 + f, data.frame(f = interaction(dd[strsplit(term, ":")[[1]]], drop = TRUE)))
      H <- H + fit$vparameters[[term]] * tcrossprod(Z)
    }
    Hi <- solve(H)
    b <- solve(crossprod(X, Hi %*% X), crossprod(X, Hi %*% dd$y))
    res <- dd$y - X %*% b
    s2 <- sum(res * (Hi %*% res)) / (nrow(dd) - ncol(X))
    expect_lt(abs(fit$sigma2 / s2 - 1), 2e-6, label = label)
    # The fitted fixed part, with our coefficients named as model.matrix names its columns.
    cf <- fit$coefficients$fixed[, 1]
    names(cf) <- gsub("_", "", names(cf))
    Xf <- model.matrix(cs$fixed, dd)
    ours <- drop(Xf %*% cf[colnames(Xf)])
    dense <- drop(X %*% b)
    expect_lt(max(abs(ours - dense)) / max(abs(dense)), 1e-6, label = label)
  }
})

test_that("random slopes return the parameters their likelihood was taken at, and no less than their best", {
  skip_if_not_installed("lme4")
  # An intercept and slope on x per g as one us(2) matrix (lme4's (x | g)), with a random B where
  # the data have it. The last update of each jumped far from the point evaluated: the parameters
  # it returned gave 14.8 (decrease-then-converged), 4.2 and 10.2 (the rank-one exits) less than
  # the log-likelihood reported, and with extra cycles the fits ended below their best.
  for (name in c("slopes-decrease-then-converged", "slopes-rank-one-exit", "slopes-rank-one-exit-b")) {
    d <- end_point_data(name)
    with_b <- !is.null(d$B)
    ref <- end_point_lme4(if (with_b) y ~ x + (x | g) + (1 | B) else y ~ x + (x | g), d)
    th <- lme4::getME(ref$m, "theta")
    for (extra in c(0L, 10L)) {
      label <- paste(name, "extra", extra)
      o <- lmx_group_model(d, y ~ x, c("g", "g:x"), list(lmx_us_component(diag(2) * 0.1), lmx_id_component(d, "g")),
                           other = if (with_b) "B" else character(0), extra = extra, maxit = 60L)
      fit <- suppressMessages(lmx_fit_warnings(o))$fit
      p <- fit$vparameters
      l11 <- sqrt(p[["us!1:1"]])
      l21 <- p[["us!2:1"]] / l11
      theta <- c(l11, l21, sqrt(max(p[["us!2:2"]] - l21^2, 0)), if (with_b) sqrt(p[["B"]]))
      names(theta) <- c("g.(Intercept)", "g.x.(Intercept)", "g.x", if (with_b) "B.(Intercept)")
      ll <- nu_loglik(fit)
      # rank-one-exit ends at rank one: its hair, which moves the likelihood by 2.9e-3 there, comes
      # off to second order by the AI matrix, 7e-6 from the likelihood at the matrix returned.
      tol <- if (name == "slopes-rank-one-exit") 1e-5 else 1e-6
      expect_lt(abs(-ref$dev(unname(theta[names(th)])) / 2 - ll), tol, label = label)
      expect_full_trace(fit, label)
      if (identical(fit$converge, 1L)) expect_lte(max(fit$trace[1, ]), fit$loglik + 1e-6, label = label)
    }
  }
})
