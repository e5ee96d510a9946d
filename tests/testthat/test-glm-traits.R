# GLMs of three traits: a family per trait or one family over all of them, trait-specific fixed
# effects, a residual of units x id(trait) at scale 1, offsets of the rows, and a random factor
# with an unstructured matrix across the traits; ordinal fits with an offset.

traits_glm <- function(df, fams, fixed = ~ trait + trait:x, random = list(), total = NULL) {
  responses <- paste0("y", seq_len(3))
  p <- length(responses)
  o <- lmx_mv_model(df, responses, R = diag(p), random = random, fixed = fixed)
  attr(o$data, "family") <- lapply(fams, function(f)
    list(id = setNames(1L, f[1]), link = setNames(1L, f[2]), dispersion = NA_real_, phi = NA_real_, total = total))
  n <- nrow(df)
  lv <- seq_len(p)
  o$resid <- list(units = list(
    list(model = "idv", size = n * p, initial = c("units!R" = 1), tgamma = "V", con = "F"),
    list(facnam = "units", model = c(units = "id"), levels = seq_len(n), uniq = seq_len(n),
         call = "id(units)", initial = NA),
    list(facnam = "trait", model = c(trait = "id"), levels = lv, uniq = lv, call = "id(trait)", initial = NA)))
  attr(o$resid, "conditioning.factor") <- ""
  o
}

# `per` rows in each of 10 blocks, three traits drawn from `fams` (one entry per trait), a block
# effect with covariance G0 across the traits, an offset o of the rows and a few values missing.
traits_fixture <- function(fams, seed = 3, per = 6, G0 = diag(3) * 0.4, offset = FALSE, nb = 10) {
  set.seed(seed)
  n <- nb * per
  Block <- factor(rep(seq_len(nb), each = per))
  x <- rnorm(n)
  o <- if (offset) round(runif(n, -0.4, 0.4), 2) else rep(0, n)
  u <- matrix(rnorm(nb * 3), nb) %*% chol(G0)
  a <- c(0.3, 0.6, -0.2); b <- c(0.8, -0.4, 0.5)
  Y <- sapply(1:3, function(t) {
    eta <- a[t] + b[t] * x + u[Block, t] + o
    switch(fams[[t]][1], binomial = rbinom(n, 1, plogis(eta)), poisson = rpois(n, exp(eta)),
           gaussian = eta + rnorm(n))
  })
  Y[c(4, 17), 2] <- NA
  Y[c(20, 41), 1] <- NA
  Y[33, 3] <- NA
  Y[9, ] <- NA
  X <- kronecker(cbind(1, x), diag(3))  # trait_y1..3, then trait_y1..3:x
  list(df = data.frame(y1 = Y[, 1], y2 = Y[, 2], y3 = Y[, 3], x = x, o = o, Block = Block), Y = Y, X = X)
}

fam_of <- function(f) get(f[1])(link = f[2])
glm_ctl <- glm.control(epsilon = 1e-15, maxit = 100)

test_that("without random terms each of three traits is its own glm fit", {
  cases <- list(per_trait = list(c("binomial", "logit"), c("poisson", "log"), c("gaussian", "identity")),
                probit_first = list(c("binomial", "probit"), c("binomial", "cloglog"), c("poisson", "sqrt")),
                one_family = list(c("poisson", "log")))
  for (k in names(cases)) {
    fams <- cases[[k]]
    per_trait <- rep(fams, length.out = 3)
    fx <- traits_fixture(per_trait, seed = 11)
    out <- capture.output(fit <- lmx_glm_fit(traits_glm(fx$df, fams)))
    expect_identical(fit$converge, 1L, label = k)
    b <- fit$coefficients$fixed[, 1]
    dev <- 0
    for (t in 1:3) {
      g <- glm(as.formula(paste0("y", t, " ~ x")), family = fam_of(per_trait[[t]]), data = fx$df, control = glm_ctl)
      expect_equal(unname(b[paste0("trait_y", t, c("", ":x"))]), unname(coef(g)), tolerance = 1e-7,
                   label = paste(k, "trait", t))
      dev <- dev + deviance(g)
    }
    # gaussian deviance terms enter as glm's deviance too.
    expect_equal(fit$deviance, dev, tolerance = 1e-6, label = k)
    # Every trait reports its family; one family over the traits reports it for each of them.
    expect_equal(sum(grepl("Distribution and link:", out, fixed = TRUE)), 3L, label = k)
  }
})

test_that("the offset of a row enters every trait's predictor, as glm's offset does", {
  fams <- list(c("poisson", "log"), c("binomial", "logit"), c("poisson", "log"))
  fx <- traits_fixture(fams, seed = 12, offset = TRUE)
  o <- traits_glm(fx$df, fams)
  attr(o$data, "Offset.col") <- c(o = which(names(o$data) == "o"))
  fit <- lmx_glm_fit(o)
  expect_identical(fit$converge, 1L)
  b <- fit$coefficients$fixed[, 1]
  eta <- matrix(fit$linear.predictors, ncol = 3, byrow = TRUE)
  for (t in 1:3) {
    g <- glm(as.formula(paste0("y", t, " ~ x")), family = fam_of(fams[[t]]), data = fx$df, offset = o,
             control = glm_ctl)
    expect_equal(unname(b[paste0("trait_y", t, c("", ":x"))]), unname(coef(g)), tolerance = 1e-7, label = t)
    seen <- !is.na(fx$Y[, t])
    expect_equal(eta[seen, t], unname(predict(g, newdata = fx$df[seen, ])), tolerance = 1e-7, label = t)
  }

  # A missing offset on a row with a response ends the fit, as in a fit of one trait.
  d <- fx$df
  d$o[5] <- -1e37
  o <- traits_glm(d, fams)
  attr(o$data, "Offset.col") <- c(o = which(names(o$data) == "o"))
  warn <- character(0)
  withCallingHandlers(err <- lmx_error(lmx_main(o)), warning = function(w) {
    warn <<- c(warn, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_match(err, "1 INVALID data values for GLMM", fixed = TRUE)
  expect_true(any(grepl("Missing offset in record 5", warn, fixed = TRUE)))
})

# The REML PQL fit of a GLM of p traits by dense algebra: Y (units x p, NA a missing value), the
# stacked records (traits fastest) with fixed design X, the block of each unit and u_b ~ N(0, G)
# per block, G a p x p unstructured matrix; each value has its trait's working variate and weight
# W, and the working model's residual is W^-1 (every trait's dispersion 1). G is the REML optimum
# of the working model (BFGS over its Cholesky factor with the REML gradient
# -1/2 (tr(P dV) - z'P dV P z)), then the GLS solutions and BLUPs, until the linear predictor
# settles.
traits_pql <- function(Y, X, block, fams, G0, offset = 0) {
  p <- ncol(Y)
  y <- as.vector(t(Y))
  keep <- !is.na(y)
  y <- y[keep]
  X <- X[keep, , drop = FALSE]
  off <- rep(rep(offset, length.out = nrow(Y)), each = p)[keep]
  fam <- rep(seq_len(p), length.out = length(keep))[keep]
  bl <- rep(as.integer(factor(block)), each = p)[keep]
  nb <- max(bl)
  # Z: record i on effect (block, trait); u stacked block by block.
  Z <- outer((bl - 1) * p + fam, seq_len(nb * p), "==") * 1
  eta <- numeric(length(y))
  for (t in seq_len(p)) {
    s <- fam == t
    eta[s] <- fams[[t]]$linkfun(if (fams[[t]]$family == "binomial") pmin(pmax(y[s], 0.1), 0.9) else pmax(y[s], 0.5))
  }
  L0 <- t(chol(G0))
  idx <- which(lower.tri(L0, diag = TRUE), arr.ind = TRUE)
  q <- L0[idx]
  L_of <- function(q) {
    L <- matrix(0, p, p)
    L[idx] <- q
    L
  }
  for (it in 1:100) {
    mu <- me <- va <- numeric(length(y))
    for (t in seq_len(p)) {
      s <- fam == t
      mu[s] <- fams[[t]]$linkinv(eta[s])
      me[s] <- fams[[t]]$mu.eta(eta[s])
      va[s] <- fams[[t]]$variance(mu[s])
    }
    z <- eta - off + (y - mu) / me
    W <- me^2 / va
    reml <- function(q) {
      L <- L_of(q)
      G <- L %*% t(L)
      V <- diag(1 / W) + Z %*% kronecker(diag(nb), G) %*% t(Z)
      R <- chol(V)
      Vi <- chol2inv(R)
      XVX <- crossprod(X, Vi %*% X)
      VX <- Vi %*% X
      P <- Vi - VX %*% solve(XVX, t(VX))
      Pz <- drop(P %*% z)
      list(G = G, L = L, P = P, Pz = Pz, Vi = Vi, XVX = XVX,
           f = 0.5 * (2 * sum(log(diag(R))) + as.numeric(determinant(XVX)$modulus) + sum(z * Pz)))
    }
    cache <- NULL
    get <- function(q) {
      if (is.null(cache) || !identical(cache$q, q)) cache <<- c(reml(q), list(q = q))
      cache
    }
    f <- function(q) tryCatch(get(q)$f, error = function(e) 1e10)
    g <- function(q) {
      r <- get(q)
      vapply(seq_len(nrow(idx)), function(k) {
        E <- matrix(0, p, p)
        E[idx[k, 1], idx[k, 2]] <- 1
        dG <- E %*% t(r$L) + r$L %*% t(E)
        dV <- Z %*% kronecker(diag(nb), dG) %*% t(Z)
        0.5 * (sum(r$P * dV) - sum(r$Pz * drop(dV %*% r$Pz)))
      }, 0)
    }
    q <- optim(q, f, g, method = "BFGS", control = list(reltol = 1e-14, maxit = 1000))$par
    r <- get(q)
    b <- drop(solve(r$XVX, crossprod(X, r$Vi %*% z)))
    u <- drop(kronecker(diag(nb), r$G) %*% crossprod(Z, r$Vi %*% (z - X %*% b)))
    eta_new <- drop(X %*% b + Z %*% u) + off
    moved <- max(abs(eta_new - eta))
    eta <- eta_new
    if (moved < 1e-9) break
  }
  # G packed by rows of its lower triangle, as the fit lists its parameters.
  list(b = b, G = r$G[upper.tri(r$G, diag = TRUE)], iter = it)
}

test_that("an unstructured random factor across three traits reaches the dense quasi-likelihood fit", {
  G0 <- matrix(c(0.5, 0.2, 0.1, 0.2, 0.4, 0.15, 0.1, 0.15, 0.3), 3)
  cases <- list(per_trait = list(fams = list(c("binomial", "logit"), c("poisson", "log"), c("poisson", "log")),
                                 offset = FALSE),
                one_family_offset = list(fams = list(c("poisson", "log")), offset = TRUE))
  for (k in names(cases)) {
    cs <- cases[[k]]
    per_trait <- rep(cs$fams, length.out = 3)
    fx <- traits_fixture(per_trait, seed = 21, per = 6, G0 = G0, offset = cs$offset, nb = 20)
    start <- diag(3) * 0.3
    o <- traits_glm(fx$df, cs$fams, random = list(Block = start))
    if (cs$offset) attr(o$data, "Offset.col") <- c(o = which(names(o$data) == "o"))
    fit <- lmx_glm_fit(o)
    expect_identical(fit$converge, 1L, label = k)
    ref <- traits_pql(fx$Y, fx$X, fx$df$Block, lapply(per_trait, fam_of), start, offset = fx$df$o)
    b <- fit$coefficients$fixed[, 1]
    expect_equal(unname(b[c(paste0("trait_y", 1:3), paste0("trait_y", 1:3, ":x"))]), ref$b, tolerance = 1e-5,
                 label = k)
    expect_equal(unname(fit$vparameters[1:6]), ref$G, tolerance = 1e-5, label = k)
  }
})

test_that("GLM shapes of several traits the engine does not fit are refused with a message", {
  fams <- list(c("poisson", "log"), c("poisson", "log"), c("poisson", "log"))
  fx <- traits_fixture(fams)
  cases <- list(
    list(fams = c(fams, list(c("poisson", "log"))), error = "The residual names 4 GLM families for a fit of 3 traits"),
    list(fams = list(c("gaussian", "identity"), c("gaussian", "identity"), c("poisson", "log")),
         error = "the first or the second family must be other than gaussian with identity link"),
    list(fams = list(c("poisson", "log"), c("multinomial", "logit")),
         error = "An ordinal trait beside traits of other families is not available"),
    list(fams = list(c("poisson", "log"), c("poisson", "log"), c("poisson", "cauchit")),
         error = "Unknown GLM link: cauchit"))
  for (cs in cases)
    expect_match(lmx_error(suppressWarnings(lmx_main(traits_glm(fx$df, cs$fams)))), cs$error, fixed = TRUE,
                 label = cs$error)
})

test_that("an ordinal fit takes the offset of each row into every threshold, as polr does", {
  skip_if_not_installed("MASS")
  set.seed(31)
  n <- 160
  df <- data.frame(x = round(rnorm(n), 2), o = round(runif(n, -1, 1), 2))
  df$y <- as.integer(cut(0.7 * df$x - df$o + rlogis(n), c(-Inf, -0.8, 0.3, 1.1, Inf)))
  o <- lmx_ordinal_model(df, "y", "trait + x", 3, maxit = 60L)
  attr(o$data, "Offset.col") <- c(o = which(names(o$data) == "o"))
  out <- capture.output(fit <- lmx_glm_fit(o))
  expect_identical(fit$converge, 1L)
  # The engine's predictor is threshold + x'b + offset; polr's is zeta - (x'beta + offset).
  df$yf <- factor(df$y, levels = 1:4)
  df$mo <- -df$o
  ctl <- list(reltol = 1e-16, maxit = 1000)
  first <- MASS::polr(yf ~ x + offset(mo), df, control = ctl)
  ref <- MASS::polr(yf ~ x + offset(mo), df, control = ctl, start = c(coef(first), first$zeta))
  b <- fit$coefficients$fixed[, 1]
  expect_equal(unname(b[paste0("trait_", 1:3)]), unname(ref$zeta), tolerance = 1e-6)
  expect_equal(unname(b["x"]), -unname(coef(ref)), tolerance = 1e-6)
  expect_equal(fit$deviance, deviance(ref), tolerance = 1e-6)
  # Each threshold's predictor carries its row's offset.
  eta <- matrix(fit$linear.predictors, ncol = 3, byrow = TRUE)
  expect_equal(eta, outer(b[["x"]] * df$x + df$o, unname(b[paste0("trait_", 1:3)]), `+`), tolerance = 1e-8)
})

test_that("ordinal data with random intercepts and an offset reach the dense PQL reference", {
  set.seed(32)
  n <- 120
  df <- data.frame(x = round(rnorm(n), 2), o = round(runif(n, -0.5, 0.5), 2), Block = factor(rep(1:12, length.out = n)))
  u <- rnorm(12, 0, 0.7)
  df$y <- as.integer(cut(0.6 * df$x + df$o + u[df$Block] + rlogis(n), c(-Inf, -0.5, 0.9, Inf)))
  o <- lmx_ordinal_model(df, "y", "trait + x", 2, random = ~ Block, maxit = 60L)
  attr(o$data, "Offset.col") <- c(o = which(names(o$data) == "o"))
  fit <- lmx_glm_fit(o)
  expect_identical(fit$converge, 1L)
  ref <- lmx_ordinal_pql(df$y, cbind(x = df$x), df$Block, 2, offset = df$o)
  b <- fit$coefficients$fixed[, 1]
  expect_equal(unname(b[c("trait_1", "trait_2", "x")]), unname(c(ref$thresholds, ref$b)), tolerance = 1e-5)
  expect_equal(unname(fit$vparameters[["Block"]]), ref$g, tolerance = 1e-4)
})
