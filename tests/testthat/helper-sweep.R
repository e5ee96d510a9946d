# A seeded differential sweep beside lme4: random crossed and nested designs as users bring them
# (unequal level sizes, empty cells, levels with one record, missing responses, covariates in their
# own units, variances at zero, tiny and large), each fitted by lumexa and by lme4's REML.

# One drawn design: the data, the fixed formula and the random terms (lme4's and ours).
sweep_design <- function(seed, large = FALSE) {
  set.seed(seed)
  kind <- sample(c("crossed", "crossed", "nested", "two"), 1)
  size <- function(lo, hi) sample(lo:hi, 1)
  nA <- if (large) size(10, 240) else size(5, 40)
  nB <- if (large) size(10, 120) else size(3, 25)
  n <- if (large) size(300, 1500) else size(80, 400)
  # Level sizes from a skewed draw: some levels hold many records, some one, some none.
  draw <- function(k) sample(k, n, TRUE, prob = rexp(k)^2)
  A <- draw(nA)
  B <- if (kind == "nested") sample(nB, n, TRUE) else draw(nB)
  scale <- function() sample(c(0, 0, 1e-3, 0.3, 1, 4, 30), 1)
  sd <- sqrt(c(A = scale(), B = scale(), AB = if (kind == "two") 0 else scale()))
  # The interaction of an A x B cross is often absent in truth.
  if (kind == "crossed" && runif(1) < 0.5) sd["AB"] <- 0
  eff <- function(k, s) rnorm(k, sd = s)
  d <- data.frame(A = factor(A), B = factor(B))
  ab <- interaction(A, B, drop = TRUE)
  y <- 10 + eff(nA, sd["A"])[A] + eff(nlevels(ab), sd["AB"])[as.integer(ab)]
  if (kind != "nested") y <- y + eff(nB, sd["B"])[B]
  fixed <- "y ~ 1"
  if (runif(1) < 0.5) {
    d$f <- factor(sample(letters[1:3], n, TRUE))
    y <- y + c(0, 0.5, -1)[as.integer(d$f)]
    fixed <- paste(fixed, "+ f")
  }
  # Covariates in the units users record them in: grams, days, proportions.
  for (x in c("x1", "x2")[seq_len(sample(0:2, 1))]) {
    unit <- sample(c(1e-3, 1, 1e2, 1e4), 1)
    d[[x]] <- unit * (rnorm(n) + sample(c(0, 0, 3, 40), 1))
    y <- y + 0.5 * d[[x]] / unit
    fixed <- paste(fixed, "+", x)
  }
  d$y <- y + rnorm(n)
  if (runif(1) < 0.3) d$y[sample(n, max(1, n %/% 50))] <- NA
  random <- switch(kind, crossed = c("A", "B", "A:B"), nested = c("A", "A:B"), two = c("A", "B"))
  list(seed = seed, kind = kind, d = d, fixed = as.formula(fixed), random = random)
}

# An A x B cross whose interaction is absent in truth (y = 10 + a_A + b_B + e, sd 0.3, 4 and 1),
# with most cells of the cross empty, and `ncov` covariates of unit 1e4, 1 and 1e-3.
sweep_null_interaction <- function(seed, nA, nB, n, ncov = 0) {
  set.seed(seed)
  A <- sample(nA, n, TRUE)
  B <- sample(nB, n, TRUE)
  d <- data.frame(A = factor(A), B = factor(B))
  y <- 10 + rnorm(nA, sd = 0.3)[A] + rnorm(nB, sd = 4)[B] + rnorm(n)
  fixed <- "y ~ 1"
  for (j in seq_len(ncov)) {
    x <- paste0("x", j)
    unit <- c(1e4, 1, 1e-3)[j]
    d[[x]] <- unit * runif(n, 0, 5)
    y <- y + 0.2 * d[[x]] / unit
    fixed <- paste(fixed, "+", x)
  }
  d$y <- y
  list(seed = seed, kind = sprintf("A %d x B %d, no A:B", nA, nB), d = d, fixed = as.formula(fixed),
       random = c("A", "B", "A:B"))
}

# lme4's REML fit, run to tight tolerances, and its deviance function.
sweep_lme4 <- function(s) {
  d <- s$d[!is.na(s$d$y), ]
  f <- as.formula(paste(deparse(s$fixed), "+", paste0("(1 | ", s$random, ")", collapse = " + ")))
  ctrl <- lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-10, maxfun = 1e5),
                            check.conv.singular = "ignore", check.conv.grad = "ignore", check.conv.hess = "ignore")
  m <- suppressMessages(suppressWarnings(lme4::lmer(f, d, REML = TRUE, control = ctrl)))
  dev <- suppressMessages(suppressWarnings(lme4::lmer(f, d, REML = TRUE, control = ctrl, devFunOnly = TRUE)))
  list(m = m, dev = dev, loglik = as.numeric(logLik(m)))
}

# Our fit of the same design, with its warnings kept.
sweep_lumexa <- function(s, extra = 0L) {
  o <- lmx_model(s$d, s$fixed, as.formula(paste("~", paste(s$random, collapse = " + "))), extra = extra,
                 maxit = 60L)
  lmx_fit_warnings(o)
}

# The comparison of one design, for each count of cycles after convergence in `extras`: our REML
# log-likelihood within `tol` of lme4's or above it, the log-likelihood at the variance parameters
# we return (by lme4's deviance function) equal to the one we report, and a clean convergence (with
# `max_ab`: where lme4 finds var(A:B) zero, ours at most max_ab sigma2 and no warning at all). Returns NULL when all hold,
# else a line per failed fit that says what failed.
sweep_compare <- function(s, extras = 0L, tol = 1e-6, max_ab = NULL) {
  ref <- sweep_lme4(s)
  nm <- sub("\\.\\(Intercept\\)$", "", names(lme4::getME(ref$m, "theta")))
  ab0 <- !is.null(max_ab) && lme4::getME(ref$m, "theta")[["A:B.(Intercept)"]] == 0
  out <- character(0)
  for (extra in extras) {
    what <- sprintf("seed %d (%s, n %d, %s, extra %d)", s$seed, s$kind, nrow(s$d), deparse(s$fixed), extra)
    r <- tryCatch(sweep_lumexa(s, extra), error = function(e) e)
    if (inherits(r, "error")) {
      out <- c(out, paste(what, ": error:", conditionMessage(r)))
      next
    }
    fit <- r$fit
    ll <- nu_loglik(fit)
    theta <- sqrt(pmax(fit$vparameters[nm], 0))
    at_ours <- -ref$dev(unname(theta)) / 2
    bad <- character(0)
    if (!identical(fit$converge, 1L)) bad <- c(bad, "converge 0")
    # A step retried early in a fit whose optimum lies inside is reported and harmless; where the
    # optimum holds a variance at zero, the fit must reach it without one.
    msgs <- if (ab0) r$msgs else grep("trying with reduced updates", r$msgs, fixed = TRUE, invert = TRUE, value = TRUE)
    if (length(msgs)) bad <- c(bad, paste("warnings:", paste(trimws(msgs), collapse = " | ")))
    if (!is.finite(ll) || ll < ref$loglik - tol) bad <- c(bad, sprintf("loglik %.8f below lme4's %.8f", ll, ref$loglik))
    if (!is.finite(at_ours) || abs(at_ours - ll) > tol)
      bad <- c(bad, sprintf("loglik %.8f reported, %.8f at the returned parameters", ll, at_ours))
    if (ab0 && !(fit$vparameters["A:B"] <= max_ab)) bad <- c(bad, sprintf("var(A:B) %g sigma2", fit$vparameters["A:B"]))
    if (length(bad)) out <- c(out, paste(what, ":", paste(bad, collapse = "; ")))
  }
  if (length(out)) out else NULL
}
