# GLM models for the engine and the penalised quasi-likelihood reference they are checked against.

# The six objects of a GLM: `lmx_model` with the family attribute set, an optional binomial total
# column and offset column, the dispersion the R layer sends (NA when none is given) and the
# residual scale either estimated ("P") or held at its initial value 1 ("F"); `phi` is the shape of
# the Gamma and negative binomial families; `weights` names a column of prior weights.
lmx_glm_model <- function(df, fixed, random = NULL, family = "binomial", link = "logit", total = NULL,
                          offset = NULL, dispersion = NA_real_, phi = NA_real_, con = "P", weights = NULL, ...) {
  o <- lmx_model(df, fixed, random, ...)
  attr(o$data, "family") <- list(list(id = setNames(1L, family), link = setNames(1L, link),
                                      dispersion = dispersion, phi = phi, total = total))
  if (!is.null(offset)) attr(o$data, "Offset.col") <- setNames(which(names(o$data) == offset), offset)
  if (!is.null(weights)) attr(o$data, "Weights.col") <- setNames(which(names(o$data) == weights), weights)
  o$resid$units[[1]]$con <- con
  o
}

# A GLM fit with the engine's notices and warnings kept aside.
lmx_glm_fit <- function(o) lmx_main_noted(o)

# MASS::glmmPQL's loop written out: a glm start, then the working model fitted by nlme::lme with
# weights 1/W, stopping when sum((eta - eta_old)^2) < tol * sum(eta^2). With method "ML", tol 1e-6
# and the default lme control this is glmmPQL; with method "REML", a tiny tol and tight lme
# tolerances it is the converged REML PQL fit. `sigma` fixes the residual scale of the working
# model (NULL: estimated).
lmx_pql <- function(fixed, random, family, data, weights = NULL, offset = NULL, method = "REML", sigma = NULL,
                    tol = 1e-6, niter = 10, tight = FALSE) {
  y <- model.response(model.frame(fixed, data))
  n <- length(y)
  data$.w <- if (is.null(weights)) rep(1, n) else weights
  data$.off <- if (is.null(offset)) rep(0, n) else offset
  g <- suppressWarnings(glm(fixed, family = family, data = data, weights = .w, offset = .off))
  working <- function(eta) {
    mu <- family$linkinv(eta)
    me <- family$mu.eta(eta)
    data$zz <- eta + (y - mu) / me - data$.off
    data$invwt <- 1 / (data$.w * me^2 / family$variance(mu))
    data
  }
  eta <- g$linear.predictors
  data <- working(eta)
  ctrl <- if (tight) nlme::lmeControl(maxIter = 500, msMaxIter = 500, tolerance = 1e-12, msTol = 1e-12,
                                      niterEM = 0) else nlme::lmeControl()
  if (!is.null(sigma)) ctrl$sigma <- sigma
  zf <- update(fixed, zz ~ .)
  for (i in seq_len(niter)) {
    fit <- nlme::lme(zf, random = random, weights = nlme::varFixed(~ invwt), method = method, data = data,
                     control = ctrl)
    eta_old <- eta
    eta <- fitted(fit) + data$.off
    if (sum((eta - eta_old)^2) < tol * sum(eta^2)) break
    data <- working(eta)
  }
  vc <- nlme::VarCorr(fit)
  list(fit = fit, iter = i, fixef = nlme::fixef(fit), sigma2 = fit$sigma^2,
       vc = as.numeric(vc[rownames(vc) == "(Intercept)", "Variance"]))
}

# The REML PQL fit of a random intercept per block with the working model's residual scale held
# at s2, by dense algebra (nlme's fixed-sigma fits do not maximise the REML likelihood): the
# working variates and weights of the family, the REML optimum of the intercept variance g by
# `optimize`, the GLS solutions and BLUPs, until the linear predictor settles. A block's
# V = s2 (W^-1 + g 11') has V^-1 = (W - g W11'W / (1 + g sum(W))) / s2.
lmx_pql_blocks <- function(y, X, block, w, family, s2 = 1, offset = 0) {
  block <- as.integer(factor(block))
  eta <- family$linkfun(pmin(pmax(y, 0.05), 0.95))
  gls <- function(z, W, g) {
    sw <- as.vector(rowsum(W, block))
    c <- g / (1 + g * sw)
    WX <- W * X
    sWX <- rowsum(WX, block)
    sWz <- as.vector(rowsum(W * z, block))
    XVX <- (crossprod(X, WX) - crossprod(sWX, c * sWX)) / s2
    XVz <- (crossprod(WX, z) - crossprod(sWX, c * sWz)) / s2
    b <- drop(solve(XVX, XVz))
    r <- z - drop(X %*% b)
    sWr <- as.vector(rowsum(W * r, block))
    list(b = b, XVX = XVX, rVr = (sum(W * r^2) - sum(c * sWr^2)) / s2, u = g * sWr / (1 + g * sw),
         logdetV = length(z) * log(s2) - sum(log(W)) + sum(log(1 + g * sw)))
  }
  for (it in seq_len(100)) {
    mu <- family$linkinv(eta)
    me <- family$mu.eta(eta)
    z <- eta - offset + (y - mu) / me
    W <- w * me^2 / family$variance(mu)
    crit <- function(lg) {
      f <- gls(z, W, exp(lg))
      f$logdetV + as.numeric(determinant(f$XVX)$modulus) + f$rVr
    }
    g <- exp(optimize(crit, c(-12, 6), tol = 1e-11)$minimum)
    f <- gls(z, W, g)
    eta_new <- drop(X %*% f$b) + f$u[block] + offset
    done <- max(abs(eta_new - eta)) < 1e-10
    eta <- eta_new
    if (done) break
  }
  list(b = f$b, vc = s2 * g, iter = it)
}

# An ordinal (cumulative multinomial) GLM: `y` names a column of categories 1..ncat+1, or, with
# `counts`, the ncat columns of the counts of the first ncat categories (`total` then names the
# row totals). The fixed formula's right side starts with `trait` (the ncat thresholds, one
# record per threshold and data row); its other terms are shared by every threshold. The residual
# is units x the thresholds, its scale held at 1; `random` as lmx_model() gives it.
lmx_ordinal_model <- function(df, y, rhs, ncat, random = NULL, link = "logit", counts = NULL, total = NULL,
                              weights = NULL, con = "F", ...) {
  n <- nrow(df)
  lhs <- if (is.null(counts)) y else counts[1]
  o <- lmx_model(df, as.formula(paste(lhs, "~", rhs)), random, ...)
  d <- o$data
  d$trait <- 1L
  mt <- attr(d, "model.terms")
  fixed <- if (is.null(counts)) as.formula(paste(y, "~", rhs)) else
    as.formula(paste0("cbind(", paste(counts, collapse = ", "), ") ~ ", rhs))
  mt$fixed$Terms.obj <- lmx_terms(fixed)
  mt$fixed$Vars$trait <- lmx_vars_entry("trait", as.character(seq_len(ncat + 1)), fun = "trait")
  attr(d, "model.terms") <- mt
  attr(d, "traits") <- list(lhs = if (is.null(counts)) y else counts,
                            mvar.method = if (is.null(counts)) "ASMN" else "ISMV", thrlevels = as.integer(ncat))
  attr(d, "family") <- list(list(id = setNames(9L, "multinomial"), link = setNames(1L, link),
                                 dispersion = NA_real_, phi = NA_real_, total = total))
  if (!is.null(weights)) attr(d, "Weights.col") <- setNames(which(names(d) == weights), weights)
  o$data <- d
  lv <- seq_len(ncat)
  o$resid <- list(units = list(
    list(model = "idv", size = n * ncat, initial = c("units!R" = 1), tgamma = "V", con = con),
    list(facnam = "units", model = c(units = "id"), levels = seq_len(n), uniq = seq_len(n),
         call = "id(units)", initial = NA),
    list(facnam = "trait", model = c(trait = "id"), levels = lv, uniq = lv, call = "id(trait)", initial = NA)))
  attr(o$resid, "conditioning.factor") <- ""
  o
}

# The REML PQL fit of an ordinal model with one random intercept per block, by dense algebra: the
# cumulative working variates z_k = eta_k + (1{y <= k} - F(eta_k)) / f(eta_k) of every row, their
# tridiagonal weight W (the inverse covariance of the cumulative indicators, scaled by f(eta)), the
# working model z = X b + Z u + e with Var(e) = W^-1 (scale 1) and u ~ N(0, g I), g at its REML
# optimum by `optimize`, the GLS solutions and BLUPs, until the linear predictor settles. X holds
# the shared columns; the threshold columns are added here. V^-1 = W - W Z C Z' W with
# C = diag(g / (1 + g z_b' W z_b)), log|V| = -log|W| + sum log(1 + g z_b' W z_b). Returns the
# thresholds, the shared effects (eta_k = threshold_k + x'b + u + offset), g, the BLUPs and the
# iterations; `offset` is one value per row, taken off the working variates.
lmx_ordinal_pql <- function(y, X, block, ncat, link = "logit", offset = 0) {
  Fn <- switch(link, logit = plogis, probit = pnorm)
  fn <- switch(link, logit = dlogis, probit = dnorm)
  n <- length(y)
  rows <- rep(seq_len(n), each = ncat)
  k <- rep(seq_len(ncat), n)
  XX <- cbind(outer(k, seq_len(ncat), "==") * 1, X[rows, , drop = FALSE])
  bl <- factor(block)
  Z <- outer(as.integer(bl)[rows], seq_len(nlevels(bl)), "==") * 1
  ycum <- outer(y, seq_len(ncat), "<=") * 1
  eta <- rep(switch(link, logit = qlogis, probit = qnorm)(seq_len(ncat) / (ncat + 1)), n)
  off <- rep(rep(offset, length.out = n), each = ncat)
  for (it in seq_len(100)) {
    E <- matrix(eta, n, ncat, byrow = TRUE)
    P <- Fn(E)
    D <- fn(E)
    pr <- cbind(P, 1) - cbind(0, P)
    z <- as.vector(t(E + (ycum - P) / D)) - off
    # W by rows: its diagonal dg and the element up (k, k + 1) of each record (0 at a row's last).
    dg <- as.vector(t(D^2 * (pr[, -(ncat + 1)] + pr[, -1]) / (pr[, -(ncat + 1)] * pr[, -1])))
    up <- if (ncat > 1) as.vector(t(cbind(-D[, -ncat] * D[, -1] / pr[, 2:ncat], 0))) else rep(0, n)
    Wm <- function(M) {
      M <- as.matrix(M)
      N <- nrow(M)
      out <- dg * M
      out[-N, ] <- out[-N, ] + up[-N] * M[-1, , drop = FALSE]
      out[-1, ] <- out[-1, ] + up[-N] * M[-N, , drop = FALSE]
      out
    }
    piv <- matrix(dg, n, ncat, byrow = TRUE)
    U <- matrix(up, n, ncat, byrow = TRUE)
    if (ncat > 1) for (j in 2:ncat) piv[, j] <- piv[, j] - U[, j - 1]^2 / piv[, j - 1]
    ldW <- sum(log(piv))
    WZ <- Wm(Z)
    s <- colSums(Z * WZ)
    WX <- Wm(XX)
    ZWX <- crossprod(WZ, XX)
    ZWz <- drop(crossprod(WZ, z))
    XWX <- crossprod(XX, WX)
    XWz <- drop(crossprod(WX, z))
    gls <- function(g) {
      cc <- g / (1 + g * s)
      XVX <- XWX - crossprod(ZWX, cc * ZWX)
      b <- drop(solve(XVX, XWz - crossprod(ZWX, cc * ZWz)))
      r <- z - drop(XX %*% b)
      Wr <- drop(Wm(r))
      Zr <- drop(crossprod(Z, Wr))
      list(b = b, u = g * Zr / (1 + g * s),
           crit = -ldW + sum(log(1 + g * s)) + as.numeric(determinant(XVX)$modulus) + sum(r * Wr) - sum(cc * Zr^2))
    }
    g <- exp(optimize(function(lg) gls(exp(lg))$crit, c(-10, 4), tol = 1e-10)$minimum)
    f <- gls(g)
    eta_new <- drop(XX %*% f$b) + drop(Z %*% f$u) + off
    # optimize() places log g to about 1e-8, which the linear predictor echoes.
    done <- max(abs(eta_new - eta)) < 1e-7
    eta <- eta_new
    if (done) break
  }
  list(thresholds = f$b[seq_len(ncat)], b = f$b[-seq_len(ncat)], g = g, u = f$u, iter = it)
}

# A GLM of two responses y1 and y2 of the rows of `df`, each with its own c(family, link): the
# fixed formula over `trait` (trait-specific effects as trait:x), `random` as lmx_mv_model() gives
# it, and a residual of units x id(trait) held at scale 1 (each trait's dispersion 1). `total`
# names the binomial total of each family (NULL for none).
lmx_bivariate_glm <- function(df, fams, fixed = ~ trait + trait:x, random = list(), total = list(NULL, NULL)) {
  o <- lmx_mv_model(df, c("y1", "y2"), R = diag(2), random = random, fixed = fixed)
  attr(o$data, "family") <- lapply(1:2, function(t)
    list(id = setNames(1L, fams[[t]][1]), link = setNames(1L, fams[[t]][2]), dispersion = NA_real_,
         phi = NA_real_, total = total[[t]]))
  n <- nrow(df)
  lv <- 1:2
  o$resid <- list(units = list(
    list(model = "idv", size = n * 2, initial = c("units!R" = 1), tgamma = "V", con = "F"),
    list(facnam = "units", model = c(units = "id"), levels = seq_len(n), uniq = seq_len(n),
         call = "id(units)", initial = NA),
    list(facnam = "trait", model = c(trait = "id"), levels = lv, uniq = lv, call = "id(trait)", initial = NA)))
  attr(o$resid, "conditioning.factor") <- ""
  o
}

# The REML PQL fit of a bivariate GLM by dense algebra: Y (units x 2, NA a missing value), the
# stacked records (traits fastest) with fixed design X and random design Z of u ~ N(0, I x G), G a
# 2 x 2 unstructured matrix; each trait value has its family's working variate and weight W, and
# the working model's residual is R = W^-1/2 I W^-1/2 (each trait's dispersion 1). G is the REML
# optimum of the working model (optim over its Cholesky factor), then the GLS solutions and BLUPs,
# until the linear predictor settles. With `free2` the second trait's residual is s2 W^-1, s2 at its
# REML optimum too (a gaussian trait's variance); with `cov` the residual covariance c of a row's
# two values (S = [1 c; c s2], R = W^-1/2 S W^-1/2 row by row) is estimated as well. Returns the
# fixed effects, G's packed lower triangle (1,1), (2,1), (2,2), s2, c and the iterations.
lmx_bivariate_pql <- function(Y, X, Z, fams, G0 = diag(2) * 0.3, free2 = FALSE, cov = FALSE) {
  y <- as.vector(t(Y))
  keep <- !is.na(y)
  y <- y[keep]
  X <- X[keep, , drop = FALSE]
  Z <- Z[keep, , drop = FALSE]
  fam <- rep(1:2, length.out = length(keep))[keep]
  unit <- rep(seq_len(nrow(Y)), each = 2)[keep]
  nb <- ncol(Z) / 2
  eta <- ifelse(fam == 1, fams[[1]]$linkfun(pmin(pmax(y, 0.1), 0.9)), fams[[2]]$linkfun(pmax(y, 0.5)))
  if (fams[[2]]$family == "binomial") eta[fam == 2] <- fams[[2]]$linkfun(pmin(pmax(y[fam == 2], 0.1), 0.9))
  pack <- function(L) c(L[1, 1], L[2, 1], L[2, 2])
  unpack <- function(p) {
    L <- matrix(c(p[1], p[2], 0, p[3]), 2)
    L %*% t(L)
  }
  p <- c(pack(t(chol(G0))), if (free2) 0, if (cov) 0)
  s2_of <- function(q) if (free2) exp(q[4]) else 1
  c_of <- function(q) if (cov) tanh(q[length(q)]) * sqrt(s2_of(q)) else 0
  for (it in 1:200) {
    mu <- me <- va <- numeric(length(y))
    for (t in 1:2) {
      s <- fam == t
      mu[s] <- fams[[t]]$linkinv(eta[s])
      me[s] <- fams[[t]]$mu.eta(eta[s])
      va[s] <- fams[[t]]$variance(mu[s])
    }
    z <- eta + (y - mu) / me
    W <- me^2 / va
    # V is block-diagonal over the blocks of Z's columns: the likelihood is summed block by block.
    blk <- max.col(Z %*% kronecker(diag(nb), matrix(1, 2, 1)), ties.method = "first")
    parts <- function(G, s2, cv = 0) lapply(split(seq_along(z), blk), function(i) {
      Zi <- Z[i, , drop = FALSE]
      S <- matrix(c(1, cv, cv, s2), 2)
      R <- S[fam[i], fam[i]] * outer(unit[i], unit[i], "==") / sqrt(outer(W[i], W[i]))
      Vi <- solve(R + Zi %*% kronecker(diag(nb), G) %*% t(Zi))
      list(i = i, Vi = Vi, ld = -determinant(Vi)$modulus)
    })
    gls_of <- function(pp) {
      XVX <- Reduce(`+`, lapply(pp, function(q) t(X[q$i, , drop = FALSE]) %*% q$Vi %*% X[q$i, , drop = FALSE]))
      XVz <- Reduce(`+`, lapply(pp, function(q) t(X[q$i, , drop = FALSE]) %*% q$Vi %*% z[q$i]))
      list(XVX = XVX, b = drop(solve(XVX, XVz)))
    }
    negll <- function(q) tryCatch(negll1(q), error = function(e) 1e10)  # a step outside the space
    negll1 <- function(q) {
      pp <- parts(unpack(q), s2_of(q), c_of(q))
      g <- gls_of(pp)
      r <- z - drop(X %*% g$b)
      0.5 * (sum(vapply(pp, function(q) q$ld + drop(t(r[q$i]) %*% q$Vi %*% r[q$i]), 0)) +
               determinant(g$XVX)$modulus)
    }
    op <- optim(p, negll, method = "BFGS", control = list(reltol = 1e-15, maxit = 500))
    p <- op$par
    G <- unpack(p)
    pp <- parts(G, s2_of(p), c_of(p))
    b <- gls_of(pp)$b
    u <- numeric(ncol(Z))
    for (q in pp) u <- u + drop(kronecker(diag(nb), G) %*% t(Z[q$i, , drop = FALSE]) %*% q$Vi %*% (z[q$i] - X[q$i, , drop = FALSE] %*% b))
    eta_new <- drop(X %*% b + Z %*% u)
    moved <- max(abs(eta_new - eta))
    eta <- eta_new
    if (moved < 1e-10) break
  }
  list(b = b, G = G[lower.tri(G, diag = TRUE)], s2 = s2_of(p), c = c_of(p), u = u, iter = it)
}
