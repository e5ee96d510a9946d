# A seeded sweep of random intercept-and-slope designs beside lme4: the covariate in the units users
# record it in (1e-3 to 1e4), near zero, 3 or 40 spreads from it or years; subjects of skewed sizes,
# many of one record; slope variances from 0 to large, correlations up to +-1; an optional crossed
# random intercept and missing responses; the pair's matrix diag() or unstructured, the latter as
# us(), chol(), ante() or corgh() (one model, four parameterisations, lme4's (1 + x | g) for all).
# The kind is drawn last: us or diag as before, then one more draw that turns a us design into us,
# chol, ante or corgh with equal chances. Every earlier draw, and so every design of an older run,
# stays as it was; a seed drawn us before is us now or fits the same model under another form.

# One drawn design: the data (x in its units, `unit` the factor from its own), the structure and
# whether a crossed factor B stands beside the subjects g.
slope_sweep_design <- function(seed) {
  set.seed(seed)
  ng <- sample(8:50, 1)
  # Skewed subject sizes: a third of the subjects hold one record, a few many.
  sizes <- ifelse(runif(ng) < 1 / 3, 1L, sample(c(3:8, 12, 25), ng, replace = TRUE))
  # More records than the subjects' intercepts and slopes (lme4 refuses fewer).
  while (sum(sizes) < 2 * ng + 10) sizes[sample(ng, 1)] <- 6L
  n <- sum(sizes)
  g <- rep(seq_len(ng), sizes)
  where <- sample(c("zero", "three", "forty", "years"), 1)
  x0 <- switch(where, zero = rnorm(n), three = rnorm(n) + 3, forty = rnorm(n) + 40,
               years = sample(1990:2020, n, replace = TRUE))
  xc <- (x0 - mean(x0)) / sd(x0)
  sa <- sample(c(0, 0.5, 2), 1)
  sb <- sample(c(0, 0.05, 0.5, 3), 1)
  rho <- sample(c(-1, -0.5, 0, 0.5, 1), 1)
  z1 <- rnorm(ng)
  z2 <- rnorm(ng)
  u0 <- sa * z1
  u1 <- sb * (rho * z1 + sqrt(1 - rho^2) * z2)
  y <- 10 + 0.5 * xc + u0[g] + u1[g] * xc
  crossed <- runif(1) < 0.3
  d <- data.frame(g = factor(g))
  if (crossed) {
    B <- sample(sample(4:15, 1), n, replace = TRUE)
    y <- y + rnorm(max(B), sd = 0.7)[B]
    d$B <- factor(B)
  }
  d$y <- y + rnorm(n)
  if (runif(1) < 0.3) d$y[sample(n, min(max(1, n %/% 20), n - 2 * ng - 5))] <- NA
  unit <- sample(c(1e-3, 1, 1e2, 1e4), 1)
  d$x <- unit * x0
  kind <- sample(c("us", "diag"), 1)
  form <- sample(c("us", "chol", "ante", "corgh"), 1)
  if (kind == "us") kind <- form
  list(seed = seed, d = d, unit = unit, kind = kind, crossed = crossed,
       what = sprintf("seed %d (%s, %s, n %d, %d subjects, unit %g, sd %g/%g, r %g%s)", seed, kind, where, n, ng,
                      unit, sa, sb, rho, if (crossed) ", crossed" else ""))
}

# lme4 on the same model with x centred and in units of its spread (diag: only in units of its
# spread, its model not being the same about another origin), run to tight tolerances, and its
# deviance function. Its log-likelihood less log s is the user's model's.
slope_sweep_lme4 <- function(s) {
  d <- s$d[!is.na(s$d$y), ]
  sx <- sd(s$d$x)
  cx <- mean(s$d$x)
  d$xs <- (d$x - cx) / sx
  d$xd <- d$x / sx
  slope <- if (s$kind == "diag") "(1 | g) + (0 + xd | g)" else "(1 + xs | g)"
  f <- as.formula(paste("y ~ xs +", slope, if (s$crossed) "+ (1 | B)" else ""))
  ctrl <- lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-10, maxfun = 1e5),
                            check.conv.singular = "ignore", check.conv.grad = "ignore", check.conv.hess = "ignore")
  m <- suppressMessages(suppressWarnings(lme4::lmer(f, d, REML = TRUE, control = ctrl)))
  dev <- suppressMessages(suppressWarnings(lme4::lmer(f, d, REML = TRUE, control = ctrl, devFunOnly = TRUE)))
  list(m = m, dev = dev, loglik = as.numeric(logLik(m)) - log(sx), sx = sx, cx = cx)
}

# The pair's structure of kind `kind`, started at the matrix diag(0.1, 0.1) of each: chol and ante
# from its packed elements (the engine factors them; "k" 1, the full order), corgh from its
# correlation then its variances.
slope_sweep_component <- function(kind) {
  switch(kind,
    us = lmx_us_component(diag(2) * 0.1),
    chol = , ante = lmx_us_component(diag(2) * 0.1, name = kind, fun = kind, k = 1L),
    corgh = list(fun = "corgh", order = 2, name = "corgh", call = "corgh(2)",
                 initial = c("corgh!2:1" = 0, "corgh!var1" = 0.1, "corgh!var2" = 0.1),
                 tgamma = c("R", "V", "V"), con = c("U", "P", "P")),
    diag = list(fun = "diag", order = 2, name = "diag", call = "diag(2)", initial = c("diag!1" = 0.1, "diag!2" = 0.1),
                tgamma = c("G", "G"), con = c("P", "P")))
}

# Our fit of the design, with x scaled by `by` (1: as drawn), its warnings kept, or the error.
slope_sweep_fit <- function(s, by = 1) {
  d <- s$d
  d$x <- d$x * by
  o <- lmx_group_model(d, y ~ x, c("g", "g:x"), list(slope_sweep_component(s$kind), lmx_id_component(d, "g")),
                       other = if (s$crossed) "B" else character(0), maxit = 60L)
  tryCatch(lmx_fit_warnings(o), error = function(e) list(fit = NULL, msgs = conditionMessage(e)))
}

# lme4's theta at our variance parameters of the fit with x scaled by `by`: G (relative to sigma2)
# from the structure's parameters as lmx_trait_matrix() reads them, taken to the frame of lme4's
# covariate (Gs = T G T', T = [[1, c], [0, s]] for the unstructured kinds, diag(1, s) for diag, c
# and s those of the fit's x), its Cholesky factor as lme4 holds it (at rank one too). An ante()
# factor that stands for no matrix (a zero in its diagonal) gives NA, which fails the check; an
# indefinite matrix (a negative element of chol()'s D) gets its negative pivot taken as zero, whose
# likelihood then differs from the one reported.
slope_sweep_theta <- function(s, ref, fit, by = 1) {
  v <- fit$vparameters
  nm <- names(lme4::getME(ref$m, "theta"))
  theta <- setNames(numeric(length(nm)), nm)
  if (s$kind != "diag") {
    p <- v[names(slope_sweep_component(s$kind)$initial)]
    if (anyNA(names(p))) stop("the fit names the ", s$kind, " parameters otherwise: ", toString(names(v)))
    G <- lmx_trait_matrix(s$kind, p, 2)
    if (!all(is.finite(G))) return(rep(NA_real_, length(nm)))
    Tm <- matrix(c(1, 0, ref$cx * by, ref$sx * by), 2)
    Gs <- Tm %*% G %*% t(Tm)
    l11 <- sqrt(max(Gs[1, 1], 0))
    l21 <- if (l11 > 0) Gs[2, 1] / l11 else 0
    theta[grep("^g\\.\\(Intercept\\)$", nm)] <- l11
    theta[grep("^g\\.xs\\.\\(Intercept\\)$", nm)] <- l21
    theta[grep("^g\\.xs$", nm)] <- sqrt(max(Gs[2, 2] - l21^2, 0))
  } else {
    theta[grep("^g\\.\\(Intercept\\)$", nm)] <- sqrt(max(v[["diag!1"]], 0))
    theta[grep("xd$", nm)] <- sqrt(max(v[["diag!2"]], 0)) * ref$sx * by
  }
  if (s$crossed) theta[grep("^B\\.", nm)] <- sqrt(max(v[["B"]], 0))
  unname(theta)
}

# The log-likelihood lme4's optimiser reaches from theta in short first steps: where the REML
# has two maxima, that of the one theta lies on.
slope_sweep_climb <- function(ref, theta) {
  o <- minqa::bobyqa(theta, ref$dev, lower = lme4::getME(ref$m, "lower"),
                     control = list(rhobeg = 1e-3, rhoend = 1e-10, maxfun = 1e5))
  -o$fval / 2 - log(ref$sx)
}

# What is wrong with one fit (x scaled by `by`) against the reference: NULL when it converged
# without a warning, its log-likelihood within `tol` of lme4's or above (or of the maximum lme4's
# optimiser reaches from the fit's own point, where the REML has another maximum and the fit's
# start lies in its basin), and lme4's deviance function giving that same log-likelihood at the
# parameters it returns.
slope_sweep_faults <- function(s, ref, r, tol = 1e-6, by = 1) {
  fit <- r$fit
  if (is.null(fit)) return(paste("error:", trimws(r$msgs)))
  ll <- nu_loglik(fit)
  theta <- slope_sweep_theta(s, ref, fit, by)
  # lme4 cannot evaluate some matrices far from any optimum (its downdate fails): no likelihood
  # to compare the reported one with, a fault.
  at_ours <- if (all(is.finite(theta))) tryCatch(-ref$dev(theta) / 2 - log(ref$sx * by), error = function(e) NA_real_)
             else NA_real_
  ref_ll <- ref$loglik - log(by)
  if (is.finite(ll) && is.finite(at_ours) && ll < ref_ll - tol && identical(fit$converge, 1L) && !length(r$msgs))
    ref_ll <- min(ref_ll, tryCatch(slope_sweep_climb(ref, theta), error = function(e) Inf) - log(by))
  bad <- character(0)
  if (!identical(fit$converge, 1L)) bad <- c(bad, "converge 0")
  if (length(r$msgs)) bad <- c(bad, paste("warnings:", paste(trimws(r$msgs), collapse = " | ")))
  if (!is.finite(ll) || ll < ref_ll - tol) bad <- c(bad, sprintf("loglik %.8f below lme4's %.8f", ll, ref_ll))
  if (!is.finite(at_ours) || abs(at_ours - ll) > tol)
    bad <- c(bad, sprintf("loglik %.8f reported, %.8f at the returned parameters", ll, at_ours))
  if (length(bad)) bad else NULL
}

# The messages of a fit with their numbers taken out, for comparing one unit's with another's.
slope_sweep_named <- function(r) sort(unique(gsub("[-+]?[0-9][0-9.eE+-]*", "#", trimws(r$msgs))))

# The verdict on one design: `faults` NULL when the fit passes, or when it fails with a named warning
# or error that the fit of the same data with x divided by its unit gives too (a failed fit of that
# data under the same name); else the lines that say what failed. With `unit_one` the unit-1 fit's
# own verdict comes too (`verdict_unit_one`), so a caller can tell whether dividing x by its unit
# changes it. A failure so excused is kept in `named`, the unit-1 fit's lines in `unit_one_faults`.
slope_sweep_check <- function(s, tol = 1e-6, unit_one = FALSE) {
  ref <- slope_sweep_lme4(s)
  r <- slope_sweep_fit(s)
  bad <- slope_sweep_faults(s, ref, r, tol)
  out <- list(design = s$what, faults = bad, verdict = is.null(bad), silent = !is.null(bad) && length(r$msgs) == 0)
  if (!is.null(bad) || unit_one) {
    r1 <- slope_sweep_fit(s, by = 1 / s$unit)
    bad1 <- slope_sweep_faults(s, ref, r1, tol, by = 1 / s$unit)
    out$verdict_unit_one <- is.null(bad1)
    out$unit_one_faults <- bad1
    if (!is.null(bad) && !is.null(bad1) && length(intersect(slope_sweep_named(r), slope_sweep_named(r1)))) {
      out$named <- bad
      out$faults <- NULL
    }
  }
  out
}
