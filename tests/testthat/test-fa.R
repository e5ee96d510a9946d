# Factor-analytic matrices over environments in a simulated multi-environment trial: the REML
# optimum of a dense computation (optim over loadings and specific variances), compared through
# G = L L' + Psi, since loadings are identified only up to rotation.

# 6 environments, 50 genotypes, two plots per genotype and environment, a quarter of the
# genotype-environment cells missing.
# With a relationship matrix A of the genotypes, the genotype effects are drawn from G (x) A; the
# specific variances at `psi_zero` are 0.
fa_met_data <- function(ne = 6, ng = 50, seed = 3, A = diag(ng), psi_zero = integer(0)) {
  set.seed(seed)
  L <- matrix(round(runif(ne * 2, 0.3, 1.2), 2), ne)
  L[, 2] <- L[, 2] * sign(seq_len(ne) - ne / 2 - 0.5)
  G <- tcrossprod(L) + diag(replace(runif(ne, 0.4, 0.9), psi_zero, 0))
  d <- expand.grid(rep = 1:2, geno = factor(sprintf("G%02d", seq_len(ng))), env = factor(paste0("E", seq_len(ne))))
  u <- t(chol(G)) %*% matrix(rnorm(ne * ng), ne) %*% chol(A)
  keep <- runif(ne * ng) < 0.75
  d <- d[keep[(as.integer(d$env) - 1) * ng + as.integer(d$geno)], ]
  d$y <- 10 + as.integer(d$env) + u[cbind(as.integer(d$env), as.integer(d$geno))] + rnorm(nrow(d), sd = 0.7)
  d$rep <- NULL
  rownames(d) <- NULL
  d
}

# The REML optimum of y ~ env + env:geno + e, var(env:geno) = G (x) I over the genotypes,
# G = L L' + diag(psi), by BFGS with the analytic gradient, genotype block by genotype block
# (dense products of the whole V are slow under a threaded BLAS on a busy machine). Parameters:
# the loadings at the positions `free`, log psi except at `psi_zero` (held at 0), log sigma2.
# With a relationship matrix A of the genotypes, var(env:geno) = G (x) A and the blocks are the
# groups `blocks_by` that A does not join. The search starts from start_L, start_psi, start_s2. With
# `by_env` the residual variance is one per environment (s2 then a vector).
fa_dense <- function(d, start_L, free = NULL, psi_zero = integer(0), A = NULL, blocks_by = d$geno, start_psi = NULL,
                     start_s2 = 1, by_env = FALSE) {
  k <- ncol(start_L)
  y <- d$y
  X <- model.matrix(~ env, d)
  ne <- nlevels(d$env); n <- length(y); p <- ncol(X)
  Ze <- model.matrix(~ env - 1, d)
  if (is.null(free)) {
    free <- matrix(TRUE, ne, k)
    if (k > 1) for (f in 2:k) free[seq_len(f - 1), f] <- FALSE
  }
  nl <- sum(free)
  est_psi <- setdiff(seq_len(ne), psi_zero)
  if (is.null(A)) A <- diag(nlevels(d$geno))
  ig <- as.integer(d$geno)
  ns <- if (by_env) ne else 1
  es <- if (by_env) as.integer(d$env) else rep(1L, n)
  blocks <- lapply(split(seq_len(n), blocks_by), function(i)
    list(y = y[i], X = X[i, , drop = FALSE], Z = Ze[i, , drop = FALSE], K = A[ig[i], ig[i], drop = FALSE],
         e = es[i]))
  unpack <- function(par) {
    L <- matrix(0, ne, k)
    L[free] <- par[seq_len(nl)]
    psi <- numeric(ne)
    psi[est_psi] <- exp(par[nl + seq_along(est_psi)])
    list(L = L, psi = psi, s2 = exp(par[length(par) - ns + seq_len(ns)]))
  }
  core <- function(par) {
    u <- unpack(par)
    G <- tcrossprod(u$L) + diag(u$psi, ne)
    ld <- 0; XVX <- matrix(0, p, p); XVy <- numeric(p); yVy <- 0
    for (b in seq_along(blocks)) {
      B <- blocks[[b]]
      Vi <- chol2inv(chol((B$Z %*% G %*% t(B$Z)) * B$K + diag(u$s2[B$e], length(B$y))))
      blocks[[b]]$Vi <<- Vi
      ld <- ld + as.numeric(determinant(Vi)$modulus)
      ViX <- Vi %*% B$X
      XVX <- XVX + crossprod(B$X, ViX)
      XVy <- XVy + drop(crossprod(ViX, B$y))
      yVy <- yVy + sum(B$y * (Vi %*% B$y))
    }
    beta <- solve(XVX, XVy)
    list(u = u, XVX = XVX, beta = beta,
         val = 0.5 * (-ld + as.numeric(determinant(XVX)$modulus) + yVy - sum(XVy * beta)))
  }
  fn <- function(par) tryCatch(core(par)$val, error = function(e) 1e100)
  gr <- function(par) {
    cc <- core(par)
    H <- solve(cc$XVX)
    TR <- matrix(0, ne, ne); Q <- matrix(0, ne, ne); trP <- numeric(ns); pyy <- numeric(ns)
    for (B in blocks) {
      ViX <- B$Vi %*% B$X
      Pbb <- B$Vi - ViX %*% H %*% t(ViX)
      Py <- drop(B$Vi %*% (B$y - B$X %*% cc$beta))
      TR <- TR + crossprod(B$Z, (Pbb * B$K) %*% B$Z)
      Q <- Q + crossprod(B$Z, (tcrossprod(Py) * B$K) %*% B$Z)
      trP <- trP + tapply(diag(Pbb), factor(B$e, seq_len(ns)), sum, default = 0)
      pyy <- pyy + tapply(Py^2, factor(B$e, seq_len(ns)), sum, default = 0)
    }
    g <- 0.5 * (TR - Q)
    c((2 * g %*% cc$u$L)[free], (diag(g) * cc$u$psi)[est_psi], 0.5 * (trP - pyy) * cc$u$s2)
  }
  if (is.null(start_psi)) start_psi <- rep(0.5, ne)
  o <- optim(c(start_L[free], log(start_psi[est_psi]), log(rep_len(start_s2, ns))), fn, gr, method = "BFGS",
             control = list(reltol = 1e-15, maxit = 2000))
  u <- unpack(o$par)
  list(loglik = -o$value - (n - p) / 2 * log(2 * pi), G = tcrossprod(u$L) + diag(u$psi, ne), s2 = u$s2, L = u$L,
       psi = u$psi)
}

# The average-information step is not Newton's for the loadings, which enter G nonlinearly, so near
# the optimum the fit gains a constant share of the remaining distance per iteration: extra
# iterations after the loose convergence test carry it to the dense optimum's precision.
fa_fit <- function(d, cmp, ...) {
  lmx_main(lmx_group_model(d, y ~ env, "env:geno", list(cmp, lmx_id_component(d, "geno")), extra = 25L,
                           maxit = 100L, workspace = 2e6, pworkspace = 2e6, ...))
}

# G of a fit, on the data's scale, from the loadings and specific variances named name!L<f>.<i>
# and name!psi.<i> (covariance form) or from the correlation-scale loadings and the variances
# (sfa).
fa_G <- function(fit, p, k, name = "fa", sfa = FALSE) {
  v <- fit$vparameters
  L <- matrix(v[paste0(name, "!L", rep(seq_len(k), each = p), ".", rep(seq_len(p), k))], p)
  psi <- v[paste0(name, "!psi.", seq_len(p))]
  if (sfa) {
    C <- tcrossprod(L)
    diag(C) <- 1
    return(unname(fit$sigma2 * outer(sqrt(psi), sqrt(psi)) * C))
  }
  fit$sigma2 * (tcrossprod(L) + diag(psi))
}

test_that("one- and two-factor covariance matrices reach the dense REML optimum", {
  d <- fa_met_data()
  second <- c(0, 0.3, -0.3, 0.3, -0.3, 0.3)
  cases <- list(
    list(k = 1, L0 = matrix(0.5, 6, 1), fixed = NULL),
    list(k = 2, L0 = cbind(rep(0.5, 6), second), fixed = c(1, 2)))
  for (cs in cases) {
    fit <- fa_fit(d, lmx_fa_component(cs$L0, rep(0.5, 6), fixed = cs$fixed))
    expect_identical(fit$converge, 1L)
    ref <- fa_dense(d, cs$L0)
    expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), ref$loglik, tolerance = 1e-6, scale = 1)
    expect_equal(fa_G(fit, 6, cs$k), ref$G, tolerance = 1e-4, scale = 1, ignore_attr = TRUE)
    expect_equal(fit$sigma2, ref$s2, tolerance = 1e-4, scale = 1)
    # The loading fixed for identification stays where it started.
    if (!is.null(cs$fixed)) expect_identical(fit$vparameters[["fa!L2.1"]], 0)
  }
})

fa_term_fit <- function(d, k, L0, ...) {
  lmx_main(lmx_fa_term_model(d, y ~ env, "env", "geno", k, rep(0.5, 6), L0, extra = 25L, maxit = 100L,
                             workspace = 2e6, pworkspace = 2e6, ...))
}

test_that("an fa() term, the factors carried as extra levels, reaches the dense REML optimum", {
  d <- fa_met_data()
  second <- c(0, 0.3, -0.3, 0.3, -0.3, 0.3)
  fixed2 <- matrix("U", 6, 2)
  fixed2[1, 2] <- "F"
  # Two factors with every loading free are identified by rotating them to principal axes.
  # ai.loadings holds the lower loadings for the first iterations; the schedule's mark and
  # allowance live in the control vector from one iteration to the next.
  cases <- list(
    list(k = 1, L0 = matrix(0.5, 6, 1), con = matrix("U", 6, 1), rotated = FALSE, held = 0L),
    list(k = 2, L0 = cbind(rep(0.5, 6), second), con = fixed2, rotated = FALSE, held = 0L),
    list(k = 2, L0 = cbind(rep(0.5, 6), second + 0.2), con = matrix("U", 6, 2), rotated = TRUE, held = 0L),
    list(k = 2, L0 = cbind(rep(0.5, 6), second + 0.2), con = matrix("U", 6, 2), rotated = TRUE, held = 12L),
    # Written geno:fa(env, 1), the same model: each genotype's block spans the environments and
    # the factor.
    list(k = 1, L0 = matrix(0.5, 6, 1), con = matrix("U", 6, 1), rotated = FALSE, held = 0L, geno_first = TRUE))
  refs <- list()
  for (cs in cases) {
    notes <- capture.output(fit <- fa_term_fit(d, cs$k, cs$L0, con_L = cs$con, ai.loadings = cs$held,
                                               fa_first = !isTRUE(cs$geno_first)))
    expect_equal(any(grepl("lower loadings initially held fixed", notes, fixed = TRUE)), cs$held > 0)
    expect_identical(fit$converge, 1L)
    key <- paste0("k", cs$k)
    if (is.null(refs[[key]])) refs[[key]] <- fa_dense(d, cs$L0)
    ref <- refs[[key]]
    expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), ref$loglik, tolerance = 1e-6, scale = 1)
    G <- fa_G(fit, 6, cs$k, name = sprintf("fa(env, %d)", cs$k))
    expect_equal(G, ref$G, tolerance = 1e-4, scale = 1, ignore_attr = TRUE)
    expect_equal(any(grepl("XFA model fitted with rotation.", notes, fixed = TRUE)), cs$rotated)
    if (cs$rotated) {
      # Principal axes: the loading columns are orthogonal.
      v <- fit$vparameters
      L <- matrix(v[sprintf("fa(env, 2)!L%d.%d", rep(1:2, each = 6), rep(1:6, 2))], 6)
      expect_lt(abs(crossprod(L)[1, 2]), 1e-6 * sum(L^2))
    }
  }
})

# Half-sib families of five: relationship 1/4 within a family, none between families.
fa_halfsib <- function() {
  fam <- rep(1:10, each = 5)
  list(fam = fam, A = diag(50) + 0.25 * (outer(fam, fam, "==") - diag(50)))
}

# The genotypes of model `o` related through A: given as A itself, or as the lower triplets of
# A^-1 (which carry log|A| with them). A model whose geno is a variable of its own is told so.
fa_related <- function(o, A, triplets = FALSE) {
  mt <- attr(o$data, "model.terms")
  if (!is.null(mt$random$Vars$geno)) {
    mt$random$Vars$geno$FunGroup <- "vm"
    mt$random$Vars$geno$Fun <- "vm"
  }
  attr(o$data, "model.terms") <- mt
  K <- A
  logdet <- NA_real_
  if (triplets) {
    Ai <- solve(A)
    ij <- which(lower.tri(Ai, diag = TRUE) & abs(Ai) > 1e-12, arr.ind = TRUE)
    ij <- ij[order(ij[, 1], ij[, 2]), ]
    K <- cbind(ij, Ai[ij])
    logdet <- as.numeric(determinant(A)$modulus)
  }
  o$known <- list(obj = list(A = K),
                  info = list(geno = list(singG = "", inverse = as.integer(triplets), sparse = as.integer(triplets),
                                          kelmoro = 0L, logdet = logdet, geneticGroups = c(0L, 0L), Source = "A")),
                  mef = list())
  o
}

test_that("an fa() term with related genotypes reaches the dense optimum of G (x) A", {
  hs <- fa_halfsib()
  d <- fa_met_data(A = hs$A)
  o <- fa_related(lmx_fa_term_model(d, y ~ env, "env", "geno", 1, rep(0.5, 6), matrix(0.5, 6, 1), extra = 25L,
                                    maxit = 100L, workspace = 2e6, pworkspace = 2e6), hs$A)
  capture.output(fit <- lmx_main(o))
  expect_identical(fit$converge, 1L)
  ref <- fa_dense(d, matrix(0.5, 6, 1), A = hs$A, blocks_by = factor(hs$fam[as.integer(d$geno)]))
  expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), ref$loglik, tolerance = 1e-6, scale = 1)
  expect_equal(fa_G(fit, 6, 1, name = "fa(env, 1)"), ref$G, tolerance = 1e-4, scale = 1, ignore_attr = TRUE)
  # The relationship matrix given a scale s of its own, held: G (x) sA is the same model, so the
  # likelihood stays and the fitted G is the reference's divided by s (a scale held at 1 used to
  # end the fit with fault 2018).
  for (s in c(1, 2.5)) {
    o$G[[1]]$geno <- list(initial = c(geno = s), tgamma = "G", con = "F")
    capture.output(held <- lmx_main(o))
    expect_identical(held$converge, 1L)
    expect_equal(held$loglik, fit$loglik, tolerance = 1e-6, scale = 1, label = paste("scale", s))
    expect_equal(s * fa_G(held, 6, 1, name = "fa(env, 1)"), ref$G, tolerance = 1e-4, scale = 1, ignore_attr = TRUE,
                 label = paste("scale", s))
  }
})

test_that("zero specific variances over related genotypes reach the dense optimum of the Kronecker product", {
  # The dropped traits' working vectors need A r, solved from A^-1 (held dense from A, or sparse
  # from triplets of A^-1); log|G| keeps log|A| once for each kept trait and factor only, so the
  # cases take as many dropped traits as factors, more, and fewer. With two of six traits tied to a
  # single factor the loadings converge slowly (as rr's), hence the longer tail.
  hs <- fa_halfsib()
  d <- fa_met_data(A = hs$A)
  L2 <- cbind(rep(0.5, 6), c(0, 0.3, -0.3, 0.3, -0.3, 0.3))
  con2 <- matrix("U", 6, 2)
  con2[1, 2] <- "F"
  cases <- list(
    list(k = 1, zero = 2, L0 = matrix(0.5, 6, 1), con = matrix("U", 6, 1), triplets = FALSE, extra = 25L),
    list(k = 1, zero = c(2, 5), L0 = matrix(0.5, 6, 1), con = matrix("U", 6, 1), triplets = TRUE, extra = 80L),
    list(k = 2, zero = 4, L0 = L2, con = con2, triplets = TRUE, extra = 25L),
    # Written geno:fa(env, 1): the relationship matrix first in the product.
    list(k = 1, zero = 2, L0 = matrix(0.5, 6, 1), con = matrix("U", 6, 1), triplets = TRUE, extra = 25L,
         fa_first = FALSE),
    # The relationship matrix with a scale of its own held at 2.5: G (x) 2.5 A.
    list(k = 1, zero = 2, L0 = matrix(0.5, 6, 1), con = matrix("U", 6, 1), triplets = TRUE, extra = 25L, s = 2.5))
  for (cs in cases) {
    psi <- replace(rep(0.5, 6), cs$zero, 0)
    o <- fa_related(lmx_fa_term_model(d, y ~ env, "env", "geno", cs$k, psi, cs$L0, con_L = cs$con,
                                      con_psi = ifelse(psi == 0, "F", "P"), extra = cs$extra, maxit = 200L,
                                      workspace = 2e6, pworkspace = 2e6, fa_first = cs$fa_first %||% TRUE),
                    hs$A, cs$triplets)
    if (!is.null(cs$s)) o$G[[1]]$geno <- list(initial = c(geno = cs$s), tgamma = "G", con = "F")
    capture.output(fit <- lmx_main(o))
    label <- sprintf("k = %d, zeros %d, triplets %s, fa first %s, scale %s", cs$k, length(cs$zero), cs$triplets,
                     cs$fa_first %||% TRUE, format(cs$s %||% 1))
    expect_identical(fit$converge, 1L, label = label)
    name <- sprintf("fa(env, %d)", cs$k)
    expect_equal(unname(fit$vparameters[sprintf("%s!psi.%d", name, cs$zero)]), rep(0, length(cs$zero)))
    ref <- fa_dense(d, cs$L0, psi_zero = cs$zero, A = hs$A, blocks_by = factor(hs$fam[as.integer(d$geno)]))
    expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), ref$loglik, tolerance = 1e-6, scale = 1, label = label)
    expect_equal((cs$s %||% 1) * fa_G(fit, 6, cs$k, name = name), ref$G, tolerance = 1e-4, scale = 1,
                 ignore_attr = TRUE, label = label)
  }
})

test_that("the correlation-scale form reaches an optimum of the dense likelihood", {
  # From this start the fit settles on a local optimum below the covariance form's: the dense
  # search started there stays, and the two likelihoods agree.
  d <- fa_met_data()
  fit <- fa_fit(d, lmx_fa_component(matrix(0.5, 6, 1), rep(1.5, 6), fun = "sfa"))
  expect_identical(fit$converge, 1L)
  v <- fit$vparameters
  lam <- v[sprintf("fa!L1.%d", 1:6)]
  psi <- v[sprintf("fa!psi.%d", 1:6)]
  s2 <- fit$sigma2
  ref <- fa_dense(d, matrix(lam * sqrt(psi * s2), 6, 1), start_psi = psi * s2 * (1 - lam^2), start_s2 = s2)
  expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), ref$loglik, tolerance = 1e-6, scale = 1)
  expect_equal(fa_G(fit, 6, 1, sfa = TRUE), ref$G, tolerance = 1e-4, scale = 1, ignore_attr = TRUE)
  # Started at the covariance form's optimum, it stays there.
  cov <- fa_fit(d, lmx_fa_component(matrix(0.5, 6, 1), rep(0.5, 6)))
  L <- cov$vparameters[sprintf("fa!L1.%d", 1:6)]
  h <- L^2 + cov$vparameters[sprintf("fa!psi.%d", 1:6)]
  at <- fa_fit(d, lmx_fa_component(matrix(L / sqrt(h), 6, 1), h, fun = "sfa"))
  expect_equal(at$loglik, cov$loglik, tolerance = 1e-8, scale = 1)
  expect_equal(fa_G(at, 6, 1, sfa = TRUE), fa_G(cov, 6, 1), tolerance = 1e-5, scale = 1, ignore_attr = TRUE)
})

test_that("zero specific variances and reduced rank reach the dense optimum under that restraint", {
  # A trait with psi = 0 is a combination of the factors: the fit drops its equations and carries
  # its data on the factor equations. The reference is the covariance form with those variances
  # held at 0. rr gives every trait psi = 0 (G = L L' of rank k); its loadings converge more
  # slowly, hence the longer tail.
  d <- fa_met_data()
  L2 <- cbind(rep(0.5, 6), c(0, 0.3, -0.3, 0.3, -0.3, 0.3))
  con2 <- matrix("U", 6, 2)
  con2[1, 2] <- "F"
  cases <- list(
    list(fun = "fa", k = 1, zero = 1, L0 = matrix(0.5, 6, 1), con = matrix("U", 6, 1), extra = 25L),
    list(fun = "fa", k = 2, zero = c(1, 4), L0 = L2, con = con2, extra = 25L),
    list(fun = "rr", k = 1, zero = 1:6, L0 = matrix(0.5, 6, 1), con = matrix("U", 6, 1), extra = 80L),
    list(fun = "rr", k = 2, zero = 1:6, L0 = L2, con = con2, extra = 80L))
  for (cs in cases) {
    psi <- replace(rep(0.5, 6), cs$zero, 0)
    o <- lmx_fa_term_model(d, y ~ env, "env", "geno", cs$k, psi, cs$L0, con_L = cs$con,
                           con_psi = ifelse(psi == 0, "F", "P"), fun = cs$fun, extra = cs$extra, maxit = 200L,
                           workspace = 2e6, pworkspace = 2e6)
    fit <- lmx_main(o)
    expect_identical(fit$converge, 1L)
    name <- sprintf("%s(env, %d)", cs$fun, cs$k)
    expect_equal(unname(fit$vparameters[sprintf("%s!psi.%d", name, cs$zero)]), rep(0, length(cs$zero)))
    ref <- fa_dense(d, cs$L0, psi_zero = cs$zero)
    expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), ref$loglik, tolerance = 1e-6, scale = 1)
    expect_equal(fa_G(fit, 6, cs$k, name = name), ref$G, tolerance = 1e-4, scale = 1, ignore_attr = TRUE)
  }
})

test_that("a specific variance that shrinks to nothing during the fit is set to zero and the fit reaches that optimum", {
  # Environment 3 has no genotype variance beyond the factor's. On the first two draws its REML
  # estimate lies on the boundary: the fit sets it to exactly 0 on the way (the trait is then
  # carried by the factor) and reaches the dense optimum with that variance held at 0. On the third
  # (related genotypes) environment 3's variance is held near 0 for a few iterations and then grows
  # back to an interior value: it is not zeroed once released; there environment 2's is the one on
  # the boundary.
  hs <- fa_halfsib()
  cases <- list(list(seed = 4, related = FALSE, zero = 3), list(seed = 9, related = FALSE, zero = 3),
                list(seed = 12, related = TRUE, zero = 2))
  for (cs in cases) {
    label <- paste("seed", cs$seed)
    A <- if (cs$related) hs$A else diag(50)
    blocks <- if (cs$related) factor(hs$fam) else factor(seq_len(50))
    d <- fa_met_data(seed = cs$seed, psi_zero = 3, A = A)
    o <- lmx_fa_term_model(d, y ~ env, "env", "geno", 1, rep(0.5, 6), matrix(0.5, 6, 1), extra = 25L, maxit = 100L,
                           workspace = 2e6, pworkspace = 2e6)
    if (cs$related) o <- fa_related(o, A, triplets = TRUE)
    capture.output(fit <- lmx_main(o))
    expect_identical(fit$converge, 1L, label = label)
    psi <- fit$vparameters[sprintf("fa(env, 1)!psi.%d", 1:6)]
    expect_identical(unname(psi[cs$zero]), 0, label = label)
    expect_identical(fit$vparameters.con[[sprintf("fa(env, 1)!psi.%d", cs$zero)]], "B", label = label)
    expect_true(all(psi[-cs$zero] > 0.1), label = label)
    # BFGS can stop a little short on this surface: a second search from where the first ended.
    ref <- fa_dense(d, matrix(0.5, 6, 1), psi_zero = cs$zero, A = A, blocks_by = blocks[as.integer(d$geno)])
    ref <- fa_dense(d, ref$L, psi_zero = cs$zero, start_psi = pmax(ref$psi, 1e-6), start_s2 = ref$s2, A = A,
                    blocks_by = blocks[as.integer(d$geno)])
    expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), ref$loglik, tolerance = 1e-6, scale = 1, label = label)
    expect_equal(fa_G(fit, 6, 1, name = "fa(env, 1)"), ref$G, tolerance = 1e-4, scale = 1, ignore_attr = TRUE,
                 label = label)
  }
})

test_that("covariance- and correlation-scale factor-analytic matrices over related genotypes reach the dense optimum", {
  # facv(env) and sfa(env) in a product with vm(geno): G (x) sA (or sA (x) G with vm first), the
  # relationship held dense or as triplets of its inverse, with a scale fixed at 2.5 or none.
  hs <- fa_halfsib()
  d <- fa_met_data(A = hs$A)
  L2 <- cbind(rep(0.5, 6), c(0, 0.3, -0.3, 0.3, -0.3, 0.3))
  cases <- list(
    list(cmp = lmx_fa_component(matrix(0.5, 6, 1), rep(0.5, 6)), k = 1, sfa = FALSE, s = NULL, triplets = FALSE),
    list(cmp = lmx_fa_component(matrix(0.5, 6, 1), rep(0.5, 6)), k = 1, sfa = FALSE, s = 2.5, triplets = FALSE),
    list(cmp = lmx_fa_component(matrix(0.5, 6, 1), rep(1.5, 6), fun = "sfa"), k = 1, sfa = TRUE, s = 2.5,
         triplets = TRUE),
    list(cmp = lmx_fa_component(L2, rep(0.5, 6), fixed = c(1, 2)), k = 2, sfa = FALSE, s = NULL, triplets = TRUE),
    list(cmp = lmx_fa_component(matrix(0.5, 6, 1), rep(1.5, 6), fun = "sfa"), k = 1, sfa = TRUE, s = NULL,
         triplets = FALSE, vm_first = TRUE))
  refs <- list()
  for (cs in cases) {
    vm <- list(fun = "vm", order = 50, name = "geno", call = "vm(geno)")
    if (!is.null(cs$s)) vm <- c(vm, list(initial = c(geno = cs$s), tgamma = "G", con = "F"))
    o <- if (isTRUE(cs$vm_first))
      lmx_group_model(d, y ~ env, "geno:env", list(vm, cs$cmp), extra = 25L, maxit = 100L, workspace = 2e6,
                      pworkspace = 2e6)
    else
      lmx_group_model(d, y ~ env, "env:geno", list(cs$cmp, vm), extra = 25L, maxit = 100L, workspace = 2e6,
                      pworkspace = 2e6)
    fit <- lmx_main(fa_related(o, hs$A, cs$triplets))
    label <- sprintf("%s k = %d, scale %s%s", if (cs$sfa) "sfa" else "facv", cs$k, format(cs$s %||% 1),
                     if (isTRUE(cs$vm_first)) ", vm first" else "")
    expect_identical(fit$converge, 1L, label = label)
    key <- paste0("k", cs$k)
    if (is.null(refs[[key]]))
      refs[[key]] <- fa_dense(d, if (cs$k == 1) matrix(0.5, 6, 1) else L2, A = hs$A,
                              blocks_by = factor(hs$fam[as.integer(d$geno)]))
    ref <- refs[[key]]
    expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), ref$loglik, tolerance = 1e-6, scale = 1, label = label)
    expect_equal((cs$s %||% 1) * fa_G(fit, 6, cs$k, sfa = cs$sfa), ref$G, tolerance = 1e-4, scale = 1,
                 ignore_attr = TRUE, label = label)
  }
})

test_that("a correlation-scale factor-analytic matrix across traits reaches the dense optimum in the residual and in G", {
  # Three traits on 48 units in 12 blocks, a fifth of the records missing. In the residual the
  # reference is the dense optimum of D C D itself; in G one factor over three traits spans the
  # unstructured matrices reached here (the loadings are free, so a communality above 1 is allowed),
  # so the reference is the optimum with unstructured G and R.
  set.seed(11)
  d <- 3; nb <- 12; n <- 48
  Block <- factor(rep(seq_len(nb), each = 4))
  u <- matrix(rnorm(nb * d), nb) %*% chol(diag(d) * 0.5 + 0.4)
  Y <- sweep(u[Block, ] + matrix(rnorm(n * d), n) %*% chol(diag(d) * 0.6 + 0.3), 2, seq_len(d), "+")
  Y[sample(length(Y), round(0.2 * length(Y)))] <- NA
  df <- setNames(as.data.frame(Y), paste0("y", seq_len(d)))
  df$Block <- Block
  X <- kronecker(matrix(1, n, 1), diag(d))
  Z <- kronecker(model.matrix(~ Block - 1, df), diag(d))
  sfa_matrix <- function(L, v) {
    C <- tcrossprod(L)
    diag(C) <- 1
    outer(sqrt(v), sqrt(v)) * C
  }
  sfa <- lmx_fa_component(c(0.6, 0.5, 0.4), c(1, 1, 1), name = "trait", fun = "sfa")
  ys <- paste0("y", seq_len(d))

  fit <- lmx_main(lmx_mv_model(df, ys, R = sfa, extra = 15L, maxit = 40L))
  expect_identical(fit$converge, 1L)
  ref <- lmx_mv_dense_reml_of(Y, X, function(p) sfa_matrix(p[1:3], p[4:6]), c(0.6, 0.5, 0.4, 1, 1, 1))
  expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), ref$loglik, tolerance = 1e-6, scale = 1)
  v <- fit$vparameters
  expect_equal(unname(sfa_matrix(v[sprintf("trait!L1.%d", 1:3)], v[sprintf("trait!psi.%d", 1:3)])),
               sfa_matrix(ref$par[1:3], ref$par[4:6]), tolerance = 1e-5)

  start <- diag(d) * 0.5 + 0.1
  fit <- lmx_main(lmx_mv_model(df, ys, R = lmx_trait_component("us", start), random = list(Block = sfa), extra = 15L,
                               maxit = 40L))
  expect_identical(fit$converge, 1L)
  ref <- lmx_mv_dense_reml(Y, X, list(Z), list(start, start), Block)
  expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), ref$loglik, tolerance = 1e-6, scale = 1)
  v <- fit$vparameters
  expect_equal(unname(sfa_matrix(v[sprintf("trait!L1.%d", 1:3)], v[sprintf("trait!psi.%d", 1:3)])),
               ref$matrices[[1]], tolerance = 1e-5)
})

test_that("factor-analytic terms with a residual variance per environment reach the dense optimum", {
  # One residual section per environment (the records sorted by environment); with several
  # sections the parameters are the variances themselves. The extended form fa() and the
  # covariance form facv() are the same model; a zero specific variance holds as before.
  d <- fa_met_data()
  d <- d[order(d$env), ]
  rownames(d) <- NULL
  by_env <- function(o) {
    o$resid <- lmx_residual_sections(d, "env")
    o
  }
  cases <- list(
    list(o = lmx_fa_term_model(d, y ~ env, "env", "geno", 1, rep(0.5, 6), matrix(0.5, 6, 1), extra = 25L,
                               maxit = 100L, workspace = 2e6, pworkspace = 2e6), name = "fa(env, 1)", zero = integer(0)),
    list(o = lmx_group_model(d, y ~ env, "env:geno", list(lmx_fa_component(matrix(0.5, 6, 1), rep(0.5, 6)),
                                                         lmx_id_component(d, "geno")),
                             extra = 25L, maxit = 100L, workspace = 2e6, pworkspace = 2e6), name = "fa", zero = integer(0)),
    list(o = lmx_fa_term_model(d, y ~ env, "env", "geno", 1, replace(rep(0.5, 6), 4, 0), matrix(0.5, 6, 1),
                               con_psi = replace(rep("P", 6), 4, "F"), extra = 25L, maxit = 100L, workspace = 2e6,
                               pworkspace = 2e6), name = "fa(env, 1)", zero = 4))
  refs <- list()
  for (cs in cases) {
    fit <- lmx_main(by_env(cs$o))
    label <- paste(cs$name, "zeros", length(cs$zero))
    expect_identical(fit$converge, 1L, label = label)
    key <- paste0("z", paste(cs$zero, collapse = ","))
    if (is.null(refs[[key]])) refs[[key]] <- fa_dense(d, matrix(0.5, 6, 1), psi_zero = cs$zero, by_env = TRUE)
    ref <- refs[[key]]
    expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), ref$loglik, tolerance = 1e-6, scale = 1, label = label)
    expect_equal(fa_G(fit, 6, 1, name = cs$name), ref$G, tolerance = 1e-4, scale = 1, ignore_attr = TRUE, label = label)
    expect_equal(fit$sigma2 * unname(fit$vparameters[paste0("env_E", 1:6, "!R")]), ref$s2, tolerance = 1e-4,
                 label = label)
  }
})
