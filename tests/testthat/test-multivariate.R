# Multi-trait fits: trait means, a random factor with an unstructured matrix across traits and an
# unstructured residual across traits, with complete records and with traits missing at random.
# Checked against the REML optimum of the stacked model found densely.

# Two traits on 48 units in 12 blocks: y_u = mu + u_block + e_u, var(u) = G, var(e) = R.
mv_fixture <- function(missing = 0, seed = 11) {
  set.seed(seed)
  nb <- 12; per <- 4; n <- nb * per
  Block <- factor(rep(seq_len(nb), each = per))
  G <- matrix(c(1, 0.5, 0.5, 0.8), 2)
  R <- matrix(c(1, 0.3, 0.3, 0.6), 2)
  u <- matrix(rnorm(nb * 2), nb) %*% chol(G)
  e <- matrix(rnorm(n * 2), n) %*% chol(R)
  Y <- cbind(1 + u[Block, 1] + e[, 1], 2 + u[Block, 2] + e[, 2])
  if (missing > 0) {
    Y[sample(n, round(missing * n)), 2] <- NA
    Y[5, ] <- NA  # a unit without any trait
  }
  # The stacked records, traits fastest: trait means and the block effects of each trait.
  X <- kronecker(matrix(1, n, 1), diag(2))
  Z <- matrix(0, 2 * n, 2 * nb)
  for (i in seq_len(n)) for (t in 1:2) Z[(i - 1) * 2 + t, (as.integer(Block[i]) - 1) * 2 + t] <- 1
  list(df = data.frame(y1 = Y[, 1], y2 = Y[, 2], Block = Block), Y = Y, X = X, Z = Z, groups = Block)
}

packed <- function(M) M[lower.tri(M, diag = TRUE)][c(1, 2, 3)]

# GLS estimates of the trait means at the given G and R.
mv_gls <- function(fx, G, R) {
  y <- as.vector(t(fx$Y))
  keep <- !is.na(y)
  nb <- ncol(fx$Z) / 2
  V <- (kronecker(diag(nrow(fx$Y)), R) + fx$Z %*% kronecker(diag(nb), G) %*% t(fx$Z))[keep, keep]
  X <- fx$X[keep, ]
  drop(solve(t(X) %*% solve(V, X), t(X) %*% solve(V, y[keep])))
}

test_that("two traits with unstructured G and R fit to the dense REML optimum, with and without missing traits", {
  for (missing in c(0, 0.2)) {
    fx <- mv_fixture(missing)
    start <- matrix(c(0.5, 0.2, 0.2, 0.5), 2)
    o <- lmx_mv_model(fx$df, c("y1", "y2"), R = start, random = list(Block = start), extra = 5L)
    r <- lmx_fit_warnings(o)
    fit <- r$fit
    msgs <- r$msgs
    info <- paste("missing", missing)
    expect_false(any(grepl("not yet available", msgs, fixed = TRUE)), info = info)
    expect_identical(fit$converge, 1L, info = info)
    present <- sum(!is.na(fx$Y))
    expect_identical(fit$nedf, as.integer(present - 2L), info = info)

    ref <- lmx_mv_dense_reml(fx$Y, fx$X, list(fx$Z), list(start, start), fx$groups)
    expect_lt(abs(fit$loglik - fit$nedf / 2 * log(2 * pi) - ref$loglik), 1e-6)
    vp <- unname(fit$vparameters)
    expect_equal(vp[1:3], packed(ref$matrices[[1]]), tolerance = 1e-5, info = info)
    expect_equal(vp[5:7], packed(ref$matrices[[2]]), tolerance = 1e-5, info = info)
    expect_equal(unname(fit$coefficients$fixed[, "effect"]), mv_gls(fx, ref$matrices[[1]], ref$matrices[[2]]),
                 tolerance = 1e-5, info = info)
  }
})

# Two traits (20 % missing) on weighted units, unstructured G and R from one start; the units in
# `zero` get weight 0.
weighted_mv_fit <- function(zero = integer(0)) {
  fx <- mv_fixture(0.2, seed = 17)
  w <- round(runif(nrow(fx$df), 0.4, 2.5), 2)
  w[zero] <- 0
  df <- fx$df
  df$w <- w
  start <- matrix(c(0.5, 0.2, 0.2, 0.5), 2)
  o <- lmx_mv_model(df, c("y1", "y2"), R = start, random = list(Block = start), extra = 5L)
  attr(o$data, "Weights.col") <- c(w = which(names(o$data) == "w"))
  c(lmx_fit_warnings(o), list(fx = fx, w = w, start = start))
}

test_that("weighted units with traits missing fit to the dense weighted REML optimum", {
  # A unit's weight w makes its residual block R / w on its present traits; the weights of absent
  # traits and of the unit without any trait enter neither the equations nor log|R|.
  r <- weighted_mv_fit()
  fx <- r$fx; w <- r$w; start <- r$start
  fit <- r$fit
  msgs <- r$msgs
  expect_false(any(grepl("not yet available", msgs, fixed = TRUE)))
  expect_identical(fit$converge, 1L)
  expect_identical(fit$nedf, as.integer(sum(!is.na(fx$Y)) - 2L))

  ref <- lmx_mv_dense_reml(fx$Y, fx$X, list(fx$Z), list(start, start), fx$groups, weights = w)
  expect_lt(abs(fit$loglik - fit$nedf / 2 * log(2 * pi) - ref$loglik), 1e-6)
  vp <- unname(fit$vparameters)
  expect_equal(vp[1:3], packed(ref$matrices[[1]]), tolerance = 1e-5)
  expect_equal(vp[5:7], packed(ref$matrices[[2]]), tolerance = 1e-5)
})

test_that("units and records of weight 0 leave the fit as the records removed would", {
  # Units of weight 0, some with a trait missing besides. The reference is the dense weighted REML
  # optimum without those units; the residual df counts only the records that stay.
  r <- weighted_mv_fit(zero = c(3, 8, 20, 33))
  fx <- r$fx; w <- r$w; start <- r$start
  fit <- r$fit
  expect_identical(fit$converge, 1L)
  Yr <- fx$Y
  Yr[w == 0, ] <- NA
  expect_identical(fit$nedf, as.integer(sum(!is.na(Yr)) - 2L))
  ref <- lmx_mv_dense_reml(Yr, fx$X, list(fx$Z), list(start, start), fx$groups, weights = ifelse(w > 0, w, 1))
  expect_lt(abs(fit$loglik - fit$nedf / 2 * log(2 * pi) - ref$loglik), 1e-6)
  vp <- unname(fit$vparameters)
  expect_equal(vp[1:3], packed(ref$matrices[[1]]), tolerance = 1e-5)
  expect_equal(vp[5:7], packed(ref$matrices[[2]]), tolerance = 1e-5)
  # The records left out keep their residuals y - fitted; missing traits have none.
  fixed <- fit$coefficients$fixed[, "effect"]
  random <- fit$coefficients$random[, "effect"]
  for (u in which(w == 0)) for (t in 1:2) {
    res <- fit$residuals[(u - 1) * 2 + t]
    if (is.na(fx$Y[u, t])) {
      expect_true(is.na(res))
    } else {
      fitted <- fixed[[paste0("trait_y", t)]] + random[[paste0("trait_y", t, ":Block_", fx$df$Block[u])]]
      expect_equal(res, fx$Y[u, t] - fitted, tolerance = 1e-8)
    }
  }
})

test_that("three traits with a known relationship matrix fit to the dense REML optimum", {
  set.seed(3)
  na <- 12; n <- 2 * na; d <- 3
  L <- matrix(rnorm(na * na), na) / 4
  K <- crossprod(L) + diag(na) * 0.5
  animal <- factor(rep(seq_len(na), each = 2))
  G <- matrix(c(1, .4, .2, .4, .8, .3, .2, .3, .6), 3)
  R <- matrix(c(1, .3, .1, .3, .7, .2, .1, .2, .5), 3)
  U <- t(chol(K)) %*% matrix(rnorm(na * d), na) %*% chol(G)
  Y <- sweep(U[animal, ] + matrix(rnorm(n * d), n) %*% chol(R), 2, c(1, 2, 3), "+")
  df <- data.frame(y1 = Y[, 1], y2 = Y[, 2], y3 = Y[, 3], animal = animal)
  start <- diag(3) * 0.5
  o <- lmx_mv_model(df, c("y1", "y2", "y3"), R = start, random = list(animal = start), extra = 5L)
  # The animal factor under its known relationship matrix K: G_animal = K x G.
  mt <- attr(o$data, "model.terms")
  mt$random$Vars$animal <- lmx_vars_entry("animal", levels(animal), fungroup = "vm")
  mt$random$Vars$g1$Call[[2]] <- list(FacNam = "animal", Fun = "vm", Call = "vm(animal, K)", Lvls = levels(animal),
                                      Argv = c("animal", "K"))
  attr(o$data, "model.terms") <- mt
  o$known <- list(obj = list(K = K), info = list(animal = list(singG = "", inverse = 0L, sparse = 0L, kelmoro = 0L,
    logdet = NA_real_, geneticGroups = c(0L, 0L), Source = "K")), mef = list())
  fit <- lmx_main(o)
  expect_identical(fit$converge, 1L)

  X <- kronecker(matrix(1, n, 1), diag(d))
  Z <- matrix(0, d * n, d * na)
  for (i in seq_len(n)) for (t in 1:d) Z[(i - 1) * d + t, (as.integer(animal[i]) - 1) * d + t] <- 1
  # Packed by rows: (1,1), (2,1), (2,2), (3,1), ...; lower.tri runs by columns, hence the t().
  upper <- upper.tri(diag(d), diag = TRUE)
  vp <- unname(fit$vparameters)
  unpack <- function(p) {
    M <- matrix(0, d, d)
    M[upper] <- p
    M + t(M) - diag(diag(M))
  }
  # Z (chol(K)' x I) carries var(u) = K x G with the identity over the animals in the dense helper.
  # The dense search starts from the fit to stay cheap; it moves to any better point it finds.
  ref <- lmx_mv_dense_reml(Y, X, list(Z %*% kronecker(t(chol(K)), diag(d))), list(unpack(vp[1:6]), unpack(vp[8:13])))
  expect_lt(abs(fit$loglik - fit$nedf / 2 * log(2 * pi) - ref$loglik), 1e-6)
  expect_equal(vp[1:6], ref$matrices[[1]][upper], tolerance = 1e-5)
  expect_equal(vp[8:13], ref$matrices[[2]][upper], tolerance = 1e-5)
})

test_that("outlier statistics of weighted units with missing traits equal their dense definitions", {
  # Every parameter fixed, so that the final pass forms the statistics at exactly these matrices.
  fx <- mv_fixture(0.2, seed = 29)
  G <- matrix(c(0.9, 0.4, 0.4, 0.7), 2)
  R <- matrix(c(1.1, 0.3, 0.3, 0.5), 2)
  w <- round(runif(nrow(fx$df), 0.5, 2), 2)
  df <- fx$df
  df$w <- w
  o <- lmx_mv_model(df, c("y1", "y2"), R = R, random = list(Block = G), aom = TRUE)
  attr(o$data, "Weights.col") <- c(w = which(names(o$data) == "w"))
  o$resid$units[[3]]$con[] <- "F"
  o$G$g1$trait$con[] <- "F"
  fit <- lmx_main(o)

  y <- as.vector(t(fx$Y))
  keep <- !is.na(y)
  nb <- ncol(fx$Z) / 2
  Rbig <- kronecker(diag(1 / w), R)[keep, keep]
  X <- fx$X[keep, ]
  Z <- fx$Z[keep, ]
  Wd <- cbind(X, Z)
  Ri <- solve(Rbig)
  C <- crossprod(Wd, Ri %*% Wd)
  C[-(1:2), -(1:2)] <- C[-(1:2), -(1:2)] + kronecker(diag(nb), solve(G))
  Ci <- solve(C)
  b <- Ci %*% crossprod(Wd, Ri %*% y[keep])
  re <- drop(Ri %*% (y[keep] - Wd %*% b))
  vr <- diag(Ri %*% (Rbig - Wd %*% Ci %*% t(Wd)) %*% Ri)
  expect_identical(dim(fit$aom$R), c(length(y), 2L))
  expect_equal(unname(fit$aom$R[keep, ]), unname(cbind(re, re / sqrt(vr))), tolerance = 1e-8)
  # Absent traits have no row of R^-1.
  expect_true(all(fit$aom$R[!keep, 1] == 0))
  expect_true(all(is.na(fit$aom$R[!keep, 2])))
})

test_that("the working variables kept for units with missing traits are (dV/dtheta) P y", {
  # Every parameter fixed, so that the final pass forms them at exactly these matrices. G and R
  # each hold three parameters (1:3 and 5:7; 4 is the fixed section scale).
  fx <- mv_fixture(0.2, seed = 31)
  G <- matrix(c(0.9, 0.4, 0.4, 0.7), 2)
  R <- matrix(c(1.1, 0.3, 0.3, 0.5), 2)
  o <- lmx_mv_model(fx$df, c("y1", "y2"), R = R, random = list(Block = G), wvr = 1L)
  o$resid$units[[3]]$con[] <- "F"
  o$G$g1$trait$con[] <- "F"
  fit <- lmx_main(o)

  y <- as.vector(t(fx$Y))
  keep <- !is.na(y)
  nb <- ncol(fx$Z) / 2
  n <- nrow(fx$Y)
  Z <- fx$Z[keep, ]
  X <- fx$X[keep, ]
  V <- kronecker(diag(n), R)[keep, keep] + Z %*% kronecker(diag(nb), G) %*% t(Z)
  Vi <- solve(V)
  Py <- (Vi - Vi %*% X %*% solve(t(X) %*% Vi %*% X, t(X) %*% Vi)) %*% y[keep]
  E <- list(matrix(c(1, 0, 0, 0), 2), matrix(c(0, 1, 1, 0), 2), matrix(c(0, 0, 0, 1), 2))
  wv <- function(k) {
    v <- numeric(length(y))
    sel <- fit$wrkv_col == k
    v[fit$wrkv_row[sel]] <- fit$wrkv_val[sel]
    v
  }
  for (k in 1:3) {
    expect_equal(wv(k)[keep], drop(Z %*% kronecker(diag(nb), E[[k]]) %*% t(Z) %*% Py), tolerance = 1e-9,
                 label = paste("G parameter", k))
    expect_equal(wv(4 + k)[keep], drop(kronecker(diag(n), E[[k]])[keep, keep] %*% Py), tolerance = 1e-9,
                 label = paste("R parameter", k))
  }
  # Absent traits keep no working variable.
  expect_false(any(fit$wrkv_row %in% which(!keep)))
})

test_that("a diagonal residual across traits with a trait missing fits each trait's REML variance", {
  # Independent traits with their own means: the REML variances are the traits' sample variances
  # over their present records, the log-likelihood the sum of the two univariate ones.
  fx <- mv_fixture(0.2, seed = 41)
  o <- lmx_mv_model(fx$df, c("y1", "y2"), R = diag(2) * 0.5)
  o$resid$units[[3]] <- list(facnam = "trait", model = c(trait = "diag"), levels = 1:2, uniq = 1:2,
                             call = "diag(trait)", initial = c("trait!1" = 0.5, "trait!2" = 0.5),
                             tgamma = c("V", "V"), con = c("P", "P"))
  r <- lmx_fit_warnings(o)
  fit <- r$fit
  msgs <- r$msgs
  expect_false(any(grepl("not yet available", msgs, fixed = TRUE)))
  expect_identical(fit$converge, 1L)
  ys <- lapply(1:2, function(t) fx$Y[!is.na(fx$Y[, t]), t])
  v <- vapply(ys, var, 0)
  expect_equal(unname(fit$vparameters[c("trait!1", "trait!2")]), v, tolerance = 1e-6)
  reml1 <- function(y, s2) -0.5 * ((length(y) - 1) * (log(2 * pi * s2) + 1) + log(length(y)))
  expect_lt(abs(fit$loglik - fit$nedf / 2 * log(2 * pi) - reml1(ys[[1]], v[1]) - reml1(ys[[2]], v[2])), 1e-6)
})

test_that("a structure that correlates the units of a multi-trait residual is refused with a clear message", {
  # Multi-trait records take the units as independent: a known matrix or a correlation model over
  # them would end in an engine fault (or be fitted as an identity), so the call stops first.
  fx <- mv_fixture(0, seed = 37)
  n <- nrow(fx$df)
  start <- matrix(c(0.5, 0.2, 0.2, 0.5), 2)
  known_units <- lmx_mv_model(fx$df, c("y1", "y2"), R = start)
  known_units$resid$units[[2]]$model <- c(units = "vm")
  known_units$resid$units[[2]]$call <- "vm(units, K)"
  known_units$known <- list(obj = list(K = 0.5^abs(outer(seq_len(n), seq_len(n), "-"))),
                            info = list(units = list(singG = "", inverse = 0L, sparse = 0L, kelmoro = 0L,
                                                     logdet = NA_real_, geneticGroups = c(0L, 0L), Source = "K")),
                            mef = list())
  ar1_units <- lmx_mv_model(fx$df, c("y1", "y2"), R = start)
  ar1_units$resid$units[[2]] <- list(facnam = "units", model = c(units = "ar1"), levels = seq_len(n),
                                     uniq = seq_len(n), call = "ar1(units)", initial = c("units!cor" = 0.2),
                                     tgamma = "R", con = "U")
  cases <- list(list(o = known_units, call = "vm(units, K)"), list(o = ar1_units, call = "ar1(units)"))
  for (cs in cases) {
    err <- lmx_error(lmx_main(cs$o))
    expect_identical(err, paste0("Residual section units of a multi-trait fit needs independent units in its first ",
                                 "dimension (id or idv); ", cs$call, " correlates the units, which multi-trait ",
                                 "records cannot take in this version of the engine\n"), label = cs$call)
  }
})

test_that("two residual sections across traits, with traits missing in both, reach the dense REML optimum", {
  # Each site its own 2 x 2 residual matrix; units independent. Each section has its own missing-
  # trait patterns, so the fit holds up to 3 patterns per section.
  set.seed(5)
  n1 <- 30; n2 <- 30; n <- n1 + n2
  site <- factor(rep(c("A", "B"), c(n1, n2)))
  E <- rbind(matrix(rnorm(n1 * 2), n1) %*% chol(matrix(c(1, 0.4, 0.4, 0.8), 2)),
             matrix(rnorm(n2 * 2), n2) %*% chol(matrix(c(2, -0.3, -0.3, 0.5), 2)))
  Y <- E + matrix(c(1, 2), n, 2, byrow = TRUE)
  Y[c(3, 8, 14, 33, 41, 52, 57), 2] <- NA
  Y[c(5, 20, 36, 48), 1] <- NA
  df <- data.frame(y1 = Y[, 1], y2 = Y[, 2], site = site, usite = c(seq_len(n1), seq_len(n2)))
  o <- lmx_mv_model(df, c("y1", "y2"), R = diag(2))
  section <- function(units, nm) {
    tc <- lmx_us_component(diag(2), name = paste0(nm, ":trait"))
    list(list(model = "idv", size = 2L * units, initial = setNames(1, paste0(nm, "!R")), tgamma = "V", con = "F"),
         list(facnam = "usite", model = c(usite = "id"), levels = seq_len(units), uniq = seq_len(units),
              call = "id(usite)", initial = NA),
         list(facnam = "trait", model = c(trait = "us"), levels = 1:2, uniq = 1:2, call = "us(trait)",
              initial = tc$initial, tgamma = tc$tgamma, con = tc$con))
  }
  o$resid <- list(A = section(n1, "A"), B = section(n2, "B"))
  attr(o$resid, "conditioning.factor") <- "site"
  r <- lmx_fit_warnings(o)
  expect_identical(r$fit$converge, 1L)
  expect_false(any(grepl("^Error", r$msgs)))

  # Dense REML from the sums of each (site, pattern) group of units: X holds the trait means.
  Lo <- function(p) {
    L <- matrix(0, 2, 2)
    L[lower.tri(L, diag = TRUE)] <- p
    tcrossprod(L)
  }
  groups <- split(seq_len(n), paste(site, !is.na(Y[, 1]), !is.na(Y[, 2])))
  negll <- function(p) {
    Rs <- list(A = Lo(p[1:3]), B = Lo(p[4:6]))
    ld <- 0; XVX <- 0; XVy <- 0; yVy <- 0
    for (g in groups) {
      pr <- !is.na(Y[g[1], ])
      if (!any(pr)) next
      Ri <- solve(Rs[[as.character(site[g[1]])]][pr, pr, drop = FALSE])
      Yg <- Y[g, pr, drop = FALSE]
      Xp <- diag(2)[pr, , drop = FALSE]
      ld <- ld - length(g) * as.numeric(determinant(Ri)$modulus)
      XVX <- XVX + length(g) * t(Xp) %*% Ri %*% Xp
      XVy <- XVy + t(Xp) %*% Ri %*% colSums(Yg)
      yVy <- yVy + sum(Ri * crossprod(Yg))
    }
    0.5 * (ld + as.numeric(determinant(XVX)$modulus) + yVy - drop(t(XVy) %*% solve(XVX, XVy)))
  }
  ref <- optim(c(1, 0, 1, 1, 0, 1), negll, control = list(reltol = 1e-12, maxit = 5000))
  ref <- optim(ref$par, negll, method = "BFGS", control = list(reltol = 1e-15, maxit = 1000))
  nobs <- sum(!is.na(Y))
  at_fit <- function(fit) unlist(lapply(c("A", "B"), function(nm) {
    S <- lmx_trait_matrix("us", fit$vparameters[paste0(nm, ":trait!", c("1:1", "2:1", "2:2"))], 2)
    t(chol(S))[lower.tri(S, diag = TRUE)]
  }))
  # The default run stops by the convergence rule (a change in log-likelihood below 0.002 per
  # iteration), 4.5e-6 short of the optimum, and reports the likelihood of its previous iterate.
  expect_lt(negll(at_fit(r$fit)) - ref$value, 1e-5)
  expect_lt(abs(r$fit$loglik - r$fit$nedf / 2 * log(2 * pi) - (-ref$value - (nobs - 2) / 2 * log(2 * pi))), 1e-3)
  for (s in 1:2) {
    nm <- paste0(c("A", "B")[s], ":trait!", c("1:1", "2:1", "2:2"))
    expect_equal(lmx_trait_matrix("us", r$fit$vparameters[nm], 2), Lo(ref$par[(s - 1) * 3 + 1:3]), tolerance = 2e-3)
  }
  # Iterations past that rule reach the optimum itself: the scores of both sections and all their
  # patterns vanish there.
  o$opts$extra <- 5L
  r <- lmx_fit_warnings(o)
  expect_identical(r$fit$converge, 1L)
  expect_lt(abs(negll(at_fit(r$fit)) - ref$value), 1e-8)
  expect_lt(abs(r$fit$loglik - r$fit$nedf / 2 * log(2 * pi) - (-ref$value - (nobs - 2) / 2 * log(2 * pi))), 1e-6)
  for (s in 1:2) {
    nm <- paste0(c("A", "B")[s], ":trait!", c("1:1", "2:1", "2:2"))
    expect_equal(lmx_trait_matrix("us", r$fit$vparameters[nm], 2), Lo(ref$par[(s - 1) * 3 + 1:3]), tolerance = 1e-5)
  }
})
