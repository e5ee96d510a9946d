# Multi-trait models: a wide data frame, one row per unit and one response column per trait, fitted
# with trait-specific means, optional random terms written as str() groups over the traits, and a
# residual of units crossed with a structure over the traits (the traits varying fastest). NA in a
# response is a missing trait of that unit.

# The data frame carries a `trait` column because each residual dimension names a data column; the
# engine builds the trait factor itself from the responses.
lmx_mv_data <- function(df, responses, fixed = ~ trait) {
  n <- nrow(df)
  df$units <- seq_len(n)
  df$trait <- 1L
  for (y in responses) df[[y]][is.na(df[[y]])] <- -1e37
  lhs <- if (length(responses) > 1) as.call(c(as.name("cbind"), lapply(responses, as.name))) else as.name(responses)
  f <- as.formula(call("~", lhs, fixed[[length(fixed)]]))
  vars <- setdiff(all.vars(fixed), "trait")
  entries <- setNames(lapply(vars, function(x)
    if (is.factor(df[[x]])) lmx_vars_entry(x, levels(df[[x]])) else lmx_vars_entry(x, x)), vars)
  entries$trait <- lmx_trait_entry(responses)
  attr(df, "model.terms") <- list(
    fixed = list(Terms.obj = lmx_terms(f), Vars = entries),
    random = list(Terms.obj = lmx_terms(~ 1), Vars = list()),
    sparse = list(Terms.obj = lmx_terms(~ 1), Vars = list()))
  template <- attributes(lmx_objects()$data)
  for (a in c("dpmv", "mvUnits", "points.env", "Weights.col", "Offset.col", "vcc", "vcm", "last", "family"))
    attr(df, a) <- template[[a]]
  attr(df, "traits") <- list(lhs = responses, mvar.method = "ISMV", thrlevels = 0L)
  df
}

lmx_trait_entry <- function(responses) lmx_vars_entry("trait", responses, fun = "trait")

# The residual of units x traits: `trait` is a component as lmx_us_component() gives it (or any
# list with fun, order, name, initial, tgamma, con).
lmx_mv_residual <- function(n, trait) {
  lv <- seq_len(trait$order)
  tdim <- list(facnam = "trait", model = setNames(trait$fun, "trait"), levels = lv, uniq = lv,
               call = trait$call %||% paste0(trait$fun, "(trait)"), initial = trait$initial,
               tgamma = trait$tgamma, con = trait$con)
  resid <- list(units = list(
    list(model = "idv", size = n * trait$order, initial = c("units!R" = 1), tgamma = "V", con = "F"),
    list(facnam = "units", model = c(units = "id"), levels = seq_len(n), uniq = seq_len(n),
         call = "id(units)", initial = NA),
    tdim))
  attr(resid, "conditioning.factor") <- ""
  resid
}

# The six objects: `G` a structure across traits for each random factor named in `random` (a named
# list of d x d starting matrices, each a US, or of components as lmx_trait_component() gives them),
# `R` the residual's d x d starting matrix or component.
lmx_mv_model <- function(df, responses, R, random = list(), fixed = ~ trait, ...) {
  d <- length(responses)
  data <- lmx_mv_data(df, responses, fixed)
  as_component <- function(M) if (is.matrix(M)) lmx_us_component(M, name = "trait", fun = "us") else M
  o <- list(data = data, known = list(obj = list(), info = list(), mef = list()),
            resid = lmx_mv_residual(nrow(df), as_component(R)),
            G = list(), pred = NULL, opts = lmx_options(...))
  if (!length(random)) return(o)
  labels <- paste0("trait:", names(random))
  tr <- terms(reformulate(labels))
  attr(tr, "term.labels") <- labels
  attr(tr, "str.group") <- paste0("g", seq_along(labels))
  entries <- list(trait = lmx_trait_entry(responses))
  for (i in seq_along(random)) {
    f <- names(random)[i]
    entries[[f]] <- lmx_vars_entry(f, levels(df[[f]]))
    uc <- as_component(random[[i]])
    comps <- list(list(FacNam = "trait", Fun = uc$fun, Call = paste0(uc$fun, "(trait)"), Lvls = seq_len(d),
                       Argv = "trait"),
                  list(FacNam = f, Fun = "id", Call = paste0("id(", f, ")"), Lvls = levels(df[[f]]), Argv = f))
    entries[[paste0("g", i)]] <- list(FacNam = paste0("g", i), Call = comps)
    o$G[[paste0("g", i)]] <- list(variance = list(model = "str", size = d * nlevels(df[[f]]), initial = NA))
    o$G[[paste0("g", i)]][[uc$name]] <- list(initial = uc$initial, tgamma = uc$tgamma, con = uc$con)
  }
  mt <- attr(o$data, "model.terms")
  mt$random <- list(Terms.obj = tr, Vars = entries)
  attr(o$data, "model.terms") <- mt
  o
}

# A structure across d traits started at the covariance matrix M: "chol" and "ante" of full order
# (their initial values are M's packed elements, which the engine factors), "corgh" (the
# correlations (2,1), (3,1), (3,2), ... of M, then its variances) or "us".
lmx_trait_component <- function(fun, M) {
  d <- nrow(M)
  if (fun != "corgh") {
    cmp <- lmx_us_component(M, name = "trait", fun = fun)
    if (fun != "us") attr(cmp$fun, "k") <- d - 1L
    cmp$call <- paste0(fun, "(trait)")
    return(cmp)
  }
  i <- unlist(lapply(2:d, function(r) rep(r, r - 1)))
  j <- unlist(lapply(2:d, function(r) seq_len(r - 1)))
  nc <- length(i)
  list(fun = fun, order = d, name = "trait", call = "corgh(trait)",
       initial = setNames(c(cov2cor(M)[cbind(i, j)], diag(M)),
                          c(paste0("trait!", i, ":", j), paste0("trait!var", seq_len(d)))),
       tgamma = c(rep("R", nc), rep("V", d)), con = c(rep("U", nc), rep("P", d)))
}

# The d x d matrix that the fitted parameters p of a lmx_trait_component() structure stand for:
# L D L' (chol), (L' D L)^-1 (ante) with D the diagonal and L the unit lower triangle of the packed
# factors, S C S (corgh) with S the standard deviations, or the packed elements themselves (us).
lmx_trait_matrix <- function(fun, p, d) {
  p <- unname(p)
  if (fun == "corgh") {
    C <- diag(d)
    C[upper.tri(C)] <- p[seq_len(d * (d - 1) / 2)]  # (1,2), (1,3), (2,3): (2,1), (3,1), (3,2) by rows
    C[lower.tri(C)] <- t(C)[lower.tri(C)]
    s <- sqrt(p[d * (d - 1) / 2 + seq_len(d)])
    return(C * outer(s, s))
  }
  M <- matrix(0, d, d)
  M[upper.tri(M, diag = TRUE)] <- p  # rows of the lower triangle are the columns of the upper
  M <- t(M)
  if (fun == "us") return(M + t(M) - diag(diag(M)))
  D <- diag(diag(M), d)
  L <- M
  diag(L) <- 1
  if (fun == "chol") return(L %*% D %*% t(L))
  # Through L's inverse: L' D L formed first cancels D away beside large elements of L.
  Li <- forwardsolve(L, diag(d))
  Li %*% diag(1 / diag(D), d) %*% t(Li)
}

# The dense REML optimum of the stacked model: Y (units x traits, NA a missing trait), X the fixed
# design of the stacked records (traits fastest), V = sum_k Z_k (I x G_k) Z_k' + I x R, every d x d
# matrix parameterised by its Cholesky factor and `start` holding the starting G_k then R.
# `groups` (a factor over the units) may name units whose records are independent of the other
# groups' (V block-diagonal), which keeps the dense check cheap. `weights` (one per unit) make a
# unit's residual block R / w. Returns the log-likelihood (with the 2 pi constant) and the matrices.
lmx_mv_dense_reml <- function(Y, X, Zs, start, groups = rep(1L, nrow(Y)), weights = rep(1, nrow(Y))) {
  d <- ncol(Y)
  y <- as.vector(t(Y))
  keep <- !is.na(y)
  nm <- d * (d + 1) / 2
  lower <- lower.tri(diag(d), diag = TRUE)
  mat <- function(p) {
    L <- matrix(0, d, d)
    L[lower] <- p
    tcrossprod(L)
  }
  unpack <- function(par) lapply(seq_len(length(par) / nm), function(k) mat(par[(k - 1) * nm + seq_len(nm)]))
  rec_group <- rep(groups, each = d)[keep]
  idx <- split(which(keep), rec_group)
  negll <- function(par) {
    M <- unpack(par)
    ld <- 0
    XVX <- 0
    XVy <- 0
    yVy <- 0
    for (r in idx) {
      units <- unique((r - 1) %/% d + 1)
      V <- kronecker(diag(1 / weights[units], length(units)), M[[length(M)]])
      rows <- as.vector(outer(seq_len(d), (units - 1) * d, "+"))
      for (k in seq_along(Zs)) {
        Zb <- Zs[[k]][rows, , drop = FALSE]
        V <- V + Zb %*% kronecker(diag(ncol(Zb) / d), M[[k]]) %*% t(Zb)
      }
      V <- V[match(r, rows), match(r, rows), drop = FALSE]
      cV <- chol(V)
      Xb <- backsolve(cV, X[r, , drop = FALSE], transpose = TRUE)
      yb <- backsolve(cV, y[r], transpose = TRUE)
      ld <- ld + 2 * sum(log(diag(cV)))
      XVX <- XVX + crossprod(Xb)
      XVy <- XVy + crossprod(Xb, yb)
      yVy <- yVy + sum(yb^2)
    }
    0.5 * (ld + as.numeric(determinant(XVX)$modulus) + yVy - sum(XVy * solve(XVX, XVy)))
  }
  par0 <- unlist(lapply(start, function(M) t(chol(M))[lower]))
  o <- optim(par0, negll, method = "BFGS", control = list(reltol = 1e-14, maxit = 5000))
  o <- optim(o$par, negll, method = "BFGS", control = list(reltol = 1e-15, maxit = 5000))
  p <- qr(X[keep, , drop = FALSE])$rank
  list(loglik = -o$value - (sum(keep) - p) / 2 * log(2 * pi), matrices = unpack(o$par))
}

# The REML optimum of the residual-only multi-trait model, units independent with V_u = R(par) on
# their present traits: Y units x traits (NA a missing trait), X the stacked fixed design (traits
# fastest), R_of(par) the d x d matrix (not positive definite: no likelihood). Nelder-Mead, then
# BFGS. Returns the log-likelihood (with the 2 pi constant) and the parameters.
lmx_mv_dense_reml_of <- function(Y, X, R_of, start) {
  d <- ncol(Y)
  present <- !is.na(Y)
  code <- apply(present, 1, function(p) paste(as.integer(p), collapse = ""))
  units <- split(which(rowSums(present) > 0), code[rowSums(present) > 0])
  # Per pattern: its traits, and the stacked records of its units (unit by unit).
  pats <- lapply(units, function(us) {
    tr <- present[us[1], ]
    rows <- as.vector(outer(which(tr), (us - 1) * d, "+"))
    list(tr = tr, n = length(us), X = X[rows, , drop = FALSE], y = as.vector(t(Y[us, tr, drop = FALSE])))
  })
  negll <- function(par) {
    R <- R_of(par)
    ld <- 0
    XVX <- 0
    XVy <- 0
    yVy <- 0
    for (pt in pats) {
      cR <- tryCatch(chol(R[pt$tr, pt$tr, drop = FALSE]), error = function(e) NULL)
      if (is.null(cR)) return(Inf)
      K <- kronecker(diag(pt$n), chol2inv(cR))
      ld <- ld + pt$n * 2 * sum(log(diag(cR)))
      XVX <- XVX + crossprod(pt$X, K %*% pt$X)
      XVy <- XVy + crossprod(pt$X, K %*% pt$y)
      yVy <- yVy + sum(pt$y * (K %*% pt$y))
    }
    0.5 * (ld + as.numeric(determinant(XVX)$modulus) + yVy - sum(XVy * solve(XVX, XVy)))
  }
  o <- optim(start, negll, control = list(reltol = 1e-13, maxit = 5000))
  o <- optim(o$par, negll, method = "BFGS", control = list(reltol = 1e-15, maxit = 2000))
  p <- qr(X[as.vector(t(present)), , drop = FALSE])$rank
  list(loglik = -o$value - (sum(present) - p) / 2 * log(2 * pi), par = o$par)
}

# The REML optimum of y ~ X with V = V_of(par), found densely (Nelder-Mead, then BFGS); $value is
# the negative log-likelihood without its 2 pi constant, $negll that function of par.
lmx_dense_reml_optim <- function(V_of, X, y, start, nm_maxit = 500, bfgs_maxit = 100) {
  negll <- function(par) {
    V <- V_of(par)
    Vi <- solve(V)
    XVX <- t(X) %*% Vi %*% X
    P <- Vi - Vi %*% X %*% solve(XVX, t(X) %*% Vi)
    0.5 * (determinant(V)$modulus + determinant(XVX)$modulus + drop(t(y) %*% P %*% y))
  }
  ref <- optim(start, negll, control = list(reltol = 1e-12, maxit = nm_maxit))
  ref <- optim(ref$par, negll, method = "BFGS", control = list(reltol = 1e-15, maxit = bfgs_maxit))
  c(ref, list(negll = negll))
}

# d traits on 48 units in 12 blocks of 4: correlated block effects and residuals, trait means
# 1..d; Z is the stacked design of the blocks, traits fastest within a unit.
lmx_mv_block_data <- function(d, seed) {
  set.seed(seed)
  nb <- 12; per <- 4; n <- nb * per
  Block <- factor(rep(seq_len(nb), each = per))
  u <- matrix(rnorm(nb * d), nb) %*% chol(diag(d) * 0.5 + 0.4)
  e <- matrix(rnorm(n * d), n) %*% chol(diag(d) * 0.6 + 0.3)
  Y <- sweep(u[Block, ] + e, 2, seq_len(d), "+")
  Z <- matrix(0, d * n, d * nb)
  for (i in seq_len(n)) for (t in seq_len(d)) Z[(i - 1) * d + t, (as.integer(Block[i]) - 1) * d + t] <- 1
  list(Y = Y, Block = Block, Z = Z, X = kronecker(matrix(1, n, 1), diag(d)))
}
