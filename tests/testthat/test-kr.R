# Kenward-Roger denominator df ("denDF" 6, algebraic derivatives): "denDF" and the scaled F of
# every fixed term against the dense formulas of helper-kr.R at the fit's own variance
# parameters with the average information (the information the fit itself uses), for the
# incremental tests and, with "ssType" 1, the conditional ones. The same dense code with the
# expected information reproduces pbkrtest, which pins the reference.

kr_fit <- function(d, fixed, random, denDF = 6L, ...) {
  # Extra cycles bring the parameters to where the dense reference and the fit agree to 1e-10.
  lmx_main(lmx_model(d, fixed, random, denDF = denDF, extra = 15L, maxit = 80L, ...))
}

# Variance components of the fit (random terms in order, then the residual) and their designs.
kr_components <- function(fit, d, random) {
  labels <- attr(terms(random), "term.labels")
  Zs <- lapply(labels, function(l) {
    f <- strsplit(l, ":")[[1]]
    g <- interaction(d[f], drop = TRUE)
    model.matrix(~ 0 + g)
  })
  list(Zs = Zs, s = c(unname(fit$vparameters[labels]) * fit$sigma2, fit$sigma2))
}

# `tests`: per term the fixed formula of the model the test is made in; the tested columns are
# the term's own. Compares denDF (capped at nedf) to 1e-5 relative and the scaled F to 1e-6.
expect_kr <- function(fit, d, random, fixed, tests, column) {
  comp <- kr_components(fit, d, random)
  Xfull <- model.matrix(fixed, d)
  for (term in names(tests)) {
    X <- model.matrix(tests[[term]], d)
    cols <- if (term == "(Intercept)") 1 else which(attr(X, "assign") == match(term, attr(terms(tests[[term]]), "term.labels")))
    k <- kr_dense(d[[all.vars(fixed)[1]]], X, cols, comp$Zs, comp$s, "average", Xfull)
    expect_equal(fit$aov[term, "denDF"], min(k$df, fit$nedf), tolerance = 1e-5, label = paste("denDF of", term))
    expect_equal(fit$aov[term, column], k$lambda * k$F, tolerance = 1e-6, label = paste(column, "of", term))
  }
}

# Split plot: Oats with nitrogen as a factor, varieties on whole plots; three plots dropped.
split_plot <- function() {
  d <- as.data.frame(nlme::Oats)
  d <- data.frame(yield = d$yield, V = factor(as.character(d$Variety)), N = factor(d$nitro),
                  Block = factor(as.character(d$Block)))
  d[-c(5, 30, 61), ]
}

# Unbalanced blocks, a factor and a covariate that varies within and between blocks.
covariate_data <- function() {
  set.seed(5)
  d <- data.frame(Block = factor(rep(1:7, times = c(3, 5, 4, 6, 2, 5, 4))))
  d$A <- factor(sample(c("a1", "a2", "a3"), nrow(d), TRUE))
  d$x <- round(rnorm(nrow(d)) + as.integer(d$Block) / 3, 2)
  d$y <- 1 + 0.5 * d$x + rnorm(7)[d$Block] + (d$A == "a2") + rnorm(nrow(d))
  d
}

test_that("a split plot's incremental and conditional tests carry the Kenward-Roger df and scale", {
  d <- split_plot()
  random <- ~ Block + Block:V
  fit <- kr_fit(d, yield ~ V + N + V:N, random)
  expect_identical(fit$converge, 1L)
  expect_kr(fit, d, random, yield ~ V * N,
            list("(Intercept)" = yield ~ 1, V = yield ~ V, N = yield ~ V + N, "V:N" = yield ~ V * N), "Finc")
  fit <- kr_fit(d, yield ~ V + N + V:N, random, ssType = 1L)
  expect_kr(fit, d, random, yield ~ V * N,
            list(V = yield ~ V + N, N = yield ~ V + N, "V:N" = yield ~ V * N), "Fcon")
  # The whole-plot factor is tested against the whole-plot stratum: few df, far below nedf.
  expect_lt(fit$aov["V", "denDF"], 12)
  expect_gt(fit$aov["N", "denDF"], 35)
})

test_that("an unbalanced one-way random model gives the intercept its Kenward-Roger df", {
  set.seed(2)
  d <- data.frame(g = factor(rep(1:6, times = c(2, 7, 3, 5, 1, 4))))
  d$y <- 3 + rnorm(6, sd = 1.5)[d$g] + rnorm(nrow(d))
  for (ss in 0:1) {
    fit <- kr_fit(d, y ~ 1, ~ g, ssType = ss)
    expect_kr(fit, d, ~ g, y ~ 1, list("(Intercept)" = y ~ 1), "Finc")
    expect_false(isTRUE(all.equal(fit$aov["(Intercept)", "denDF"], round(fit$aov["(Intercept)", "denDF"]))))
  }
})

test_that("a model with a covariate: incremental and conditional Kenward-Roger tests", {
  d <- covariate_data()
  fit <- kr_fit(d, y ~ A + x, ~ Block)
  expect_kr(fit, d, ~ Block, y ~ A + x, list("(Intercept)" = y ~ 1, A = y ~ A, x = y ~ A + x), "Finc")
  fit <- kr_fit(d, y ~ A + x, ~ Block, ssType = 1L)
  expect_kr(fit, d, ~ Block, y ~ A + x, list(A = y ~ A + x, x = y ~ A + x), "Fcon")
  # Probabilities from the scaled F and the df.
  expect_equal(fit$aov["A", "Fprob"], pf(fit$aov["A", "Fcon"], 2, fit$aov["A", "denDF"], lower.tail = FALSE),
               tolerance = 1e-8)
})

test_that("a residual scale slot started away from 1 is still the profiled scale for both methods", {
  set.seed(2)
  d <- data.frame(g = factor(rep(1:6, times = c(2, 7, 3, 5, 1, 4))))
  d$y <- 3 + rnorm(6, sd = 1.5)[d$g] + rnorm(nrow(d))
  for (method in c(6L, 1L)) {
    o <- lmx_model(d, y ~ 1, ~ g, denDF = method, extra = 15L, maxit = 80L)
    o$resid$units[[1]]$initial <- c("units!R" = 2)
    fit <- lmx_main(o)
    # V = sigma2 (gamma Z Z' + 2 I): the slot's 2 multiplies the residual matrix.
    expect_equal(unname(fit$vparameters["units!R"]), 2)
    s <- c(fit$vparameters[["g"]], 2) * fit$sigma2
    k <- kr_dense(d$y, matrix(1, nrow(d), 1), 1, list(model.matrix(~ 0 + g, d)), s, "average")
    expect_equal(fit$aov["(Intercept)", "denDF"], k$df, tolerance = 1e-5, label = paste("denDF, method", method))
    expect_equal(fit$aov["(Intercept)", "Finc"], k$lambda * k$F, tolerance = 1e-6,
                 label = paste("Finc, method", method))
  }
})

test_that("with the expected information the dense reference reproduces pbkrtest", {
  skip_if_not_installed("pbkrtest")
  skip_if_not_installed("lme4")
  d <- covariate_data()
  m <- lme4::lmer(y ~ A + x + (1 | Block), d, REML = TRUE,
                  control = lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12)))
  vc <- as.data.frame(lme4::VarCorr(m))
  Z <- model.matrix(~ 0 + Block, d)
  X <- model.matrix(~ A + x, d)
  for (term in c("x", "A")) {
    kr <- pbkrtest::KRmodcomp(m, update(m, as.formula(paste(". ~ . -", term))))$stats
    k <- kr_dense(d$y, X, which(attr(X, "assign") == match(term, c("A", "x"))), list(Z), vc$vcov, "expected")
    expect_equal(k$df, kr$ddf, tolerance = 1e-6, label = paste("pbkrtest ddf of", term))
    expect_equal(k$lambda, kr$F.scaling, tolerance = 1e-6, label = paste("pbkrtest scaling of", term))
  }
})

test_that("one variance parameter: every term gets nedf and the unscaled F", {
  d <- covariate_data()
  fit <- lmx_main(lmx_model(d, y ~ A + x, NULL, denDF = 6L))
  lmfit <- lm(y ~ A + x, d)
  expect_equal(unname(fit$aov[, "denDF"]), rep(lmfit$df.residual, 3))
  expect_equal(unname(fit$aov[c("A", "x"), "Finc"]), anova(lmfit)[c("A", "x"), "F value"], tolerance = 1e-8)
})

test_that("the precision table of the variance parameters holds the strata's df and mean squares", {
  d <- as.data.frame(nlme::Oats)
  d <- data.frame(yield = d$yield, Variety = factor(as.character(d$Variety)), nitro = d$nitro,
                  Block = factor(as.character(d$Block)))
  fit <- kr_fit(d, yield ~ Variety + nitro, ~ Block)
  a <- fit$appstvar
  expect_identical(dimnames(a), list(c("Block", "units!R"), c("Term", "df", "Variance", "Block", "units!R")))
  # Balanced blocks: the df of the block and residual strata, and their mean squares.
  av <- anova(lm(yield ~ Block + Variety + nitro, d))
  expect_equal(unname(a[, "df"]), c(5, 63), tolerance = 1e-4)
  expect_equal(unname(a[, "Variance"]), av[c("Block", "Residuals"), "Mean Sq"], tolerance = 1e-6)
  expect_equal(unname(a[, "Term"]), c(1, 2))
})

test_that("a structure without an algebraic derivative gets its df by refitting", {
  set.seed(4)
  df <- data.frame(pos = 1:30, x = rnorm(30))
  df$y <- df$x + cumsum(rnorm(30, sd = 0.5))
  expect_output(fit <- lmx_main(lmx_spatial_objects(df, "exp", c("pos!pow" = 0.5), denDF = 6L, extra = 15L,
                                                    maxit = 80L)),
                "Algebraic derivatives for denominator df not available")
  expect_identical(fit$converge, 1L)
  # V = s2 R(phi), R = phi^|i - j|: derivatives in (phi, s2).
  phi <- unname(fit$vparameters["pos!pow"])
  D <- abs(outer(df$pos, df$pos, "-"))
  R <- phi^D
  Vd <- list(fit$sigma2 * D * phi^(D - 1), R)
  X <- model.matrix(~ x, df)
  for (term in c("(Intercept)", "x")) {
    cols <- if (term == "x") 2 else 1
    Xt <- if (term == "x") X else X[, 1, drop = FALSE]
    k <- kr_dense_v(df$y, Xt, cols, fit$sigma2 * R, Vd, "average", X)
    expect_equal(fit$aov[term, "denDF"], min(k$df, fit$nedf), tolerance = 1e-5, label = paste("denDF of", term))
    expect_equal(fit$aov[term, "Finc"], k$lambda * k$F, tolerance = 1e-6, label = paste("Finc of", term))
  }
})

test_that("the refit method gives the algebraic method's df and scale", {
  d <- split_plot()
  random <- ~ Block + Block:V
  for (ss in 0:1) {
    f6 <- kr_fit(d, yield ~ V + N + V:N, random, ssType = ss)
    f1 <- kr_fit(d, yield ~ V + N + V:N, random, ssType = ss, denDF = 1L)
    column <- if (ss == 0) "Finc" else "Fcon"
    expect_equal(f1$aov[, "denDF"], f6$aov[, "denDF"], tolerance = 1e-6, label = paste("denDF, ssType", ss))
    expect_equal(f1$aov[, column], f6$aov[, column], tolerance = 1e-7, label = paste(column, "ssType", ss))
    # The refits leave the fit's own results as they were.
    for (x in c("loglik", "sigma2", "vparameters", "ai", "coefficients", "vcoeff", "residuals", "nedf"))
      expect_identical(f1[[x]], f6[[x]], label = x)
  }
  # An empty cell leaves one A:B effect aliased: the refitted inverses lose that equation as Phi
  # does.
  set.seed(11)
  d <- expand.grid(rep = 1:4, B = factor(c("b1", "b2")), A = factor(c("a1", "a2", "a3")))
  d$Block <- factor(rep(1:6, length.out = nrow(d)))
  d$y <- 1 + 0.4 * as.integer(d$A) + rnorm(6, sd = 0.7)[d$Block] + rnorm(nrow(d))
  d <- d[!(d$A == "a3" & d$B == "b2"), ]
  f6 <- kr_fit(d, y ~ A + B + A:B, ~ Block, ssType = 1L)
  f1 <- kr_fit(d, y ~ A + B + A:B, ~ Block, ssType = 1L, denDF = 1L)
  expect_identical(unname(f1$aov["A:B", "df"]), 1)
  expect_equal(f1$aov[, "denDF"], f6$aov[, "denDF"], tolerance = 1e-6)
  expect_equal(f1$aov[, "Fcon"], f6$aov[, "Fcon"], tolerance = 1e-7)
  d <- covariate_data()
  fit <- kr_fit(d, y ~ A + x, ~ Block, denDF = 1L)
  expect_kr(fit, d, ~ Block, y ~ A + x, list("(Intercept)" = y ~ 1, A = y ~ A, x = y ~ A + x), "Finc")
})

test_that("a known-matrix term gets the dense Kenward-Roger df by refitting", {
  o <- lmx_known_objects(shift_y = TRUE)
  o$opts[c("denDF", "extra", "maxit")] <- list(0L, 15L, 80L)
  expect_warning(fit <- lmx_main(o), "Algebraic derivatives for denominator df not available")
  expect_identical(fit$converge, 1L)
  d <- o$data
  K <- o$known$obj$K
  Z <- model.matrix(~ 0 + Block, d)
  n <- nrow(d)
  Vd <- list(Z %*% K %*% t(Z), diag(n))
  s <- c(unname(fit$vparameters["Block"]) * fit$sigma2, fit$sigma2)
  X <- model.matrix(~ Site + x, d)
  tests <- list("(Intercept)" = 1, Site = 1:3, x = 1:4)
  cols <- list("(Intercept)" = 1, Site = 2:3, x = 4)
  for (term in names(tests)) {
    Xt <- X[, tests[[term]], drop = FALSE]
    k <- kr_dense_v(d$y, Xt, cols[[term]], Reduce(`+`, Map(`*`, s, Vd)), Vd, "average", X)
    expect_equal(fit$aov[term, "denDF"], min(k$df, fit$nedf), tolerance = 1e-5, label = paste("denDF of", term))
    expect_equal(fit$aov[term, "Finc"], k$lambda * k$F, tolerance = 1e-6, label = paste("Finc of", term))
  }
  expect_lt(fit$aov["(Intercept)", "denDF"], 20)
  # The known matrix's scale held fixed: no refit for it, no share in the df, which are those of
  # the one free parameter.
  o <- lmx_known_objects(shift_y = TRUE, con = "F", initial = 0.5)
  o$opts[c("denDF", "extra", "maxit")] <- list(1L, 5L, 40L)
  fit <- lmx_main(o)
  H <- 0.5 * Z %*% K %*% t(Z) + diag(n)
  k <- kr_dense_v(o$data$y, X, 4, fit$sigma2 * H, list(H), "average", X)
  expect_equal(fit$aov["x", "denDF"], k$df, tolerance = 1e-6)
  expect_equal(fit$aov["x", "Finc"], k$lambda * k$F, tolerance = 1e-6)
})

test_that("9999 equations still form the derivatives; 10000 give a warning and NA denDF", {
  one_way <- function(levels) {
    set.seed(1)
    d <- data.frame(g = factor(c(seq_len(levels), sample(levels, 10000 - levels))))
    d$y <- rnorm(levels)[d$g] + rnorm(10000)
    lmx_model(d, y ~ 1, ~ g, denDF = 6L, maxit = 10L)
  }
  fit <- lmx_main(one_way(9997L))  # response, intercept and 9997 effects
  expect_gt(fit$aov["(Intercept)", "denDF"], 0)
  r <- lmx_fit_warnings(one_way(9998L))
  expect_match(r$msgs, "Failed to allocate workspace for calculation of Denominator", fixed = TRUE, all = FALSE)
  expect_match(r$msgs, "Degrees of Freedom by algebraic derivatives.", fixed = TRUE, all = FALSE)
  expect_identical(r$fit$aov["(Intercept)", "denDF"], NA_real_)
  expect_gt(r$fit$aov["(Intercept)", "Finc"], 0)
})

# The derivative matrices of 120 fixed levels do not fit a workspace of 1e5: the request is given
# up after the fit, with a warning, and the Wald statistics are the incremental ones (checked
# against the dense formula at the fit's own parameters).
test_that("a Kenward-Roger request the workspace cannot hold warns and leaves NA denominator df", {
  set.seed(2)
  d <- data.frame(F = factor(rep(1:120, each = 3)), Block = factor(rep(1:30, 12)))
  d$y <- rnorm(120)[d$F] + rnorm(30)[d$Block] + rnorm(360)
  r <- lmx_fit_warnings(lmx_model(d, y ~ F, ~ Block, denDF = 6L, extra = 3L, workspace = 1e5, pworkspace = 1e5))
  fit <- r$fit
  expect_identical(fit$converge, 1L)
  expect_match(r$msgs, "Failed to allocate workspace for calculation of Denominator", fixed = TRUE, all = FALSE)
  expect_identical(unname(fit$aov[, "denDF"]), c(NA_real_, NA_real_))
  Z <- model.matrix(~ 0 + Block, d)
  Hi <- solve(fit$vparameters[["Block"]] * tcrossprod(Z) + diag(nrow(d)))
  P <- function(X) Hi - Hi %*% X %*% solve(crossprod(X, Hi %*% X), crossprod(X, Hi))
  X1 <- matrix(1, nrow(d), 1)
  X <- model.matrix(~ F, d)
  expect_equal(fit$aov["(Intercept)", "Finc"], sum(Hi %*% d$y)^2 / sum(Hi) / fit$sigma2, tolerance = 1e-6)
  expect_equal(fit$aov["F", "Finc"], drop(crossprod(d$y, (P(X1) - P(X)) %*% d$y)) / 119 / fit$sigma2, tolerance = 1e-6)
})

test_that("a model of 10000 equations or more gets its df by refitting when the method is left to the fit", {
  set.seed(3)
  d <- data.frame(g = factor(rep(seq_len(10000), times = sample(1:3, 10000, TRUE))))
  d$y <- 2 + rnorm(10000, sd = 0.8)[d$g] + rnorm(nrow(d))
  fit <- lmx_main(lmx_model(d, y ~ 1, ~ g, denDF = 0L, extra = 15L, maxit = 80L))
  expect_identical(fit$converge, 1L)
  k <- kr_one_way(d$y, as.integer(d$g), fit$vparameters[["g"]] * fit$sigma2, fit$sigma2)
  expect_equal(fit$aov["(Intercept)", "denDF"], k$df, tolerance = 1e-5)
  expect_equal(fit$aov["(Intercept)", "Finc"], k$F, tolerance = 1e-6)
  # The block-by-block reference is the dense one on a small case.
  d <- data.frame(g = factor(rep(1:6, times = c(2, 7, 3, 5, 1, 4))), y = rnorm(22) + rep(rnorm(6), c(2, 7, 3, 5, 1, 4)))
  k <- kr_one_way(d$y, as.integer(d$g), 1.3, 0.8)
  kd <- kr_dense(d$y, matrix(1, nrow(d), 1), 1, list(model.matrix(~ 0 + g, d)), c(1.3, 0.8))
  expect_equal(c(k$df, k$F), c(kd$df, kd$lambda * kd$F), tolerance = 1e-10)
})

test_that("a multi-trait model gets the dense Kenward-Roger df by refitting", {
  set.seed(21)
  n <- 25
  df <- data.frame(x = round(rnorm(n), 2))
  E <- matrix(rnorm(2 * n), n) %*% chol(matrix(c(1, 0.6, 0.6, 1.5), 2))
  df$y1 <- 1 + 0.5 * df$x + E[, 1]
  df$y2 <- 2 - 0.3 * df$x + E[, 2]
  o <- lmx_mv_model(df, c("y1", "y2"), R = diag(2), fixed = ~ trait + trait:x, denDF = 1L, maxit = 60L,
                    extra = 10L)
  fit <- lmx_main(o)
  expect_identical(fit$converge, 1L)
  # V = I (x) R, the records of a unit together, traits fastest; derivatives in the elements of R.
  R <- matrix(fit$vparameters[c("trait!1:1", "trait!2:1", "trait!2:1", "trait!2:2")], 2)
  y <- c(t(cbind(df$y1, df$y2)))
  I <- diag(n)
  Vd <- lapply(list(c(1, 0, 0, 0), c(0, 1, 1, 0), c(0, 0, 0, 1)), function(e) kronecker(I, matrix(e, 2)))
  trait <- rep(1:2, n)
  x <- rep(df$x, each = 2)
  X <- cbind(trait == 1, trait == 2, (trait == 1) * x, (trait == 2) * x) + 0
  for (term in c("trait", "trait:x")) {
    k <- if (term == "trait") kr_dense_v(y, X[, 1:2], 1:2, kronecker(I, R), Vd, "average", X)
         else kr_dense_v(y, X, 3:4, kronecker(I, R), Vd, "average", X)
    expect_equal(fit$aov[term, "denDF"], min(k$df, fit$nedf), tolerance = 1e-5, label = paste("denDF of", term))
    expect_equal(fit$aov[term, "Finc"], k$lambda * k$F, tolerance = 1e-6, label = paste("Finc of", term))
  }
  # Complete records and an unstructured residual: the slopes' test is Hotelling's exact F, with
  # n - 2 predictors - 2 traits + 1 df.
  expect_equal(fit$aov["trait:x", "denDF"], n - 2 - 2 + 1, tolerance = 1e-6)
})

test_that("unstructured and diagonal matrices over environments get the dense df by algebraic derivatives", {
  set.seed(11)
  ne <- 3
  d <- expand.grid(rep = 1:2, geno = factor(1:15), env = factor(paste0("E", 1:ne)))
  u <- t(chol(matrix(c(1, 0.6, 0.3, 0.6, 1.5, 0.8, 0.3, 0.8, 2), 3))) %*% matrix(rnorm(ne * 15), ne)
  d$y <- c(10, 12, 14)[d$env] + u[cbind(as.integer(d$env), as.integer(d$geno))] + rnorm(nrow(d))
  d <- d[-c(3, 17, 40, 61, 77), c("y", "geno", "env")]
  ie <- as.integer(d$env)
  same <- outer(as.integer(d$geno), as.integer(d$geno), "==")
  pairs <- list(us = Filter(function(p) p[2] <= p[1], lapply(1:9, function(k) c((k - 1) %/% 3 + 1, (k - 1) %% 3 + 1))),
                diag = lapply(1:3, function(i) c(i, i)))
  pairs$us <- pairs$us[order(sapply(pairs$us, `[`, 1), sapply(pairs$us, `[`, 2))]
  for (fun in c("us", "diag")) {
    o <- lmx_model(d, y ~ env, ~ env:geno, extra = 15L, maxit = 80L, denDF = 6L, ssType = 1L)
    attr(o$data, "model.terms")$random$Vars$env$FunGroup <- fun
    init <- if (fun == "us") lmx_us_component(diag(3) * 0.5, name = "env")
            else list(initial = setNames(rep(0.5, 3), paste0("env!", 1:3)), tgamma = rep("G", 3), con = rep("P", 3))
    o$G <- list(`env:geno` = list(variance = list(model = "str", size = 45L, initial = NA),
                                  env = list(initial = init$initial, tgamma = init$tgamma, con = init$con)))
    out <- capture.output(fit <- lmx_main(o))
    expect_false(any(grepl("Algebraic derivatives", out)), label = paste(fun, "without the refit"))
    expect_identical(fit$converge, 1L)
    # The parameters in their order, as variance components; V = same-genotype blocks of G + s_e I.
    g <- unname(fit$vparameters[seq_along(pairs[[fun]])]) * fit$sigma2
    G <- matrix(0, 3, 3)
    Vd <- list()
    for (k in seq_along(pairs[[fun]])) {
      p <- pairs[[fun]][[k]]
      G[p[1], p[2]] <- G[p[2], p[1]] <- g[k]
      Vd[[k]] <- same * (outer(ie == p[1], ie == p[2]) | outer(ie == p[2], ie == p[1]))
    }
    Vd[[length(Vd) + 1]] <- diag(nrow(d))
    V <- same * G[ie, ie] + fit$sigma2 * fit$vparameters[["units!R"]] * diag(nrow(d))
    X <- model.matrix(~ env, d)
    for (term in c("(Intercept)", "env")) {
      k <- if (term == "env") kr_dense_v(d$y, X, 2:3, V, Vd, "average", X)
           else kr_dense_v(d$y, X[, 1, drop = FALSE], 1, V, Vd, "average", X)
      expect_equal(fit$aov[term, "denDF"], k$df, tolerance = 1e-5, label = paste(fun, "denDF of", term))
      expect_equal(fit$aov[term, "Fcon"], k$lambda * k$F, tolerance = 1e-6, label = paste(fun, "Fcon of", term))
    }
  }
})

test_that("a correlation structure over environments gets the dense df by algebraic derivatives", {
  set.seed(11)
  d <- expand.grid(rep = 1:2, geno = factor(1:15), env = factor(paste0("E", 1:4)))
  d$y <- c(10, 12, 14, 13)[d$env] + rnorm(15)[d$geno] + rnorm(nrow(d))
  d <- d[-c(3, 17, 40, 61, 77), c("y", "geno", "env")]
  o <- lmx_model(d, y ~ env, ~ env:geno, extra = 15L, maxit = 80L, denDF = 6L)
  attr(o$data, "model.terms")$random$Vars$env$FunGroup <- "ar1v"
  o$G <- list(`env:geno` = list(variance = list(model = "str", size = 60L, initial = NA),
                                env = list(initial = c("env!cor" = 0.3, "env!var" = 0.5), tgamma = c("R", "G"),
                                           con = c("U", "U"))))
  out <- capture.output(fit <- lmx_main(o))
  expect_false(any(grepl("Algebraic derivatives", out)))
  expect_identical(fit$converge, 1L)
  # G = v rho^|i - j| over environments within a genotype; derivatives in (rho, v, s_e).
  rho <- fit$vparameters[["env!cor"]]
  v <- fit$vparameters[["env!var"]] * fit$sigma2
  ie <- as.integer(d$env)
  same <- outer(as.integer(d$geno), as.integer(d$geno), "==")
  D <- abs(outer(ie, ie, "-"))
  V <- same * v * rho^D + fit$sigma2 * diag(nrow(d))
  Vd <- list(same * v * D * rho^pmax(D - 1, 0), same * rho^D, diag(nrow(d)))
  X <- model.matrix(~ env, d)
  for (term in c("(Intercept)", "env")) {
    k <- if (term == "env") kr_dense_v(d$y, X, 2:4, V, Vd, "average", X)
         else kr_dense_v(d$y, X[, 1, drop = FALSE], 1, V, Vd, "average", X)
    expect_equal(fit$aov[term, "denDF"], k$df, tolerance = 1e-5, label = paste("denDF of", term))
    expect_equal(fit$aov[term, "Finc"], k$lambda * k$F, tolerance = 1e-6, label = paste("Finc of", term))
  }
})

# Genotypes in three environments, five records dropped; a random term over environments and
# genotypes whose environment factor is the heterogeneous-variance form `fun`, first or last in
# `term`.
het_env_data <- function() {
  set.seed(11)
  d <- expand.grid(rep = 1:2, geno = factor(1:15), env = factor(paste0("E", 1:3)))
  u <- t(chol(matrix(c(1, 0.6, 0.3, 0.6, 1.5, 0.8, 0.3, 0.8, 2), 3))) %*% matrix(rnorm(45), 3)
  d$y <- c(10, 12, 14)[d$env] + u[cbind(as.integer(d$env), as.integer(d$geno))] + rnorm(nrow(d))
  d[-c(3, 17, 40, 61, 77), c("y", "geno", "env")]
}

het_env_names <- function(fun) {
  list(cor = if (fun == "corgh") paste0("env!", c("E2:E1", "E3:E1", "E3:E2")) else "env!cor", var = paste0("env!E", 1:3))
}

# `resid`: a residual variance held at that value (NULL: the scale is estimated).
het_env_fit <- function(d, fun, term, method, ss, extra = 15L, resid = NULL) {
  nm <- het_env_names(fun)
  nr <- length(nm$cor)
  o <- lmx_model(d, y ~ env, as.formula(paste("~", term)), extra = extra, maxit = 80L, denDF = method, ssType = ss)
  if (!is.null(resid)) {
    o$resid$units[[1]]$con <- "F"
    o$resid$units[[1]]$initial[] <- resid
  }
  attr(o$data, "model.terms")$random$Vars$env$FunGroup <- fun
  o$G <- setNames(list(list(variance = list(model = "str", size = 45L, initial = NA),
                            env = list(initial = setNames(c(rep(0.3, nr), rep(0.5, 3)), c(nm$cor, nm$var)),
                                       tgamma = c(rep("R", nr), rep("V", 3)), con = c(rep("U", nr), rep("P", 3))))),
                  term)
  out <- capture.output(fit <- lmx_main(o))
  attr(fit, "output") <- out
  fit
}

# Dense df, scaled F and Wald F of the two tests at the parameters `vp` (named) and scale s2: V =
# the same-genotype blocks of S R S over environments + s2 I; with `resid`, + resid I held fixed
# instead.
het_env_dense <- function(d, fun, vp, s2, resid = NULL) {
  nm <- het_env_names(fun)
  ie <- as.integer(d$env)
  same <- outer(as.integer(d$geno), as.integer(d$geno), "==")
  cr <- kr_het_corr(fun, unname(vp[nm$cor]), 3)
  het <- kr_het_form(cr$R, cr$dR, unname(vp[nm$var]) * s2)
  V <- same * het$G[ie, ie] + (if (is.null(resid)) s2 else resid) * diag(nrow(d))
  Vd <- c(lapply(het$d, function(D) same * D[ie, ie]), if (is.null(resid)) list(diag(nrow(d))))
  X <- model.matrix(~ env, d)
  lapply(list("(Intercept)" = kr_dense_v(d$y, X[, 1, drop = FALSE], 1, V, Vd, "average", X),
              env = kr_dense_v(d$y, X, 2:3, V, Vd, "average", X)),
         function(k) c(df = k$df, F = k$lambda * k$F, wald = k$F))
}

test_that("heterogeneous-variance forms over environments get the dense df by both methods", {
  d <- het_env_data()
  # The form's factor first or last in its term; conditional or incremental tests.
  cases <- list(list(fun = "corh", term = "env:geno", ss = 1L), list(fun = "ar1h", term = "geno:env", ss = 0L),
                list(fun = "corgh", term = "env:geno", ss = 1L))
  for (cs in cases) for (method in c(6L, 1L)) {
    label <- paste(cs$fun, "method", method)
    fit <- het_env_fit(d, cs$fun, cs$term, method, cs$ss)
    expect_false(any(grepl("Algebraic derivatives", attr(fit, "output"))), label = label)
    expect_identical(fit$converge, 1L)
    expect_identical(fit$vparameters[["units!R"]], 1)
    k <- het_env_dense(d, cs$fun, fit$vparameters, fit$sigma2)
    column <- if (cs$ss == 1L) "Fcon" else "Finc"
    for (term in names(k)) {
      expect_equal(fit$aov[term, "denDF"], k[[term]][["df"]], tolerance = 1e-5, label = paste(label, "denDF of", term))
      expect_equal(fit$aov[term, column], k[[term]][["F"]], tolerance = 1e-6, label = paste(label, column, "of", term))
    }
  }
})

test_that("both methods form the df at the parameters of the fit's last pass, which are those reported", {
  d <- het_env_data()
  # Without extra cycles the last update still moves the parameters some 1e-5. Trace column j
  # holds the parameters after cycle j's update, the last column those reported: the last pass
  # used the column before the last cycle's, and the fit reports exactly those (the update's move
  # past them is no point any likelihood has seen).
  for (method in c(6L, 1L)) {
    fit <- het_env_fit(d, "corh", "env:geno", method, 1L, extra = 0L)
    tr <- fit$trace
    used <- tr[, ncol(tr) - 2]
    expect_identical(unname(used[names(fit$vparameters)]), unname(fit$vparameters))
    k <- het_env_dense(d, "corh", used, fit$sigma2)
    for (term in names(k)) {
      expect_equal(fit$aov[term, "denDF"], k[[term]][["df"]], tolerance = 1e-7, label = paste(method, "denDF of", term))
      expect_equal(fit$aov[term, "Fcon"], k[[term]][["F"]], tolerance = 1e-7, label = paste(method, "Fcon of", term))
    }
  }
})

test_that("a residual variance held away from 1 is in the equations: the F tests do not divide by it again", {
  d <- het_env_data()
  # sigma2 reports the held value; V = G + 0.8 I with G as the parameters give it.
  for (method in c(-1L, 6L, 1L)) {
    fit <- het_env_fit(d, "corh", "env:geno", method, 1L, resid = 0.8)
    expect_identical(fit$converge, 1L)
    expect_equal(fit$sigma2, 0.8)
    k <- het_env_dense(d, "corh", fit$vparameters, 1, resid = 0.8)
    for (term in names(k)) {
      label <- paste("method", method, term)
      F <- if (method < 0) k[[term]][["wald"]] else k[[term]][["F"]]
      expect_equal(fit$aov[term, "Finc"], F, tolerance = 1e-6, label = paste(label, "Finc"))
      expect_equal(fit$aov[term, "Fcon"], F, tolerance = 1e-6, label = paste(label, "Fcon"))
      if (method > 0)
        expect_equal(fit$aov[term, "denDF"], min(k[[term]][["df"]], fit$nedf), tolerance = 1e-5, label = paste(label, "denDF"))
    }
  }
})

test_that("a heterogeneous AR1 residual within subjects gets the dense df by refitting", {
  set.seed(5)
  ns <- 12
  nt <- 4
  d <- data.frame(subject = rep(seq_len(ns), each = nt), time = rep(seq_len(nt), ns))
  d$trt <- factor(c("a", "b", "c"))[(d$subject - 1) %% 3 + 1]
  d$x <- round(rnorm(nrow(d)), 2)
  e <- unlist(lapply(seq_len(ns), function(s) as.numeric(arima.sim(list(ar = 0.5), nt)) * sqrt(c(1, 1.5, 2.2, 3))))
  d$y <- 1 + 0.5 * d$x + 0.3 * as.integer(d$trt) + e
  o <- lmx_model(d, y ~ trt + x, NULL, extra = 15L, maxit = 80L, denDF = 6L)
  o$data$subject <- d$subject
  o$data$time <- d$time
  # units!R held at 1: the variances over time carry the scale.
  level <- function(f, model, ...) list(facnam = f, model = setNames(model, f), levels = seq_len(max(d[[f]])),
                                        uniq = seq_len(max(d[[f]])), call = paste0(model, "(", f, ")"), ...)
  o$resid <- list(units = list(list(model = "idv", size = nrow(d), initial = c("units!R" = 1), tgamma = "V", con = "F"),
                               level("subject", "id", initial = NA),
                               level("time", "ar1h", initial = setNames(c(0.2, rep(1, nt)), c("time!cor", paste0("time!", 1:nt))),
                                     tgamma = c("R", rep("V", nt)), con = c("U", rep("P", nt)))))
  attr(o$resid, "conditioning.factor") <- ""
  # The algebraic method forms no derivatives for a residual with parameters of its own.
  expect_output(fit <- lmx_main(o), "Algebraic derivatives for denominator df not available")
  expect_identical(fit$converge, 1L)
  vp <- fit$vparameters
  cr <- kr_het_corr("ar1h", vp[["time!cor"]], nt)
  het <- kr_het_form(cr$R, cr$dR, unname(vp[paste0("time!", 1:nt)]) * fit$sigma2)
  same <- outer(d$subject, d$subject, "==")
  V <- same * het$G[d$time, d$time]
  Vd <- lapply(het$d, function(D) same * D[d$time, d$time])
  X <- model.matrix(~ trt + x, d)
  tests <- list("(Intercept)" = 1, trt = 1:3, x = 1:4)
  cols <- list("(Intercept)" = 1, trt = 2:3, x = 4)
  for (term in names(tests)) {
    k <- kr_dense_v(d$y, X[, tests[[term]], drop = FALSE], cols[[term]], V, Vd, "average", X)
    expect_equal(fit$aov[term, "denDF"], k$df, tolerance = 1e-5, label = paste("denDF of", term))
    expect_equal(fit$aov[term, "Finc"], k$lambda * k$F, tolerance = 1e-6, label = paste("Finc of", term))
  }
})

# A random intercept and slope on years (us(2) x id(g)): the user's matrix has correlation
# -0.99997, the one on the years about their mean -0.3. The df of a fixed term do not depend on
# where the user puts the covariate's zero. The reference is the dense formula with V's
# derivatives by the centred matrix's elements (in the user's frame the dense information matrix
# is itself singular to working precision).

# The fit with the slope on covariate x.
slope_kr_fit <- function(d, x, denDF = 1L) {
  lmx_fit_warnings(lmx_group_model(d, as.formula(paste("y ~", x)), c("g", paste0("g:", x)),
                                   list(lmx_us_component(diag(2) * 0.1), lmx_id_component(d, "g")),
                                   extra = 5L, maxit = 60L, denDF = denDF))
}

# denDF of the intercept and the slope from the fit's own parameters.
slope_kr_dense <- function(fit, d, x, info = "average") {
  g <- unname(fit$vparameters[c("us!1:1", "us!2:1", "us!2:2")]) * fit$sigma2
  G <- matrix(g[c(1, 2, 2, 3)], 2)
  cc <- mean(d[[x]])
  Tm <- matrix(c(1, 0, cc, 1), 2)
  Gc <- Tm %*% G %*% t(Tm)
  Z0 <- model.matrix(~ 0 + g, d)
  Z1 <- Z0 * (d[[x]] - cc)
  Vd <- list(tcrossprod(Z0), tcrossprod(Z0, Z1) + tcrossprod(Z1, Z0), tcrossprod(Z1), diag(nrow(d)))
  V <- Reduce(`+`, Map(`*`, c(Gc[c(1, 2, 4)], fit$sigma2), Vd))
  X <- cbind(1, d[[x]])
  c(kr_dense_v(d$y, X[, 1, drop = FALSE], 1, V, Vd, info, X)$df, kr_dense_v(d$y, X, 2, V, Vd, info, X)$df)
}

test_that("an uncentred random slope's fixed effects get the df of the centred model", {
  cases <- list(list(shift = 0, info = "years 1990-2020"), list(shift = -4000, info = "years less 4000"))
  for (cs in cases) {
    d <- slope_kr_data(cs$shift)
    raw <- slope_kr_fit(d, "year")
    centred <- slope_kr_fit(d, "yc")
    ref <- slope_kr_dense(centred$fit, d, "yc")
    expect_equal(unname(centred$fit$aov[, "denDF"]), ref, tolerance = 1e-5, info = cs$info)
    # The information weighed in the centred frame as formed there: moved back from the user's
    # frame it was some 1e-4 off, and the df with it.
    expect_equal(unname(raw$fit$aov[, "denDF"]), slope_kr_dense(raw$fit, d, "year"), tolerance = 1e-6, info = cs$info)
    expect_equal(unname(raw$fit$aov[, "denDF"]), unname(centred$fit$aov[, "denDF"]), tolerance = 1e-6, info = cs$info)
    # The refits' matrices near the boundary are no concern of the fit's.
    expect_identical(raw$msgs, slope_kr_fit(d, "year", denDF = -1L)$msgs, info = cs$info)
    expect_identical(centred$msgs, character(0), info = cs$info)
  }
})

test_that("with the expected information the dense reference of the slope model reproduces pbkrtest", {
  skip_if_not_installed("pbkrtest")
  skip_if_not_installed("lme4")
  d <- slope_kr_data()
  m <- lme4::lmer(y ~ yc + (1 + yc | g), d, REML = TRUE,
                  control = lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12)))
  G <- unclass(lme4::VarCorr(m)$g)
  fit <- list(vparameters = c("us!1:1" = G[1, 1], "us!2:1" = G[2, 1], "us!2:2" = G[2, 2]), sigma2 = sigma(m)^2)
  k <- slope_kr_dense(fit, d, "yc", "expected")
  expect_equal(k[2], pbkrtest::get_Lb_ddf(m, c(0, 1)), tolerance = 1e-6)
  # The average information the fit uses moves the df by about half a percent.
  expect_equal(slope_kr_fit(d, "year")$fit$aov["year", "denDF"], k[2], tolerance = 0.02)
})

# The same intercept and slope as Cholesky factors (chol(2) x id(g), G = L D L'). The factors'
# map to the years about their mean is not linear: the refits step the centred factors and take
# the block back through the map exactly. Stepped in the user's factors the df were some 1e-5 off.
# The df do not depend on the parameterisation either, so the dense reference is the us() one at
# the matrix the factors give.
test_that("an uncentred Cholesky slope's fixed effects get the df of the centred model", {
  chol_kr_fit <- function(d, x) {
    lmx_fit_warnings(lmx_group_model(d, as.formula(paste("y ~", x)), c("g", paste0("g:", x)),
                                     list(lmx_us_component(diag(2) * 0.1, name = "chol", fun = "chol", k = 1L),
                                          lmx_id_component(d, "g")),
                                     extra = 5L, maxit = 60L, denDF = 1L))
  }
  as_us <- function(fit) {
    f <- unname(fit$vparameters[c("chol!1:1", "chol!2:1", "chol!2:2")])
    list(vparameters = c("us!1:1" = f[1], "us!2:1" = f[2] * f[1], "us!2:2" = f[2]^2 * f[1] + f[3]), sigma2 = fit$sigma2)
  }
  cases <- list(list(shift = 0, info = "years 1990-2020"), list(shift = -4000, info = "years less 4000"))
  for (cs in cases) {
    d <- slope_kr_data(cs$shift)
    raw <- chol_kr_fit(d, "year")
    centred <- chol_kr_fit(d, "yc")
    expect_identical(raw$fit$converge, 1L, info = cs$info)
    expect_identical(centred$msgs, character(0), info = cs$info)
    expect_equal(unname(centred$fit$aov[, "denDF"]), slope_kr_dense(as_us(centred$fit), d, "yc"), tolerance = 1e-6,
                 info = cs$info)
    expect_equal(unname(raw$fit$aov[, "denDF"]), slope_kr_dense(as_us(raw$fit), d, "year"), tolerance = 1e-6, info = cs$info)
    expect_equal(unname(raw$fit$aov[, "denDF"]), unname(centred$fit$aov[, "denDF"]), tolerance = 1e-6, info = cs$info)
  }
})
