# Fits with correlated residuals: AR1 over time within subjects, and AR1 x AR1 over the rows and
# columns of a field grid. Checked against nlme::gls and against the REML optimum found densely.

structured_objects <- function(df, dims) {
  n <- nrow(df)
  df$units <- seq_len(n)
  df <- lmx_yx_data(df)
  # One dimension per factor of the residual, the last varying fastest over the records.
  dim_entry <- function(f, model) {
    lv <- sort(unique(df[[f]]))
    e <- list(facnam = f, model = setNames(model, f), levels = lv, uniq = lv,
              call = paste0(model, "(", f, ")"), initial = NA)
    if (model == "ar1") {
      e$initial <- setNames(0.1, paste0(f, "!cor"))
      e$tgamma <- "R"
      e$con <- "U"
    }
    e
  }
  resid <- list(units = c(list(list(model = "idv", size = n, initial = c("units!R" = 1), tgamma = "V", con = "P")),
                          lapply(names(dims), function(f) dim_entry(f, dims[[f]]))))
  attr(resid, "conditioning.factor") <- ""
  list(data = df, known = list(obj = list(), info = list(), mef = list()), resid = resid, G = list(),
       pred = NULL, opts = lmx_options(extra = 5L))
}

ar1_matrix <- function(k, rho) rho^abs(outer(seq_len(k), seq_len(k), "-"))

# REML optimum of y ~ x with V = s2 * C(rho), C the correlation matrix the residual gives.
dense_structured_reml <- function(y, X, corr, nrho) {
  n <- length(y)
  p <- qr(X)$rank
  negll <- function(par) {
    V <- exp(par[1]) * corr(tanh(par[-1]))
    Vi <- solve(V)
    XVX <- t(X) %*% Vi %*% X
    P <- Vi - Vi %*% X %*% solve(XVX, t(X) %*% Vi)
    0.5 * (determinant(V)$modulus + determinant(XVX)$modulus + drop(t(y) %*% P %*% y))
  }
  # Nelder-Mead first: BFGS from afar steps to |rho| = 1, where V is singular.
  o <- optim(c(0, rep(0, nrho)), negll, control = list(reltol = 1e-12, maxit = 5000))
  o <- optim(o$par, negll, method = "BFGS", control = list(reltol = 1e-15, maxit = 2000))
  list(variance = exp(o$par[1]), rho = tanh(o$par[-1]), loglik = -o$value - (n - p) / 2 * log(2 * pi))
}

# The fit, which must not have passed over any step as not yet available.
structured_fit <- function(o) {
  r <- lmx_fit_warnings(o)
  expect_false(any(grepl("not yet available", r$msgs, fixed = TRUE)))
  r$fit
}

fit_variance <- function(fit) fit$sigma2 * unname(fit$vparameters["units!R"])

test_that("an AR1 residual over time within subjects fits as nlme::gls does", {
  skip_if_not_installed("nlme")
  set.seed(21)
  ns <- 8; nt <- 6
  df <- data.frame(subject = rep(seq_len(ns), each = nt), time = rep(seq_len(nt), ns))
  df$x <- rnorm(nrow(df))
  e <- unlist(lapply(seq_len(ns), function(s) as.numeric(arima.sim(list(ar = 0.6), nt))))
  df$y <- 1 + 0.5 * df$x + e
  fit <- structured_fit(structured_objects(df, list(subject = "id", time = "ar1")))
  expect_identical(fit$converge, 1L)

  m <- nlme::gls(y ~ x, data = df, correlation = nlme::corAR1(form = ~ time | subject), method = "REML",
                 control = nlme::glsControl(tolerance = 1e-10, msTol = 1e-12, returnObject = TRUE))
  rho_gls <- unname(coef(m$modelStruct$corStruct, unconstrained = FALSE))
  expect_equal(unname(fit$vparameters["time!cor"]), rho_gls, tolerance = 1e-5)
  expect_equal(fit_variance(fit), m$sigma^2, tolerance = 1e-5)

  X <- model.matrix(~ x, df)
  ref <- dense_structured_reml(df$y, X, function(r) kronecker(diag(ns), ar1_matrix(nt, r)), 1)
  expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), ref$loglik, tolerance = 1e-5)
  expect_equal(unname(fit$vparameters["time!cor"]), ref$rho, tolerance = 1e-5)
  expect_equal(fit_variance(fit), ref$variance, tolerance = 1e-5)
  expect_equal(unname(fit$coefficients$fixed[, "effect"]), unname(coef(m)), tolerance = 1e-5)
})

test_that("an AR1 x AR1 residual over a field grid fits to the dense REML optimum", {
  set.seed(5)
  nr <- 6; nc <- 5
  df <- data.frame(row = rep(seq_len(nr), each = nc), col = rep(seq_len(nc), nr))
  df$x <- rnorm(nrow(df))
  L <- chol(kronecker(ar1_matrix(nr, 0.5), ar1_matrix(nc, 0.3)))
  df$y <- 2 - 0.4 * df$x + drop(t(L) %*% rnorm(nrow(df)))
  fit <- structured_fit(structured_objects(df, list(row = "ar1", col = "ar1")))
  expect_identical(fit$converge, 1L)
  X <- model.matrix(~ x, df)
  ref <- dense_structured_reml(df$y, X, function(r) kronecker(ar1_matrix(nr, r[1]), ar1_matrix(nc, r[2])), 2)
  expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), ref$loglik, tolerance = 1e-5)
  expect_equal(unname(fit$vparameters[c("row!cor", "col!cor")]), ref$rho, tolerance = 1e-5)
  expect_equal(fit_variance(fit), ref$variance, tolerance = 1e-5)
})
