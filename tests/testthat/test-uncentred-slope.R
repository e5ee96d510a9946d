# A random intercept and slope on a covariate far from zero (years): the fit reaches the REML
# optimum and reports it on the user's scale. The reference is lme4 on the covariate taken about
# its mean (the same model: lme4 on the raw years stops at a false optimum), its matrix moved back
# with G = T^-1 Gc T^-T, T = [[1, c], [0, 1]], and its intercept BLUPs with u0 = u0c - c u1.

# The random slope has standard deviation slope_sd, on the years about 2005 or, with raw, on the
# years themselves (then uncorrelated with the intercept in the user's frame).
slope_years <- function(ng, seed, shift = 0, unequal = FALSE, slope_sd = 0.2, raw = FALSE) {
  set.seed(seed)
  n <- if (unequal) sample(4:16, ng, replace = TRUE) else rep(10L, ng)
  d <- data.frame(g = factor(rep(seq_len(ng), n)))
  d$year <- sample(1990:2020, nrow(d), replace = TRUE)
  t <- d$year - 2005
  d$y <- 20 + 0.3 * t + rnorm(ng, sd = 2)[d$g] + rnorm(ng, sd = slope_sd)[d$g] * (if (raw) d$year else t) +
    rnorm(nrow(d))
  d$year <- d$year + shift
  d
}

# The fit of an us() intercept and slope on years against lme4 on the years about their mean: the
# log-likelihood, the matrix moved back to the user's frame, sigma2, the fixed effects (lme4's
# own fixed part is `fixed`, with `yc` the centred years), the fitted values and the BLUPs.
expect_us_slope_as_lme4 <- function(d, start, info, fixed = y ~ year) {
  o <- lmx_group_model(d, y ~ year, c("g", "g:year"),
                       list(lmx_us_component(start), lmx_id_component(d, "g")), extra = 5L, maxit = 60L)
  r <- lmx_fit_warnings(o)
  fit <- r$fit
  expect_identical(fit$converge, 1L, info = info)
  expect_identical(r$msgs, character(0), info = info)
  cc <- mean(d$year)
  d$yc <- d$year - cc
  m <- suppressWarnings(suppressMessages(
    lme4::lmer(update(fixed, . ~ . + (1 + yc | g)), data = d, REML = TRUE,
               control = lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e5)))))
  ll <- as.numeric(logLik(m))
  expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), ll, tolerance = 1e-6 * abs(ll), scale = 1, info = info)
  Gc <- unclass(lme4::VarCorr(m)$g)
  attributes(Gc) <- list(dim = c(2L, 2L))
  Ti <- matrix(c(1, 0, -cc, 1), 2)
  G <- Ti %*% Gc %*% t(Ti)
  got <- unname(fit$vparameters[c("us!1:1", "us!2:1", "us!2:2")]) * fit$sigma2
  expect_equal(got, G[lower.tri(G, diag = TRUE)], tolerance = 1e-4, info = info)
  expect_equal(fit$sigma2, sigma(m)^2, tolerance = 1e-5, info = info)
  b <- lme4::fixef(m)
  if ("yc" %in% names(b)) b <- c(b[[1]] - cc * b[["yc"]], b[["yc"]])
  expect_equal(unname(fit$coefficients$fixed[, "effect"]), unname(b), tolerance = 1e-5, info = info)
  expect_equal(fit$linear.predictors, unname(fitted(m)), tolerance = 1e-5, info = info)
  re <- lme4::ranef(m)$g
  lv <- levels(d$g)
  u <- fit$coefficients$random[, "effect"]
  expect_equal(unname(u[paste0("g_", lv, ":year")]), re$yc, tolerance = 1e-4, info = info)
  expect_equal(unname(u[paste0("g_", lv)]), re[["(Intercept)"]] - cc * re$yc, tolerance = 1e-4, info = info)
}

test_that("a random intercept and slope on years 1990-2020 fits as lme4 does on the centred years", {
  skip_if_not_installed("lme4")
  cases <- list(
    list(ng = 25, seed = 11, start = diag(2) * 0.1, info = "25 groups of 10"),
    list(ng = 30, seed = 3, unequal = TRUE, start = diag(c(1, 0.01)), info = "30 groups of 4 to 16"),
    list(ng = 20, seed = 5, shift = -4000, start = diag(2) * 0.1, info = "20 groups, years less 4000"))
  for (cs in cases) {
    d <- slope_years(cs$ng, cs$seed, cs$shift %||% 0, isTRUE(cs$unequal))
    expect_us_slope_as_lme4(d, cs$start, cs$info)
  }
})

# The slope's variance starts 1e8 (or 1e4) times below its optimum and grows by at most the cap on
# a variance's increase each cycle. Before it has grown, the AI step gives the covariance far more
# than a positive-definite matrix allows: the update holds the covariances back instead (an EM
# step from a variance near 0 cannot follow it), and the EM updates' own values, which the
# equations give in the user's frame, are moved into the centred one. Each case ended with "not
# positive definite" or too many exceptions before. The optimum is inside the parameter space
# (lme4's correlation in the centred frame -0.91, 0.27 and -0.10); lme4's fixed part is on the
# centred years, where its optimiser is well scaled. A start is read in the covariate's own frame,
# in units of its spread: the slope's start there is its start per year times the years' variance.
test_that("a correlated intercept and slope whose slope variance starts near 0 reaches lme4's optimum", {
  skip_if_not_installed("lme4")
  cases <- list(
    list(ng = 25, seed = 1, slope_sd = 0.02, slope_start = 1e-8, info = "correlation -0.91, start 1e-8"),
    list(ng = 25, seed = 5, slope_sd = 0.02, slope_start = 1e-12, info = "correlation 0.27, start 1e-12"),
    list(ng = 40, seed = 4, slope_sd = 0.002, raw = TRUE, slope_start = 1e-12,
         info = "a slope on the raw years, start 1e-12"))
  for (cs in cases) {
    d <- slope_years(cs$ng, cs$seed, slope_sd = cs$slope_sd, raw = isTRUE(cs$raw))
    spread2 <- mean((d$year - mean(d$year))^2)
    expect_us_slope_as_lme4(d, diag(c(0.1, cs$slope_start * spread2)), cs$info, fixed = y ~ yc)
  }
})

# An intercept and a slope uncorrelated in the user's frame: not invariant to centring, so the
# reference is the same model in lme4 with the covariate in thousands (its variance 1e6 times
# ours), where lme4's optimiser is well scaled.
test_that("an uncorrelated intercept and slope on years fits as lme4 does, as diag() or as two terms", {
  skip_if_not_installed("lme4")
  dg <- list(fun = "diag", order = 2, name = "diag", call = "diag(2)",
             initial = c("diag!1" = 0.1, "diag!2" = 0.1), tgamma = c("G", "G"), con = c("P", "P"))
  data_cases <- list(
    list(ng = 25, seed = 11, info = "slope variance 0 at the optimum"),
    list(ng = 30, seed = 3, unequal = TRUE, info = "intercept variance 0 at the optimum"),
    list(ng = 20, seed = 5, shift = -4000, info = "years less 4000"),
    # The intercept's variance falls to 0 while the slope's grows: a step of one restrained at
    # its boundary must not send the other as far the other way.
    list(ng = 25, seed = 5, info = "the slope's variance grows as the intercept's reaches 0"),
    list(ng = 29, seed = 9, info = "the same, another draw"),
    # The slope's variance starts some 1e6 times below its optimum: it grows by the cap on a
    # variance's increase for several cycles, and the diag() form's second cycle overshoots and
    # loses 64 units of log-likelihood. The retry starts again from the last sound values (from
    # next to the values that fell, every retry fell again and the fit ended with too many
    # exceptions, converge 0).
    list(ng = 25, seed = 11, slope_sd = 0.002, raw = TRUE, slope_start = 1e-12, retry = TRUE,
         info = "a slope variance started near 0"),
    list(ng = 25, seed = 11, slope_sd = 0.003, raw = TRUE, slope_start = 1e-12, retry = TRUE,
         info = "a larger slope variance started near 0"))
  for (cs in data_cases) {
    d <- slope_years(cs$ng, cs$seed, cs$shift %||% 0, isTRUE(cs$unequal), cs$slope_sd %||% 0.2, isTRUE(cs$raw))
    dg$initial[2] <- cs$slope_start %||% 0.1
    d$ys <- d$year / 1000
    m <- suppressWarnings(suppressMessages(
      lme4::lmer(y ~ year + (1 | g) + (0 + ys | g), data = d, REML = TRUE,
                 control = lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e5)))))
    ll <- as.numeric(logLik(m))
    vc <- as.data.frame(lme4::VarCorr(m))
    want <- c(vc$vcov[1], vc$vcov[2] * 1e-6)
    q <- mean(d$year^2)
    fits <- list(
      diag = lmx_group_model(d, y ~ year, c("g", "g:year"), list(dg, lmx_id_component(d, "g")), extra = 5L, maxit = 60L),
      terms = lmx_model(d, y ~ year, ~ g + g:year, extra = 5L, maxit = 60L))
    for (form in names(fits)) {
      info <- paste(cs$info, form)
      r <- lmx_fit_warnings(fits[[form]])
      fit <- r$fit
      expect_identical(fit$converge, 1L, info = info)
      # Where a retry is expected it is the one thing said.
      msgs <- if (isTRUE(cs$retry)) grep("trying with reduced updates", r$msgs, fixed = TRUE, invert = TRUE, value = TRUE) else r$msgs
      expect_identical(msgs, character(0), info = info)
      expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), ll, tolerance = 1e-6 * abs(ll), scale = 1, info = info)
      got <- unname(fit$vparameters[1:2]) * fit$sigma2
      # Each variance against the scale of the group's variance at the covariate's values.
      scale <- want[1] + q * want[2]
      expect_equal(got * c(1, q), want * c(1, q), tolerance = 1e-4 * scale, scale = 1, info = info)
      expect_equal(fit$sigma2, sigma(m)^2, tolerance = 1e-5, info = info)
      expect_equal(fit$linear.predictors, unname(fitted(m)), tolerance = 1e-5, info = info)
    }
  }
})

# Cholesky factors of an intercept and slope on years 1995-2010. On the raw years the second
# pivot is the slope's variance less some 1e-4 of it, below the structure's floor for a pivot at
# 0 while the matrix is sound, and the factors' map to the centred frame is not linear. Each raw
# case ended with too many exceptions, converge 0, 80-103 units below lme4. The reference is
# lme4 on the centred years, its matrix moved back to the user's frame; the user's own centred
# years are the same model (the same likelihood), with lme4's matrix as it is.
chol_years <- function(seed, ng = 25, shift = 0) {
  set.seed(seed)
  d <- data.frame(g = factor(rep(seq_len(ng), each = 8)))
  d$year <- sample(1995:2010, nrow(d), replace = TRUE)
  d$y <- 20 + 0.3 * (d$year - 2003) + rnorm(ng, sd = 2)[d$g] + rnorm(ng, sd = 0.1)[d$g] * (d$year - 2003) +
    rnorm(nrow(d))
  d$year <- d$year + shift
  d
}

test_that("a Cholesky intercept and slope on years fits as lme4 does, raw or centred by the user", {
  skip_if_not_installed("lme4")
  cases <- list(
    list(seed = 1, info = "seed 1, raw years"),
    list(seed = 2, info = "seed 2, raw years"),
    list(seed = 3, info = "seed 3, raw years"),
    list(seed = 4, shift = -4000, info = "seed 4, years less 4000"),
    list(seed = 6, start = diag(c(1, 1e-6)), info = "seed 6, the slope's variance started at 1e-6"),
    list(seed = 2, centred = TRUE, info = "seed 2, years centred by the user"))
  for (cs in cases) {
    d <- chol_years(cs$seed, shift = cs$shift %||% 0)
    cc <- mean(d$year)
    d$yc <- d$year - cc
    x <- if (isTRUE(cs$centred)) "yc" else "year"
    o <- lmx_group_model(d, as.formula(paste("y ~", x)), c("g", paste0("g:", x)),
                         list(lmx_us_component(cs$start %||% (diag(2) * 0.1), name = "chol", fun = "chol", k = 1L),
                              lmx_id_component(d, "g")), extra = 5L, maxit = 60L)
    r <- lmx_fit_warnings(o)
    fit <- r$fit
    expect_identical(fit$converge, 1L, info = cs$info)
    expect_identical(r$msgs, character(0), info = cs$info)
    m <- suppressWarnings(suppressMessages(
      lme4::lmer(y ~ yc + (1 + yc | g), data = d, REML = TRUE,
                 control = lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e5)))))
    ll <- as.numeric(logLik(m))
    expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), ll, tolerance = 1e-6 * abs(ll), scale = 1, info = cs$info)
    G <- unclass(lme4::VarCorr(m)$g)
    attributes(G) <- list(dim = c(2L, 2L))
    if (!isTRUE(cs$centred)) {
      Ti <- matrix(c(1, 0, -cc, 1), 2)
      G <- Ti %*% G %*% t(Ti)
    }
    f <- unname(fit$vparameters[c("chol!1:1", "chol!2:1", "chol!2:2")])
    L <- matrix(c(1, f[2], 0, 1), 2)
    got <- L %*% diag(f[c(1, 3)]) %*% t(L) * fit$sigma2
    expect_equal(got[lower.tri(got, diag = TRUE)], G[lower.tri(G, diag = TRUE)], tolerance = 1e-4, info = cs$info)
    expect_equal(fit$sigma2, sigma(m)^2, tolerance = 1e-5, info = cs$info)
    expect_equal(fit$linear.predictors, unname(fitted(m)), tolerance = 1e-5, info = cs$info)
  }
})

# A diag() intercept and slope on raw years 1995-2010 whose slope variance starts at 1e-6 of a
# record's variance (its optimum some 1e7 times that). From there the joint step gives the slope
# far more than the cap on its growth allows and the intercept the other side of that step, against
# its own score: the intercept fell 16-fold, the log-likelihood 45 units, and every retry took the
# same step, ending with too many exceptions (converge 0, 117-243 units below lme4) or a retry.
# The intercept's step is taken given the slope's capped change. The same on the covariate
# standardised by the user: the fault was not the years'.
# With a slope of sd 0.001 (seed 1, `zero`) the intercept's optimum is 0: its variance fell towards
# 0, was freed from it while the slope still grew, and was then held at 0.1 for 45 cycles (each
# step would have crossed zero, and a variance held for one call was held again): converge 0,
# 1.3e-3 below lme4. lme4 stops with the intercept's variance at 1.9e-7, 2e-9 below the
# boundary, so its fit without the intercept is the reference too.
test_that("a diag() slope variance started at 1e-6 on years reaches lme4's optimum", {
  skip_if_not_installed("lme4")
  cases <- list(
    list(seed = 1, sd = 0.003, info = "seed 1, years"),
    list(seed = 2, sd = 0.001, info = "seed 2, years"),
    list(seed = 1, sd = 0.001, zero = TRUE, info = "seed 1, years, the intercept's variance at 0"),
    list(seed = 1, sd = 0.003, standardised = TRUE, info = "seed 1, standardised years"))
  for (cs in cases) {
    set.seed(cs$seed)
    d <- data.frame(g = factor(rep(seq_len(25), each = 8)))
    d$year <- sample(1995:2010, nrow(d), replace = TRUE)
    d$y <- 20 + 0.3 * (d$year - 2003) + rnorm(25, sd = 2)[d$g] + rnorm(25, sd = cs$sd)[d$g] * d$year + rnorm(nrow(d))
    x <- "year"
    if (isTRUE(cs$standardised)) {
      d$ysd <- d$year / sqrt(mean(d$year^2))
      x <- "ysd"
    }
    dg <- list(fun = "diag", order = 2, name = "diag", call = "diag(2)",
               initial = c("diag!1" = 0.1, "diag!2" = 1e-6), tgamma = c("G", "G"), con = c("P", "P"))
    o <- lmx_group_model(d, as.formula(paste("y ~", x)), c("g", paste0("g:", x)),
                         list(dg, lmx_id_component(d, "g")), extra = 5L, maxit = 60L)
    r <- lmx_fit_warnings(o)
    fit <- r$fit
    expect_identical(fit$converge, 1L, info = cs$info)
    expect_identical(r$msgs, character(0), info = cs$info)
    # lme4 on the covariate in units where its optimiser is well scaled (variance 1e6 times ours).
    d$ys <- d[[x]] * (if (x == "year") 1e-3 else 1)
    m <- suppressWarnings(suppressMessages(
      lme4::lmer(as.formula(paste("y ~", x, "+ (1 | g) + (0 + ys | g)")), data = d, REML = TRUE,
                 control = lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e5)))))
    ll <- as.numeric(logLik(m))
    got <- fit$loglik - fit$nedf / 2 * log(2 * pi)
    expect_equal(got, ll, tolerance = 1e-6 * abs(ll), scale = 1, info = cs$info)
    vc <- as.data.frame(lme4::VarCorr(m))
    want <- c(vc$vcov[1], vc$vcov[2] * (if (x == "year") 1e-6 else 1))
    v <- unname(fit$vparameters[1:2]) * fit$sigma2
    # The REML log-likelihood of the estimates, by dense algebra.
    Zi <- model.matrix(~ 0 + g, d)
    V <- v[1] * tcrossprod(Zi) + v[2] * tcrossprod(Zi * d[[x]]) + fit$sigma2 * diag(nrow(d))
    X <- cbind(1, d[[x]])
    Vi <- solve(V)
    XVX <- crossprod(X, Vi %*% X)
    r <- d$y - X %*% solve(XVX, crossprod(X, Vi %*% d$y))
    dense <- -0.5 * (determinant(V)$modulus + determinant(XVX)$modulus + sum(r * (Vi %*% r))) - (nrow(d) - 2) / 2 * log(2 * pi)
    expect_lt(abs(as.numeric(dense) - got), 1e-7, label = cs$info)
    if (isTRUE(cs$zero)) {
      m0 <- suppressWarnings(suppressMessages(
        lme4::lmer(as.formula(paste("y ~", x, "+ (0 + ys | g)")), data = d, REML = TRUE,
                   control = lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e5)))))
      expect_lt(abs(got - ll), 1e-7, label = cs$info)
      expect_lt(abs(got - as.numeric(logLik(m0))), 1e-7, label = cs$info)
      expect_lt(v[1], 1e-6 * v[2] * mean(d[[x]]^2), label = cs$info)
      expect_equal(v[2], as.data.frame(lme4::VarCorr(m0))$vcov[1] * 1e-6, tolerance = 1e-4, info = cs$info)
    } else {
      expect_equal(v, want, tolerance = 1e-4, info = cs$info)
    }
    expect_equal(fit$sigma2, sigma(m)^2, tolerance = 1e-5, info = cs$info)
  }
})

# The inverse AI matrix (fit$ai, packed by columns over us!1:1, us!2:1, us!2:2 and the scale) of an
# us() intercept and slope on years. In the user's frame the dense information is singular to
# working precision, so the reference is written densely with V's derivatives by the elements of
# Gc = T G T' (T = [[1, c], [0, 1]], c the years' mean), taken at the fit's own estimates,
# inverted there and moved to the user's elements by the exact map. The user's own centred years
# give the same model: its inverse moved the same way. Every element to 1e-6 of itself; formed by
# the user's elements and moved into the frame, the matrix was some 1e-4 off.
test_that("the inverse AI matrix of an intercept and slope on years is the dense one, and the centred model's", {
  unpacked <- function(p, n) {
    A <- matrix(0, n, n)
    A[upper.tri(A, diag = TRUE)] <- p[seq_len(n * (n + 1) / 2)]
    A + t(A) - diag(diag(A))
  }
  # theta = B theta_c on the matrix's elements (packed (1,1), (2,1), (2,2)); the scale stays.
  to_user <- function(Wc, cc) {
    B <- diag(4)
    B[1:3, 1:3] <- matrix(c(1, 0, 0, -2 * cc, 1, 0, cc^2, -cc, 1), 3)
    B %*% Wc %*% t(B)
  }
  dense_inverse_ai <- function(fit, d) {
    g <- unname(fit$vparameters[c("us!1:1", "us!2:1", "us!2:2")])
    s2 <- fit$sigma2
    cc <- mean(d$year)
    Z0 <- model.matrix(~ 0 + g, d)
    Z1 <- Z0 * d$year
    Z1c <- Z0 * (d$year - cc)
    V <- s2 * (g[1] * tcrossprod(Z0) + g[2] * (tcrossprod(Z0, Z1) + tcrossprod(Z1, Z0)) + g[3] * tcrossprod(Z1) +
                 diag(nrow(d)))
    X <- cbind(1, d$year)
    Vi <- solve(V)
    P <- Vi - Vi %*% X %*% solve(crossprod(X, Vi %*% X), crossprod(X, Vi))
    Py <- drop(P %*% d$y)
    # Parameters gamma (G = sigma2 Gamma) and sigma2.
    D <- list(s2 * tcrossprod(Z0), s2 * (tcrossprod(Z0, Z1c) + tcrossprod(Z1c, Z0)), s2 * tcrossprod(Z1c), V / s2)
    PD <- lapply(D, function(Dk) P %*% (Dk %*% Py))
    A <- matrix(0, 4, 4)
    for (i in 1:4) for (j in 1:4) A[i, j] <- 0.5 * sum((D[[i]] %*% Py) * PD[[j]])
    to_user(solve(A), cc)
  }
  fit_on <- function(d, x) {
    r <- lmx_fit_warnings(lmx_group_model(d, as.formula(paste("y ~", x)), c("g", paste0("g:", x)),
                                          list(lmx_us_component(diag(2) * 0.1), lmx_id_component(d, "g")),
                                          extra = 5L, maxit = 60L))
    expect_identical(r$fit$converge, 1L)
    r$fit
  }
  cases <- list(
    list(data = function() slope_kr_data(0), info = "20 groups of 8, years 1990-2020"),
    list(data = function() slope_kr_data(-4000), info = "the same, years less 4000"),
    list(data = function() slope_years(25, 11), info = "25 groups of 10, years 1990-2020"))
  for (cs in cases) {
    d <- cs$data()
    d$yc <- d$year - mean(d$year)
    raw <- fit_on(d, "year")
    expect_identical(names(raw$vparameters), c("us!1:1", "us!2:1", "us!2:2", "units!R"), info = cs$info)
    W <- unpacked(raw$ai, 4)
    ref <- dense_inverse_ai(raw, d)
    expect_lt(max(abs(W / ref - 1)), 1e-6, label = paste(cs$info, ": against the dense matrix"))
    centred <- to_user(unpacked(fit_on(d, "yc")$ai, 4), mean(d$year))
    expect_lt(max(abs(W / centred - 1)), 1e-6, label = paste(cs$info, ": against the centred model"))
  }
})

# The inverse AI matrix (fit$ai over chol!1:1, chol!2:1, chol!2:2 and the scale) of Cholesky factors
# of an intercept and slope on years, G = L D L' (the factors d1, l, d2). As for us() the dense
# reference is written in the frame of the years about their mean c: the factors fc of
# Gc = T G T' (T = [[1, c], [0, 1]]), V's derivatives by them, the information inverted there and
# taken to the user's factors by the Jacobian J = dfc/df at the fit's estimates (by complex steps of
# the factors' map: W = J^-1 Wc J^-T). The user's own centred years give the same model, its matrix
# moved the same way. Every element to 1e-6 of itself, the log-likelihood to lme4's to 1e-7.
test_that("the inverse AI matrix of Cholesky factors on years is the dense one, and the centred model's", {
  skip_if_not_installed("lme4")
  unpacked <- function(p, n) {
    A <- matrix(0, n, n)
    A[upper.tri(A, diag = TRUE)] <- p[seq_len(n * (n + 1) / 2)]
    A + t(A) - diag(diag(A))
  }
  # The factors of T M T' from those of M = L D L', for complex factors too.
  centred_factors <- function(f, cc) {
    M <- matrix(c(f[1], f[2] * f[1], f[2] * f[1], f[2]^2 * f[1] + f[3]), 2)
    Tm <- matrix(c(1, 0, cc, 1), 2)
    Mc <- Tm %*% M %*% t(Tm)
    c(Mc[1, 1], Mc[2, 1] / Mc[1, 1], Mc[2, 2] - Mc[2, 1]^2 / Mc[1, 1])
  }
  # d(centred factors, scale) / d(factors, scale).
  jacobian <- function(f, cc) {
    J <- diag(4)
    J[1:3, 1:3] <- sapply(1:3, function(k) Im(centred_factors(f + 1i * 1e-30 * (1:3 == k), cc)) / 1e-30)
    J
  }
  factors_of <- function(fit) unname(fit$vparameters[c("chol!1:1", "chol!2:1", "chol!2:2")])
  dense_inverse_ai <- function(fit, d) {
    s2 <- fit$sigma2
    cc <- mean(d$year)
    fc <- Re(centred_factors(factors_of(fit), cc))
    Z0 <- model.matrix(~ 0 + g, d)
    Z1c <- Z0 * (d$year - cc)
    ZMZ <- function(M) M[1, 1] * tcrossprod(Z0) + M[2, 1] * (tcrossprod(Z1c, Z0) + tcrossprod(Z0, Z1c)) + M[2, 2] * tcrossprod(Z1c)
    l1 <- c(1, fc[2])
    e2 <- c(0, 1)
    V <- s2 * (ZMZ(fc[1] * tcrossprod(l1) + fc[3] * tcrossprod(e2)) + diag(nrow(d)))
    X <- cbind(1, d$year)
    Vi <- solve(V)
    P <- Vi - Vi %*% X %*% solve(crossprod(X, Vi %*% X), crossprod(X, Vi))
    Py <- drop(P %*% d$y)
    # dGc/dd1 = l1 l1', dGc/dl = d1 (e2 l1' + l1 e2'), dGc/dd2 = e2 e2'; the scale's V / s2.
    D <- list(s2 * ZMZ(tcrossprod(l1)), s2 * fc[1] * ZMZ(tcrossprod(e2, l1) + tcrossprod(l1, e2)),
              s2 * ZMZ(tcrossprod(e2)), V / s2)
    PD <- lapply(D, function(Dk) P %*% (Dk %*% Py))
    A <- matrix(0, 4, 4)
    for (i in 1:4) for (j in 1:4) A[i, j] <- 0.5 * sum((D[[i]] %*% Py) * PD[[j]])
    Ji <- solve(jacobian(factors_of(fit), cc))
    Ji %*% solve(A) %*% t(Ji)
  }
  fit_on <- function(d, x, info) {
    r <- lmx_fit_warnings(lmx_group_model(d, as.formula(paste("y ~", x)), c("g", paste0("g:", x)),
                                          list(lmx_us_component(diag(2) * 0.1, name = "chol", fun = "chol", k = 1L),
                                               lmx_id_component(d, "g")), extra = 5L, maxit = 60L))
    expect_identical(r$fit$converge, 1L, info = info)
    expect_identical(r$msgs, character(0), info = info)
    r$fit
  }
  cases <- list(
    list(data = function() chol_years(1), info = "25 groups of 8, years 1995-2010"),
    list(data = function() chol_years(4, shift = -4000), info = "the same, another draw, years less 4000"),
    list(data = function() slope_kr_data(0), info = "20 groups of 8, years 1990-2020"),
    list(data = function() slope_years(20, 5, -4000), info = "20 groups of 10, years less 4000"))
  for (cs in cases) {
    d <- cs$data()
    d$yc <- d$year - mean(d$year)
    raw <- fit_on(d, "year", cs$info)
    expect_identical(names(raw$vparameters), c("chol!1:1", "chol!2:1", "chol!2:2", "units!R"), info = cs$info)
    W <- unpacked(raw$ai, 4)
    expect_lt(max(abs(W / dense_inverse_ai(raw, d) - 1)), 1e-6, label = paste(cs$info, ": against the dense matrix"))
    Ji <- solve(jacobian(factors_of(raw), mean(d$year)))
    centred <- Ji %*% unpacked(fit_on(d, "yc", cs$info)$ai, 4) %*% t(Ji)
    expect_lt(max(abs(W / centred - 1)), 1e-6, label = paste(cs$info, ": against the centred model"))
    m <- suppressWarnings(suppressMessages(
      lme4::lmer(y ~ yc + (1 + yc | g), data = d, REML = TRUE,
                 control = lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e5)))))
    expect_lt(abs(raw$loglik - raw$nedf / 2 * log(2 * pi) - as.numeric(logLik(m))), 1e-7, label = cs$info)
  }
})
