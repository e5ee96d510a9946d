# Unstructured covariance matrices: a random intercept and slope over subjects (lme4's
# (1 + x | g)), a 3 x 3 matrix over environments, and starts that are not positive definite.

us_fit <- function(d, fixed, labels, comps) {
  lmx_main_noted(lmx_group_model(d, fixed, labels, comps, extra = 5L, maxit = 50L, workspace = 2e6, pworkspace = 2e6))
}

# The packed parameters us!i:j of a d x d matrix, scaled by sigma2, as a matrix.
us_matrix <- function(fit, d, name = "us") {
  G <- matrix(0, d, d)
  for (i in seq_len(d)) for (j in seq_len(i)) G[i, j] <- G[j, i] <- fit$vparameters[[paste0(name, "!", i, ":", j)]]
  G * fit$sigma2
}

test_that("a random intercept and slope with an unstructured matrix equals lme4's (1 + x | g)", {
  skip_if_not_installed("lme4")
  sl <- as.data.frame(lme4::sleepstudy)
  sl$Subject <- factor(as.character(sl$Subject))
  od <- as.data.frame(nlme::Orthodont)[c("distance", "age", "Sex", "Subject")]
  od$Subject <- factor(as.character(od$Subject))
  od$Sex <- factor(as.character(od$Sex))
  cases <- list(list(d = sl, fixed = Reaction ~ Days, slope = "Days", lme4 = Reaction ~ Days + (1 + Days | Subject)),
                list(d = od, fixed = distance ~ age + Sex, slope = "age",
                     lme4 = distance ~ age + Sex + (1 + age | Subject), coded = TRUE))
  for (cs in cases) {
    d <- cs$d
    fit <- us_fit(d, cs$fixed, c("Subject", paste0("Subject:", cs$slope)),
                  list(lmx_us_component(diag(2) * 0.1), lmx_id_component(d, "Subject")))
    expect_identical(fit$converge, 1L)
    m <- lme4::lmer(cs$lme4, data = d, REML = TRUE,
                    control = lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12)))
    expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), as.numeric(logLik(m)), tolerance = 1e-6)
    G <- unclass(lme4::VarCorr(m)$Subject)
    attributes(G) <- list(dim = c(2L, 2L))
    expect_equal(us_matrix(fit, 2)[lower.tri(G, diag = TRUE)], G[lower.tri(G, diag = TRUE)], tolerance = 1e-5)
    expect_equal(fit$sigma2, sigma(m)^2, tolerance = 1e-5)
    if (is.null(cs$coded)) {
      expect_equal(unname(fit$coefficients$fixed[, "effect"]), unname(lme4::fixef(m)), tolerance = 1e-5)
    }
    expect_equal(fit$linear.predictors, unname(fitted(m)), tolerance = 1e-5)
    re <- lme4::ranef(m)$Subject
    r <- fit$coefficients$random[, "effect"]
    expect_equal(unname(r[paste0("Subject_", rownames(re))]), re[, 1], tolerance = 1e-5)
    expect_equal(unname(r[paste0("Subject_", rownames(re), ":", cs$slope)]), re[, 2], tolerance = 1e-5)
  }
})

# A simulated multi-environment trial: 15 genotypes in 3 environments, two plots each.
met_data <- function() {
  set.seed(11)
  ne <- 3; ng <- 15
  d <- expand.grid(rep = 1:2, geno = factor(seq_len(ng)), env = factor(paste0("E", seq_len(ne))))
  G0 <- matrix(c(1, 0.6, 0.3, 0.6, 1.5, 0.8, 0.3, 0.8, 2), 3)
  u <- t(chol(G0)) %*% matrix(rnorm(ne * ng), ne)
  d$y <- c(10, 12, 14)[d$env] + u[cbind(as.integer(d$env), as.integer(d$geno))] + rnorm(nrow(d))
  d$rep <- NULL
  d
}

test_that("a 3 x 3 unstructured matrix over environments equals the dense REML optimum", {
  d <- met_data()
  ne <- 3
  fit <- us_fit(d, y ~ env, "env:geno", list(lmx_us_component(diag(3) * 0.5), lmx_id_component(d, "geno")))
  expect_identical(fit$converge, 1L)

  y <- d$y
  X <- model.matrix(~ env, d)
  n <- length(y); p <- ncol(X)
  Gof <- function(th) {
    L <- matrix(0, 3, 3)
    L[lower.tri(L, diag = TRUE)] <- th
    diag(L) <- exp(diag(L))
    tcrossprod(L)
  }
  ie <- as.integer(d$env)
  negll <- function(par) {
    G <- Gof(par[1:6])
    r <- lmx_block_reml(y, X, d$geno, function(i) G[ie[i], ie[i]] + exp(par[7]) * diag(length(i)))
    0.5 * sum(r)
  }
  o <- optim(c(0, 0, 0, 0, 0, 0, 0), negll, method = "BFGS", control = list(reltol = 1e-14, maxit = 1000))
  expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), -o$value - (n - p) / 2 * log(2 * pi), tolerance = 1e-6)
  expect_equal(us_matrix(fit, 3), Gof(o$par[1:6]), tolerance = 1e-5)
  expect_equal(fit$sigma2 * fit$vparameters[["units!R"]], exp(o$par[7]), tolerance = 1e-5)

  # The same model written as one term whose factors carry the structures (us over env, identity
  # over geno) rather than as a group.
  o1 <- lmx_model(d, y ~ env, ~ env:geno, extra = 5L, maxit = 50L, workspace = 2e6, pworkspace = 2e6)
  attr(o1$data, "model.terms")$random$Vars$env$FunGroup <- "us"
  cmp <- lmx_us_component(diag(3) * 0.5, name = "env")
  o1$G <- list(`env:geno` = list(variance = list(model = "str", size = 45L, initial = NA),
                                 env = list(initial = cmp$initial, tgamma = cmp$tgamma, con = cmp$con)))
  one <- lmx_main(o1)
  expect_identical(one$converge, 1L)
  expect_equal(one$loglik, fit$loglik, tolerance = 1e-8)
  expect_equal(us_matrix(one, 3, "env"), us_matrix(fit, 3), tolerance = 1e-6)
})

test_that("a start that is not positive definite is inflated, warned about, and reaches the same optimum", {
  sl <- as.data.frame(lme4::sleepstudy)
  sl$Subject <- factor(as.character(sl$Subject))
  labels <- c("Subject", "Subject:Days")
  good <- us_fit(sl, Reaction ~ Days, labels, list(lmx_us_component(diag(2) * 0.1), lmx_id_component(sl, "Subject")))
  bad <- us_fit(sl, Reaction ~ Days, labels,
                list(lmx_us_component(matrix(c(1, 2, 2, 1), 2)), lmx_id_component(sl, "Subject")))
  expect_identical(bad$converge, 1L)
  expect_true(any(grepl("US matrix is not positive definite! Modified", attr(bad, "warnings"), fixed = TRUE)))
  expect_false(any(grepl("US matrix is not positive definite", attr(good, "warnings"), fixed = TRUE)))
  expect_equal(bad$loglik, good$loglik, tolerance = 1e-8)
  expect_equal(us_matrix(bad, 2), us_matrix(good, 2), tolerance = 1e-5)
})

test_that("an unstructured matrix with the wrong number of parameters ends the fit with fault 1009", {
  sl <- as.data.frame(lme4::sleepstudy)
  sl$Subject <- factor(as.character(sl$Subject))
  cmp <- lmx_us_component(diag(2) * 0.1)
  cmp$initial <- cmp$initial[1:2]
  cmp$tgamma <- cmp$tgamma[1:2]
  cmp$con <- cmp$con[1:2]
  res <- us_fit(sl, Reaction ~ Days, c("Subject", "Subject:Days"), list(cmp, lmx_id_component(sl, "Subject")))
  expect_identical(res$ifault, 1009L)
  expect_identical(res$converge, 0L)
  expect_true(any(grepl("fault 1009", attr(res, "warnings"), fixed = TRUE)))
})

# The matrix of packed factors f (row order) of a d x d matrix: L D L' (Cholesky) or the inverse
# of U D U' (antedependence), U = L'.
from_factors <- function(f, d, ante) {
  L <- diag(d)
  D <- diag(d)
  k <- 0
  for (i in seq_len(d)) for (j in seq_len(i)) {
    k <- k + 1
    if (i == j) D[i, i] <- f[k] else L[i, j] <- f[k]
  }
  if (ante) solve(t(L) %*% D %*% L) else L %*% D %*% t(L)
}

test_that("Cholesky and antedependence parameterisations reach the unstructured fit", {
  sl <- as.data.frame(lme4::sleepstudy)
  sl$Subject <- factor(as.character(sl$Subject))
  met <- met_data()
  cases <- list(list(d = sl, fixed = Reaction ~ Days, labels = c("Subject", "Subject:Days"), id = "Subject", q = 2),
                list(d = met, fixed = y ~ env, labels = "env:geno", id = "geno", q = 3))
  for (cs in cases) {
    comps <- function(fun) list(lmx_us_component(diag(cs$q) * 0.5, name = fun, fun = fun, k = cs$q - 1),
                                lmx_id_component(cs$d, cs$id))
    us <- us_fit(cs$d, cs$fixed, cs$labels, comps("us"))
    expect_identical(us$converge, 1L)
    for (fun in c("chol", "ante")) {
      fit <- us_fit(cs$d, cs$fixed, cs$labels, comps(fun))
      expect_identical(fit$converge, 1L, label = fun)
      expect_equal(fit$loglik, us$loglik, tolerance = 1e-6, label = fun)
      f <- fit$vparameters[grep(paste0("^", fun, "!"), names(fit$vparameters))]
      expect_equal(from_factors(f, cs$q, fun == "ante") * fit$sigma2, us_matrix(us, cs$q), tolerance = 1e-5,
                   label = fun)
    }
  }
})

test_that("starts whose AI steps leave the matrix indefinite still reach lme4's optimum", {
  skip_if_not_installed("lme4")
  # Far from the optimum the AI steps cross out of the positive-definite matrices; the update
  # replaces such a step by an EM step or backs it off.
  sim <- function(seed) {
    set.seed(seed)
    d <- data.frame(g = factor(rep(1:12, each = 5)), x = rep(seq(-1, 1, length = 5), 12))
    a <- rnorm(12)
    d$y <- 2 + d$x + a[d$g] + 0.8 * a[d$g] * d$x + rnorm(nrow(d), sd = 0.3)
    d
  }
  cases <- list(list(seed = 1, start = matrix(c(1, 0.5, 0.5, 1), 2) * 20),
                list(seed = 5, start = matrix(c(1, -0.9, -0.9, 1), 2) * 2))
  for (cs in cases) {
    d <- sim(cs$seed)
    fit <- us_fit(d, y ~ x, c("g", "g:x"), list(lmx_us_component(cs$start), lmx_id_component(d, "g")))
    expect_identical(fit$converge, 1L)
    m <- lme4::lmer(y ~ x + (1 + x | g), data = d, REML = TRUE,
                    control = lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12)))
    expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), as.numeric(logLik(m)), tolerance = 1e-6)
    G <- unclass(lme4::VarCorr(m)$g)
    attributes(G) <- list(dim = c(2L, 2L))
    expect_equal(us_matrix(fit, 2), G, tolerance = 1e-5)
  }
})

test_that("EM updates in the first iterations reach the optimum of the AI updates", {
  sl <- as.data.frame(lme4::sleepstudy)
  sl$Subject <- factor(as.character(sl$Subject))
  o <- lmx_group_model(sl, Reaction ~ Days, c("Subject", "Subject:Days"),
                       list(lmx_us_component(diag(2) * 0.1), lmx_id_component(sl, "Subject")),
                       extra = 5L, maxit = 50L, workspace = 2e6, pworkspace = 2e6)
  ai <- lmx_main(o)
  # Single steps from the score (units 0), iterated EM (odd units) and PX-EM (even units), ten
  # iterations or one (units 6 to 8).
  for (pxem in c(20L, 50L, 31L, 32L, 36L, 37L, 38L)) {
    o$opts$pxem <- pxem
    em <- lmx_main(o)
    expect_identical(em$converge, 1L)
    expect_equal(em$loglik, ai$loglik, tolerance = 1e-8)
    expect_equal(us_matrix(em, 2), us_matrix(ai, 2), tolerance = 1e-5)
    # The EM iterations show in the path: the first update differs from the AI one.
    expect_false(isTRUE(all.equal(em$trace["us!2:1", 2], ai$trace["us!2:1", 2])))
  }
})

test_that("the iterated EM and PX-EM updates are the EM iterations of the copies' summaries", {
  sl <- as.data.frame(lme4::sleepstudy)
  sl$Subject <- factor(as.character(sl$Subject))
  o <- lmx_group_model(sl, Reaction ~ Days, c("Subject", "Subject:Days"),
                       list(lmx_us_component(diag(2) * 0.1), lmx_id_component(sl, "Subject")),
                       maxit = 3L, workspace = 2e6, pworkspace = 2e6)
  first_update <- function(pxem) {
    o$opts$pxem <- pxem
    # Three cycles are not a converged fit, and the fit says so; only the first update is read.
    v <- lmx_main_noted(o)$trace[c("us!1:1", "us!2:1", "us!2:2"), 1]
    matrix(v[c(1, 2, 2, 3)], 2)
  }
  # The mixed-model equations at the start (scale profiled): per subject the solutions x_c over
  # sigma and the block PEV_c of the inverse; y_c = PEV_c^-1 x_c, R_c = PEV_c^-1 - G0^-1. The start
  # 0.1 I is read in the covariate's own frame, about its mean in units of its spread:
  # G0 = T^-1 (0.1 I) T^-T, T = [[1, mean], [0, spread]].
  y <- sl$Reaction
  X <- model.matrix(~ Days, sl)
  Zi <- model.matrix(~ 0 + Subject, sl)
  Z <- cbind(Zi, Zi * sl$Days)
  q <- ncol(Zi)
  p <- ncol(X)
  Ti <- solve(matrix(c(1, 0, mean(sl$Days), sqrt(mean((sl$Days - mean(sl$Days))^2))), 2))
  G0 <- Ti %*% (diag(2) * 0.1) %*% t(Ti)
  C <- rbind(cbind(crossprod(X), crossprod(X, Z)), cbind(crossprod(Z, X), crossprod(Z) + kronecker(solve(G0), diag(q))))
  Ci <- solve(C)
  sol <- Ci %*% c(crossprod(X, y), crossprod(Z, y))
  Vi <- solve(diag(length(y)) + Z %*% kronecker(G0, diag(q)) %*% t(Z))
  P <- Vi - Vi %*% X %*% solve(t(X) %*% Vi %*% X, t(X) %*% Vi)
  s2 <- drop(t(y) %*% P %*% y) / (length(y) - p)
  cp <- lapply(seq_len(q), function(k) {
    e <- p + c(k, q + k)
    pev <- Ci[e, e]
    x <- sol[e] / sqrt(s2)
    list(y = solve(pev, x), R = solve(pev) - solve(G0), W = tcrossprod(x) + pev)
  })
  reference <- function(G, iterations, px) {
    for (it in seq_len(iterations)) {
      Gi <- solve(G)
      st <- lapply(cp, function(k) {
        V <- solve(Gi + k$R)
        m <- V %*% k$y
        list(W = tcrossprod(m) + V, m = m)
      })
      G <- Reduce(`+`, lapply(st, `[[`, "W")) / q
      if (px) {
        # u = A b: sum_c R_c A W_c = sum_c y_c m_c'.
        K <- Reduce(`+`, Map(function(s, k) kronecker(s$W, k$R), st, cp))
        B <- Reduce(`+`, Map(function(s, k) k$y %*% t(s$m), st, cp))
        A <- matrix(solve(K, c(B)), 2)
        G <- A %*% G %*% t(A)
      }
    }
    G
  }
  # The single EM step (1/q) sum_c (x_c x_c' + PEV_c); the iterations start from it, or from G0
  # (units 6).
  G1 <- Reduce(`+`, lapply(cp, `[[`, "W")) / q
  expect_equal(unname(first_update(30L)), unname(G1), tolerance = 1e-8)
  cases <- list(list(pxem = 31L, start = G1, n = 10, px = FALSE), list(pxem = 32L, start = G1, n = 10, px = TRUE),
                list(pxem = 36L, start = G0, n = 1, px = TRUE), list(pxem = 37L, start = G1, n = 1, px = FALSE),
                list(pxem = 38L, start = G1, n = 1, px = TRUE))
  for (cs in cases)
    expect_equal(unname(first_update(cs$pxem)), unname(reference(cs$start, cs$n, cs$px)), tolerance = 1e-8,
                 info = cs$pxem)
})

# Random intercepts and slopes of 12 subjects whose correlation is close to 1: with seed 1 the
# REML optimum is inside (correlation 0.994), with seed 4 it is on the boundary (lme4 reports a
# singular fit).
near_singular_data <- function(seed) {
  set.seed(seed)
  ns <- 12; nt <- 5
  d <- data.frame(g = factor(rep(seq_len(ns), each = nt)), x = rep(seq(-1, 1, length = nt), ns))
  a <- rnorm(ns)
  d$y <- 2 + d$x + a[d$g] + 0.8 * a[d$g] * d$x + rnorm(nrow(d), sd = 0.3)
  d
}

test_that("a matrix whose optimum is on the boundary of positive definiteness reaches it at rank one, converged and warned", {
  skip_if_not_installed("lme4")
  at_one <- paste("US matrix of structure 1 (parameters 5 to 7) has a correlation at +1 or -1 (|r| = 1.000000):",
                  "converged on the boundary of the parameter space, with the matrix at rank one")
  # Seeds 2, 3 and 4 have their optimum on the boundary.
  for (seed in 1:4) {
    info <- paste("seed", seed)
    d <- near_singular_data(seed)
    fit <- us_fit(d, y ~ x, c("g", "g:x"),
                  list(lmx_us_component(matrix(c(1, 0.9, 0.9, 1), 2) * 0.5), lmx_id_component(d, "g")))
    m <- suppressMessages(lme4::lmer(y ~ x + (1 + x | g), d, REML = TRUE))
    ours <- fit$loglik - fit$nedf / 2 * log(2 * pi)
    best <- as.numeric(logLik(m))
    expect_identical(lme4::isSingular(m), seed != 1, info = info)
    # Seeds 2 to 4 stopped up to 1e-4 below lme4 with converge 0. At rank one the likelihood is that
    # of the matrix returned, a hair inside the boundary, whose cost was 0.7e-6 to 1.8e-6 here.
    expect_lt(abs(ours - best), 5e-6, label = info)
    expect_identical(fit$converge, 1L, info = info)
    if (seed == 1) {
      expect_length(attr(fit, "warnings"), 0)
    } else {
      expect_true(any(grepl(at_one, attr(fit, "warnings"), fixed = TRUE)), info = info)
    }
  }
})

test_that("an EM update that an indefinite AI step called for, the others solved again around it, reaches the dense optimum", {
  # From this start the first AI step leaves the matrix indefinite: under the default EM setting
  # (below 11) the matrix takes the EM update and the passes run again with it held.
  d <- near_singular_data(1)
  fit <- us_fit(d, y ~ x, c("g", "g:x"), list(lmx_us_component(matrix(c(4, 2, 2, 2), 2)), lmx_id_component(d, "g")))
  expect_identical(fit$converge, 1L)
  y <- d$y
  X <- model.matrix(~ x, d)
  Gof <- function(th) {
    L <- matrix(c(exp(th[1]), th[2], 0, exp(th[3])), 2)
    tcrossprod(L)
  }
  negll <- function(par) {
    G <- Gof(par)
    0.5 * sum(lmx_block_reml(y, X, d$g, function(i) {
      Zi <- cbind(1, d$x[i])
      Zi %*% G %*% t(Zi) + exp(par[4]) * diag(length(i))
    }))
  }
  # Started at the fit's estimates: BFGS moves away unless they are the optimum.
  L0 <- t(chol(us_matrix(fit, 2)))
  o <- optim(c(log(L0[1, 1]), L0[2, 1], log(L0[2, 2]), log(fit$sigma2)), negll, method = "BFGS",
             control = list(reltol = 1e-15, maxit = 2000))
  expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), -o$value - (nrow(d) - 2) / 2 * log(2 * pi), tolerance = 1e-7)
  expect_equal(us_matrix(fit, 2), Gof(o$par), tolerance = 1e-4)
  expect_equal(fit$sigma2, exp(o$par[4]), tolerance = 1e-4)
  expect_length(attr(fit, "warnings"), 0)
})

test_that("EM settings with an unstructured residual across traits reach the dense REML optimum", {
  # Two traits on 30 families of four: a US matrix across the traits for the families and for the
  # residual. The residual's matrix takes the single EM step from its score in the EM phase (the
  # iterated updates are for G terms only); both reach the optimum of the AI updates.
  set.seed(5)
  ng <- 30
  df <- data.frame(fam = factor(rep(seq_len(ng), each = 4)))
  u <- matrix(rnorm(ng * 2), ng) %*% chol(matrix(c(1, 0.5, 0.5, 2), 2))
  e <- matrix(rnorm(ng * 8), ng * 4) %*% chol(matrix(c(1.5, 0.6, 0.6, 1), 2))
  df$y1 <- 5 + u[df$fam, 1] + e[, 1]
  df$y2 <- 8 + u[df$fam, 2] + e[, 2]
  o <- lmx_mv_model(df, c("y1", "y2"), R = diag(2), random = list(fam = diag(2) * 0.5), maxit = 40L)
  dn <- lmx_mv_dense_reml(cbind(df$y1, df$y2), kronecker(model.matrix(~ 1, df), diag(2)),
                          list(kronecker(model.matrix(~ 0 + fam, df), diag(2))), list(diag(2) * 0.5, diag(2)),
                          groups = as.integer(df$fam))
  for (pxem in c(0L, 20L, 32L)) {
    o$opts$pxem <- pxem
    fit <- lmx_main(o)
    expect_identical(fit$converge, 1L)
    expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), dn$loglik, tolerance = 1e-7)
    v <- fit$vparameters[names(fit$vparameters) != "units!R"]
    expect_equal(unname(v), c(dn$matrices[[1]][c(1, 2, 4)], dn$matrices[[2]][c(1, 2, 4)]), tolerance = 1e-5)
  }
})
