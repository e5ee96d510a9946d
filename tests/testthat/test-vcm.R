# Linear constraint models of the variance parameters (the vcm matrix: sigma_m = M sigma_n):
# constrained fits equal the dense REML optimum under the same constraint.

# Three crossed random factors over 72 records.
vcm_data <- function() {
  set.seed(23)
  d <- expand.grid(r = 1:2, a = factor(1:6), b = factor(1:4), c = factor(1:3))
  d <- d[sample(nrow(d), 72), ]
  d$x <- rnorm(nrow(d))
  ua <- rnorm(6, sd = 1.2); ub <- rnorm(4, sd = 0.6); uc <- rnorm(3, sd = 1)
  d$y <- 2 + 0.5 * d$x + ua[d$a] + ub[d$b] + uc[d$c] + rnorm(nrow(d))
  d$r <- NULL
  rownames(d) <- NULL
  d
}

vcm_fit <- function(d, M = NULL, vcc = NULL) {
  o <- lmx_model(d, y ~ x, ~ a + b + c, maxit = 60L, extra = 5L)
  if (!is.null(M)) attr(o$data, "vcm") <- M
  if (!is.null(vcc)) attr(o$data, "vcc") <- vcc
  lmx_main_noted(o)
}

test_that("vcm and vcc constraints give the dense REML optimum under that constraint", {
  d <- vcm_data()
  y <- d$y
  X <- model.matrix(~ x, d)
  n <- length(y); p <- ncol(X)
  Z <- lapply(c("a", "b", "c"), function(f) tcrossprod(model.matrix(~ 0 + d[[f]])))
  one <- factor(rep(1, n))
  # Variances (a, b, c) from the free parameters by the constraint: b = k a.
  dense <- function(k) {
    negll <- function(par) {
      va <- exp(par[1])
      V <- va * Z[[1]] + k * va * Z[[2]] + exp(par[2]) * Z[[3]] + exp(par[3]) * diag(n)
      0.5 * sum(lmx_block_reml(y, X, one, function(i) V[i, i]))
    }
    o <- optim(c(0, 0, 0), negll, method = "BFGS", control = list(reltol = 1e-14, maxit = 1000))
    list(loglik = -o$value - (n - p) / 2 * log(2 * pi), va = exp(o$par[1]), vc = exp(o$par[2]),
         ve = exp(o$par[3]))
  }
  free <- vcm_fit(d)
  cases <- list(
    list(M = matrix(c(1, 1), 2, 1, dimnames = list(c("a", "b"), "s")), k = 1),
    list(M = matrix(c(1, 2), 2, 1, dimnames = list(c("a", "b"), "s")), k = 2),
    # a < b with a parameter of its own: the same optimum as the first case.
    list(M = matrix(c(1, 1, 0, 0, 0, 1), 3, 2, dimnames = list(c("a", "b", "c"), c("s", "t"))), k = 1),
    # The same constraints as equality groups (group, scale factor).
    list(vcc = matrix(c(1, 1, 1, 1), 2, dimnames = list(c("a", "b"), c("group", "factor"))), k = 1),
    list(vcc = matrix(c(1, 1, 1, 2), 2, dimnames = list(c("a", "b"), c("group", "factor"))), k = 2))
  refs <- lapply(c(1, 2), dense)
  for (cs in cases) {
    fit <- vcm_fit(d, cs$M, cs$vcc)
    ref <- refs[[cs$k]]
    expect_identical(fit$converge, 1L)
    expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), ref$loglik, tolerance = 1e-6)
    g <- fit$vparameters * fit$sigma2
    expect_equal(unname(g[c("a", "b", "c")]), c(ref$va, cs$k * ref$va, ref$vc), tolerance = 1e-5)
    expect_equal(unname(fit$vparameters[["b"]] / fit$vparameters[["a"]]), cs$k, tolerance = 1e-10)
    expect_equal(fit$sigma2 * fit$vparameters[["units!R"]], ref$ve, tolerance = 1e-5)
    # The constraint binds: the free fit is higher.
    expect_gt(free$loglik, fit$loglik + 1e-3)
  }
})

test_that("an unstructured matrix with equal variances fits to the dense optimum, with and without an EM phase", {
  skip_if_not_installed("lme4")
  sl <- as.data.frame(lme4::sleepstudy)
  sl$Subject <- factor(as.character(sl$Subject))
  sl$Days <- sl$Days / 4
  M <- matrix(c(1, 1), 2, 1, dimnames = list(c("us!1:1", "us!2:2"), "v"))
  y <- sl$Reaction
  X <- model.matrix(~ Days, sl)
  negll <- function(par) {
    v <- exp(par[1])
    G <- matrix(c(v, v * tanh(par[2]), v * tanh(par[2]), v), 2)
    r <- lmx_block_reml(y, X, sl$Subject, function(i) {
      Z <- cbind(1, sl$Days[i])
      Z %*% G %*% t(Z) + exp(par[3]) * diag(length(i))
    })
    0.5 * sum(r)
  }
  o <- optim(c(6, 0, 6), negll, method = "BFGS", control = list(reltol = 1e-14, maxit = 1000))
  n <- length(y); p <- ncol(X)
  for (pxem in c(0L, 31L)) {
    m <- lmx_group_model(sl, Reaction ~ Days, c("Subject", "Subject:Days"),
                         list(lmx_us_component(diag(2) * 0.1), lmx_id_component(sl, "Subject")),
                         extra = 5L, maxit = 60L, workspace = 2e6, pworkspace = 2e6, pxem = pxem)
    attr(m$data, "vcm") <- M
    msgs <- character(0)
    fit <- withCallingHandlers(lmx_main(m), warning = function(w) {
      msgs <<- c(msgs, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    expect_identical(fit$converge, 1L)
    expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), -o$value - (n - p) / 2 * log(2 * pi), tolerance = 1e-6)
    g <- fit$vparameters * fit$sigma2
    expect_equal(unname(g[c("us!1:1", "us!2:1", "us!2:2")]),
                 exp(o$par[1]) * c(1, tanh(o$par[2]), 1), tolerance = 1e-5)
    # The EM phase leaves a matrix with a constrained element to the AI steps, and says so (so
    # does a restrained AI step that leaves it indefinite, with or without an EM phase).
    if (pxem > 0L) expect_true(any(grepl("No EM update of constrained US structure", msgs, fixed = TRUE)))
  }
})
