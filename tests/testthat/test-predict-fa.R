# Prediction tables of factor-analytic models of genotype x environment: environment by genotype
# cells, genotypes averaged over the environments and environment means, with standard errors,
# SEDs and avsed, against the mixed-model quantities written out densely in R at the fit's own
# variance parameters, G = L L' + Psi (specific variances of 0 included, which make G singular,
# hence the V form of the prediction error variances).

# 6 environments, 40 genotypes, two plots per genotype and environment, a quarter of the cells
# missing.
fa_pred_data <- function(seed = 7) {
  set.seed(seed)
  ne <- 6; ng <- 40
  L <- cbind(runif(ne, 0.6, 1.2), c(-0.6, -0.4, -0.2, 0.3, 0.5, 0.7))
  G <- tcrossprod(L) + diag(runif(ne, 0.5, 0.9))
  d <- expand.grid(rep = 1:2, geno = factor(sprintf("G%02d", seq_len(ng))), env = factor(paste0("E", seq_len(ne))))
  u <- t(chol(G)) %*% matrix(rnorm(ne * ng), ne)
  keep <- runif(ne * ng) < 0.75
  d <- d[keep[(as.integer(d$env) - 1) * ng + as.integer(d$geno)], ]
  d$y <- 10 + as.integer(d$env) + u[cbind(as.integer(d$env), as.integer(d$geno))] + rnorm(nrow(d), sd = 0.7)
  d$rep <- NULL
  rownames(d) <- NULL
  d
}

# The mixed-model quantities of y ~ env (or the fixed model given), var(env:geno) =
# sigma2 (L L' + diag(psi)) (x) I, residual sigma2, at the fit's parameters, from V (G may be
# singular): var(b) = (X'V^-1 X)^-1, cov(u - u~, b) = -W var(b) and
# var(u - u~) = G - G Z'V^-1 Z G + W var(b) W', W = G Z'V^-1 X.
# V is block-diagonal over the genotypes, so it is inverted genotype by genotype. u and the rows
# of C after b run by environment, then genotype.
# Products run on R's own loops and the small inverses through LINPACK's QR: a threaded BLAS on a
# busy machine takes seconds over these small matrices.
fa_dense_mme <- function(fit, d, name, k, fixed = ~ env) {
  old <- options(matprod = "internal")
  on.exit(options(old))
  v <- fit$vparameters
  s2 <- fit$sigma2
  ne <- nlevels(d$env); ng <- nlevels(d$geno)
  L <- matrix(v[sprintf("%s!L%d.%d", name, rep(seq_len(k), each = ne), rep(seq_len(ne), k))], ne)
  G0 <- s2 * (tcrossprod(L) + diag(v[sprintf("%s!psi.%d", name, seq_len(ne))], ne))
  X <- model.matrix(fixed, d)
  blocks <- lapply(split(seq_len(nrow(d)), d$geno), function(i) {
    Z <- outer(as.integer(d$env[i]), seq_len(ne), "==") + 0
    Vi <- qr.solve(Z %*% G0 %*% t(Z) + s2 * diag(length(i)))
    list(i = i, GZVi = G0 %*% t(Z) %*% Vi, Z = Z, Vi = Vi)
  })
  XVX <- Reduce(`+`, lapply(blocks, function(B) crossprod(X[B$i, , drop = FALSE], B$Vi %*% X[B$i, , drop = FALSE])))
  XVy <- Reduce(`+`, lapply(blocks, function(B) crossprod(X[B$i, , drop = FALSE], B$Vi %*% d$y[B$i])))
  Cbb <- qr.solve(XVX)
  b <- drop(Cbb %*% XVy)
  at <- function(g) (seq_len(ne) - 1) * ng + g  # genotype g's effects in u
  u <- numeric(ne * ng)
  W <- matrix(0, ne * ng, ncol(X))
  K <- matrix(0, ne * ng, ne * ng)
  for (g in seq_len(ng)) {
    B <- blocks[[g]]
    u[at(g)] <- B$GZVi %*% (d$y[B$i] - X[B$i, , drop = FALSE] %*% b)
    W[at(g), ] <- B$GZVi %*% X[B$i, , drop = FALSE]
    K[at(g), at(g)] <- G0 - B$GZVi %*% B$Z %*% G0
  }
  Cub <- -W %*% Cbb
  list(b = b, u = u, C = rbind(cbind(Cbb, t(Cub)), cbind(Cub, K + W %*% Cbb %*% t(W))), ne = ne, ng = ng,
       levels = levels(d$env), fixed = fixed)
}

# A table from those: the cells (first classify name slowest) averaged over the hypertable of
# environment by genotype; `geno_in` says whether the genotype effects enter the rows.
fa_dense_table <- function(mm, classify, geno_in = TRUE) {
  old <- options(matprod = "internal")
  on.exit(options(old))
  grid <- expand.grid(geno = seq_len(mm$ng), env = seq_len(mm$ne))
  Xg <- model.matrix(mm$fixed, data.frame(env = factor(mm$levels[grid$env], mm$levels)))
  Zg <- outer((grid$env - 1) * mm$ng + grid$geno, seq_len(mm$ne * mm$ng), "==") * as.numeric(geno_in)
  M <- cbind(Xg, Zg)
  cell <- if (length(classify) == 2) (grid$env - 1) * mm$ng + grid$geno else grid[[classify]]
  Lr <- do.call(rbind, lapply(split(seq_len(nrow(grid)), cell), function(i) colMeans(M[i, , drop = FALSE])))
  vc <- Lr %*% mm$C %*% t(Lr)
  list(value = drop(Lr %*% c(mm$b, mm$u)), se = sqrt(diag(vc)), sed = sqrt(outer(diag(vc), diag(vc), "+") - 2 * vc))
}

strict_lower <- function(m) unlist(lapply(seq_len(nrow(m))[-1], function(i) m[i, seq_len(i - 1)]))

# The loadings and specific variances are held at the values given (sigma2 is estimated), so the
# table comes from exactly the parameters the fit reports. "facv" is the covariance form of a
# str() group over env:geno (G formed whole, no factor equations), named fa.
fa_pred_fit <- function(d, fun, k, psi, L, fa_first = TRUE, pred, fixed = y ~ env) {
  if (fun == "facv") {
    cmp <- lmx_fa_component(L, psi)
    cmp$con[] <- "F"
    o <- lmx_group_model(d, fixed, "env:geno", list(cmp, lmx_id_component(d, "geno")), extra = 2L, maxit = 30L,
                         workspace = 2e6, pworkspace = 2e6)
  } else {
    o <- lmx_fa_term_model(d, fixed, "env", "geno", k, psi, L, con_L = matrix("F", 6, k), con_psi = rep("F", 6),
                           fun = fun, fa_first = fa_first, extra = 2L, maxit = 30L, workspace = 2e6,
                           pworkspace = 2e6)
  }
  o$pred <- modifyList(list(vcov = 0L, sed = 1L, parallel = 0L, aliased = 0L, direct = 0L), pred)
  lmx_main(o)
}

test_that("factor-analytic tables equal the dense mixed-model computation, zero specific variances included", {
  d <- fa_pred_data()
  L1 <- matrix(c(0.9, 1.1, 0.7, 1.0, 0.8, 1.2), 6, 1)
  L2 <- cbind(L1, c(0, -0.5, -0.3, 0.3, 0.5, 0.6))
  cases <- list(
    list(what = "fa1", fun = "fa", k = 1, zero = integer(0), L0 = L1),
    list(what = "fa2", fun = "fa", k = 2, zero = integer(0), L0 = L2),
    list(what = "facv2 in a str() group", fun = "facv", k = 2, zero = integer(0), L0 = L2),
    list(what = "fa1, one zero", fun = "fa", k = 1, zero = 3, L0 = L1),
    list(what = "fa2, two zeros, written geno:fa(env, 2)", fun = "fa", k = 2, zero = c(2, 5), L0 = L2,
         fa_first = FALSE),
    list(what = "rr1", fun = "rr", k = 1, zero = 1:6, L0 = L1),
    list(what = "rr2", fun = "rr", k = 2, zero = 1:6, L0 = L2))
  tables <- list(
    list(classify = c("env", "geno"), geno_in = TRUE),
    list(classify = "geno", geno_in = TRUE),
    list(classify = "env", geno_in = FALSE),
    list(classify = "env", average = "geno", geno_in = TRUE),
    list(classify = "geno", sed = 0L, geno_in = TRUE))
  for (cs in cases) {
    name <- if (cs$fun == "facv") "fa" else sprintf("%s(env, %d)", cs$fun, cs$k)
    psi <- replace(c(0.5, 0.7, 0.4, 0.6, 0.8, 0.5), cs$zero, 0)
    mm <- NULL
    for (tb in tables) {
      what <- paste(cs$what, paste(tb$classify, collapse = ":"), if (!is.null(tb$average)) "geno averaged",
                    if (!is.null(tb$sed)) "no SEDs")
      pred <- list(classify = tb$classify, sed = if (is.null(tb$sed)) 1L else tb$sed)
      if (!is.null(tb$average)) pred$average <- tb$average
      fit <- fa_pred_fit(d, cs$fun, cs$k, psi, cs$L0, fa_first = !isFALSE(cs$fa_first), pred = pred)
      expect_identical(unname(fit$vparameters[sprintf("%s!psi.%d", name, cs$zero)]), rep(0, length(cs$zero)))
      if (is.null(mm)) mm <- fa_dense_mme(fit, d, name, cs$k)
      ref <- fa_dense_table(mm, tb$classify, tb$geno_in)
      p <- fit$predictions
      expect_true(all(p$pvals$status == "Estimable"), info = what)
      expect_equal(p$pvals$predicted.value, unname(ref$value), tolerance = 1e-8, info = what)
      expect_equal(p$pvals$std.error, unname(ref$se), tolerance = 1e-6, info = what)
      s <- strict_lower(ref$sed)
      if (pred$sed == 1L) {
        expect_equal(p$sed, unname(s), tolerance = 1e-6, info = what)
        expect_equal(unname(p$avsed), c(min(s), mean(s), max(s)), tolerance = 1e-6, info = what)
      } else {  # without SEDs: the root mean square SED
        expect_equal(unname(p$avsed), sqrt(mean(s^2)), tolerance = 1e-6, info = what)
      }
    }
  }
})

test_that("environments only in the fa() or rr() term: the table takes its levels and labels from that factor", {
  d <- fa_pred_data()
  L1 <- matrix(c(0.9, 1.1, 0.7, 1.0, 0.8, 1.2), 6, 1)
  for (cs in list(list(fun = "fa", psi = c(0.5, 0, 0.4, 0.6, 0.8, 0.5)), list(fun = "rr", psi = rep(0, 6)))) {
    name <- sprintf("%s(env, 1)", cs$fun)
    fit <- fa_pred_fit(d, cs$fun, 1, cs$psi, L1, pred = list(classify = c("env", "geno")), fixed = y ~ 1)
    ref <- fa_dense_table(fa_dense_mme(fit, d, name, 1, fixed = ~ 1), c("env", "geno"))
    pv <- fit$predictions$pvals
    expect_identical(pv$env, rep(levels(d$env), each = 40), info = name)
    expect_identical(pv$geno, rep(levels(d$geno), 6), info = name)
    expect_true(all(pv$status == "Estimable"), info = name)
    expect_equal(pv$predicted.value, unname(ref$value), tolerance = 1e-8, info = name)
    expect_equal(pv$std.error, unname(ref$se), tolerance = 1e-6, info = name)
    expect_equal(fit$predictions$sed, unname(strict_lower(ref$sed)), tolerance = 1e-6, info = name)
  }
})
