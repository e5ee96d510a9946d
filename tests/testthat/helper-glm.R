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
lmx_glm_fit <- function(o) {
  notes <- character(0)
  fit <- withCallingHandlers(lmx_main(o), warning = function(w) {
    notes <<- c(notes, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  attr(fit, "warnings") <- notes
  fit
}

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
