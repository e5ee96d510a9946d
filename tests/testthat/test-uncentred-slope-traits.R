# Two traits' random intercepts and slopes on years 1995-2010, one unstructured matrix over the
# traits' (intercept, slope) pairs times id(g). On the raw years the fit ended short of the optimum
# or converged 0 (115 units below lme4, the matrix held at the boundary, too many exceptions). The
# reference is lme4 in long format on the years about their mean, its residual a common variance
# as ours (idv over the traits), its matrix compared in that frame: Gc = A G A', A the identity but
# for c (the years' mean) in each intercept's row at its slope's column.

trait_slope_data <- function(seed, ng = 20, each = 8, shift = 0, missing = 0) {
  set.seed(seed)
  d <- data.frame(g = factor(rep(seq_len(ng), each = each)))
  d$year <- sample(1995:2010, nrow(d), replace = TRUE)
  tt <- d$year - 2003
  G <- matrix(c(4, 1, 0.1, 0.02, 1, 3, 0.02, 0.05, 0.1, 0.02, 0.01, 0.003, 0.02, 0.05, 0.003, 0.02), 4)
  U <- matrix(rnorm(ng * 4), ng) %*% chol(G)
  d$y1 <- 20 + 0.3 * tt + U[d$g, 1] + U[d$g, 3] * tt + rnorm(nrow(d))
  d$y2 <- 10 - 0.2 * tt + U[d$g, 2] + U[d$g, 4] * tt + rnorm(nrow(d))
  if (missing > 0) d$y2[sample(nrow(d), round(missing * nrow(d)))] <- NA
  d$year <- d$year + shift
  d
}

# us(4) x id(g) over trait:g and trait:g:x (or the slopes' term first), the traits' means and
# slopes fixed, the residual units x idv(trait) with its variance free.
trait_slope_model <- function(df, x, start, slope_first = FALSE) {
  o <- lmx_mv_model(df, c("y1", "y2"), R = diag(2), fixed = as.formula(paste("~ trait + trait:", x)),
                    extra = 5L, maxit = 60L)
  n <- nrow(df)
  o$resid$units[[1]]$con <- "F"
  o$resid$units[[3]] <- list(facnam = "trait", model = c(trait = "idv"), levels = 1:2, uniq = 1:2, call = "idv(trait)",
                             initial = c("trait!v" = 1), tgamma = "V", con = "P")
  labels <- c("trait:g", paste0("trait:g:", x))
  if (slope_first) labels <- rev(labels)
  tr <- terms(reformulate(labels))
  attr(tr, "term.labels") <- labels
  attr(tr, "str.group") <- c("g1", "g1")
  uc <- lmx_us_component(start)
  entries <- list(trait = lmx_trait_entry(c("y1", "y2")), g = lmx_vars_entry("g", levels(df$g)))
  entries[[x]] <- lmx_vars_entry(x, x)
  entries$g1 <- list(FacNam = "g1", Call = list(
    list(FacNam = "us", Fun = "us", Call = "us(4)", Lvls = 1:4, Argv = "us"),
    list(FacNam = "g", Fun = "id", Call = "id(g)", Lvls = levels(df$g), Argv = "g")))
  o$G <- list(g1 = list(variance = list(model = "str", size = 4 * nlevels(df$g), initial = NA),
                        us = list(initial = uc$initial, tgamma = uc$tgamma, con = uc$con)))
  mt <- attr(o$data, "model.terms")
  mt$random <- list(Terms.obj = tr, Vars = entries)
  attr(o$data, "model.terms") <- mt
  o
}

# lme4 on the years about their mean: the log-likelihood, the matrix (rows the intercepts, then
# the slopes) and the residual variance. From bobyqa's end it starts again until it stays: its
# first end can lie some 0.4 units short with this many parameters.
trait_slope_lme4 <- function(d, x) {
  long <- rbind(data.frame(g = d$g, x = d[[x]], y = d$y1, trait = "t1"), data.frame(g = d$g, x = d[[x]], y = d$y2, trait = "t2"))
  long <- long[!is.na(long$y), ]
  long$trait <- factor(long$trait)
  long$xc <- long$x - mean(d[[x]])
  ctrl <- lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e5))
  m <- suppressWarnings(suppressMessages(
    lme4::lmer(y ~ 0 + trait + trait:xc + (0 + trait + trait:xc | g), data = long, REML = TRUE, control = ctrl)))
  for (i in 1:3)
    m <- suppressWarnings(suppressMessages(update(m, start = list(theta = lme4::getME(m, "theta")))))
  Gc <- unclass(lme4::VarCorr(m)$g)
  attributes(Gc) <- list(dim = c(4L, 4L))
  list(ll = as.numeric(logLik(m)), Gc = Gc, sigma2 = sigma(m)^2)
}

# Our matrix in the intercepts-then-slopes order, taken about the covariate's mean c.
trait_slope_matrix <- function(fit, slope_first, cc) {
  M <- lmx_trait_matrix("us", fit$vparameters[paste0("us!", rep(1:4, 1:4), ":", unlist(lapply(1:4, seq_len)))], 4) *
    fit$sigma2
  if (slope_first) M <- M[c(3, 4, 1, 2), c(3, 4, 1, 2)]
  A <- diag(4)
  A[1, 3] <- A[2, 4] <- cc
  A %*% M %*% t(A)
}

test_that("two traits' intercepts and slopes on raw years fit as lme4 does on the centred years", {
  skip_if_not_installed("lme4")
  cases <- list(
    list(seed = 1, info = "seed 1"),
    list(seed = 3, info = "seed 3"),
    list(seed = 2, missing = 0.2, info = "seed 2, a fifth of the second trait missing"),
    list(seed = 1, shift = -4000, info = "seed 1, years less 4000"),
    list(seed = 3, shift = -4000, info = "seed 3, years less 4000"),
    list(seed = 4, slope_first = TRUE, info = "seed 4, the slopes' term first"),
    list(seed = 5, start = diag(c(1, 1, 1e-4, 1e-4)), info = "seed 5, slope variances started at 1e-4"))
  for (cs in cases) {
    d <- trait_slope_data(cs$seed, shift = cs$shift %||% 0, missing = cs$missing %||% 0)
    cc <- mean(d$year)
    d$yc <- d$year - cc
    ref <- trait_slope_lme4(d, "year")
    fits <- list(raw = "year", centred = "yc")
    for (form in names(fits)) {
      info <- paste(cs$info, form)
      r <- lmx_fit_warnings(trait_slope_model(d, fits[[form]], cs$start %||% (diag(4) * 0.1), isTRUE(cs$slope_first)))
      fit <- r$fit
      expect_identical(fit$converge, 1L, info = info)
      expect_identical(r$msgs, character(0), info = info)
      ll <- fit$loglik - fit$nedf / 2 * log(2 * pi)
      expect_equal(ll, ref$ll, tolerance = 1e-6 * abs(ref$ll), scale = 1, info = info)
      Gc <- trait_slope_matrix(fit, isTRUE(cs$slope_first), if (form == "raw") cc else 0)
      expect_equal(Gc, ref$Gc, tolerance = 1e-4, info = info)
      expect_equal(unname(fit$vparameters[["trait!v"]]) * fit$sigma2, ref$sigma2, tolerance = 1e-5, info = info)
    }
  }
})

# The same matrix as chol(4): its factors (G = L D L') stand for the matrix of the centred years in
# a frame the update steps in, and its start for the centred covariance as for us(4).
trait_chol_model <- function(df, x, start, slope_first = FALSE) {
  o <- trait_slope_model(df, x, start, slope_first)
  uc <- lmx_us_component(start, name = "chol", fun = "chol", k = 1L)
  mt <- attr(o$data, "model.terms")
  fn <- "chol"
  attr(fn, "k") <- 3L
  mt$random$Vars$g1$Call[[1]] <- list(FacNam = "chol", Fun = fn, Call = "chol(4)", Lvls = 1:4, Argv = "chol")
  attr(o$data, "model.terms") <- mt
  o$G$g1$us <- NULL
  o$G$g1$chol <- list(initial = uc$initial, tgamma = uc$tgamma, con = uc$con)
  o
}

# L D L' of the fitted factors in the intercepts-then-slopes order, taken about c.
trait_chol_matrix <- function(fit, slope_first, cc) {
  th <- unname(fit$vparameters[grep("^chol!", names(fit$vparameters))])
  L <- diag(4)
  D <- diag(4)
  k <- 0
  for (r in 1:4) for (c in 1:r) {
    k <- k + 1
    if (r == c) D[r, r] <- th[k] else L[r, c] <- th[k]
  }
  M <- L %*% D %*% t(L) * fit$sigma2
  if (slope_first) M <- M[c(3, 4, 1, 2), c(3, 4, 1, 2)]
  A <- diag(4)
  A[1, 3] <- A[2, 4] <- cc
  A %*% M %*% t(A)
}

test_that("two traits' intercepts and slopes as chol(4) on raw years fit as lme4 does on the centred years", {
  skip_if_not_installed("lme4")
  # On the raw years every one of these ended converge 0, 60 to 190 units short, with the AI
  # matrix negative definite or too many exceptions.
  correlated <- diag(4) * 0.1
  correlated[lower.tri(correlated)] <- correlated[upper.tri(correlated)] <- 0.01
  cases <- list(
    list(seed = 1, info = "seed 1"),
    list(seed = 3, info = "seed 3"),
    list(seed = 2, missing = 0.2, info = "seed 2, a fifth of the second trait missing"),
    list(seed = 1, shift = -4000, info = "seed 1, years less 4000"),
    list(seed = 3, shift = -4000, info = "seed 3, years less 4000"),
    list(seed = 4, slope_first = TRUE, info = "seed 4, the slopes' term first"),
    list(seed = 5, start = diag(c(1, 1, 1e-4, 1e-4)), info = "seed 5, slope variances started at 1e-4"),
    list(seed = 1, start = correlated, info = "seed 1, every covariance started at 0.01"))
  for (cs in cases) {
    d <- trait_slope_data(cs$seed, shift = cs$shift %||% 0, missing = cs$missing %||% 0)
    cc <- mean(d$year)
    d$yc <- d$year - cc
    ref <- trait_slope_lme4(d, "year")
    fits <- list(raw = "year", centred = "yc")
    for (form in names(fits)) {
      info <- paste(cs$info, form)
      r <- lmx_fit_warnings(trait_chol_model(d, fits[[form]], cs$start %||% (diag(4) * 0.1), isTRUE(cs$slope_first)))
      fit <- r$fit
      expect_identical(fit$converge, 1L, info = info)
      expect_identical(r$msgs, character(0), info = info)
      ll <- fit$loglik - fit$nedf / 2 * log(2 * pi)
      expect_equal(ll, ref$ll, tolerance = 1e-6 * abs(ref$ll), scale = 1, info = info)
      Gc <- trait_chol_matrix(fit, isTRUE(cs$slope_first), if (form == "raw") cc else 0)
      expect_equal(Gc, ref$Gc, tolerance = 1e-4, info = info)
      expect_equal(unname(fit$vparameters[["trait!v"]]) * fit$sigma2, ref$sigma2, tolerance = 1e-5, info = info)
    }
  }
})

test_that("Kenward-Roger on two traits' raw years gives the df and F of the years about their mean", {
  # us(4): the refits stepped the blocks between the traits' pairs in the user's frame, where a
  # relative step of one element leaves the positive-definite matrices: the df on the raw years
  # were NA and the F unscaled (1297 and 94.2 for seed 1, against 1228.5 and 88.6 on the centred
  # years). chol(4): the refits stepped the user's factors and weighed them with the user's
  # information, the df for seed 1 some 1e-4 apart.
  models <- list(`us(4)` = trait_slope_model, `chol(4)` = trait_chol_model)
  for (form_name in names(models)) for (seed in c(1, 3)) {
    what <- paste(form_name, "seed", seed)
    d <- trait_slope_data(seed)
    cc <- mean(d$year)
    d$yc <- d$year - cc
    fits <- lapply(c(raw = "year", centred = "yc"), function(x) {
      o <- models[[form_name]](d, x, diag(4) * 0.1)
      o$opts$denDF <- 1L
      lmx_fit_warnings(o)
    })
    for (form in names(fits)) {
      expect_identical(fits[[form]]$fit$converge, 1L, info = paste(what, form))
      expect_identical(fits[[form]]$msgs, character(0), info = paste(what, form))
    }
    raw <- fits$raw$fit$aov
    centred <- fits$centred$fit$aov
    expect_equal(unname(raw[, "denDF"]), unname(centred[, "denDF"]), tolerance = 1e-6, info = what)
    expect_equal(unname(raw[, "Finc"]), unname(centred[, "Finc"]), tolerance = 1e-6, info = what)
    expect_false(anyNA(raw[, "denDF"]), info = what)
  }
})

# Three traits, chol(6) over trait:g and trait:g:year on years less 4000 (60 groups, so the
# optimum is inside the parameter space). On the raw years the fit ended in an error, three
# singularities in the AI matrix.
test_that("three traits' intercepts and slopes as chol(6) on raw years fit as lme4 does on the centred years", {
  skip_if_not_installed("lme4")
  set.seed(3)
  ng <- 60
  d <- data.frame(g = factor(rep(seq_len(ng), each = 10)))
  d$year <- sample(1995:2010, nrow(d), replace = TRUE)
  tt <- d$year - 2003
  G <- diag(c(4, 3, 2, 0.01, 0.02, 0.015))
  G[1, 2] <- G[2, 1] <- 1
  G[1, 4] <- G[4, 1] <- 0.1
  G[5, 6] <- G[6, 5] <- 0.005
  U <- matrix(rnorm(ng * 6), ng) %*% chol(G)
  for (k in 1:3) d[[paste0("y", k)]] <- c(20, 10, 5)[k] + c(0.3, -0.2, 0.1)[k] * tt + U[d$g, k] + U[d$g, k + 3] * tt + rnorm(nrow(d))
  d$year <- d$year - 4000
  cc <- mean(d$year)
  d$yc <- d$year - cc
  ys <- c("y1", "y2", "y3")
  long <- do.call(rbind, lapply(1:3, function(k) data.frame(g = d$g, xc = d$yc, y = d[[ys[k]]], trait = paste0("t", k))))
  long$trait <- factor(long$trait)
  ctrl <- lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e5))
  m <- suppressWarnings(suppressMessages(
    lme4::lmer(y ~ 0 + trait + trait:xc + (0 + trait + trait:xc | g), data = long, REML = TRUE, control = ctrl)))
  for (i in 1:3) m <- suppressWarnings(suppressMessages(update(m, start = list(theta = lme4::getME(m, "theta")))))
  ref_Gc <- unclass(lme4::VarCorr(m)$g)
  attributes(ref_Gc) <- list(dim = c(6L, 6L))
  for (x in c("year", "yc")) {
    o <- lmx_mv_model(d, ys, R = diag(3), fixed = as.formula(paste("~ trait + trait:", x)), extra = 5L, maxit = 60L)
    o$resid$units[[1]]$con <- "F"
    o$resid$units[[3]] <- list(facnam = "trait", model = c(trait = "idv"), levels = 1:3, uniq = 1:3, call = "idv(trait)",
                               initial = c("trait!v" = 1), tgamma = "V", con = "P")
    labels <- c("trait:g", paste0("trait:g:", x))
    tr <- terms(reformulate(labels))
    attr(tr, "term.labels") <- labels
    attr(tr, "str.group") <- c("g1", "g1")
    uc <- lmx_us_component(diag(6) * 0.1, name = "chol", fun = "chol", k = 1L)
    entries <- list(trait = lmx_trait_entry(ys), g = lmx_vars_entry("g", levels(d$g)))
    entries[[x]] <- lmx_vars_entry(x, x)
    fn <- "chol"
    attr(fn, "k") <- 5L
    entries$g1 <- list(FacNam = "g1", Call = list(
      list(FacNam = "chol", Fun = fn, Call = "chol(6)", Lvls = 1:6, Argv = "chol"),
      list(FacNam = "g", Fun = "id", Call = "id(g)", Lvls = levels(d$g), Argv = "g")))
    o$G <- list(g1 = list(variance = list(model = "str", size = 6 * ng, initial = NA),
                          chol = list(initial = uc$initial, tgamma = uc$tgamma, con = uc$con)))
    mt <- attr(o$data, "model.terms")
    mt$random <- list(Terms.obj = tr, Vars = entries)
    attr(o$data, "model.terms") <- mt
    r <- lmx_fit_warnings(o)
    fit <- r$fit
    expect_identical(fit$converge, 1L, info = x)
    expect_identical(r$msgs, character(0), info = x)
    ll <- fit$loglik - fit$nedf / 2 * log(2 * pi)
    expect_equal(ll, as.numeric(logLik(m)), tolerance = 1e-6 * abs(as.numeric(logLik(m))), scale = 1, info = x)
    th <- unname(fit$vparameters[grep("^chol!", names(fit$vparameters))])
    L <- diag(6)
    D <- diag(6)
    L[upper.tri(L)] <- th[-cumsum(1:6)]
    L <- t(L)
    diag(D) <- th[cumsum(1:6)]
    A <- diag(6)
    A[cbind(1:3, 4:6)] <- if (x == "year") cc else 0
    expect_equal(A %*% (L %*% D %*% t(L) * fit$sigma2) %*% t(A), ref_Gc, tolerance = 1e-4, info = x)
  }
})
