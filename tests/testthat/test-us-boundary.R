# An intercept and slope whose correlation is +1 or -1 at the REML optimum (a singular fit in
# lme4): the fit reaches that point with the matrix at rank one and says it converged on the
# boundary. Interior optima close to the boundary converge to lme4's optimum as before. The
# reference is lme4's REML fit of (1 + x | g), and a dense REML likelihood at our estimates.

# 20 groups of 8 records. `kind`: "pos"/"neg" slopes proportional to the intercepts (correlation
# +1/-1 in the data), "zero" slopes of sd 0.001, "int0" intercepts of sd 0.001.
boundary_data <- function(seed, kind) {
  set.seed(seed)
  d <- data.frame(g = factor(rep(1:20, each = 8)), x = round(runif(160, 0, 5), 2))
  u <- rnorm(20)
  b <- switch(kind, pos = 0.4 * u, neg = -0.4 * u, zero = rnorm(20, sd = 0.001), int0 = rnorm(20, sd = 0.5))
  a <- if (kind == "int0") rnorm(20, sd = 0.001) else 1.5 * u
  d$y <- 3 + 0.5 * d$x + a[d$g] + b[d$g] * d$x + rnorm(160)
  d
}

boundary_fit <- function(d, maxit = 60L, extra = 5L) {
  o <- lmx_group_model(d, y ~ x, c("g", "g:x"), list(lmx_us_component(diag(2) * 0.1), lmx_id_component(d, "g")),
                       extra = extra, maxit = maxit)
  lmx_fit_warnings(o)
}

boundary_lme4 <- function(d) {
  suppressWarnings(suppressMessages(
    lme4::lmer(y ~ x + (1 + x | g), data = d, REML = TRUE,
               control = lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e5)))))
}

us_correlation <- function(fit) {
  p <- unname(fit$vparameters[c("us!1:1", "us!2:1", "us!2:2")])
  p[2] / sqrt(p[1] * p[3])
}

# The REML log-likelihood of y ~ x + (1 + x | g) by dense algebra, G and s2 on the data's scale.
dense_reml <- function(d, G, s2) {
  X <- cbind(1, d$x)
  Zi <- model.matrix(~ 0 + g, d)
  Z <- cbind(Zi, Zi * d$x)
  V <- Z %*% kronecker(G, diag(nlevels(d$g))) %*% t(Z) + s2 * diag(nrow(d))
  Vi <- solve(V)
  XVX <- t(X) %*% Vi %*% X
  r <- d$y - X %*% solve(XVX, t(X) %*% Vi %*% d$y)
  -0.5 * (determinant(V)$modulus + determinant(XVX)$modulus + sum(r * (Vi %*% r))) - (nrow(d) - 2) / 2 * log(2 * pi)
}

test_that("an optimum with the correlation at +1 or -1 is reached, converged, and the warning says where", {
  skip_if_not_installed("lme4")
  # Each ended 1.6e-6 to 1.5e-4 below lme4's log-likelihood with converge 0 (the matrix held just
  # inside positive definiteness); the "zero" seeds 1, 2, 4 ran out of iterations 1.34, 0.13 and
  # 0.039 short (a slope variance held where its step would have made the matrix indefinite), and
  # int0 seed 4 ended with a correlation of 3.3, int0 seed 6 ran out of iterations 2e-6 short.
  cases <- list(list(seed = 4, kind = "pos"), list(seed = 5, kind = "pos"), list(seed = 6, kind = "pos"),
                list(seed = 4, kind = "neg"), list(seed = 5, kind = "neg"), list(seed = 6, kind = "neg"),
                list(seed = 1, kind = "zero"), list(seed = 2, kind = "zero"), list(seed = 3, kind = "zero"),
                list(seed = 4, kind = "zero"), list(seed = 4, kind = "int0"), list(seed = 6, kind = "int0"))
  for (cs in cases) {
    info <- paste(cs$kind, "seed", cs$seed)
    d <- boundary_data(cs$seed, cs$kind)
    m <- boundary_lme4(d)
    expect_true(lme4::isSingular(m), info = info)
    r <- boundary_fit(d)
    expect_identical(r$fit$converge, 1L, info = info)
    expect_match(r$msgs, paste("US matrix of structure 1 (parameters 5 to 7) has a correlation at +1 or -1 (|r| = 1.000000):",
                               "converged on the boundary of the parameter space, with the matrix at rank one"),
                 fixed = TRUE, all = FALSE, info = info)
    expect_false(any(grepl("not converged", r$msgs, fixed = TRUE)), info = info)
    # Seeds pos 4, neg 4, zero 3 and int0 4 were held at the boundary of positive definiteness on
    # the way; that warning no longer stands, and every element of the matrix reads B (the int0 4
    # covariance alone did, the other elements P, U, P).
    expect_false(any(grepl("held at the boundary of positive definiteness", r$msgs, fixed = TRUE)), info = info)
    expect_identical(unname(r$fit$vparameters.con[c("us!1:1", "us!2:1", "us!2:2", "units!R")]), c("B", "B", "B", "P"),
                     info = info)
    # The matrix returned is the one its likelihood was taken at, a hair (1e-8 of its trace) inside
    # the boundary: a variance at zero leaves the correlation 1e-5 short of 1.
    expect_gt(abs(us_correlation(r$fit)), 1 - 1e-4)
    # The log-likelihood is the likelihood of the estimates reported, and lme4's optimum less that
    # hair's cost (up to 2e-6 here; int0 seed 4 was 5.3e-7 short of lme4 and 3.4e-7 off its
    # estimates' likelihood while its steps wandered with the scores' rounding).
    ll <- as.numeric(logLik(m))
    got <- r$fit$loglik - r$fit$nedf / 2 * log(2 * pi)
    expect_lt(abs(got - ll), 5e-6, label = info)
    p <- r$fit$vparameters
    G <- matrix(p[c("us!1:1", "us!2:1", "us!2:1", "us!2:2")], 2) * r$fit$sigma2
    dense <- as.numeric(dense_reml(d, G, r$fit$sigma2))
    expect_lt(abs(dense - got), 1e-7, label = info)
    expect_lt(abs(dense - ll), 5e-6, label = info)
    vc <- as.data.frame(lme4::VarCorr(m))
    expect_equal(unname(p[c("us!1:1", "us!2:2", "us!2:1")]) * r$fit$sigma2, vc$vcov[1:3], tolerance = 1e-3, info = info)
  }
})

test_that("a fit at rank one ends only once the gains of its shrinking steps are spent", {
  skip_if_not_installed("lme4")
  # Without extra cycles the fit ends at its first converged cycle. At rank one its steps shrank by
  # a ratio of 0.93 a cycle, each gaining some 2e-7 that the AI matrix did not foresee: the fit
  # stopped with converge 1, 2.7e-6 below lme4's optimum.
  d <- boundary_data(6, "int0")
  r <- boundary_fit(d, extra = 0L)
  expect_identical(r$fit$converge, 1L)
  expect_match(r$msgs, "with the matrix at rank one", fixed = TRUE, all = FALSE)
  got <- r$fit$loglik - r$fit$nedf / 2 * log(2 * pi)
  expect_lt(abs(got - as.numeric(logLik(boundary_lme4(d)))), 1e-7)
  p <- r$fit$vparameters
  G <- matrix(p[c("us!1:1", "us!2:1", "us!2:1", "us!2:2")], 2) * r$fit$sigma2
  expect_lt(abs(as.numeric(dense_reml(d, G, r$fit$sigma2)) - got), 1e-7)
})

test_that("interior optima, one with a correlation of -0.9955, converge to lme4's without a warning", {
  skip_if_not_installed("lme4")
  cases <- list(list(seed = 1, kind = "pos"), list(seed = 2, kind = "neg"), list(seed = 5, kind = "zero"),
                list(seed = 1, kind = "int0"))
  for (cs in cases) {
    info <- paste(cs$kind, "seed", cs$seed)
    d <- boundary_data(cs$seed, cs$kind)
    m <- boundary_lme4(d)
    expect_false(lme4::isSingular(m), info = info)
    r <- boundary_fit(d)
    expect_identical(r$fit$converge, 1L, info = info)
    expect_identical(r$msgs, character(0), info = info)
    expect_identical(unname(r$fit$vparameters.con[c("us!1:1", "us!2:1", "us!2:2", "units!R")]), c("P", "U", "P", "P"),
                     info = info)
    ll <- as.numeric(logLik(m))
    expect_equal(r$fit$loglik - r$fit$nedf / 2 * log(2 * pi), ll, tolerance = 1e-6 * abs(ll), scale = 1, info = info)
    vc <- as.data.frame(lme4::VarCorr(m))
    expect_equal(unname(r$fit$vparameters[c("us!1:1", "us!2:2", "us!2:1")]) * r$fit$sigma2, vc$vcov[1:3],
                 tolerance = 1e-4, info = info)
  }
  expect_lt(us_correlation(boundary_fit(boundary_data(2, "neg"))$fit), -0.995)
})

test_that("a fit that runs out of iterations says so", {
  skip_if_not_installed("lme4")
  # Too few cycles for an interior optimum.
  r <- boundary_fit(boundary_data(1, "pos"), maxit = 3L)
  expect_identical(r$fit$converge, 0L)
  expect_match(r$msgs, "Log-likelihood not converged after 3 iterations", fixed = TRUE, all = FALSE)
  # An optimum on the boundary that the iterations have not reached yet: the matrix is not yet at
  # rank one, so the fit makes no claim about the boundary.
  r <- boundary_fit(boundary_data(1, "zero"), maxit = 5L)
  expect_identical(r$fit$converge, 0L)
  expect_match(r$msgs, "Log-likelihood not converged after 5 iterations", fixed = TRUE, all = FALSE)
  expect_false(any(grepl("rank one", r$msgs, fixed = TRUE)))
  # Close to the boundary optimum but not yet at rank one: the fit names the matrix and where its
  # optimum lies, in full (the text used to be cut at the record's 200 characters). The fit returns
  # the values its last likelihood was taken at, a step behind the last update's move, so it takes
  # eight cycles (not seven) to stand that close.
  r <- boundary_fit(boundary_data(4, "pos"), maxit = 8L)
  expect_identical(r$fit$converge, 0L)
  expect_match(r$msgs, paste0("^Warning : US matrix of structure 1 \\(parameters 5 to 7\\) has a correlation at \\+1 or -1 ",
                              "\\(\\|r\\| = 0\\.9999[0-9]{2}\\): an optimum on the boundary the fit only approaches; not ",
                              "reported as converged$"), all = FALSE)
  expect_false(any(grepl("Log-likelihood not converged|rank one", r$msgs)))
  # A converged fit gets no such message.
  r <- boundary_fit(boundary_data(1, "pos"))
  expect_identical(r$fit$converge, 1L)
  expect_false(any(grepl("not converged", r$msgs, fixed = TRUE)))
})

# An intercept and two slopes, 25 groups of 8 records, with group effects drawn from independent
# normals: `kind` "one" the slopes proportional to the intercepts, "two" with a second normal, "three"
# with a third (an interior optimum), "small" slopes of their own with sd 0.05, "xzero" no slope on x
# and one of sd 0.5 on z. The REML optima of "one", "two", "small" 4 and "xzero" 4 have one
# correlation eigenvalue at 0, those of "small" 7 and 11 two.
three_data <- function(seed, kind) {
  set.seed(seed)
  d <- data.frame(g = factor(rep(1:25, each = 8)), x = round(runif(200, 0, 3), 2), z = round(runif(200, -1, 1), 2))
  u <- matrix(rnorm(25 * 3), 25)
  a <- 1.2 * u[, 1]
  b <- switch(kind, one = 0.5 * u[, 1], small = 0.05 * u[, 2], xzero = 0 * u[, 2], 0.4 * u[, 2])
  cc <- switch(kind, one = 0.3 * u[, 1], two = 0.3 * u[, 1] - 0.3 * u[, 2], three = 0.3 * u[, 1] - 0.3 * u[, 2] + 0.8 * u[, 3],
               small = 0.05 * u[, 3], xzero = 0.5 * u[, 3])
  d$y <- 2 + 0.5 * d$x - d$z + a[d$g] + b[d$g] * d$x + cc[d$g] * d$z + rnorm(200)
  d
}

three_fit <- function(d, maxit = 60L, extra = 5L) {
  o <- lmx_group_model(d, y ~ x + z, c("g", "g:x", "g:z"), list(lmx_us_component(diag(3) * 0.1), lmx_id_component(d, "g")),
                       extra = extra, maxit = maxit)
  lmx_fit_warnings(o)
}

# The REML log-likelihood of y ~ x + z + (1 + x + z | g) by dense algebra, G and s2 on the data's scale.
dense_reml3 <- function(d, G, s2) {
  X <- cbind(1, d$x, d$z)
  Zi <- model.matrix(~ 0 + g, d)
  Z <- cbind(Zi, Zi * d$x, Zi * d$z)
  V <- Z %*% kronecker(G, diag(nlevels(d$g))) %*% t(Z) + s2 * diag(nrow(d))
  Vi <- solve(V)
  XVX <- t(X) %*% Vi %*% X
  r <- d$y - X %*% solve(XVX, t(X) %*% Vi %*% d$y)
  -0.5 * (determinant(V)$modulus + determinant(XVX)$modulus + sum(r * (Vi %*% r))) - (nrow(d) - 3) / 2 * log(2 * pi)
}

us3_matrix <- function(fit) {
  p <- unname(fit$vparameters[c("us!1:1", "us!2:1", "us!2:2", "us!3:1", "us!3:2", "us!3:3")])
  matrix(p[c(1, 2, 4, 2, 3, 5, 4, 5, 6)], 3)
}

test_that("a US matrix of order 3 singular at the optimum is reached at its rank, converged, and the warning says so", {
  skip_if_not_installed("lme4")
  # Each singular case ended with converge 0 and "is singular (smallest correlation eigenvalue
  # ...): an optimum on the boundary the fit only approaches", 1.5e-6 (two 1), 1.7e-3 (one 2),
  # 3.0e-3 (one 1) and 4.7e-3 (two 2) below lme4's log-likelihood; small 7 and 11, whose optima are
  # at rank one, stopped near rank two, 1.5e-2 and 5.9e-3 below; small 4 ran out of iterations 0.97
  # below, and xzero 4 was reported as converged 3.3e-4 below. The full update held xzero 1, 6 and
  # 12 and small 12 inside positive definiteness with the smallest correlation eigenvalue at 0.043,
  # 0.0014, 0.32 and 0.53, far from the rank-two form's entry: each ran out of iterations, 3.9e-2,
  # 8.1e-7, 5.7e-2 and 1.07 below. lme4 stops xzero 6 just inside (its smallest eigenvalue 3e-8
  # of the largest; `inside`), short of the optimum by about 1e-9. two 9 ended with the error "1
  # singularities in the Average Information matrix.": the PX-EM update that stands in for an
  # indefinite step took a matrix close to singular to variances of 4.5e5, and the AI matrix
  # there was singular. Mended against that, it lost 24 units of log-likelihood to an AI step
  # from a correlation eigenvalue of 2e-9 (the fit had not settled, so the matrix stayed in the
  # full form). xzero 14 ran out of exceptions 8.0e-4 below: its first step in the rank-two form,
  # taken from the AI matrix of the full form, lost 18 units, and the retries took it again.
  cases <- list(list(seed = 9, kind = "two", rank = "two"), list(seed = 14, kind = "xzero", rank = "two"),
                list(seed = 1, kind = "one", rank = "two"), list(seed = 2, kind = "one", rank = "two"),
                list(seed = 1, kind = "two", rank = "two"), list(seed = 2, kind = "two", rank = "two"),
                list(seed = 4, kind = "small", rank = "two"), list(seed = 4, kind = "xzero", rank = "two"),
                list(seed = 7, kind = "small", rank = "one"), list(seed = 11, kind = "small", rank = "one"),
                list(seed = 1, kind = "xzero", rank = "two"), list(seed = 6, kind = "xzero", rank = "two", inside = TRUE),
                list(seed = 12, kind = "xzero", rank = "two"), list(seed = 12, kind = "small", rank = "two"),
                list(seed = 4, kind = "three", rank = NULL), list(seed = 5, kind = "three", rank = NULL))
  for (cs in cases) {
    info <- paste(cs$kind, "seed", cs$seed)
    d <- three_data(cs$seed, cs$kind)
    m <- suppressWarnings(suppressMessages(
      lme4::lmer(y ~ x + z + (1 + x + z | g), data = d, REML = TRUE,
                 control = lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e5)))))
    if (isTRUE(cs$inside)) {
      ev <- eigen(lme4::VarCorr(m)$g[, ], symmetric = TRUE, only.values = TRUE)$values
      expect_lt(ev[3], 1e-6 * ev[1], label = info)
    } else {
      expect_identical(lme4::isSingular(m), !is.null(cs$rank), info = info)
    }
    r <- three_fit(d)
    ll <- as.numeric(logLik(m))
    got <- r$fit$loglik - r$fit$nedf / 2 * log(2 * pi)
    expect_identical(r$fit$converge, 1L, info = info)
    # At its rank the likelihood is that of the matrix returned, a hair inside the boundary whose
    # cost was up to 7e-7 here.
    expect_lt(abs(got - ll), if (is.null(cs$rank)) 1e-7 else 2e-6, label = info)
    G <- us3_matrix(r$fit)
    vc <- lme4::VarCorr(m)$g[, ]
    expect_equal(G * r$fit$sigma2, unname(vc), tolerance = 1e-3, info = info)
    if (is.null(cs$rank)) {
      expect_identical(r$msgs, character(0), info = info)
      expect_identical(unname(r$fit$vparameters.con), c("P", "U", "P", "U", "U", "P", "P"), info = info)
      next
    }
    expect_identical(r$msgs, paste("Warning : US matrix of structure 1 (parameters 7 to 12) is singular: converged on the",
                                   "boundary of the parameter space, with the matrix at rank", cs$rank), info = info)
    expect_identical(unname(r$fit$vparameters.con), c(rep("B", 6), "P"), info = info)
    # The estimates reported are at the rank but for the hair (1e-8 of the trace), and the
    # log-likelihood is theirs.
    ev <- eigen(G, symmetric = TRUE)$values
    k <- match(cs$rank, c("one", "two"))
    expect_gt(ev[k], 1e-3 * ev[1], label = info)
    expect_lt(max(abs(ev[-seq_len(k)])), 1e-7 * ev[1], label = info)
    expect_lt(abs(as.numeric(dense_reml3(d, G * r$fit$sigma2, r$fit$sigma2)) - got), 1e-7, label = info)
  }
})

test_that("where lme4 from its own start stops short of a rank-two optimum, the fit is at lme4's optimum from ours", {
  skip_if_not_installed("lme4")
  # lme4's default start ended 1.1e-2 (two 18), 4.2e-2 (xzero 17) and 9.0e-2 (xzero 19) below the
  # fit's log-likelihood; started from the fit's estimates it stays there, and so does a dense REML
  # evaluation, so the fit is at an optimum lme4 confirms.
  for (cs in list(list(seed = 18, kind = "two"), list(seed = 17, kind = "xzero"), list(seed = 19, kind = "xzero"))) {
    info <- paste(cs$kind, "seed", cs$seed)
    d <- three_data(cs$seed, cs$kind)
    r <- three_fit(d)
    expect_identical(r$fit$converge, 1L, info = info)
    expect_identical(r$msgs, paste("Warning : US matrix of structure 1 (parameters 7 to 12) is singular: converged on the",
                                   "boundary of the parameter space, with the matrix at rank two"), info = info)
    got <- r$fit$loglik - r$fit$nedf / 2 * log(2 * pi)
    G <- us3_matrix(r$fit)
    L <- t(chol(G + diag(1e-14, 3)))
    m <- suppressWarnings(suppressMessages(
      lme4::lmer(y ~ x + z + (1 + x + z | g), data = d, REML = TRUE, start = list(theta = L[lower.tri(L, diag = TRUE)]),
                 control = lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e5)))))
    # lme4 there is on the boundary itself, the fit a hair inside it (up to 4e-7 of log-likelihood).
    expect_lt(abs(got - as.numeric(logLik(m))), 1e-6, label = info)
    expect_lt(abs(as.numeric(dense_reml3(d, G * r$fit$sigma2, r$fit$sigma2)) - got), 1e-7, label = info)
  }
})

test_that("an order-3 optimum on the boundary that the iterations have not reached is not reported as converged", {
  # Eight cycles end before the matrix takes its rank-two form.
  r <- three_fit(three_data(2, "one"), maxit = 8L)
  expect_identical(r$fit$converge, 0L)
  expect_match(r$msgs, paste0("^Warning : US matrix of structure 1 \\(parameters 7 to 12\\) is singular \\(smallest correlation ",
                              "eigenvalue [0-9.]+e-0[0-9]\\): an optimum on the boundary the fit only approaches; not ",
                              "reported as converged$"), all = FALSE)
  expect_false(any(grepl("rank", r$msgs, fixed = TRUE)))
})

test_that("a fit does not end on the cycle its US matrix takes the rank-two form", {
  skip_if_not_installed("lme4")
  # Taking the form moves the matrix onto its rank besides the step, and the step alone promised
  # 1e-10: without extra cycles the fit ended there with converge 1, 1.4e-6 below lme4's optimum
  # (the next two cycles gained 7e-7 each).
  d <- three_data(6, "xzero")
  r <- three_fit(d, extra = 0L)
  expect_identical(r$fit$converge, 1L)
  expect_match(r$msgs, "with the matrix at rank two", fixed = TRUE, all = FALSE)
  m <- suppressWarnings(suppressMessages(
    lme4::lmer(y ~ x + z + (1 + x + z | g), data = d, REML = TRUE,
               control = lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e5)))))
  got <- r$fit$loglik - r$fit$nedf / 2 * log(2 * pi)
  expect_lt(abs(got - as.numeric(logLik(m))), 1e-7)
  expect_lt(abs(as.numeric(dense_reml3(d, us3_matrix(r$fit) * r$fit$sigma2, r$fit$sigma2)) - got), 1e-7)
})
