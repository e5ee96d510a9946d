# Cholesky, antedependence and heterogeneous correlation structures across traits, in the residual
# and in G, with traits missing at random. At full order each spans the unstructured matrices, so
# every fit must reach the REML optimum of the stacked model with unstructured G and R, found
# densely; the parameterisations differ, so the matrices they imply are compared.

# d traits on 48 units in 12 blocks, 20 % of the trait records missing.
mv_structures_fixture <- function(d, seed = 11) {
  fx <- lmx_mv_block_data(d, seed)
  Y <- fx$Y
  Y[sample(length(Y), round(0.2 * length(Y)))] <- NA
  df <- as.data.frame(Y)
  names(df) <- paste0("y", seq_len(d))
  df$Block <- fx$Block
  list(df = df, Y = Y, X = fx$X, Z = fx$Z, groups = fx$Block)
}

test_that("Cholesky, antedependence and corgh structures across traits reach the dense REML optimum", {
  for (d in 2:3) {
    fx <- mv_structures_fixture(d)
    start <- diag(d) * 0.5 + 0.1
    ref <- lmx_mv_dense_reml(fx$Y, fx$X, list(fx$Z), list(start, start), fx$groups)
    m <- d * (d + 1) / 2
    for (fun in c("chol", "ante", "corgh")) {
      for (side in c("R", "G")) {
        info <- paste(d, "traits,", fun, "in", side)
        rs <- if (side == "R") fun else "us"
        gs <- if (side == "G") fun else "us"
        # The AI steps close in on the optimum of these small data linearly: the extra iterations
        # take the fit well inside the tolerances.
        o <- lmx_mv_model(fx$df, paste0("y", seq_len(d)), R = lmx_trait_component(rs, start),
                          random = list(Block = lmx_trait_component(gs, start)), extra = 15L, maxit = 40L)
        r <- lmx_fit_warnings(o)
        fit <- r$fit
        expect_false(any(grepl("not yet available", r$msgs, fixed = TRUE)), info = info)
        expect_identical(fit$converge, 1L, info = info)
        expect_lt(abs(fit$loglik - fit$nedf / 2 * log(2 * pi) - ref$loglik), 1e-6)
        vp <- fit$vparameters
        # G's parameters, the residual section's scale (held at 1), then R's.
        expect_identical(unname(vp[m + 1]), 1)
        expect_equal(lmx_trait_matrix(gs, vp[seq_len(m)], d), ref$matrices[[1]], tolerance = 1e-5, info = info)
        expect_equal(lmx_trait_matrix(rs, vp[m + 1 + seq_len(m)], d), ref$matrices[[2]], tolerance = 1e-5,
                     info = info)
      }
    }
  }
})

test_that("structures across traits with their own variances or held elements reach the dense REML optimum", {
  # A residual only, three traits with 20 % missing: the variances of a heterogeneous or scaled
  # correlation are differentiated apart from its correlations; a banded factor holds an element.
  set.seed(23)
  n <- 40; d <- 3
  Y <- sweep(matrix(rnorm(n * d), n) %*% chol(matrix(c(1, .5, .3, .5, 1.4, .4, .3, .4, .8), 3)), 2, 1:3, "+")
  Y[sample(length(Y), round(0.2 * length(Y)))] <- NA
  df <- setNames(as.data.frame(Y), paste0("y", 1:3))
  X <- kronecker(matrix(1, n, 1), diag(d))
  cor_of <- function(r) {
    C <- diag(3)
    C[lower.tri(C)] <- r  # (2,1), (3,1), (3,2)
    C[upper.tri(C)] <- t(C)[upper.tri(C)]
    C
  }
  equi <- function(r) cor_of(rep(r, 3))
  sd_outer <- function(v) outer(sqrt(v), sqrt(v))
  cmp <- function(fun, initial, tgamma) {
    list(fun = fun, order = d, name = "trait", call = paste0(fun, "(trait)"), initial = initial, tgamma = tgamma,
         con = ifelse(tgamma == "R", "U", "P"))
  }
  cases <- list(
    list(c = cmp("corv", c("trait!cor" = 0.3, "trait!var" = 1), c("R", "V")),
         R = function(p) p[2] * equi(p[1])),
    list(c = cmp("corh", c("trait!cor" = 0.3, "trait!v1" = 1, "trait!v2" = 1, "trait!v3" = 1), c("R", "V", "V", "V")),
         R = function(p) equi(p[1]) * sd_outer(p[2:4])),
    list(c = cmp("corgv", c("trait!2:1" = 0.3, "trait!3:1" = 0.3, "trait!3:2" = 0.3, "trait!var" = 1),
                 c("R", "R", "R", "V")),
         R = function(p) p[4] * cor_of(p[1:3])),
    list(c = cmp("ar1h", c("trait!cor" = 0.3, "trait!v1" = 1, "trait!v2" = 1, "trait!v3" = 1), c("R", "V", "V", "V")),
         R = function(p) p[1]^abs(outer(1:3, 1:3, "-")) * sd_outer(p[2:4])),
    list(c = lmx_fa_component(c(0.8, 0.6, 0.5), rep(0.5, 3), name = "trait", fun = "facv"),
         R = function(p) tcrossprod(p[1:3]) + diag(p[4:6])))
  # Cholesky and antedependence of order 1: factor element (3, 1) held at 0 among the scored ones.
  # The dense search runs over the five free elements.
  for (fun in c("chol", "ante")) {
    banded <- lmx_trait_component(fun, diag(3) * 0.8 + 0.2)
    attr(banded$fun, "k") <- 1L
    cases[[length(cases) + 1]] <- local({
      f <- fun
      list(c = banded, R = function(p) lmx_trait_matrix(f, p, 3),
           dense = function(q) lmx_trait_matrix(f, c(q[1:3], 0, q[4:5]), 3), start = c(1, 0.2, 1, 0.2, 1))
    })
  }
  for (cs in cases) {
    info <- cs$c$call
    o <- lmx_mv_model(df, paste0("y", 1:3), R = cs$c, extra = 15L, maxit = 40L)
    r <- lmx_fit_warnings(o)
    fit <- r$fit
    expect_false(any(grepl("not yet available", r$msgs, fixed = TRUE)), info = info)
    expect_identical(fit$converge, 1L, info = info)
    ref <- lmx_mv_dense_reml_of(Y, X, cs$dense %||% cs$R, cs$start %||% unname(cs$c$initial))
    expect_lt(abs(fit$loglik - fit$nedf / 2 * log(2 * pi) - ref$loglik), 1e-6)
    p <- unname(fit$vparameters[names(cs$c$initial)])
    expect_equal(cs$R(p), (cs$dense %||% cs$R)(ref$par), tolerance = 1e-5, info = info)
  }
})
