# Rescaling of a packed AI matrix from the ratio scale to the variance-component scale.

aimatrix <- function(fit, C, pos) .Call("aimatrix", fit, C, pos, PACKAGE = "lumexa")
err_msg <- function(expr) tryCatch({ expr; NA_character_ }, error = function(e) conditionMessage(e))
# Lower triangle by rows of a symmetric matrix, and back.
pack <- function(M) M[upper.tri(M, diag = TRUE)]
unpack <- function(v, n) {
  M <- matrix(0, n, n)
  M[upper.tri(M, diag = TRUE)] <- v
  M + t(M) - diag(diag(M), n)
}
# First-order propagation through theta -> (ratio x sigma2 for "G"/"C", theta otherwise).
propagate <- function(C, s, type, q, pos) {
  n <- length(s)
  J <- diag(n)
  for (x in which(type %in% c("G", "C"))) {
    J[x, x] <- q
    J[x, pos] <- J[x, pos] + s[x]
  }
  J %*% C %*% t(J)
}

test_that("the worked example and its mirror are rescaled as stated", {
  fit <- list(vparameters = c(0.5, 2), vparameters.type = c("G", "V"), sigma2 = 2)
  expect_equal(aimatrix(fit, c(1, 0.1, 0.5), 2L), c(4.325, 0.45, 0.5), tolerance = 1e-15)
  fit <- list(vparameters = c(2, 0.5), vparameters.type = c("V", "G"), sigma2 = 2)
  expect_equal(aimatrix(fit, c(0.5, 0.1, 1), 1L), c(0.5, 0.45, 4.325), tolerance = 1e-15)
})

test_that("rescaling equals J C J' wherever sigma2 stands", {
  set.seed(3)
  type <- c("G", "V", "C", "R", "C", "F", "V")
  n <- length(type)
  s <- runif(n, 0.2, 3)
  X <- matrix(rnorm(n * n), n)
  C <- crossprod(X)
  q <- 1.7
  for (pos in c(2L, 4L, 6L, n)) {
    fit <- list(vparameters = s, vparameters.type = type, sigma2 = q)
    got <- aimatrix(fit, pack(C), pos)
    expect_equal(unpack(got, n), propagate(C, s, type, q, pos), tolerance = 1e-12)
  }
  fit$vparameters.type <- c("V", "R", "F", "P", "U", "V", "V")
  expect_identical(aimatrix(fit, pack(C), 2L), pack(C))
  # Entries beyond the parameters' triangle are carried over.
  fit$vparameters.type <- type
  got <- aimatrix(fit, c(pack(C), 11, 12), 2L)
  expect_identical(tail(got, 2), c(11, 12))
  expect_equal(unpack(head(got, -2), n), propagate(C, s, type, q, 2L), tolerance = 1e-12)
})

test_that("inconsistent arguments stop with an R error", {
  fit <- list(vparameters = c(0.5, 2), vparameters.type = c("G", "V"), sigma2 = 2)
  C <- c(1, 0.1, 0.5)
  without <- function(name) { f <- fit; f[[name]] <- NULL; f }
  cases <- list(
    list(without("vparameters"), C, 2L, "Parameter (vparameters) missing\n"),
    list(without("vparameters.type"), C, 2L, "Parameter (vparameters.type) missing\n"),
    list(without("sigma2"), C, 2L, "Parameter (sigma2) missing\n"),
    list(modifyList(fit, list(vparameters.type = "G")), C, 2L,
         "The length of parameter (vparameters.type) is incorrect\n"),
    list(modifyList(fit, list(vparameters.type = c(1, 2))), C, 2L,
         "The type of parameter (vparameters.type) is incorrect\n"),
    list(fit, c(1, 0.1), 2L, "The matrix holds 2 values; 2 parameters need 3\n"),
    list(fit, C, 3L, "The position of sigma2 must lie between 1 and the number of parameters (2)\n"),
    list(fit, C, 0L, "The position of sigma2 must lie between 1 and the number of parameters (2)\n"),
    list(fit, C, NA_integer_, "The position of sigma2 must lie between 1 and the number of parameters (2)\n")
  )
  for (cs in cases) expect_identical(err_msg(aimatrix(cs[[1]], cs[[2]], cs[[3]])), cs[[4]])
  expect_error(.Call("aimatrix", fit, C, PACKAGE = "lumexa"), "Incorrect number of arguments")
  expect_error(.Call("aimatrix", fit, C, 2L, 2L, PACKAGE = "lumexa"), "Incorrect number of arguments")
})
