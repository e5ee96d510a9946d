# Factor-analytic fits whose REML optimum has several specific variances on the boundary: the
# fit must end with exactly those at zero (letter B) and at the optimum of the model with them
# held at zero, and that optimum must satisfy the boundary conditions: at zero the likelihood's
# derivative for each held variance points out of the parameter space.

# 8 environments, 50 genotypes, two plots per cell, a fifth of the cells missing; three factors
# whose truth has the specific variances `zero` at 0.
fab_data <- function(seed, ne = 8, ng = 50, k = 3, zero = c(2, 5, 7)) {
  set.seed(seed)
  L <- matrix(round(runif(ne * k, 0.3, 1.2), 2), ne)
  L[, 2] <- L[, 2] * sign(seq_len(ne) - ne / 2 - 0.5)
  L[, 3] <- L[, 3] * rep(c(1, -1), length.out = ne)
  G <- tcrossprod(L) + diag(replace(runif(ne, 0.3, 0.8), zero, 0))
  d <- expand.grid(rep = 1:2, geno = factor(sprintf("G%02d", seq_len(ng))), env = factor(paste0("E", seq_len(ne))))
  ch <- chol(G, pivot = TRUE)
  u <- t(ch[, order(attr(ch, "pivot"))]) %*% matrix(rnorm(ne * ng), ne)
  keep <- runif(ne * ng) < 0.8
  d <- d[keep[(as.integer(d$env) - 1) * ng + as.integer(d$geno)], ]
  d$y <- 10 + as.integer(d$env) + u[cbind(as.integer(d$env), as.integer(d$geno))] + rnorm(nrow(d), sd = 0.7)
  d$rep <- NULL
  rownames(d) <- NULL
  d
}

# Dense REML of y ~ env + env:geno, var(env:geno) = G (x) I, G = L L' + diag(psi), genotype block
# by genotype block: value (minus the log-likelihood without its constant) and its derivatives by
# G and by sigma2.
fab_eval <- function(d, G, s2) {
  X <- model.matrix(~ env, d)
  Z <- model.matrix(~ env - 1, d)
  p <- ncol(X)
  blocks <- lapply(split(seq_len(nrow(d)), d$geno), function(i) {
    Zi <- Z[i, , drop = FALSE]
    Vi <- chol2inv(chol(Zi %*% G %*% t(Zi) + diag(s2, length(i))))
    list(y = d$y[i], X = X[i, , drop = FALSE], Z = Zi, Vi = Vi)
  })
  ld <- 0; XVX <- matrix(0, p, p); XVy <- numeric(p); yVy <- 0
  for (B in blocks) {
    ld <- ld + as.numeric(determinant(B$Vi)$modulus)
    ViX <- B$Vi %*% B$X
    XVX <- XVX + crossprod(B$X, ViX); XVy <- XVy + drop(crossprod(ViX, B$y)); yVy <- yVy + sum(B$y * (B$Vi %*% B$y))
  }
  beta <- solve(XVX, XVy)
  H <- solve(XVX)
  dG <- matrix(0, ncol(G), ncol(G)); ds2 <- 0
  for (B in blocks) {
    ViX <- B$Vi %*% B$X
    P <- B$Vi - ViX %*% H %*% t(ViX)
    Py <- drop(B$Vi %*% (B$y - B$X %*% beta))
    dG <- dG + 0.5 * (crossprod(B$Z, P %*% B$Z) - crossprod(B$Z, tcrossprod(Py) %*% B$Z))
    ds2 <- ds2 + 0.5 * (sum(diag(P)) - sum(Py^2))
  }
  list(value = 0.5 * (-ld + as.numeric(determinant(XVX)$modulus) + yVy - sum(XVy * beta)), dG = dG, ds2 = ds2,
       loglik = -0.5 * (-ld + as.numeric(determinant(XVX)$modulus) + yVy - sum(XVy * beta)) -
         (nrow(d) - p) / 2 * log(2 * pi))
}

# The optimum with the specific variances `zero` held at 0: BFGS over the loadings (upper triangle
# fixed at 0), log psi of the others and log sigma2.
fab_dense <- function(d, L0, zero, psi0, s20) {
  ne <- nrow(L0); k <- ncol(L0)
  free <- lower.tri(matrix(0, ne, k), diag = TRUE)
  est <- setdiff(seq_len(ne), zero)
  unpack <- function(par) {
    L <- matrix(0, ne, k)
    L[free] <- par[seq_len(sum(free))]
    psi <- numeric(ne)
    psi[est] <- exp(par[sum(free) + seq_along(est)])
    list(L = L, psi = psi, s2 = exp(par[length(par)]))
  }
  fn <- function(par) {
    u <- unpack(par)
    tryCatch(fab_eval(d, tcrossprod(u$L) + diag(u$psi), u$s2)$value, error = function(e) 1e100)
  }
  gr <- function(par) {
    u <- unpack(par)
    e <- fab_eval(d, tcrossprod(u$L) + diag(u$psi), u$s2)
    c((2 * e$dG %*% u$L)[free], diag(e$dG)[est] * u$psi[est], e$ds2 * u$s2)
  }
  o <- optim(c(L0[free], log(psi0[est]), log(s20)), fn, gr, method = "BFGS",
             control = list(reltol = 1e-15, maxit = 3000))
  u <- unpack(o$par)
  G <- tcrossprod(u$L) + diag(u$psi)
  e <- fab_eval(d, G, u$s2)
  list(loglik = e$loglik, G = G, s2 = u$s2, dpsi = -diag(e$dG))
}

test_that("factor-analytic fits with specific variances on the boundary reach the REML optimum there", {
  # Three factors. Seed 2: an early overshoot used to hold four specific variances at zero, two of
  # them with a likelihood rising into the parameter space (0.14 of log-likelihood lost); every
  # zero is tried again before the fit ends. Seeds 1, 4, 6 and 8: the start's loading columns are
  # orthogonal, so on principal axes already, and the loadings fixed to identify the rotation were
  # ones no rotation can move; they restricted the model, and the fits crawled and were reported
  # converged 3.1 and 0.56 below the optimum (seeds 1, 8) or gave up (4, 6). Seeds 16 and 18: one
  # early step lost 40 units of log-likelihood, and every retry started next to the values that
  # fell, so the fits ended with too many exceptions.
  # Two factors, seeds 3 and 7: the fits crawled along a ridge, the likelihood rising by a few
  # thousandths a cycle, and were reported converged 4.6e-4 and 7e-6 below the optimum. Seed 8:
  # steps of one direction and length (a specific variance on its way from 0.2 to 1.2 across a
  # saddle) moved the likelihood by 1e-4 a cycle, which the convergence tests accepted 4.46 below
  # the optimum; each trial of the held zeros then threw the fit back.
  # Four factors, seed 3: five zeros held, one of them with a likelihood rising into the parameter
  # space (0.015 lost); freed together with the other four, it was carried back to zero by their
  # steps. Seed 1: a zero tried while the other parameters were still on their way came back (its
  # score at zero -0.008 then, +0.004 where the fit ended) and stood; the fit ended 4.6e-5 short.
  ne <- 8
  L0 <- cbind(rep(0.5, ne), rep(c(0.3, -0.3), 4), rep(c(0.2, 0.2, -0.2, -0.2), 2), rep(c(0.1, -0.1), each = 4))
  # The least number of zeros each draw's optimum holds.
  # The xfa form goes through the same release.
  cases <- data.frame(k = c(3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 4, 4, 4), seed = c(2, 1, 4, 6, 8, 16, 18, 3, 7, 8, 3, 1, 1),
                      zeros = c(2, 2, 2, 1, 3, 3, 4, 1, 1, 2, 4, 1, 1), fun = c(rep("fa", 12), "xfa"))
  for (i in seq_len(nrow(cases))) {
    k <- cases$k[i]
    seed <- cases$seed[i]
    fac <- sprintf("%s(env, %d)", cases$fun[i], k)
    nm <- sprintf("%s!psi.%d", fac, seq_len(ne))
    d <- fab_data(seed)
    o <- lmx_fa_term_model(d, y ~ env, "env", "geno", k, rep(0.5, ne), L0[, seq_len(k)], fun = cases$fun[i],
                           extra = 25L, maxit = 200L, workspace = 2e6, pworkspace = 2e6)
    # The rotation's pivoting may find no column to swap on the way (a message, not a fault).
    msgs <- character(0)
    withCallingHandlers(capture.output(fit <- lmx_main(o)), warning = function(w) {
      if (!grepl("Failed to rotate XFA loadings", conditionMessage(w), fixed = TRUE)) msgs <<- c(msgs, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    info <- paste0(fac, ", seed ", seed)
    expect_identical(fit$converge, 1L, label = info)
    # A step that loses the likelihood may be retried, but nothing else is said.
    expect_identical(grep("trying with reduced updates", msgs, fixed = TRUE, invert = TRUE, value = TRUE),
                     character(0), label = info)
    psi <- fit$vparameters[nm]
    zero <- which(psi == 0)
    expect_gte(length(zero), cases$zeros[i], label = info)
    expect_identical(unname(fit$vparameters.con[nm[zero]]), rep("B", length(zero)), label = info)
    expect_true(all(psi[-zero] > 1e-3), label = info)
    v <- fit$vparameters
    L <- matrix(v[sprintf("%s!L%d.%d", fac, rep(seq_len(k), each = ne), rep(seq_len(ne), k))], ne)
    G <- fit$sigma2 * (tcrossprod(L) + diag(psi))
    # The dense optimum with those zeros, searched from the fit's loadings turned to the dense
    # parameterisation (upper triangle 0); the boundary conditions below make it the optimum of the
    # model with every specific variance free to be 0 or above.
    Lr <- sqrt(fit$sigma2) * L %*% qr.Q(qr(t(L[seq_len(k), , drop = FALSE])))
    ref <- fab_dense(d, Lr, zero, fit$sigma2 * psi, fit$sigma2)
    expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), ref$loglik, tolerance = 1e-6, scale = 1, label = info)
    expect_equal(unname(G), ref$G, tolerance = 1e-4, scale = 1, label = info)
    # The boundary conditions at the reference: each held variance's derivative points outwards.
    expect_true(all(ref$dpsi[zero] < 0), label = info)
    expect_true(all(abs(ref$dpsi[-zero]) < 1e-3), label = info)
  }
})
