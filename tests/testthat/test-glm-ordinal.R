# Ordinal (cumulative multinomial) GLMs: ncat + 1 ordered categories fitted through ncat thresholds,
# P(y <= k) = F(threshold_k + x'b (+ u)), against MASS::polr and a PQL reference written in R
# (helper-glm.R). polr writes logit P(y <= k) = zeta_k - x'beta: the engine's thresholds are polr's
# zeta and its shared effects are -beta.

ordinal_data <- function(seed, n, cuts, link = "logit", sd_block = 0, nblock = 12) {
  set.seed(seed)
  df <- data.frame(f = factor(sample(c("a", "b", "c"), n, TRUE)), x = round(rnorm(n), 2),
                   Block = factor(rep(seq_len(nblock), length.out = n)))
  u <- rnorm(nblock, 0, sd_block)
  noise <- switch(link, logit = rlogis(n), probit = rnorm(n), cloglog = log(rexp(n)))
  lat <- 0.8 * df$x + c(a = 0, b = 0.6, c = -0.5)[as.character(df$f)] + u[df$Block] + noise
  df$y <- as.integer(cut(lat, c(-Inf, cuts, Inf)))
  df
}

polr_fit <- function(df, ncat, link, weights = NULL) {
  method <- c(logit = "logistic", probit = "probit", cloglog = "cloglog")[[link]]
  df$yf <- factor(df$y, levels = seq_len(ncat + 1))
  df$.w <- if (is.null(weights)) rep(1, nrow(df)) else weights
  ctl <- list(reltol = 1e-16, maxit = 1000)
  # (polr's start from glm warns of non-integer weights.)
  first <- suppressWarnings(MASS::polr(yf ~ f + x, df, weights = .w, method = method, control = ctl))
  # A second run from the first answer takes BFGS the rest of the way.
  MASS::polr(yf ~ f + x, df, weights = .w, method = method, control = ctl,
             start = c(coef(first), first$zeta))
}

ordinal_effects <- function(fit, ncat) {
  b <- fit$coefficients$fixed[, 1]
  list(thresholds = unname(b[paste0("trait_", seq_len(ncat))]), beta = unname(b[c("f_b", "f_c", "x")]),
       f_a = unname(b["f_a"]))
}

test_that("fixed-effects ordinal fits equal polr", {
  skip_if_not_installed("MASS")
  cases <- list(list(ncat = 2, link = "logit", cuts = c(-0.6, 0.7), seed = 3),
                list(ncat = 3, link = "logit", cuts = c(-1, 0.2, 1.2), seed = 4),
                list(ncat = 2, link = "probit", cuts = c(-0.4, 0.5), seed = 5),
                list(ncat = 3, link = "probit", cuts = c(-0.8, 0, 0.9), seed = 6),
                list(ncat = 3, link = "cloglog", cuts = c(-1, 0.2, 1.2), seed = 11),
                # Prior weights scale each row's share of the likelihood, as polr's weights do.
                list(ncat = 3, link = "logit", cuts = c(-1, 0.2, 1.2), seed = 10, weighted = TRUE))
  for (cs in cases) {
    label <- paste(cs$ncat + 1, "categories,", cs$link, if (isTRUE(cs$weighted)) "weighted")
    df <- ordinal_data(cs$seed, 150, cs$cuts, cs$link)
    df$w <- round(runif(nrow(df), 0.5, 2), 2)
    wcol <- if (isTRUE(cs$weighted)) "w" else NULL
    out <- capture.output(fit <- lmx_glm_fit(lmx_ordinal_model(df, "y", "trait + f + x", cs$ncat, link = cs$link,
                                                                 weights = wcol, maxit = 60L)))
    expect_equal(fit$converge, 1L, label = label)
    ref <- polr_fit(df, cs$ncat, cs$link, if (isTRUE(cs$weighted)) df$w)
    got <- ordinal_effects(fit, cs$ncat)
    expect_equal(got$thresholds, unname(ref$zeta), tolerance = 1e-6, label = label)
    expect_equal(got$beta, -unname(coef(ref)), tolerance = 1e-6, label = label)
    expect_equal(got$f_a, 0, label = label)
    expect_equal(fit$deviance, deviance(ref), tolerance = 1e-6, label = label)
    text <- c(logit = "Cum. Multinomial; Logit  P=1/(1+exp(-XB))", probit = "Cum. Multinomial; Probit P=Normal Integral(XB)",
              cloglog = "Cum. Multinomial; Compl Log Log  P = 1-exp(-exp(XB))")[[cs$link]]
    expect_true(any(grepl(paste("Distribution and link:", text), out, fixed = TRUE)), label = label)
    # One linear predictor per threshold and row; the cumulative probabilities are polr's.
    eta <- matrix(fit$linear.predictors, ncol = cs$ncat, byrow = TRUE)
    Fn <- switch(cs$link, logit = plogis, probit = pnorm, cloglog = function(e) 1 - exp(-exp(e)))
    expect_equal(cbind(Fn(eta), 1) - cbind(0, Fn(eta)), unname(fitted(ref)), tolerance = 1e-6, label = label)
  }
})

test_that("an ordinal row without a category drops out", {
  df <- ordinal_data(7, 120, c(-0.5, 0.8))
  full <- lmx_glm_fit(lmx_ordinal_model(df[-c(4, 50), ], "y", "trait + f + x", 2, maxit = 60L))
  df$y[c(4, 50)] <- -1e37
  gap <- lmx_glm_fit(lmx_ordinal_model(df, "y", "trait + f + x", 2, maxit = 60L))
  expect_equal(gap$coefficients$fixed[, 1], full$coefficients$fixed[, 1], tolerance = 1e-8)
  expect_equal(gap$deviance, full$deviance, tolerance = 1e-8)
})

test_that("the thresholds are named by the categories below them", {
  df <- ordinal_data(12, 80, c(-0.5, 0.8))
  o <- lmx_ordinal_model(df, "y", "trait + x", 2, maxit = 60L)
  mt <- attr(o$data, "model.terms")
  mt$fixed$Vars$trait$Lvls <- c("low", "mid", "high")
  attr(o$data, "model.terms") <- mt
  fit <- lmx_glm_fit(o)
  expect_equal(rownames(fit$coefficients$fixed), c("trait_low", "trait_mid", "x"))
})

test_that("ordinal data given as counts per category fit as the rows they count", {
  skip_if_not_installed("MASS")
  df <- ordinal_data(8, 200, c(-1, 0.1, 1.1))
  df$x <- sample(c(-1, 0, 1.5), nrow(df), TRUE)
  cells <- unique(df[c("f", "x")])
  for (k in 1:3) cells[[paste0("c", k)]] <- mapply(function(f, x) sum(df$f == f & df$x == x & df$y == k),
                                                    cells$f, cells$x)
  cells$tot <- mapply(function(f, x) sum(df$f == f & df$x == x), cells$f, cells$x)
  fit <- lmx_glm_fit(lmx_ordinal_model(cells, NULL, "trait + f + x", 3, counts = c("c1", "c2", "c3"),
                                       total = "tot", maxit = 60L))
  expect_equal(fit$converge, 1L)
  ref <- polr_fit(df, 3, "logit")
  got <- ordinal_effects(fit, 3)
  expect_equal(got$thresholds, unname(ref$zeta), tolerance = 1e-6)
  expect_equal(got$beta, -unname(coef(ref)), tolerance = 1e-6)
  # The deviance of grouped counts is taken against the cells' own proportions.
  n <- as.matrix(cbind(cells[c("c1", "c2", "c3")], c4 = cells$tot - rowSums(cells[c("c1", "c2", "c3")])))
  saturated <- sum(ifelse(n > 0, n * log(n / cells$tot), 0))
  expect_equal(fit$deviance, deviance(ref) + 2 * saturated, tolerance = 1e-6)
})

test_that("ordinal models with a random intercept equal the PQL reference", {
  for (link in c("logit", "probit")) {
    df <- ordinal_data(21, 120, c(-1, 0.3, 1.5), link, sd_block = 0.9, nblock = 15)
    fit <- lmx_glm_fit(lmx_ordinal_model(df, "y", "trait + x", 3, random = ~ Block, link = link, maxit = 60L))
    expect_equal(fit$converge, 1L, label = link)
    ref <- lmx_ordinal_pql(df$y, cbind(x = df$x), df$Block, 3, link)
    b <- fit$coefficients$fixed[, 1]
    expect_equal(unname(b[paste0("trait_", 1:3)]), unname(ref$thresholds), tolerance = 1e-5, label = link)
    expect_equal(unname(b["x"]), unname(ref$b), tolerance = 1e-5, label = link)
    expect_equal(unname(fit$vparameters["Block"]), ref$g, tolerance = 1e-5, label = link)
    expect_equal(unname(fit$coefficients$random[, 1]), ref$u, tolerance = 1e-5, label = link)
  }
})

test_that("bad ordinal input ends with a clear error", {
  df <- ordinal_data(9, 60, c(-0.5, 0.8))
  df$c1 <- as.numeric(df$y == 1)
  df$c2 <- as.numeric(df$y == 2)
  df$tot <- 1
  bad <- function(f) { d <- df; f(d) }
  cases <- list(
    list(d = bad(function(d) { d$y[7] <- 4; d }), warning = "Invalid ordinal category 4.000 in record 7 (categories are 1 to 3)",
         error = "1 INVALID data values for GLMM"),
    list(d = bad(function(d) { d$y[2] <- 0; d$y[9] <- 1.5; d }), warning = "Invalid ordinal category 0.000 in record 2",
         error = "2 INVALID data values for GLMM"),
    list(d = bad(function(d) { d$tot[5] <- NA; d }), counts = TRUE, warning = "Missing multinomial total in record 5",
         error = "1 INVALID data values for GLMM"),
    list(d = bad(function(d) { d$c1[6] <- 2; d }), counts = TRUE,
         warning = "Invalid Binomial/mltinomial proportion 2.000/1.000in record 6", error = "INVALID data values for GLMM"),
    list(d = df, counts = TRUE, total = NULL, error = "Ordinal data given as counts need the total of each row"),
    list(d = df, link = "identity", error = "The identity link is not available for ordinal GLMs"),
    list(d = bad(function(d) { d$y <- pmin(d$y, 2L); d }), ncat = 1,
         error = "fit two categories with the binomial family"))
  for (cs in cases) {
    counts <- if (isTRUE(cs$counts)) c("c1", "c2") else NULL
    total <- if (isTRUE(cs$counts) && !("total" %in% names(cs))) "tot" else NULL
    o <- lmx_ordinal_model(cs$d, "y", "trait + x", if (is.null(cs$ncat)) 2 else cs$ncat,
                           link = if (is.null(cs$link)) "logit" else cs$link,
                           counts = counts, total = total)
    warn <- character(0)
    withCallingHandlers(err <- lmx_error(lmx_main(o)), warning = function(w) {
      warn <<- c(warn, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    expect_match(err, cs$error, fixed = TRUE, label = cs$error)
    if (!is.null(cs$warning)) expect_true(any(grepl(cs$warning, warn, fixed = TRUE)), label = cs$warning)
  }
})
