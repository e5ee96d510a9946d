# An offset in a gaussian identity-link model is part of the linear predictor: the fit is that of
# y - offset, the linear predictors carry the offset and the residuals are y less them. Checked
# against lme4 (offset() in the formula) and lm(offset =).

offset_data <- function(n = 60, seed = 11) {
  set.seed(seed)
  d <- data.frame(g = factor(sample(rep(sprintf("g%02d", 1:8), length.out = n))), x = rnorm(n),
                  o = runif(n, -2, 3))
  u <- rnorm(8, sd = 0.8)
  # The offset's spread is large beside the noise: a fit that left it out would be far off.
  d$y <- 1 + 0.5 * d$x + d$o + u[as.integer(d$g)] + rnorm(n, sd = 0.6)
  d
}

with_offset <- function(o, name) {
  attr(o$data, "Offset.col") <- setNames(which(names(o$data) == name), name)
  o
}

test_that("a random-intercept model with an offset agrees with lmer(... + offset(o))", {
  skip_if_not_installed("lme4")
  d <- offset_data()
  m <- lme4::lmer(y ~ x + (1 | g) + offset(o), data = d, REML = TRUE,
                  control = lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12)))
  fit <- lmx_main(with_offset(lmx_model(d, y ~ x, ~ g, extra = 8L), "o"))
  expect_identical(fit$converge, 1L)
  tol <- 1e-6
  expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), as.numeric(logLik(m)), tolerance = tol, scale = 1)
  expect_equal(fit$sigma2, sigma(m)^2, tolerance = tol)
  expect_equal(unname(fit$vparameters["g"]) * fit$sigma2, as.numeric(lme4::VarCorr(m)$g), tolerance = tol)
  b <- fit$coefficients$fixed[, "effect"]
  expect_equal(unname(b[c("(Intercept)", "x")]), unname(lme4::fixef(m)), tolerance = tol)
  u <- fit$coefficients$random[, "effect"]
  blup <- lme4::ranef(m)$g
  expect_equal(unname(u[paste0("g_", rownames(blup))]), blup[, 1], tolerance = 1e-5)
  # lme4's fitted values include the offset.
  expect_equal(fit$linear.predictors, unname(fitted(m)), tolerance = 1e-5)
  expect_equal(fit$residuals, d$y - fit$linear.predictors, tolerance = 1e-10)
})

test_that("a fixed-only model with an offset agrees with lm(offset =), with or without a gaussian family", {
  d <- offset_data(n = 40, seed = 3)
  ref <- lm(y ~ x + g, data = d, offset = o)
  objects <- list(plain = with_offset(lmx_model(d, y ~ x + g), "o"),
                  family = lmx_glm_model(d, y ~ x + g, NULL, "gaussian", "identity", offset = "o"))
  for (k in names(objects)) {
    fit <- lmx_main(objects[[k]])
    b <- fit$coefficients$fixed[, "effect"]
    expect_equal(unname(b["x"]), unname(coef(ref)["x"]), tolerance = 1e-8, label = k)
    expect_equal(fit$sigma2, summary(ref)$sigma^2, tolerance = 1e-8, label = k)
    expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), as.numeric(logLik(ref, REML = TRUE)), tolerance = 1e-8,
                 scale = 1, label = k)
    expect_equal(fit$linear.predictors, unname(fitted(ref)), tolerance = 1e-8, label = k)
    expect_equal(fit$residuals, unname(residuals(ref)), tolerance = 1e-8, label = k)
  }
})

test_that("a missing offset is named by its record", {
  d <- offset_data(n = 40, seed = 3)
  cases <- list(
    list(na = 5, error = "Missing offset in record 5"),
    list(na = c(3, 17, 30), error = "Missing offset in 3 records, the first record 3"))
  for (cs in cases) {
    dd <- d
    dd$o[cs$na] <- NA
    err <- lmx_error(lmx_main(with_offset(lmx_model(dd, y ~ x + g), "o")))
    expect_match(err, cs$error, fixed = TRUE, label = cs$error)
  }
})

test_that("a gaussian log-link model takes its offset in the GLM step, as glm does", {
  d <- offset_data(n = 50, seed = 5)
  d$o <- d$o / 4
  d$yl <- exp(0.3 + 0.4 * d$x + d$o) + rnorm(nrow(d), sd = 0.1)
  ref <- glm(yl ~ x, family = gaussian(link = "log"), data = d, offset = o,
             control = glm.control(epsilon = 1e-12, maxit = 100))
  o <- lmx_glm_model(d, yl ~ x, NULL, "gaussian", "log", offset = "o", extra = 8L)
  out <- capture.output(fit <- lmx_glm_fit(o))
  b <- fit$coefficients$fixed[, "effect"]
  expect_equal(unname(b[c("(Intercept)", "x")]), unname(coef(ref)), tolerance = 1e-5)
  expect_equal(fit$linear.predictors, unname(ref$linear.predictors), tolerance = 1e-5)
})

test_that("a multi-trait fit refuses an offset", {
  d <- offset_data(n = 30, seed = 9)
  d$y2 <- d$y + rnorm(nrow(d))
  o <- with_offset(lmx_mv_model(d, c("y", "y2"), diag(2)), "o")
  expect_match(lmx_error(lmx_main(o)), "An offset is not available in fits of more than one trait", fixed = TRUE)
})
