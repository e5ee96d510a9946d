# Known matrices in the residual: R = sigma2 K with K the user's matrix over the records (not a
# diagonal), given as K, as K^-1 or as the triplets of K^-1; and a known matrix with a variance of
# its own inside a residual product. Each fit is checked against the REML optimum formed densely.

# A residual dimension over `f` whose model is the known matrix behind info entry `f`.
known_dim <- function(df, f, initial = NA, tgamma = NULL, con = NULL) {
  lv <- sort(unique(df[[f]]))
  d <- list(facnam = f, model = setNames("vm", f), levels = lv, uniq = lv, call = paste0("vm(", f, ", K)"),
            initial = initial)
  if (!is.null(tgamma)) d[c("tgamma", "con")] <- list(tgamma, con)
  d
}

known_list <- function(f, K, inverse = 0L, sparse = 0L, logdet = NA_real_) {
  info <- list(list(singG = "", inverse = inverse, sparse = sparse, kelmoro = 0L, logdet = logdet,
                    geneticGroups = c(0L, 0L), Source = "K"))
  names(info) <- f
  list(obj = list(K = K), info = info, mef = list())
}

# The profiled REML log-likelihood (with its 2 pi constant) of y ~ X with V = s2 C, and its s2.
dense_profiled <- function(y, X, C) {
  n <- length(y)
  p <- ncol(X)
  Ci <- solve(C)
  XCX <- crossprod(X, Ci %*% X)
  P <- Ci - Ci %*% X %*% solve(XCX, crossprod(X, Ci))
  s2 <- drop(t(y) %*% P %*% y) / (n - p)
  ll <- -0.5 * ((n - p) * log(s2) + determinant(C)$modulus + determinant(XCX)$modulus + (n - p) +
                  (n - p) * log(2 * pi))
  list(loglik = as.numeric(ll), s2 = s2)
}

test_that("a known residual matrix that is not diagonal fits to the dense REML optimum, in each form it is given", {
  set.seed(21)
  n <- 40
  df <- data.frame(units = seq_len(n), x = rnorm(n))
  L <- matrix(rnorm(n * n), n, n) / sqrt(n)
  K <- crossprod(L) + diag(n) * 0.3
  df$y <- 1 + 0.7 * df$x + drop(t(chol(2.5 * K)) %*% rnorm(n))
  ref <- dense_profiled(df$y, model.matrix(~ x, df), K)

  Ki <- solve(K)
  ij <- which(lower.tri(Ki, diag = TRUE) & abs(Ki) > 0, arr.ind = TRUE)
  ij <- ij[order(ij[, 1], ij[, 2]), ]
  triplets <- cbind(ij, Ki[ij])
  # Triplets of an inverse carry the log-determinant of K with them.
  forms <- list(list(name = "K", K = K, inverse = 0L, sparse = 0L, logdet = NA_real_),
                list(name = "K^-1", K = Ki, inverse = 1L, sparse = 0L, logdet = NA_real_),
                list(name = "K^-1 triplets", K = triplets, inverse = 1L, sparse = 1L,
                     logdet = as.numeric(determinant(K)$modulus)))
  data <- lmx_yx_data(df)
  for (f in forms) {
    resid <- list(units = list(
      list(model = "idv", size = n, initial = c("units!R" = 1), tgamma = "V", con = "P"),
      known_dim(df, "units")))
    attr(resid, "conditioning.factor") <- ""
    o <- list(data = data, known = known_list("units", f$K, f$inverse, f$sparse, f$logdet), resid = resid, G = list(),
              pred = NULL, opts = lmx_options())
    r <- lmx_fit_warnings(o)
    expect_identical(r$fit$converge, 1L, label = f$name)
    expect_lt(abs(r$fit$loglik - r$fit$nedf / 2 * log(2 * pi) - ref$loglik), 1e-6, label = f$name)
    expect_equal(r$fit$sigma2, ref$s2, tolerance = 1e-6, label = f$name)
  }
})

test_that("weighted records with a known residual matrix fit to the dense weighted REML optimum", {
  # R = sigma2 W^-1/2 K W^-1/2: the weights scale the known matrix's rows and columns.
  set.seed(25)
  n <- 30
  df <- data.frame(units = seq_len(n), x = rnorm(n), w = runif(n, 0.5, 2))
  K <- 0.7^abs(outer(seq_len(n), seq_len(n), "-")) + diag(n) * 0.2
  df$y <- 2 - 0.3 * df$x + drop(t(chol(1.5 * K)) %*% rnorm(n)) / sqrt(df$w)
  data <- lmx_yx_data(df)
  attr(data, "Weights.col") <- c(w = which(names(data) == "w"))
  resid <- list(units = list(
    list(model = "idv", size = n, initial = c("units!R" = 1), tgamma = "V", con = "P"),
    known_dim(df, "units")))
  attr(resid, "conditioning.factor") <- ""
  o <- list(data = data, known = known_list("units", K), resid = resid, G = list(), pred = NULL,
            opts = lmx_options())
  r <- lmx_fit_warnings(o)
  expect_identical(r$fit$converge, 1L)
  Wh <- diag(1 / sqrt(df$w))
  ref <- dense_profiled(df$y, model.matrix(~ x, df), Wh %*% K %*% Wh)
  expect_lt(abs(r$fit$loglik - r$fit$nedf / 2 * log(2 * pi) - ref$loglik), 1e-6)
  expect_equal(r$fit$sigma2, ref$s2, tolerance = 1e-6)
})

test_that("a known matrix with a variance of its own inside a residual product fits to the dense REML optimum", {
  # R = s2 (AR1(row) x K(col)) with the section's scale fixed at 1 and s2 the known matrix's own
  # variance; K is a dense correlation-like matrix over the columns.
  set.seed(23)
  nr <- 7; nc <- 5
  df <- data.frame(row = rep(seq_len(nr), each = nc), col = rep(seq_len(nc), nr))
  df$x <- rnorm(nrow(df))
  K <- 0.6^abs(outer(seq_len(nc), seq_len(nc), "-")) + 0.2
  ar1 <- function(k, rho) rho^abs(outer(seq_len(k), seq_len(k), "-"))
  df$y <- 3 + 0.4 * df$x + drop(t(chol(1.8 * kronecker(ar1(nr, 0.4), K))) %*% rnorm(nrow(df)))
  n <- nrow(df)
  data <- lmx_yx_data(df)
  lv <- seq_len(nr)
  resid <- list(units = list(
    list(model = "idv", size = n, initial = c("units!R" = 1), tgamma = "V", con = "F"),
    list(facnam = "row", model = c(row = "ar1"), levels = lv, uniq = lv, call = "ar1(row)",
         initial = c("row!cor" = 0.1), tgamma = "R", con = "U"),
    known_dim(df, "col", initial = c("col!var" = 1), tgamma = "V", con = "P")))
  attr(resid, "conditioning.factor") <- ""
  o <- list(data = data, known = known_list("col", K), resid = resid, G = list(), pred = NULL,
            opts = lmx_options(extra = 5L))
  r <- lmx_fit_warnings(o)
  expect_false(any(grepl("not yet available", r$msgs, fixed = TRUE)))
  expect_identical(r$fit$converge, 1L)

  X <- model.matrix(~ x, df)
  V_of <- function(par) exp(par[1]) * kronecker(ar1(nr, tanh(par[2])), K)
  ref <- lmx_dense_reml_optim(V_of, X, df$y, c(0, 0))
  expect_lt(abs(r$fit$loglik - r$fit$nedf / 2 * log(2 * pi) - (-ref$value - (n - 2) / 2 * log(2 * pi))), 1e-6)
  expect_equal(unname(r$fit$vparameters[c("col!var", "row!cor")]), c(exp(ref$par[1]), tanh(ref$par[2])),
               tolerance = 1e-5)
})

test_that("a known matrix of the wrong order, without its matrix or that cannot be formed ends the call with a clear message", {
  n <- 12
  df <- data.frame(units = seq_len(n), x = seq_len(n) / 4, y = sin(seq_len(n)))
  resid <- list(units = list(
    list(model = "idv", size = n, initial = c("units!R" = 1), tgamma = "V", con = "P"),
    known_dim(df, "units")))
  attr(resid, "conditioning.factor") <- ""
  base <- list(data = lmx_yx_data(df), known = known_list("units", diag(n - 2)), resid = resid, G = list(),
               pred = NULL, opts = lmx_options())
  expect_error(lmx_main(base), "unexpected size for dense matrix based G, observed = 10x10, expected = 12x12",
               fixed = TRUE)
  base$known <- known_list("units", cbind(1:10, 1:10, 1), inverse = 1L, sparse = 1L)
  expect_error(lmx_main(base), "known matrix K of residual dimension units has order 10 but the dimension has 12 levels",
               fixed = TRUE)
  # A GLM's weights take the residual's first dimension: the known matrix would be dropped.
  glm <- base
  glm$known <- known_list("units", diag(n))
  attr(glm$data, "family") <- list(list(id = c(poisson = 1L), link = c(log = 1L), dispersion = NA_real_,
                                        phi = NA_real_, total = NULL))
  expect_error(lmx_main(glm), "A known matrix in the residual cannot be combined with a GLM family", fixed = TRUE)
  base$known <- list(obj = list(), info = list(), mef = list())
  expect_error(lmx_main(base), "Source  not found in ainv_obj", fixed = TRUE)
  # A known structure that cannot be formed (a variance fixed at 0) names itself instead of ending
  # with the fault number of a NaN in the equations.
  expect_error(lmx_main(lmx_known_objects(initial = 0, con = "F")),
               "A known-matrix structure (store entry 1) cannot be formed", fixed = TRUE)
})
