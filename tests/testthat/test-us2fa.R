# Factor-analytic approximation of an unstructured matrix.

us2fa <- function(A, k, scale) .Call("us2fa", A, k, scale, PACKAGE = "lumexa")
err_msg <- function(expr) tryCatch({ expr; NA_character_ }, error = function(e) conditionMessage(e))

# The factor-by-factor log-linear estimate written out in R on full matrices.
reference_fa <- function(A, k, scale) {
  p <- nrow(A)
  sd <- sqrt(diag(A))
  R <- A / outer(sd, sd)
  L <- matrix(0, p, k)
  for (f in seq_len(k)) {
    lg <- log(pmax(abs(R), 0.001))
    diag(lg) <- 0
    ls <- rowSums(lg)
    lam <- exp((ls - (sum(ls) / 2) / (p - 1)) / (p - 2))
    cap <- lam^2 > diag(R)
    lam[cap] <- 0.99 * sqrt(diag(R)[cap])
    u <- which.max(lam)
    a <- pmin(lam, 0.99)
    l <- ifelse(R[, u] >= 0, abs(a), -abs(a))
    R <- R - tcrossprod(l)
    L[, f] <- if (scale) l * sd else l
  }
  c(if (scale) sd^2 * diag(R) else sd^2, L)
}

test_that("the worked correlation and covariance examples give the stated loadings", {
  R <- matrix(c(1, 0.48, 0.56, 0.48, 1, 0.42, 0.56, 0.42, 1), 3)
  D <- diag(c(2, 3, 2))
  cases <- list(
    list(R, 0L, c(1, 1, 1, 0.8, 0.6, 0.7)),
    list(R, 1L, c(0.36, 0.64, 0.51, 0.8, 0.6, 0.7)),
    list(D %*% R %*% D, 0L, c(4, 9, 4, 0.8, 0.6, 0.7)),
    list(D %*% R %*% D, 1L, c(1.44, 5.76, 2.04, 1.6, 1.8, 1.4))
  )
  for (cs in cases) expect_equal(us2fa(cs[[1]], 1L, cs[[2]]), cs[[3]], tolerance = 1e-12)
})

test_that("too many factors for the matrix give NULL", {
  expect_null(us2fa(diag(3), 2L, 1L))
  expect_null(us2fa(diag(2), 1L, 1L))
  expect_null(us2fa(diag(1), 1L, 0L))
  expect_length(us2fa(diag(5), 2L, 1L), 15)
})

test_that("an exact one-factor matrix is recovered", {
  lambda <- c(1.2, -0.8, 0.9, 1.5, -0.4, 0.7)
  psi <- c(0.5, 0.3, 0.8, 0.6, 0.2, 0.4)
  A <- tcrossprod(lambda) + diag(psi)
  res <- us2fa(A, 1L, 1L)
  expect_equal(res[1:6], psi, tolerance = 1e-12)
  expect_equal(abs(res[7:12]), abs(lambda), tolerance = 1e-12)
  expect_equal(tcrossprod(res[7:12]) + diag(res[1:6]), A, tolerance = 1e-12)
  # The anchor (largest loading) is positive and the others carry the sign of their residual.
  expect_equal(res[7:12], lambda, tolerance = 1e-12)
})

test_that("several factors, zero correlations and capped estimates follow the estimate", {
  set.seed(21)
  B <- matrix(rnorm(7 * 3), 7)
  A1 <- tcrossprod(B) + diag(runif(7, 0.2, 1))
  A2 <- A1
  A2[5, 2] <- A2[2, 5] <- 0
  A2[7, 1] <- A2[1, 7] <- 0
  A3 <- matrix(c(1, 0.99, 0.99, 0.99, 1, 0.5, 0.99, 0.5, 1), 3)
  cases <- list(list(A1, 1L), list(A1, 2L), list(A1, 3L), list(A2, 2L), list(A3, 1L))
  for (cs in cases) {
    for (scale in 0:1) {
      expect_equal(us2fa(cs[[1]], cs[[2]], scale), reference_fa(cs[[1]], cs[[2]], scale),
                   tolerance = 1e-12)
    }
  }
  # sqrt(0.99 * 0.99 / 0.5) exceeds 1: capped at 0.99 sqrt(R[1, 1]).
  expect_equal(us2fa(A3, 1L, 0L)[4], 0.99)
  # Only the lower triangle is read.
  B3 <- A1
  B3[upper.tri(B3)] <- 99
  expect_identical(us2fa(B3, 2L, 1L), us2fa(A1, 2L, 1L))
  # No factors: the specific variances are the diagonal.
  expect_equal(us2fa(A1, 0L, 1L), diag(A1))
})

test_that("bad matrices and factor counts stop with an R error", {
  cases <- list(
    list(matrix(c(1, 0.5, 0.5, 0), 2)[c(1, 2, 2), c(1, 2, 2)], 1L, "Diagonal elements must be positive."),
    list(diag(c(1, -1, 1)), 1L, "Diagonal elements must be positive."),
    list(diag(c(1, NA, 1)), 1L, "Diagonal elements must be positive."),
    list(matrix(1, 3, 2), 1L, "The matrix must be square\n"),
    list(c(1, 0, 1), 1L, "The matrix must be square\n"),
    list(diag(3), -1L, "The number of factors must be a non-negative integer\n"),
    list(diag(3), NA_integer_, "The number of factors must be a non-negative integer\n"),
    list(diag(3), integer(0), "The number of factors must be a non-negative integer\n"),
    list(replace(diag(3), 2, NA), 1L, "Matrix elements must be finite."),
    list(replace(diag(3), 6, -Inf), 1L, "Matrix elements must be finite."),
    list(diag(c(1, Inf, 1)), 1L, "Matrix elements must be finite."),
    list(matrix(c(1e-300, 1e10, 1, 1e10, 1e-300, 1, 1, 1, 1), 3), 1L, "Correlations must be finite.")
  )
  for (cs in cases) expect_identical(err_msg(us2fa(cs[[1]], cs[[2]], 1L)), cs[[3]])
  # The upper triangle is not read, whatever it holds.
  expect_equal(us2fa(replace(diag(3) + 0.5, 4, NA), 1L, 0L), us2fa(diag(3) + 0.5, 1L, 0L))
  expect_identical(err_msg(us2fa(diag(3), 1L, NA_integer_)), "The scale switch is missing\n")
  expect_error(.Call("us2fa", diag(3), 1L, PACKAGE = "lumexa"), "Incorrect number of arguments")
})
