# GLM and GLMM fits by working variates, checked against glm and a penalised quasi-likelihood
# reference written in R (helper-glm.R).

# Twelve blocks of six records in two plots each, a covariate, binomial totals and an exposure.
glm_data <- function(seed = 11) {
  set.seed(seed)
  nb <- 12
  df <- data.frame(Block = factor(rep(seq_len(nb), each = 6)), Plot = factor(rep(rep(1:2, each = 3), nb)),
                   Site = factor(rep(c("A", "B", "C"), 24)), x = runif(6 * nb))
  u <- rnorm(nb, 0, 0.8)
  v <- rnorm(2 * nb, 0, 0.5)
  eta <- -0.3 + df$x + u[df$Block] + v[(as.integer(df$Block) - 1) * 2 + as.integer(df$Plot)]
  df$tot <- sample(5:10, nrow(df), TRUE)
  df$yb <- rbinom(nrow(df), df$tot, plogis(eta)) / df$tot
  df$y01 <- rbinom(nrow(df), 1, pnorm(eta))
  df$lexpo <- log(runif(nrow(df), 1, 3))
  df$yp <- rpois(nrow(df), exp(0.5 + eta + df$lexpo))
  df$yg <- rgamma(nrow(df), shape = 4, rate = 4 / exp(0.5 + 0.5 * eta))
  df$yig <- rgamma(nrow(df), 30, 30) / sqrt(1 + 0.4 * df$x + 0.2 * u[df$Block]^2)
  df
}

fixed_coef <- function(fit, names) fit$coefficients$fixed[names, 1]

test_that("fixed-effects GLMs equal glm", {
  skip_if_not_installed("MASS")
  df <- glm_data(4)
  df$ycount <- round(df$yb * df$tot)
  df$ycount[1] <- 1
  df$pw <- seq(0.5, 2, length.out = nrow(df))
  tight <- glm.control(epsilon = 1e-15, maxit = 100)
  cases <- list(
    list(y = "yb", family = "binomial", link = "logit", total = "tot",
         ref = glm(yb ~ Site + x, binomial, df, weights = tot, control = tight)),
    # Successes rather than proportions: found at the first record above 1, which restarts the pass.
    list(y = "ycount", family = "binomial", link = "logit", total = "tot",
         ref = glm(cbind(ycount, tot - ycount) ~ Site + x, binomial, df, control = tight)),
    list(y = "y01", family = "binomial", link = "probit",
         ref = glm(y01 ~ Site + x, binomial("probit"), df, control = tight)),
    list(y = "yb", family = "binomial", link = "cloglog", total = "tot",
         ref = glm(yb ~ Site + x, binomial("cloglog"), df, weights = tot, control = tight)),
    list(y = "yp", family = "poisson", link = "log", offset = "lexpo",
         ref = glm(yp ~ Site + x, poisson, df, offset = lexpo, control = tight)),
    list(y = "yp", family = "poisson", link = "log", weights = "pw",
         ref = glm(yp ~ Site + x, poisson, df, weights = pw, control = tight)),
    list(y = "yg", family = "Gamma", link = "log", ref = glm(yg ~ Site + x, Gamma("log"), df, control = tight)),
    list(y = "yg", family = "Gamma", link = "inverse", ref = glm(yg ~ Site + x, Gamma, df, control = tight)),
    list(y = "yig", family = "inverse.gaussian", link = "1/mu^2",
         ref = glm(yig ~ Site + x, inverse.gaussian, df, control = tight)),
    list(y = "yp", family = "negative.binomial", link = "log", phi = 2,
         ref = glm(yp ~ Site + x, MASS::negative.binomial(2), df, control = tight)),
    # glm's deviance test stops this one early; a second run from its answer finishes it.
    list(y = "yg", family = "gaussian", link = "log",
         ref = update(g <- glm(yg ~ Site + x, gaussian("log"), df, control = tight), start = coef(g))))
  for (cs in cases) {
    label <- paste(cs$family, cs$link)
    o <- lmx_glm_model(df, as.formula(paste(cs$y, "~ Site + x")), NULL, cs$family, cs$link, total = cs$total,
                       offset = cs$offset, phi = if (is.null(cs$phi)) NA_real_ else cs$phi, weights = cs$weights,
                       extra = 8L)
    fit <- lmx_glm_fit(o)
    expect_equal(unname(fixed_coef(fit, c("(Intercept)", "Site_B", "Site_C", "x"))), unname(coef(cs$ref)),
                 tolerance = 1e-8, label = label)
    expect_equal(fit$deviance, deviance(cs$ref), tolerance = 1e-8, label = label)
  }
})

# glm takes prior weights with a cbind() response as multipliers of the totals; its linear
# predictors include the offset.
test_that("prior weights multiply binomial totals and linear predictors carry the offset", {
  df <- glm_data(4)
  df$ycount <- round(df$yb * df$tot)
  df$pw <- seq(0.5, 2, length.out = nrow(df))
  tight <- glm.control(epsilon = 1e-15, maxit = 100)
  ref <- glm(cbind(ycount, tot - ycount) ~ Site + x, binomial, df, weights = pw, control = tight)
  for (y in c("yb", "ycount")) {
    fit <- lmx_glm_fit(lmx_glm_model(df, as.formula(paste(y, "~ Site + x")), NULL, total = "tot", weights = "pw",
                                     extra = 8L))
    expect_equal(unname(fixed_coef(fit, c("(Intercept)", "Site_B", "Site_C", "x"))), unname(coef(ref)),
                 tolerance = 1e-8, label = y)
    expect_equal(fit$deviance, deviance(ref), tolerance = 1e-8, label = y)
    expect_equal(fit$linear.predictors, unname(ref$linear.predictors), tolerance = 1e-8, label = y)
  }
  ref <- glm(yp ~ Site + x, poisson, df, offset = lexpo, control = tight)
  fit <- lmx_glm_fit(lmx_glm_model(df, yp ~ Site + x, NULL, "poisson", "log", offset = "lexpo", extra = 8L))
  expect_equal(fit$linear.predictors, unname(ref$linear.predictors), tolerance = 1e-8)
})

test_that("the PQL reference with ML inside reproduces MASS::glmmPQL", {
  skip_if_not_installed("MASS")
  df <- glm_data()
  ref <- lmx_pql(yb ~ x, ~ 1 | Block, binomial(), df, weights = df$tot, method = "ML")
  m <- suppressMessages(MASS::glmmPQL(yb ~ x, ~ 1 | Block, binomial(), df, weights = tot, verbose = FALSE))
  expect_equal(ref$fixef, nlme::fixef(m), tolerance = 1e-9)
  expect_equal(ref$sigma2, m$sigma^2, tolerance = 1e-9)
  expect_equal(ref$vc, as.numeric(nlme::VarCorr(m)[1, "Variance"]), tolerance = 1e-9)
})

# The engine's residual variance of the working model is estimated ("P"), as glmmPQL's is: it is
# the reference's sigma^2, and the random-term variances are gamma * sigma2.
test_that("GLMMs with one and two random intercepts equal the converged REML PQL fit", {
  df <- glm_data()
  cases <- list(
    list(y = "yb", family = "binomial", link = "logit", rf = binomial(), total = "tot", random = ~ Block,
         nlme = ~ 1 | Block),
    list(y = "y01", family = "binomial", link = "probit", rf = binomial("probit"), random = ~ Block,
         nlme = ~ 1 | Block),
    list(y = "yp", family = "poisson", link = "log", rf = poisson(), random = ~ Block, nlme = ~ 1 | Block),
    list(y = "yb", family = "binomial", link = "logit", rf = binomial(), total = "tot",
         random = ~ Block + Block:Plot, nlme = ~ 1 | Block / Plot),
    list(y = "y01", family = "binomial", link = "probit", rf = binomial("probit"),
         random = ~ Block + Block:Plot, nlme = ~ 1 | Block / Plot),
    list(y = "yp", family = "poisson", link = "log", rf = poisson(), random = ~ Block + Block:Plot,
         nlme = ~ 1 | Block / Plot),
    # Binomial totals with an offset on the linear predictor, gamma and inverse Gaussian.
    list(y = "yp", family = "poisson", link = "log", rf = poisson(), offset = "lexpo", random = ~ Block,
         nlme = ~ 1 | Block),
    list(y = "yg", family = "Gamma", link = "log", rf = Gamma("log"), random = ~ Block, nlme = ~ 1 | Block),
    list(y = "yig", family = "inverse.gaussian", link = "1/mu^2", rf = inverse.gaussian(), random = ~ Block,
         nlme = ~ 1 | Block))
  for (cs in cases) {
    label <- paste(cs$family, cs$link, deparse(cs$random), if (!is.null(cs$offset)) "offset")
    fixed <- as.formula(paste(cs$y, "~ x"))
    o <- lmx_glm_model(df, fixed, cs$random, cs$family, cs$link, total = cs$total, offset = cs$offset,
                       extra = 4L)
    fit <- lmx_glm_fit(o)
    ref <- lmx_pql(fixed, cs$nlme, cs$rf, df, weights = if (!is.null(cs$total)) df[[cs$total]],
                   offset = if (!is.null(cs$offset)) df[[cs$offset]], tol = 1e-13, niter = 100)
    terms <- attr(terms(cs$random), "term.labels")
    expect_equal(unname(fixed_coef(fit, c("(Intercept)", "x"))), unname(ref$fixef), tolerance = 1e-5, label = label)
    expect_equal(fit$sigma2, ref$sigma2, tolerance = 1e-5, label = label)
    expect_equal(unname(fit$vparameters[terms]) * fit$sigma2, ref$vc, tolerance = 1e-5, label = label)
    if (!is.null(cs$offset))
      expect_equal(fit$linear.predictors, as.vector(fitted(ref$fit)) + df[[cs$offset]], tolerance = 1e-5, label = label)
  }
})

# No extra cycles: the fit must not stop while the working variates still move, though the
# working model's likelihood has long settled. Stopped on the likelihood alone, these fits miss the
# reference by 3e-6 to 7e-6 (probit: 2e-3 in the fixed effects). The probit intercept is near 0
# (0.0019), so its reference needs lme's tight tolerances: with the default ones it ends 5e-9 away,
# 2.5e-6 relative.
test_that("GLMMs stop at the converged REML PQL fit without extra cycles", {
  df <- glm_data()
  cases <- list(
    list(y = "yb", family = "binomial", link = "logit", rf = binomial(), total = "tot", tol = 1e-6),
    list(y = "yp", family = "poisson", link = "log", rf = poisson(), tol = 1e-6),
    list(y = "y01", family = "binomial", link = "probit", rf = binomial("probit"), tol = 1e-6, tight = TRUE))
  for (cs in cases) {
    label <- paste(cs$family, cs$link)
    fixed <- as.formula(paste(cs$y, "~ x"))
    fit <- lmx_glm_fit(lmx_glm_model(df, fixed, ~ Block, cs$family, cs$link, total = cs$total))
    ref <- lmx_pql(fixed, ~ 1 | Block, cs$rf, df, weights = if (!is.null(cs$total)) df[[cs$total]], tol = 1e-13,
                   niter = 100, tight = isTRUE(cs$tight))
    expect_identical(fit$converge, 1L, label = label)
    expect_equal(unname(fixed_coef(fit, c("(Intercept)", "x"))), unname(ref$fixef), tolerance = cs$tol,
                 label = label)
    expect_equal(fit$sigma2, ref$sigma2, tolerance = cs$tol, label = label)
    expect_equal(unname(fit$vparameters["Block"]) * fit$sigma2, ref$vc, tolerance = cs$tol, label = label)
  }
})

# With the residual scale held at 1, the overdispersion factor is the working model's residual
# variance: none given (NA) means 1, a given factor scales the variance.
test_that("the dispersion the R layer sends scales the GLM weights only when one is given", {
  df <- glm_data()
  for (dispersion in c(NA, 2)) {
    o <- lmx_glm_model(df, yb ~ x, ~ Block, total = "tot", dispersion = dispersion, con = "F", extra = 4L)
    fit <- lmx_glm_fit(o)
    ref <- lmx_pql_blocks(df$yb, cbind(1, df$x), df$Block, df$tot, binomial(),
                          s2 = if (is.na(dispersion)) 1 else dispersion)
    expect_equal(fit$sigma2, 1)
    expect_equal(unname(fixed_coef(fit, c("(Intercept)", "x"))), ref$b, tolerance = 1e-5)
    expect_equal(unname(fit$vparameters["Block"]), ref$vc, tolerance = 1e-5)
  }
})

test_that("the fit reports the family, link and deviance", {
  df <- glm_data()
  out <- capture.output(fit <- lmx_glm_fit(lmx_glm_model(df, yp ~ x, ~ Block, "poisson", "logit", trace = 1L)))
  expect_true(any(grepl("Distribution and link: Poisson; Log   Mu=exp(XB) V=Mu", out, fixed = TRUE)))
  expect_true(any(grepl("The LogL value is unsuitable for comparing GLM models", out, fixed = TRUE)))
  expect_true(any(grepl(sprintf("Deviance from GLM fit: %.2f", fit$deviance), out, fixed = TRUE)))
  # The deviance is that of the fitted means, linear predictors from the fixed and random effects.
  mu <- exp(fit$linear.predictors)
  # (The deviance is formed before the last iteration, the predictors after it.)
  expect_equal(fit$deviance, 2 * sum(ifelse(df$yp > 0, df$yp * log(df$yp / mu), 0) - (df$yp - mu)), tolerance = 1e-6)
})

test_that("bad GLM input ends with a clear error and no fit", {
  df <- glm_data()
  bad <- function(f) { d <- df; f(d) }
  cases <- list(
    list(d = bad(function(d) { d$yb[5] <- 1.4; d }), family = "binomial", link = "logit", total = NULL,
         y = "yb", error = "INVALID data values for GLMM"),
    list(d = bad(function(d) { d$yb[5] <- -0.2; d }), family = "binomial", link = "logit", total = "tot",
         y = "yb", error = "INVALID data values for GLMM"),
    list(d = bad(function(d) { d$tot[3] <- NA; d }), family = "binomial", link = "logit", total = "tot",
         y = "yb", error = "INVALID data values for GLMM"),
    list(d = df, family = "binomial", link = "logit", total = "n_total", y = "yb", error = "n_total not found"),
    list(d = bad(function(d) { d$yp[7] <- -1; d }), family = "poisson", link = "log", total = NULL, y = "yp",
         error = "INVALID data values for GLMM"),
    list(d = bad(function(d) { d$lexpo[4] <- NA; d }), family = "poisson", link = "log", total = NULL, y = "yp",
         offset = "lexpo", error = "INVALID data values for GLMM"),
    list(d = df, family = "binomial", link = "cauchit", total = "tot", y = "yb", error = "Unknown GLM link: cauchit"),
    list(d = df, family = "quasi", link = "log", total = NULL, y = "yp", error = "Unknown GLM family: quasi"),
    list(d = df, family = "log.normal", link = "identity", total = NULL, y = "yg",
         error = "The log.normal family is not available"),
    # A multinomial family sent without threshold levels.
    list(d = df, family = "multinomial", link = "logit", total = NULL, y = "yp",
         error = "An ordinal GLM needs from 2 to 63 threshold levels"),
    list(d = df, family = "binomial", link = "logit", total = "tot", y = "yb", dispersion = -1,
         error = "dispersion of a GLM family must be a positive number"),
    # Complete separation drives probit predictors past their bounds beyond the tenth GLM step.
    list(d = bad(function(d) { d$y01 <- as.numeric(d$x > 0.5); d }), family = "binomial", link = "probit",
         total = NULL, y = "y01", error = "Errors in GLM"))
  for (cs in cases) {
    o <- lmx_glm_model(cs$d, as.formula(paste(cs$y, "~ x")), ~ Block, cs$family, cs$link, total = cs$total,
                       offset = cs$offset, dispersion = if (is.null(cs$dispersion)) NA_real_ else cs$dispersion)
    err <- NA_character_
    warn <- character(0)
    withCallingHandlers(err <- lmx_error(lmx_main(o)), warning = function(w) {
      warn <<- c(warn, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    expect_match(err, cs$error, fixed = TRUE, label = cs$error)
  }
})

test_that("the reason for an invalid value is named", {
  df <- glm_data()
  df$yp[7] <- -1
  df$tot[3] <- NA
  warned <- function(o) {
    w <- character(0)
    withCallingHandlers(lmx_error(lmx_main(o)), warning = function(x) {
      w <<- c(w, conditionMessage(x))
      invokeRestart("muffleWarning")
    })
    w
  }
  expect_true(any(grepl("Invalid Poisson data value-1.000 in record 7", warned(lmx_glm_model(df, yp ~ x, NULL,
    "poisson", "log")), fixed = TRUE)))
  expect_true(any(grepl("Missing binomial total in record 3", warned(lmx_glm_model(df, yb ~ x, NULL,
    total = "tot")), fixed = TRUE)))
  df$lexpo[4] <- NA
  expect_true(any(grepl("Missing offset in record 4", warned(lmx_glm_model(df, yb ~ x, NULL, total = "tot",
    offset = "lexpo")), fixed = TRUE)))
})

# The final pass's weights come from the solutions of the pass before it, as glm's come from the
# linear predictors before its last step: once converged they are the converged weights. glm with
# its default stopping rule is one step short of that, up to 1e-5 in these SEs, hence the tight
# control and the weights formed afresh at the fit's own linear predictors.
test_that("fixed-effects GLM predictions have glm's standard errors on the linear scale", {
  df <- glm_data(4)
  df$pw <- seq(0.5, 2, length.out = nrow(df))
  tight <- glm.control(epsilon = 1e-15, maxit = 100)
  cases <- list(
    list(y = "yb", family = "binomial", link = "logit", total = "tot", con = "F",
         ref = glm(yb ~ Site + x, binomial, df, weights = tot, control = tight)),
    list(y = "y01", family = "binomial", link = "probit", con = "F",
         ref = glm(y01 ~ Site + x, binomial("probit"), df, control = tight)),
    list(y = "yp", family = "poisson", link = "log", con = "F", ref = glm(yp ~ Site + x, poisson, df, control = tight)),
    list(y = "yp", family = "poisson", link = "log", con = "F", weights = "pw",
         ref = glm(yp ~ Site + x, poisson, df, weights = pw, control = tight)),
    # The scale estimated: glm's Pearson dispersion.
    list(y = "yg", family = "Gamma", link = "log", con = "P", ref = glm(yg ~ Site + x, Gamma("log"), df, control = tight)))
  nd <- data.frame(Site = factor(c("A", "B", "C")), x = mean(df$x))
  L <- model.matrix(~ Site + x, nd)
  X <- model.matrix(~ Site + x, df)
  for (cs in cases) {
    label <- paste(cs$family, cs$link)
    o <- lmx_glm_model(df, as.formula(paste(cs$y, "~ Site + x")), NULL, cs$family, cs$link, total = cs$total,
                       weights = cs$weights, con = cs$con, extra = 4L)
    o$pred <- list(classify = "Site", vcov = 0L, sed = 0L, parallel = 0L, aliased = 0L, direct = 0L)
    fit <- lmx_glm_fit(o)
    pv <- fit$predictions$pvals
    ref <- predict(cs$ref, nd, se.fit = TRUE, dispersion = if (cs$con == "F") 1 else NULL)
    expect_equal(pv$predicted.value, unname(ref$fit), tolerance = 1e-8, label = label)
    expect_equal(pv$std.error, unname(ref$se.fit), tolerance = 1e-7, label = label)
    fam <- family(cs$ref)
    eta <- fit$linear.predictors
    w <- cs$ref$prior.weights * fam$mu.eta(eta)^2 / fam$variance(fam$linkinv(eta))
    se <- sqrt(fit$sigma2 * diag(L %*% solve(crossprod(X, w * X), t(L))))
    names(se) <- NULL
    expect_equal(pv$std.error, se, tolerance = 1e-7, label = paste(label, "at the fit's own weights"))
  }
})
