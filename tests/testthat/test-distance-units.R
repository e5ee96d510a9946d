# Metric structures on positions in any unit. REML does not depend on the unit of distance:
# positions multiplied by c give the same optimum, variance and fixed effects, with a correlation
# at distance 1 taken from r to r^(1/c) (r^(1/c^2) for the Gaussian form) and a range or Matern
# phi from l to c l. The fit works on distances divided by the layout's median spacing between
# nearest neighbours, reads its starts there and reports in the positions' units.

gls_tight <- function() nlme::glsControl(tolerance = 1e-10, msTol = 1e-12, returnObject = TRUE)

# The fit, its messages, and its log-likelihood on nlme's scale.
unit_fit <- function(o) {
  r <- lmx_fit_warnings(o)
  r$ll <- r$fit$loglik - r$fit$nedf / 2 * log(2 * pi)
  r
}

expect_as_reference <- function(r, ll, s2, fixed, label) {
  expect_equal(r$ll, ll, tolerance = 1e-6, scale = 1, label = label)
  expect_equal(r$fit$sigma2, s2, tolerance = 1e-5, label = label)
  expect_equal(unname(r$fit$coefficients$fixed[, "effect"]), unname(fixed), tolerance = 1e-5, label = label)
}

test_that("the exponential on a line gives nlme's optimum in every unit, its correlation at distance 1 mapped", {
  skip_if_not_installed("nlme")
  d1 <- read.csv(test_path("fixtures", "spatial", "line-pos-x1.csv"))
  m <- nlme::gls(y ~ x, data = d1, correlation = nlme::corExp(form = ~ pos), method = "REML", control = gls_tight())
  log_rho <- -1 / unname(coef(m$modelStruct$corStruct, unconstrained = FALSE))
  for (c in c(1, 1e3, 1e-3, 1e6, 1e-6)) {
    label <- paste("positions times", c)
    # The same start in every unit: it is read at the layout's own spacing.
    r <- unit_fit(lmx_spatial_objects(transform(d1, pos = pos * c), "exp", c("pos!pow" = 0.5), extra = 30L))
    expect_identical(r$fit$converge, 1L, label = label)
    expect_as_reference(r, as.numeric(logLik(m)), m$sigma^2, coef(m), label)
    rho <- r$fit$vparameters[["pos!pow"]]
    if (c > 1e-6) {
      expect_identical(r$msgs, character(0), label = label)
      expect_equal(c * log(rho), log_rho, tolerance = 1e-5, label = label)
    } else {
      # exp(-470 000) is below the smallest double.
      expect_identical(rho, 0, label = label)
      expect_length(r$msgs, 1)
      expect_match(r$msgs, "pos!pow cannot be represented in the units of the positions", fixed = TRUE)
    }
  }
})

test_that("subjects with six irregular times each fit as nlme with the times in thousandths", {
  skip_if_not_installed("nlme")
  set.seed(5)
  df <- do.call(rbind, lapply(1:20, function(s) data.frame(subject = s, pos = sort(runif(6, 0, 10)))))
  n <- nrow(df)
  C <- matrix(0, n, n)
  for (i in split(seq_len(n), df$subject)) C[i, i] <- exp(-abs(outer(df$pos[i], df$pos[i], "-")) / 2)
  df$x <- rnorm(n)
  df$y <- 1 + 0.5 * df$x + drop(t(chol(C)) %*% rnorm(n))
  m <- nlme::gls(y ~ x, data = df, correlation = nlme::corExp(form = ~ pos | subject), method = "REML",
                 control = gls_tight())
  log_rho <- -1 / unname(coef(m$modelStruct$corStruct, unconstrained = FALSE))
  for (c in c(1, 1e-3)) {
    r <- unit_fit(lmx_subject_spatial_objects(transform(df, pos = pos * c), "exp", c("pos!pow" = 0.5), extra = 30L))
    expect_identical(r$fit$converge, 1L)
    expect_identical(r$msgs, character(0))
    expect_as_reference(r, as.numeric(logLik(m)), m$sigma^2, coef(m), paste("times", c))
    expect_equal(c * log(r$fit$vparameters[["pos!pow"]]), log_rho, tolerance = 1e-5)
  }
})

test_that("Gaussian, spherical, Matern, anisotropic and G-structure parameters map by their own powers", {
  skip_if_not_installed("nlme")
  data_of <- function(pos, pos2, corr, seed) {
    set.seed(seed)
    x <- rnorm(length(pos))
    data.frame(pos = pos, pos2 = pos2, x = x, y = 1 + 0.5 * x + drop(t(chol(corr)) %*% rnorm(length(pos))))
  }
  set.seed(2)
  near <- seq_len(30) + runif(30, -0.25, 0.25)
  gau <- data_of(near, 0, exp(-(outer(near, near, "-") / 1.5)^2), 3)
  line <- as.numeric(1:50)
  q <- pmin(abs(outer(line, line, "-")) / 6.5, 1)
  sph <- data_of(line, 0, 1 - 1.5 * q + 0.5 * q^3, 6)
  set.seed(6)
  xy <- data.frame(pos = runif(36, 0, 6), pos2 = runif(36, 0, 6))
  xy <- xy[order(xy$pos, xy$pos2), ]
  plane <- data_of(xy$pos, xy$pos2, exp(-as.matrix(dist(xy)) / 1.2), 7)
  D <- as.matrix(dist(xy))
  dx <- abs(outer(xy$pos, xy$pos, "-"))
  dy <- abs(outer(xy$pos2, xy$pos2, "-"))
  matern <- function(p) {
    t <- D / p[1]
    ifelse(t > 0, t^p[2] * besselK(t, p[2]) / (2^(p[2] - 1) * gamma(p[2])), 1)
  }
  # Per case: the data, the objects in unit c, the references in unit 1 (gls, or the dense REML
  # optimum by its correlation), the free parameters, and how each maps (the power of c taking its
  # log from unit 1, or 0 for a length, which takes c itself).
  cases <- list(
    list(name = "gau", d = gau, units = c(1e3, 1e-2),
         objects = function(d) lmx_spatial_objects(d, "gau", c("pos!pow" = 0.5), extra = 30L),
         gls = nlme::corGaus(form = ~ pos), par = function(g) exp(-1 / g^2), power = 2),
    list(name = "sph", d = sph, units = c(1e-3, 1e4),
         objects = function(d) lmx_spatial_objects(d, "sph", c("pos!range" = 4), two_d = TRUE, extra = 30L),
         gls = nlme::corSpher(4, form = ~ pos), par = identity, power = 0),
    list(name = "mtrn", d = plane, units = c(1e4, 1e-4),
         objects = function(d) lmx_spatial_objects(d, "mtrn", c("pos!phi" = 2, "pos!nu" = 0.8), two_d = TRUE,
                                                   extra = 30L),
         free = c("pos!phi", "pos!nu"), corr = matern, power = c(0, NA)),
    list(name = "aexp", d = plane, units = c(1e3, 1e-3),
         objects = function(d) lmx_spatial_objects(d, "aexp", c("pos!pow" = 0.5, "pos2!pow" = 0.5), two_d = TRUE,
                                                   extra = 30L),
         free = c("pos!pow", "pos2!pow"), corr = function(p) p[1]^dx * p[2]^dy, power = c(1, 1)))
  for (cs in cases) {
    if (!is.null(cs$gls)) {
      m <- nlme::gls(y ~ x, data = cs$d, correlation = cs$gls, method = "REML", control = gls_tight())
      ref <- list(ll = as.numeric(logLik(m)), s2 = m$sigma^2, fixed = unname(coef(m)),
                  par = cs$par(unname(coef(m$modelStruct$corStruct, unconstrained = FALSE))))
      free <- names(cs$objects(cs$d)$resid$units[[2]]$initial)
    } else {
      free <- cs$free
      start <- unname(unit_fit(cs$objects(cs$d))$fit$vparameters[free])
      dense <- lmx_dense_reml(cs$d$y, cbind(1, cs$d$x), cs$corr, start)
      ref <- list(ll = dense$loglik, s2 = dense$variance, par = dense$par)
    }
    for (c in cs$units) {
      label <- paste(cs$name, "in unit", c)
      r <- unit_fit(cs$objects(transform(cs$d, pos = pos * c, pos2 = pos2 * c)))
      expect_identical(r$fit$converge, 1L, label = label)
      expect_equal(r$ll, ref$ll, tolerance = 1e-6, scale = 1, label = label)
      expect_equal(r$fit$sigma2, ref$s2, tolerance = 1e-5, label = label)
      if (!is.null(ref$fixed)) expect_equal(unname(r$fit$coefficients$fixed[, "effect"]), ref$fixed, tolerance = 1e-5)
      got <- unname(r$fit$vparameters[free])
      # Unit 1 again: lengths divided by c, the logs of correlations multiplied by c^power; a
      # correlation of exactly 0 or 1 there is one the positions' unit cannot hold, and says so.
      back <- ifelse(is.na(cs$power), got, ifelse(cs$power == 0, got / c, exp(log(got) * c^cs$power)))
      held <- is.na(cs$power) | cs$power == 0 | (got > 0 & got < 1)
      expect_equal(back[held], ref$par[held], tolerance = 1e-5, label = label)
      for (p in free[!held])
        expect_true(any(grepl(paste(p, "cannot be represented"), r$msgs, fixed = TRUE)), label = paste(label, p))
    }
  }

  # A G structure: the points of a plane as levels of a random term, its variance after the correlation.
  set.seed(4)
  k <- 30
  pts <- data.frame(x = runif(k, 0, 5), y = runif(k, 0, 5))
  pts <- pts[order(pts$y, pts$x), ]
  d <- data.frame(loc = factor(rep(seq_len(k), 4)), x1 = rnorm(4 * k))
  Dp <- as.matrix(dist(pts))
  d$y <- 1 + 0.5 * d$x1 + 1.5 * drop(t(chol(exp(-Dp / 0.8))) %*% rnorm(k))[as.integer(d$loc)] + rnorm(4 * k, sd = 0.4)
  g_fit <- function(c) {
    o <- lmx_group_model(d, y ~ x1, "loc", list(list(fun = "ieucv", order = k, name = "loc", call = "ieucv(x,y)",
                         initial = c("loc!pow" = 0.5, "loc!var" = 1), tgamma = c("R", "G"), con = c("U", "P"))),
                         group = "g1", extra = 30L)
    pe <- new.env()
    pe$points <- c(pts$x * c, pts$y * c, 0)
    pe$addrs <- list(c("ieucv(x,y)", "ieucv(x,y)"), c("x", "y"), c(1L, k + 1L), c(k, k), c(4L, 4L))
    attr(o$data, "points.env") <- pe
    unit_fit(o)
  }
  r1 <- g_fit(1)
  ref <- lmx_dense_g_reml(d$y, cbind(1, d$x1), model.matrix(~ loc - 1, d), function(t) exp(t)^Dp,
                          log(unname(r1$fit$vparameters[c("loc!var", "loc!pow")])))
  for (c in c(1, 1e3)) {
    r <- g_fit(c)
    expect_identical(r$fit$converge, 1L)
    expect_equal(r$ll, ref$loglik, tolerance = 1e-6, scale = 1, label = paste("G in unit", c))
    expect_equal(r$fit$sigma2, ref$s2, tolerance = 1e-5)
    expect_equal(c(r$fit$vparameters[["loc!var"]], c * log(r$fit$vparameters[["loc!pow"]])), c(exp(ref$par[1]), ref$par[2]),
                 tolerance = 1e-5, label = paste("G in unit", c))
  }
})

test_that("a correlation's score, inverse AI rows and working variables come back in the positions' units", {
  d <- transform(read.csv(test_path("fixtures", "spatial", "line-pos-x1.csv")), pos = pos * 1000)
  X <- cbind(1, d$x)
  D <- abs(outer(d$pos, d$pos, "-"))
  L <- function(rho) -lmx_profiled_reml(d$y, X, rho^D, 2)$negll
  # A single iteration stands at the start, 0.5 at the layout's spacing.
  start <- 0.5^(1 / lmx_median_spacing(d$pos))
  expect_warning(one <- lmx_main(lmx_spatial_objects(d, "exp", c("pos!pow" = 0.5), maxit = 1L, score = 1L)),
                 "not converged after 1 iterations")
  expect_equal(one$score[["pos!pow"]], (L(start * (1 + 1e-9)) - L(start * (1 - 1e-9))) / (2e-9 * start), tolerance = 1e-5)
  expect_gt(abs(one$score[["pos!pow"]]), 1)

  fit <- lmx_main(lmx_spatial_objects(d, "exp", c("pos!pow" = 0.5), extra = 30L, wvr = 1L))
  rho <- fit$vparameters[["pos!pow"]]
  s2 <- fit$sigma2
  R <- rho^D
  dR <- D * rho^(D - 1)
  Ri <- solve(R)
  e <- d$y - X %*% solve(t(X) %*% Ri %*% X, t(X) %*% Ri %*% d$y)
  # V = s2 R(rho): (dV/drho) P y = (dR/drho) R^-1 e, and the information over (s2, rho) inverted.
  sel <- fit$wrkv_col == 2L
  expect_equal(fit$wrkv_val[sel][order(fit$wrkv_row[sel])], drop(dR %*% Ri %*% e), tolerance = 1e-6)
  V <- s2 * R
  Vi <- solve(V)
  P <- Vi - Vi %*% X %*% solve(t(X) %*% Vi %*% X, t(X) %*% Vi)
  Py <- drop(P %*% d$y)
  dV <- list(R, s2 * dR)
  A <- outer(1:2, 1:2, Vectorize(function(i, j) 0.5 * drop(t(dV[[i]] %*% Py) %*% P %*% (dV[[j]] %*% Py))))
  W <- matrix(0, 2, 2)
  W[upper.tri(W, diag = TRUE)] <- fit$ai
  W <- W + t(W) - diag(diag(W))
  expect_lt(max(abs(W / solve(A) - 1)), 1e-5)
})

test_that("a correlation held at a bound it would pass ends unconverged, naming it; one with nothing beyond converges", {
  skip_if_not_installed("nlme")
  data_of <- function(pos, corr, seed = NULL) {
    if (!is.null(seed)) set.seed(seed)
    x <- rnorm(length(pos))
    data.frame(pos = pos, pos2 = 0, x = x, y = 1 + 0.5 * x + drop(t(chol(corr)) %*% rnorm(length(pos))))
  }
  # Pairs a thousandth of the spacing apart, correlated with a range far below the spacing: the
  # correlation at the spacing belongs far below the least one the structure forms.
  pos <- sort(c(1:50, seq(3, 50, by = 3) + 0.001))
  near <- data_of(pos, exp(-abs(outer(pos, pos, "-")) / 0.005), 3)
  # A random walk sampled densely: the correlation at the spacing belongs above the largest.
  set.seed(4)
  walk_pos <- sort(runif(60, 0, 60))
  walk <- data_of(walk_pos, exp(-abs(outer(walk_pos, walk_pos, "-")) / 3000))
  cases <- list(list(d = near, bound = "lower", range = 0.01), list(d = walk, bound = "upper", range = 100))
  for (cs in cases) {
    r <- unit_fit(lmx_spatial_objects(cs$d, "exp", c("pos!pow" = 0.5), extra = 30L))
    m <- nlme::gls(y ~ x, data = cs$d, correlation = nlme::corExp(cs$range, form = ~ pos), method = "REML",
                   control = gls_tight())
    expect_gt(as.numeric(logLik(m)) - r$ll, 0.01, label = cs$bound)
    expect_identical(r$fit$converge, 0L, label = cs$bound)
    expect_length(r$msgs, 1)
    expect_match(r$msgs, paste("pos!pow is held at its", cs$bound, "bound"), fixed = TRUE)
  }
  # Independent records on a regular line: at the least correlation the structure forms, 1e-7 at
  # the spacing, nothing is left to gain.
  flat <- data_of(as.numeric(1:40), diag(40), 1)
  r <- unit_fit(lmx_spatial_objects(flat, "exp", c("pos!pow" = 0.5), extra = 30L))
  expect_lt(r$fit$vparameters[["pos!pow"]], 2e-7)
  expect_identical(r$fit$converge, 1L)
  expect_identical(r$msgs, character(0))
  expect_equal(r$ll, -lmx_profiled_reml(flat$y, cbind(1, flat$x), diag(40), 2)$negll - 19 * log(2 * pi), tolerance = 1e-6,
               scale = 1)
})
