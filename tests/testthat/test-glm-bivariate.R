# GLMs of two responses, each with its own family and link: trait-specific fixed effects, a
# residual of units x traits at scale 1, a random factor with an unstructured matrix across the
# traits, and values missing in one trait only.

# `per` rows in each of 12 blocks; a few values of each trait missing, one row with both.
bivariate_fixture <- function(fams, seed = 3, per = 5) {
  set.seed(seed)
  nb <- 12; n <- nb * per
  Block <- factor(rep(seq_len(nb), each = per))
  x <- rnorm(n)
  u <- matrix(rnorm(nb * 2), nb) %*% chol(matrix(c(0.8, 0.3, 0.3, 0.5), 2))
  draw <- function(f, eta) switch(f[1], binomial = rbinom(n, 1, plogis(eta)), poisson = rpois(n, exp(eta)),
                                  gaussian = eta + rnorm(n))
  Y <- cbind(draw(fams[[1]], 0.3 + 0.8 * x + u[Block, 1]), draw(fams[[2]], 0.5 - 0.4 * x + u[Block, 2]))
  Y[c(4, 17, 33), 2] <- NA
  Y[c(20, 41), 1] <- NA
  Y[9, ] <- NA
  X <- kronecker(cbind(1, x), diag(2))  # trait_y1, trait_y2, trait_y1:x, trait_y2:x
  Z <- matrix(0, 2 * n, 2 * nb)
  for (i in seq_len(n)) for (t in 1:2) Z[(i - 1) * 2 + t, (as.integer(Block[i]) - 1) * 2 + t] <- 1
  list(df = data.frame(y1 = Y[, 1], y2 = Y[, 2], x = x, Block = Block), Y = Y, X = X, Z = Z)
}

family_of <- function(f) get(f[1])(link = f[2])

test_that("without random terms each trait's effects are its own glm fit", {
  cases <- list(c("binomial", "logit", "poisson", "log"), c("poisson", "log", "poisson", "log"),
                c("binomial", "probit", "gaussian", "identity"), c("gaussian", "identity", "binomial", "logit"))
  for (cs in cases) {
    fams <- list(cs[1:2], cs[3:4])
    fx <- bivariate_fixture(fams)
    fit <- lmx_glm_fit(lmx_bivariate_glm(fx$df, fams))
    label <- paste(cs, collapse = " ")
    expect_identical(fit$converge, 1L, label = label)
    b <- fit$coefficients$fixed[, 1]
    g1 <- glm(y1 ~ x, family = family_of(fams[[1]]), data = fx$df, control = glm.control(epsilon = 1e-15, maxit = 100))
    g2 <- glm(y2 ~ x, family = family_of(fams[[2]]), data = fx$df, control = glm.control(epsilon = 1e-15, maxit = 100))
    expect_equal(unname(b[c("trait_y1", "trait_y1:x")]), unname(coef(g1)), tolerance = 1e-8, label = label)
    expect_equal(unname(b[c("trait_y2", "trait_y2:x")]), unname(coef(g2)), tolerance = 1e-8, label = label)
  }
})

test_that("prior weights of the rows weight both traits as glm weights them", {
  fams <- list(c("binomial", "logit"), c("poisson", "log"))
  df <- bivariate_fixture(fams, seed = 9)$df
  set.seed(4)
  df$pw <- round(runif(nrow(df), 0.5, 2), 2)
  o <- lmx_bivariate_glm(df, fams)
  attr(o$data, "Weights.col") <- setNames(which(names(o$data) == "pw"), "pw")
  fit <- lmx_glm_fit(o)
  expect_identical(fit$converge, 1L)
  b <- fit$coefficients$fixed[, 1]
  ctl <- glm.control(epsilon = 1e-15, maxit = 100)
  g1 <- suppressWarnings(glm(y1 ~ x, family = binomial, data = df, weights = pw, control = ctl))
  g2 <- glm(y2 ~ x, family = poisson, data = df, weights = pw, control = ctl)
  expect_equal(unname(b[c("trait_y1", "trait_y1:x")]), unname(coef(g1)), tolerance = 1e-8)
  expect_equal(unname(b[c("trait_y2", "trait_y2:x")]), unname(coef(g2)), tolerance = 1e-8)
  # The deviance of the fit is both traits' deviance.
  expect_equal(fit$deviance, deviance(g1) + deviance(g2), tolerance = 1e-6)
})

test_that("a random factor across the traits reaches the dense penalised quasi-likelihood fit", {
  cases <- list(c("binomial", "logit", "poisson", "log"), c("poisson", "log", "poisson", "log"))
  for (cs in cases) {
    fams <- list(cs[1:2], cs[3:4])
    fx <- bivariate_fixture(fams, seed = 5, per = 10)
    start <- matrix(c(0.3, 0.1, 0.1, 0.3), 2)
    fit <- lmx_glm_fit(lmx_bivariate_glm(fx$df, fams, random = list(Block = start)))
    label <- paste(cs, collapse = " ")
    expect_identical(fit$converge, 1L, label = label)
    ref <- lmx_bivariate_pql(fx$Y, fx$X, fx$Z, list(family_of(fams[[1]]), family_of(fams[[2]])), start)
    b <- fit$coefficients$fixed[, 1]
    expect_equal(unname(b[c("trait_y1", "trait_y2", "trait_y1:x", "trait_y2:x")]), ref$b, tolerance = 1e-5,
                 label = label)
    expect_equal(unname(fit$vparameters[1:3]), ref$G, tolerance = 1e-5, label = label)
  }
})

test_that("one family named for two traits is every trait's family", {
  fams <- list(c("poisson", "log"), c("poisson", "log"))
  fx <- bivariate_fixture(fams)
  o <- lmx_bivariate_glm(fx$df, fams)
  attr(o$data, "family") <- attr(o$data, "family")[1]
  fit <- lmx_glm_fit(o)
  expect_identical(fit$converge, 1L)
  b <- fit$coefficients$fixed[, 1]
  for (t in 1:2) {
    g <- glm(as.formula(paste0("y", t, " ~ x")), family = poisson, data = fx$df,
             control = glm.control(epsilon = 1e-15, maxit = 100))
    expect_equal(unname(b[paste0("trait_y", t, c("", ":x"))]), unname(coef(g)), tolerance = 1e-8, label = t)
  }
})

test_that("the offset of a row enters both traits' predictors, as glm's offset does", {
  fams <- list(c("binomial", "logit"), c("poisson", "log"))
  fx <- bivariate_fixture(fams)
  df <- fx$df
  df$o <- seq(-0.5, 0.5, length.out = nrow(df))
  o <- lmx_bivariate_glm(df, fams)
  attr(o$data, "Offset.col") <- c(o = which(names(o$data) == "o"))
  fit <- lmx_glm_fit(o)
  expect_identical(fit$converge, 1L)
  b <- fit$coefficients$fixed[, 1]
  for (t in 1:2) {
    g <- glm(as.formula(paste0("y", t, " ~ x")), family = family_of(fams[[t]]), data = df, offset = o,
             control = glm.control(epsilon = 1e-15, maxit = 100))
    expect_equal(unname(b[paste0("trait_y", t, c("", ":x"))]), unname(coef(g)), tolerance = 1e-8, label = t)
  }
})

test_that("a gaussian trait beside a binomial one keeps a residual variance of its own", {
  # diag(trait) residual: the binomial trait's element held at 1, the gaussian trait's estimated.
  fams <- list(c("binomial", "logit"), c("gaussian", "identity"))
  fx <- bivariate_fixture(fams, seed = 7, per = 10)
  with_diag <- function(o) {
    o$resid$units[[3]] <- list(facnam = "trait", model = c(trait = "diag"), levels = 1:2, uniq = 1:2,
                               call = "diag(trait)", initial = c("trait!1" = 1, "trait!2" = 0.5),
                               tgamma = c("V", "V"), con = c("F", "P"))
    o
  }
  fit <- lmx_glm_fit(with_diag(lmx_bivariate_glm(fx$df, fams)))
  expect_identical(fit$converge, 1L)
  b <- fit$coefficients$fixed[, 1]
  g1 <- glm(y1 ~ x, family = binomial, data = fx$df, control = glm.control(epsilon = 1e-15, maxit = 100))
  expect_equal(unname(b[c("trait_y1", "trait_y1:x")]), unname(coef(g1)), tolerance = 1e-8)
  l2 <- lm(y2 ~ x, data = fx$df)
  expect_equal(unname(b[c("trait_y2", "trait_y2:x")]), unname(coef(l2)), tolerance = 1e-8)
  expect_equal(unname(fit$vparameters["trait!2"]), summary(l2)$sigma^2, tolerance = 1e-6)

  start <- matrix(c(0.3, 0.1, 0.1, 0.3), 2)
  fit <- lmx_glm_fit(with_diag(lmx_bivariate_glm(fx$df, fams, random = list(Block = start))))
  expect_identical(fit$converge, 1L)
  ref <- lmx_bivariate_pql(fx$Y, fx$X, fx$Z, list(binomial(), gaussian()), start, free2 = TRUE)
  b <- fit$coefficients$fixed[, 1]
  expect_equal(unname(b[c("trait_y1", "trait_y2", "trait_y1:x", "trait_y2:x")]), ref$b, tolerance = 1e-5)
  expect_equal(unname(fit$vparameters[c("trait!1:1", "trait!2:1", "trait!2:2", "trait!2")]), c(ref$G, ref$s2),
               tolerance = 1e-5)
})

test_that("binomial counts with their totals beside a Poisson trait, and bad values of either trait", {
  fams <- list(c("binomial", "logit"), c("poisson", "log"))
  fx <- bivariate_fixture(fams, seed = 9)
  df <- fx$df
  set.seed(2)
  df$n1 <- sample(2:6, nrow(df), TRUE)
  df$y1 <- ifelse(is.na(df$y1), NA, rbinom(nrow(df), df$n1, plogis(0.2 + 0.5 * df$x)))
  fit <- lmx_glm_fit(lmx_bivariate_glm(df, fams, total = list("n1", NULL)))
  expect_identical(fit$converge, 1L)
  b <- fit$coefficients$fixed[, 1]
  g1 <- glm(cbind(y1, n1 - y1) ~ x, family = binomial, data = df, control = glm.control(epsilon = 1e-15, maxit = 100))
  expect_equal(unname(b[c("trait_y1", "trait_y1:x")]), unname(coef(g1)), tolerance = 1e-8)

  bad <- list(negative_count = function(d) { d$y2[3] <- -1; d },
              above_total = function(d) { d$y1[2] <- d$n1[2] + 1; d },
              missing_total = function(d) { d$n1[6] <- NA; d })
  for (k in names(bad)) {
    d <- bad[[k]](df)
    d$n1[is.na(d$n1)] <- -1e37
    expect_error(suppressWarnings(suppressMessages(lmx_main(lmx_bivariate_glm(d, fams, total = list("n1", NULL))))),
                 "1 INVALID data values for GLMM", label = k)
  }
})

test_that("two Poisson traits with a residual covariance across them reach the dense quasi-likelihood fit", {
  # us(trait) residual with both variances held at 1 (each trait's dispersion), the covariance free.
  fams <- list(c("poisson", "log"), c("poisson", "log"))
  fx <- bivariate_fixture(fams, seed = 5, per = 10)
  start <- matrix(c(0.3, 0.1, 0.1, 0.3), 2)
  o <- lmx_bivariate_glm(fx$df, fams, random = list(Block = start))
  o$resid$units[[3]] <- list(facnam = "trait", model = c(trait = "us"), levels = 1:2, uniq = 1:2,
                             call = "us(trait)", initial = c("trait!1:1" = 1, "trait!2:1" = 0.1, "trait!2:2" = 1),
                             tgamma = c("V", "C", "V"), con = c("F", "P", "F"))
  fit <- lmx_glm_fit(o)
  expect_identical(fit$converge, 1L)
  ref <- lmx_bivariate_pql(fx$Y, fx$X, fx$Z, list(poisson(), poisson()), start, cov = TRUE)
  b <- fit$coefficients$fixed[, 1]
  expect_equal(unname(b[c("trait_y1", "trait_y2", "trait_y1:x", "trait_y2:x")]), ref$b, tolerance = 1e-5)
  vp <- fit$vparameters
  expect_equal(unname(vp[1:3]), ref$G, tolerance = 1e-5)
  expect_equal(unname(vp[length(vp) - 1]), ref$c, tolerance = 1e-5)
})
