# The scores a fit returns (option score): the derivatives of the REML log-likelihood at the
# parameters the last iteration was formed at, checked against central differences of the dense
# log-likelihood. With one residual section the scale is profiled out and the scores are those of
# the profiled log-likelihood (the scale's own is 0); with several sections the parameters are
# the variances themselves.

# Central differences, each step relative to its parameter.
num_grad <- function(f, x, h = 1e-5) {
  vapply(seq_along(x), function(i) {
    e <- replace(numeric(length(x)), i, h * max(1, abs(x[i])))
    (f(x + e) - f(x - e)) / (2 * e[i])
  }, 0)
}

# Minus half the REML -2 log-likelihood of V (scale inside V), the 2pi constant left out as a fit
# leaves it out.
full_reml <- function(y, X, V) -0.5 * sum(lmx_block_reml(y, X, factor(rep(1, length(y))), function(i) V))

score_cases <- function() {
  set.seed(3)
  n <- 80
  cr <- data.frame(A = factor(sample(1:9, n, TRUE)), B = factor(sample(1:7, n, TRUE)), x = rnorm(n))
  cr$y <- cr$x + rnorm(9)[cr$A] + 0.5 * rnorm(7)[cr$B] + rnorm(n)
  two <- lmx_model(cr, y ~ x, ~ A + B)
  two$G$A$variance$initial[] <- 0.5
  two$G$B$variance$initial[] <- 2
  ZA <- model.matrix(~ 0 + A, cr)
  ZB <- model.matrix(~ 0 + B, cr)

  set.seed(21)
  ar <- data.frame(subject = rep(1:8, each = 6), time = rep(1:6, 8), x = rnorm(48))
  ar$y <- 1 + 0.5 * ar$x + unlist(lapply(1:8, function(s) as.numeric(arima.sim(list(ar = 0.6), 6))))
  ar1 <- lmx_ar1_objects(ar, 0.3)

  sl <- as.data.frame(lme4::sleepstudy)
  sl$Subject <- factor(as.character(sl$Subject))
  us <- lmx_group_model(sl, Reaction ~ Days, c("Subject", "Subject:Days"),
                        list(lmx_us_component(matrix(c(2, 0.3, 0.3, 0.2), 2)), lmx_id_component(sl, "Subject")))
  Zi <- model.matrix(~ 0 + Subject, sl)
  Zs <- cbind(Zi, Zi * sl$Days)

  # A residual variance per level of A: the sections' scale placeholder leaves the AI matrix
  # after each update, ahead of every score.
  set.seed(21)
  sc <- data.frame(g = factor(rep(1:20, each = 6)), A = factor(rep(c("a", "b", "c"), length.out = 120)), x = rnorm(120))
  sc$y <- 1 + 0.5 * sc$x + rnorm(20)[sc$g] + rnorm(120) * c(0.5, 1, 2)[sc$A]
  sc <- sc[order(sc$A), ]
  sections <- lmx_model(sc, y ~ x, ~ g)
  sections$resid <- lmx_residual_sections(sc, "A")
  Zg <- model.matrix(~ 0 + g, sc)

  list(
    list(name = "two variance ratios", o = two, params = c("A", "B"), scale = "units!R",
         L = function(g) -lmx_profiled_reml(cr$y, model.matrix(~ x, cr),
                                            diag(n) + g[1] * tcrossprod(ZA) + g[2] * tcrossprod(ZB), 2)$negll),
    list(name = "AR1 residual", o = ar1, params = "time!cor", scale = "units!R",
         L = function(r) -lmx_profiled_reml(ar$y, model.matrix(~ x, ar),
                                            kronecker(diag(8), r^abs(outer(1:6, 1:6, "-"))), 2)$negll),
    list(name = "us matrix", o = us, params = c("us!1:1", "us!2:1", "us!2:2"), scale = "units!R",
         L = function(th) {
           G <- matrix(th[c(1, 2, 2, 3)], 2)
           -lmx_profiled_reml(sl$Reaction, model.matrix(~ Days, sl),
                              diag(nrow(sl)) + Zs %*% kronecker(G, diag(ncol(Zi))) %*% t(Zs), 2)$negll
         }),
    list(name = "residual sections", o = sections, params = c("g", "A_a!R", "A_b!R", "A_c!R"), scale = NULL,
         L = function(th) full_reml(sc$y, model.matrix(~ x, sc), th[1] * tcrossprod(Zg) + diag(th[-1][as.integer(sc$A)]))))
}

test_that("the scores are the derivatives of the REML log-likelihood where the last iteration stood", {
  skip_if_not_installed("lme4")
  for (cs in score_cases()) {
    o <- cs$o
    o$opts$score <- 1L
    o$opts$maxit <- 3L
    fit <- lmx_main(o)
    # One score per parameter, under the parameters' names.
    expect_identical(names(fit$score), names(fit$vparameters), label = cs$name)
    # The third iteration stood where the second update left the parameters; its likelihood
    # is the one the dense formula gives there.
    at <- fit$trace[cs$params, 2]
    expect_equal(cs$L(at), fit$trace["LogLik", 3], tolerance = 1e-9, label = cs$name)
    expect_equal(unname(fit$score[cs$params]), num_grad(cs$L, unname(at)), tolerance = 1e-6, label = cs$name)
    expect_true(all(abs(fit$score[cs$params]) > 1e-3), label = cs$name)
    if (!is.null(cs$scale)) expect_identical(fit$score[[cs$scale]], 0)
  }
})

test_that("without the option a fit returns no scores", {
  expect_null(lmx_main(lmx_objects())$score)
})
