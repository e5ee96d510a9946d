# Residuals whose correlation decays with distance: the power family over one- and
# two-dimensional layouts against nlme::gls, and the Matern class against the exponential and
# against the REML optimum found densely with besselK.

spatial_fit <- function(o) {
  r <- lmx_fit_warnings(o)
  fit <- r$fit
  msgs <- r$msgs
  # The digamma set-up's one-off note is the only message a clean fit may carry.
  expect_identical(grep("ETA MAY BE TOO SMALL", msgs, fixed = TRUE, invert = TRUE, value = TRUE), character(0))
  expect_identical(fit$converge, 1L)
  fit
}

spatial_data <- function(pos, pos2, corr, seed) {
  set.seed(seed)
  n <- length(pos)
  x <- rnorm(n)
  e <- drop(t(chol(corr)) %*% rnorm(n))
  data.frame(pos = pos, pos2 = pos2, x = x, y = 1 + 0.5 * x + e)
}

gls_control <- function() nlme::glsControl(tolerance = 1e-10, msTol = 1e-12, returnObject = TRUE)

expect_as_gls <- function(fit, m, rho_of_range, name) {
  range <- unname(coef(m$modelStruct$corStruct, unconstrained = FALSE))
  expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), as.numeric(logLik(m)), tolerance = 1e-6, scale = 1)
  expect_equal(unname(fit$vparameters[name]), rho_of_range(range), tolerance = 1e-5)
  expect_equal(fit$sigma2, m$sigma^2, tolerance = 1e-5)
  expect_equal(unname(fit$coefficients$fixed[, "effect"]), unname(coef(m)), tolerance = 1e-5)
}

test_that("exponential and gaussian residuals on a line fit as nlme::gls with corExp and corGaus", {
  skip_if_not_installed("nlme")
  # Irregular positions for the exponential; near-regular ones for the gaussian, whose correlation
  # matrix is singular in practice when points crowd together.
  set.seed(1)
  pos <- sort(runif(30, 0, 10))
  df <- spatial_data(pos, 0, exp(-abs(outer(pos, pos, "-")) / 1.5), 11)
  fit <- spatial_fit(lmx_spatial_objects(df, "exp", c("pos!pow" = 0.5), extra = 30L))
  m <- nlme::gls(y ~ x, data = df, correlation = nlme::corExp(form = ~ pos), method = "REML", control = gls_control())
  expect_as_gls(fit, m, function(r) exp(-1 / r), "pos!pow")

  set.seed(2)
  pos <- seq_len(30) + runif(30, -0.25, 0.25)
  df <- spatial_data(pos, 0, exp(-(outer(pos, pos, "-") / 1.5)^2), 3)
  fit <- spatial_fit(lmx_spatial_objects(df, "gau", c("pos!pow" = 0.5), extra = 30L))
  m <- nlme::gls(y ~ x, data = df, correlation = nlme::corGaus(form = ~ pos), method = "REML", control = gls_control())
  expect_as_gls(fit, m, function(r) exp(-1 / r^2), "pos!pow")
})

test_that("isotropic exponential residuals on a plane fit as nlme::gls, Euclidean and city-block", {
  skip_if_not_installed("nlme")
  set.seed(6)
  n <- 36
  xy <- data.frame(pos = runif(n, 0, 6), pos2 = runif(n, 0, 6))
  xy <- xy[order(xy$pos, xy$pos2), ]
  df <- spatial_data(xy$pos, xy$pos2, exp(-as.matrix(dist(xy)) / 1.2), 7)
  cases <- list(list(model = "ieuc", metric = "euclidean"), list(model = "iexp", metric = "manhattan"))
  for (k in cases) {
    fit <- spatial_fit(lmx_spatial_objects(df, k$model, c("pos!pow" = 0.5), two_d = TRUE, extra = 30L))
    m <- nlme::gls(y ~ x, data = df, correlation = nlme::corExp(form = ~ pos + pos2, metric = k$metric),
                   method = "REML", control = gls_control())
    expect_as_gls(fit, m, function(r) exp(-1 / r), "pos!pow")
  }
})

test_that("anisotropic exponential and gaussian residuals on a plane reach the dense REML optimum", {
  set.seed(6)
  n <- 36
  xy <- data.frame(pos = runif(n, 0, 6), pos2 = runif(n, 0, 6))
  xy <- xy[order(xy$pos, xy$pos2), ]
  df <- spatial_data(xy$pos, xy$pos2, exp(-as.matrix(dist(xy)) / 1.2), 7)
  dx <- abs(outer(df$pos, df$pos, "-"))
  dy <- abs(outer(df$pos2, df$pos2, "-"))
  cases <- list(aexp = function(p) p[1]^dx * p[2]^dy, agau = function(p) p[1]^(dx^2) * p[2]^(dy^2))
  for (model in names(cases)) {
    fit <- spatial_fit(lmx_spatial_objects(df, model, c("pos!pow" = 0.5, "pos2!pow" = 0.5), two_d = TRUE,
                                           extra = 30L))
    ref <- lmx_dense_reml(df$y, cbind(1, df$x), cases[[model]], unname(fit$vparameters[c("pos!pow", "pos2!pow")]))
    expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), ref$loglik, tolerance = 1e-6, scale = 1)
    expect_equal(unname(fit$vparameters[c("pos!pow", "pos2!pow")]), ref$par, tolerance = 1e-5)
    expect_equal(fit$sigma2, ref$variance, tolerance = 1e-5)
  }
})

test_that("a separable exponential residual over the rows and columns of an irregular grid reaches the dense optimum", {
  rp <- c(0, 1, 2.5, 3, 4.5, 6)
  cp <- c(0, 0.5, 1.7, 2, 3.1)
  corr <- function(p) kronecker(p[1]^abs(outer(rp, rp, "-")), p[2]^abs(outer(cp, cp, "-")))
  # Records by row, the column varying fastest, as the direct product runs.
  grid <- expand.grid(cpos = cp, rpos = rp)
  df <- spatial_data(grid$rpos, 0, corr(c(0.6, 0.4)), 4)
  df$rpos <- grid$rpos
  df$cpos <- grid$cpos
  o <- lmx_spatial_objects(df, "exp", c("rpos!pow" = 0.5), extra = 20L)
  axis <- function(f) {
    lv <- sort(unique(df[[f]]))
    list(facnam = f, model = setNames("exp", f), levels = lv, uniq = lv, call = paste0("exp(", f, ")"),
         initial = setNames(0.5, paste0(f, "!pow")), tgamma = "R", con = "U")
  }
  o$resid$units <- list(o$resid$units[[1]], axis("rpos"), axis("cpos"))
  fit <- spatial_fit(o)
  ref <- lmx_dense_reml(df$y, cbind(1, df$x), corr, unname(fit$vparameters[c("rpos!pow", "cpos!pow")]))
  expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), ref$loglik, tolerance = 1e-6, scale = 1)
  expect_equal(unname(fit$vparameters[c("rpos!pow", "cpos!pow")]), ref$par, tolerance = 1e-5)
  expect_equal(fit$sigma2, ref$variance, tolerance = 1e-5)
})

test_that("an exponential residual within subjects, a layout in blocks, reaches the dense REML optimum", {
  # Subjects of 3 to 6 records each, their positions repeating from subject to subject.
  sizes <- c(4, 6, 3, 5, 6, 4, 5, 6)
  times <- c(0, 1, 2.5, 3, 4.5, 7)
  df <- data.frame(subject = rep(seq_along(sizes), sizes), pos = unlist(lapply(sizes, function(m) times[seq_len(m)])))
  n <- nrow(df)
  corr <- function(rho) {
    C <- matrix(0, n, n)
    for (i in split(seq_len(n), df$subject)) C[i, i] <- rho^abs(outer(df$pos[i], df$pos[i], "-"))
    C
  }
  sim <- spatial_data(df$pos, 0, corr(0.6), 2)
  df$x <- sim$x
  df$y <- sim$y
  # One point per record, given as the design points of the structure's coordinate; the blocks are
  # the runs of the conditioning factor.
  o <- lmx_subject_spatial_objects(df, "exp", c("pos!pow" = 0.5), extra = 20L)
  fit <- spatial_fit(o)
  ref <- lmx_dense_reml(df$y, cbind(1, df$x), corr, fit$vparameters[["pos!pow"]])
  expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), ref$loglik, tolerance = 1e-6, scale = 1)
  expect_equal(fit$vparameters[["pos!pow"]], ref$par, tolerance = 1e-5)
  expect_equal(fit$sigma2, ref$variance, tolerance = 1e-5)
})

# On a regular line the distances are whole numbers, so the range family's likelihood is smooth
# between them; the profile still has further local maxima at longer ranges, so each fit is also
# checked against the best of a profile over every range up to 30.
range_family <- list(
  sph = function(D, r) {
    q <- pmin(D / r, 1)
    1 - 1.5 * q + 0.5 * q^3
  },
  # 2/pi as the circular model stores it.
  cir = function(D, r) {
    q <- pmin(D / r, 1)
    1 - 0.6366197722844561 * (asin(q) + q * sqrt(1 - q^2))
  },
  lvr = function(D, r) pmax(1 - D / r, 0))

# The range family with the off-diagonal multiplier e (the nugget is 1 - e); e = 1 without it.
range_corr <- function(model, D, r, e = 1) {
  C <- e * range_family[[model]](D, r)
  diag(C) <- 1
  C
}

test_that("spherical and circular residuals on a regular line reach the REML optimum, as gls for the spherical", {
  skip_if_not_installed("nlme")
  n <- 50
  pos <- as.numeric(seq_len(n))
  D <- abs(outer(pos, pos, "-"))
  cases <- list(list(model = "sph", seed = 6), list(model = "cir", seed = 7))
  for (cs in cases) {
    df <- spatial_data(pos, 0, range_corr("sph", D, 6.5), cs$seed)
    X <- cbind(1, df$x)
    fit <- spatial_fit(lmx_spatial_objects(df, cs$model, c("pos!range" = 4), two_d = TRUE, extra = 30L))
    ll <- fit$loglik - fit$nedf / 2 * log(2 * pi)
    r <- fit$vparameters[["pos!range"]]
    profile <- vapply(seq(1.05, 30, by = 0.05), function(s)
      -lmx_profiled_reml(df$y, X, range_corr(cs$model, D, s), 2)$negll, numeric(1)) - (n - 2) / 2 * log(2 * pi)
    expect_gt(ll, max(profile) - 1e-6, label = cs$model)
    if (cs$model == "sph") {
      # gls reaches the same optimum from a start below it and from one far above it.
      for (start in c(4, 14)) {
        m <- nlme::gls(y ~ x, data = df, correlation = nlme::corSpher(start, form = ~ pos), method = "REML",
                       control = gls_control())
        expect_as_gls(fit, m, identity, "pos!range")
      }
    } else {
      ref <- lmx_dense_reml(df$y, X, function(s) range_corr(cs$model, D, s), r)
      expect_equal(ll, ref$loglik, tolerance = 1e-6, scale = 1, label = cs$model)
      expect_equal(r, ref$par, tolerance = 1e-5, label = cs$model)
      expect_equal(fit$sigma2, ref$variance, tolerance = 1e-5, label = cs$model)
    }
  }
})

test_that("range-family residuals with a nugget fit as gls corLin and corSpher, the circular the dense optimum", {
  skip_if_not_installed("nlme")
  n <- 50
  pos <- as.numeric(seq_len(n))
  D <- abs(outer(pos, pos, "-"))
  # gls's correlation class for each model; lvr is the one-dimensional linear model.
  cases <- list(
    list(model = "lvr", seed = 1, two_d = FALSE, gls = function(v) nlme::corLin(v, form = ~ pos, nugget = TRUE)),
    list(model = "sph", seed = 9, two_d = TRUE, gls = function(v) nlme::corSpher(v, form = ~ pos, nugget = TRUE)),
    list(model = "cir", seed = 10, two_d = TRUE))
  for (cs in cases) {
    df <- spatial_data(pos, 0, 0.3 * diag(n) + 0.7 * range_corr("sph", D, 6.5), cs$seed)
    X <- cbind(1, df$x)
    fit <- spatial_fit(lmx_spatial_objects(df, cs$model, c("pos!range" = 5, "pos!e" = 0.8), two_d = cs$two_d,
                                           extra = 30L))
    ll <- fit$loglik - fit$nedf / 2 * log(2 * pi)
    est <- unname(fit$vparameters[c("pos!range", "pos!e")])
    if (!is.null(cs$gls)) {
      # The likelihood has other local maxima: the best of gls from several starts.
      fits <- lapply(c(3, 6, 10), function(r) nlme::gls(y ~ x, data = df, correlation = cs$gls(c(r, 0.2)),
                                                        method = "REML", control = gls_control()))
      m <- fits[[which.max(vapply(fits, function(m) as.numeric(logLik(m)), 0))]]
      ref <- list(par = unname(coef(m$modelStruct$corStruct, unconstrained = FALSE)) * c(1, -1) + c(0, 1),
                  loglik = as.numeric(logLik(m)), variance = m$sigma^2)
      expect_equal(unname(fit$coefficients$fixed[, "effect"]), unname(coef(m)), tolerance = 1e-5, label = cs$model)
    } else {
      ref <- lmx_dense_reml(df$y, X, function(p) range_corr(cs$model, D, p[1], p[2]), est)
    }
    expect_equal(ll, ref$loglik, tolerance = 1e-6, scale = 1, label = cs$model)
    expect_equal(est, ref$par, tolerance = 1e-5, label = cs$model)
    expect_equal(fit$sigma2, ref$variance, tolerance = 1e-5, label = cs$model)
  }
})

# The range family's second derivative in the range jumps (or is infinite) at every distance
# between two points, and the average information underrates the curvature: AI-REML cycles around
# the optimum instead of settling (a dense AI iteration in R does the same), so these fits are
# checked step by step.
test_that("range-family residuals on a line follow the dense AI-REML iteration", {
  set.seed(7)
  n <- 40
  pos <- sort(runif(n, 0, 20))
  D <- abs(outer(pos, pos, "-"))
  # Correlation and its derivative in the range r, q = t / r below 1 and 0 from r on.
  families <- list(
    sph = list(corr = function(q) 1 - 1.5 * q + 0.5 * q^3, d = function(q, r) 1.5 * D * (1 - q^2) / r^2),
    # 2/pi as the circular model stores it.
    cir = list(corr = function(q) 1 - 0.6366197722844561 * (asin(q) + q * sqrt(1 - q^2)),
               d = function(q, r) 0.6366197722844561 * q * 2 * sqrt(1 - q^2) / r))
  for (model in names(families)) {
    fam <- families[[model]]
    corr <- function(r) fam$corr(pmin(D / r, 1))
    df <- spatial_data(pos, 0, corr(4), 8)
    X <- cbind(1, df$x)
    dense <- function(r) {
      C <- corr(r)
      dC <- ifelse(D < r, fam$d(pmin(D / r, 1), r), 0)
      Ci <- solve(C)
      XCX <- t(X) %*% Ci %*% X
      P0 <- Ci - Ci %*% X %*% solve(XCX, t(X) %*% Ci)
      s2 <- drop(t(df$y) %*% P0 %*% df$y) / (n - 2)
      P <- P0 / s2
      Py <- P %*% df$y
      dV <- list(C, s2 * dC)
      ai <- outer(1:2, 1:2, Vectorize(function(i, j) 0.5 * drop(t(Py) %*% dV[[i]] %*% P %*% dV[[j]] %*% Py)))
      score <- vapply(dV, function(A) -0.5 * (sum(P * A) - drop(t(Py) %*% A %*% Py)), numeric(1))
      list(loglik = -0.5 * ((n - 2) * log(s2) + as.numeric(determinant(C)$modulus + determinant(XCX)$modulus) + n - 2),
           s2 = s2, step = solve(ai, score)[2])
    }
    # Layout on a line as a plane layout with the second coordinate 0; the fit reads its start on
    # distances in units of the layout's spacing: 4 in the positions' units.
    fit <- lmx_main(lmx_spatial_objects(df, model, c("pos!range" = 4 / lmx_median_spacing(pos)), two_d = TRUE,
                                        maxit = 6L))
    tr <- fit$trace
    r <- c(4, tr["pos!range", ])
    # Column k: the likelihood at the range of column k - 1 and the range after the update; the
    # last column repeats the final iteration.
    for (k in seq_len(ncol(tr) - 1)) {
      d <- dense(r[k])
      # Elements of the inverse below 1e-12 of its diagonal are set to 0: agreement to about 1e-9.
      expect_equal(tr["LogLik", k], d$loglik, tolerance = 1e-8, scale = 1, label = model)
      expect_equal(tr["Sigma2", k], d$s2, tolerance = 1e-8, label = model)
      # Each step is the AI step, shortened by the step control's factors: 0.316 and its root
      # in the first two iterations, halved after a fall in the likelihood, then by root 2.
      ratio <- unname(r[k + 1] - r[k]) / d$step
      expect_lt(min(abs(ratio - c(1, sqrt(0.5), 0.5, sqrt(0.316), 0.316))), 1e-6, label = paste(model, k))
    }
    expect_gte(ncol(tr), 5)
  }
})

test_that("a Matern residual is the exponential at smoothness 0.5 and reaches the dense REML optimum", {
  set.seed(1)
  pos <- sort(runif(30, 0, 10))
  df <- spatial_data(pos, 0, exp(-abs(outer(pos, pos, "-")) / 1.5), 11)
  expo <- spatial_fit(lmx_spatial_objects(df, "exp", c("pos!pow" = 0.5), extra = 30L))
  # One-dimensional positions as a plane layout on a line.
  half <- spatial_fit(lmx_spatial_objects(df, "mtrn", c("pos!phi" = 2, "pos!nu" = 0.5), con = c("U", "F"),
                                          two_d = TRUE, extra = 30L))
  expect_identical(unname(half$vparameters["pos!nu"]), 0.5)
  expect_equal(exp(-1 / unname(half$vparameters["pos!phi"])), unname(expo$vparameters["pos!pow"]), tolerance = 1e-6)
  expect_equal(half$loglik, expo$loglik, tolerance = 1e-8, scale = 1)
  expect_equal(half$sigma2, expo$sigma2, tolerance = 1e-6)

  fit <- spatial_fit(lmx_spatial_objects(df, "mtrn", c("pos!phi" = 2, "pos!nu" = 0.8), two_d = TRUE, extra = 30L))
  D <- abs(outer(pos, pos, "-"))
  matern <- function(p) {
    t <- D / p[1]
    ifelse(t > 0, t^p[2] * besselK(t, p[2]) / (2^(p[2] - 1) * gamma(p[2])), 1)
  }
  ref <- lmx_dense_reml(df$y, cbind(1, df$x), matern, unname(fit$vparameters[c("pos!phi", "pos!nu")]))
  expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), ref$loglik, tolerance = 1e-6, scale = 1)
  expect_equal(unname(fit$vparameters[c("pos!phi", "pos!nu")]), ref$par, tolerance = 1e-5)
  expect_equal(fit$sigma2, ref$variance, tolerance = 1e-5)

  # Smoothness held at an integer and at a larger half-integer: the K sequence runs over several
  # orders.
  for (nu in c(1, 2.5)) {
    fixed <- spatial_fit(lmx_spatial_objects(df, "mtrn", c("pos!phi" = 1, "pos!nu" = nu), con = c("U", "F"),
                                             two_d = TRUE, extra = 30L))
    ref <- lmx_dense_reml(df$y, cbind(1, df$x), function(p) matern(c(p, nu)), fixed$vparameters[["pos!phi"]])
    expect_equal(fixed$loglik - fixed$nedf / 2 * log(2 * pi), ref$loglik, tolerance = 1e-6, scale = 1, label = nu)
    expect_equal(fixed$vparameters[["pos!phi"]], ref$par, tolerance = 1e-5, label = nu)
  }
})

test_that("a spherical range heading below the layout's smallest distance moves two thirds of the way to 1.01 times it", {
  set.seed(2)
  n <- 30
  pos <- seq(0, by = 0.5, length.out = n) + c(0, cumsum(runif(n - 1, 0, 0.3)))
  # Neighbours of opposite sign: the likelihood wants no correlation at all, a range below every
  # distance.
  df <- spatial_data(pos, 0, diag(n) * 0.09, 5)
  df$y <- df$y + (-1)^seq_len(n)
  fit <- lmx_main(lmx_spatial_objects(df, "sph", c("pos!range" = 1 / lmx_median_spacing(pos)), two_d = TRUE,
                                      maxit = 4L))
  lower <- 1.0099999904632568 * min(diff(pos))
  r <- c(1, fit$trace["pos!range", ])
  for (k in 1:3) expect_equal(unname(r[k + 1]), unname(2 * lower + r[k]) / 3, tolerance = 1e-12)
})

# With range, smoothness and both anisotropy parameters free, the likelihood is flat along a ridge
# and AI-REML wanders on it; every parameter's derivative is checked through the dense AI steps.
test_that("an anisotropic Matern residual on a plane follows the dense AI-REML iteration", {
  set.seed(6)
  n <- 36
  xy <- data.frame(pos = runif(n, 0, 6), pos2 = runif(n, 0, 6))
  xy <- xy[order(xy$pos, xy$pos2), ]
  dx <- outer(xy$pos, xy$pos, "-")
  dy <- outer(xy$pos2, xy$pos2, "-")
  matern <- function(p) {
    u <- dx * cos(p[4]) + dy * sin(p[4])
    v <- dy * cos(p[4]) - dx * sin(p[4])
    t <- sqrt(p[3] * u^2 + v^2 / p[3]) / p[1]
    ifelse(t > 0, t^p[2] * besselK(t, p[2]) / (2^(p[2] - 1) * gamma(p[2])), 1)
  }
  df <- spatial_data(xy$pos, xy$pos2, matern(c(1.2, 0.5, 2, 0.5)), 7)
  X <- cbind(1, df$x)
  dense <- function(p) {
    C <- matern(p)
    Ci <- solve(C)
    XCX <- t(X) %*% Ci %*% X
    P0 <- Ci - Ci %*% X %*% solve(XCX, t(X) %*% Ci)
    s2 <- drop(t(df$y) %*% P0 %*% df$y) / (n - 2)
    P <- P0 / s2
    Py <- P %*% df$y
    dV <- c(list(C), lapply(1:4, function(i) {
      h <- 1e-5 * max(abs(p[i]), 1)
      e <- replace(numeric(4), i, h)
      s2 * (matern(p + e) - matern(p - e)) / (2 * h)
    }))
    ai <- outer(1:5, 1:5, Vectorize(function(i, j) 0.5 * drop(t(Py) %*% dV[[i]] %*% P %*% dV[[j]] %*% Py)))
    score <- vapply(dV, function(A) -0.5 * (sum(P * A) - drop(t(Py) %*% A %*% Py)), numeric(1))
    list(loglik = -0.5 * ((n - 2) * log(s2) + as.numeric(determinant(C)$modulus + determinant(XCX)$modulus) + n - 2),
         s2 = s2, step = solve(ai, score)[-1])
  }
  start <- c("pos!phi" = 1, "pos!nu" = 0.7, "pos!delta" = 1.5, "pos!alpha" = 0.3)
  # phi is read in units of the layout's spacing.
  scaled <- replace(start, "pos!phi", 1 / lmx_median_spacing(xy))
  fit <- lmx_main(lmx_spatial_objects(df, "mtrn", scaled, two_d = TRUE, maxit = 6L))
  tr <- fit$trace
  r <- cbind(start, tr[names(start), ])
  for (k in seq_len(ncol(tr) - 1)) {
    d <- dense(r[, k])
    expect_equal(tr["LogLik", k], d$loglik, tolerance = 1e-9, scale = 1)
    expect_equal(tr["Sigma2", k], d$s2, tolerance = 1e-9)
    if (k >= 3) expect_equal(unname(r[, k + 1] - r[, k]), d$step, tolerance = 1e-6)
  }
  expect_gte(ncol(tr), 5)
})

test_that("exponential, gaussian and linear-variance G structures with their own variance reach the dense REML optimum", {
  # The layout of a random term's structure is the data column of its factor: level codes 1..k.
  set.seed(3)
  k <- 12
  df <- data.frame(pos = factor(rep(seq_len(k), 4)), x = rnorm(4 * k))
  D <- abs(outer(seq_len(k), seq_len(k), "-"))
  u <- drop(t(chol(0.8^D)) %*% rnorm(k))
  df$y <- 1 + 0.5 * df$x + 1.5 * u[as.integer(df$pos)] + rnorm(4 * k, sd = 0.7)
  # Per family: its correlation, the name and start of its parameter, and the scale on which the
  # dense optimiser moves it.
  families <- list(
    expv = list(corr = function(rho) rho^D, name = "pos!pow", start = 0.5, to = qlogis, from = plogis),
    gauv = list(corr = function(rho) rho^(D^2), name = "pos!pow", start = 0.5, to = qlogis, from = plogis),
    lvrv = list(corr = function(r) pmax(1 - D / r, 0), name = "pos!range", start = 4, to = log, from = exp))
  Z <- model.matrix(~ pos - 1, df)
  X <- cbind(1, df$x)
  n <- nrow(df)
  for (fun in names(families)) {
    fam <- families[[fun]]
    o <- lmx_group_model(df, y ~ x, "pos", list(list(fun = fun, order = k, name = "pos", call = paste0(fun, "(pos)"),
                         initial = c(setNames(fam$start, fam$name), "pos!var" = 1), tgamma = c("R", "G"),
                         con = c("U", "P"))), group = "g1", extra = 20L)
    fit <- spatial_fit(o)
    q0 <- c(log(fit$vparameters[["pos!var"]]), fam$to(fit$vparameters[[fam$name]]))
    ref <- lmx_dense_g_reml(df$y, X, Z, function(t) fam$corr(fam$from(t)), q0)
    expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), ref$loglik, tolerance = 1e-6, scale = 1, label = fun)
    expect_equal(fit$sigma2, ref$s2, tolerance = 1e-5, label = fun)
    expect_equal(unname(fit$vparameters[c("pos!var", fam$name)]), c(exp(ref$par[1]), fam$from(ref$par[2])),
                 tolerance = 1e-5, label = fun)
  }
})

test_that("exponential, anisotropic gaussian and Matern G structures over the points of a plane reach the dense REML optimum", {
  # 30 locations, each a level of `loc` with its own (x, y), observed 4 times; the structure keeps
  # its points sorted by y then x, so the levels are numbered in that order.
  set.seed(4)
  k <- 30
  xy <- data.frame(x = runif(k, 0, 5), y = runif(k, 0, 5))
  xy <- xy[order(xy$y, xy$x), ]
  D <- as.matrix(dist(xy))
  city <- abs(outer(xy$x, xy$x, "-")) + abs(outer(xy$y, xy$y, "-"))
  matern <- function(phi, nu) {
    t <- D / phi
    ifelse(t > 0, t^nu * besselK(t, nu) / (2^(nu - 1) * gamma(nu)), 1)
  }
  df <- data.frame(loc = factor(rep(seq_len(k), 4)), x1 = rnorm(4 * k))
  u <- drop(t(chol(matern(0.6, 1.5))) %*% rnorm(k))
  df$y <- 1 + 0.5 * df$x1 + 1.5 * u[as.integer(df$loc)] + rnorm(4 * k, sd = 0.4)
  Z <- model.matrix(~ loc - 1, df)
  X <- cbind(1, df$x1)
  n <- nrow(df)
  # Per case: the structure, its correlation parameters (start, constraint) and the correlation
  # of the free ones; the dense optimiser moves every parameter on the log scale.
  cases <- list(
    list(fun = "iexpv", start = c("loc!pow" = 0.5), con = "U", corr = function(p) p^city),
    list(fun = "ieucv", start = c("loc!pow" = 0.5), con = "U", corr = function(p) p^D),
    # Anisotropic: the variance is the third parameter.
    list(fun = "agauv", start = c("loc!powx" = 0.5, "loc!powy" = 0.5), con = c("U", "U"),
         corr = function(p) p[1]^outer(xy$x, xy$x, "-")^2 * p[2]^outer(xy$y, xy$y, "-")^2),
    list(fun = "mtrnv", start = c("loc!phi" = 1, "loc!nu" = 1.5), con = c("U", "F"),
         corr = function(p) matern(p, 1.5)),
    # From phi = 1 in the points' units: the likelihood is flat along a ridge of phi and nu, and
    # from half that (1 in units of their spacing) the steps leave it.
    list(fun = "mtrnv", start = c("loc!phi" = 1 / lmx_median_spacing(xy), "loc!nu" = 1), con = c("U", "U"),
         corr = function(p) matern(p[1], p[2])))
  for (cs in cases) {
    call <- paste0(cs$fun, "(x,y)")
    o <- lmx_group_model(df, y ~ x1, "loc", list(list(fun = cs$fun, order = k, name = "loc", call = call,
                         initial = c(cs$start, "loc!var" = 1), tgamma = c(rep("R", length(cs$start)), "G"),
                         con = c(cs$con, "P"))), group = "g1", extra = 30L)
    pe <- new.env()
    pe$points <- c(xy$x, xy$y, 0)
    pe$addrs <- list(c(call, call), c("x", "y"), c(1L, k + 1L), c(k, k), c(4L, 4L))
    attr(o$data, "points.env") <- pe
    fit <- spatial_fit(o)
    free <- names(cs$start)[cs$con == "U"]
    label <- paste(cs$fun, paste(free, collapse = " "))
    q0 <- log(unname(fit$vparameters[c("loc!var", free)]))
    ref <- lmx_dense_g_reml(df$y, X, Z, function(t) cs$corr(exp(t)), q0)
    expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), ref$loglik, tolerance = 1e-6, scale = 1, label = label)
    expect_equal(fit$sigma2, ref$s2, tolerance = 1e-5, label = label)
    expect_equal(unname(fit$vparameters[c("loc!var", free)]), exp(ref$par), tolerance = 1e-5, label = label)
  }
})

test_that("a plane layout whose design points do not give one distinct point per level ends at set-up", {
  set.seed(6)
  n <- 12
  df <- data.frame(pos = runif(n, 0, 6), pos2 = runif(n, 0, 6), x = rnorm(n), y = rnorm(n))
  build <- function(df) lmx_spatial_objects(df, "iexp", c("pos!pow" = 0.5), two_d = TRUE)
  short <- build(df)
  pe <- attr(short$data, "points.env")
  pe$addrs[[4]] <- c(n, n - 1L)
  twice <- df
  twice[5, c("pos", "pos2")] <- twice[3, c("pos", "pos2")]
  none <- build(df)
  attr(none$data, "points.env") <- attributes(lmx_objects()$data)[["points.env"]]
  cases <- list(
    list(o = short, msg = "NX = 12, NY = 11, Struc(1) = 12"),
    list(o = build(twice), msg = "NXY = 11 distinct points, Struc(1) = 12"),
    list(o = none, msg = "NXY = 0, Struc(1) = 12"))
  for (cs in cases) expect_error(lmx_main(cs$o), cs$msg, fixed = TRUE)
})
