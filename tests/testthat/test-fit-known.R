# A random factor with a known relationship matrix: G = gamma * sigma2 * K. Checked against the
# REML likelihood maximised densely in R.

known_objects <- function(K, inverse = 0L) {
  o <- lmx_known_objects(K, inverse, shift_y = TRUE)
  o$opts$extra <- 5L
  o
}

dense_reml <- function(y, X, Z, K) {
  n <- length(y)
  p <- qr(X)$rank
  negll <- function(par) {
    s2 <- exp(par[1]); g <- exp(par[2])
    V <- s2 * (g * Z %*% K %*% t(Z) + diag(n))
    Vi <- solve(V)
    XVX <- t(X) %*% Vi %*% X
    P <- Vi - Vi %*% X %*% solve(XVX, t(X) %*% Vi)
    0.5 * (determinant(V)$modulus + determinant(XVX)$modulus + drop(t(y) %*% P %*% y))
  }
  o <- optim(c(0, 0), negll, method = "BFGS", control = list(reltol = 1e-15, maxit = 1000))
  list(sigma2 = exp(o$par[1]), gamma = exp(o$par[2]), loglik = -o$value - (n - p) / 2 * log(2 * pi))
}

test_that("a known relationship matrix fits to the dense REML optimum", {
  set.seed(3)
  L <- matrix(rnorm(144), 12, 12) / 4
  K <- crossprod(L) + diag(12) * 0.5
  for (inverse in c(0L, 1L)) {
    o <- known_objects(K, inverse)
    fit <- lmx_main(o)
    d <- o$data
    X <- model.matrix(~ Site + x, d)
    Z <- model.matrix(~ Block - 1, d)
    ref <- dense_reml(d$y, X, Z, K)
    expect_identical(fit$converge, 1L, label = paste("inverse", inverse))
    expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), ref$loglik, tolerance = 1e-7)
    expect_equal(fit$sigma2, ref$sigma2, tolerance = 1e-5)
    expect_equal(unname(fit$vparameters[1]), ref$gamma, tolerance = 1e-5)
  }
})
