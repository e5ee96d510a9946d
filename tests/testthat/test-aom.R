# Outlier statistics ("aom"): R^-1 e and G^-1 u, each standardised by the square root of the
# diagonal of its variance, against their dense definitions. The variance parameters are held
# fixed, so the final pass that forms the statistics uses exactly the values the dense forms are
# given. With W = [X Z] and C the mixed-model coefficient matrix on the scale of V:
#   var(e) = R - W C^-1 W',  var(u_hat) = G - C^-1_uu.

dense_aom <- function(y, X, Z, R, G) {
  W <- cbind(X, Z)
  q <- ncol(X)
  Ri <- solve(R)
  C <- t(W) %*% Ri %*% W
  if (ncol(Z) > 0) C[-(1:q), -(1:q)] <- C[-(1:q), -(1:q)] + solve(G)
  Ci <- solve(C)
  b <- Ci %*% t(W) %*% Ri %*% y
  re <- Ri %*% (y - W %*% b)
  vr <- diag(Ri %*% (R - W %*% Ci %*% t(W)) %*% Ri)
  out <- list(R = unname(cbind(re, re / sqrt(vr))))
  if (ncol(Z) > 0) {
    Gi <- solve(G)
    gu <- Gi %*% b[-(1:q)]
    vg <- diag(Gi %*% (G - Ci[-(1:q), -(1:q)]) %*% Gi)
    out$G <- unname(cbind(gu, gu / sqrt(vg)))
  }
  out
}

expect_aom <- function(fit, ref) {
  expect_equal(unname(fit$aom$R), ref$R, tolerance = 1e-8)
  if (!is.null(ref$G)) expect_equal(unname(fit$aom$G), ref$G, tolerance = 1e-8)
}

test_that("a scaled-identity and a known-matrix random term give the dense statistics", {
  set.seed(3)
  L <- matrix(rnorm(144), 12, 12) / 4
  K <- crossprod(L) + diag(12) * 0.5
  cases <- list(
    identity = list(o = local({
      o <- lmx_objects()
      o$G$Block$variance$initial <- c(Block = 0.5)
      o$G$Block$variance$con <- "F"
      o
    }), K = diag(12), g = 0.5),
    known = list(o = lmx_known_objects(initial = 0.7, con = "F", shift_y = TRUE), K = K, g = 0.7),
    known_inverse = list(o = lmx_known_objects(K = K, inverse = 1L, initial = 0.7, con = "F", shift_y = TRUE),
                         K = K, g = 0.7))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    cs$o$opts$aom <- TRUE
    fit <- lmx_main(cs$o)
    df <- cs$o$data
    s2 <- fit$sigma2
    ref <- dense_aom(df$y, model.matrix(~ Site + x, df), model.matrix(~ Block - 1, df), s2 * diag(nrow(df)),
                     s2 * cs$g * cs$K)
    expect_identical(dim(fit$aom$G), c(12L, 2L), label = nm)
    expect_aom(fit, ref)
  }
})

test_that("a fixed residual variance other than 1 sets the scale of both statistics", {
  o <- lmx_objects()
  o$G$Block$variance$initial <- c(Block = 0.5)
  o$G$Block$variance$con <- "F"
  o$resid$units[[1]]$initial <- c("units!R" = 2)
  o$resid$units[[1]]$con <- "F"
  o$opts$aom <- TRUE
  fit <- lmx_main(o)
  df <- o$data
  # With every parameter fixed the parameters are variances: R = 2 I, G = 0.5 I.
  ref <- dense_aom(df$y, model.matrix(~ Site + x, df), model.matrix(~ Block - 1, df), 2 * diag(60), 0.5 * diag(12))
  expect_aom(fit, ref)
})

test_that("correlated residuals take every record's row of R^-1; no random term leaves G empty", {
  set.seed(1)
  pos <- sort(runif(30, 0, 10))
  df <- data.frame(pos = pos, pos2 = 0, x = rnorm(30))
  df$y <- 1 + 0.5 * df$x + rnorm(30)
  fit <- lmx_main(lmx_spatial_objects(df, "exp", c("pos!pow" = 0.6), con = "F", aom = TRUE))
  R <- fit$sigma2 * 0.6^abs(outer(pos, pos, "-"))
  expect_aom(fit, dense_aom(df$y, cbind(1, df$x), matrix(0, 30, 0), R, NULL))
  expect_identical(dim(fit$aom$G), c(0L, 2L))
})
