# The six R objects of y ~ x with one residual section over the records whose correlation is a
# metric model of the data column `pos` (one position per record), or of the points (pos, pos2)
# when `two_d`: `model` is the metric's name ("exp", "gau", "iexp", "sph", "mtrn", ...), `initial`
# its correlation parameters by name. A two-dimensional layout is given as design points of the
# structure, one table per coordinate; the records follow the points in order.
lmx_spatial_objects <- function(df, model, initial, con = "U", two_d = FALSE, ...) {
  n <- nrow(df)
  df <- lmx_yx_data(df)
  lv <- if (two_d) seq_len(n) else sort(unique(df$pos))
  call <- if (two_d) paste0(model, "(pos,pos2)") else paste0(model, "(pos)")
  if (two_d) {
    pe <- new.env()
    pe$points <- c(df$pos, df$pos2, 0)
    pe$addrs <- list(c(call, call), c("pos", "pos2"), c(1L, n + 1L), c(n, n), c(4L, 4L))
    attr(df, "points.env") <- pe
  }
  dim <- list(facnam = "pos", model = c(pos = model), levels = lv, uniq = lv, call = call,
              initial = initial, tgamma = rep("R", length(initial)), con = rep(con, length.out = length(initial)))
  resid <- list(units = list(list(model = "idv", size = n, initial = c("units!R" = 1), tgamma = "V", con = "P"),
                             dim))
  attr(resid, "conditioning.factor") <- ""
  list(data = df, known = list(obj = list(), info = list(), mef = list()), resid = resid, G = list(),
       pred = NULL, opts = lmx_options(...))
}

# The REML optimum of y ~ x with V = s2 * C(par), the variance profiled out, found densely by
# BFGS over log(par) from `start` (every correlation parameter here is positive). Callers start it
# at the fit's estimates: it moves away unless they are the optimum.
lmx_dense_reml <- function(y, X, corr, start) {
  p <- qr(X)$rank
  negll <- function(lpar) lmx_profiled_reml(y, X, corr(exp(lpar)), p)$negll
  o <- optim(log(start), negll, method = "BFGS",
             control = list(reltol = 1e-15, maxit = 2000, ndeps = rep(1e-5, length(start))))
  par <- exp(o$par)
  list(par = par, variance = lmx_profiled_reml(y, X, corr(par), p)$s2,
       loglik = -o$value - (length(y) - p) / 2 * log(2 * pi))
}

# The dense REML optimum of y = X b + Z u + e, var(u) = s2 g C, var(e) = s2 I, with s2 profiled:
# BFGS over q = c(log g, t) from q0, `corr(t)` giving C. The log-likelihood includes the
# -(n - p)/2 log 2pi a fit leaves out (compare with loglik - nedf/2 log 2pi).
lmx_dense_g_reml <- function(y, X, Z, corr, q0) {
  n <- length(y)
  p <- ncol(X)
  H <- function(q) diag(n) + exp(q[1]) * Z %*% corr(q[-1]) %*% t(Z)
  negll <- function(q) lmx_profiled_reml(y, X, H(q), p)$negll
  op <- optim(q0, negll, method = "BFGS", control = list(reltol = 1e-15, maxit = 2000, ndeps = rep(1e-5, length(q0))))
  list(loglik = -op$value - (n - p) / 2 * log(2 * pi), s2 = lmx_profiled_reml(y, X, H(op$par), p)$s2, par = op$par)
}

# REML of y = X b + e with var(e) = s2 H and s2 profiled out, X of rank p: the profiled s2 and
# the negative log-likelihood without its 2pi constant.
lmx_profiled_reml <- function(y, X, H, p) {
  n <- length(y)
  L <- chol(H)
  Xs <- backsolve(L, X, transpose = TRUE)
  ys <- backsolve(L, y, transpose = TRUE)
  R <- chol(crossprod(Xs))
  r <- ys - Xs %*% backsolve(R, backsolve(R, crossprod(Xs, ys), transpose = TRUE))
  s2 <- sum(r^2) / (n - p)
  ld <- 2 * sum(log(diag(L))) + 2 * sum(log(diag(R)))
  list(s2 = s2, negll = 0.5 * ((n - p) * log(s2) + ld + n - p))
}

# The unit a metric structure measures its distances in: the median over the points (rows of
# `coords`, one column per coordinate) of the distance to their nearest other point at a positive
# distance, within each block of `blocks` (one code per point; NULL: one block).
lmx_median_spacing <- function(coords, blocks = NULL) {
  coords <- as.matrix(coords)
  if (is.null(blocks)) blocks <- rep(1L, nrow(coords))
  nn <- unlist(lapply(split(seq_len(nrow(coords)), blocks), function(i) {
    D <- as.matrix(dist(coords[i, , drop = FALSE]))
    D[D == 0] <- Inf
    apply(D, 1, min)
  }))
  median(nn[is.finite(nn)])
}

# lmx_spatial_objects with the metric residual taken within the blocks of `subject` (records
# sorted by it): one point per record, given as the design points of the structure's coordinate.
lmx_subject_spatial_objects <- function(df, model, initial, ...) {
  n <- nrow(df)
  o <- lmx_spatial_objects(df, model, initial, ...)
  o$resid$units[[2]]$levels <- o$resid$units[[2]]$uniq <- seq_len(n)
  attr(o$resid, "nested") <- 1L
  attr(o$resid, "conditioning.factor") <- "subject"
  pe <- new.env()
  pe$points <- c(df$pos, 0)
  pe$addrs <- list("pos", "", 1L, n, 3L)
  attr(o$data, "points.env") <- pe
  o
}
