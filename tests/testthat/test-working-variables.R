# The working variables a fit returns on request ("wvr"): one entry per nonzero value, by record
# and by variance parameter, against (dV/dtheta) P y formed densely. The variance parameters are
# held fixed, so the final pass that forms the working variables uses exactly the values the
# dense forms are given.

wv_of <- function(fit, name) {
  k <- match(name, names(fit$vparameters))
  v <- numeric(length(fit$residuals))
  sel <- fit$wrkv_col == k
  v[fit$wrkv_row[sel]] <- fit$wrkv_val[sel]
  v
}

# K: the relationship of the random term's levels (identity on the main road).
random_term_fixture <- function(known) {
  if (known) {
    o <- lmx_known_objects(initial = 0.7, con = "F", shift_y = TRUE)
    set.seed(3)
    L <- matrix(rnorm(144), 12, 12) / 4
    K <- crossprod(L) + diag(12) * 0.5
    g <- 0.7
  } else {
    o <- lmx_objects()
    o$G$Block$variance$initial <- c(Block = 0.5)
    o$G$Block$variance$con <- "F"
    K <- diag(12)
    g <- 0.5
  }
  o$opts$wvr <- 1L
  list(o = o, K = K, g = g)
}

test_that("a random term's working variables are Z K Z' P y and the scale's the response", {
  for (known in c(FALSE, TRUE)) {
    fx <- random_term_fixture(known)
    fit <- lmx_main(fx$o)
    df <- fx$o$data
    X <- model.matrix(~ Site + x, df)
    Z <- model.matrix(~ Block - 1, df)
    y <- df$y
    s2 <- fit$sigma2
    V <- s2 * (fx$g * Z %*% fx$K %*% t(Z) + diag(nrow(df)))
    Vi <- solve(V)
    P <- Vi - Vi %*% X %*% solve(t(X) %*% Vi %*% X, t(X) %*% Vi)
    Py <- P %*% y
    expect_identical(sort(unique(fit$wrkv_col)), 1:2)
    # V = s2 (g Z K Z' + I): dV/dg = s2 Z K Z', dV/ds2 = V / s2.
    expect_equal(wv_of(fit, "Block"), unname(drop(s2 * Z %*% fx$K %*% t(Z) %*% Py)), tolerance = 1e-10)
    # The scale's working variable is y itself: it differs from s2 (dV/ds2) P y = y - X b by a
    # vector in the span of X, which P removes, so the average information is the same.
    w <- wv_of(fit, "units!R")
    expect_equal(w, y, tolerance = 1e-12)
    expect_lt(max(abs(P %*% (w - s2 * (V / s2) %*% Py))), 1e-10)
  }
})

test_that("a residual correlation parameter's working variables are (dR/drho) R^-1 e by record", {
  set.seed(1)
  pos <- sort(runif(30, 0, 10))
  df <- data.frame(pos = pos, pos2 = 0, x = rnorm(30))
  df$y <- 1 + 0.5 * df$x + rnorm(30)
  rho <- 0.6
  fit <- lmx_main(lmx_spatial_objects(df, "exp", c("pos!pow" = rho), con = "F", wvr = 1L))
  D <- abs(outer(pos, pos, "-"))
  R <- rho^D
  X <- cbind(1, df$x)
  Ri <- solve(R)
  e <- df$y - X %*% solve(t(X) %*% Ri %*% X, t(X) %*% Ri %*% df$y)
  # V = s2 R(rho): (dV/drho) P y = (dR/drho) R^-1 e.
  expect_equal(wv_of(fit, "pos!pow"), drop((D * rho^(D - 1)) %*% Ri %*% e), tolerance = 1e-10)
  expect_identical(fit$wrkv_row[fit$wrkv_col == 2], 1:30)
})

test_that("without the option the working-variable elements stay NULL", {
  fit <- lmx_main(lmx_objects())
  for (el in c("wrkv_val", "wrkv_col", "wrkv_row")) expect_null(fit[[el]])
})
