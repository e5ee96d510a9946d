# Two traits in their own units. REML does not depend on the units of a trait when every fixed and
# random column belongs to one trait: with trait 2 in units of c, G and R map to D G D and D R D
# (D = diag(1, c)), trait 2's solutions, residuals and predictions are c times the unit-1 ones,
# and the REML log-likelihood moves by exactly -(N2 - p2) log c (N2 the records of trait 2 present,
# p2 the rank of trait 2's fixed columns: log|V| gains 2 N2 log c and log|X'V^-1 X| loses 2 p2 log c).
# Sires with records on both traits, cbind(y1, y2) ~ trait + trait:x + trait:herd, trait x sire
# with G across the traits, units x trait with R across the traits; in pattern "a" 20 % of trait 2
# is missing, in "b" 10 % of trait 1 and 20 % of trait 2, two records wholly.

tu_pattern <- function(which) {
  d <- read.csv(test_path("fixtures", "traits", if (which == "a") "trait2-in-unit-1.csv" else "trait2-in-1e4-missing.csv"),
                stringsAsFactors = TRUE)
  if (which == "b") d$y2 <- d$y2 / 1e4
  d
}

# A structure across the two traits started at the covariance matrix M: us (its packed elements),
# diag, chol, ante and corgh as lmx_trait_component() gives them, or facv with one factor (the
# loadings sqrt(|M12|) times the signs, in each trait's units, and the variances that M leaves) or
# sfa (the loadings on the correlation scale, and M's variances).
tu_component <- function(fun, M) {
  if (fun == "us") return(lmx_us_component(M, name = "trait"))
  if (fun == "facv") {
    l <- sqrt(diag(M) * abs(cov2cor(M)[1, 2])) * c(1, sign(M[1, 2]))
    return(lmx_fa_component(l, diag(M) - l^2, name = "trait", fun = "facv"))
  }
  if (fun == "sfa") return(lmx_fa_component(sqrt(abs(cov2cor(M)[1, 2])) * c(1, sign(M[1, 2])), diag(M), name = "trait",
                                            fun = "sfa"))
  if (fun != "diag") return(lmx_trait_component(fun, M))
  list(fun = "diag", order = 2, name = "trait", call = "diag(trait)", initial = c("trait!1" = M[1, 1], "trait!2" = M[2, 2]),
       tgamma = c("V", "V"), con = c("P", "P"))
}

tu_model <- function(d, G, R, start, ...) {
  o <- lmx_mv_model(d, c("y1", "y2"), R = tu_component(R, start), random = list(sire = tu_component(G, start)),
                    fixed = ~ trait + trait:x + trait:herd, extra = 5L, maxit = 60L, ...)
  o$resid$units[[3]]$call <- paste0(R, "(trait)")
  o
}

# G and R of a fit, as matrices: G's parameters, the residual's scale (held at 1), then R's.
tu_matrices <- function(fit, G, R) {
  vp <- unname(fit$vparameters)
  n <- c(us = 3, diag = 2, chol = 3, ante = 3, corgh = 3, facv = 4, sfa = 4)
  M <- function(fun, p) switch(fun, diag = diag(p), facv = tcrossprod(p[1:2]) + diag(p[3:4]),
                               sfa = lmx_trait_matrix("corgh", c(p[1] * p[2], p[3:4]), 2), lmx_trait_matrix(fun, p, 2))
  list(G = M(G, vp[seq_len(n[[G]])]), R = M(R, vp[n[[G]] + 1 + seq_len(n[[R]])]))
}

# The stacked records (traits fastest) of the present values, the fixed design of full rank and
# the sire of each record.
tu_stacked <- function(d) {
  y <- as.vector(t(cbind(d$y1, d$y2)))
  keep <- !is.na(y)
  A <- model.matrix(~ x + herd, d)
  X <- kronecker(A, diag(2))[keep, ]
  # Named as the fit names trait t's columns (herd h1 is the level the fit finds aliased).
  cols <- sub("herd", "herd_", sub("(Intercept)", "", colnames(A), fixed = TRUE))
  colnames(X) <- sub(":$", "", as.vector(t(outer(cols, 1:2, function(a, t) paste0("trait_y", t, ":", a)))))
  q <- qr(X)
  list(y = y[keep], X = X[, q$pivot[seq_len(q$rank)], drop = FALSE], unit = ((which(keep) - 1) %/% 2) + 1,
       trait = ((which(keep) - 1) %% 2) + 1, sire = rep(d$sire, each = 2)[keep], p2 = qr(X[, c(2, 4, 6, 8)])$rank)
}

# The REML log-likelihood (lme4's constant) at G and R, V block-diagonal over the sires; with
# `gls`, also the GLS fixed effects, their variance and the BLUPs (by sire, trait).
tu_dense <- function(d, G, R, gls = FALSE) {
  s <- tu_stacked(d)
  ld <- 0
  XVX <- 0
  XVy <- 0
  yVy <- 0
  blocks <- split(seq_along(s$y), s$sire)
  for (i in blocks) {
    V <- G[s$trait[i], s$trait[i]] + outer(s$unit[i], s$unit[i], "==") * R[s$trait[i], s$trait[i]]
    cV <- chol(V)
    Xb <- backsolve(cV, s$X[i, , drop = FALSE], transpose = TRUE)
    yb <- backsolve(cV, s$y[i], transpose = TRUE)
    ld <- ld + 2 * sum(log(diag(cV)))
    XVX <- XVX + crossprod(Xb)
    XVy <- XVy + crossprod(Xb, yb)
    yVy <- yVy + sum(yb^2)
  }
  b <- drop(solve(XVX, XVy))
  out <- list(loglik = -0.5 * (ld + as.numeric(determinant(XVX)$modulus) + yVy - sum(XVy * b) +
                                 (length(s$y) - ncol(s$X)) * log(2 * pi)))
  if (!gls) return(out)
  u <- t(vapply(blocks, function(i) {
    V <- G[s$trait[i], s$trait[i]] + outer(s$unit[i], s$unit[i], "==") * R[s$trait[i], s$trait[i]]
    Zg <- outer(s$trait[i], 1:2, "==") * 1
    drop(G %*% t(Zg) %*% solve(V, s$y[i] - s$X[i, , drop = FALSE] %*% b))
  }, numeric(2)))
  c(out, list(b = setNames(b, colnames(s$X)), vb = solve(XVX), u = u))
}

# nlme's REML fit of the same model on the long records: sire effects pdSymm or pdDiag across the
# traits, a variance per trait and, for R us, a correlation between the traits of a unit.
tu_nlme <- function(d, G, R) {
  n <- nrow(d)
  l <- data.frame(unit = factor(rep(seq_len(n), each = 2)), tr = rep(1:2, n), trait = factor(rep(c("y1", "y2"), n)),
                  y = as.vector(t(cbind(d$y1, d$y2))), sire = rep(d$sire, each = 2), x = rep(d$x, each = 2),
                  herd = rep(d$herd, each = 2))
  l <- l[!is.na(l$y), ]
  rnd <- list(sire = if (G == "us") nlme::pdSymm(~ 0 + trait) else nlme::pdDiag(~ 0 + trait))
  fit <- nlme::lme(y ~ 0 + trait + trait:x + trait:herd, data = l, random = rnd,
                   weights = nlme::varIdent(form = ~ 1 | trait),
                   correlation = if (R == "us") nlme::corSymm(form = ~ tr | sire/unit) else NULL,
                   control = nlme::lmeControl(maxIter = 500, msMaxIter = 500, tolerance = 1e-10, msTol = 1e-12, opt = "optim"))
  s <- fit$sigma * coef(fit$modelStruct$varStruct, unconstrained = FALSE, allCoef = TRUE)[c("y1", "y2")]
  rho <- if (R == "us") coef(fit$modelStruct$corStruct, unconstrained = FALSE) else 0
  list(loglik = as.numeric(logLik(fit)), G = unclass(nlme::getVarCov(fit))[1:2, 1:2],
       R = diag(s) %*% matrix(c(1, rho, rho, 1), 2) %*% diag(s))
}

tu_loglik <- function(fit) fit$loglik - fit$nedf / 2 * log(2 * pi)

# Each element's difference against the scale of its row and column (a covariance of 0 compares
# with the variances, not with 0).
tu_relative <- function(A, B) max(abs(A - B) / sqrt(outer(diag(B), diag(B))))

# Trait 2 in `unit`, and its fit from the unit-1 start taken to those units.
tu_in_units <- function(d1, unit) {
  d1$y2 <- d1$y2 * unit
  d1
}
tu_fit_in_units <- function(d, G, R, start, unit) {
  D <- diag(c(1, unit))
  lmx_fit_warnings(tu_model(d, G, R, D %*% start %*% D))
}

# A unit-1 fit is the reference's (nlme): its log-likelihood, G and R. Returns its matrices.
tu_expect_reference <- function(base, ref, G, R, label) {
  expect_equal(tu_loglik(base), ref$loglik, tolerance = 1e-6, scale = 1, label = label)
  M1 <- tu_matrices(base, G, R)
  expect_lt(tu_relative(M1$G, ref$G), 1e-5, label = label)
  expect_lt(tu_relative(M1$R, ref$R), 1e-5, label = label)
  M1
}

# A fit with trait 2 in `unit` is the unit-1 fit `base` (its matrices M1) mapped: G and R, the
# log-likelihood less the Jacobian, and a dense REML at its own matrices.
tu_expect_mapped <- function(fit, base, M1, d, unit, G, R, lab) {
  D <- diag(c(1, unit))
  M <- tu_matrices(fit, G, R)
  expect_lt(tu_relative(M$G, D %*% M1$G %*% D), 1e-4, label = lab)
  expect_lt(tu_relative(M$R, D %*% M1$R %*% D), 1e-4, label = lab)
  expect_equal(tu_loglik(fit), tu_loglik(base) - (sum(!is.na(d$y2)) - tu_stacked(d)$p2) * log(unit), tolerance = 1e-7,
               scale = 1, label = lab)
  expect_equal(tu_loglik(fit), tu_dense(d, M$G, M$R)$loglik, tolerance = 1e-7, scale = 1, label = lab)
}

test_that("trait 2 in units of 1e-3 and 1e4 gives the unit-1 fit mapped, for us and diag G and R", {
  skip_if_not_installed("nlme")
  for (pat in c("a", "b")) for (G in c("us", "diag")) for (R in c("us", "diag")) {
    d1 <- tu_pattern(pat)
    ref <- tu_nlme(d1, G, R)
    start <- cov(cbind(d1$y1, d1$y2), use = "complete") / 2
    base <- lmx_main(tu_model(d1, G, R, start))
    label <- paste(pat, G, R)
    # The unit-1 fit is nlme's.
    M1 <- tu_expect_reference(base, ref, G, R, label)
    for (unit in c(1e-3, 1e4)) {
      d <- tu_in_units(d1, unit)
      r <- tu_fit_in_units(d, G, R, start, unit)
      fit <- r$fit
      lab <- paste(label, "unit", unit)
      expect_identical(r$msgs, character(0), label = lab)
      expect_identical(fit$converge, 1L, label = lab)
      expect_identical(fit$nedf, base$nedf, label = lab)
      tu_expect_mapped(fit, base, M1, d, unit, G, R, lab)
    }
  }
})

# chol, ante and corgh of full order, facv and sfa with one factor span what us spans, and each takes
# trait 2's units exactly in its own parameters (chol's l_21 by c and d_2 by c^2; ante's, factors of
# the inverse, l_21 by c and d_2 by 1 / c^2; corgh's correlation by 1 and variance by c^2; facv's
# loading by c; sfa's loadings, on the correlation scale, by 1): each must reach in unit 1 the
# optimum of us in its place (nlme's), and that fit mapped in trait 2's units. In thousandths chol
# and ante converged silently 4.2 to 4.5 below the optimum, G's (2, 2) element 1.2 to 1.27 times
# 1e-6 against 0.67 to 0.72: trait 2's Cholesky factor (1.6e-7 at the optimum) stopped at 7.7e-7
# under the structure's hold of 1e-6.
test_that("chol, ante, corgh, facv and sfa across the traits, in G and in R, give the unit-1 fit mapped", {
  skip_if_not_installed("nlme")
  d1 <- tu_pattern("a")
  start <- cov(cbind(d1$y1, d1$y2), use = "complete") / 2
  ref <- list()
  cases <- list(c("chol", "us"), c("chol", "diag"), c("ante", "us"), c("ante", "diag"), c("corgh", "diag"),
                c("facv", "diag"), c("us", "chol"), c("us", "ante"), c("us", "corgh"), c("us", "facv"), c("diag", "sfa"))
  for (cs in cases) {
    G <- cs[1]
    R <- cs[2]
    label <- paste("G", G, "R", R)
    one <- lmx_fit_warnings(tu_model(d1, G, R, start))
    base <- one$fit
    # nlme with us in place of every other structure.
    as_us <- function(fun) if (fun == "diag") "diag" else "us"
    key <- paste(as_us(G), as_us(R))
    ref[[key]] <- ref[[key]] %||% tu_nlme(d1, as_us(G), as_us(R))
    rf <- ref[[key]]
    expect_identical(base$converge, 1L, label = label)
    M1 <- tu_expect_reference(base, rf, G, R, label)
    for (unit in c(1e-3, 1e4)) {
      d <- tu_in_units(d1, unit)
      r <- tu_fit_in_units(d, G, R, start, unit)
      lab <- paste(label, "unit", unit)
      expect_identical(r$msgs, one$msgs, label = lab)
      expect_identical(r$fit$converge, 1L, label = lab)
      tu_expect_mapped(r$fit, base, M1, d, unit, G, R, lab)
    }
  }
})

# Starts of 0.1 for every variance whatever the units. A G us beside an R diag in thousandths
# converged silently with G and R 31 % off (a dense REML at them 3.6 below the optimum, the
# log-likelihood reported 0.27 above it). A G chol beside an R diag in thousandths, started at the
# unit-1 data's covariance, converged 4.6 below the optimum with G's (2, 2) element 1.28 times 1e-6
# against 0.719.
test_that("the starts that left trait 2's optimum in thousandths and in 1e4 reach it", {
  cases <- list(list(pat = "a", G = "us", R = "diag", unit = 1e-3), list(pat = "b", G = "us", R = "us", unit = 1e4),
                list(pat = "a", G = "us", R = "us", unit = 1e-3),
                list(pat = "a", G = "chol", R = "diag", unit = 1e-3, start = "unit 1"))
  for (cs in cases) {
    d1 <- tu_pattern(cs$pat)
    start <- if (is.null(cs$start)) diag(2) * 0.1 else cov(cbind(d1$y1, d1$y2), use = "complete") / 2
    base <- lmx_main(tu_model(d1, cs$G, cs$R, start))
    d <- d1
    d$y2 <- d$y2 * cs$unit
    r <- lmx_fit_warnings(tu_model(d, cs$G, cs$R, start))
    lab <- paste(cs$pat, cs$G, cs$R, cs$unit)
    expect_identical(r$fit$converge, 1L, label = lab)
    expect_false(any(grepl("not converged|aborted", r$msgs)), label = lab)
    D <- diag(c(1, cs$unit))
    M1 <- tu_matrices(base, cs$G, cs$R)
    M <- tu_matrices(r$fit, cs$G, cs$R)
    expect_lt(tu_relative(M$G, D %*% M1$G %*% D), 1e-4, label = lab)
    expect_lt(tu_relative(M$R, D %*% M1$R %*% D), 1e-4, label = lab)
    expect_equal(tu_loglik(r$fit), tu_dense(d, M$G, M$R)$loglik, tolerance = 1e-7, scale = 1, label = lab)
    expect_equal(tu_loglik(r$fit), tu_loglik(base) - (sum(!is.na(d$y2)) - tu_stacked(d)$p2) * log(cs$unit),
                 tolerance = 1e-6, scale = 1, label = lab)
  }
})

# Trait 2 times 2^10 (its start too): the fit works on the same numbers as in unit 1, so every
# result is the unit-1 one times the power of 2 its units give it, exactly. The unit-1 fit itself
# (trait 1 works in a scale of 2) is checked against GLS at its G and R.
test_that("solutions, residuals, fitted values, Ci, predictions and tables come back in the user's units", {
  d1 <- tu_pattern("a")
  start <- cov(cbind(d1$y1, d1$y2), use = "complete") / 2
  k <- 2^10
  D <- diag(c(1, k))
  d2 <- d1
  d2$y2 <- d2$y2 * k
  model <- function(d, S) {
    o <- tu_model(d, "us", "us", S, aom = TRUE, Cfixed = TRUE, design = TRUE, score = 1L, wvr = TRUE)
    mt <- attr(o$data, "model.terms")
    mt$Csparse <- list(Terms.obj = lmx_terms(~ trait:sire))
    attr(o$data, "model.terms") <- mt
    o$pred <- list(classify = c("trait", "herd"), vcov = 1L, sed = 0L, parallel = 0L, aliased = 0L, direct = 0L)
    o
  }
  f1 <- lmx_main(model(d1, start))
  f2 <- lmx_main(model(d2, D %*% start %*% D))

  M <- tu_matrices(f1, "us", "us")
  ref <- tu_dense(d1, M$G, M$R, gls = TRUE)
  fixed <- f1$coefficients$fixed[, "effect"]
  kept <- fixed != 0
  expect_setequal(names(fixed)[kept], names(ref$b))
  expect_equal(fixed[names(ref$b)], ref$b, tolerance = 1e-7)
  expect_equal(setNames(f1$vcoeff$fixed, names(fixed))[names(ref$b)], setNames(diag(ref$vb), names(ref$b)),
               tolerance = 1e-6)
  # BLUPs: trait 1's sires, then trait 2's.
  expect_equal(unname(f1$coefficients$random[, "effect"]), as.vector(ref$u), tolerance = 1e-6)
  s <- tu_stacked(d1)

  # Trait 2's multiple per element: equations, records and parameters.
  eq_t2 <- grepl("trait_y2", rownames(f1$coefficients$fixed))
  rn_t2 <- grepl("trait_y2", rownames(f1$coefficients$random))
  rec_t2 <- rep(c(FALSE, TRUE), nrow(d1))
  par <- c(1, k, k^2, 1, 1, k, k^2)
  expect_identical(f2$vparameters, f1$vparameters * par)
  expect_identical(f2$score, f1$score / par)
  ai <- function(f) { A <- matrix(0, 7, 7); A[upper.tri(A, diag = TRUE)] <- f$ai; A }
  expect_identical(ai(f2), ai(f1) * outer(par, par) * upper.tri(diag(7), diag = TRUE))
  expect_equal(f2$loglik, f1$loglik - (sum(!is.na(d1$y2)) - s$p2) * log(k), tolerance = 1e-12, scale = 1)
  expect_equal(f2$det, f1$det - 2 * log(k) * (sum(eq_t2 & fixed != 0) + sum(rn_t2)), tolerance = 1e-12, scale = 1)
  expect_identical(f2$coefficients$fixed[, "effect"], f1$coefficients$fixed[, "effect"] * ifelse(eq_t2, k, 1))
  expect_identical(f2$vcoeff$fixed, f1$vcoeff$fixed * ifelse(eq_t2, k^2, 1))
  expect_identical(f2$coefficients$random[, "effect"], f1$coefficients$random[, "effect"] * ifelse(rn_t2, k, 1))
  expect_identical(f2$aom$G[, "ginvU"], f1$aom$G[, "ginvU"] / ifelse(rn_t2, k, 1))
  expect_identical(f2$aom$G[, "stdCondBlup"], f1$aom$G[, "stdCondBlup"])
  present <- !is.na(f1$residuals)
  expect_identical(f2$residuals[present], f1$residuals[present] * ifelse(rec_t2, k, 1)[present])
  expect_identical(f2$linear.predictors[present], f1$linear.predictors[present] * ifelse(rec_t2, k, 1)[present])
  expect_identical(f2$hat[present], f1$hat[present] * ifelse(rec_t2, k^2, 1)[present])
  expect_identical(f2$aom$R[, "rinvE"], f1$aom$R[, "rinvE"] / ifelse(rec_t2, k, 1))
  expect_identical(f2$aom$R[, "stdCondRes"], f1$aom$R[, "stdCondRes"])
  C <- function(f) { n <- attr(f$cfixed, "ncols"); A <- matrix(0, n, n); A[upper.tri(A, diag = TRUE)] <- f$cfixed; A }
  ct <- grepl("trait_y2", attr(f1$cfixed, "col_names"))
  expect_identical(C(f2), C(f1) * outer(ifelse(ct, k, 1), ifelse(ct, k, 1)))
  # Ci's rows of trait x sire: the equations of trait 2 follow those of trait 1.
  ce <- function(i) ifelse(i > 30, k, 1)
  expect_identical(f2$csparse_val, f1$csparse_val * ce(f1$csparse_id[2, ]) * ce(f1$csparse_id[3, ]))
  expect_identical(f2$aov, f1$aov)
  expect_identical(f2$yssqu, f1$yssqu)
  pv1 <- f1$predictions$pvals
  pv2 <- f2$predictions$pvals
  m <- ifelse(pv1$trait == "y2", k, 1)
  expect_identical(pv2$predicted.value, pv1$predicted.value * m)
  expect_identical(pv2$std.error, pv1$std.error * m)
  # The variance matrix packed by rows of its lower triangle.
  expect_identical(f2$predictions$vcov, f1$predictions$vcov * outer(m, m)[upper.tri(diag(length(m)), diag = TRUE)])
  # The working variables dV/dtheta P y: the record's units over the parameter's.
  wv <- ifelse(rec_t2[f1$wrkv_row], k, 1) / par[f1$wrkv_col]
  expect_identical(f2$wrkv_val, f1$wrkv_val * wv)
})

# A slope on x shared by the traits is no parameterisation of trait 2's units: such a model stays
# in the user's units and still reaches its optimum.
test_that("a fixed effect shared by the traits keeps the fit in the user's units", {
  skip_if_not_installed("nlme")
  d <- tu_pattern("a")
  d$y2 <- d$y2 * 4
  start <- cov(cbind(d$y1, d$y2), use = "complete") / 2
  o <- lmx_mv_model(d, c("y1", "y2"), R = tu_component("diag", start), random = list(sire = start),
                    fixed = ~ trait + x, extra = 5L, maxit = 60L)
  fit <- lmx_main(o)
  l <- data.frame(y = as.vector(t(cbind(d$y1, d$y2))), trait = factor(rep(c("y1", "y2"), nrow(d))),
                  sire = rep(d$sire, each = 2), x = rep(d$x, each = 2))
  l <- l[!is.na(l$y), ]
  ref <- nlme::lme(y ~ 0 + trait + x, data = l, random = list(sire = nlme::pdSymm(~ 0 + trait)),
                   weights = nlme::varIdent(form = ~ 1 | trait),
                   control = nlme::lmeControl(maxIter = 500, msMaxIter = 500, tolerance = 1e-10, msTol = 1e-12, opt = "optim"))
  expect_identical(fit$converge, 1L)
  expect_equal(tu_loglik(fit), as.numeric(logLik(ref)), tolerance = 1e-6, scale = 1)
  expect_equal(unname(fit$coefficients$fixed["x", "effect"]), unname(nlme::fixef(ref)["x"]), tolerance = 1e-5)
})
