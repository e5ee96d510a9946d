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
      expect_lt(abs(-ref$dev(unname(theta[names(th)])) / 2 - ll), 1e-6, label = label)
      expect_full_trace(fit, label)
      if (identical(fit$converge, 1L)) expect_lte(max(fit$trace[1, ]), fit$loglik + 1e-6, label = label)
    }
  }
})

# lme4 on a random intercept and slope with x centred and in units of its spread (an exact
# reparameterisation; raw x far from zero costs lme4 its digits), its deviance function, and the
# design as the slope sweep describes it, for slope_sweep_theta.
end_point_slopes <- function(name) {
  d <- end_point_data(name)
  s <- list(d = d, kind = "us", crossed = !is.null(d$B))
  dd <- d[!is.na(d$y), ]
  sx <- sd(d$x)
  cx <- mean(d$x)
  dd$xs <- (dd$x - cx) / sx
  f <- as.formula(paste("y ~ xs", if (!is.null(d$f)) "+ f", "+ (1 + xs | g)", if (s$crossed) "+ (1 | B)"))
  ctrl <- lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-10, maxfun = 1e5),
                            check.conv.singular = "ignore", check.conv.grad = "ignore", check.conv.hess = "ignore")
  m <- suppressMessages(suppressWarnings(lme4::lmer(f, dd, REML = TRUE, control = ctrl)))
  dev <- suppressMessages(suppressWarnings(lme4::lmer(f, dd, REML = TRUE, control = ctrl, devFunOnly = TRUE)))
  list(s = s, ref = list(m = m, dev = dev, loglik = as.numeric(logLik(m)) - log(sx), sx = sx, cx = cx))
}

end_point_slope_fit <- function(d, start = 0.1, extra = 0L) {
  o <- lmx_group_model(d, if (!is.null(d$f)) y ~ x + f else y ~ x, c("g", "g:x"),
                       list(lmx_us_component(diag(2) * start), lmx_id_component(d, "g")),
                       other = if (!is.null(d$B)) "B" else character(0), extra = extra, maxit = 60L)
  lmx_fit_warnings(o)
}

test_that("a fit that ends with its matrix at rank one returns the likelihood, sigma2 and effects of one point", {
  skip_if_not_installed("lme4")
  # The matrix keeps a hair off the boundary for the equations to invert. Taken off to second order
  # by the scores and AI matrix, the likelihood reported was 4.6e-4 below lme4's deviance at the
  # parameters returned (x in units of 100), while sigma2, the fixed effects and the BLUPs were
  # those of the point evaluated, 3e-5 to 7e-4 (relative) from those of the parameters returned (x
  # in units of 1e4, 40 units from zero, y about 1e5). The fit now returns the point evaluated,
  # with a hundredth of the update's hair, at most 3e-4 below the boundary optimum.
  for (name in c("boundary-rank-one-end-loglik", "boundary-rank-one-end-solutions", "slopes-rank-one-exit")) {
    e <- end_point_slopes(name)
    d <- e$s$d
    r <- end_point_slope_fit(d)
    fit <- r$fit
    expect_identical(fit$converge, 1L, label = name)
    expect_match(r$msgs, "converged on the boundary of the parameter space, with the matrix at rank one", fixed = TRUE,
                 all = FALSE, label = name)
    p <- fit$vparameters
    G <- matrix(p[c("us!1:1", "us!2:1", "us!2:1", "us!2:2")], 2)
    ll <- nu_loglik(fit)
    theta <- slope_sweep_theta(e$s, e$ref, fit)
    expect_lt(abs(-e$ref$dev(theta) / 2 - log(e$ref$sx) - ll), 1e-6, label = name)
    expect_gt(ll, e$ref$loglik - 5e-4, label = name)
    # A dense GLS at the variance ratios returned.
    dd <- d[!is.na(d$y), ]
    X <- if (!is.null(d$f)) model.matrix(~ x + f, dd) else model.matrix(~ x, dd)
    Zi <- model.matrix(~ 0 + g, dd)
    Z <- cbind(Zi, Zi * dd$x)
    Gz <- kronecker(G, diag(ncol(Zi)))
    H <- diag(nrow(dd)) + Z %*% Gz %*% t(Z)
    if (!is.null(d$B)) {
      ZB <- model.matrix(~ 0 + B, dd)
      H <- H + p[["B"]] * tcrossprod(ZB)
    }
    Hi <- solve(H)
    XHX <- crossprod(X, Hi %*% X)
    b <- drop(solve(XHX, crossprod(X, Hi %*% dd$y)))
    res <- drop(dd$y - X %*% b)
    Hr <- drop(Hi %*% res)
    s2 <- sum(res * Hr) / (nrow(dd) - ncol(X))
    expect_lt(abs(fit$sigma2 / s2 - 1), 1e-6, label = name)
    # Each fixed effect relative to its size, or to its standard error where that is larger (x
    # in units of 1e4 has an effect of 3e-4 beside an intercept of 1e5).
    cf <- fit$coefficients$fixed[, 1]
    ours_b <- c(cf[["(Intercept)"]], cf[["x"]], if (!is.null(d$f)) cf[paste0("f_", levels(d$f)[-1])])
    expect_lt(max(abs(ours_b - b) / pmax(abs(b), sqrt(diag(solve(XHX)) * s2))), 1e-6, label = name)
    u <- drop(Gz %*% crossprod(Z, Hr))
    lv <- levels(d$g)
    ours_u <- fit$coefficients$random[c(paste0("g_", lv), paste0("g_", lv, ":x")), "effect"]
    expect_lt(max(abs(ours_u - u)) / max(abs(u)), 1e-6, label = name)
    if (!is.null(d$B)) {
      uB <- p[["B"]] * drop(crossprod(ZB, Hr))
      ours_uB <- fit$coefficients$random[paste0("B_", levels(d$B)), "effect"]
      expect_lt(max(abs(ours_uB - uB)) / max(abs(uB)), 1e-6, label = name)
    }
  }
})

test_that("the way back to the best point keeps that point's verdict and the warnings raised on the way", {
  skip_if_not_installed("lme4")
  # x in thousandths about 40 units from zero, 6 subjects. From a start of 1 the structures froze the
  # US matrix for four cycles (indefinite there); the fit then fell and converged lower at rank
  # one, went back to its best point, which no cycle had passed the tests at, and read converge 1
  # with no warning 0.42 below lme4. From 0.1 it ends held at the boundary of positive definiteness.
  e <- end_point_slopes("boundary-goes-back-to-held-matrix")
  for (start in c(0.1, 1)) for (extra in c(0L, 4L)) {
    label <- paste("start", start, "extra", extra)
    r <- end_point_slope_fit(e$s$d, start, extra)
    fit <- r$fit
    ll <- nu_loglik(fit)
    expect_lt(abs(-e$ref$dev(slope_sweep_theta(e$s, e$ref, fit)) / 2 - log(e$ref$sx) - ll), 1e-6, label = label)
    if (abs(ll - e$ref$loglik) > 1e-5) {
      expect_identical(fit$converge, 0L, label = label)
      expect_match(r$msgs, "US matrix of structure 1 (parameters 5 to 7) held at the boundary of positive definiteness",
                   fixed = TRUE, all = FALSE, label = label)
    }
  }
})

test_that("a variance held where the likelihood still rises ends no fit as converged", {
  skip_if_not_installed("lme4")
  # x a year, y about 1e5, 4 responses missing. The slope's variance, read in the covariate's frame,
  # was held at a floor 40 times lme4's value for 17 cycles: converge 1, no warning, 0.008 below.
  e <- end_point_slopes("boundary-slope-variance-frozen")
  for (extra in c(0L, 4L)) {
    label <- paste("extra", extra)
    r <- end_point_slope_fit(e$s$d, extra = extra)
    fit <- r$fit
    ll <- nu_loglik(fit)
    expect_lt(abs(-e$ref$dev(slope_sweep_theta(e$s, e$ref, fit)) / 2 - log(e$ref$sx) - ll), 1e-6, label = label)
    if (identical(fit$converge, 1L)) {
      expect_lt(abs(ll - e$ref$loglik), 1e-5, label = label)
    } else {
      expect_match(r$msgs, "^Warning : us!2:2 was held where the log-likelihood still rose away from it", all = FALSE,
                   label = label)
    }
  }
})
