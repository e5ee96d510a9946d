# The data sets of helper-newuser.R fitted as a new user would, each checked against a peer on the
# same data: lme4 and lm for Gaussian fits, dense REML for the animal model, emmeans for
# predictions, the dense Kenward-Roger formulas (and through them pbkrtest) for the Wald tests, and
# the converged REML PQL fit (nlme) for the GLMMs.

nu_lmer <- function(formula, d) {
  lme4::lmer(formula, data = d, REML = TRUE,
             control = lme4::lmerControl(optCtrl = list(ftol_abs = 1e-14, xtol_abs = 1e-12)))
}

# Fixed effects by lme4's names ("V_Marvellous:N_0.2" is lme4's "VMarvellous:N0.2").
nu_fixed <- function(fit, what = c("effect", "variance")) {
  b <- if (match.arg(what) == "effect") fit$coefficients$fixed[, "effect"] else fit$vcoeff$fixed * fit$sigma2
  nm <- rownames(fit$coefficients$fixed)
  names(b) <- vapply(strsplit(nm, ":", fixed = TRUE), function(p) paste(sub("_", "", p, fixed = TRUE), collapse = ":"), "")
  b
}

test_that("Gaussian fits of user data equal lme4: likelihood, variances, fixed effects and their SEs, fitted values", {
  skip_if_not_installed("lme4")
  cases <- list(
    list(s = nu_split_plot(), f = yield ~ V * N + (1 | B) + (1 | B:V), terms = c("B", "B:V")),
    list(s = nu_empty_cell(), f = y ~ A * B + (1 | Block), terms = "Block"))
  for (cs in cases) {
    fit <- lmx_main_noted(cs$s$o)
    m <- suppressMessages(nu_lmer(cs$f, cs$s$d))
    label <- deparse(cs$f)
    expect_identical(attr(fit, "warnings"), character(0), label = label)
    expect_identical(fit$converge, 1L, label = label)
    expect_equal(nu_loglik(fit), as.numeric(logLik(m)), tolerance = 1e-6, scale = 1, label = label)
    vc <- as.data.frame(lme4::VarCorr(m))
    expect_equal(unname(fit$vparameters[cs$terms]) * fit$sigma2, vc$vcov[match(cs$terms, vc$grp)], tolerance = 1e-4,
                 label = label)
    expect_equal(fit$sigma2, sigma(m)^2, tolerance = 1e-5, label = label)
    beta <- lme4::fixef(m)
    expect_equal(nu_fixed(fit)[names(beta)], beta, tolerance = 1e-6, label = label)
    expect_equal(nu_fixed(fit, "variance")[names(beta)], diag(as.matrix(vcov(m))), tolerance = 1e-4,
                 check.attributes = FALSE, label = label)
    # Records without a response keep their place, with NA residuals and linear predictors.
    y <- model.response(model.frame(lme4::nobars(cs$f), cs$s$d, na.action = na.pass))
    obs <- !is.na(y)
    expect_equal(fit$linear.predictors[obs], unname(fitted(m)), tolerance = 1e-6, label = label)
    expect_true(all(is.na(fit$residuals[!obs])), label = label)
  }
})

test_that("a block variance whose optimum is 0 is held at the boundary with lm's REML likelihood", {
  s <- nu_zero_block()
  fit <- lmx_main_noted(s$o)
  l <- lm(y ~ T, s$d)
  if (requireNamespace("lme4", quietly = TRUE)) expect_true(lme4::isSingular(suppressMessages(nu_lmer(y ~ T + (1 | Block), s$d))))
  expect_identical(attr(fit, "warnings"), character(0))
  expect_identical(fit$converge, 1L)
  expect_identical(unname(fit$vparameters.con["Block"]), "B")
  expect_lt(fit$vparameters[["Block"]], 1e-8)
  expect_equal(nu_loglik(fit), as.numeric(logLik(l, REML = TRUE)), tolerance = 1e-8, scale = 1)
  expect_equal(fit$sigma2, summary(l)$sigma^2, tolerance = 1e-8)
  expect_equal(unname(nu_fixed(fit)[names(coef(l))]), unname(coef(l)), tolerance = 1e-8)
})

test_that("an animal model over a pedigree with missing records equals dense REML and BLUP", {
  s <- nu_animal()
  fit <- lmx_main_noted(s$o)
  expect_identical(fit$converge, 1L)
  obs <- !is.na(s$d$y)
  y <- s$d$y[obs]
  X <- model.matrix(~ sex, s$d[obs, ])
  Z <- model.matrix(~ 0 + animal, s$d[obs, ])
  ZAZ <- Z %*% s$A %*% t(Z)
  V <- function(p) exp(p[1]) * ZAZ + exp(p[2]) * diag(length(y))
  op <- optim(c(1, 1), function(p) -nu_reml(y, X, V(p)), method = "BFGS", control = list(reltol = 1e-15))
  sa <- fit$vparameters[["animal"]] * fit$sigma2
  expect_equal(nu_loglik(fit), -op$value, tolerance = 1e-6, scale = 1)
  expect_equal(c(sa, fit$sigma2), exp(op$par), tolerance = 1e-4)
  # BLUPs and the estimated breeding values of the animals without a record, at the fit's variances.
  Vf <- V(log(c(sa, fit$sigma2)))
  Vi <- solve(Vf)
  b <- solve(crossprod(X, Vi %*% X), crossprod(X, Vi %*% y))
  u <- drop(sa * s$A %*% t(Z) %*% Vi %*% (y - X %*% b))
  expect_equal(unname(fit$coefficients$random[paste0("animal_", 1:60), "effect"]), u, tolerance = 1e-6)
  expect_equal(unname(nu_fixed(fit)[c("(Intercept)", "sexM")]), unname(drop(b)), tolerance = 1e-7)
})

# emmeans marks (a3, b2) and every mean over it "nonEst"; the table marks them "Aliased" with the
# unusable 1e37, and every SED of a pair with such a cell is 1e37 too, whichever comes first.
test_that("predictions of a table with an empty cell equal emmeans, SEs and SEDs included", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("emmeans")
  s <- nu_empty_cell()
  m <- suppressMessages(nu_lmer(y ~ A * B + (1 | Block), s$d))
  for (classify in list(c("A", "B"), "A", "B")) {
    label <- paste(classify, collapse = ":")
    o <- s$o
    o$pred <- list(classify = classify, vcov = 0L, sed = 1L, parallel = 0L, aliased = 0L, direct = 0L)
    p <- lmx_main_noted(o)$predictions
    em <- suppressMessages(emmeans::emmeans(m, as.formula(paste("~", paste(rev(classify), collapse = ":"))),
                                            lmer.df = "asymptotic"))
    e <- as.data.frame(summary(em))
    est <- !is.na(e$SE)
    expect_identical(p$pvals$status, ifelse(est, "Estimable", "Aliased"), label = label)
    expect_equal(p$pvals$predicted.value[est], e$emmean[est], tolerance = 1e-6, label = label)
    expect_equal(p$pvals$std.error[est], e$SE[est], tolerance = 1e-5, label = label)
    expect_identical(p$pvals$std.error[!est], rep(1e37, sum(!est)), label = label)
    k <- nrow(e)
    sed <- matrix(1e37, k, k)
    ij <- t(combn(k, 2))
    pr <- as.data.frame(summary(pairs(em, adjust = "none")))
    both <- est[ij[, 1]] & est[ij[, 2]]
    sed[ij[both, , drop = FALSE]] <- pr$SE[both]
    sed[ij[both, 2:1, drop = FALSE]] <- pr$SE[both]
    packed <- sed[lower.tri(sed)][order(row(sed)[lower.tri(sed)], col(sed)[lower.tri(sed)])]
    expect_equal(p$sed[packed < 1e30], packed[packed < 1e30], tolerance = 1e-5, label = label)
    expect_identical(p$sed[packed > 1e30], packed[packed > 1e30], label = label)
  }
})

test_that("the split plot's Wald F and Kenward-Roger df equal the dense formulas that reproduce pbkrtest", {
  s <- nu_split_plot(denDF = 6L)
  fit <- lmx_main_noted(s$o)
  d <- s$d[!is.na(s$d$yield), ]
  Zs <- list(model.matrix(~ 0 + B, d), model.matrix(~ 0 + B:V, d))
  sc <- c(fit$vparameters[["B"]], fit$vparameters[["B:V"]], 1) * fit$sigma2
  models <- list(`(Intercept)` = ~ 1, V = ~ V, N = ~ V + N, `V:N` = ~ V * N)
  Xfull <- model.matrix(~ V * N, d)
  for (term in names(models)) {
    X <- model.matrix(models[[term]], d)
    cols <- if (term == "(Intercept)") 1 else which(attr(X, "assign") == length(attr(terms(models[[term]]), "term.labels")))
    k <- kr_dense(d$yield, X, cols, Zs, sc, "average", Xfull = Xfull)
    expect_equal(fit$aov[term, "denDF"], k$df, tolerance = 1e-5, label = paste("denDF of", term))
    expect_equal(fit$aov[term, "Finc"], k$lambda * k$F, tolerance = 1e-6, label = paste("F of", term))
  }
  # The same formulas with the expected information give pbkrtest's df and scale (at lme4's
  # optimum; its F uses the adjusted covariance, the table's the unadjusted one).
  skip_if_not_installed("pbkrtest")
  skip_if_not_installed("lme4")
  m <- nu_lmer(yield ~ V * N + (1 | B) + (1 | B:V), d)
  vc <- as.data.frame(lme4::VarCorr(m))
  sm <- c(vc$vcov[match(c("B", "B:V"), vc$grp)], sigma(m)^2)
  kr <- pbkrtest::KRmodcomp(m, update(m, . ~ . - V:N))$stats
  k <- kr_dense(d$yield, Xfull, which(attr(Xfull, "assign") == 3), Zs, sm, "expected")
  expect_equal(k$df, kr$ddf, tolerance = 1e-5)
  expect_equal(k$lambda, kr$F.scaling, tolerance = 1e-5)
})

test_that("binomial and Poisson GLMMs of user data equal the converged REML PQL fit", {
  cases <- list(
    list(s = nu_cbpp(), fixed = p ~ period, random = ~ 1 | herd, family = binomial(), total = "size", term = "herd"),
    list(s = nu_counts(), fixed = count ~ spray, random = ~ 1 | field, family = poisson(), term = "field"))
  for (cs in cases) {
    label <- deparse(cs$fixed)
    fit <- lmx_glm_fit(cs$s$o)
    ref <- lmx_pql(cs$fixed, cs$random, cs$family, cs$s$d, weights = if (!is.null(cs$total)) cs$s$d[[cs$total]],
                   tol = 1e-13, niter = 100, tight = TRUE)
    expect_identical(fit$converge, 1L, label = label)
    expect_equal(nu_fixed(fit)[names(ref$fixef)], ref$fixef, tolerance = 1e-5, label = label)
    expect_equal(fit$sigma2, ref$sigma2, tolerance = 1e-5, label = label)
    expect_equal(fit$vparameters[[cs$term]] * fit$sigma2, ref$vc, tolerance = 1e-5, label = label)
  }
})

test_that("the user fits give the same bits in either order within one session", {
  run <- function(order) {
    setNames(lapply(order, function(nm) {
      o <- nu_scenarios()[[nm]]()$o
      o$pred <- if (nm == "empty_cell") list(classify = c("A", "B"), vcov = 1L, sed = 1L, parallel = 0L, aliased = 0L,
                                              direct = 0L)
      suppressWarnings(lmx_main(o))
    }), order)
  }
  first <- run(names(nu_scenarios()))
  again <- run(rev(names(nu_scenarios())))
  for (nm in names(first)) expect_identical(again[[nm]], first[[nm]], label = nm)
})

# Yields in other units: the fit must not depend on the unit of the response (kg to mg, or to
# thousands), as lme4's does not; the Wald tests keep their df.
test_that("a response in any unit fits as lme4 fits it, with the Kenward-Roger df of the dense formulas", {
  skip_if_not_installed("lme4")
  for (k in c(1e-6, 1e5, 1e8)) {
    s <- nu_split_plot(denDF = 6L)
    s$o$data$yield <- s$o$data$yield * k
    d <- transform(s$d, yield = yield * k)
    fit <- lmx_main_noted(s$o)
    m <- nu_lmer(yield ~ V * N + (1 | B) + (1 | B:V), d)
    label <- paste("scale", k)
    expect_identical(fit$converge, 1L, label = label)
    expect_equal(nu_loglik(fit), as.numeric(logLik(m)), tolerance = 1e-6, scale = 1, label = label)
    vc <- as.data.frame(lme4::VarCorr(m))
    expect_equal(unname(fit$vparameters[c("B", "B:V")]) * fit$sigma2, vc$vcov[match(c("B", "B:V"), vc$grp)],
                 tolerance = 1e-4, label = label)
    dd <- d[!is.na(d$yield), ]
    X <- model.matrix(~ V * N, dd)
    sc <- c(fit$vparameters[["B"]], fit$vparameters[["B:V"]], 1) * fit$sigma2
    kr <- kr_dense(dd$yield, X, which(attr(X, "assign") == 3), list(model.matrix(~ 0 + B, dd), model.matrix(~ 0 + B:V, dd)),
                   sc, "average")
    expect_equal(fit$aov["V:N", "denDF"], kr$df, tolerance = 1e-5, label = label)
    expect_equal(fit$aov["V:N", "Finc"], kr$lambda * kr$F, tolerance = 1e-6, label = label)
  }
})

# lme4 drops a record with a missing explanatory value; the design takes the value as absent (a
# covariate as 0), so the user is told. The covariate case equals lme4 on the data with that 0.
test_that("missing explanatory values are taken as absent and the fit says so", {
  s <- nu_empty_cell()
  set.seed(9)
  d <- transform(s$d, x = rnorm(nrow(s$d)))
  cases <- list(list(col = "x", fixed = y ~ x + A), list(col = "A", fixed = y ~ A), list(col = "Block", fixed = y ~ A))
  for (cs in cases) {
    dm <- d
    dm[[cs$col]][3] <- NA
    fit <- lmx_main_noted(lmx_model(dm, cs$fixed, ~ Block, extra = 5L))
    expect_identical(fit$converge, 1L, label = cs$col)
    expect_match(attr(fit, "warnings"), paste0("Missing values in the explanatory data of 1 records with a response ",
                                               "(the first: record 3, ", cs$col, "): a missing covariate counts as 0"),
                 fixed = TRUE, all = FALSE, label = cs$col)
    if (cs$col == "x" && requireNamespace("lme4", quietly = TRUE)) {
      m <- nu_lmer(y ~ x + A + (1 | Block), transform(dm, x = ifelse(is.na(x), 0, x)))
      expect_equal(nu_loglik(fit), as.numeric(logLik(m)), tolerance = 1e-6, scale = 1)
    }
  }
  # A missing value in a record without a response is not a user's loss: nothing is said.
  dm <- d
  dm$y[3] <- NA
  dm$x[3] <- NA
  expect_identical(attr(lmx_main_noted(lmx_model(dm, y ~ x + A, ~ Block, extra = 5L)), "warnings"), character(0))
})

# A residual variance per site is nlme's varIdent by site. On yields in units of 1e-4 the seed-lot
# variance, started at 0.1 as on yields of unit 1, shrinks by seven orders on its way to its
# optimum of 2.4e-9: it must not be taken for a variance at zero on the way.
test_that("a residual variance per site fits as nlme's varIdent, in any unit and from a far start", {
  skip_if_not_installed("nlme")
  for (unit in c(1, 1e-4)) {
    s <- nu_sites(unit)
    fit <- lmx_main_noted(s$o)
    m <- nlme::lme(y ~ x + site, random = ~ 1 | lot, weights = nlme::varIdent(form = ~ 1 | site), data = s$d,
                   method = "REML", control = nlme::lmeControl(tolerance = 1e-12, msTol = 1e-12, msMaxIter = 500,
                                                               maxIter = 500))
    label <- paste("unit", unit)
    expect_identical(attr(fit, "warnings"), character(0), label = label)
    expect_identical(fit$converge, 1L, label = label)
    expect_equal(nu_loglik(fit), as.numeric(logLik(m)), tolerance = 1e-6, scale = 1, label = label)
    ratio <- coef(m$modelStruct$varStruct, unconstrained = FALSE, allCoef = TRUE)
    expect_equal(unname(fit$vparameters[paste0("site_", names(ratio), "!R")]), unname(m$sigma^2 * ratio^2),
                 tolerance = 1e-5, label = label)
    expect_equal(fit$vparameters[["lot"]], as.numeric(nlme::VarCorr(m)[1, 1]), tolerance = 1e-5, label = label)
    b <- nlme::fixef(m)
    expect_equal(nu_fixed(fit)[names(b)], b, tolerance = 1e-6, label = label)
    expect_equal(nu_fixed(fit, "variance")[names(b)], diag(vcov(m)), tolerance = 1e-4, check.attributes = FALSE,
                 label = label)
    expect_equal(fit$linear.predictors, as.numeric(fitted(m)), tolerance = 1e-6, label = label)
    # The site means at the mean of x, their SEs and SEDs: emmeans on the nlme fit.
    skip_if_not_installed("emmeans")
    o <- s$o
    o$pred <- list(classify = "site", vcov = 0L, sed = 1L, parallel = 0L, aliased = 0L, direct = 0L)
    p <- lmx_main_noted(o)$predictions
    em <- emmeans::emmeans(m, ~ site, mode = "asymptotic")
    e <- as.data.frame(summary(em))
    expect_identical(p$pvals$status, rep("Estimable", 4), label = label)
    expect_equal(p$pvals$predicted.value, e$emmean, tolerance = 1e-6, label = label)
    expect_equal(p$pvals$std.error, e$SE, tolerance = 1e-5, label = label)
    # Pairs come as (1,2), (1,3), (1,4), (2,3), ...; the packed SEDs as (2,1), (3,1), (3,2), ...
    pr <- as.data.frame(summary(pairs(em, adjust = "none")))
    sed <- matrix(0, 4, 4)
    sed[t(combn(4, 2))[, 2:1]] <- pr$SE
    expect_equal(p$sed, sed[lower.tri(sed)][order(row(sed)[lower.tri(sed)])], tolerance = 1e-5, label = label)
  }
})

test_that("an AR1 x AR1 field with lost plots and a nugget equals dense REML, GLS and the plots' BLUPs", {
  s <- nu_field()
  fit <- lmx_main_noted(s$o)
  expect_identical(attr(fit, "warnings"), character(0))
  expect_identical(fit$converge, 1L)
  obs <- setdiff(seq_len(nrow(s$d)), s$miss)
  Xa <- model.matrix(~ var, s$d)
  X <- Xa[obs, ]
  y <- s$d$y[obs]
  C <- function(r, nug) kronecker(nu_ar1(s$nr, r[1]), nu_ar1(s$nc, r[2])) + nug * diag(s$nr * s$nc)
  negll <- function(p) lmx_profiled_reml(y, X, C(tanh(p[1:2]), exp(p[3]))[obs, obs], ncol(X))$negll
  op <- optim(c(0.3, 0.3, -1), negll, control = list(reltol = 1e-12, maxit = 5000))
  op <- optim(op$par, negll, method = "BFGS", control = list(reltol = 1e-15, maxit = 2000, ndeps = rep(1e-6, 3)))
  expect_equal(nu_loglik(fit), -op$value - (length(y) - ncol(X)) / 2 * log(2 * pi), tolerance = 1e-6, scale = 1)
  expect_equal(unname(fit$vparameters[c("row!cor", "col!cor", "plot")]), c(tanh(op$par[1:2]), exp(op$par[3])),
               tolerance = 1e-4)
  # GLS, its covariance, and the lost plots' predictions at the fit's own parameters.
  V <- fit$sigma2 * C(fit$vparameters[c("row!cor", "col!cor")], fit$vparameters[["plot"]])
  Vi <- solve(V[obs, obs])
  XVX <- crossprod(X, Vi %*% X)
  b <- solve(XVX, crossprod(X, Vi %*% y))
  expect_equal(unname(nu_fixed(fit)[colnames(X)]), unname(drop(b)), tolerance = 1e-6)
  expect_equal(unname(nu_fixed(fit, "variance")[colnames(X)]), unname(diag(solve(XVX))), tolerance = 1e-5)
  e <- y - X %*% b
  expect_equal(unname(fit$coefficients$sparse[, "effect"]),
               unname(drop(Xa[s$miss, ] %*% b + V[s$miss, obs] %*% Vi %*% e)), tolerance = 1e-6)
  # The nugget's BLUPs: gamma s2 Z' V^-1 e, 0 on a lost plot.
  u <- numeric(nrow(s$d))
  u[obs] <- fit$vparameters[["plot"]] * fit$sigma2 * drop(Vi %*% e)
  expect_equal(unname(fit$coefficients$random[paste0("plot_", seq_len(nrow(s$d))), "effect"]), u, tolerance = 1e-6)
})

# The matrices across traits are in the response's units. The dense REML optimum is found once on
# the unit scale: scaling trait t by c_t scales the matrices by c_s c_t and moves the REML
# log-likelihood by -sum(log c_t) over the records present plus sum(log c_t) over the trait means.
test_that("two traits in units of 1e-4, alike or mixed with a trait of unit 1, reach the dense REML optimum", {
  base <- nu_two_traits()
  ref <- lmx_mv_dense_reml(base$Y, base$X, list(base$Z), list(diag(2) * 0.5, diag(2) * 0.5), base$groups)
  present <- colSums(!is.na(base$Y))
  for (unit in list(c(1e-4, 1e-4), c(1e-4, 1))) {
    s <- nu_two_traits(unit)
    r <- lmx_fit_warnings(s$o)
    label <- paste("units", paste(unit, collapse = ", "))
    expect_identical(r$msgs, character(0), label = label)
    expect_identical(r$fit$converge, 1L, label = label)
    expect_equal(nu_loglik(r$fit), ref$loglik - sum(present * log(unit)) + sum(log(unit)), tolerance = 1e-6, scale = 1,
                 label = label)
    D <- diag(unit)
    packed <- function(M) M[lower.tri(M, diag = TRUE)]
    vp <- unname(r$fit$vparameters) * r$fit$sigma2
    expect_equal(vp[1:3], packed(D %*% ref$matrices[[1]] %*% D), tolerance = 1e-5, label = label)
    expect_equal(vp[5:7], packed(D %*% ref$matrices[[2]] %*% D), tolerance = 1e-5, label = label)
  }
})

test_that("a logit GLMM with an offset and a Poisson GLMM of mostly zeros equal the converged REML PQL fit", {
  cases <- list(
    list(s = nu_herds(), fixed = p ~ period, random = ~ 1 | herd, family = binomial(), total = "size", offset = "off",
         term = "herd"),
    list(s = nu_rare_counts(), fixed = count ~ spray, random = ~ 1 | field, family = poisson(), term = "field"))
  for (cs in cases) {
    label <- deparse(cs$fixed)
    fit <- lmx_glm_fit(cs$s$o)
    ref <- lmx_pql(cs$fixed, cs$random, cs$family, cs$s$d, weights = if (!is.null(cs$total)) cs$s$d[[cs$total]],
                   offset = if (!is.null(cs$offset)) cs$s$d[[cs$offset]], tol = 1e-13, niter = 100, tight = TRUE)
    expect_identical(fit$converge, 1L, label = label)
    expect_equal(nu_fixed(fit)[names(ref$fixef)], ref$fixef, tolerance = 1e-5, label = label)
    expect_equal(nu_fixed(fit, "variance")[names(ref$fixef)], diag(vcov(ref$fit)), tolerance = 1e-4,
                 check.attributes = FALSE, label = label)
    expect_equal(fit$sigma2, ref$sigma2, tolerance = 1e-5, label = label)
    expect_equal(fit$vparameters[[cs$term]] * fit$sigma2, ref$vc, tolerance = 1e-5, label = label)
    off <- if (!is.null(cs$offset)) cs$s$d[[cs$offset]] else 0
    expect_equal(fit$linear.predictors, as.numeric(fitted(ref$fit)) + off, tolerance = 1e-6, label = label)
  }
})

# glm puts a spray that never finds an insect at -18.5 on the log scale (its estimate has no finite
# optimum); the fit stops with the bounds message instead of reporting such a value.
test_that("a spray with no counts at all stops the Poisson fit with the out-of-bounds message", {
  o <- nu_rare_counts(none = TRUE)$o
  msgs <- character(0)
  err <- lmx_error(withCallingHandlers(lmx_main(o), warning = function(w) {
    msgs <<- c(msgs, conditionMessage(w))
    invokeRestart("muffleWarning")
  }))
  expect_match(err, "Errors in GLM", fixed = TRUE)
  expect_match(msgs, "Aborting GLM fit because predicted values are out of bounds", fixed = TRUE, all = FALSE)
})

test_that("weights from 1e-3 to 1e3 and 10 000 levels of one or two records fit as lme4 and block REML do", {
  skip_if_not_installed("lme4")
  s <- nu_weighted()
  fit <- lmx_main_noted(s$o)
  m <- suppressMessages(lme4::lmer(y ~ T + (1 | B), data = s$d, weights = w, REML = TRUE,
                                   control = lme4::lmerControl(optCtrl = list(ftol_abs = 1e-14, xtol_abs = 1e-12))))
  expect_identical(fit$converge, 1L)
  expect_equal(nu_loglik(fit), as.numeric(logLik(m)), tolerance = 1e-6, scale = 1)
  expect_equal(fit$vparameters[["B"]] * fit$sigma2, as.data.frame(lme4::VarCorr(m))$vcov[1], tolerance = 1e-5)
  beta <- lme4::fixef(m)
  expect_equal(nu_fixed(fit)[names(beta)], beta, tolerance = 1e-6)
  expect_equal(nu_fixed(fit, "variance")[names(beta)], diag(as.matrix(vcov(m))), tolerance = 1e-4,
               check.attributes = FALSE)

  s <- nu_many_levels()
  fit <- lmx_main_noted(s$o)
  X <- model.matrix(~ H, s$d)
  ref <- nu_block_reml(s$d$y, X, s$d$cow)
  expect_identical(attr(fit, "warnings"), character(0))
  expect_identical(fit$converge, 1L)
  expect_equal(nu_loglik(fit), ref$loglik, tolerance = 1e-6, scale = 1)
  expect_equal(c(fit$vparameters[["cow"]], fit$sigma2), c(ref$gamma, ref$s2), tolerance = 1e-5)
  expect_equal(nu_fixed(fit)[colnames(X)], ref$b, tolerance = 1e-6, check.attributes = FALSE)
  expect_equal(nu_fixed(fit, "variance")[colnames(X)], diag(ref$vb), tolerance = 1e-4, check.attributes = FALSE)
})

# lme4 refuses a grouping factor of one level; the fit stops with the singular AI matrix (the
# variance is not identifiable beside the intercept). A one-level fixed factor and a constant
# covariate are aliased with the intercept: their effects are 0 and the fit is lme4's without them.
test_that("one-level factors and constant covariates: a clear stop as random terms, aliased as fixed ones", {
  skip_if_not_installed("lme4")
  s <- nu_weighted()
  d <- transform(s$d, one = factor("a"), x = 2.5)
  expect_error(lme4::lmer(y ~ T + (1 | one), d), "grouping factors must have > 1 sampled level")
  for (random in list(~ one, ~ one + B))
    expect_match(lmx_error(lmx_main(lmx_model(d, y ~ T, random, extra = 5L))),
                 "1 singularities in the Average Information matrix.", fixed = TRUE, label = deparse(random))
  m <- suppressMessages(lme4::lmer(y ~ T + (1 | B), data = d, REML = TRUE,
                                   control = lme4::lmerControl(optCtrl = list(ftol_abs = 1e-14, xtol_abs = 1e-12))))
  for (fixed in list(y ~ one + T, y ~ x + T, y ~ T + x)) {
    label <- deparse(fixed)
    fit <- lmx_main_noted(lmx_model(d, fixed, ~ B, extra = 5L))
    expect_identical(fit$converge, 1L, label = label)
    expect_equal(nu_loglik(fit), as.numeric(logLik(m)), tolerance = 1e-6, scale = 1, label = label)
    b <- nu_fixed(fit)
    expect_identical(unname(b[intersect(c("one", "x"), names(b))]), 0, label = label)
    expect_equal(b[names(lme4::fixef(m))], lme4::fixef(m), tolerance = 1e-6, label = label)
  }
})
