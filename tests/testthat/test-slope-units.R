# A random intercept and slope on a covariate in any units or origin. REML does not depend on the
# units of x: with x = c (Days + b) the optimum is the unit-1 fit's, its REML log-likelihood less
# log c, the fixed slope and the slopes' BLUPs divided by c, the slope's row of G by c. Every fit
# is checked against the unit-1 fit of the same data (and that one against lme4), so a unit that
# changes any answer, or adds a warning, shows here.

slope_units_fit <- function(d, kind, start = NULL, pred = TRUE) {
  cmp <- if (kind == "us") {
    lmx_us_component(start %||% (diag(2) * 0.1))
  } else {
    list(fun = "diag", order = 2, name = "diag", call = "diag(2)", initial = c("diag!1" = 0.1, "diag!2" = 0.1),
         tgamma = c("G", "G"), con = c("P", "P"))
  }
  o <- lmx_group_model(d, y ~ x, c("g", "g:x"), list(cmp, lmx_id_component(d, "g")), maxit = 60L, design = TRUE)
  if (pred) o$pred <- list(classify = "g", vcov = 0L, sed = 0L, parallel = 0L, aliased = 0L, direct = 0L)
  lmx_fit_warnings(o)
}

# The packed G of the fit (user's scale, sigma2 included) and the slope's row and column scaled by c.
slope_units_g <- function(fit, kind, c = 1) {
  g <- if (kind == "us") fit$vparameters[c("us!1:1", "us!2:1", "us!2:2")] * c(1, c, c^2)
       else fit$vparameters[c("diag!1", "diag!2")] * c(1, c^2)
  unname(g) * fit$sigma2
}

test_that("a random intercept and slope on x = c (Days + b) gives the unit-1 fit in every unit", {
  skip_if_not_installed("lme4")
  ss <- lme4::sleepstudy
  for (kind in c("us", "diag")) for (b in c(0, 40)) {
    at <- function(c) data.frame(y = ss$Reaction, g = factor(ss$Subject), x = c * (ss$Days + b))
    one <- slope_units_fit(at(1), kind)
    f1 <- one$fit
    expect_identical(f1$converge, 1L)
    expect_identical(f1$nedf, 178L)
    if (b == 0) {
      # The unit-1 fit itself is lme4's: (1 + Days | Subject), or the uncorrelated pair.
      lf <- if (kind == "us") Reaction ~ Days + (1 + Days | Subject) else Reaction ~ Days + (1 | Subject) + (0 + Days | Subject)
      m <- lme4::lmer(lf, ss, REML = TRUE, control = lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12)))
      expect_equal(nu_loglik(f1), as.numeric(logLik(m)), tolerance = 1e-6, scale = 1)
      vc <- as.data.frame(lme4::VarCorr(m))$vcov
      expect_equal(slope_units_g(f1, kind), if (kind == "us") vc[c(1, 3, 2)] else vc[1:2], tolerance = 1e-5)
    }
    re1 <- f1$coefficients$random
    slope_rows <- grepl(":x$", rownames(re1))
    for (c in 10^(-4:4)) {
      info <- sprintf("%s, x = %g (Days + %g)", kind, c, b)
      r <- slope_units_fit(at(c), kind)
      fit <- r$fit
      # The same fit and the same messages as in unit 1.
      expect_identical(fit$converge, f1$converge, info = info)
      expect_identical(r$msgs, one$msgs, info = info)
      expect_identical(fit$nedf, 178L, info = info)
      expect_identical(fit$nsing, f1$nsing, info = info)
      expect_equal(nu_loglik(fit) + log(c), nu_loglik(f1), tolerance = 1e-6, scale = 1, info = info)
      expect_equal(slope_units_g(fit, kind, c), slope_units_g(f1, kind), tolerance = 1e-6, info = info)
      expect_equal(fit$sigma2, f1$sigma2, tolerance = 1e-6, info = info)
      # Fixed effects and their variances, x's by c; the slopes' BLUPs and their variances likewise.
      fx <- fit$coefficients$fixed
      expect_equal(unname(fx[, "effect"] * c(1, c)), unname(f1$coefficients$fixed[, "effect"]), tolerance = 1e-6,
                   info = info)
      expect_equal(unname(fit$vcoeff$fixed * c(1, c^2)), unname(f1$vcoeff$fixed), tolerance = 1e-6, info = info)
      re <- fit$coefficients$random
      expect_identical(rownames(re), rownames(re1), info = info)
      expect_equal(unname(re[, "effect"] * ifelse(slope_rows, c, 1)), unname(re1[, "effect"]), tolerance = 1e-6,
                   info = info)
      expect_equal(unname(fit$vcoeff$random * ifelse(slope_rows, c^2, 1)), unname(f1$vcoeff$random),
                   tolerance = 1e-6, info = info)
      # What does not depend on the units at all: the fitted values, the Wald tests and the
      # predictions (x at its mean); and the design handed back is the user's.
      expect_equal(fit$linear.predictors, f1$linear.predictors, tolerance = 1e-7, info = info)
      expect_equal(fit$aov, f1$aov, tolerance = 1e-6, info = info)
      expect_equal(fit$predictions$pvals$predicted.value, one$fit$predictions$pvals$predicted.value,
                   tolerance = 1e-7, info = info)
      expect_equal(fit$predictions$pvals$std.error, one$fit$predictions$pvals$std.error, tolerance = 1e-6,
                   info = info)
      # Columns: the response, x, the intercept, the subjects' intercepts, then their slopes.
      on_x <- fit$design_col == 2L | fit$design_col >= 22L
      expect_equal(fit$design_val, ifelse(on_x, c, 1) * f1$design_val, tolerance = 1e-12, info = info)
    }
  }
})

# The other structures over the intercept and slope: chol, ante, corgh and facv. Each spans the 2 x 2
# matrices us spans (facv with one factor and the slope's specific variance held at 0) and takes
# x's units in its own parameters (the slope's row of G by 1 / c: ante's factors of G^-1 l_21 by
# 1 / c and d_2 by c^2, corgh's variance by 1 / c^2, facv's loading by 1 / c), so each must give the
# unit-1 fit in every unit, or the unit-1 fit's failure, named. Started at 0.1 and 0.01 whatever
# the units, ante with x in units of 1e4 aborted 159 below the optimum and corgh stopped
# unconverged 34 below it.
slope_structure <- function(kind) {
  M <- matrix(c(0.1, 0.01, 0.01, 0.1), 2)
  switch(kind,
         chol = , ante = lmx_us_component(M, fun = kind, k = 1),
         corgh = list(fun = "corgh", order = 2, name = "cg", call = "corgh(2)",
                      initial = c("cg!2:1" = 0.01, "cg!var1" = 0.1, "cg!var2" = 0.1), tgamma = c("R", "G", "G"),
                      con = c("U", "P", "P")),
         facv = {
           cmp <- lmx_fa_component(c(0.1, 0.1), c(0.1, 0), fun = "facv")
           cmp$con[4] <- "F"
           cmp
         })
}

# G of the fit (sigma2 included) from the structure's parameters.
slope_structure_g <- function(fit, kind) {
  p <- unname(fit$vparameters[names(slope_structure(kind)$initial)])
  G <- if (kind == "facv") tcrossprod(p[1:2]) + diag(p[3:4]) else lmx_trait_matrix(kind, p, 2)
  G * fit$sigma2
}

test_that("chol, ante, corgh and facv over an intercept and slope on x = c (Days + b) give the unit-1 fit", {
  skip_if_not_installed("lme4")
  ss <- lme4::sleepstudy
  m <- lme4::lmer(Reaction ~ Days + (1 + Days | Subject), ss, REML = TRUE,
                  control = lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12)))
  vc <- unname(unclass(lme4::VarCorr(m)$Subject)[1:2, 1:2])
  for (kind in c("chol", "ante", "corgh", "facv")) for (b in c(0, 40)) {
    at <- function(c) data.frame(y = ss$Reaction, g = factor(ss$Subject), x = c * (ss$Days + b))
    fit_at <- function(c) {
      d <- at(c)
      lmx_fit_warnings(lmx_group_model(d, y ~ x, c("g", "g:x"), list(slope_structure(kind), lmx_id_component(d, "g")),
                                       maxit = 60L))
    }
    one <- fit_at(1)
    f1 <- one$fit
    label <- sprintf("%s, x = Days + %g", kind, b)
    # lme4's optimum wherever x lies: each structure spans the matrices of (1 + x | g), whose
    # optimum does not depend on x's origin. Where the unit-1 fit does not reach it, it must say so.
    # G is compared about Days = 0, where the intercept's variance is read to as many digits as
    # the slope's.
    T <- matrix(c(1, 0, b, 1), 2)
    if (b == 0 || f1$converge == 1L) {
      expect_identical(f1$converge, 1L, label = label)
      expect_identical(one$msgs, character(0), label = label)
      expect_equal(nu_loglik(f1), as.numeric(logLik(m)), tolerance = 1e-6, scale = 1, label = label)
      expect_equal(T %*% slope_structure_g(f1, kind) %*% t(T), vc, tolerance = 1e-5, label = label)
    } else {
      expect_match(one$msgs, "aborted|not converged", all = FALSE, label = label)
    }
    for (c in c(1e-3, 1e4)) {
      r <- fit_at(c)
      lab <- paste(label, "times", c)
      expect_identical(r$fit$converge, f1$converge, label = lab)
      if (f1$converge != 1L) {
        expect_match(r$msgs, "aborted|not converged", all = FALSE, label = lab)
        next
      }
      expect_identical(r$msgs, one$msgs, label = lab)
      expect_equal(nu_loglik(r$fit) + log(c), nu_loglik(f1), tolerance = 1e-6, scale = 1, label = lab)
      C <- diag(c(1, c))
      expect_equal(T %*% C %*% slope_structure_g(r$fit, kind) %*% C %*% t(T), T %*% slope_structure_g(f1, kind) %*% t(T),
                   tolerance = 1e-5, label = lab)
    }
  }
})

# Cases that failed beside lme4 with x in its units: the reference is lme4 on x centred and in units
# of its spread (the same model), its REML log-likelihood less the log of the spread.
slope_case_reference <- function(d) {
  s <- sd(d$x)
  d$xs <- (d$x - mean(d$x)) / s
  f <- if (is.null(d$B)) y ~ xs + (1 + xs | g) else y ~ xs + (1 + xs | g) + (1 | B)
  ctrl <- lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e5),
                            check.conv.singular = "ignore")
  m <- suppressWarnings(suppressMessages(lme4::lmer(f, d[!is.na(d$y), ], REML = TRUE, control = ctrl)))
  list(loglik = as.numeric(logLik(m)) - log(s), p = nrow(lme4::getME(m, "X")) - ncol(lme4::getME(m, "X")))
}

test_that("random slopes on x in units of 1e4, 100 or 1e-3 reach lme4's optimum with the unit-1 fit's messages", {
  skip_if_not_installed("lme4")
  at_one <- "has a correlation at +1 or -1 (|r| = 1.000000): converged on the boundary of the parameter space"
  cases <- list(
    # x in units of 1e4, 5 subjects: x's effect was taken as aliased (nedf 58), converge 1.
    list(file = "large-units-silent", rank_one = TRUE),
    # x 3 spreads from zero: the matrix about x = 0 has a correlation of -0.9998, about the mean
    # 0.06; the update entered its rank-one form although the optimum is inside.
    list(file = "decrease-then-converged", rank_one = FALSE),
    # x in units of 100, its optimum at rank one.
    list(file = "rank-one-exit-b", rank_one = TRUE))
  for (cs in cases) {
    d <- read.csv(test_path("fixtures", "slopes", paste0(cs$file, ".csv")), stringsAsFactors = TRUE)
    ref <- slope_case_reference(d)
    for (unit in c(1, 1e-3, 1e4)) {
      info <- paste(cs$file, "x times", unit)
      d$x <- d$x * unit
      r <- slope_units_fit(d, "us", pred = FALSE)
      d$x <- d$x / unit
      expect_identical(r$fit$converge, 1L, info = info)
      expect_identical(r$fit$nedf, ref$p, info = info)
      # lme4's own optimum at rank one holds a variance of some 1e-7, not 0; ours is the likelihood
      # of the matrix returned, a hair inside the boundary (within 7e-6 of lme4's).
      ll <- nu_loglik(r$fit) + log(unit)
      expect_gt(ll, ref$loglik - 1e-5, label = info)
      expect_lt(ll, ref$loglik + 1e-5, label = info)
      if (cs$rank_one) {
        expect_length(r$msgs, 1)
        expect_match(r$msgs, at_one, fixed = TRUE, all = FALSE, info = info)
      } else {
        expect_identical(r$msgs, character(0), info = info)
      }
    }
  }
})

test_that("a slope's variance fixed by the user keeps its value in every unit", {
  skip_if_not_installed("lme4")
  ss <- lme4::sleepstudy
  fits <- lapply(c(1, 100, 1e-3), function(c) {
    d <- data.frame(y = ss$Reaction, g = factor(ss$Subject), x = c * ss$Days)
    dg <- list(fun = "diag", order = 2, name = "diag", call = "diag(2)",
               initial = c("diag!1" = 0.1, "diag!2" = 0.05 / c^2), tgamma = c("G", "G"), con = c("P", "F"))
    r <- lmx_fit_warnings(lmx_group_model(d, y ~ x, c("g", "g:x"), list(dg, lmx_id_component(d, "g")), maxit = 60L))
    expect_identical(r$fit$converge, 1L)
    expect_identical(unname(r$fit$vparameters.con[["diag!2"]]), "F")
    c(ll = nu_loglik(r$fit) + log(c), g1 = r$fit$vparameters[["diag!1"]], g2 = r$fit$vparameters[["diag!2"]] * c^2)
  })
  for (f in fits) {
    expect_equal(f[["g2"]], 0.05, tolerance = 1e-12)
    expect_equal(f, fits[[1]], tolerance = 1e-7)
  }
  # The same model in lme4: the slope's variance fixed at 0.05 sigma2 (theta = sqrt(0.05)).
  dev <- lme4::lmer(Reaction ~ Days + (1 | Subject) + (0 + Days | Subject), ss, REML = TRUE, devFunOnly = TRUE)
  best <- optimize(function(a) dev(c(a, sqrt(0.05))), c(0, 10), tol = 1e-10)
  expect_equal(fits[[1]][["ll"]], -best$objective / 2, tolerance = 1e-6, scale = 1)
})
