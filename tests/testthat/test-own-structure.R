# Variance structures written by the user as R functions (own): evaluated through the callback in
# every iteration, they fit as the built-in structure they write; a failing function gives a clear
# R error once the engine has let go of everything.

# AR1 over `order` times: the matrix and its derivative by rho.
lmx_own_ar1 <- function(order, kappa) {
  rho <- kappa[1]
  t <- abs(outer(seq_len(order), seq_len(order), "-"))
  list(rho^t, ifelse(t == 0, 0, t * rho^pmax(t - 1, 0)))
}

# The same, handed back as the inverse and the derivative of the inverse.
lmx_own_ar1_inverse <- function(order, kappa) {
  m <- lmx_own_ar1(order, kappa)
  Ri <- solve(m[[1]])
  structure(list(Ri, -Ri %*% m[[2]] %*% Ri), INVERSE = TRUE)
}

# y ~ x with a residual id(subject) x ar1(time), or with the time dimension written as the user's
# own function `fun`.
own_objects <- function(df, fun, initial = 0.1) {
  n <- nrow(df)
  df$units <- seq_len(n)
  df <- lmx_yx_data(df)
  dim_entry <- function(f, model) {
    lv <- sort(unique(df[[f]]))
    list(facnam = f, model = setNames(model, f), levels = lv, uniq = lv, call = paste0(model, "(", f, ")"),
         initial = NA)
  }
  time <- dim_entry("time", "ar1")
  if (!is.null(fun)) {
    time$model <- c(time = "own")
    time$call <- sprintf('own(time, "%s", %s, "R")', fun, format(initial))
  }
  time$initial <- setNames(initial, "time!cor")
  time$tgamma <- "R"
  time$con <- "U"
  resid <- list(units = list(list(model = "idv", size = n, initial = c("units!R" = 1), tgamma = "V", con = "P"),
                             dim_entry("subject", "id"), time))
  attr(resid, "conditioning.factor") <- ""
  list(data = df, known = list(obj = list(), info = list(), mef = list()), resid = resid, G = list(),
       pred = NULL, opts = lmx_options(extra = 5L))
}

own_fit <- function(o) {
  r <- lmx_fit_warnings(o)
  expect_false(any(grepl("not yet available", r$msgs, fixed = TRUE)))
  r$fit
}

fit_variance <- function(fit) fit$sigma2 * unname(fit$vparameters["units!R"])

own_data <- function() {
  set.seed(21)
  ns <- 8; nt <- 6
  df <- data.frame(subject = rep(seq_len(ns), each = nt), time = rep(seq_len(nt), ns))
  df$x <- rnorm(nrow(df))
  e <- unlist(lapply(seq_len(ns), function(s) as.numeric(arima.sim(list(ar = 0.6), nt))))
  df$y <- 1 + 0.5 * df$x + e
  df
}

with_global <- function(fns, code) {
  for (nm in names(fns)) assign(nm, fns[[nm]], envir = globalenv())
  on.exit(rm(list = names(fns), envir = globalenv()))
  force(code)
}

test_that("an AR1 written as the user's own structure fits as the built-in AR1", {
  df <- own_data()
  builtin <- own_fit(own_objects(df, NULL))
  expect_identical(builtin$converge, 1L)
  with_global(list(lmx_own_ar1 = lmx_own_ar1, lmx_own_ar1_inverse = lmx_own_ar1_inverse), {
    for (fun in c("lmx_own_ar1", "lmx_own_ar1_inverse")) {
      own <- own_fit(own_objects(df, fun))
      expect_identical(own$converge, 1L)
      expect_equal(own$loglik, builtin$loglik, tolerance = 1e-6)
      expect_equal(unname(own$vparameters["time!cor"]), unname(builtin$vparameters["time!cor"]), tolerance = 1e-6)
      expect_equal(fit_variance(own), fit_variance(builtin), tolerance = 1e-6)
      expect_equal(unname(own$coefficients$fixed[, "effect"]), unname(builtin$coefficients$fixed[, "effect"]),
                   tolerance = 1e-6)
    }
  })
})

test_that("a failing user function gives a clear R error and leaves nothing behind", {
  df <- own_data()
  fns <- list(lmx_own_stop = function(order, kappa) stop("no matrix for you"),
              lmx_own_short = function(order, kappa) list(diag(order)),
              lmx_own_shape = function(order, kappa) list(diag(order + 1), diag(order + 1)))
  with_global(c(fns, lmx_own_ar1 = lmx_own_ar1), {
    cases <- list(c("lmx_own_stop", "no matrix for you"),
                  c("lmx_own_short", "Function lmx_own_short must return a list of length 2."),
                  c("lmx_own_shape", "Structure mismatch: 7 6"),
                  c("lmx_own_missing", "No definition for function lmx_own_missing."))
    for (cs in cases) {
      err <- lmx_error(lmx_main(own_objects(df, cs[1])))
      expect_false(is.na(err))
      expect_true(grepl(cs[2], err, fixed = TRUE), info = err)
    }
    # The next fit starts clean.
    ok <- own_fit(own_objects(df, "lmx_own_ar1"))
    expect_identical(ok$converge, 1L)
  })
})

test_that("an AR1 with its variance written as the user's own G structure fits as the built-in ar1v", {
  own_ar1v <- function(order, kappa) {
    rho <- kappa[1]
    t <- abs(outer(seq_len(order), seq_len(order), "-"))
    R <- rho^t
    list(kappa[2] * R, kappa[2] * ifelse(t == 0, 0, t * rho^pmax(t - 1, 0)), R)
  }
  # Two records per subject and time, so that the term stands apart from the residual.
  set.seed(3)
  ns <- 15; nt <- 5
  d <- data.frame(subject = factor(rep(seq_len(ns), each = nt)), time = factor(rep(seq_len(nt), ns)))
  u <- unlist(lapply(seq_len(ns), function(s) as.numeric(arima.sim(list(ar = 0.7), nt))))
  d <- rbind(d, d)
  d$x <- rnorm(nrow(d))
  d$y <- 1 + 0.5 * d$x + c(u, u) + rnorm(nrow(d), sd = 0.5)
  time_component <- function(fun, call) {
    list(fun = fun, order = nt, name = "time", call = call, initial = c("time!cor" = 0.3, "time!var" = 0.5),
         tgamma = c("R", "G"), con = c("U", "P"))
  }
  fit_with <- function(cmp) {
    own_fit(lmx_group_model(d, y ~ x, "subject:time", list(lmx_id_component(d, "subject"), cmp), extra = 5L,
                            maxit = 50L))
  }
  builtin <- fit_with(time_component("ar1v", "ar1v(time)"))
  with_global(list(lmx_own_ar1v = own_ar1v), {
    own <- fit_with(time_component("own", 'own(time, "lmx_own_ar1v", c(0.3, 0.5), c("R", "G"))'))
  })
  expect_identical(builtin$converge, 1L)
  expect_identical(own$converge, 1L)
  expect_equal(own$loglik, builtin$loglik, tolerance = 1e-6)
  expect_equal(own$vparameters, builtin$vparameters, tolerance = 1e-6)
  expect_equal(own$sigma2, builtin$sigma2, tolerance = 1e-6)
})
