# Moving averages: the ma1 and ma2 residual structures against nlme::gls with corARMA, an ma1v
# structure of a random term against the dense REML optimum, and the ma() design term (a record
# covers its own level and the next) against the dense REML optimum of its hand-written Z.

# y ~ x with the residual id(subject) x <model>(time); `initial` names the correlation parameters.
ma_resid_objects <- function(df, model, initial) {
  n <- nrow(df)
  df$units <- seq_len(n)
  df <- lmx_yx_data(df)
  dim_entry <- function(f, model, init = NULL) {
    lv <- sort(unique(df[[f]]))
    e <- list(facnam = f, model = setNames(model, f), levels = lv, uniq = lv, call = paste0(model, "(", f, ")"),
              initial = NA)
    if (!is.null(init)) e[c("initial", "tgamma", "con")] <- list(init, rep("R", length(init)), rep("U", length(init)))
    e
  }
  resid <- list(units = list(list(model = "idv", size = n, initial = c("units!R" = 1), tgamma = "V", con = "P"),
                             dim_entry("subject", "id"), dim_entry("time", model, initial)))
  attr(resid, "conditioning.factor") <- ""
  list(data = df, known = list(obj = list(), info = list(), mef = list()), resid = resid, G = list(),
       pred = NULL, opts = lmx_options(extra = 5L))
}

# The correlation matrix of y_t = e_t - th1 e_(t-1) - th2 e_(t-2) at k equally spaced points.
ma_corr <- function(k, th) {
  th <- c(th, 0)[1:2]
  g <- c(1 + sum(th^2), -th[1] * (1 - th[2]), -th[2])
  r <- c(g / g[1], rep(0, max(0, k - 3)))[seq_len(k)]
  toeplitz(r)
}

fit_quietly <- function(o) {
  out <- capture.output(fit <- lmx_main(o))
  fit
}

test_that("ma1 and ma2 residuals over time within subjects fit as nlme::gls with corARMA does", {
  skip_if_not_installed("nlme")
  ns <- 10; nt <- 10
  df <- data.frame(subject = rep(seq_len(ns), each = nt), time = rep(seq_len(nt), ns))
  cases <- list(list(model = "ma1", ma = -0.5, names = "time!ma1"),
                list(model = "ma2", ma = c(-0.4, 0.3), names = c("time!ma1", "time!ma2")))
  for (cs in cases) {
    set.seed(31)
    df$x <- rnorm(nrow(df))
    e <- unlist(lapply(seq_len(ns), function(s) as.numeric(arima.sim(list(ma = cs$ma), nt))))
    df$y <- 1 + 0.5 * df$x + e
    fit <- fit_quietly(ma_resid_objects(df, cs$model, setNames(rep(0.1, length(cs$names)), cs$names)))
    expect_identical(fit$converge, 1L, label = cs$model)
    th <- unname(fit$vparameters[cs$names])
    v <- fit$sigma2 * unname(fit$vparameters["units!R"])

    m <- nlme::gls(y ~ x, data = df, method = "REML",
                   correlation = nlme::corARMA(form = ~ time | subject, q = length(cs$names)),
                   control = nlme::glsControl(tolerance = 1e-10, msTol = 1e-12, returnObject = TRUE))
    # nlme writes y_t = e_t + theta e_(t-1): the opposite sign.
    expect_equal(th, -unname(coef(m$modelStruct$corStruct, unconstrained = FALSE)), tolerance = 1e-5,
                 label = paste(cs$model, "parameters"))
    expect_equal(v, m$sigma^2, tolerance = 1e-5, label = paste(cs$model, "variance"))
    expect_equal(unname(fit$coefficients$fixed[, "effect"]), unname(coef(m)), tolerance = 1e-5)

    # The REML log-likelihood at the gls optimum, subject by subject, without the 2pi constant the
    # fit leaves out too.
    th_g <- -unname(coef(m$modelStruct$corStruct, unconstrained = FALSE))
    q <- lmx_block_reml(df$y, model.matrix(~ x, df), df$subject, function(idx) m$sigma^2 * ma_corr(length(idx), th_g))
    expect_equal(fit$loglik, -0.5 * sum(q), tolerance = 1e-6, scale = 1, label = paste(cs$model, "log-likelihood"))
  }
})

test_that("an ma1v structure of a random term over time fits to the dense REML optimum", {
  set.seed(1)
  ns <- 4; nt <- 8
  d <- data.frame(subject = factor(rep(seq_len(ns), each = nt)), time = factor(rep(seq_len(nt), ns)))
  d$x <- rnorm(nrow(d))
  u <- as.numeric(arima.sim(list(ma = -0.6), nt))
  d$y <- 1 + 0.5 * d$x + u[as.integer(d$time)] + rnorm(nrow(d), sd = 0.7)
  # A small data set with a flat likelihood: the steps close in slowly, so the fit runs on.
  o <- lmx_model(d, y ~ x, ~ time, extra = 60L, maxit = 200L)
  attr(o$data, "model.terms")$random$Vars$time$FunGroup <- "ma1v"
  o$G <- list(time = list(variance = list(model = "str", size = nt, initial = NA),
                          time = list(initial = c("time!ma1" = 0.2, "time!var" = 0.5), tgamma = c("R", "G"),
                                      con = c("U", "P"))))
  fit <- fit_quietly(o)
  expect_identical(fit$converge, 1L)
  th <- fit$vparameters[["time!ma1"]]
  g <- fit$vparameters[["time!var"]]
  Z <- model.matrix(~ time - 1, d)
  ref <- lmx_dense_g_reml(d$y, model.matrix(~ x, d), Z, function(t) ma_corr(nt, t), c(log(g), th))
  # So flat that 1e-4 in the parameters moves the log-likelihood by less than 1e-8.
  expect_equal(c(exp(ref$par[1]), ref$par[2]), c(g, th), tolerance = 1e-4)
  expect_equal(fit$sigma2, ref$s2, tolerance = 1e-5)
  expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), ref$loglik, tolerance = 1e-6, scale = 1)
})

test_that("an ma() random term fits to the dense REML optimum of its design", {
  set.seed(8)
  n <- 30
  d <- data.frame(time = factor(seq_len(n)))
  d$x <- rnorm(n)
  u <- rnorm(n + 1, sd = 0.9)
  d$y <- 1 + 0.5 * d$x + u[1:n] + u[2:(n + 1)] + rnorm(n, sd = 0.6)
  # With n levels the last record's next level is the sum-to-zero coding of all of them; with
  # n + 1 levels every record has a level of its own after it.
  for (nl in c(n, n + 1)) {
    # The average-information steps close in on this optimum slowly (about half the distance per
    # iteration): run on well past the point where they stop changing the likelihood.
    o <- lmx_model(d, y ~ x, ~ time, extra = 30L, maxit = 100L)
    v <- attr(o$data, "model.terms")$random$Vars$time
    v[c("Fun", "FunGroup", "Lvls")] <- list("ma", "ma", as.character(seq_len(nl)))
    attr(o$data, "model.terms")$random$Vars$time <- v
    o$G$time$variance$size <- nl
    # The term's one variance is the group's: the ma() factor has no initial values of its own to
    # miss, so the fit has nothing to say.
    expect_silent(fit <- lmx_main(o))
    expect_identical(fit$ifault, 0L, label = paste(nl, "levels"))
    expect_identical(fit$converge, 1L, label = paste(nl, "levels"))

    Z <- matrix(0, n, nl)
    for (i in seq_len(n)) {
      Z[i, i] <- Z[i, i] + 1
      if (i + 1 <= nl) Z[i, i + 1] <- 1 else Z[i, ] <- Z[i, ] - 1
    }
    g <- fit$vparameters[["time"]]
    ref <- lmx_dense_g_reml(d$y, model.matrix(~ x, d), Z, function(t) diag(nl), log(g))
    expect_equal(exp(ref$par), g, tolerance = 1e-5, label = paste(nl, "levels: gamma"))
    expect_equal(fit$sigma2, ref$s2, tolerance = 1e-5, label = paste(nl, "levels: sigma2"))
    expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), ref$loglik, tolerance = 1e-6, scale = 1,
                 label = paste(nl, "levels: log-likelihood"))
  }
})
