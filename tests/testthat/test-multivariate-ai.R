# The AI matrix and scores of multi-trait fits, unstructured G (blocks) and R across traits, against
# the dense average information AI_ij = 1/2 y'P V_i P V_j P y and scores
# U_i = -1/2 (tr(P V_i) - y'P V_i P y) of the stacked model at the starting values, with traits
# missing in several patterns and weighted units. The returned `ai` is the inverse of the AI matrix
# over the variance parameters (the residual scale, held at 1, leaves a zero row), and one
# iteration moves the parameters by step.size times AI^-1 U.

# Dense AI matrix and scores over the packed elements of G, then of R (lower triangle by rows).
mv_dense_ai <- function(Y, X, Z, G, R, w) {
  d <- ncol(Y)
  units <- list()
  for (i in 1:d) for (j in 1:i) {
    E <- matrix(0, d, d)
    E[i, j] <- E[j, i] <- 1
    units[[length(units) + 1]] <- E
  }
  ZZ <- function(M) Z %*% kronecker(diag(ncol(Z) / d), M) %*% t(Z)
  W <- diag(1 / w, length(w))
  y <- as.vector(t(Y))
  keep <- !is.na(y)
  dV <- lapply(c(lapply(units, ZZ), lapply(units, function(E) kronecker(W, E))), function(M) M[keep, keep])
  V <- (ZZ(G) + kronecker(W, R))[keep, keep]
  X <- X[keep, , drop = FALSE]
  y <- y[keep]
  Vi <- solve(V)
  P <- Vi - Vi %*% X %*% solve(t(X) %*% Vi %*% X, t(X) %*% Vi)
  Py <- drop(P %*% y)
  q <- sapply(dV, function(M) M %*% Py)
  list(AI = 0.5 * t(q) %*% P %*% q,
       U = sapply(dV, function(M) -0.5 * (sum(P * M) - sum(Py * (M %*% Py)))))
}

test_that("the AI matrix and scores of multi-trait fits agree with the dense average information", {
  packed <- function(M) unlist(lapply(seq_len(nrow(M)), function(i) M[i, seq_len(i)]))
  cases <- list(
    list(info = "two traits, complete", d = 2, seed = 3, miss = function(Y) Y),
    list(info = "three traits, complete", d = 3, seed = 11, miss = function(Y) Y),
    list(info = "three traits, 20 % of the records missing trait 2", d = 3, seed = 7,
         miss = function(Y) { Y[seq(2, nrow(Y), by = 5), 2] <- NA; Y }),
    # Units missing one, two or all three traits, in every pattern.
    list(info = "three traits, mixed missing patterns", d = 3, seed = 11,
         miss = function(Y) {
           set.seed(5)
           Y[sample(length(Y), round(0.2 * length(Y)))] <- NA
           Y[1, ] <- NA
           Y[2, 1:2] <- NA
           Y[3, c(1, 3)] <- NA
           Y[6, 2:3] <- NA
           Y
         }),
    list(info = "two traits, weighted units, 20 % missing", d = 2, seed = 17, weighted = TRUE,
         miss = function(Y) {
           set.seed(8)
           Y[sample(length(Y), round(0.2 * length(Y)))] <- NA
           Y
         }))
  for (cs in cases) {
    d <- cs$d
    fx <- lmx_mv_block_data(d, cs$seed)
    Y <- cs$miss(fx$Y)
    n <- nrow(Y)
    w <- if (isTRUE(cs$weighted)) round(seq(0.4, 2.5, length.out = n)[sample(n)], 2) else rep(1, n)
    df <- setNames(as.data.frame(Y), paste0("y", seq_len(d)))
    df$Block <- fx$Block
    df$w <- w
    G0 <- diag(d) * 0.5 + 0.1
    R0 <- diag(d) * 0.5 + 0.15
    R0[1, 2] <- R0[2, 1] <- 0.3
    o <- lmx_mv_model(df, paste0("y", seq_len(d)), R = R0, random = list(Block = G0), maxit = 1L)
    if (isTRUE(cs$weighted)) attr(o$data, "Weights.col") <- c(w = which(names(o$data) == "w"))
    fit <- lmx_main(o)
    m <- d * (d + 1) / 2
    params <- c(seq_len(m), m + 1 + seq_len(m))  # G's elements and R's, around the scale
    expect_equal(fit$nwv, 2 * m + 1, info = cs$info)
    A <- matrix(0, fit$nwv, fit$nwv)
    A[upper.tri(A, diag = TRUE)] <- fit$ai
    A <- A + t(A) - diag(diag(A))
    expect_true(all(A[m + 1, ] == 0), info = cs$info)
    ref <- mv_dense_ai(Y, fx$X, fx$Z, G0, R0, w)
    ai <- solve(A[params, params])
    expect_lt(max(abs(ai - ref$AI)) / max(abs(ref$AI)), 1e-6, label = cs$info)
    # The step keeps G and R positive definite here, so that the update takes it as it stands.
    step <- o$opts$step.size * drop(solve(ref$AI, ref$U))
    unpacked <- function(p) {
      M <- matrix(0, d, d)
      M[upper.tri(M, diag = TRUE)] <- p  # the lower triangle by rows is the upper by columns
      M + t(M) - diag(diag(M))
    }
    for (k in 0:1)
      expect_gt(min(eigen(unpacked(c(packed(G0), packed(R0))[k * m + seq_len(m)] + step[k * m + seq_len(m)]))$values),
                0.05, label = cs$info)
    # The fit returns the values its one likelihood was taken at; the step is the update's move.
    expect_equal(unname(fit$vparameters[params]), c(packed(G0), packed(R0)), info = cs$info)
    expect_equal(unname(fit$nextvp[params] - c(packed(G0), packed(R0))), unname(step), tolerance = 1e-6, info = cs$info)
  }
})
