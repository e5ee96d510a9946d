# Kenward-Roger denominator df and scale formed densely: V = sum_k s_k Z_k Z_k' + s_e I in the
# variance components s = (s_1, .., s_e); the Wald test of the columns `cols` of X (full column
# rank, the model of the test) against an information matrix of the variance components that is
# the average information (`info = "average"`) or the expected one ("expected"), both from the
# REML projection of the full model `Xfull`. Returns df (m), the scale lambda and the unscaled
# Wald F.
kr_dense <- function(y, X, cols, Zs, s, info = c("average", "expected"), Xfull = X) {
  n <- length(y)
  Vd <- c(lapply(Zs, tcrossprod), list(diag(n)))
  kr_dense_v(y, X, cols, Reduce(`+`, Map(`*`, s, Vd)), Vd, info, Xfull)
}

# The same for any V with its derivatives Vd (a list, one matrix per variance parameter, in any
# parameterisation: the df and the scale do not depend on it).
kr_dense_v <- function(y, X, cols, V, Vd, info = c("average", "expected"), Xfull = X) {
  info <- match.arg(info)
  Vi <- solve(V)
  proj <- function(A) Vi - Vi %*% A %*% solve(crossprod(A, Vi %*% A), crossprod(A, Vi))
  Pm <- proj(Xfull)
  q <- length(Vd)
  I <- matrix(0, q, q)
  for (i in seq_len(q)) for (j in seq_len(q)) {
    I[i, j] <- if (info == "average") 0.5 * drop(t(y) %*% Pm %*% Vd[[i]] %*% Pm %*% Vd[[j]] %*% Pm %*% y)
               else 0.5 * sum(diag(Pm %*% Vd[[i]] %*% Pm %*% Vd[[j]]))
  }
  W <- solve(I)
  Phi <- solve(crossprod(X, Vi %*% X))
  b <- Phi %*% crossprod(X, Vi %*% y)
  P <- lapply(Vd, function(D) -crossprod(X, Vi %*% D %*% Vi %*% X))
  L <- diag(ncol(X))[, cols, drop = FALSE]
  Binv <- solve(t(L) %*% Phi %*% L)
  M <- lapply(P, function(Pk) Binv %*% t(L) %*% Phi %*% Pk %*% Phi %*% L)
  A1 <- A2 <- 0
  for (i in seq_len(q)) for (j in seq_len(q)) {
    A1 <- A1 + W[i, j] * sum(diag(M[[i]])) * sum(diag(M[[j]]))
    A2 <- A2 + W[i, j] * sum(diag(M[[i]] %*% M[[j]]))
  }
  l <- length(cols)
  g <- ((l + 1) * A1 - (l + 4) * A2) / ((l + 2) * A2)
  d <- 3 * l + 2 * (1 - g)
  c1 <- g / d; c2 <- (l - g) / d; c3 <- (l + 2 - g) / d
  E <- 1 - A2 / l
  B <- (A1 + 6 * A2) / (2 * l)
  V2 <- 1 - c2 * B; V3 <- 1 - c3 * B
  rho <- E^2 * (1 + c1 * B) / l / V2^2 / V3
  m <- 4 + (l + 2) / (l * rho - 1)
  bl <- b[cols]
  F <- drop(crossprod(bl, solve(Phi[cols, cols, drop = FALSE], bl))) / l
  list(df = m, lambda = E * m / (m - 2), F = F, A1 = A1, A2 = A2)
}

# The same quantities for the intercept of a one-way random model y = mu + u_g + e formed block
# by block (V_g = se I + sg J), so that models of many thousand records stay cheap: the average
# information of (sg, se), df and the scaled F.
kr_one_way <- function(y, g, sg, se) {
  ng <- tabulate(g)
  a <- 1 / (se + ng * sg)
  Vinv <- function(v) (v - (sg * a)[g] * rowsum(v, g)[g]) / se
  one <- Vinv(rep(1, length(y)))
  Phi <- 1 / sum(ng * a)
  mu <- Phi * sum(one * y)
  P <- function(v) Vinv(v) - one * Phi * sum(one * v)
  r <- P(y)
  Dr <- list(rowsum(r, g)[g], r)
  I <- matrix(0, 2, 2)
  for (i in 1:2) for (j in 1:2) I[i, j] <- 0.5 * sum(Dr[[i]] * P(Dr[[j]]))
  M <- -c(sum(a^2 * ng^2), sum(a^2 * ng)) * Phi
  A <- drop(t(M) %*% solve(I, M))  # A1 = A2 for one effect
  g <- (2 * A - 5 * A) / (3 * A)
  d <- 3 + 2 * (1 - g)
  E <- 1 - A
  B <- 3.5 * A
  rho <- E^2 * (1 + g / d * B) / (1 - (1 - g) / d * B)^2 / (1 - (3 - g) / d * B)
  m <- 4 + 3 / (rho - 1)
  list(df = m, F = E * m / (m - 2) * mu^2 / Phi)
}

# A heterogeneous-variance form G = S R S, S = diag(sqrt(v)), and its derivatives: by each
# correlation parameter (`dR`, the list of dR/drho_k), then by each variance v_i, for which
# dG/dv_i = (E_ii R S + S R E_ii) / (2 sqrt(v_i)).
kr_het_form <- function(R, dR, v) {
  s <- sqrt(v)
  d <- lapply(dR, function(D) D * outer(s, s))
  for (i in seq_along(v)) {
    E <- matrix(0, length(v), length(v))
    E[i, ] <- R[i, ] * s / (2 * s[i])
    d[[length(d) + 1]] <- E + t(E)
  }
  list(G = R * outer(s, s), d = d)
}

# Correlation matrices of order k and their derivatives by their parameters: "corh" (one
# correlation), "ar1h" (rho^|i - j|) and "corgh" (one per pair, by rows of the lower triangle).
kr_het_corr <- function(fun, rho, k) {
  L <- abs(outer(seq_len(k), seq_len(k), "-"))
  switch(fun,
    corh = list(R = ifelse(L == 0, 1, rho), dR = list((L > 0) + 0)),
    ar1h = list(R = rho^L, dR = list(L * rho^pmax(L - 1, 0))),
    corgh = {
      pairs <- which(lower.tri(L), arr.ind = TRUE)
      pairs <- pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]
      R <- diag(k)
      R[pairs] <- rho
      R[pairs[, 2:1, drop = FALSE]] <- rho
      list(R = R, dR = lapply(seq_len(nrow(pairs)), function(p) {
        E <- matrix(0, k, k)
        E[pairs[p, , drop = FALSE]] <- E[pairs[p, 2:1, drop = FALSE]] <- 1
        E
      }))
    })
}

# Twenty groups of eight records with a random intercept and slope on years 1990-2020 (moved by
# `shift`), and `yc` the years about their mean.
slope_kr_data <- function(shift = 0) {
  set.seed(4)
  d <- data.frame(g = factor(rep(1:20, each = 8)), x = round(runif(160, 0, 5), 2))
  u <- rnorm(20)
  d$year <- 1990 + round(6 * d$x)
  d$y <- 20 + 0.3 * (d$year - 2005) + rnorm(20, sd = 2)[d$g] + rnorm(20, sd = 0.2)[d$g] * (d$year - 2005) +
    rnorm(160)
  d$year <- d$year + shift
  d$yc <- d$year - mean(d$year)
  d
}
