# Prediction tables of ordinal (cumulative multinomial) fits: the threshold factor "trait" is the
# trait of the table, so a row classified by it is the linear predictor threshold_k + x'b of that
# threshold, and its back-transformed value is P(y <= k). Values are L b; standard errors are
# sqrt(diag(L C L')) with C the inverse of the expected information X' V^-1 X of the working model,
# built densely here from the tridiagonal weights of the cumulative indicators at the optimum
# (polr's own standard errors come from a numerical observed Hessian, which differs for these
# links).

ordinal_pred_data <- function(seed, n, cuts, link, sd_block = 0, nblock = 12) {
  set.seed(seed)
  df <- data.frame(f = factor(sample(c("a", "b", "c"), n, TRUE)), x = round(rnorm(n), 2),
                   Block = factor(rep(seq_len(nblock), length.out = n)))
  noise <- switch(link, logit = rlogis(n), probit = rnorm(n))
  lat <- 0.8 * df$x + c(a = 0, b = 0.6, c = -0.5)[as.character(df$f)] + rnorm(nblock, 0, sd_block)[df$Block] + noise
  df$y <- as.integer(cut(lat, c(-Inf, cuts, Inf)))
  df
}

# The expected information of the linear predictors of every row: a block-diagonal matrix of
# ncat x ncat tridiagonal blocks, from the cumulative probabilities F(eta) and densities f(eta).
ordinal_weights <- function(eta, link) {
  Fn <- switch(link, logit = plogis, probit = pnorm)
  fn <- switch(link, logit = dlogis, probit = dnorm)
  n <- nrow(eta)
  ncat <- ncol(eta)
  P <- Fn(eta)
  D <- fn(eta)
  pr <- cbind(P, 1) - cbind(0, P)
  W <- matrix(0, n * ncat, n * ncat)
  for (i in seq_len(n)) {
    Wi <- diag(D[i, ]^2 * (1 / pr[i, 1:ncat] + 1 / pr[i, 2:(ncat + 1)]), ncat)
    for (k in seq_len(ncat - 1)) Wi[k, k + 1] <- Wi[k + 1, k] <- -D[i, k] * D[i, k + 1] / pr[i, k + 1]
    r <- (i - 1) * ncat + seq_len(ncat)
    W[r, r] <- Wi
  }
  W
}

# The inverse of X' V^-1 X for the threshold columns and the shared columns X0, V^-1 = W - W Z
# (Z'WZ + I/g)^-1 Z'W with a random intercept per block (none when g is 0).
ordinal_cfixed <- function(eta, X0, link, block = NULL, g = 0) {
  n <- nrow(eta)
  ncat <- ncol(eta)
  rows <- rep(seq_len(n), each = ncat)
  X <- cbind(diag(ncat)[rep(seq_len(ncat), n), ], X0[rows, , drop = FALSE])
  Vi <- ordinal_weights(eta, link)
  if (g > 0) {
    Z <- outer(as.integer(block)[rows], seq_len(nlevels(block)), "==") * 1
    WZ <- Vi %*% Z
    Vi <- Vi - WZ %*% solve(crossprod(Z, WZ) + diag(1 / g, ncol(Z)), t(WZ))
  }
  solve(crossprod(X, Vi %*% X))
}

ordinal_predict <- function(o, classify) {
  o$pred <- list(classify = classify, vcov = 0L, sed = 0L, parallel = 0L, aliased = 0L, direct = 0L)
  capture.output(fit <- lmx_main_noted(o))
  expect_equal(fit$converge, 1L)
  fit$predictions$pvals
}

test_that("threshold by factor tables and their margins equal L b with the expected-information SEs", {
  skip_if_not_installed("MASS")
  for (link in c("logit", "probit")) {
    df <- ordinal_pred_data(3, 150, c(-0.6, 0.7), link)
    o <- lmx_ordinal_model(df, "y", "trait + f + x", 2, link = link, maxit = 60L)
    df$yf <- factor(df$y)
    ref <- MASS::polr(yf ~ f + x, df, method = c(logit = "logistic", probit = "probit")[[link]],
                      control = list(reltol = 1e-16, maxit = 1000))
    # polr: eta_k = zeta_k - x'beta.
    b <- c(ref$zeta, -coef(ref))
    X0 <- model.matrix(~ f + x, df)[, -1]
    eta <- outer(drop(X0 %*% b[-(1:2)]), b[1:2], "+")
    C <- ordinal_cfixed(eta, X0, link)
    xbar <- mean(df$x)
    Fn <- switch(link, logit = plogis, probit = pnorm)
    tables <- list(
      list(classify = c("trait", "f"), f = rep(c("a", "b", "c"), each = 2), trait = rep(c("1", "2"), 3),
           L = t(sapply(1:6, function(r) c((r - 1) %% 2 == 0:1, (r - 1) %/% 2 == 1:2, xbar)))),
      # Averaged over f (equal weights) or over the thresholds.
      list(classify = "trait", trait = c("1", "2"), L = cbind(diag(2), 1 / 3, 1 / 3, xbar)),
      list(classify = "f", f = c("a", "b", "c"), L = cbind(0.5, 0.5, rbind(0, diag(2)), xbar)))
    for (tb in tables) {
      label <- paste(link, paste(tb$classify, collapse = ":"))
      pv <- ordinal_predict(o, tb$classify)
      if (!is.null(tb$f)) expect_identical(pv$f, tb$f, label = label)
      if (!is.null(tb$trait)) expect_identical(pv$trait, tb$trait, label = label)
      value <- drop(tb$L %*% b)
      se <- sqrt(diag(tb$L %*% C %*% t(tb$L)))
      expect_equal(pv$predicted.value, value, tolerance = 1e-6, label = label)
      expect_equal(pv$std.error, se, tolerance = 1e-5, label = label)
      expect_identical(pv$status, rep("Estimable", length(value)), label = label)
      expect_equal(pv$transformed.value, Fn(value), tolerance = 1e-6, label = label)
      # The logit's approximate SE is one-sided, the probit's a central half-difference.
      ase <- switch(link, logit = abs(plogis(value - se) - plogis(value)),
                    probit = (pnorm(value + se) - pnorm(value - se)) / 2)
      expect_equal(pv$approx.se, ase, tolerance = 1e-5, label = label)
    }
  }
})

test_that("threshold tables of a fit with a random intercept equal the dense PQL reference", {
  for (link in c("logit", "probit")) {
    df <- ordinal_pred_data(21, 120, c(-0.8, 0.6), link, sd_block = 0.9, nblock = 15)
    o <- lmx_ordinal_model(df, "y", "trait + x", 2, random = ~ Block, link = link, maxit = 60L)
    pv <- ordinal_predict(o, "trait")
    ref <- lmx_ordinal_pql(df$y, cbind(x = df$x), df$Block, 2, link)
    X0 <- cbind(x = df$x)
    eta <- outer(drop(X0 %*% ref$b) + ref$u[as.integer(df$Block)], ref$thresholds, "+")
    C <- ordinal_cfixed(eta, X0, link, df$Block, ref$g)
    # The random intercept is left out of the table (it is not classified).
    L <- cbind(diag(2), mean(df$x))
    expect_identical(pv$trait, c("1", "2"), label = link)
    expect_equal(pv$predicted.value, drop(L %*% c(ref$thresholds, ref$b)), tolerance = 1e-5, label = link)
    expect_equal(pv$std.error, sqrt(diag(L %*% C %*% t(L))), tolerance = 1e-5, label = link)
  }
})

test_that("ordinal data given as counts predict as the rows they count", {
  skip_if_not_installed("MASS")
  df <- ordinal_pred_data(8, 200, c(-1, 0.1, 1.1), "logit")
  df$x <- sample(c(-1, 0, 1.5), nrow(df), TRUE)
  cells <- unique(df[c("f", "x")])
  for (k in 1:3) cells[[paste0("c", k)]] <- mapply(function(f, x) sum(df$f == f & df$x == x & df$y == k),
                                                    cells$f, cells$x)
  cells$tot <- mapply(function(f, x) sum(df$f == f & df$x == x), cells$f, cells$x)
  o <- lmx_ordinal_model(cells, NULL, "trait + f + x", 3, counts = c("c1", "c2", "c3"), total = "tot", maxit = 60L)
  pv <- ordinal_predict(o, c("trait", "f"))
  df$yf <- factor(df$y)
  ref <- MASS::polr(yf ~ f + x, df, control = list(reltol = 1e-16, maxit = 1000))
  b <- c(ref$zeta, -coef(ref))
  X0 <- model.matrix(~ f + x, df)[, -1]
  C <- ordinal_cfixed(outer(drop(X0 %*% b[-(1:3)]), b[1:3], "+"), X0, "logit")
  # The covariate stands at the mean of the data given, here the cells.
  L <- t(sapply(1:9, function(r) c((r - 1) %% 3 == 0:2, (r - 1) %/% 3 == 1:2, mean(cells$x))))
  expect_identical(pv$trait, rep(c("1", "2", "3"), 3))
  expect_equal(pv$predicted.value, drop(L %*% b), tolerance = 1e-6)
  expect_equal(pv$std.error, sqrt(diag(L %*% C %*% t(L))), tolerance = 1e-5)
})
