# Records whose response is missing stay in the model, each with an equation of its own (the
# sparse term mv): the fit is that of the records with a response (lme4, nlme, glm and PQL on those
# records, or a dense REML over the observed part of V when the residual is correlated), and the mv
# coefficient of a record is the prediction of its response.

with_missing <- function(d, rows, y = "y") {
  d[[y]][rows] <- NA
  d
}

reml_loglik <- function(fit) fit$loglik - fit$nedf / 2 * log(2 * pi)

tight_control <- function() lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12))
tight_lmer <- function(formula, data) lme4::lmer(formula, data = data, REML = TRUE, control = tight_control())

test_that("10% missing in crossed and nested models equal lme4 on the records with a response", {
  skip_if_not_installed("lme4")
  set.seed(11)
  cr <- data.frame(A = factor(rep(1:8, each = 10)), B = factor(rep(1:10, 8)), x = rnorm(80))
  cr$y <- 1 + 0.5 * cr$x + rnorm(8)[cr$A] + 0.7 * rnorm(10)[cr$B] + rnorm(80)
  ne <- data.frame(A = factor(rep(1:6, each = 12)), P = factor(rep(1:4, each = 3, times = 6)), x = rnorm(72))
  ne$y <- 2 - 0.3 * ne$x + rnorm(6)[ne$A] + 0.6 * rnorm(24)[(as.integer(ne$A) - 1) * 4 + as.integer(ne$P)] + rnorm(72)
  cases <- list(
    list(name = "crossed", d = cr, random = ~ A + B, lme4 = y ~ x + (1 | A) + (1 | B), terms = c("A", "B")),
    list(name = "nested", d = ne, random = ~ A + A:P, lme4 = y ~ x + (1 | A) + (1 | A:P), terms = c("A", "A:P")))
  for (cs in cases) {
    miss <- sort(sample(nrow(cs$d), nrow(cs$d) %/% 10))
    fit <- lmx_main(lmx_model(with_missing(cs$d, miss), y ~ x, cs$random, extra = 5L))
    m <- tight_lmer(cs$lme4, cs$d[-miss, ])
    label <- cs$name
    expect_identical(fit$nedf, as.integer(nrow(cs$d) - length(miss) - 2L), label = label)
    expect_equal(reml_loglik(fit), as.numeric(logLik(m)), tolerance = 1e-6, label = label)
    expect_equal(fit$sigma2, sigma(m)^2, tolerance = 1e-5, label = label)
    vc <- as.data.frame(lme4::VarCorr(m))
    expect_equal(unname(fit$vparameters[cs$terms]) * fit$sigma2, vc$vcov[match(cs$terms, vc$grp)],
                 tolerance = 1e-5, label = label)
    expect_equal(unname(fit$coefficients$fixed[, "effect"]), unname(lme4::fixef(m)), tolerance = 1e-5, label = label)
    re <- lme4::ranef(m)
    for (g in cs$terms) {
      lv <- rownames(re[[g]])
      key <- if (g == "A:P") sub(":", ":P_", paste0("A_", lv)) else paste0(g, "_", lv)
      expect_equal(unname(fit$coefficients$random[key, "effect"]), re[[g]][, 1], tolerance = 1e-5, label = label)
    }
    expect_equal(fit$residuals[-miss], unname(residuals(m)), tolerance = 1e-5, label = label)
    expect_equal(fit$linear.predictors[-miss], unname(fitted(m)), tolerance = 1e-5, label = label)
    expect_true(all(is.na(fit$residuals[miss])), label = label)
    expect_true(all(is.na(fit$linear.predictors[miss])), label = label)
    expect_true(all(fit$hat[miss] == -1e37), label = label)
    mv <- fit$coefficients$sparse
    expect_identical(rownames(mv), paste0("mv_", miss), label = label)
    expect_equal(unname(mv[, "effect"]), unname(predict(m, newdata = cs$d[miss, ])), tolerance = 1e-5, label = label)
    expect_identical(unname(fit$noeff["mv"]), length(miss), label = label)
  }
})

test_that("a random slope with missing responses equals lme4's (1 + Days | Subject) without them", {
  skip_if_not_installed("lme4")
  sl <- as.data.frame(lme4::sleepstudy)
  sl$Subject <- factor(as.character(sl$Subject))
  set.seed(3)
  miss <- sort(sample(nrow(sl), 18))
  fit <- lmx_main(lmx_group_model(with_missing(sl, miss, "Reaction"), Reaction ~ Days, c("Subject", "Subject:Days"),
                                  list(lmx_us_component(diag(2) * 0.1), lmx_id_component(sl, "Subject")),
                                  extra = 5L, maxit = 50L))
  m <- tight_lmer(Reaction ~ Days + (1 + Days | Subject), sl[-miss, ])
  expect_identical(fit$converge, 1L)
  expect_equal(reml_loglik(fit), as.numeric(logLik(m)), tolerance = 1e-6)
  G <- unclass(lme4::VarCorr(m)$Subject)
  vp <- fit$vparameters[c("us!1:1", "us!2:1", "us!2:2")] * fit$sigma2
  expect_equal(unname(vp), G[lower.tri(G, diag = TRUE)], tolerance = 1e-5)
  expect_equal(unname(fit$coefficients$fixed[, "effect"]), unname(lme4::fixef(m)), tolerance = 1e-5)
  re <- lme4::ranef(m)$Subject
  r <- fit$coefficients$random[, "effect"]
  expect_equal(unname(r[paste0("Subject_", rownames(re), ":Days")]), re[, 2], tolerance = 1e-5)
  expect_equal(unname(fit$coefficients$sparse[, "effect"]), unname(predict(m, newdata = sl[miss, ])), tolerance = 1e-5)
})

test_that("a missing record of a residual variance per section equals nlme's varIdent without it", {
  skip_if_not_installed("nlme")
  set.seed(21)
  d <- data.frame(g = factor(rep(1:20, each = 6)), A = factor(rep(c("a", "b", "c"), length.out = 120)), x = rnorm(120))
  d$y <- 1 + 0.5 * d$x + rnorm(20)[d$g] + rnorm(120) * c(0.5, 1, 2)[d$A]
  d <- d[order(d$A), ]
  rownames(d) <- NULL
  miss <- sort(sample(120, 12))
  o <- lmx_model(with_missing(d, miss), y ~ x, ~ g, extra = 5L, maxit = 60L)
  o$resid <- lmx_residual_sections(d, "A")
  fit <- lmx_main(o)
  m <- nlme::lme(y ~ x, random = ~ 1 | g, weights = nlme::varIdent(form = ~ 1 | A), data = d[-miss, ], method = "REML",
                 control = nlme::lmeControl(tolerance = 1e-12, msTol = 1e-12, msMaxIter = 500, maxIter = 500))
  expect_identical(fit$converge, 1L)
  expect_identical(fit$nedf, 106L)
  expect_equal(reml_loglik(fit), as.numeric(logLik(m)), tolerance = 1e-6, scale = 1)
  ratio <- coef(m$modelStruct$varStruct, unconstrained = FALSE, allCoef = TRUE)
  expect_equal(unname(fit$vparameters[paste0("A_", names(ratio), "!R")]), unname(m$sigma^2 * ratio^2), tolerance = 1e-5)
  expect_equal(fit$vparameters[["g"]], as.numeric(nlme::VarCorr(m)[1, 1]), tolerance = 1e-5)
  expect_equal(fit$linear.predictors[-miss], as.numeric(fitted(m)), tolerance = 1e-5)
  expect_equal(unname(fit$coefficients$sparse[, "effect"]), as.numeric(predict(m, newdata = d[miss, ])),
               tolerance = 1e-5)
})

test_that("a missing plot stays in an AR1 x AR1 field grid: the fit is that of the observed part of V", {
  set.seed(5)
  nr <- 6
  nc <- 5
  df <- data.frame(row = rep(seq_len(nr), each = nc), col = rep(seq_len(nc), nr))
  df$x <- rnorm(nrow(df))
  ar1 <- function(k, rho) rho^abs(outer(seq_len(k), seq_len(k), "-"))
  df$y <- 2 - 0.4 * df$x + drop(t(chol(kronecker(ar1(nr, 0.5), ar1(nc, 0.3)))) %*% rnorm(nrow(df)))
  miss <- c(8, 17, 23)
  d <- with_missing(df, miss)
  d$units <- seq_len(nrow(d))
  dim_entry <- function(f) {
    lv <- seq_len(max(d[[f]]))
    list(facnam = f, model = setNames("ar1", f), levels = lv, uniq = lv, call = paste0("ar1(", f, ")"),
         initial = setNames(0.1, paste0(f, "!cor")), tgamma = "R", con = "U")
  }
  resid <- list(units = list(list(model = "idv", size = nrow(d), initial = c("units!R" = 1), tgamma = "V", con = "P"),
                             dim_entry("row"), dim_entry("col")))
  attr(resid, "conditioning.factor") <- ""
  fit <- lmx_main(list(data = lmx_yx_data(d), known = list(obj = list(), info = list(), mef = list()), resid = resid,
                       G = list(), pred = NULL, opts = lmx_options(extra = 5L)))
  expect_identical(fit$converge, 1L)
  obs <- setdiff(seq_len(nrow(d)), miss)
  X <- model.matrix(~ x, df)
  corr <- function(r) kronecker(ar1(nr, r[1]), ar1(nc, r[2]))
  # The profiled REML optimum over the observed part of V, the correlations kept inside (-1, 1).
  negll <- function(t) lmx_profiled_reml(df$y[obs], X[obs, ], corr(tanh(t))[obs, obs], 2)$negll
  o <- optim(c(0.1, 0.1), negll, method = "BFGS", control = list(reltol = 1e-15, maxit = 2000, ndeps = c(1e-5, 1e-5)))
  expect_equal(reml_loglik(fit), -o$value - (length(obs) - 2) / 2 * log(2 * pi), tolerance = 1e-6)
  rho <- unname(fit$vparameters[c("row!cor", "col!cor")])
  expect_equal(rho, tanh(o$par), tolerance = 1e-5)
  s2 <- fit$sigma2 * unname(fit$vparameters["units!R"])
  expect_equal(s2, lmx_profiled_reml(df$y[obs], X[obs, ], corr(tanh(o$par))[obs, obs], 2)$s2, tolerance = 1e-5)
  # GLS at the fit's own parameters, and the missing plots' BLUPs from the observed ones.
  V <- s2 * corr(rho)
  Vi <- solve(V[obs, obs])
  b <- solve(crossprod(X[obs, ], Vi %*% X[obs, ]), crossprod(X[obs, ], Vi %*% df$y[obs]))
  e <- df$y[obs] - X[obs, ] %*% b
  expect_equal(unname(fit$coefficients$fixed[, "effect"]), unname(drop(b)), tolerance = 1e-6)
  expect_equal(unname(fit$coefficients$sparse[, "effect"]), unname(drop(X[miss, ] %*% b + V[miss, obs] %*% Vi %*% e)),
               tolerance = 1e-6)
  expect_equal(fit$residuals[obs], unname(drop(e)), tolerance = 1e-6)
  expect_true(all(is.na(fit$residuals[miss])))
})

test_that("weights with missing responses give lme4's weighted fit of the records with a response", {
  skip_if_not_installed("lme4")
  o <- lmx_objects(n = 60, seed = 5)
  set.seed(9)
  o$data$w <- runif(60, 0.5, 2)
  full <- o$data
  miss <- c(4, 9, 33, 50)
  o$data$y[miss] <- NA
  # A missing response with a missing or a zero weight, and an observed response with a missing one.
  o$data$w[c(9, 12)] <- NA
  o$data$w[33] <- 0
  attr(o$data, "Weights.col") <- c(w = which(names(o$data) == "w"))
  o$opts$extra <- 5L
  fit <- lmx_main(o)
  keep <- setdiff(seq_len(60), c(miss, 12))
  m <- lme4::lmer(y ~ Site + x + (1 | Block), data = full[keep, ], weights = w, REML = TRUE, control = tight_control())
  expect_identical(fit$converge, 1L)
  expect_identical(fit$nedf, as.integer(length(keep) - 4L))
  expect_equal(reml_loglik(fit), as.numeric(logLik(m)), tolerance = 1e-6)
  expect_equal(fit$sigma2, sigma(m)^2, tolerance = 1e-5)
  expect_equal(unname(fit$vparameters["Block"]) * fit$sigma2, as.numeric(lme4::VarCorr(m)$Block), tolerance = 1e-5)
  expect_equal(fit$residuals[keep], unname(residuals(m, type = "response")), tolerance = 1e-5)
  expect_true(all(is.na(fit$residuals[miss])))
  # Weighted records with a missing response are predicted; the one weighted 0 or NA has no equation.
  mv <- fit$coefficients$sparse[, "effect"]
  expect_equal(unname(mv[c("mv_4", "mv_50")]), unname(predict(m, newdata = full[c(4, 50), ])), tolerance = 1e-5)
})

test_that("GLMs and GLMMs with missing responses equal glm and PQL on the records with one", {
  set.seed(11)
  nb <- 12
  df <- data.frame(Block = factor(rep(seq_len(nb), each = 6)), Site = factor(rep(c("A", "B", "C"), 24)),
                   x = runif(6 * nb))
  eta <- -0.3 + df$x + rnorm(nb, 0, 0.8)[df$Block]
  df$tot <- sample(5:10, nrow(df), TRUE)
  df$yb <- rbinom(nrow(df), df$tot, plogis(eta)) / df$tot
  df$yp <- rpois(nrow(df), exp(0.5 + eta))
  miss <- c(3, 17, 30, 44, 58, 61, 70)
  tight <- glm.control(epsilon = 1e-15, maxit = 100)
  cases <- list(list(y = "yb", family = "binomial", link = "logit", total = "tot", rf = binomial()),
                list(y = "yp", family = "poisson", link = "log", rf = poisson()))
  for (cs in cases) {
    label <- cs$family
    d <- with_missing(df, miss, cs$y)
    obs <- df[-miss, ]
    wt <- if (!is.null(cs$total)) obs[[cs$total]]
    fixed <- as.formula(paste(cs$y, "~ Site + x"))
    fit <- lmx_glm_fit(lmx_glm_model(d, fixed, NULL, cs$family, cs$link, total = cs$total, extra = 8L))
    ref <- glm(fixed, cs$rf, obs, weights = wt, control = tight)
    expect_equal(unname(fit$coefficients$fixed[c("(Intercept)", "Site_B", "Site_C", "x"), 1]), unname(coef(ref)),
                 tolerance = 1e-8, label = label)
    expect_equal(fit$deviance, deviance(ref), tolerance = 1e-8, label = label)
    expect_equal(fit$linear.predictors[-miss], unname(ref$linear.predictors), tolerance = 1e-8, label = label)
    expect_true(all(is.na(fit$linear.predictors[miss])), label = label)
    # The missing records' equations hold their linear predictors.
    expect_equal(unname(fit$coefficients$sparse[, 1]), unname(predict(ref, newdata = df[miss, ])), tolerance = 1e-8,
                 label = label)

    fixed <- as.formula(paste(cs$y, "~ x"))
    fit <- lmx_glm_fit(lmx_glm_model(d, fixed, ~ Block, cs$family, cs$link, total = cs$total, extra = 4L))
    ref <- lmx_pql(fixed, ~ 1 | Block, cs$rf, obs, weights = wt, tol = 1e-13, niter = 100)
    expect_equal(unname(fit$coefficients$fixed[c("(Intercept)", "x"), 1]), unname(ref$fixef), tolerance = 1e-5,
                 label = label)
    expect_equal(fit$sigma2, ref$sigma2, tolerance = 1e-5, label = label)
    expect_equal(unname(fit$vparameters["Block"]) * fit$sigma2, ref$vc, tolerance = 1e-5, label = label)
  }
})

test_that("the Wald table and predictions equal those of the fit without the records", {
  set.seed(20)
  d <- expand.grid(rep = 1:3, B = c("b1", "b2"), A = c("a1", "a2", "a3"))
  d$Block <- factor(sample(rep(1:6, length.out = nrow(d))))
  d$x <- round(rnorm(nrow(d)), 2)
  d$y <- 10 + as.integer(d$A) + 0.8 * d$x + rnorm(6, sd = 1.5)[d$Block] + rnorm(nrow(d))
  d <- data.frame(y = d$y, A = factor(as.character(d$A)), B = factor(as.character(d$B)), x = d$x, Block = d$Block)
  miss <- c(4, 11, 15)
  # Kenward-Roger denominator df; the covariate at a given value, since its data mean counts every
  # record that holds it.
  fit_of <- function(dd) {
    o <- lmx_model(dd, y ~ A * B + x, ~ Block, extra = 5L, denDF = 6L)
    o$pred <- list(classify = c("A", "B", "x"), levels = list(x = 0.5), vcov = 1L, sed = 1L, parallel = 0L,
                   aliased = 0L, direct = 0L)
    lmx_main(o)
  }
  gap <- fit_of(with_missing(d, miss))
  ref <- fit_of(d[-miss, ])
  expect_equal(gap$aov, ref$aov, tolerance = 1e-7)
  expect_equal(gap$predictions, ref$predictions, tolerance = 1e-7)
  expect_equal(reml_loglik(gap), reml_loglik(ref), tolerance = 1e-8)
})

test_that("a response missing in every record is refused", {
  o <- lmx_objects()
  o$data$y <- NA_real_
  expect_identical(lmx_error(lmx_main(o)), "The response y is zero or missing in every record\n")
})
