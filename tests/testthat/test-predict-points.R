# Prediction at the points of a covariate's spline-kind term: a classify covariate with a spl(),
# pol() or leg() term is predicted at the term's tabulated points (the distinct data values and the
# points the nsppoints option fills in between them), one with a dev() term at its data minimum,
# mean and maximum. Values and standard errors against lm's poly() fit on the same data, and
# against the mixed-model equations of the dev() and spl() models formed densely in R at the fit's
# variance parameters.

points_data <- function() {
  set.seed(3)
  d <- data.frame(Site = factor(rep(c("A", "B", "C"), 8)), x = rep(c(1, 2, 3, 5, 6, 8), each = 4))
  d$y <- 2 + as.integer(d$Site) + 0.5 * d$x - 0.05 * d$x^2 + rnorm(nrow(d), sd = 0.3)
  d
}

# y ~ Site + fun(x,-2), the covariate known only through the two columns of its basis.
basis_model <- function(d, fun, pred) {
  lab <- sprintf("%s(x,-2)", fun)
  o <- lmx_model(d, y ~ Site + x)
  mt <- attr(o$data, "model.terms")$fixed
  tf <- mt$Terms.obj
  attr(tf, "term.labels") <- c("Site", lab)
  mt$Terms.obj <- tf
  mt$Vars[[lab]] <- lmx_vars_entry("x", c("1", "2"), fun = fun, facnam = lab, call = lab, argv = c("x", "-2"))
  mt$Vars$x <- NULL
  o$data <- lmx_set_terms(o$data, "fixed", mt)
  o$pred <- modifyList(list(vcov = 0L, sed = 0L, parallel = 0L, aliased = 0L, direct = 0L), pred)
  o
}

test_that("a covariate of a pol() or leg() term is predicted at the term's points", {
  d <- points_data()
  m <- lm(y ~ Site + poly(x, 2), d)
  sites <- levels(d$Site)
  for (fun in c("pol", "leg")) {
    for (classify in list(c("Site", "x"), "x")) {
      fit <- lmx_main(basis_model(d, fun, list(classify = classify, sed = 1L)))
      pv <- fit$predictions$pvals
      # The points: every distinct data value, filled in steps of at most a twentieth of the range
      # (nsppoints 21).
      pts <- unique(pv$x)
      expect_true(all(d$x %in% pts) && min(pts) == 1 && max(pts) == 8 && all(diff(pts) > 0) &&
                    all(diff(pts) <= 7 / 20 + 1e-9))
      nd <- expand.grid(x = pts, Site = sites)
      M <- model.matrix(delete.response(terms(m)), nd)
      # Site averaged: each point's rows over the sites, equally weighted.
      W <- if (length(classify) == 2) diag(nrow(nd)) else t(sapply(seq_along(pts), function(i) (nd$x == pts[i]) / 3))
      L <- W %*% M
      V <- L %*% vcov(m) %*% t(L)
      what <- paste(fun, paste(classify, collapse = ","))
      expect_equal(pv$x, if (length(classify) == 2) nd$x else pts, tolerance = 1e-12, info = what)
      expect_equal(pv$predicted.value, drop(L %*% coef(m)), tolerance = 1e-9, info = what)
      expect_equal(pv$std.error, sqrt(diag(V)), tolerance = 1e-9, info = what)
      D <- outer(diag(V), diag(V), "+") - 2 * V
      expect_equal(fit$predictions$sed, sqrt(D[upper.tri(D)]), tolerance = 1e-9, info = what)
      if (length(classify) == 2) expect_identical(pv$Site, as.character(nd$Site))
    }
  }
})

test_that("a covariate of a dev() term is predicted at its minimum, mean and maximum", {
  set.seed(3)
  d <- data.frame(x = rep(c(1, 2, 3, 5, 6, 8, 9, 11), each = 4))
  d$y <- 2 + 0.5 * d$x + rnorm(8, sd = 0.6)[as.integer(factor(d$x))] + rnorm(nrow(d), sd = 0.3)
  pts <- sort(unique(d$x))
  o <- lmx_model(d, y ~ x, ~ x, extra = 5L)
  mt <- attr(o$data, "model.terms")$random
  tf <- mt$Terms.obj
  attr(tf, "term.labels") <- "dev(x)"
  mt$Terms.obj <- tf
  mt$Vars <- list(`dev(x)` = lmx_vars_entry("x", as.character(pts), fun = "dev", facnam = "dev(x)",
                                            call = "dev(x)", argv = "x"))
  o$data <- lmx_set_terms(o$data, "random", mt)
  o$G <- list(`dev(x)` = list(variance = list(model = "idv", size = 8L, initial = c(`dev(x)` = 0.1),
                                              tgamma = "G", con = "P")))
  o$pred <- list(classify = "x", vcov = 1L, sed = 1L, parallel = 0L, aliased = 0L, direct = 0L)
  fit <- lmx_main(o)
  # C of the mixed-model equations at the fit's parameters, scaled by sigma2.
  g <- fit$vparameters[["dev(x)"]]
  X <- cbind(1, d$x)
  Z <- outer(d$x, pts, "==") + 0
  C <- rbind(cbind(crossprod(X), crossprod(X, Z)), cbind(crossprod(Z, X), crossprod(Z) + diag(length(pts)) / g))
  sol <- solve(C, c(crossprod(X, d$y), crossprod(Z, d$y)))
  v <- c(min(d$x), mean(d$x), max(d$x))
  # Each value takes the dev() level of its nearest point (5.625 is nearer 6 than 5).
  L <- cbind(1, v, diag(length(pts))[sapply(v, function(x) which.min(abs(pts - x))), ])
  V <- L %*% solve(C) %*% t(L) * fit$sigma2
  p <- fit$predictions
  expect_equal(p$pvals$x, v)
  expect_equal(p$pvals$predicted.value, drop(L %*% sol), tolerance = 1e-7)
  expect_equal(p$pvals$std.error, sqrt(diag(V)), tolerance = 1e-7)
  expect_equal(p$vcov, V[upper.tri(V, diag = TRUE)], tolerance = 1e-7)
  D <- outer(diag(V), diag(V), "+") - 2 * V
  expect_equal(p$sed, sqrt(D[upper.tri(D)]), tolerance = 1e-7)
})

test_that("a covariate of a spl() term is predicted at its points, the spline between the knots natural", {
  set.seed(3)
  d <- data.frame(x = rep(c(1, 2, 3, 5, 6, 8, 9, 11), each = 4))
  d$y <- 2 + 0.5 * d$x + sin(d$x) + rnorm(nrow(d), sd = 0.3)
  knots <- sort(unique(d$x))
  o <- lmx_model(d, y ~ x, ~ x, extra = 5L, design = TRUE)
  mt <- attr(o$data, "model.terms")$random
  tf <- mt$Terms.obj
  attr(tf, "term.labels") <- "spl(x)"
  mt$Terms.obj <- tf
  # Eight knots: six spline columns.
  mt$Vars <- list(`spl(x)` = lmx_vars_entry("x", as.character(1:6), fun = "spl", facnam = "spl(x)",
                                            call = "spl(x)", argv = "x"))
  o$data <- lmx_set_terms(o$data, "random", mt)
  o$G <- list(`spl(x)` = list(variance = list(model = "idv", size = 6L, initial = c(`spl(x)` = 0.1),
                                              tgamma = "G", con = "P")))
  o$pred <- list(classify = "x", vcov = 1L, sed = 0L, parallel = 0L, aliased = 0L, direct = 0L)
  fit <- lmx_main(o)
  p <- fit$predictions
  # The points: the knots and the nsppoints grid between them (steps of 0.5 over 1..11).
  expect_equal(p$pvals$x, seq(1, 11, by = 0.5))
  # The mixed-model equations over the records' design rows as the fit reports them (x, the
  # intercept, six spline columns) at the fit's parameters; a knot's row is that of its records.
  n <- nrow(d)
  D <- matrix(0, n, 9)
  for (i in seq_len(n)) {
    j <- (fit$design_row_offset[i] + 1):fit$design_row_offset[i + 1]
    D[i, fit$design_col[j]] <- fit$design_val[j]
  }
  X <- D[, 2:3]
  Z <- D[, 4:9]
  C <- rbind(cbind(crossprod(X), crossprod(X, Z)),
             cbind(crossprod(Z, X), crossprod(Z) + diag(6) / fit$vparameters[["spl(x)"]]))
  sol <- solve(C, c(crossprod(X, d$y), crossprod(Z, d$y)))
  Lk <- cbind(X, Z)[match(knots, d$x), ]
  # Between the knots the fitted curve is the natural cubic interpolant of its knot values, so each
  # point's row is the interpolant's weights on the knots' rows.
  A <- sapply(seq_along(knots), function(j) splinefun(knots, diag(length(knots))[, j], method = "natural")(p$pvals$x))
  L <- A %*% Lk
  V <- L %*% solve(C) %*% t(L) * fit$sigma2
  expect_equal(p$pvals$predicted.value, drop(L %*% sol), tolerance = 1e-7)
  expect_equal(p$pvals$std.error, sqrt(diag(V)), tolerance = 1e-7)
  expect_equal(p$vcov, V[upper.tri(V, diag = TRUE)], tolerance = 1e-7)
})
