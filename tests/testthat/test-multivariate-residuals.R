# Record weights with a residual of several dimensions: R = W^-1/2 S W^-1/2, S = sigma2 AR1 x AR1
# over a field grid, so that log|R| carries -sum log w. Checked against the weighted REML optimum
# found densely.

ar1_grid <- function(k, rho) rho^abs(outer(seq_len(k), seq_len(k), "-"))

# Fits a model with fixed effects and the given residual only; the fit must converge on a path
# that is built.
fit_residual_model <- function(data, resid, G = list(), opts = lmx_options(extra = 5L)) {
  o <- list(data = data, known = list(obj = list(), info = list(), mef = list()), resid = resid, G = G,
            pred = NULL, opts = opts)
  r <- lmx_fit_warnings(o)
  expect_false(any(grepl("not yet available", r$msgs, fixed = TRUE)))
  expect_identical(r$fit$converge, 1L)
  r$fit
}

test_that("weighted records with an AR1 x AR1 residual fit to the dense weighted REML optimum", {
  set.seed(5)
  nr <- 6; nc <- 5
  df <- data.frame(row = rep(seq_len(nr), each = nc), col = rep(seq_len(nc), nr))
  df$x <- rnorm(nrow(df))
  df$w <- runif(nrow(df), 0.5, 2)
  L <- chol(kronecker(ar1_grid(nr, 0.5), ar1_grid(nc, 0.3)))
  df$y <- 2 - 0.4 * df$x + drop(t(L) %*% rnorm(nrow(df))) / sqrt(df$w)

  n <- nrow(df)
  data <- df
  data$units <- seq_len(n)
  data <- lmx_yx_data(data)
  attr(data, "Weights.col") <- setNames(which(names(data) == "w"), "w")
  dim_entry <- function(f) {
    lv <- sort(unique(df[[f]]))
    list(facnam = f, model = setNames("ar1", f), levels = lv, uniq = lv, call = paste0("ar1(", f, ")"),
         initial = setNames(0.1, paste0(f, "!cor")), tgamma = "R", con = "U")
  }
  resid <- list(units = c(list(list(model = "idv", size = n, initial = c("units!R" = 1), tgamma = "V", con = "P")),
                          lapply(c("row", "col"), dim_entry)))
  attr(resid, "conditioning.factor") <- ""
  fit <- fit_residual_model(data, resid)

  X <- model.matrix(~ x, df)
  Wh <- diag(1 / sqrt(df$w))
  V_of <- function(par) exp(par[1]) * Wh %*% kronecker(ar1_grid(nr, tanh(par[2])), ar1_grid(nc, tanh(par[3]))) %*% Wh
  ref <- lmx_dense_reml_optim(V_of, X, df$y, c(0, 0, 0), nm_maxit = 5000, bfgs_maxit = 2000)
  expect_lt(abs(fit$loglik - fit$nedf / 2 * log(2 * pi) - (-ref$value - (n - 2) / 2 * log(2 * pi))), 1e-6)
  expect_equal(unname(fit$vparameters[c("row!cor", "col!cor")]), tanh(ref$par[-1]), tolerance = 1e-3)
  expect_equal(fit$sigma2, exp(ref$par[1]), tolerance = 1e-3)
  # The weight term itself: at the fitted parameters the likelihoods agree to rounding.
  at_fit <- c(log(fit$sigma2), atanh(unname(fit$vparameters[c("row!cor", "col!cor")])))
  expect_lt(abs(ref$negll(at_fit) - ref$value), 1e-6)
})

test_that("an identity with a variance of its own inside a residual product fits to the dense REML optimum", {
  # R = s2 (I_subjects x AR1(time)) with the section's scale fixed at 1 and s2 the variance of the
  # identity over the subjects.
  set.seed(9)
  ns <- 8; nt <- 6
  df <- data.frame(subject = rep(seq_len(ns), each = nt), time = rep(seq_len(nt), ns))
  df$x <- rnorm(nrow(df))
  df$y <- 1 + 0.5 * df$x + unlist(lapply(seq_len(ns), function(s) 1.5 * as.numeric(arima.sim(list(ar = 0.6), nt))))
  n <- nrow(df)
  data <- df
  data$units <- seq_len(n)
  data <- lmx_yx_data(data)
  lv <- function(f) sort(unique(df[[f]]))
  resid <- list(units = list(
    list(model = "idv", size = n, initial = c("units!R" = 1), tgamma = "V", con = "F"),
    list(facnam = "subject", model = c(subject = "idv"), levels = lv("subject"), uniq = lv("subject"),
         call = "idv(subject)", initial = c("subject!var" = 1), tgamma = "V", con = "P"),
    list(facnam = "time", model = c(time = "ar1"), levels = lv("time"), uniq = lv("time"), call = "ar1(time)",
         initial = c("time!cor" = 0.1), tgamma = "R", con = "U")))
  attr(resid, "conditioning.factor") <- ""
  fit <- fit_residual_model(data, resid)

  X <- model.matrix(~ x, df)
  V_of <- function(par) exp(par[1]) * kronecker(diag(ns), ar1_grid(nt, tanh(par[2])))
  ref <- lmx_dense_reml_optim(V_of, X, df$y, c(0, 0))
  expect_lt(abs(fit$loglik - fit$nedf / 2 * log(2 * pi) - (-ref$value - (n - 2) / 2 * log(2 * pi))), 1e-6)
  expect_equal(unname(fit$vparameters[c("subject!var", "time!cor")]), c(exp(ref$par[1]), tanh(ref$par[2])),
               tolerance = 1e-5)
})

test_that("outlier statistics of weighted records with an AR1 x AR1 residual equal their dense definitions", {
  # Parameters fixed, so that the final pass forms the statistics at exactly these values:
  # R = 1.3 W^-1/2 (AR1(0.5) x AR1(0.3)) W^-1/2.
  set.seed(8)
  nr <- 5; nc <- 4
  df <- data.frame(row = rep(seq_len(nr), each = nc), col = rep(seq_len(nc), nr))
  df$x <- rnorm(nrow(df))
  df$w <- runif(nrow(df), 0.5, 2)
  df$y <- 1 + df$x + rnorm(nrow(df)) / sqrt(df$w)
  n <- nrow(df)
  data <- df
  data$units <- seq_len(n)
  data <- lmx_yx_data(data)
  attr(data, "Weights.col") <- setNames(which(names(data) == "w"), "w")
  dim_entry <- function(f, rho) {
    lv <- sort(unique(df[[f]]))
    list(facnam = f, model = setNames("ar1", f), levels = lv, uniq = lv, call = paste0("ar1(", f, ")"),
         initial = setNames(rho, paste0(f, "!cor")), tgamma = "R", con = "F")
  }
  resid <- list(units = list(list(model = "idv", size = n, initial = c("units!R" = 1.3), tgamma = "V", con = "F"),
                             dim_entry("row", 0.5), dim_entry("col", 0.3)))
  attr(resid, "conditioning.factor") <- ""
  o <- list(data = data, known = list(obj = list(), info = list(), mef = list()), resid = resid, G = list(),
            pred = NULL, opts = lmx_options(aom = TRUE))
  fit <- lmx_main(o)
  Wh <- diag(1 / sqrt(df$w))
  R <- 1.3 * Wh %*% kronecker(ar1_grid(nr, 0.5), ar1_grid(nc, 0.3)) %*% Wh
  X <- model.matrix(~ x, df)
  Ri <- solve(R)
  Ci <- solve(t(X) %*% Ri %*% X)
  re <- drop(Ri %*% (df$y - X %*% Ci %*% t(X) %*% Ri %*% df$y))
  vr <- diag(Ri %*% (R - X %*% Ci %*% t(X)) %*% Ri)
  expect_equal(unname(fit$aom$R), unname(cbind(re, re / sqrt(vr))), tolerance = 1e-8)
})

test_that("an unstructured matrix over times within subjects reaches the dense REML optimum, with and without a random term", {
  # Long repeated measures: R = I_subjects x S(time), S a free 3 x 3 matrix, the section's scale
  # fixed at 1; optionally a random group effect over the subjects. Every element of S counts: a
  # covariance left out of the scores stops the fit where only the variances' scores vanish.
  set.seed(31)
  ns <- 30; nt <- 3
  df <- data.frame(subject = rep(seq_len(ns), each = nt), time = rep(seq_len(nt), ns))
  df$grp <- factor(rep(rep_len(1:6, ns), each = nt))
  df$x <- rnorm(nrow(df))
  df$y <- 1 + 0.5 * df$x + rep(rnorm(ns), each = nt) + rnorm(nrow(df)) + rnorm(6, sd = 0.8)[df$grp]
  n <- nrow(df)
  S0 <- matrix(c(1, 0.5, 0.3, 0.5, 1, 0.5, 0.3, 0.5, 1), 3)
  uc <- lmx_us_component(S0, name = "time")
  resid <- list(units = list(
    list(model = "idv", size = n, initial = c("units!R" = 1), tgamma = "V", con = "F"),
    list(facnam = "subject", model = c(subject = "id"), levels = seq_len(ns), uniq = seq_len(ns),
         call = "id(subject)", initial = NA),
    list(facnam = "time", model = c(time = "us"), levels = seq_len(nt), uniq = seq_len(nt), call = "us(time)",
         initial = uc$initial, tgamma = uc$tgamma, con = uc$con)))
  attr(resid, "conditioning.factor") <- ""
  X <- model.matrix(~ x, df)
  Z <- model.matrix(~ 0 + grp, df)
  lower <- lower.tri(S0, diag = TRUE)
  S_of <- function(p) {
    L <- matrix(0, nt, nt)
    L[lower] <- p
    tcrossprod(L)
  }
  for (random in c(FALSE, TRUE)) {
    o <- lmx_model(df, y ~ x, if (random) ~ grp else NULL)
    o$resid <- resid
    fit <- fit_residual_model(o$data, o$resid, o$G)
    V_of <- if (random) {
      function(p) kronecker(diag(ns), S_of(p[-1])) + exp(p[1]) * tcrossprod(Z)
    } else {
      function(p) kronecker(diag(ns), S_of(p))
    }
    start <- c(if (random) log(0.3), t(chol(S0))[lower])
    ref <- lmx_dense_reml_optim(V_of, X, df$y, start, nm_maxit = 5000, bfgs_maxit = 1000)
    label <- if (random) "with a random group" else "residual only"
    expect_lt(abs(fit$loglik - fit$nedf / 2 * log(2 * pi) - (-ref$value - (n - 2) / 2 * log(2 * pi))), 1e-6)
    S <- lmx_trait_matrix("us", fit$vparameters[names(uc$initial)], nt)
    expect_equal(S, S_of(ref$par[seq_len(6) + random]), tolerance = 1e-4, label = label)
    if (random) expect_equal(unname(fit$vparameters["grp"]), exp(ref$par[1]), tolerance = 1e-4, label = label)
  }
})

test_that("Cholesky, antedependence and unstructured matrices over times reach the dense REML optimum at every order", {
  # R = I_subjects x S(time) over 4 times, S = L D L' (chol(time, k): L unit lower triangular with
  # k sub-diagonals), S^-1 = L' D L (ante(time, k), the same band), or free (us); optionally a random
  # group over the subjects. Their factors are typed U, which the residual scores must not skip:
  # without scores the fit walks away from the optimum until it aborts.
  set.seed(47)
  ns <- 24; nt <- 4
  df <- data.frame(subject = rep(seq_len(ns), each = nt), time = rep(seq_len(nt), ns))
  df$grp <- factor(rep(rep_len(1:6, ns), each = nt))
  df$x <- rnorm(nrow(df))
  S_true <- 0.6^abs(outer(seq_len(nt), seq_len(nt), "-")) * outer(sqrt(1:nt), sqrt(1:nt))
  e <- drop(matrix(rnorm(ns * nt), ns) %*% chol(S_true))
  df$y <- 1 + 0.5 * df$x + as.vector(t(matrix(e, ns))) + rnorm(6, sd = 0.8)[df$grp]
  n <- nrow(df)
  X <- model.matrix(~ x, df)
  S0 <- diag(nt) * 1.5 + 0.3
  # Subjects are nested in the groups: V is block-diagonal over the groups.
  Zg <- function(idx) matrix(1, length(idx), length(idx))
  cases <- expand.grid(fun = c("chol", "ante", "us"), order = 1:(nt - 1), random = c(FALSE, TRUE),
                       stringsAsFactors = FALSE)
  cases <- cases[cases$fun != "us" | cases$order == nt - 1, ]
  for (i in seq_len(nrow(cases))) {
    fun <- cases$fun[i]; k <- cases$order[i]; random <- cases$random[i]
    label <- sprintf("%s(time, %d)%s", fun, k, if (random) " with a random group" else "")
    uc <- lmx_us_component(S0, name = "time", fun = fun)
    model <- c(time = fun)
    if (fun != "us") attr(model, "k") <- k
    resid <- list(units = list(
      list(model = "idv", size = n, initial = c("units!R" = 1), tgamma = "V", con = "F"),
      list(facnam = "subject", model = c(subject = "id"), levels = seq_len(ns), uniq = seq_len(ns),
           call = "id(subject)", initial = NA),
      list(facnam = "time", model = model, levels = seq_len(nt), uniq = seq_len(nt),
           call = sprintf("%s(time, %d)", fun, k), initial = uc$initial, tgamma = uc$tgamma, con = uc$con)))
    attr(resid, "conditioning.factor") <- ""
    o <- lmx_model(df, y ~ x, if (random) ~ grp else NULL)
    # From a start this far off, the first Newton step in the Cholesky factors beside a random group
    # overshoots past the exception allowance; the cycle must be retried from the last sound values.
    fit <- fit_residual_model(o$data, resid, o$G, lmx_options(extra = 5L))

    # The reference: log D and the band of L, as free parameters.
    band <- which(row(diag(nt)) > col(diag(nt)) & row(diag(nt)) - col(diag(nt)) <= k, arr.ind = TRUE)
    S_of <- function(p) {
      D <- diag(exp(p[seq_len(nt)]))
      L <- diag(nt)
      L[band] <- p[nt + seq_len(nrow(band))]
      if (fun == "ante") solve(t(L) %*% D %*% L) else L %*% D %*% t(L)
    }
    np <- nt + nrow(band)
    negll <- function(p) {
      S <- S_of(p[seq_len(np)])
      q <- lmx_block_reml(df$y, X, df$grp, function(idx) {
        V <- kronecker(diag(length(idx) / nt), S)
        if (random) V + exp(p[np + 1]) * Zg(idx) else V
      })
      0.5 * sum(q)
    }
    start <- c(rep(log(1.5), nt), rep(0, nrow(band)), if (random) log(0.3))
    ref <- nlminb(start, negll, control = list(rel.tol = 1e-14, eval.max = 2000, iter.max = 1000))
    ref <- optim(ref$par, negll, method = "BFGS", control = list(reltol = 1e-15, maxit = 200))
    expect_lt(abs(fit$loglik - fit$nedf / 2 * log(2 * pi) - (-ref$value - (n - 2) / 2 * log(2 * pi))), 1e-6,
              label = label)
    expect_equal(lmx_trait_matrix(fun, fit$vparameters[names(uc$initial)], nt), S_of(ref$par[seq_len(np)]),
                 tolerance = 1e-4, label = label)
    if (random) expect_equal(unname(fit$vparameters["grp"]), exp(ref$par[np + 1]), tolerance = 1e-4, label = label)
  }
})
